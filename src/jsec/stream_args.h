// What the bindings of TLS streams and DTLS clients read from their arguments
// alike, and the functions both offer over a Session. Everything here raises
// "[<tag>:...] ..." on a bad argument, holding nothing.
#pragma once

#include "jsec/connection.h"
#include "jsec/operation.h"

#include <janet.h>

#include <cstddef>
#include <cstdint>

// The docstring texts of the getters that TLS and DTLS streams share.
#define TALVO_JSEC_DOC_CIPHER "The name of the cipher in use; nil before the handshake."
#define TALVO_JSEC_DOC_CIPHER_BITS "The secret bits of the cipher in use; nil before the handshake."
#define TALVO_JSEC_DOC_CONNECTION_INFO                                                             \
    "A struct describing the connection: :version :protocol-version :cipher "                      \
    ":cipher-bits :cipher-version :cipher-description and, when known, :alpn and "                 \
    ":server-name. nil before the handshake."
#define TALVO_JSEC_DOC_SESSION_REUSED                                                              \
    "True when the handshake resumed an earlier session; false before the handshake."

namespace talvo::jsec {

// One kind of connection object: how to find its Session, its errors, and how
// its operations run.
struct StreamKind {
    const JanetAbstractType *type;
    Session *(*session_of)(void *object);
    const char *tag;    // the error tag: "TLS", "DTLS"
    const char *closed; // the error of a call on a closed connection
    const OpHooks *hooks;
    void (*close)(Session *conn, bool force);
    bool read_all;                          // read takes :all for n
    int32_t read_most;                      // the most one read adds for n
    void (*check_data)(JanetByteView data); // what a write may send, or nullptr
    const char *shutdown_what;              // the name of shutdown's argument
};

// The connection object at argv[n], in any state.
Session *session_arg(const Janet *argv, int32_t n, const StreamKind &kind);

// The connection object at argv[n]; raises kind.closed when it is closed.
Session *open_session_arg(const Janet *argv, int32_t n, const StreamKind &kind);

// The open core stream at argv[n] that a connection is to run over.
JanetStream *transport_arg(const Janet *argv, int32_t n, const char *tag);

// A timeout argument: seconds, or a table or struct with :timeout; -1 for none.
double timeout_arg(const Janet *argv, int32_t argc, int32_t n, const char *tag);

// A string option as a C string; nullptr when absent.
const char *string_option(Janet opts, const char *key, const char *tag);

// A port given as a number or a string, as text (buf holds a number's).
const char *port_arg(const Janet *argv, int32_t n, char *buf, size_t cap);

// Offers DER session bytes to a client SSL for resumption.
void offer_session(SSL *ssl, JanetByteView bytes, const char *tag);

// Applies a client's :alpn (the protocols it offers) and :session (DER bytes
// to resume) to its SSL.
void client_options(SSL *ssl, Janet opts, const char *tag);

// Raises the refusal of a read that would take a buffer past the largest one
// unless n more bytes fit in buf.
void check_room(JanetBuffer *buf, int32_t n, const char *tag);

// The functions both kinds offer on a connection; each takes the whole
// argument list of its Janet function.

// (read conn n &opt buf timeout) and (chunk ...).
Janet read_call(int32_t argc, Janet *argv, const StreamKind &kind, bool chunk);
// (write conn data &opt timeout)
Janet write_call(int32_t argc, Janet *argv, const StreamKind &kind);
// (close conn &opt force)
Janet close_call(int32_t argc, Janet *argv, const StreamKind &kind);
// (shutdown conn &opt how)
Janet shutdown_call(int32_t argc, Janet *argv, const StreamKind &kind);
// (getter conn): what of the connection's state, nil before the handshake.
Janet state_call(int32_t argc, const Janet *argv, const StreamKind &kind, SslState what);
// (set-session conn bytes): true, or raises after the handshake or when the
// bytes do not decode.
Janet set_session_call(int32_t argc, Janet *argv, const StreamKind &kind);
// (handshake-time conn): the seconds of a timed handshake, or nil.
Janet handshake_time_call(int32_t argc, Janet *argv, const StreamKind &kind);

} // namespace talvo::jsec
