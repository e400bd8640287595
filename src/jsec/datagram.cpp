/*
 * Carries DTLS over UDP sockets for OpenSSL and lets Janet's event loop wait for it. Sessions made
 * by endpoint_ssl read and write through a custom BIO that points at an Endpoint: a connected one
 * uses its socket directly, an unconnected one takes a datagram left in its in field and answers
 * to its stored address. The cookie callbacks derive a cookie from that same address, so nothing
 * is kept per peer before it has answered. A Mux joins the socket and a timer in one epoll
 * descriptor; dtls_timer gives the delay for mux_arm, and mux_drain clears the timer after it
 * fires.
 */
#include "jsec/datagram.h"

#include "jsec/sockets.h"
#include "jsec/ssl_error.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace talvo::jsec {

namespace {

// Room for a DTLS datagram without its IP and UDP headers: 1400 plus the 28 or 48 bytes from
// bio_ctrl makes 1428 or 1448, under Ethernet's 1500.
constexpr long kMtu = 1400;
// Janet must not close the epoll descriptor with the stream, since mux_free closes it.
constexpr uint32_t kOwned = JANET_STREAM_NOT_CLOSEABLE | JANET_STREAM_NODUPS;

int bio_write(BIO *b, const char *data, int len) {
    auto *ep = static_cast<Endpoint *>(BIO_get_data(b));
    // A retry flag left from an earlier read would make a hard failure here look like one to wait
    // for.
    BIO_clear_retry_flags(b);
    ssize_t n = ep->connected
                    ? send(ep->fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL)
                    : sendto(ep->fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr *>(&ep->addr), ep->len);
    if (n < 0) {
        // Reported as sent, so OpenSSL does not stall on a full buffer. Lost handshake messages
        // are sent again when the DTLS timer runs out; lost application data is not.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR)
            return len; // dropped, as the network may drop it
        return -1;
    }
    return len;
}

int bio_read(BIO *b, char *data, int len) {
    auto *ep = static_cast<Endpoint *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (ep->connected) {
        for (;;) {
            ssize_t n = recv(ep->fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
            if (n >= 0)
                return static_cast<int>(n);
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                BIO_set_retry_read(b);
            return -1;
        }
    }
    // Without a waiting datagram the read asks to be retried, which OpenSSL reports as wanting
    // more input and not as an error.
    if (!ep->in) {
        BIO_set_retry_read(b);
        return -1;
    }
    // As with a UDP socket, what does not fit is dropped: with 900 bytes waiting and room for 600,
    // the last 300 are lost.
    size_t n = ep->in_len < static_cast<size_t>(len) ? ep->in_len : static_cast<size_t>(len);
    std::memcpy(data, ep->in, n);
    // A datagram is handed out once. Were it kept, the next read would see the same record again
    // instead of asking for a retry.
    ep->in = nullptr;
    ep->in_len = 0;
    return static_cast<int>(n);
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    auto *ep = static_cast<Endpoint *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        // Datagrams leave at once in bio_write, so there is nothing to flush, but OpenSSL flushes
        // during the handshake and takes 0 as failure.
        return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        // IP header plus 8 bytes of UDP: 40 + 8 for IPv6, 20 + 8 for IPv4.
        return ep && ep->addr.ss_family == AF_INET6 ? 48 : 28;
    default:
        return 0;
    }
}

int endpoint_type = 0;

BIO_METHOD *endpoint_method() {
    static BIO_METHOD *method =
        new_bio_method(BIO_TYPE_SOURCE_SINK, "talvo datagram",
                       {bio_write, bio_read, nullptr, bio_ctrl}, &endpoint_type);
    return method;
}

unsigned char cookie_secret[32];

bool cookie_of(SSL *ssl, unsigned char *out, unsigned int *len) {
    static std::once_flag once;
    static bool ready = false;
    // One secret serves the whole process, so any session can check a cookie that another made. If
    // RAND_bytes fails, ready stays false and no cookie is made or accepted.
    std::call_once(once, [] { ready = RAND_bytes(cookie_secret, sizeof cookie_secret) == 1; });
    BIO *b = SSL_get_rbio(ssl);
    // The type test proves that the BIO's data is an Endpoint before the cast below relies on it.
    if (!ready || !b || BIO_method_type(b) != endpoint_type)
        return false;
    auto *ep = static_cast<Endpoint *>(BIO_get_data(b));
    if (!ep)
        return false;
    std::string k = addr_key(ep->addr);
    return HMAC(EVP_sha256(), cookie_secret, sizeof cookie_secret,
                reinterpret_cast<const unsigned char *>(k.data()), k.size(), out, len) != nullptr;
}

int cookie_generate(SSL *ssl, unsigned char *cookie, unsigned int *len) {
    return cookie_of(ssl, cookie, len) ? 1 : 0;
}

int cookie_verify(SSL *ssl, const unsigned char *cookie, unsigned int len) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Computes the cookie anew and compares. The length is tested first, so CRYPTO_memcmp stays
    // within both buffers; its running time does not depend on where they differ.
    return cookie_of(ssl, want, &n) && n == len && CRYPTO_memcmp(want, cookie, n) == 0 ? 1 : 0;
}

} // namespace

