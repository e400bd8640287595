// What TLS and DTLS connections share: reading the state of one SSL into Janet
// values, naming the server a client expects, and the arguments both take.
#pragma once

#include "common/error.h"

#include <janet.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace talvo::jsec {

// What a failed SSL call waits for, or none when it failed for good.
enum class Wait : uint8_t { read, write, none };

// Turns the result r of a failed SSL call into a wait, or (Wait::none) into the
// error text "<op> error: ..." or "<op> syscall error: ...", with the
// certificate check's reason when verification failed.
Wait ssl_failure(SSL *ssl, int r, const char *op, talvo::ErrorText &err);

// Sets the SNI name of a client SSL and, when it verifies its peer, the name the
// certificate must carry (a host name or an IP address). tag is the module's
// error tag ("TLS", "DTLS").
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

// The docstring texts of those getters, the same for TLS and DTLS streams.
#define TALVO_JSEC_DOC_CIPHER "The name of the cipher in use; nil before the handshake."
#define TALVO_JSEC_DOC_CIPHER_BITS "The secret bits of the cipher in use; nil before the handshake."
#define TALVO_JSEC_DOC_CONNECTION_INFO                                                             \
    "A struct describing the connection: :version :protocol-version :cipher "                      \
    ":cipher-bits :cipher-version :cipher-description and, when known, :alpn and "                 \
    ":server-name. nil before the handshake."
#define TALVO_JSEC_DOC_SESSION_REUSED                                                              \
    "True when the handshake resumed an earlier session; false before the handshake."

// The session as DER bytes, or nil.
Janet session_der(SSL *ssl);

// Offers DER session bytes for resumption; false when they do not decode.
bool set_session_der(SSL *ssl, JanetByteView bytes);

// A timeout argument: seconds, or a table or struct with :timeout; -1 for none.
// Raises "[<tag>:PARAM] ..." on a bad value.
double timeout_arg(const Janet *argv, int32_t argc, int32_t n, const char *tag);

} // namespace talvo::jsec
