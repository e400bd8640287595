// What the sockets under TLS and DTLS share: resolving names, telling
// addresses, and the BIO methods through which OpenSSL reaches a socket.
// Nothing here raises.
#pragma once

#include "common/error.h"

#include <janet.h>
#include <openssl/bio.h>

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace talvo::jsec {

// The addresses of host and port for sockets of socktype (SOCK_STREAM,
// SOCK_DGRAM); passive ones for binding. Free them with freeaddrinfo. tag is
// the module's error tag ("TLS", "DTLS").
bool resolve(const char *host, const char *port, int socktype, bool passive, const char *tag,
             addrinfo **out, talvo::ErrorText &err);

// How open_on sets a socket up.
enum class SocketUse : uint8_t { connect, bind };

// A new socket that does not block, on the first address of host and port
// that takes it: connected (pending while a TCP connection is still on its
// way), or bound (SO_REUSEADDR set).
bool open_on(const char *host, const char *port, int socktype, SocketUse use, const char *tag,
             int *out_fd, bool *pending, talvo::ErrorText &err);

// Host text and port of an IPv4 or IPv6 address.
bool host_port(const sockaddr_storage &a, char *host, size_t cap, int *port);

// The local or peer address of a socket: [host port], or the path of a Unix
// socket.
bool socket_address(int fd, bool peer, const char *tag, Janet *out, talvo::ErrorText &err);

// The calls of a BIO of our own; puts may be nullptr.
struct BioCalls {
    int (*write)(BIO *, const char *, int);
    int (*read)(BIO *, char *, int);
    int (*puts)(BIO *, const char *);
    long (*ctrl)(BIO *, int, long, void *);
};

// A new BIO method of type flags (a new index is added) named name, or nullptr;
// type, when given, receives its type.
BIO_METHOD *new_bio_method(int flags, const char *name, const BioCalls &calls, int *type = nullptr);

} // namespace talvo::jsec
