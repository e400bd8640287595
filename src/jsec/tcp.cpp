/*
 * Opens non-blocking TCP and Unix stream sockets and carries bytes between them and OpenSSL
 * through a custom BIO. A connection begins in open_socket, which says whether it already stands;
 * if not, connect_result is asked later whether it is still pending, has failed or is done. The
 * BIO keeps the descriptor number itself in its data pointer, where the read and write callbacks
 * find it again.
 */
#include "jsec/tcp.h"

#include "jsec/sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talvo::jsec {

namespace {

int bio_fd(BIO *b) {
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

int bio_write(BIO *b, const char *data, int len) {
    // A retry flag left from an earlier call would make a real failure look like a socket that is
    // merely not ready, so the flags are cleared before each try.
    BIO_clear_retry_flags(b);
    ssize_t n = send(bio_fd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_write(b);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO *b, char *data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = recv(bio_fd(b), data, static_cast<size_t>(len), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_read(b);
        return -1;
    }
    // Zero bytes means the peer has ended its side. The flag outlasts this call, so a later
    // BIO_CTRL_EOF can still report it.
    if (n == 0)
        BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

int bio_puts(BIO *b, const char *text) {
    return bio_write(b, text, static_cast<int>(std::strlen(text)));
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        // Nothing is buffered here, but OpenSSL flushes during the handshake and takes a result of
        // 0 as failure.
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
        return bio_fd(b);
    default:
        return 0;
    }
}

BIO_METHOD *socket_method() {
    static BIO_METHOD *method =
        new_bio_method(BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "talvo socket",
                       {bio_write, bio_read, bio_puts, bio_ctrl});
    return method;
}

bool open_unix(const char *path, int *out_fd, bool *connected, talvo::ErrorText &err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    // The >= keeps one byte free for the terminating zero of a file path.
    if (n >= sizeof addr.sun_path)
        return err.set("[TLS:PARAM] socket path is too long");
    std::memcpy(addr.sun_path, path, n);
    if (path[0] == '@')
        addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return err.set("[TLS:SOCKET] could not create socket: %s", std::strerror(errno));
    // An abstract name is measured by its length alone, so it gets no terminator: "@ab" counts 3
    // bytes after the offset, while "/ab" counts 4.
    socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (path[0] == '@' ? 0 : 1));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
        *connected = true;
    } else if (errno != EINPROGRESS && errno != EAGAIN) {
        // close may change errno, so the connect error is saved first.
        int e = errno;
        close(fd);
        return err.set("[TLS:SOCKET] could not connect: %s", std::strerror(e));
    }
    *out_fd = fd;
    return true;
}

} // namespace

BIO *socket_bio(int fd) {
    BIO *bio = socket_method() ? BIO_new(socket_method()) : nullptr;
    if (bio)
        BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    return bio;
}

bool open_socket(const char *host, const char *port, bool is_unix, int *out_fd, bool *connected,
                 talvo::ErrorText &err) {
    *connected = false;
    if (is_unix)
        return open_unix(port, out_fd, connected, err);
    bool pending = false;
    if (!open_on(host, port, SOCK_STREAM, SocketUse::connect, "TLS", out_fd, &pending, err))
        return false;
    *connected = !pending;
    return true;
}

bool connect_result(int fd, bool *pending, talvo::ErrorText &err) {
    *pending = false;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        soerr = errno;
    if (soerr != 0)
        return err.set("[TLS:SOCKET] could not connect: %s", std::strerror(soerr));
    sockaddr_storage peer{};
    // No error yet does not mean connected: getpeername fails until there is a peer, and that is
    // read as pending.
    len = sizeof peer;
    *pending = getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0;
    return true;
}

void set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

} // namespace talvo::jsec
