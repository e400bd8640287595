// The jsec/dtls-stream module: DTLS clients and servers over UDP on Janet's
// event loop.
//
// Waiting. DTLS needs two things to wake a waiting fiber: a datagram arriving
// and the handshake's retransmission timer. Each client and server therefore
// owns a small epoll set, the "mux", holding its UDP socket and a timerfd; the
// event loop polls the mux (an epoll descriptor is readable while one of its
// members is), so one wait covers both. Sending never waits: a datagram the
// kernel cannot take at once is dropped, as UDP may drop it anyway, and the
// handshake's retransmissions recover from it.
//
// Lifetime. As for TLS streams (see tls_stream.h): the object owns its SSL, a
// reference to the SSL_CTX, the mux and timer descriptors and (unless it runs
// over a stream it was given) the socket. The mux is wrapped in a core stream
// marked NOT_CLOSEABLE, which the loop roots while a fiber waits on it; the
// fiber's wait state marks the object. gc releases everything but that stream;
// :close sends close_notify first and cancels waiting fibers.
//
// Servers. One UDP socket serves every peer: datagrams are told apart by their
// source address, one DTLS session per address. A datagram from an unknown
// address only gets a stateless HelloVerifyRequest (DTLSv1_listen with a cookie
// keyed to that address), so a spoofed source makes the server hold nothing. A
// server holds at most kMaxPeers sessions (handshakes included); received
// datagrams wait in a queue of at most kMaxQueued, kMaxQueuedPerPeer per peer,
// and what does not fit is dropped, as UDP would. A handshake must finish within
// kHandshakeLimit seconds. When the table is full, a session idle for
// kIdleEvict seconds makes room for a new one. Handshakes and timers progress
// while a fiber waits in recv-from.
#include "common/error.h"
#include "common/module.h"
#include "jsec/connection.h"
#include "jsec/context.h"
#include "jsec/ssl_error.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvo::jsec {
namespace {

// Counts the sessions in ServerState::peers, running handshakes included. The listener stands
// outside that table, so it takes no place.
constexpr size_t kMaxPeers = 1024;
// Messages from one peer stop at kMaxQueuedPerPeer, so it takes 256 / 32 = 8 peers with full
// shares to fill the queue.
constexpr size_t kMaxQueued = 256;
constexpr int kMaxQueuedPerPeer = 32;
constexpr double kHandshakeLimit = 30;
constexpr double kIdleEvict = 60;
constexpr size_t kMaxDatagram = 16384; // the largest DTLS record's plaintext
// A UDP payload is smaller than 65536 bytes, so recvfrom into a buffer of this size does not cut a
// datagram short.
constexpr size_t kRecvRoom = 65536;
constexpr int kBatch = 64; // datagrams handled before other fibers get a turn
constexpr long kMtu = 1400;
// mux_free closes the epoll descriptor itself. Were the core stream to close it as well, the
// second close could hit an unrelated descriptor that had been given the same number in between.
constexpr uint32_t kOwned = JANET_STREAM_NOT_CLOSEABLE | JANET_STREAM_NODUPS;

// Reads the monotonic clock, so a change of the wall clock neither ends a handshake early nor
// makes a session look idle. The value has no fixed origin: just differences between two calls
// mean something.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Endpoints: what the BIO of one DTLS session reads from and sends to

struct Endpoint {
    int fd;
    bool connected; // recv and send on the socket itself
    socklen_t len;
    sockaddr_storage addr; // the peer of an unconnected socket
    // Borrowed from ServerState::datagram, which the next recvfrom overwrites. server_datagram
    // therefore clears it before returning, so that a later read cannot pick up another peer's
    // bytes. Null means that nothing is waiting.
    const uint8_t *in;     // unconnected: the datagram to read next
    size_t in_len;
};

// Sends one datagram per call. The length is reported as written even when the datagram was
// dropped for lack of kernel room, so OpenSSL sees no write wait and nobody has to watch for
// writability. Other socket errors return -1 without a retry flag, which OpenSSL treats as a
// failure.
int bio_write(BIO *b, const char *data, int len) {
    auto *ep = static_cast<Endpoint *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    // MSG_DONTWAIT keeps the event loop from stalling even when the socket itself is in blocking
    // mode, which a stream handed to upgrade might be.
    ssize_t n = ep->connected
                    ? send(ep->fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL)
                    : sendto(ep->fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr *>(&ep->addr), ep->len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR)
            return len; // dropped, as the network may drop it
        return -1;
    }
    return len;
}

// Returns one datagram, or -1. With the retry flag set, -1 means nothing has arrived yet and
// SSL_get_error reports a read wait; without it the error counts as fatal.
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
            // Only an empty socket asks for a retry. Errors such as ECONNREFUSED, which an ICMP
            // answer to an earlier send can raise, leave the flag clear and so end the operation.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                BIO_set_retry_read(b);
            return -1;
        }
    }
    if (!ep->in) {
        BIO_set_retry_read(b);
        return -1;
    }
    // A datagram is consumed whole: what does not fit in len is lost, as with recv on a UDP
    // socket. Clearing in afterwards makes the second read of the same feed report a retry, which
    // is how drain_records finds the end.
    size_t n = ep->in_len < static_cast<size_t>(len) ? ep->in_len : static_cast<size_t>(len);
    std::memcpy(data, ep->in, n);
    ep->in = nullptr;
    ep->in_len = 0;
    return static_cast<int>(n);
}

// Answers the two controls this transport supports. Zero for the rest tells OpenSSL that the
// request is not handled, for example a query for the path MTU, which endpoint_ssl replaces with a
// fixed value.
long bio_ctrl(BIO *b, int cmd, long, void *) {
    auto *ep = static_cast<Endpoint *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        // The IP and UDP headers in front of each payload: 40 + 8 = 48 bytes for IPv6 and 20 + 8 =
        // 28 for IPv4. An endpoint without a known family counts as IPv4, so start_client fills in
        // the family of a connected socket.
        return ep && ep->addr.ss_family == AF_INET6 ? 48 : 28;
    default:
        return 0;
    }
}

// OpenSSL refuses to read or write through a BIO that is not marked initialised. The Endpoint is
// attached later, by endpoint_ssl.
int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

// Set when endpoint_method first runs. cookie_of compares against it before it treats a BIO's data
// as an Endpoint.
int endpoint_type = 0;

