// The TLS stream type ("jsec/tls-stream"): a TLS connection over a socket,
// driven by Janet's event loop without ever blocking it.
//
// Lifetime. The object is a Janet abstract value that owns its SSL (and, through
// it, a reference to the SSL_CTX) and, for connections it opened or accepted
// itself, the socket descriptor. The socket is also wrapped in a core stream, the
// "transport", which the event loop polls; that stream is marked NOT_CLOSEABLE
// when the object owns the descriptor, so only this object closes it.
//
// While a fiber waits on the connection, the loop roots the transport, the
// transport marks the waiting fiber, and the fiber's wait state marks this
// object (the MARK event of its callback): nothing a waiting fiber needs can be
// collected. Once nothing refers to the object, its gc method frees the SSL and
// the SSL_CTX reference and closes an owned descriptor; it never touches the
// transport, which the collector may already have freed in the same sweep.
// :close does the same at once (after a close_notify), and cancels waiting
// fibers with "stream closed".
#pragma once

#include "common/error.h"

#include <janet.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace talvo::jsec {

struct TlsStream {
    JanetStream *transport; // the polled socket stream; null once closed
    SSL *ssl;
    SSL_CTX *ctx; // our own reference, released with the object
    int fd;       // the descriptor, -1 once closed
    bool owns_fd;
    bool server;
    bool closed;
    bool shutting_down;
    bool handshook; // the handshake finished once; later trouble is I/O's
    bool timing;
    bool timed;
    int32_t buffer_size;
    double handshake_started;
    double handshake_seconds;
    // A read error that came after bytes the same read returned: the next read
    // raises it, so the bytes are not lost to it.
    char read_error[talvo::ErrorText::kSize];
};

extern const JanetAbstractType tls_stream_type;

} // namespace talvo::jsec
