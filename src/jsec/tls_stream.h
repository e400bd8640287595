// The TLS stream type ("jsec/tls-stream"): a TLS connection over a socket,
// driven by Janet's event loop without ever blocking it, and its operations
// (tls_transport.cpp), which the bindings run.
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
//
// Waiting. A read and a write may wait at the same time from two fibers; each
// waits in the transport's read or write slot, whichever OpenSSL asks for, and
// takes the other slot when another fiber holds that one. The event loop
// (edge-triggered, reporting the socket's whole readiness) wakes it on any
// activity, when it simply tries again. A third fiber is refused: the stream
// is busy.
#pragma once

#include "common/error.h"
#include "jsec/connection.h"
#include "jsec/context.h"
#include "jsec/operation.h"

#include <janet.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace talvo::jsec {

constexpr int32_t kDefaultBuffer = 16384;

struct TlsStream : Session {
    JanetStream *transport; // the polled socket stream; null once closed
    int fd;                 // the descriptor, -1 once closed
    bool owns_fd;
    int32_t buffer_size; // the piece a read of :all asks for at a time
    // A read error that came after bytes the same read returned: the next read
    // raises it, so the bytes are not lost to it.
    char read_error[talvo::ErrorText::kSize];
};

extern const JanetAbstractType tls_stream_type;

// A new stream object with no connection yet.
TlsStream *new_tls_stream();

// Wraps s->fd, which s owns, in its transport.
void attach_owned_transport(TlsStream *s);

// Makes the SSL of a stream whose ctx and fd are set. For a client, name is the
// SNI name and verify_name the name checked against the certificate.
bool attach_ssl(TlsStream *s, const char *name, const char *verify_name, talvo::ErrorText &err);

// Frees the SSL, the context reference and an owned descriptor, once.
void release_stream(TlsStream *s);

// Closes a TLS stream: one try at close_notify unless force, then the
// transport (which cancels waiting fibers) and everything it holds. Closing
// twice does nothing.
void close_tls(Session *conn, bool force);

// How TLS operations run (Op::handshake, connect, read, chunk, write and
// shutdown, conn being the stream): the handshake and a connect end with the
// operation's value, a read (want -1 for :all) with the buffer or nil at the
// end of the stream, a write (value the data) and a shutdown with nil.
extern const OpHooks kTlsHooks;

// What accepted connections are made with.
struct AcceptSpec {
    JanetStream *listener;
    SslContext *context;
    JanetFunction *handler; // accept-loop: called in a new fiber per connection
    int32_t buffer_size;
    bool nodelay;
    bool timing;
};

// Without a handler, one connection as a server stream (nil when the listener
// closes); with one, every connection until the listener closes, then the
// listener.
Janet tls_accept(const AcceptSpec &spec, double timeout);

} // namespace talvo::jsec
