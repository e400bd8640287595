#include "jsec/stream_args.h"

#include "jsec/ssl_context.h"

#include <cstdio>

namespace talvo::jsec {

Session *session_arg(const Janet *argv, int32_t n, const StreamKind &kind) {
    return kind.session_of(janet_getabstract(argv, n, kind.type));
}

Session *open_session_arg(const Janet *argv, int32_t n, const StreamKind &kind) {
    Session *s = session_arg(argv, n, kind);
    if (s->closed || !s->ssl)
        janet_panic(kind.closed);
    return s;
}

JanetStream *transport_arg(const Janet *argv, int32_t n, const char *tag) {
    auto *t = static_cast<JanetStream *>(janet_getabstract(argv, n, &janet_stream_type));
    if (t->flags & JANET_STREAM_CLOSED)
        janet_panicf("[%s:IO] stream is closed", tag);
    return t;
}

double timeout_arg(const Janet *argv, int32_t argc, int32_t n, const char *tag) {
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

const char *string_option(Janet opts, const char *key, const char *tag) {
    Janet v = option(opts, key);
    if (janet_checktype(v, JANET_NIL))
        return nullptr;
    if (!janet_checktype(v, JANET_STRING))
        janet_panicf("[%s:PARAM] :%s must be a string, got %v", tag, key, v);
    return janet_getcstring(&v, 0);
}

void offer_session(SSL *ssl, JanetByteView bytes, const char *tag) {
    if (!set_session_der(ssl, bytes))
        janet_panicf("[%s:PARAM] invalid session data", tag);
}

void client_options(SSL *ssl, Janet opts, const char *tag) {
    Janet alpn = option(opts, "alpn");
    if (!janet_checktype(alpn, JANET_NIL)) {
        unsigned char wire[4096];
        size_t n = 0;
        if (!alpn_wire(alpn, wire, sizeof wire, &n) ||
            SSL_set_alpn_protos(ssl, wire, static_cast<unsigned int>(n)) != 0)
            janet_panicf("[%s:PARAM] invalid ALPN protocols", tag);
    }
    Janet session = option(opts, "session");
    if (!janet_checktype(session, JANET_NIL))
        offer_session(ssl, janet_getbytes(&session, 0), tag);
}

const char *port_arg(const Janet *argv, int32_t n, char *buf, size_t cap) {
    if (!janet_checktype(argv[n], JANET_NUMBER))
        return janet_getcstring(argv, n);
    std::snprintf(buf, cap, "%d", static_cast<int>(janet_getinteger(argv, n)));
    return buf;
}

void check_room(JanetBuffer *buf, int32_t n, const char *tag) {
    if (buffer_fits(buf->count, n))
        return;
    talvo::ErrorText err;
    buffer_full(tag, err);
    talvo::raise(err);
}

Janet read_call(int32_t argc, Janet *argv, const StreamKind &kind, bool chunk) {
    janet_arity(argc, 2, 4);
    open_session_arg(argv, 0, kind);
    int32_t n = -1;
    if (chunk || !kind.read_all || !janet_keyeq(argv[1], "all")) {
        n = janet_getinteger(argv, 1);
        if (n < 0)
            janet_panicf("[%s:PARAM] n must not be negative", kind.tag);
    }
    JanetBuffer *buf = janet_optbuffer(argv, argc, 2, 10);
    double timeout = timeout_arg(argv, argc, 3, kind.tag);
    if (n >= 0)
        check_room(buf, chunk || n < kind.read_most ? n : kind.read_most, kind.tag);
    return run_op(kind.hooks, chunk ? Op::chunk : Op::read, janet_unwrap_abstract(argv[0]), buf,
                  janet_wrap_nil(), n, timeout);
}

Janet write_call(int32_t argc, Janet *argv, const StreamKind &kind) {
    janet_arity(argc, 2, 3);
    Session *conn = open_session_arg(argv, 0, kind);
    if (conn->shutting_down)
        janet_panicf("[%s:IO] connection is shutting down", kind.tag);
    if (!janet_checktypes(argv[1], JANET_TFLAG_BYTES))
        janet_panicf("[%s:PARAM] data must be a string or buffer, got %v", kind.tag, argv[1]);
    if (kind.check_data)
        kind.check_data(janet_getbytes(argv, 1));
    double timeout = timeout_arg(argv, argc, 2, kind.tag);
    return run_op(kind.hooks, Op::write, janet_unwrap_abstract(argv[0]), nullptr, argv[1], 0,
                  timeout);
}

Janet close_call(int32_t argc, Janet *argv, const StreamKind &kind) {
    janet_arity(argc, 1, 2);
    Session *conn = session_arg(argv, 0, kind);
    kind.close(conn, argc > 1 && !janet_checktype(argv[1], JANET_NIL));
    return janet_wrap_nil();
}

Janet shutdown_call(int32_t argc, Janet *argv, const StreamKind &kind) {
    janet_arity(argc, 1, 2);
    Session *conn = open_session_arg(argv, 0, kind);
    if (argc > 1 && !janet_checktypes(argv[1], JANET_TFLAG_NIL | JANET_TFLAG_KEYWORD))
        janet_panicf("[%s:PARAM] %s must be a keyword or nil, got %v", kind.tag, kind.shutdown_what,
                     argv[1]);
    conn->shutting_down = true;
    return run_op(kind.hooks, Op::shutdown, janet_unwrap_abstract(argv[0]), nullptr,
                  janet_wrap_nil(), 0, -1);
}

Janet state_call(int32_t argc, const Janet *argv, const StreamKind &kind, SslState what) {
    janet_fixarity(argc, 1);
    return ssl_state(established(*session_arg(argv, 0, kind)), what);
}

Janet set_session_call(int32_t argc, Janet *argv, const StreamKind &kind) {
    janet_fixarity(argc, 2);
    Session *s = open_session_arg(argv, 0, kind);
    if (established(*s) || s->server)
        janet_panicf("[%s:PARAM] a session can only be set on a client before the handshake",
                     kind.tag);
    offer_session(s->ssl, janet_getbytes(argv, 1), kind.tag);
    return janet_wrap_true();
}

Janet handshake_time_call(int32_t argc, Janet *argv, const StreamKind &kind) {
    janet_fixarity(argc, 1);
    Session *s = session_arg(argv, 0, kind);
    return s->timed ? janet_wrap_number(s->seconds) : janet_wrap_nil();
}

} // namespace talvo::jsec
