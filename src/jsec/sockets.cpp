/*
 * Opens sockets, tells their addresses and builds the BIO methods through which OpenSSL reaches
 * them. open_on resolves a name and walks the address list until one socket connects or binds;
 * socket_address formats either end of a socket, using host_port for IP addresses. The functions
 * share no state, and the caller owns what they hand out: the descriptor, the address list, the
 * BIO method.
 */
#include "jsec/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace talvo::jsec {

namespace {

// OpenSSL refuses to read or write a BIO whose init flag is unset, so it is set on creation.
int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

} // namespace

bool resolve(const char *host, const char *port, int socktype, bool passive, const char *tag,
             addrinfo **out, talvo::ErrorText &err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    *out = nullptr;
    int status = getaddrinfo(host, port, &hints, out);
    if (status != 0)
        return err.set("[%s:SOCKET] could not resolve %s: %s", tag, host ? host : "*",
                       gai_strerror(status));
    return true;
}

bool open_on(const char *host, const char *port, int socktype, SocketUse use, const char *tag,
             int *out_fd, bool *pending, talvo::ErrorText &err) {
    *pending = false;
    addrinfo *ai = nullptr;
    if (!resolve(host, port, socktype, use == SocketUse::bind, tag, &ai, err))
        return false;
    int last = socktype == SOCK_STREAM ? ECONNREFUSED : EADDRNOTAVAIL;
    for (addrinfo *p = ai; p; p = p->ai_next) {
        int fd =
            socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int r;
        if (use == SocketUse::bind) {
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            r = bind(fd, p->ai_addr, p->ai_addrlen);
        } else {
            r = connect(fd, p->ai_addr, p->ai_addrlen);
        }
        // EINPROGRESS is the normal answer of a non-blocking TCP connect, so it counts as success
        // with *pending true, although the outcome is not known yet.
        if (r == 0 || (use == SocketUse::connect && errno == EINPROGRESS)) {
            *pending = r != 0;
            freeaddrinfo(ai);
            *out_fd = fd;
            return true;
        }
        // Saved before close, which may change errno. The error of the last address tried is the
        // one reported.
        last = errno;
        close(fd);
    }
    freeaddrinfo(ai);
    return err.set("[%s:SOCKET] could not %s: %s", tag, use == SocketUse::bind ? "bind" : "connect",
                   std::strerror(last));
}

// Other families return false and leave host and port untouched. A cap of INET6_ADDRSTRLEN holds
// an address of either family.
bool host_port(const sockaddr_storage &a, char *host, size_t cap, int *port) {
    if (a.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, static_cast<socklen_t>(cap));
        *port = ntohs(v4->sin_port);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, static_cast<socklen_t>(cap));
        *port = ntohs(v6->sin6_port);
        return true;
    }
    return false;
}

bool socket_address(int fd, bool peer, const char *tag, Janet *out, talvo::ErrorText &err) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (r != 0)
        return err.set("[%s:SOCKET] could not get address: %s", tag, std::strerror(errno));
    if (ss.ss_family == AF_UNIX) {
        auto *a = reinterpret_cast<sockaddr_un *>(&ss);
        // len tells how much of sun_path was filled. A Linux abstract name starts with NUL, shown
        // as @: a len of 6 less the 2 bytes before sun_path leaves 4, so NUL, b, u, s becomes
        // @bus. Other paths end at their first NUL, and an unnamed socket gives an empty string.
        size_t n =
            len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        if (n > 0 && a->sun_path[0] == '\0') {
            a->sun_path[0] = '@';
        } else {
            n = strnlen(a->sun_path, n);
        }
        *out =
            janet_stringv(reinterpret_cast<const uint8_t *>(a->sun_path), static_cast<int32_t>(n));
        return true;
    }
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (!host_port(ss, host, sizeof host, &port))
        return err.set("[%s:SOCKET] unknown address family", tag);
    Janet pair[2] = {janet_cstringv(host), janet_wrap_integer(port)};
    *out = janet_wrap_tuple(janet_tuple_n(pair, 2));
    return true;
}

BIO_METHOD *new_bio_method(int flags, const char *name, const BioCalls &calls, int *type) {
    // The new index keeps this type apart from other BIO types. *type is filled in even when
    // making the method then fails.
    int t = BIO_get_new_index() | flags;
    if (type)
        *type = t;
    BIO_METHOD *m = BIO_meth_new(t, name);
    if (!m)
        return nullptr;
    BIO_meth_set_write(m, calls.write);
    BIO_meth_set_read(m, calls.read);
    if (calls.puts)
        BIO_meth_set_puts(m, calls.puts);
    BIO_meth_set_ctrl(m, calls.ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
}

} // namespace talvo::jsec
