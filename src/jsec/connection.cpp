/*
 * Drives one OpenSSL connection for its owner: names are set first, then the handshake, reads and
 * writes run as steps that are tried again after a wait. The state kept between tries lives in
 * Session and Operation, so a step that returns want_read or want_write can simply be called
 * again. The I/O calls clear OpenSSL's error queue and errno beforehand, because ssl_failure reads
 * both to explain a failure. The remaining functions turn the connection's state into Janet values
 * and bring a saved session back in.
 */
#include "jsec/connection.h"

#include "jsec/ssl_context.h"
#include "jsec/ssl_error.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace talvo::jsec {

// The steady clock does not jump when the system time is set, so differences between two results
// are true durations. A single result is no date.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The pointers are nulled after the release, so a second call, such as from a finalizer after an
// explicit close, does nothing.
void release_ssl(Session &s) {
    if (s.ssl) {
        SSL_free(s.ssl);
        s.ssl = nullptr;
    }
    if (s.ctx) {
        SSL_CTX_free(s.ctx);
        s.ctx = nullptr;
    }
}

bool mark_closed(Session &s, bool force, bool *notified) {
    *notified = false;
    if (s.closed)
        return false;
    // Set before the shutdown is tried, so the object counts as closed whatever comes of it.
    s.closed = true;
    if (s.ssl && !force && s.handshook && !s.shutting_down) {
        ERR_clear_error();
        // Called once with its result ignored: it tries to send our close_notify and does not wait
        // for the peer's. The clear before it removes stale errors, and the one after it removes
        // what this attempt left.
        SSL_shutdown(s.ssl);
        ERR_clear_error();
        *notified = true;
    }
    return true;
}

SSL *established(const Session &s) {
    return s.ssl && s.handshook ? s.ssl : nullptr;
}

Step ssl_failure(SSL *ssl, int r, const char *op, talvo::ErrorText &err) {
    // Copied first, since the library calls below may change errno.
    int saved = errno;
    switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
        return Step::want_read;
    case SSL_ERROR_WANT_WRITE:
        return Step::want_write;
    case SSL_ERROR_ZERO_RETURN:
        err.set("%s error: connection closed by peer", op);
        return Step::failed;
    case SSL_ERROR_SYSCALL:
        // An empty queue means the cause lies with the system call. An errno still at the 0 set
        // before the call means the peer went away without a close_notify; with entries in the
        // queue, those explain more and the default case reports them.
        if (ERR_peek_error() == 0) {
            ERR_clear_error();
            err.set("%s syscall error: %s", op,
                    saved ? std::strerror(saved) : "connection closed by peer");
            return Step::failed;
        }
        [[fallthrough]];
    default: {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "%s error", op);
        ssl_error_text(err, prefix);
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            char text[talvo::ErrorText::kSize];
            // The message so far lives inside err, and formatting err from its own buffer would
            // overlap, so it is copied out first.
            std::snprintf(text, sizeof text, "%s", err.c_str());
            err.set("%s (%s)", text, X509_verify_cert_error_string(verify));
        }
        return Step::failed;
    }
    }
}

Step handshake_step(Session &s, talvo::ErrorText &err) {
    if (s.handshook)
        return Step::done;
    // Stamped on the first try only, so that time spent waiting between tries counts. Started at
    // 10.0 and finished at 10.25, the handshake took 0.25 seconds.
    if (s.started == 0)
        s.started = now_seconds();
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(s.ssl);
    if (r != 1)
        return ssl_failure(s.ssl, r, "Handshake", err);
    s.handshook = true;
    if (s.timing) {
        s.seconds = now_seconds() - s.started;
        s.timed = true;
    }
    return Step::done;
}

int read_piece(SSL *ssl, Operation *op, int32_t room) {
    // Reserves the space before the data pointer is read, since growing the buffer may move it.
    // OpenSSL then writes directly past the current end, and count moves only on success: 10 bytes
    // held and 100 received make 110.
    janet_buffer_extra(op->buf, room);
    size_t got = 0;
    ERR_clear_error();
    errno = 0;
    int r = SSL_read_ex(ssl, op->buf->data + op->buf->count, static_cast<size_t>(room), &got);
    if (r == 1) {
        op->buf->count += static_cast<int32_t>(got);
        op->moved += static_cast<int32_t>(got);
    }
    return r;
}

Step write_step(Session &s, Operation *op, Janet &out, talvo::ErrorText &err) {
    Step h = handshake_step(s, err);
    if (h != Step::done)
        return h;
    JanetByteView view{};
    // Fetched anew on each try, as the step may run again long after the last one.
    janet_bytes_view(op->value, &view.bytes, &view.len);
    while (op->moved < view.len) {
        size_t wrote = 0;
        ERR_clear_error();
        errno = 0;
        // Progress is kept in op->moved. If 16384 of 40000 bytes have gone, the next call offers
        // the remaining 23616; after a wait it is unchanged, so the retry offers the same range,
        // as OpenSSL requires. An empty value skips the loop and ends once the handshake is done.
        int r = SSL_write_ex(s.ssl, view.bytes + op->moved,
                             static_cast<size_t>(view.len - op->moved), &wrote);
        if (r != 1)
            return ssl_failure(s.ssl, r, "Write", err);
        op->moved += static_cast<int32_t>(wrote);
    }
    out = janet_wrap_nil();
    return Step::done;
}

