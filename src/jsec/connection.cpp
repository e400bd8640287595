/*
 * Helpers around an OpenSSL SSL handle for Janet bindings: they turn failed calls into a wait
 * direction or error text, set the names sent and verified, report connection details, and move
 * sessions in and out as DER. The name and session setters act on the handle before the handshake,
 * while the info readers give fuller results after it. Failures are reported through the caller's
 * ErrorText or a plain false, except that bad timeout arguments raise a Janet panic. None of the
 * functions frees the SSL it is given.
 */
#include "jsec/connection.h"

#include "jsec/context.h"
#include "jsec/ssl_error.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvo::jsec {

// Returns read or write when the operation should be retried once the socket is ready, leaving err
// untouched. Wait::none means a final failure, with err filled in.
Wait ssl_failure(SSL *ssl, int r, const char *op, talvo::ErrorText &err) {
    // errno is copied first because later library calls may overwrite it before the syscall branch
    // reads it.
    int saved = errno;
    switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
        return Wait::read;
    case SSL_ERROR_WANT_WRITE:
        return Wait::write;
    case SSL_ERROR_ZERO_RETURN:
        err.set("%s error: connection closed by peer", op);
        return Wait::none;
    case SSL_ERROR_SYSCALL:
        // An empty error queue means the failure came from the transport, so errno explains it,
        // and errno 0 is reported as the peer closing. With a queued error, control falls through
        // to the default branch, which reports the queue.
        if (ERR_peek_error() == 0) {
            ERR_clear_error();
            err.set("%s syscall error: %s", op,
                    saved ? std::strerror(saved) : "connection closed by peer");
            return Wait::none;
        }
        [[fallthrough]];
    default: {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "%s error", op);
        ssl_error_text(err, prefix);
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            // The message is copied out first because err would otherwise be both the source and
            // the destination of the formatting.
            char text[talvo::ErrorText::kSize];
            std::snprintf(text, sizeof text, "%s", err.c_str());
            err.set("%s (%s)", text, X509_verify_cert_error_string(verify));
        }
        return Wait::none;
    }
    }
}

bool set_client_names(SSL *ssl, const char *name, const char *verify_name, const char *tag,
                      talvo::ErrorText &err) {
    char prefix[64];
    // SNI carries DNS names only, so an IP literal is skipped without error, as is a null or empty
    // name.
    if (name && *name && !is_ip_literal(name) && SSL_set_tlsext_host_name(ssl, name) != 1) {
        std::snprintf(prefix, sizeof prefix, "[%s:PARAM] invalid host name", tag);
        return ssl_error_text(err, prefix);
    }
    // The name check is set only when peer verification is already enabled on this handle, so the
    // verify mode must be chosen before this call.
    if ((SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) && verify_name && *verify_name) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // IP addresses and DNS names are matched against different certificate entries, hence two
        // setters. Length 0 makes OpenSSL measure the nul-terminated name itself.
        int ok = is_ip_literal(verify_name) ? X509_VERIFY_PARAM_set1_ip_asc(param, verify_name)
                                            : X509_VERIFY_PARAM_set1_host(param, verify_name, 0);
        if (ok != 1) {
            std::snprintf(prefix, sizeof prefix, "[%s:PARAM] invalid host name to verify", tag);
            return ssl_error_text(err, prefix);
        }
    }
    return true;
}

