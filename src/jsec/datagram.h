// The UDP side of DTLS: the endpoint a DTLS session reads from and sends to,
// cookies, and the poller ("mux") a DTLS connection waits on. Nothing here
// raises.
//
// Waiting. DTLS needs two things to wake a waiting fiber: a datagram arriving
// and the handshake's retransmission timer. Each client and server therefore
// owns a small epoll set holding its UDP socket and a timerfd; the event loop
// polls the mux (an epoll descriptor is readable while one of its members is),
// so one wait covers both. Sending never waits: a datagram the kernel cannot
// take at once is dropped, as UDP may drop it anyway, and the handshake's
// retransmissions recover from it.
#pragma once

#include "common/error.h"

#include <janet.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace talvo::jsec {

constexpr size_t kMaxDatagram = 16384; // the largest DTLS record's plaintext

// What the BIO of one DTLS session reads from and sends to.
struct Endpoint {
    int fd;
    bool connected; // recv and send on the socket itself
    socklen_t len;
    sockaddr_storage addr; // the peer of an unconnected socket
    const uint8_t *in;     // unconnected: the datagram to read next
    size_t in_len;
};

// An SSL on the endpoint, its BIO reading and sending through ep.
bool endpoint_ssl(SSL_CTX *ctx, Endpoint *ep, SSL **out, talvo::ErrorText &err);

// The address bytes a cookie and a server's sessions are keyed on: the host,
// then the port in the last kPortBytes.
constexpr size_t kPortBytes = 2;
std::string addr_key(const sockaddr_storage &a);

// Makes the server context answer and check cookies: an HMAC of the client's
// address under a secret made once per process.
void use_cookies(SSL_CTX *ctx);

// A UDP socket that does not block, bound to host and port (bind_it) or
// connected to them.
bool open_udp(const char *host, const char *port, bool bind_it, int *out, talvo::ErrorText &err);

// The mux: a socket and a retransmission timer behind one pollable descriptor.
struct Mux {
    int efd, tfd;
    JanetStream *stream; // null once closed
};

bool mux_open(Mux &m, int fd, talvo::ErrorText &err);

// Arms the timer to fire in `seconds`, or stops it when seconds < 0.
void mux_arm(Mux &m, double seconds);

// Takes the timer's expirations, so that the mux stops being readable for them.
void mux_drain(Mux &m);

// Closes the descriptors, leaving the core stream to the collector (gc: it may
// be gone already).
void mux_free(Mux &m);

// Closes the core stream (cancelling waiting fibers) and the descriptors.
void mux_close(Mux &m);

// The seconds until the handshake of ssl wants a retransmission, or -1.
double dtls_timer(SSL *ssl);

} // namespace talvo::jsec
