// One SSL connection, as a TLS stream and a DTLS client both hold it: the
// handshake, OpenSSL's failures as a step of an operation, the names a client
// expects of its server, and the state of an established connection as Janet
// values. Nothing here raises.
#pragma once

#include "common/error.h"
#include "jsec/operation.h"

#include <janet.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace talvo::jsec {

// What both connection objects start with (they derive from it), so that the
// getters of both modules read it alike.
struct Session {
    SSL *ssl;
    SSL_CTX *ctx; // our own reference, released with the object
    bool server;
    bool closed;
    bool shutting_down;
    bool handshook; // the handshake finished once; later trouble is I/O's
    bool timing;    // :handshake-timing
    bool timed;
    double started; // when the handshake was first tried
    double seconds; // how long it took, once timed
};

// Seconds on a monotonic clock.
double now_seconds();

// Frees the SSL and the context reference, once.
void release_ssl(Session &s);

// Marks s closed: true, once, when it was open. Unless force, it first tries
// close_notify once (a peer that reads no more does not hold us up), when the
// handshake is done and no shutdown has begun; notified tells whether it did.
bool mark_closed(Session &s, bool force, bool *notified);

// s's SSL once its handshake is done, else nullptr.
SSL *established(const Session &s);

// Turns the result r of a failed SSL call into a wait, or (Step::failed) into
// the error text "<op> error: ..." or "<op> syscall error: ...", with the
// certificate check's reason when verification failed.
Step ssl_failure(SSL *ssl, int r, const char *op, talvo::ErrorText &err);

// Tries the handshake once (Step::done at once when it is over).
Step handshake_step(Session &s, talvo::ErrorText &err);

// Reads at most room bytes, which op->buf can take, onto the end of op->buf.
// Returns SSL_read_ex's result; on success op->buf and op->moved have grown by
// what came.
int read_piece(SSL *ssl, Operation *op, int32_t room);

// The step of a write: the handshake first, then all of op->value (a string or
// buffer) from op->moved on; a DTLS write sends it as one record.
Step write_step(Session &s, Operation *op, Janet &out, talvo::ErrorText &err);

// The largest buffer: Janet's buffers count their bytes in 32 bits.
constexpr int32_t kBufferCap = INT32_MAX;

// True when a buffer holding count bytes can take n more.
inline bool buffer_fits(int32_t count, int64_t n) {
    return n <= static_cast<int64_t>(kBufferCap) - count;
}

// The error text of a read that would take a buffer past kBufferCap bytes; tag is
// the module's error tag ("TLS", "DTLS").
bool buffer_full(const char *tag, talvo::ErrorText &err);

// Sets the SNI name of a client SSL and, when it verifies its peer, the name the
// certificate's subjectAltName must carry (a host name or an IP address); the
// subject's common name is never taken for it. A verifying client without a
// name to check is refused. tag is the module's error tag.
bool set_client_names(SSL *ssl, const char *name, const char *verify_name, const char *tag,
                      talvo::ErrorText &err);

// The struct of connection-info: :version :protocol-version :cipher ... .
Janet connection_info(SSL *ssl);

// What both stream kinds tell of an established connection. ssl is nullptr
// before the handshake, when each is nil (session-reused? is false).
enum class SslState : uint8_t {
    version,
    cipher,
    cipher_bits,
    connection_info,
    session_reused,
    session
};
Janet ssl_state(SSL *ssl, SslState what);

// Offers DER session bytes for resumption; false when they do not decode.
bool set_session_der(SSL *ssl, JanetByteView bytes);

} // namespace talvo::jsec
