// The TLS context type shared by the jsec modules ("jsec/ssl-context"), and the
// making of OpenSSL contexts from an options table.
//
// Making a context is split in two so that nothing is held while Janet may
// raise: read_context_spec checks the options and may raise, holding nothing;
// build_context then does the OpenSSL work, returning false with an error text
// instead of raising.
#pragma once

#include "common/error.h"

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

// What a context is made from. The Janet values are nil when absent.
struct ContextSpec {
    bool server = false;
    bool verify = true;
    bool datagram = false; // DTLS rather than TLS
    Janet cert, key;       // PEM bytes or a path
    Janet trusted_cert;    // one PEM certificate trusted besides the CA file
    Janet client_ca;       // server only: CA file for client certificates
    Janet alpn;            // array or tuple of protocol names
    Janet security;        // the :security table or struct
    Janet sni;             // server only: host name -> options
};

// The value under keyword key in a table's or struct's own slots, or nil.
Janet option(Janet dict, const char *key);

// Fills spec from an options table or struct (nil for none). Raises on a bad
// value, holding nothing.
void read_context_spec(Janet opts, bool server, ContextSpec &spec);

// Makes the OpenSSL context. A client context verifies the peer (unless
// verify is off) against the CA file named by SSL_CERT_FILE when it is made,
// plus the spec's own CAs; with none of them it refuses every server.
bool build_context(const ContextSpec &spec, SSL_CTX **out, talvo::ErrorText &err);

// The ALPN protocols as OpenSSL's wire format (length-prefixed names).
// Returns false when the list is not an array or tuple of 1-255 byte names.
bool alpn_wire(Janet list, unsigned char *out, size_t cap, size_t *len);

// True when name is an IPv4 or IPv6 address literal.
bool is_ip_literal(const char *name);

// Opens the SSLKEYLOGFILE named in the environment, if any, for appending.
// Every context made afterwards writes its key-log lines there.
void open_keylog_from_env();

} // namespace talvo::jsec