bool buffer_full(const char *tag, talvo::ErrorText &err) {
    return err.set("[%s:RESOURCE] the read would take the buffer past %d bytes", tag,
                   static_cast<int>(kBufferCap));
}

bool set_client_names(SSL *ssl, const char *name, const char *verify_name, const char *tag,
                      talvo::ErrorText &err) {
    char prefix[64];
    // SNI carries DNS names only, so an IP literal is left out of it. It may still be the name to
    // verify below.
    if (name && *name && !is_ip_literal(name) && SSL_set_tlsext_host_name(ssl, name) != 1) {
        std::snprintf(prefix, sizeof prefix, "[%s:PARAM] invalid host name", tag);
        return ssl_error_text(err, prefix);
    }
    if (!(SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER))
        return true;
    // A verified chain alone says nothing of whom it was issued to.
    if (!verify_name || !*verify_name)
        return err.set("[%s:PARAM] a host name is needed to verify the server; give one, or "
                       ":verify false",
                       tag);
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    // Names are taken from subjectAltName only, as browsers and Python's ssl do:
    // a certificate that names its host in the subject alone is refused.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // The length 0 tells OpenSSL to measure the C string itself.
    int ok = is_ip_literal(verify_name) ? X509_VERIFY_PARAM_set1_ip_asc(param, verify_name)
                                        : X509_VERIFY_PARAM_set1_host(param, verify_name, 0);
    if (ok != 1) {
        std::snprintf(prefix, sizeof prefix, "[%s:PARAM] invalid host name to verify", tag);
        return ssl_error_text(err, prefix);
    }
    return true;
}

Janet connection_info(SSL *ssl) {
    JanetTable *t = janet_table(8);
    janet_table_put(t, janet_ckeywordv("version"), janet_cstringv(SSL_get_version(ssl)));
    janet_table_put(t, janet_ckeywordv("protocol-version"), janet_wrap_integer(SSL_version(ssl)));
    if (const SSL_CIPHER *c = SSL_get_current_cipher(ssl)) {
        char desc[256];
        janet_table_put(t, janet_ckeywordv("cipher"), janet_cstringv(SSL_CIPHER_get_name(c)));
        janet_table_put(t, janet_ckeywordv("cipher-bits"),
                        janet_wrap_integer(SSL_CIPHER_get_bits(c, nullptr)));
        janet_table_put(t, janet_ckeywordv("cipher-version"),
                        janet_cstringv(SSL_CIPHER_get_version(c)));
        if (SSL_CIPHER_description(c, desc, sizeof desc)) {
            size_t n = std::strlen(desc);
            // OpenSSL ends the description with a newline, which would be noise in a Janet string.
            while (n > 0 && (desc[n - 1] == '\n' || desc[n - 1] == ' '))
                desc[--n] = '\0';
            janet_table_put(t, janet_ckeywordv("cipher-description"), janet_cstringv(desc));
        }
    }
    const unsigned char *alpn = nullptr;
    unsigned int alpn_len = 0;
    // The protocol is not NUL-terminated, so its length goes with it. Without a negotiated
    // protocol the key is left out of the result.
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    if (alpn && alpn_len)
        janet_table_put(t, janet_ckeywordv("alpn"),
                        janet_stringv(alpn, static_cast<int32_t>(alpn_len)));
    if (const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        janet_table_put(t, janet_ckeywordv("server-name"), janet_cstringv(sni));
    return janet_wrap_struct(janet_table_to_struct(t));
}

namespace {

// The session as DER bytes, or nil.
Janet session_der(SSL *ssl) {
    SSL_SESSION *sess = SSL_get_session(ssl);
    // The first call only measures. The second writes through p and advances it, so out keeps the
    // start of the string. The session is borrowed from ssl and not freed.
    int n = sess ? i2d_SSL_SESSION(sess, nullptr) : 0;
    if (n <= 0)
        return janet_wrap_nil();
    uint8_t *out = janet_string_begin(n);
    unsigned char *p = out;
    i2d_SSL_SESSION(sess, &p);
    return janet_wrap_string(janet_string_end(out));
}

} // namespace

// A client has to call this before its handshake for the session to be offered. SSL_set_session
// takes its own reference, so ours is dropped either way, and the queue is cleared because a
// refused session is reported by the result alone.
bool set_session_der(SSL *ssl, JanetByteView bytes) {
    const unsigned char *p = bytes.bytes;
    SSL_SESSION *sess = d2i_SSL_SESSION(nullptr, &p, bytes.len);
    int ok = sess ? SSL_set_session(ssl, sess) : 0;
    if (sess)
        SSL_SESSION_free(sess);
    if (ok != 1)
        ERR_clear_error();
    return ok == 1;
}

Janet ssl_state(SSL *ssl, SslState what) {
    // Answered before the null test, because without a connection this one is false where the
    // others are nil.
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
