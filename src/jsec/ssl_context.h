// Making OpenSSL contexts for TLS and DTLS from what the options asked for, and
// changing them afterwards. Nothing here raises: a failure is false with the
// error text, and whatever was made so far is freed.
#pragma once

#include "common/error.h"

#include <janet.h>
#include <openssl/ssl.h>

#include <cstddef>

namespace talvo::jsec {

// What a context is made from. The Janet values are nil when absent; they have
// been checked (read_context_spec) before a context is built from them.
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

// The value under keyword key in a table's or struct's own slots, or nil (also
// when dict is no table or struct).
Janet option(Janet dict, const char *key);

// Makes the OpenSSL context. A client context verifies the peer (unless
// verify is off) against the CA file named by SSL_CERT_FILE when it is made,
// plus the spec's own CAs; with none of them it refuses every server.
bool build_context(const ContextSpec &spec, SSL_CTX **out, talvo::ErrorText &err);

// Adds the PEM certificates to what ctx trusts.
bool trust_pem(SSL_CTX *ctx, JanetByteView pem, talvo::ErrorText &err);

// Sets the OCSP response (DER) that server context ctx staples.
bool staple_ocsp(SSL_CTX *ctx, JanetByteView der, talvo::ErrorText &err);

// The ALPN protocols as OpenSSL's wire format (length-prefixed names), written
// to out unless it is nullptr. Returns false when the list is not an array or
// tuple of 1-255 byte names, or does not fit in cap bytes.
bool alpn_wire(Janet list, unsigned char *out, size_t cap, size_t *len);

// True when name is an IPv4 or IPv6 address literal.
bool is_ip_literal(const char *name);

// Opens the SSLKEYLOGFILE named in the environment, if any, for appending.
// Every TLS context made afterwards writes its key-log lines there.
void open_keylog_from_env();

} // namespace talvo::jsec