// Builds the method table on the first call; C++ runs the initialiser of a local static once, even
// with several threads. If BIO_meth_new fails, the null result stays for the life of the process
// and endpoint_ssl reports an error each time.
BIO_METHOD *endpoint_method() {
    static BIO_METHOD *method = [] {
        endpoint_type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
        BIO_METHOD *m = BIO_meth_new(endpoint_type, "talvo datagram");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// The address bytes a cookie and the peer table are keyed on.
std::string addr_key(const sockaddr_storage &a) {
    // An IPv4 key has 1 + 4 + 2 = 7 bytes and an IPv6 key 1 + 16 + 2 + 4 = 23, the first byte
    // telling the families apart. Address and port stay in network order. Other families give an
    // empty key, which server_datagram takes as a reason to ignore the datagram.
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
        k.append(reinterpret_cast<const char *>(&v6->sin6_port), sizeof v6->sin6_port);
        // The scope is part of the identity because one link-local address can exist on several
        // interfaces. The flow label is left out, so a peer that changes it keeps its session.
        k.append(reinterpret_cast<const char *>(&v6->sin6_scope_id), sizeof v6->sin6_scope_id);
    }
    return k;
}

// Cookies: an HMAC of the client's address under a secret made once per process.
unsigned char cookie_secret[32];

// Computes the cookie for the address in the SSL's endpoint, so ep.addr must be set before
// DTLSv1_listen runs. Nothing is stored per client: the same address gives the same 32 bytes for
// the life of the process, and that is what lets cookie_verify recompute it. Out must have room
// for a SHA-256 digest.
bool cookie_of(SSL *ssl, unsigned char *out, unsigned int *len) {
    static std::once_flag once;
    static bool ready = false;
    // If the random generator fails, ready stays false for good: no cookie is produced or
    // accepted, and so no new peer gets a session.
    std::call_once(once, [] { ready = RAND_bytes(cookie_secret, sizeof cookie_secret) == 1; });
    BIO *b = SSL_get_rbio(ssl);
    // The callbacks sit on the SSL_CTX, which may be shared with other users. The type check keeps
    // the cast below from being applied to a BIO of another kind.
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
    // The length is compared first, so CRYPTO_memcmp reads no more of cookie than the caller
    // supplied. Its running time does not depend on where the bytes differ, which keeps a forger
    // from finding a cookie byte by byte.
    return cookie_of(ssl, want, &n) && n == len && CRYPTO_memcmp(want, cookie, n) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The mux: a socket and a retransmission timer behind one pollable descriptor

struct Mux {
    // Both are -1 while not open, since 0 is a valid descriptor. mux_free relies on that to tell
    // what there is to close.
    int efd, tfd;
    JanetStream *stream; // null once closed
};

// Leaves whatever it managed to open in m when it fails. The caller raises an error then, and the
// owning object's gc closes the descriptors through mux_free, so m must belong to such an object
// and start out with -1 in both.
bool mux_open(Mux &m, int fd, talvo::ErrorText &err) {
    m.efd = epoll_create1(EPOLL_CLOEXEC);
    m.tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m.efd < 0 || m.tfd < 0)
        return err.set("[DTLS:RESOURCE] could not make a poller: %s", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The data field is not read back in this module: a wake-up does not tell which member caused
    // it, and op_callback handles both the timer and the socket each time.
    ev.data.fd = fd;
    if (epoll_ctl(m.efd, EPOLL_CTL_ADD, fd, &ev) != 0)
        return err.set("[DTLS:RESOURCE] could not poll the socket: %s", std::strerror(errno));
    ev.data.fd = m.tfd;
    if (epoll_ctl(m.efd, EPOLL_CTL_ADD, m.tfd, &ev) != 0)
        return err.set("[DTLS:RESOURCE] could not poll the timer: %s", std::strerror(errno));
    // Made last, so a non-null stream means that the set is complete. The stream wraps efd and not
    // the socket, which is how a fiber waiting on it also wakes for the timer.
    m.stream = janet_stream(m.efd, JANET_STREAM_READABLE | kOwned, nullptr);
    return true;
}

// Arms the timer to fire in `seconds`, or stops it when seconds < 0.
void mux_arm(Mux &m, double seconds) {
    // An all-zero itimerspec disarms a timerfd, so a negative argument simply leaves it untouched
    // here.
    itimerspec it{};
    if (seconds >= 0) {
        // Zero would disarm the timer as well, so "at once" becomes one millisecond. For a longer
        // wait such as 1.25 the split below gives tv_sec 1 and tv_nsec 250000000.
        if (seconds < 0.001)
            seconds = 0.001;
        it.it_value.tv_sec = static_cast<time_t>(seconds);
        it.it_value.tv_nsec =
            static_cast<long>((seconds - static_cast<double>(it.it_value.tv_sec)) * 1e9);
    }
    timerfd_settime(m.tfd, 0, &it, nullptr);
}

// An expired timerfd stays readable, and the mux with it, until its count is read. The descriptor
// is non-blocking, so the loop stops at the first read that finds no expiry and returns at once
// when the socket was what woke the fiber.
void mux_drain(Mux &m) {
    uint64_t ticks;
    while (read(m.tfd, &ticks, sizeof ticks) > 0) {
    }
}

// Closes the descriptors, leaving the core stream to the collector (gc: it may
// be gone already).
void mux_free(Mux &m) {
    if (m.tfd >= 0)
        close(m.tfd);
    if (m.efd >= 0)
        close(m.efd);
    // Resetting both makes a second call harmless, which matters because close runs this through
    // mux_close and again through the release function, and gc may follow.
    m.tfd = m.efd = -1;
}

// Closes the core stream (cancelling waiting fibers) and the descriptors.
void mux_close(Mux &m) {
    JanetStream *t = m.stream;
    // Cleared before the close, so code that runs while waiting fibers are being cancelled no
    // longer finds the stream. The stream goes before the descriptors, so the event loop lets go
    // of efd while it still exists.
    m.stream = nullptr;
    if (t)
        janet_stream_close(t);
    mux_free(m);
}

// The seconds until the handshake of ssl wants a retransmission, or -1.
double dtls_timer(SSL *ssl) {
    // OpenSSL returns 1 while a handshake flight awaits an answer. Half a second left arrives as
    // tv_sec 0 and tv_usec 500000 and becomes 0.5; a timer already due gives 0, which mux_arm
    // turns into its shortest wait.
    timeval tv{};
    if (DTLSv1_get_timeout(ssl, &tv) != 1)
        return -1;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// An SSL on the endpoint, its BIO reading and sending through ep.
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
    BIO_set_data(bio, ep);
    // With the same BIO on both sides, SSL_set_bio takes over the single reference that BIO_new
    // gave. SSL_free therefore releases the BIO too, and nobody here frees it separately.
    SSL_set_bio(ssl, bio, bio);
    // Without this option OpenSSL would ask the BIO for the MTU, and bio_ctrl has no answer to
    // that. The fixed value then decides how handshake messages are split into datagrams.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kMtu);
    *out = ssl;
    return true;
}

Janet address_value(const sockaddr_storage &a, socklen_t len);

// ---------------------------------------------------------------------------
// Types

struct DtlsClient {
    Endpoint ep;
    Mux mux;
    SSL *ssl;
    SSL_CTX *ctx;
    // Marked by client_mark, because the collector would otherwise be free to close the stream
    // whose descriptor ep.fd borrows.
    JanetStream *transport; // the stream given to upgrade, if any
    // False after upgrade, where the descriptor belongs to transport and is closed through that
    // stream.
    bool owns_fd;
    bool server;
    bool closed;
    bool handshook;
    bool shutting_down;
    // timing says that a measurement was asked for, timed that seconds holds a result.
    bool timing, timed;
    // started is 0 until the first handshake step; the 30 second limit counts from there.
    double started, seconds;
};

// Allocated separately so its address stays fixed: the BIO points at ep, and the object passes
// from ServerState::listener into the table without being copied.
struct Peer {
    Endpoint ep;
    SSL *ssl;
    uint64_t hello; // the hash of the hello that began the session
    bool handshook;
    // How many messages in the queue count against this session. drain_records raises it and
    // recv_step lowers it.
    int queued;
    // started limits the handshake in server_timers; last is the time of the latest traffic and
    // ranks sessions in evict_idle.
    double started, last;
};

// Holds copies of the address, key and data, so a message already queued is still delivered after
// its session has been dropped.
struct Message {
    sockaddr_storage addr;
    socklen_t len;
    std::string key, data;
};

// Kept behind a pointer because the containers need constructors and destructors, which the Janet
// memory of DtlsServer does not get. listen creates it with new and server_release deletes it.
struct ServerState {
    std::unordered_map<std::string, Peer *> peers;
    Peer *listener = nullptr; // answers unknown addresses, statelessly
    std::deque<Message> queue;
    // One buffer serves all peers, since a datagram is processed completely before the next one is
    // received. plain is shared in the same way for decrypted records.
    std::vector<uint8_t> datagram = std::vector<uint8_t>(kRecvRoom);
    std::vector<uint8_t> plain = std::vector<uint8_t>(kMaxDatagram);
};

struct DtlsServer {
    int fd;
    Mux mux;
    SSL_CTX *ctx;
    ServerState *state;
    bool closed;
};

struct DtlsAddress {
    sockaddr_storage addr;
    socklen_t len;
};

void free_peer(Peer *p) {
    if (p->ssl)
        SSL_free(p->ssl);
    delete p;
}

// Used by both close and gc, possibly one after the other, so each field is reset once released.
// It sends nothing to the peer: close_notify is client_close's task and must come before this,
// while the SSL and the socket still exist.
void client_release(DtlsClient *c) {
    if (c->ssl) {
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    if (c->ctx) {
        SSL_CTX_free(c->ctx);
        c->ctx = nullptr;
    }
    mux_free(c->mux);
    if (c->owns_fd && c->ep.fd >= 0)
        close(c->ep.fd);
    c->ep.fd = -1;
}

// Frees the sessions before the socket, as their endpoints refer to it by number. Like
// client_release it can run twice, and it copes with a server whose setup stopped halfway, where
// state is still null.
void server_release(DtlsServer *s) {
    if (s->state) {
        for (auto &[key, p] : s->state->peers)
            free_peer(p);
        if (s->state->listener)
            free_peer(s->state->listener);
        delete s->state;
        s->state = nullptr;
    }
    if (s->ctx) {
        SSL_CTX_free(s->ctx);
        s->ctx = nullptr;
    }
    mux_free(s->mux);
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

int client_gc(void *p, size_t) {
    client_release(static_cast<DtlsClient *>(p));
    return 0;
}

// ssl and ctx are not Janet values and need no marking. A closed client has both pointers cleared,
// so nothing is kept alive through it.
int client_mark(void *p, size_t) {
    auto *c = static_cast<DtlsClient *>(p);
    if (c->mux.stream)
        janet_mark(janet_wrap_abstract(c->mux.stream));
    if (c->transport)
        janet_mark(janet_wrap_abstract(c->transport));
    return 0;
}

int server_gc(void *p, size_t) {
    server_release(static_cast<DtlsServer *>(p));
    return 0;
}

int server_mark(void *p, size_t) {
    auto *s = static_cast<DtlsServer *>(p);
    if (s->mux.stream)
        janet_mark(janet_wrap_abstract(s->mux.stream));
    return 0;
}

int client_get(void *p, Janet key, Janet *out);
Janet client_next(void *p, Janet key);
int server_get(void *p, Janet key, Janet *out);
Janet server_next(void *p, Janet key);

void client_tostring(void *p, JanetBuffer *buffer) {
    auto *c = static_cast<DtlsClient *>(p);
    janet_formatb(buffer, "[fd=%d%s]", c->ep.fd, c->closed ? " closed" : "");
}

void server_tostring(void *p, JanetBuffer *buffer) {
    auto *s = static_cast<DtlsServer *>(p);
    janet_formatb(buffer, "[fd=%d peers=%d%s]", s->fd,
                  s->state ? static_cast<int>(s->state->peers.size()) : 0,
                  s->closed ? " closed" : "");
}

// Host text and port of an address.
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

void address_tostring(void *p, JanetBuffer *buffer) {
    auto *a = static_cast<DtlsAddress *>(p);
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (!host_port(a->addr, host, sizeof host, &port))
        return;
    // The brackets keep the port apart from the colons of an IPv6 address: ::1 with port 4433
    // prints as [::1]:4433.
    if (a->addr.ss_family == AF_INET6)
        janet_formatb(buffer, "[%s]:%d", host, port);
    else
        janet_formatb(buffer, "%s:%d", host, port);
}

// Compares the same key bytes the peer table uses, so an address from recv-from equals one made
// from the same host and port. IPv4 sorts before IPv6 through the leading tag; within a family the
// network byte order makes this numeric order by address, then port.
int address_compare(void *l, void *r) {
    std::string a = addr_key(static_cast<DtlsAddress *>(l)->addr);
    std::string b = addr_key(static_cast<DtlsAddress *>(r)->addr);
    return a < b ? -1 : a > b ? 1 : 0;
}

// FNV-1a over the key that address_compare looks at, so equal addresses hash alike, as Janet
// tables require of their keys. The multiplication wraps, which is well defined for unsigned
// numbers.
int32_t address_hash(void *p, size_t) {
    std::string k = addr_key(static_cast<DtlsAddress *>(p)->addr);
    uint32_t h = 2166136261u;
    for (unsigned char ch : k)
        h = (h ^ ch) * 16777619u;
    return static_cast<int32_t>(h);
}

} // namespace

const JanetAbstractType dtls_client_type = {
    "jsec/dtls-client", client_gc, client_mark, client_get,  nullptr,         nullptr, nullptr,
    client_tostring,    nullptr,   nullptr,     client_next, JANET_ATEND_NEXT};
const JanetAbstractType dtls_server_type = {
    "jsec/dtls-server", server_gc, server_mark, server_get,  nullptr,         nullptr, nullptr,
    server_tostring,    nullptr,   nullptr,     server_next, JANET_ATEND_NEXT};
// Has no gc or mark function, because an address holds neither descriptors nor Janet values.
// Compare and hash make it usable as a table key by content and not by identity.
const JanetAbstractType dtls_address_type = {
    "jsec/dtls-address", nullptr,         nullptr,      nullptr,         nullptr, nullptr, nullptr,
    address_tostring,    address_compare, address_hash, JANET_ATEND_HASH};

namespace {

Janet address_value(const sockaddr_storage &a, socklen_t len) {
    auto *v = static_cast<DtlsAddress *>(janet_abstract(&dtls_address_type, sizeof(DtlsAddress)));
    // Zeroed first, so the bytes past a short address are defined: an IPv4 address fills just the
    // start of the storage.
    std::memset(static_cast<void *>(v), 0, sizeof(DtlsAddress));
    std::memcpy(&v->addr, &a, len <= sizeof a ? len : sizeof a);
    v->len = len;
    return janet_wrap_abstract(v);
}

// ---------------------------------------------------------------------------
// Client steps

enum class Op : uint8_t { handshake, read, chunk, write, shutdown, recv };
// want_read covers each kind of waiting: the fiber stays on the mux and the operation is run again
// from the start after the next wake-up.
enum class Step : uint8_t { done, want_read, failed };

// The state of one operation across its waits. Exactly one of c and s is set, and op_mux and
// op_closed choose by c. run_op frees it when the operation ends at once; after janet_async_start
// it belongs to the fiber, and Janet frees it when the wait ends, so it must come from
// janet_malloc.
struct OpState {
    Op op;
    DtlsClient *c;
    DtlsServer *s;
    JanetBuffer *buf;
    // Depends on op: the data for write, the connection to return for handshake, the server for
    // recv, else nil. op_callback marks it so that it outlives the wait.
    Janet value;
    int32_t want;
    // Bytes added to buf by this operation so far. It lets chunk go on after a wait and does not
    // count what the buffer held beforehand.
    int32_t moved;
};

Step failure(SSL *ssl, int r, const char *op, talvo::ErrorText &err) {
    // Sending never waits, so a write wait is a wait for the peer as well.
    return ssl_failure(ssl, r, op, err) == Wait::none ? Step::failed : Step::want_read;
}

// Called first by each read and write, and cheap once the handshake is done. Before that, it moves
// the handshake on by whatever has arrived and reports want_read until the peer has answered.
Step handshake_step(DtlsClient *c, talvo::ErrorText &err) {
    if (c->handshook)
        return Step::done;
    // Set on the first attempt and kept on later ones, so retries do not extend the time limit
    // that arm_client and op_callback measure from here.
    if (c->started == 0)
        c->started = now_seconds();
    // SSL_get_error looks at the thread's error queue as well as the result, so an entry left by
    // an earlier call could turn a plain wait into a failure. errno is cleared so that an old
    // value does not pass for this call's.
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
        c->handshook = true;
        if (c->timing) {
            c->seconds = now_seconds() - c->started;
            c->timed = true;
        }
        return Step::done;
    }
    return failure(c->ssl, r, "Handshake", err);
}

// Leaves moved and the buffer as they are when it returns want_read, so the next run continues
// where this one stopped. The result is the buffer, or nil when the session ended before this
// operation got a byte.
Step read_step(OpState *st, Janet &out, talvo::ErrorText &err) {
    DtlsClient *c = st->c;
    Step h = handshake_step(c, err);
    if (h != Step::done)
        return h;
    const char *name = st->op == Op::chunk ? "Chunk read" : "Read";
    for (;;) {
        // For chunk with n = 3000 and datagrams of 1400 bytes, room goes 3000, 1600, 200. The
        // third read takes 200 bytes, and OpenSSL keeps the other 1200 for the next call. Asking
        // for 0 bytes finishes here without touching the session.
        int32_t room = st->want - st->moved;
        if (room <= 0 && (st->op == Op::chunk || st->want == 0)) {
            out = janet_wrap_buffer(st->buf);
            return Step::done;
        }
        // Growing the buffer can move its storage, so the pointer for SSL_read_ex must be taken
        // after this.
        janet_buffer_extra(st->buf, room);
        size_t got = 0;
        ERR_clear_error();
        errno = 0;
        int r =
            SSL_read_ex(c->ssl, st->buf->data + st->buf->count, static_cast<size_t>(room), &got);
        if (r == 1) {
            // janet_buffer_extra reserves room without changing count, so the bytes become part of
            // the buffer here.
            st->buf->count += static_cast<int32_t>(got);
            st->moved += static_cast<int32_t>(got);
            // read returns after one record, however short; chunk goes round again until room
            // reaches 0.
            if (st->op == Op::read) {
                out = janet_wrap_buffer(st->buf);
                return Step::done;
            }
            continue;
        }
        // The peer has sent close_notify. For chunk, bytes already collected are returned as a
        // short result, and the following call then gets nil.
        if (SSL_get_error(c->ssl, r) == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            out = st->moved > 0 ? janet_wrap_buffer(st->buf) : janet_wrap_nil();
            return Step::done;
        }
        return failure(c->ssl, r, name, err);
    }
}

Step write_step(OpState *st, Janet &out, talvo::ErrorText &err) {
    DtlsClient *c = st->c;
    Step h = handshake_step(c, err);
    if (h != Step::done)
        return h;
    // The view is taken anew on each run and not kept in OpState, because a buffer can be changed
    // by other fibers during a wait, and its storage may move.
    JanetByteView view{};
    janet_bytes_view(st->value, &view.bytes, &view.len);
    size_t wrote = 0;
    ERR_clear_error();
    errno = 0;
    int r = SSL_write_ex(c->ssl, view.bytes, static_cast<size_t>(view.len), &wrote);
    if (r != 1)
        return failure(c->ssl, r, "Write", err);
    out = janet_wrap_nil();
    return Step::done;
}

// ---------------------------------------------------------------------------
// Server work: one datagram at a time

void drop_peer(ServerState *st, const std::string &key) {
    auto it = st->peers.find(key);
    if (it == st->peers.end())
        return;
    free_peer(it->second);
    st->peers.erase(it);
}

// Reads the records the fed datagram carried into the queue.
void drain_records(ServerState *st, Peer *p, const std::string &key) {
    for (;;) {
        size_t got = 0;
        ERR_clear_error();
        int r = SSL_read_ex(p->ssl, st->plain.data(), st->plain.size(), &got);
        if (r == 1) {
            // When either limit is reached the record has already been decrypted and is simply
            // discarded. With 32 messages of a peer waiting, its 33rd is lost while other peers
            // can still add theirs.
            if (st->queue.size() < kMaxQueued && p->queued < kMaxQueuedPerPeer) {
                Message m;
                m.addr = p->ep.addr;
                m.len = p->ep.len;
                m.key = key;
                m.data.assign(reinterpret_cast<const char *>(st->plain.data()), got);
                st->queue.push_back(std::move(m));
                p->queued++;
            }
            continue;
        }
        int e = SSL_get_error(p->ssl, r);
        ERR_clear_error();
        // The usual end: the fed datagram is used up. Anything past this point ends the session.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return;
        if (e == SSL_ERROR_ZERO_RETURN) {
            SSL_shutdown(p->ssl); // answers the peer's close_notify
            ERR_clear_error();
        }
        drop_peer(st, key);
        return;
    }
}

// Makes room in a full table: the session idle the longest, once it has been
// idle for kIdleEvict seconds.
bool evict_idle(ServerState *st, double now) {
    const std::string *oldest = nullptr;
    double last = now;
    for (auto &[key, p] : st->peers) {
        if (p->last < last) {
            last = p->last;
            oldest = &key;
        }
    }
    if (!oldest || now - last < kIdleEvict)
        return false;
    // Copied because oldest points at the key inside the table entry that drop_peer erases.
    std::string key = *oldest;
    drop_peer(st, key);
    return true;
}

// True when the datagram starts with a ClientHello record of epoch 0.
bool is_hello(const uint8_t *d, size_t n) {
    // A DTLS record header takes 13 bytes: type, version, epoch, sequence number and length. Byte
    // 0 is 22 for a handshake record, bytes 3 and 4 hold the epoch, and byte 13 is the first of
    // the message, 1 for a ClientHello. Requiring n > 13 keeps that last access in range.
    return n > 13 && d[0] == 22 && d[3] == 0 && d[4] == 0 && d[13] == 1;
}

// A hash of a hello's handshake message, which a retransmission repeats (only the
// record header before it changes).
uint64_t hello_hash(const uint8_t *d, size_t n) {
    uint64_t h = 14695981039346656037ull;
    // Starts behind the record header, because its sequence number differs in a retransmission and
    // would make a copy look like a new hello. The hash is 64-bit FNV-1a.
    for (size_t i = 13; i < n; i++)
        h = (h ^ d[i]) * 1099511628211ull;
    return h;
}

// Handles one received datagram in one of two ways: feed it to the standing session of its
// address, or pass it to the listener for the cookie exchange. Problems with a datagram or a
// session end here and are not reported to recv_step, so one peer cannot make recv-from raise.
// data must stay valid until the return.
void server_datagram(DtlsServer *s, const sockaddr_storage &from, socklen_t flen,
                     const uint8_t *data, size_t n) {
    ServerState *st = s->state;
    std::string key = addr_key(from);
    if (key.empty())
        return;
    double now = now_seconds();
    auto it = st->peers.find(key);
    // A new hello from the address of a standing session is a client that
    // started over (say after a restart on the same port): it goes through the
    // cookie exchange, and the old session ends once the address is proven.
    // A late copy of the hello that began the session is no new start.
    bool restart = it != st->peers.end() && it->second->handshook && is_hello(data, n) &&
                   hello_hash(data, n) != it->second->hello;
    if (it != st->peers.end() && !restart) {
        Peer *p = it->second;
        // Hands the datagram to the session's BIO. The SSL calls below read it from there, at most
        // once.
        p->ep.in = data;
        p->ep.in_len = n;
        p->last = now;
        // The handshake advances by one datagram per call. When it completes, control falls
        // through to drain_records, because application data may have come in the same datagram.
        if (!p->handshook) {
            ERR_clear_error();
            int r = SSL_do_handshake(p->ssl);
            if (r != 1) {
                int e = SSL_get_error(p->ssl, r);
                ERR_clear_error();
                p->ep.in = nullptr;
                // OpenSSL skips records it cannot authenticate and asks for more input, so other
                // results mean that this handshake cannot go on.
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    drop_peer(st, key);
                return;
            }
            p->handshook = true;
        }
        drain_records(st, p, key);
        // The feed is cleared through a fresh lookup, as drain_records may have freed p.
        auto again = st->peers.find(key);
        if (again != st->peers.end())
            again->second->ep.in = nullptr;
        return;
    }
    // A restart replaces its own entry, so the table does not grow and no room is needed. For
    // other addresses a full table without a session idle long enough means that the datagram is
    // ignored.
    if (!restart && st->peers.size() >= kMaxPeers && !evict_idle(st, now))
        return;
    // Made when first needed and reused for one unknown address after another, as it keeps nothing
    // about them. Once a cookie checks out it becomes that peer's session, and the next unknown
    // address gets a new one here.
    if (!st->listener) {
        auto *p = new Peer{};
        p->ep.fd = s->fd;
        talvo::ErrorText err;
        if (!endpoint_ssl(s->ctx, &p->ep, &p->ssl, err)) {
            free_peer(p);
            return;
        }
        SSL_set_options(p->ssl, SSL_OP_COOKIE_EXCHANGE);
        SSL_set_accept_state(p->ssl);
        st->listener = p;
    }
    Peer *p = st->listener;
    // Must precede DTLSv1_listen: the cookie callbacks read this address, and bio_write sends the
    // HelloVerifyRequest to it.
    std::memcpy(&p->ep.addr, &from, sizeof from);
    p->ep.len = flen;
    p->ep.in = data;
    p->ep.in_len = n;
    // DTLSv1_listen wants a place for the client's address. The result is not used, since from
    // already holds it.
    BIO_ADDR *client = BIO_ADDR_new();
    ERR_clear_error();
    int r = client ? DTLSv1_listen(p->ssl, client) : -1;
    BIO_ADDR_free(client);
    ERR_clear_error();
    p->ep.in = nullptr;
    // Zero means no proven address yet, typically because a HelloVerifyRequest has just gone out,
    // and the listener can be used again. A negative result is an error, after which the SSL is
    // thrown away and the next datagram builds another.
    if (r <= 0) {
        if (r < 0) {
            free_peer(p);
            st->listener = nullptr;
        }
        return;
    }
    // The cookie came back from this address: the session starts.
    st->listener = nullptr;
    // Ends the old session on a restart; for a new address there is nothing to drop. It has to
    // come before the table entry is overwritten, or the old Peer would leak.
    drop_peer(st, key);
    // Kept so that a late copy of this hello, the one with the cookie, is recognised once the
    // handshake is done and not taken for a restart.
    p->hello = hello_hash(data, n);
    p->started = p->last = now;
    st->peers[key] = p;
    // The SSL still holds the hello that DTLSv1_listen accepted, so the handshake goes on without
    // new input: it sends the server's first flight and then normally waits for the client.
    r = SSL_do_handshake(p->ssl);
    if (r != 1) {
        int e = SSL_get_error(p->ssl, r);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            drop_peer(st, key);
        return;
    }
    p->handshook = true;
}

// Retransmits for handshakes whose timer ran out, ends those that took too
// long, and returns the seconds until the next timer (-1 for none).
double server_timers(DtlsServer *s) {
    ServerState *st = s->state;
    double now = now_seconds();
    double next = -1;
    // The keys are collected first, because erasing entries inside the loop would invalidate its
    // iterator.
    std::vector<std::string> dead;
    for (auto &[key, p] : st->peers) {
        if (p->handshook)
            continue;
        // DTLSv1_handle_timeout does nothing while the timer is still running, so it can be called
        // for each handshake at any wake-up. It sends the last flight again when the timer is due,
        // and a negative result means that OpenSSL has given up.
        if (now - p->started > kHandshakeLimit || DTLSv1_handle_timeout(p->ssl) < 0) {
            dead.push_back(key);
            continue;
        }
        // For a handshake begun 28 seconds ago whose retransmission is due in 4, left is 30 - 28 =
        // 2, so the wake-up comes at the limit. next then takes the smallest value over the
        // handshakes.
        double left = kHandshakeLimit - (now - p->started);
        double t = dtls_timer(p->ssl);
        if (t >= 0 && t < left)
            left = t;
        if (next < 0 || left < next)
            next = left;
    }
    ERR_clear_error();
    for (const std::string &key : dead)
        drop_peer(st, key);
    return next;
}

// Returns one queued message, or receives datagrams until one yields a message, the socket is
// empty or the batch is used up. It arms the mux timer itself before each want_read, which is why
// run_op and op_callback do that for clients alone.
Step recv_step(OpState *op, Janet &out, talvo::ErrorText &err) {
    DtlsServer *s = op->s;
    ServerState *st = s->state;
    for (int batch = 0;; batch++) {
        // Checked on each round before receiving, since one datagram may have queued several
        // messages. The others are left for later calls.
        if (!st->queue.empty()) {
            Message &m = st->queue.front();
            auto it = st->peers.find(m.key);
            // The message may come from a session that has been replaced since, and the new one
            // started its count at 0. The test keeps the count from going negative.
            if (it != st->peers.end() && it->second->queued > 0)
                it->second->queued--;
            // A message longer than nbytes is cut, and its rest goes away with pop_front. This
            // differs from the client's read, where the rest comes with the next call.
            size_t n = m.data.size() < static_cast<size_t>(op->want)
                           ? m.data.size()
                           : static_cast<size_t>(op->want);
            janet_buffer_push_bytes(op->buf, reinterpret_cast<const uint8_t *>(m.data.data()),
                                    static_cast<int32_t>(n));
            // m refers into the queue, so the address must be copied out before pop_front destroys
            // the message.
            out = address_value(m.addr, m.len);
            st->queue.pop_front();
            return Step::done;
        }
        if (batch == kBatch) {
            // A flood must not hold the event loop: let other fibers run, and
            // come back at once through the timer (the socket's readiness has
            // been reported already and would not wake this wait again).
            mux_arm(s->mux, 0);
            return Step::want_read;
        }
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(s->fd, st->datagram.data(), st->datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) {
            int e = errno;
            // These errors can stem from an ICMP answer to something sent earlier to one peer, so
            // they say nothing about the others and must not end the wait. continue still advances
            // batch, so a run of them is bounded too.
            if (e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH)
                continue;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                mux_arm(s->mux, server_timers(s));
                return Step::want_read;
            }
            err.set("[DTLS:SOCKET] could not receive: %s", std::strerror(e));
            return Step::failed;
        }
        server_datagram(s, from, flen, st->datagram.data(), static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------------------
// Waiting

Step run_step(OpState *st, Janet &out, talvo::ErrorText &err) {
    switch (st->op) {
    case Op::handshake: {
        Step r = handshake_step(st->c, err);
        if (r == Step::done)
            out = st->value;
        return r;
    }
    case Op::read:
    case Op::chunk:
        return read_step(st, out, err);
    case Op::write:
        return write_step(st, out, err);
    case Op::shutdown:
        if (st->c->handshook) {
            ERR_clear_error();
            // Sends close_notify once and does not wait for the peer's answer, so the operation
            // finishes at once whatever the result. Before the handshake there is no session to
            // end, and nothing is sent.
            SSL_shutdown(st->c->ssl);
            ERR_clear_error();
        }
        out = janet_wrap_nil();
        return Step::done;
    case Op::recv:
        return recv_step(st, out, err);
    }
    return Step::failed;
}

Mux &op_mux(OpState *st) {
    return st->c ? st->c->mux : st->s->mux;
}

bool op_closed(OpState *st) {
    return st->c ? (st->c->closed || !st->c->ssl) : (st->s->closed || !st->s->state);
}

// Before a client waits: the handshake's retransmission timer, or the end of
// the time the handshake may take, whichever comes first.
void arm_client(DtlsClient *c) {
    if (c->handshook) {
        mux_arm(c->mux, -1);
        return;
    }
    // At 29 seconds into the handshake with a retransmission due in 4, the timer is set to 1
    // second, and the wake-up then finds the limit reached. Without a running DTLS timer the limit
    // alone decides.
    double left = kHandshakeLimit - (now_seconds() - c->started);
    double t = dtls_timer(c->ssl);
    mux_arm(c->mux, t >= 0 && t < left ? t : left);
}

// The event loop calls this for the fiber waiting on the mux. Each way of finishing schedules or
// cancels the fiber first and then calls janet_async_end, which releases st, so st must not be
// touched after it. Returning without that call keeps the fiber waiting.
void op_callback(JanetFiber *fiber, JanetAsyncEvent event) {
    auto *st = static_cast<OpState *>(fiber->ev_state);
    switch (event) {
    // Between waits the operation's values are reachable through this state alone. Without the
    // marks the collector could free the connection, the buffer or the data while the fiber
    // sleeps.
    case JANET_ASYNC_EVENT_MARK:
        if (st->c)
            janet_mark(janet_wrap_abstract(st->c));
        if (st->s)
            janet_mark(janet_wrap_abstract(st->s));
        if (st->buf)
            janet_mark(janet_wrap_buffer(st->buf));
        janet_mark(st->value);
        return;
    case JANET_ASYNC_EVENT_CLOSE:
        janet_cancel(fiber, janet_cstringv("stream closed"));
        janet_async_end(fiber);
        return;
    // Errors and hang-ups are handled like readable input: the next SSL or socket call meets the
    // condition and reports it in its own words.
    case JANET_ASYNC_EVENT_READ:
    case JANET_ASYNC_EVENT_ERR:
    case JANET_ASYNC_EVENT_HUP:
        break;
    default:
        return;
    }
    if (op_closed(st)) {
        janet_cancel(fiber, janet_cstringv("stream closed"));
        janet_async_end(fiber);
        return;
    }
    // Done before the step, so that a timer armed during it is not cleared by mistake.
    mux_drain(op_mux(st));
    // The wake-up may be for the timer or for a datagram. DTLSv1_handle_timeout does nothing
    // unless the timer is due, so both take this path, and the handshake itself continues in
    // run_step. A server does the same work in server_timers.
    if (st->c && !st->c->handshook) {
        talvo::ErrorText err;
        if (now_seconds() - st->c->started > kHandshakeLimit)
            err.set("Handshake error: no answer within %d seconds",
                    static_cast<int>(kHandshakeLimit));
        else if (DTLSv1_handle_timeout(st->c->ssl) < 0)
            ssl_error_text(err, "Handshake error");
        if (err.is_set()) {
            janet_cancel(fiber, janet_cstringv(err.c_str()));
            janet_async_end(fiber);
            return;
        }
    }
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    Step r = run_step(st, out, err);
    if (r == Step::done) {
        // Stops the handshake timer, so that it does not wake a later operation on this connection
        // for nothing.
        if (st->c)
            mux_arm(st->c->mux, -1);
        janet_schedule(fiber, out);
        janet_async_end(fiber);
        return;
    }
    if (r == Step::failed) {
        janet_cancel(fiber, janet_cstringv(err.c_str()));
        janet_async_end(fiber);
        return;
    }
    // Still waiting: the timer fires once per arming, so it has to be set again with the time now
    // left.
    if (st->c)
        arm_client(st->c);
}

OpState *new_state(Op op) {
    auto *st = static_cast<OpState *>(janet_malloc(sizeof(OpState)));
    if (!st)
        JANET_OUT_OF_MEMORY;
    // Leaves c, s and buf null and moved at 0. value is set separately, because a zeroed Janet is
    // not nil in each of Janet's value representations.
    std::memset(static_cast<void *>(st), 0, sizeof(OpState));
    st->op = op;
    st->value = janet_wrap_nil();
    return st;
}

// Runs an operation at once when it can finish, else waits on the event loop.
Janet run_op(OpState *st, double timeout) {
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    Step r = run_step(st, out, err);
    if (r == Step::done) {
        janet_free(st);
        return out;
    }
    if (r == Step::failed) {
        janet_free(st);
        talvo::raise(err);
    }
    Mux &m = op_mux(st);
    // A stream has one slot for a reading fiber, so a second waiter is refused. The check comes
    // before arm_client and janet_addtimeout, leaving no timeout behind on a fiber that does not
    // wait.
    if (m.stream->read_fiber) {
        janet_free(st);
        janet_panic("[DTLS:IO] another fiber is already waiting on this connection");
    }
    if (st->c)
        arm_client(st->c);
    if (timeout >= 0)
        janet_addtimeout(timeout);
    // Does not return: the fiber is suspended here, and op_callback supplies its result or error
    // later.
    janet_async_start(m.stream, JANET_ASYNC_LISTEN_READ, op_callback, st);
}

} // namespace
} // namespace talvo::jsec

using namespace talvo::jsec;

namespace talvo::jsec {
namespace {

// ---------------------------------------------------------------------------
// Arguments

DtlsClient *get_client(const Janet *argv, int32_t n) {
    return static_cast<DtlsClient *>(janet_getabstract(argv, n, &dtls_client_type));
}

DtlsClient *open_client(const Janet *argv, int32_t n) {
    DtlsClient *c = get_client(argv, n);
    if (c->closed || !c->ssl)
        janet_panic("[DTLS:IO] connection is closed");
    return c;
}

DtlsServer *open_server(const Janet *argv, int32_t n) {
    auto *s = static_cast<DtlsServer *>(janet_getabstract(argv, n, &dtls_server_type));
    if (s->closed || !s->state)
        janet_panic("[DTLS:IO] server is closed");
    return s;
}

double get_timeout(const Janet *argv, int32_t argc, int32_t n) {
    return timeout_arg(argv, argc, n, "DTLS");
}

// A missing argument and nil both mean no options. :sni is refused outright so that a caller does
// not believe it has taken effect.
Janet opts_arg(const Janet *argv, int32_t argc, int32_t n) {
    Janet opts = n < argc ? argv[n] : janet_wrap_nil();
    if (!janet_checktypes(opts, JANET_TFLAG_NIL | JANET_TFLAG_DICTIONARY))
        janet_panicf("[DTLS:PARAM] options must be a table or struct, got %v", opts);
    if (!janet_checktype(option(opts, "sni"), JANET_NIL))
        janet_panic("[DTLS:PARAM] :sni is not supported for DTLS");
    return opts;
}

// The text is not copied: it belongs to the Janet string in opts and is valid as long as that
// stays reachable.
const char *opt_string(Janet opts, const char *key) {
    Janet v = option(opts, key);
    if (janet_checktype(v, JANET_NIL))
        return nullptr;
    if (!janet_checktype(v, JANET_STRING))
        janet_panicf("[DTLS:PARAM] :%s must be a string, got %v", key, v);
    return janet_getcstring(&v, 0);
}

// One of the two is enough to choose the server role. A :cert without its :key is then handled as
// an incomplete server and not quietly as a client. A :context does not count here, so upgrade
// with a :context alone acts as a client.
bool has_cert(Janet opts) {
    return janet_checktypes(opts, JANET_TFLAG_DICTIONARY) &&
           (!janet_checktype(option(opts, "cert"), JANET_NIL) ||
            !janet_checktype(option(opts, "key"), JANET_NIL));
}

// A DTLS context with a reference for the caller: the :context option's, or one
// made from the options.
SSL_CTX *dtls_context(Janet opts, bool server) {
    Janet ctxv = option(opts, "context");
    if (!janet_checktype(ctxv, JANET_NIL)) {
        auto *c = static_cast<SslContext *>(janet_checkabstract(ctxv, &context_type));
        if (!c || !c->ctx || !c->datagram)
            janet_panicf("[DTLS:PARAM] :context must be a DTLS context, got %v", ctxv);
        if (server && !c->server)
            janet_panic("[DTLS:PARAM] context cannot serve: it has no certificate and key");
        // client_release and server_release drop one reference, so a shared context needs an extra
        // one per user. A freshly built context comes with its own, which passes to the caller.
        SSL_CTX_up_ref(c->ctx);
        return c->ctx;
    }
    ContextSpec spec;
    read_context_spec(opts, server, spec);
    spec.datagram = true;
    SSL_CTX *ctx = nullptr;
    talvo::ErrorText err;
    if (!build_context(spec, &ctx, err))
        talvo::raise(err);
    return ctx;
}

DtlsClient *new_client() {
    auto *c = static_cast<DtlsClient *>(janet_abstract(&dtls_client_type, sizeof(DtlsClient)));
    std::memset(static_cast<void *>(c), 0, sizeof(DtlsClient));
    // Set before anything can raise: if setup stops halfway, gc runs on this object, and a zero
    // here would make it close descriptor 0.
    c->ep.fd = -1;
    c->ep.connected = true;
    c->mux.efd = c->mux.tfd = -1;
    return c;
}

void set_session_bytes(SSL *ssl, JanetByteView b) {
    if (!set_session_der(ssl, b))
        janet_panic("[DTLS:PARAM] invalid session data");
}

// Finishes a client or a server-side connection whose ctx and ep.fd are set:
// the mux, the SSL, the names; then does the handshake.
Janet start_client(DtlsClient *c, Janet opts, const char *host) {
    const char *name = opt_string(opts, "hostname");
    if (!name)
        name = host;
    // :verify-hostname changes just the name checked in the certificate. Without it the check
    // falls back to :hostname and then to the host that was connected to.
    const char *verify_name = opt_string(opts, "verify-hostname");
    if (!verify_name)
        verify_name = name;
    c->timing = janet_truthy(option(opts, "handshake-timing"));
    Janet session = option(opts, "session");
    talvo::ErrorText err;
    if (!mux_open(c->mux, c->ep.fd, err) || !endpoint_ssl(c->ctx, &c->ep, &c->ssl, err))
        talvo::raise(err);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(c->ep.fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        c->ep.addr.ss_family = peer.ss_family; // for the MTU overhead
    if (c->server) {
        SSL_set_accept_state(c->ssl);
    } else {
        // Refuses to start without a name, since a certificate could then be checked for its
        // issuer but not for whom it was issued to. upgrade passes no host, so this applies there
        // unless an option names the server.
        if ((SSL_CTX_get_verify_mode(c->ctx) & SSL_VERIFY_PEER) && !(verify_name && *verify_name))
            janet_panic("[DTLS:PARAM] a host name is needed to verify the server; give one, or "
                        ":verify false");
        SSL_set_connect_state(c->ssl);
        if (!set_client_names(c->ssl, name, verify_name, "DTLS", err))
            talvo::raise(err);
        Janet alpn = option(opts, "alpn");
        if (!janet_checktype(alpn, JANET_NIL)) {
            unsigned char wire[4096];
            size_t n = 0;
            // SSL_set_alpn_protos returns 0 on success, unlike most OpenSSL calls.
            if (!alpn_wire(alpn, wire, sizeof wire, &n) ||
                SSL_set_alpn_protos(c->ssl, wire, static_cast<unsigned int>(n)) != 0)
                janet_panic("[DTLS:PARAM] invalid ALPN protocols");
        }
        if (!janet_checktype(session, JANET_NIL))
            set_session_bytes(c->ssl, janet_getbytes(&session, 0));
    }
    OpState *st = new_state(Op::handshake);
    st->c = c;
    // The handshake operation returns its value, so the caller gets the connection once the
    // handshake is done. No timeout is passed, as the handshake limit ends the wait.
    st->value = janet_wrap_abstract(c);
    return run_op(st, -1);
}

// Tries the resolved addresses in order and keeps the first that works; if none does, the error of
// the last attempt is reported. The caller owns the descriptor. connect on a UDP socket sends
// nothing: it fixes the peer, so success does not show that anyone is listening.
bool open_udp(const char *host, const char *port, bool bind_it, int *out, talvo::ErrorText &err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = bind_it ? AI_PASSIVE : 0;
    addrinfo *ai = nullptr;
    int status = getaddrinfo(host, port, &hints, &ai);
    if (status != 0)
        return err.set("[DTLS:SOCKET] could not resolve %s: %s", host ? host : "*",
                       gai_strerror(status));
    // Reported when the list yields no attempt that sets an error of its own.
    int last = EADDRNOTAVAIL;
    for (addrinfo *p = ai; p; p = p->ai_next) {
        int fd =
            socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int r;
        if (bind_it) {
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            r = bind(fd, p->ai_addr, p->ai_addrlen);
        } else {
            r = connect(fd, p->ai_addr, p->ai_addrlen);
        }
        if (r == 0) {
            freeaddrinfo(ai);
            *out = fd;
            return true;
        }
        // Saved before close, which may change errno.
        last = errno;
        close(fd);
    }
    freeaddrinfo(ai);
    return err.set("[DTLS:SOCKET] could not %s: %s", bind_it ? "bind" : "connect",
                   std::strerror(last));
}

// Returns either buf or the Janet string itself, so both must outlive the use of the result. The
// number 4433 becomes the text "4433"; a string is passed on as it is and may be a service name,
// which getaddrinfo resolves.
const char *port_text(const Janet *argv, int32_t n, char *buf, size_t cap) {
    if (janet_checktype(argv[n], JANET_NUMBER)) {
        std::snprintf(buf, cap, "%d", static_cast<int>(janet_getinteger(argv, n)));
        return buf;
    }
    return janet_getcstring(argv, n);
}

Janet name_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (r != 0 || !host_port(ss, host, sizeof host, &port))
        janet_panicf("[DTLS:SOCKET] could not get address: %s", std::strerror(errno));
    Janet pair[2] = {janet_cstringv(host), janet_wrap_integer(port)};
    return janet_wrap_tuple(janet_tuple_n(pair, 2));
}

// An address argument: an address object, or a [host port] tuple.
void address_arg(const Janet *argv, int32_t n, sockaddr_storage *out, socklen_t *len) {
    if (auto *a = static_cast<DtlsAddress *>(janet_checkabstract(argv[n], &dtls_address_type))) {
        *out = a->addr;
        *len = a->len;
        return;
    }
    janet_panicf("[DTLS:PARAM] expected an address, got %v", argv[n]);
}

Janet client_close(DtlsClient *c, bool force) {
    if (c->closed)
        return janet_wrap_nil();
    // Set first, so that an operation woken by the steps below finds the connection closed, and a
    // second close returns at once.
    c->closed = true;
    // Needs the SSL and the socket, so it comes before anything is released. After an earlier
    // shutdown close_notify has gone out already.
    if (c->ssl && !force && c->handshook && !c->shutting_down) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);
        ERR_clear_error();
    }
    // Waiting fibers are cancelled here, before client_release frees the SSL their operations
    // would use.
    mux_close(c->mux);
    // Like a TLS stream, the connection took over the stream it was given.
    JanetStream *t = c->transport;
    // Cleared before closing, so the object no longer refers to the stream. client_release then
    // leaves the descriptor alone, because owns_fd is false for a stream that was handed in.
    c->transport = nullptr;
    if (t)
        janet_stream_close(t);
    client_release(c);
    return janet_wrap_nil();
}

Janet server_close(DtlsServer *s, bool force) {
    if (s->closed)
        return janet_wrap_nil();
    s->closed = true;
    if (s->state && !force) {
        for (auto &[key, p] : s->state->peers) {
            // Sessions still in their handshake get no close_notify and are just freed. Results
            // are ignored, since the server goes away either way.
            if (p->handshook) {
                ERR_clear_error();
                SSL_shutdown(p->ssl);
            }
        }
        ERR_clear_error();
    }
    // The waiting fiber must be cancelled before server_release deletes the state that its receive
    // step works on.
    mux_close(s->mux);
    server_release(s);
    return janet_wrap_nil();
}

bool handshaken(DtlsClient *c) {
    return c->ssl && c->handshook;
}

// The argument's SSL once its handshake is done, else nullptr; the getters'
// one argument is checked.
static SSL *established_ssl(int32_t argc, const Janet *argv) {
    janet_fixarity(argc, 1);
    DtlsClient *c = get_client(argv, 0);
    // Closing clears ssl, so a closed connection gives nullptr too, and the getters do not raise
    // for it.
    return handshaken(c) ? c->ssl : nullptr;
}

} // namespace
} // namespace talvo::jsec

// DTLS carries no empty records, and a record at most kMaxDatagram bytes.
static void check_datagram(JanetByteView view) {
    if (view.len == 0)
        janet_panic("[DTLS:PARAM] a datagram must hold at least one byte");
    if (static_cast<size_t>(view.len) > kMaxDatagram)
        janet_panicf("[DTLS:PARAM] a datagram holds at most %d bytes",
                     static_cast<int>(kMaxDatagram));
}

static Janet start_read(int32_t argc, Janet *argv, Op op) {
    janet_arity(argc, 2, 4);
    DtlsClient *c = open_client(argv, 0);
    int32_t n = janet_getinteger(argv, 1);
    if (n < 0)
        janet_panic("[DTLS:PARAM] n must not be negative");
    JanetBuffer *buf = janet_optbuffer(argv, argc, 2, 10);
    // Arguments are checked before new_state: a panic after the allocation would leak the state.
    double timeout = get_timeout(argv, argc, 3);
    OpState *st = new_state(op);
    st->c = c;
    st->buf = buf;
    st->want = n;
    return run_op(st, timeout);
}

TALVO_FN(cfun_dtls_stream_read, "(dtls-stream/read client n &opt buf timeout)",
         "Reads the next datagram from a DTLS connection, waiting for one; of a datagram "
         "longer than n bytes, the rest comes with the next read. Appends to buf (a new buffer by "
         "default) and returns it, or nil once "
         "the peer has closed the session. A timeout in seconds (or a table with "
         ":timeout) raises \"timeout\" when it passes first.") {
    return start_read(argc, argv, Op::read);
}

TALVO_FN(cfun_dtls_stream_chunk, "(dtls-stream/chunk client n &opt buf timeout)",
         "Reads datagrams from a DTLS connection until n bytes have come, or fewer when "
         "the peer closes first. Appends to buf (a new buffer by default) and returns it, "
         "or nil when the session ended before any byte. A timeout works as for read.") {
    return start_read(argc, argv, Op::chunk);
}

TALVO_FN(cfun_dtls_stream_write, "(dtls-stream/write client data &opt timeout)",
         "Sends data (a string or buffer of 1 to 16384 bytes) as one datagram over a "
         "DTLS connection. Returns nil; raises on failure. Like any datagram it may be "
         "lost on the way.") {
    janet_arity(argc, 2, 3);
    DtlsClient *c = open_client(argv, 0);
    // close_notify is the last thing a session may send, so later data is refused before it
    // reaches OpenSSL.
    if (c->shutting_down)
        janet_panic("[DTLS:IO] connection is shutting down");
    if (!janet_checktypes(argv[1], JANET_TFLAG_BYTES))
        janet_panicf("[DTLS:PARAM] data must be a string or buffer, got %v", argv[1]);
    JanetByteView view = janet_getbytes(argv, 1);
    check_datagram(view);
    double timeout = get_timeout(argv, argc, 2);
    OpState *st = new_state(Op::write);
    st->c = c;
    // Keeps the data alive during a wait; write_step takes its bytes from here.
    st->value = argv[1];
    return run_op(st, timeout);
}

TALVO_FN(cfun_dtls_stream_close, "(dtls-stream/close client &opt force)",
         "Closes a DTLS connection: sends close_notify (skipped when force is given and "
         "not nil), closes the socket and cancels fibers waiting on it with \"stream "
         "closed\". Closing a closed connection does nothing.") {
    janet_arity(argc, 1, 2);
    DtlsClient *c = get_client(argv, 0);
    // The test is for nil and not for truth, so passing false also skips close_notify.
    return client_close(c, argc > 1 && !janet_checktype(argv[1], JANET_NIL));
}

TALVO_FN(cfun_dtls_stream_shutdown, "(dtls-stream/shutdown client &opt mode)",
         "Ends the DTLS session (sends close_notify) and leaves the socket open. Writing "
         "afterwards raises. mode must be a keyword or nil.") {
    janet_arity(argc, 1, 2);
    DtlsClient *c = open_client(argv, 0);
    if (argc > 1 && !janet_checktypes(argv[1], JANET_TFLAG_NIL | JANET_TFLAG_KEYWORD))
        janet_panicf("[DTLS:PARAM] mode must be a keyword or nil, got %v", argv[1]);
    // Makes later writes raise and tells client_close not to send close_notify again. Reading
    // remains possible, as the socket and the session stay.
    c->shutting_down = true;
    OpState *st = new_state(Op::shutdown);
    st->c = c;
    return run_op(st, -1);
}

TALVO_FN(cfun_dtls_stream_version, "(dtls-stream/version client)",
         "The protocol version, such as \"DTLSv1.2\"; nil before the handshake.") {
    return ssl_state(established_ssl(argc, argv), SslState::version);
}

TALVO_FN(cfun_dtls_stream_cipher, "(dtls-stream/cipher client)", TALVO_JSEC_DOC_CIPHER) {
    return ssl_state(established_ssl(argc, argv), SslState::cipher);
}

TALVO_FN(cfun_dtls_stream_cipher_bits, "(dtls-stream/cipher-bits client)",
         TALVO_JSEC_DOC_CIPHER_BITS) {
    return ssl_state(established_ssl(argc, argv), SslState::cipher_bits);
}

TALVO_FN(cfun_dtls_stream_connection_info, "(dtls-stream/connection-info client)",
         TALVO_JSEC_DOC_CONNECTION_INFO) {
    return ssl_state(established_ssl(argc, argv), SslState::connection_info);
}

TALVO_FN(cfun_dtls_stream_session_reused, "(dtls-stream/session-reused? client)",
         TALVO_JSEC_DOC_SESSION_REUSED) {
    return ssl_state(established_ssl(argc, argv), SslState::session_reused);
}

TALVO_FN(cfun_dtls_stream_session, "(dtls-stream/session client)",
         "The session of a DTLS connection as DER bytes, to pass as :session to a later "
         "connect; nil before the handshake.") {
    return ssl_state(established_ssl(argc, argv), SslState::session);
}

TALVO_FN(cfun_dtls_stream_set_session, "(dtls-stream/set-session client bytes)",
         "Offers a session (DER bytes from session) for resumption. Raises after the "
         "handshake or when the bytes do not decode. Returns true.") {
    janet_fixarity(argc, 2);
    DtlsClient *c = open_client(argv, 0);
    // A session to resume is named in the ClientHello, so it has to be known before the client
    // sends that. A server side has nothing to offer.
    if (handshaken(c) || c->server)
        janet_panic("[DTLS:PARAM] a session can only be set on a client before the handshake");
    set_session_bytes(c->ssl, janet_getbytes(argv, 1));
    return janet_wrap_true();
}

TALVO_FN(cfun_dtls_stream_trust_cert, "(dtls-stream/trust-cert ctx pem)",
         "Adds the PEM certificate(s) to what a DTLS context (or the context of a "
         "connection) trusts, for handshakes made with it afterwards. Returns true.") {
    janet_fixarity(argc, 2);
    if (auto *c = static_cast<DtlsClient *>(janet_checkabstract(argv[0], &dtls_client_type))) {
        if (!c->ctx)
            janet_panic("[DTLS:IO] connection is closed");
        Janet args[2] = {wrap_context(c->ctx, c->server, true), argv[1]};
        SSL_CTX_up_ref(c->ctx); // the temporary context object holds its own reference
        return trust_cert(2, args);
    }
    return trust_cert(argc, argv);
}

TALVO_FN(cfun_dtls_stream_localname, "(dtls-stream/localname obj)",
         "The local address of a DTLS connection or server, as [host port].") {
    janet_fixarity(argc, 1);
    // Servers are tried first; other arguments go to open_client, which raises for a wrong type as
    // well as for a closed connection.
    if (auto *s = static_cast<DtlsServer *>(janet_checkabstract(argv[0], &dtls_server_type))) {
        if (s->closed || s->fd < 0)
            janet_panic("[DTLS:IO] server is closed");
        return name_of(s->fd, false);
    }
    return name_of(open_client(argv, 0)->ep.fd, false);
}

TALVO_FN(cfun_dtls_stream_peername, "(dtls-stream/peername client)",
         "The peer's address of a DTLS connection, as [host port].") {
    janet_fixarity(argc, 1);
    return name_of(open_client(argv, 0)->ep.fd, true);
}

TALVO_FN(cfun_dtls_stream_handshake_time, "(dtls-stream/handshake-time client)",
         "Seconds the handshake took, as a float; nil unless the connection was made with "
         ":handshake-timing.") {
    janet_fixarity(argc, 1);
    // The measured time is kept in the object and not in the SSL, so it can still be asked for
    // after close.
    DtlsClient *c = get_client(argv, 0);
    return c->timed ? janet_wrap_number(c->seconds) : janet_wrap_nil();
}

TALVO_FN(cfun_dtls_stream_new_context, "(dtls-stream/new-context &opt opts)",
         "Makes a DTLS context to share between connections: with :cert and :key (PEM "
         "data or file paths) a server context, else a client context (:verify "
         ":trusted-cert :security :alpn). A client context verifies servers against the "
         "CA file named by SSL_CERT_FILE when it is made. DTLS 1.2 at least, unless "
         ":security :min-version says :DTLS1.0.") {
    janet_arity(argc, 0, 1);
    Janet opts = opts_arg(argv, argc, 0);
    // The role is fixed when the context is made, from the presence of :cert or :key. dtls_context
    // later refuses a context without the server role for listen.
    bool server = has_cert(opts);
    ContextSpec spec;
    read_context_spec(opts, server, spec);
    spec.datagram = true;
    SSL_CTX *ctx = nullptr;
    talvo::ErrorText err;
    if (!build_context(spec, &ctx, err))
        talvo::raise(err);
    return wrap_context(ctx, server, true);
}

TALVO_FN(cfun_dtls_stream_connect, "(dtls-stream/connect host port &opt opts)",
         "Opens a DTLS client connection over UDP to host and port (a number or string) "
         "and does the handshake. The server is verified against the CA file named by "
         "SSL_CERT_FILE and checked to be host (or :verify-hostname); SNI names :hostname "
         "(default host). Options: :verify :hostname :verify-hostname :context :session "
         ":alpn :cert :key :trusted-cert :security :handshake-timing. A handshake that "
         "gets no answer within 30 seconds raises.") {
    janet_arity(argc, 2, 3);
    Janet opts = opts_arg(argv, argc, 2);
    const char *host = janet_getcstring(argv, 0);
    char portbuf[32];
    const char *port = port_text(argv, 1, portbuf, sizeof portbuf);
    // Made before the context and the socket, so each resource has an owner as soon as it exists
    // and gc cleans up whichever step raises. The options are checked before any name is resolved.
    DtlsClient *c = new_client();
    c->ctx = dtls_context(opts, false);
    talvo::ErrorText err;
    int fd = -1;
    if (!open_udp(host, port, false, &fd, err))
        talvo::raise(err);
    c->ep.fd = fd;
    c->owns_fd = true;
    return start_client(c, opts, host);
}

TALVO_FN(cfun_dtls_stream_upgrade, "(dtls-stream/upgrade transport &opt opts)",
         "Runs DTLS over a connected UDP stream (from net/connect with :datagram) and does "
         "the handshake: as a client, or as the server of that one peer when opts holds "
         ":cert and :key. Options as for connect (:hostname names the server). The "
         "connection takes over the stream.") {
    janet_arity(argc, 1, 2);
    auto *t = static_cast<JanetStream *>(janet_getabstract(argv, 0, &janet_stream_type));
    if (t->flags & JANET_STREAM_CLOSED)
        janet_panic("[DTLS:IO] stream is closed");
    Janet opts = opts_arg(argv, argc, 1);
    int type = 0;
    socklen_t tl = sizeof type;
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    // The endpoint uses send and recv without an address, so the socket must have a fixed peer. It
    // must also keep datagram boundaries, because a DTLS record may not be split across reads.
    if (getsockopt(static_cast<int>(t->handle), SOL_SOCKET, SO_TYPE, &type, &tl) != 0 ||
        type != SOCK_DGRAM ||
        getpeername(static_cast<int>(t->handle), reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
        janet_panic("[DTLS:PARAM] the transport must be a connected datagram socket");
    bool server = has_cert(opts);
    DtlsClient *c = new_client();
    c->server = server;
    c->ctx = dtls_context(opts, server);
    c->ep.fd = static_cast<int>(t->handle);
    c->owns_fd = false;
    // The descriptor stays the stream's own. The connection keeps the stream alive and closes it
    // in client_close, while gc leaves closing to the stream.
    c->transport = t;
    return start_client(c, opts, nullptr);
}

TALVO_FN(cfun_dtls_stream_listen, "(dtls-stream/listen host port &opt opts)",
         "Opens a DTLS server on a UDP socket bound to host and port, with :cert and :key "
         "(or a server :context) and the server options (:alpn :security :verify :ca "
         ":trusted-cert). One socket serves many peers, one session per address; an "
         "unknown address must first return a cookie, so a forged source address makes "
         "the server keep nothing. At most 1024 sessions (handshakes included) are held; "
         "a handshake must finish within 30 seconds; when the table is full, a session "
         "idle for 60 seconds makes room. At most 256 received datagrams wait (32 per "
         "peer); more are dropped. Handshakes progress while a fiber waits in recv-from.") {
    janet_arity(argc, 2, 3);
    Janet opts = opts_arg(argv, argc, 2);
    const char *host = janet_getcstring(argv, 0);
    char portbuf[32];
    const char *port = port_text(argv, 1, portbuf, sizeof portbuf);
    auto *s = static_cast<DtlsServer *>(janet_abstract(&dtls_server_type, sizeof(DtlsServer)));
    std::memset(static_cast<void *>(s), 0, sizeof(DtlsServer));
    // As in new_client, the -1 marks come before the calls that can raise, so that gc does not
    // close descriptor 0.
    s->fd = s->mux.efd = s->mux.tfd = -1;
    s->ctx = dtls_context(opts, true);
    // DTLSv1_listen calls these. They are set on the context, so a shared :context gets them as
    // well; cookie_of declines SSLs whose BIO is not from this module.
    SSL_CTX_set_cookie_generate_cb(s->ctx, cookie_generate);
    SSL_CTX_set_cookie_verify_cb(s->ctx, cookie_verify);
    talvo::ErrorText err;
    if (!open_udp(host, port, true, &s->fd, err) || !mux_open(s->mux, s->fd, err))
        talvo::raise(err);
    // Created once nothing else can fail. The sessions themselves start in server_datagram, when
    // recv-from receives something.
    s->state = new ServerState();
    return janet_wrap_abstract(s);
}

TALVO_FN(cfun_dtls_stream_recv_from, "(dtls-stream/recv-from server nbytes buf &opt timeout)",
         "Waits for the next datagram any peer sends to a DTLS server, appends it (at most "
         "nbytes of it) to buf and returns the peer's address, for send-to. Handshakes "
         "with new peers happen meanwhile. A timeout in seconds (or a table with "
         ":timeout) raises \"timeout\" when it passes first.") {
    janet_arity(argc, 3, 4);
    DtlsServer *s = open_server(argv, 0);
    int32_t n = janet_getinteger(argv, 1);
    if (n < 0)
        janet_panic("[DTLS:PARAM] nbytes must not be negative");
    JanetBuffer *buf = janet_getbuffer(argv, 2);
    double timeout = get_timeout(argv, argc, 3);
    OpState *st = new_state(Op::recv);
    st->s = s;
    st->buf = buf;
    st->want = n;
    st->value = argv[0];
    return run_op(st, timeout);
}

TALVO_FN(cfun_dtls_stream_send_to, "(dtls-stream/send-to server addr data &opt timeout)",
         "Sends data (1 to 16384 bytes) as one datagram to the peer at addr (an "
         "address from recv-from) over its DTLS session. Returns nil; raises when no "
         "session with that address stands. Sending never waits, so timeout has no "
         "effect; like any datagram it may be lost on the way.") {
    janet_arity(argc, 3, 4);
    DtlsServer *s = open_server(argv, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    address_arg(argv, 1, &addr, &len);
    JanetByteView view = janet_getbytes(argv, 2);
    check_datagram(view);
    // Checked for its form alone, so that a wrong value raises here as it does in the other
    // functions.
    get_timeout(argv, argc, 3);
    Peer *p = nullptr;
    {
        // Looked up by address, so one made with the address function works as well as one from
        // recv-from. A peer still in its handshake counts as absent, since data cannot be sent to
        // it yet.
        auto it = s->state->peers.find(addr_key(addr));
        if (it != s->state->peers.end() && it->second->handshook)
            p = it->second;
    }
    if (!p)
        janet_panic("[DTLS:IO] no DTLS session with that address");
    size_t wrote = 0;
    ERR_clear_error();
    errno = 0;
    int r = SSL_write_ex(p->ssl, view.bytes, static_cast<size_t>(view.len), &wrote);
    if (r != 1) {
        talvo::ErrorText err;
        failure(p->ssl, r, "Write", err);
        talvo::raise(err);
    }
    // Sending counts as activity too: a peer that just listens is not taken for idle in evict_idle
    // while the server keeps writing to it.
    p->last = now_seconds();
    return janet_wrap_nil();
}

TALVO_FN(cfun_dtls_stream_close_server, "(dtls-stream/close-server server &opt force)",
         "Closes a DTLS server: sends close_notify to every peer (skipped when force is "
         "given and not nil), closes the socket and cancels a fiber waiting in recv-from "
         "with \"stream closed\". Closing a closed server does nothing.") {
    janet_arity(argc, 1, 2);
    auto *s = static_cast<DtlsServer *>(janet_getabstract(argv, 0, &dtls_server_type));
    return server_close(s, argc > 1 && !janet_checktype(argv[1], JANET_NIL));
}

TALVO_FN(cfun_dtls_stream_address, "(dtls-stream/address host port)",
         "The address of host (a name or an IP address) and port, for send-to.") {
    janet_fixarity(argc, 2);
    const char *host = janet_getcstring(argv, 0);
    char portbuf[32];
    const char *port = port_text(argv, 1, portbuf, sizeof portbuf);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *ai = nullptr;
    int status = getaddrinfo(host, port, &hints, &ai);
    if (status != 0)
        janet_panicf("[DTLS:SOCKET] could not resolve %s: %s", host, gai_strerror(status));
    sockaddr_storage ss{};
    // Uses the first result when a name has several addresses. The length is capped so that the
    // copy stays inside the storage.
    socklen_t len = ai->ai_addrlen <= sizeof ss ? ai->ai_addrlen : sizeof ss;
    std::memcpy(&ss, ai->ai_addr, len);
    freeaddrinfo(ai);
    return address_value(ss, len);
}

// (address-host addr) or (address-port addr).
static Janet address_part(int32_t argc, Janet *argv, bool host_part) {
    janet_fixarity(argc, 1);
    auto *a = static_cast<DtlsAddress *>(janet_getabstract(argv, 0, &dtls_address_type));
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    host_port(a->addr, host, sizeof host, &port);
    return host_part ? janet_cstringv(host) : janet_wrap_integer(port);
}

TALVO_FN(cfun_dtls_stream_address_host, "(dtls-stream/address-host addr)",
         "The host of an address, as IP address text.") {
    return address_part(argc, argv, true);
}

TALVO_FN(cfun_dtls_stream_address_port, "(dtls-stream/address-port addr)",
         "The port of an address.") {
    return address_part(argc, argv, false);
}

TALVO_FN(cfun_dtls_stream_address_p, "(dtls-stream/address? x)",
         "True when x is an address (from address or recv-from).") {
    janet_fixarity(argc, 1);
    return janet_wrap_boolean(janet_checkabstract(argv[0], &dtls_address_type) != nullptr);
}

namespace talvo::jsec {
namespace {

// Backs method calls such as (:read client n) with the same functions the module exports. The null
// row ends the table for janet_getmethod and janet_nextmethod.
const JanetMethod client_methods[] = {
    {"read", cfun_dtls_stream_read},
    {"chunk", cfun_dtls_stream_chunk},
    {"write", cfun_dtls_stream_write},
    {"close", cfun_dtls_stream_close},
    {"shutdown", cfun_dtls_stream_shutdown},
    {"version", cfun_dtls_stream_version},
    {"cipher", cfun_dtls_stream_cipher},
    {"cipher-bits", cfun_dtls_stream_cipher_bits},
    {"connection-info", cfun_dtls_stream_connection_info},
    {"session-reused?", cfun_dtls_stream_session_reused},
    {"session", cfun_dtls_stream_session},
    {"set-session", cfun_dtls_stream_set_session},
    {"localname", cfun_dtls_stream_localname},
    {"peername", cfun_dtls_stream_peername},
    {"trust-cert", cfun_dtls_stream_trust_cert},
    {"handshake-time", cfun_dtls_stream_handshake_time},
    {nullptr, nullptr},
};

const JanetMethod server_methods[] = {
    {"recv-from", cfun_dtls_stream_recv_from},
    {"send-to", cfun_dtls_stream_send_to},
    {"close", cfun_dtls_stream_close_server},
    {"localname", cfun_dtls_stream_localname},
    {nullptr, nullptr},
};

// Returns 0 for keys that are not keywords and for unknown names, which Janet takes as "no such
// key".
int client_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), client_methods, out);
}

// Walks the method names, so that Janet can list the keys of a connection.
Janet client_next(void *, Janet key) {
    return janet_nextmethod(client_methods, key);
}

int server_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), server_methods, out);
}

