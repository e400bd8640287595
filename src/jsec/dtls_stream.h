// The DTLS types of jsec/dtls-stream ("jsec/dtls-client", "jsec/dtls-server",
// "jsec/dtls-address") and their operations (dtls_transport.cpp), which the
// bindings run.
//
// Lifetime. As for TLS streams (see tls_stream.h): a client owns its SSL, a
// reference to the SSL_CTX, the mux and timer descriptors and (unless it runs
// over a stream it was given) the socket; a server owns its socket, mux,
// context reference and session table. The mux is wrapped in a core stream
// marked NOT_CLOSEABLE, which the loop roots while a fiber waits on it; the
// fiber's wait state marks the object. gc releases everything but that
// stream; :close sends close_notify first and cancels waiting fibers.
//
// Waiting. One fiber at a time waits on a client or a server (on its mux);
// another is refused. A waiting client also wakes for its handshake's
// retransmission timer, and a handshake must finish within kHandshakeLimit
// seconds. Handshakes and timers of a server's peers progress while a fiber
// waits in recv-from.
#pragma once

#include "jsec/connection.h"
#include "jsec/datagram.h"
#include "jsec/dtls_sessions.h"
#include "jsec/operation.h"

#include <janet.h>
#include <openssl/ssl.h>

namespace talvo::jsec {

struct DtlsClient : Session {
    Endpoint ep;
    Mux mux;
    JanetStream *transport; // the stream given to upgrade, if any
    bool owns_fd;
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

extern const JanetAbstractType dtls_client_type;
extern const JanetAbstractType dtls_server_type;
extern const JanetAbstractType dtls_address_type;

// An address value of a.
Janet address_value(const sockaddr_storage &a, socklen_t len);

// A new client object with nothing open yet.
DtlsClient *new_dtls_client();

// Frees what a client holds but its mux's core stream, once.
void release_client(DtlsClient *c);

// Closes a client: close_notify unless force, then the mux (cancelling a
// waiting fiber), the stream it was given and everything it holds.
void close_dtls(Session *conn, bool force);

// A new server object over the bound socket fd, which it owns from here.
DtlsServer *new_dtls_server(int fd, SSL_CTX *ctx, talvo::ErrorText &err);

void release_server(DtlsServer *s);

// Closes a server: close_notify to every peer unless force, then everything.
void close_server(DtlsServer *s, bool force);

// How DTLS operations run: Op::handshake, read, chunk, write and shutdown of
// a client (conn), as for TLS streams (see tls_stream.h) but that a read takes
// one datagram, at most want bytes of it (the rest comes with the next read),
// and a chunk as many datagrams as make want bytes; and Op::recv of a server
// (conn), which appends at most want bytes of the next record any peer sends
// to buf and ends with the peer's address.
extern const OpHooks kDtlsHooks;

// Sends data as one datagram to the established session of addr.
bool dtls_send_to(DtlsServer *s, const sockaddr_storage &addr, JanetByteView data,
                  talvo::ErrorText &err);

} // namespace talvo::jsec
