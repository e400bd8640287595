// The TLS context value shared by the jsec modules ("jsec/ssl-context"), and the
// reading of context options. These raise on a bad argument; the OpenSSL work
// is ssl_context.h's.
//
// Making a context is split in two so that nothing is held while Janet may
// raise: read_context_spec checks the options and may raise, holding nothing;
// build_context then does the OpenSSL work, returning false with an error text
// instead of raising.
#pragma once

#include "jsec/ssl_context.h"

#include <janet.h>
#include <openssl/ssl.h>

namespace talvo::jsec {

struct SslContext {
    SSL_CTX *ctx;
    bool server;   // holds a certificate and key, so it can accept
    bool datagram; // a DTLS context
};

extern const JanetAbstractType context_type;

// Registers the context type with the runtime once; later calls do nothing.
void register_context_type();

// A new context object holding ctx (its reference passes to the object).
Janet wrap_context(SSL_CTX *ctx, bool server, bool datagram = false);

// The context object at argv[n], or a raised error.
SslContext *get_context(const Janet *argv, int32_t n);

// (trust-cert ctx pem): adds PEM certificates to what ctx trusts.
Janet trust_cert(int32_t argc, Janet *argv);

// (set-ocsp-response ctx der): the OCSP response a server context staples for
// clients that ask for their server certificate's status.
Janet set_ocsp_response(int32_t argc, Janet *argv);

// Fills spec from an options table or struct (nil for none). Raises on a bad
// value, holding nothing.
void read_context_spec(Janet opts, bool server, ContextSpec &spec);

// The OpenSSL context of a new connection, with a reference for the caller:
// that of the context value ctxv unless it is nil, else one built from opts.
// tag names the module in errors; a DTLS connection (datagram) takes DTLS
// contexts only, and a server one that can serve.
SSL_CTX *connection_context(Janet ctxv, Janet opts, bool server, bool datagram, const char *tag);

// (new-context &opt opts) of TLS or DTLS: a server context when opts holds
// :cert or :key, else a client one.
Janet new_context_value(Janet opts, bool datagram);

} // namespace talvo::jsec