Janet server_next(void *, Janet key) {
    return janet_nextmethod(server_methods, key);
}

} // namespace
} // namespace talvo::jsec

// The name spells jsec/dtls-stream with the characters C does not allow written as their ASCII
// codes, 47 for the slash and 45 for the hyphen.
extern "C" void janet_module_entry_jsec_47_dtls_45_stream(JanetTable *env) {
    talvo::jsec::register_context_type();
    // Janet raises when a type name is registered twice, so each name is looked up first. That
    // lets the entry point run again in a process that has already loaded the module.
    for (const JanetAbstractType *t : {&dtls_client_type, &dtls_server_type, &dtls_address_type})
        if (janet_get_abstract_type(janet_csymbolv(t->name)) == nullptr)
            janet_register_abstract_type(t);
    const JanetRegExt regs[] = {
        TALVO_REG("new-context", cfun_dtls_stream_new_context),
        TALVO_REG("connect", cfun_dtls_stream_connect),
        TALVO_REG("upgrade", cfun_dtls_stream_upgrade),
        TALVO_REG("read", cfun_dtls_stream_read),
        TALVO_REG("chunk", cfun_dtls_stream_chunk),
        TALVO_REG("write", cfun_dtls_stream_write),
        TALVO_REG("close", cfun_dtls_stream_close),
        TALVO_REG("shutdown", cfun_dtls_stream_shutdown),
        TALVO_REG("version", cfun_dtls_stream_version),
        TALVO_REG("cipher", cfun_dtls_stream_cipher),
        TALVO_REG("cipher-bits", cfun_dtls_stream_cipher_bits),
        TALVO_REG("connection-info", cfun_dtls_stream_connection_info),
        TALVO_REG("session-reused?", cfun_dtls_stream_session_reused),
        TALVO_REG("session", cfun_dtls_stream_session),
        TALVO_REG("set-session", cfun_dtls_stream_set_session),
        TALVO_REG("trust-cert", cfun_dtls_stream_trust_cert),
        TALVO_REG("localname", cfun_dtls_stream_localname),
        TALVO_REG("peername", cfun_dtls_stream_peername),
        TALVO_REG("handshake-time", cfun_dtls_stream_handshake_time),
        TALVO_REG("listen", cfun_dtls_stream_listen),
        TALVO_REG("recv-from", cfun_dtls_stream_recv_from),
        TALVO_REG("send-to", cfun_dtls_stream_send_to),
        TALVO_REG("close-server", cfun_dtls_stream_close_server),
        TALVO_REG("address", cfun_dtls_stream_address),
        TALVO_REG("address-host", cfun_dtls_stream_address_host),
        TALVO_REG("address-port", cfun_dtls_stream_address_port),
        TALVO_REG("address?", cfun_dtls_stream_address_p),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "dtls-stream", regs);
}