Janet connection_info(SSL *ssl) {
    JanetTable *t = janet_table(8);
    janet_table_put(t, janet_ckeywordv("version"), janet_cstringv(SSL_get_version(ssl)));
    janet_table_put(t, janet_ckeywordv("protocol-version"), janet_wrap_integer(SSL_version(ssl)));
    // No cipher exists until one is negotiated, in which case the cipher keys are simply absent
    // from the result.
    if (const SSL_CIPHER *c = SSL_get_current_cipher(ssl)) {
        char desc[256];
        janet_table_put(t, janet_ckeywordv("cipher"), janet_cstringv(SSL_CIPHER_get_name(c)));
        janet_table_put(t, janet_ckeywordv("cipher-bits"),
                        janet_wrap_integer(SSL_CIPHER_get_bits(c, nullptr)));
        janet_table_put(t, janet_ckeywordv("cipher-version"),
                        janet_cstringv(SSL_CIPHER_get_version(c)));
        if (SSL_CIPHER_description(c, desc, sizeof desc)) {
            // OpenSSL ends the description with a newline. Trimming from the end turns "Mac=AEAD
            // \n" into "Mac=AEAD".
            size_t n = std::strlen(desc);
            while (n > 0 && (desc[n - 1] == '\n' || desc[n - 1] == ' '))
                desc[--n] = '\0';
            janet_table_put(t, janet_ckeywordv("cipher-description"), janet_cstringv(desc));
        }
    }
    const unsigned char *alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    // The ALPN value is not nul-terminated, so it is built from its explicit length.
    if (alpn && alpn_len)
        janet_table_put(t, janet_ckeywordv("alpn"),
                        janet_stringv(alpn, static_cast<int32_t>(alpn_len)));
    if (const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        janet_table_put(t, janet_ckeywordv("server-name"), janet_cstringv(sni));
    return janet_wrap_struct(janet_table_to_struct(t));
}

Janet session_der(SSL *ssl) {
    SSL_SESSION *sess = SSL_get_session(ssl);
    // The first encoding call only measures. The session pointer is borrowed from ssl, so it is
    // not freed here.
    int n = sess ? i2d_SSL_SESSION(sess, nullptr) : 0;
    if (n <= 0)
        return janet_wrap_nil();
    uint8_t *out = janet_string_begin(n);
    // Encoding advances the pointer it is given, so a copy is passed and out keeps the start of
    // the string.
    unsigned char *p = out;
    i2d_SSL_SESSION(sess, &p);
    return janet_wrap_string(janet_string_end(out));
}

bool set_session_der(SSL *ssl, JanetByteView bytes) {
    const unsigned char *p = bytes.bytes;
    SSL_SESSION *sess = d2i_SSL_SESSION(nullptr, &p, bytes.len);
    int ok = sess ? SSL_set_session(ssl, sess) : 0;
    // SSL_set_session takes its own reference, so this one is released whether or not the call
    // succeeded.
    if (sess)
        SSL_SESSION_free(sess);
    // Rejected bytes leave entries in the thread's error queue, which a later SSL_get_error could
    // mistake for a failure of its own operation.
    if (ok != 1)
        ERR_clear_error();
    return ok == 1;
}

double timeout_arg(const Janet *argv, int32_t argc, int32_t n, const char *tag) {
    // -1 stands for "no timeout given" and cannot clash with a caller's value, since negatives
    // panic below. Both 2.5 and {:timeout 2.5} yield 2.5, and 0 stays 0.
    if (n >= argc || janet_checktype(argv[n], JANET_NIL))
        return -1;
    Janet v = argv[n];
    if (janet_checktypes(v, JANET_TFLAG_DICTIONARY)) {
        v = option(v, "timeout");
        if (janet_checktype(v, JANET_NIL))
            return -1;
    }
    if (!janet_checktype(v, JANET_NUMBER))
        janet_panicf("[%s:PARAM] timeout must be a number, got %v", tag, v);
    double t = janet_unwrap_number(v);
    if (t < 0)
        janet_panicf("[%s:PARAM] timeout must not be negative", tag);
    return t;
}

Janet ssl_state(SSL *ssl, SslState what) {
    // Handled ahead of the null check so that a missing handle gives false here, while the other
    // queries give nil.
    if (what == SslState::session_reused)
        return janet_wrap_boolean(ssl != nullptr && SSL_session_reused(ssl));
    if (ssl == nullptr)
        return janet_wrap_nil();
    switch (what) {
    case SslState::version:
        return janet_cstringv(SSL_get_version(ssl));
    case SslState::cipher:
        return janet_cstringv(SSL_get_cipher_name(ssl));
    case SslState::cipher_bits:
        return janet_wrap_integer(SSL_get_cipher_bits(ssl, nullptr));
    case SslState::connection_info:
        return connection_info(ssl);
    case SslState::session:
        return session_der(ssl);
    case SslState::session_reused:
        break;
    }
    return janet_wrap_nil();
}

} // namespace talvo::jsec