bool endpoint_ssl(SSL_CTX *ctx, Endpoint *ep, SSL **out, talvo::ErrorText &err) {
    ERR_clear_error();
    SSL *ssl = SSL_new(ctx);
    if (!ssl)
        return ssl_error_text(err, "[DTLS:RESOURCE] could not make a DTLS session");
    BIO *bio = endpoint_method() ? BIO_new(endpoint_method()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        return ssl_error_text(err, "[DTLS:RESOURCE] could not attach the socket");
    }
    // The BIO only borrows ep, so the Endpoint must outlive the session.
    BIO_set_data(bio, ep);
    // With one BIO for both directions, SSL_set_bio takes over the single reference, and SSL_free
    // later releases it.
    SSL_set_bio(ssl, bio, bio);
    // Otherwise OpenSSL would ask the BIO for the MTU, which bio_ctrl answers with 0.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kMtu);
    *out = ssl;
    return true;
}

std::string addr_key(const sockaddr_storage &a) {
    std::string k;
    if (a.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        k.push_back('4');
        k.append(reinterpret_cast<const char *>(&v4->sin_addr), sizeof v4->sin_addr);
        k.append(reinterpret_cast<const char *>(&v4->sin_port), sizeof v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        k.push_back('6');
        k.append(reinterpret_cast<const char *>(&v6->sin6_addr), sizeof v6->sin6_addr);
        k.append(reinterpret_cast<const char *>(&v6->sin6_scope_id), sizeof v6->sin6_scope_id);
        k.append(reinterpret_cast<const char *>(&v6->sin6_port), sizeof v6->sin6_port);
    }
    static_assert(sizeof(sockaddr_in::sin_port) == kPortBytes);
    return k;
}

void use_cookies(SSL_CTX *ctx) {
    SSL_CTX_set_cookie_generate_cb(ctx, cookie_generate);
    SSL_CTX_set_cookie_verify_cb(ctx, cookie_verify);
}

bool open_udp(const char *host, const char *port, bool bind_it, int *out, talvo::ErrorText &err) {
    bool pending = false;
    return open_on(host, port, SOCK_DGRAM, bind_it ? SocketUse::bind : SocketUse::connect, "DTLS",
                   out, &pending, err);
}

// On failure the descriptors made so far stay in m, where mux_free can close them.
bool mux_open(Mux &m, int fd, talvo::ErrorText &err) {
    m.efd = epoll_create1(EPOLL_CLOEXEC);
    m.tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m.efd < 0 || m.tfd < 0)
        return err.set("[DTLS:RESOURCE] could not make a poller: %s", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(m.efd, EPOLL_CTL_ADD, fd, &ev) != 0)
        return err.set("[DTLS:RESOURCE] could not poll the socket: %s", std::strerror(errno));
    ev.data.fd = m.tfd;
    if (epoll_ctl(m.efd, EPOLL_CTL_ADD, m.tfd, &ev) != 0)
        return err.set("[DTLS:RESOURCE] could not poll the timer: %s", std::strerror(errno));
    // An epoll descriptor is itself readable when something in it is ready, so one stream wakes
    // for both socket and timer.
    m.stream = janet_stream(m.efd, JANET_STREAM_READABLE | kOwned, nullptr);
    return true;
}

// Sets a one-shot timer; a negative value disarms it. 1.25 becomes 1 s and 250000000 ns.
void mux_arm(Mux &m, double seconds) {
    itimerspec it{};
    if (seconds >= 0) {
        // An all-zero time would disarm the timer, so a timeout already due is set to fire after a
        // millisecond.
        if (seconds < 0.001)
            seconds = 0.001;
        it.it_value.tv_sec = static_cast<time_t>(seconds);
        it.it_value.tv_nsec =
            static_cast<long>((seconds - static_cast<double>(it.it_value.tv_sec)) * 1e9);
    }
    timerfd_settime(m.tfd, 0, &it, nullptr);
}

void mux_drain(Mux &m) {
    uint64_t ticks;
    // The timer is non-blocking, so the loop ends once nothing is left to read. An unread expiry
    // would keep the epoll descriptor readable and wake the stream again and again.
    while (read(m.tfd, &ticks, sizeof ticks) > 0) {
    }
}

void mux_free(Mux &m) {
    if (m.tfd >= 0)
        close(m.tfd);
    if (m.efd >= 0)
        close(m.efd);
    // The -1 marks make a second call do nothing, where closing the old numbers again could hit
    // descriptors opened since.
    m.tfd = m.efd = -1;
}

void mux_close(Mux &m) {
    JanetStream *t = m.stream;
    m.stream = nullptr;
    // The stream goes first, while its descriptor is still open, so Janet lets go of it before the
    // number can be reused.
    if (t)
        janet_stream_close(t);
    mux_free(m);
}

double dtls_timer(SSL *ssl) {
    timeval tv{};
    // No timer is running; the -1 passed to mux_arm disarms the Mux's timer as well.
    if (DTLSv1_get_timeout(ssl, &tv) != 1)
        return -1;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

} // namespace talvo::jsec
