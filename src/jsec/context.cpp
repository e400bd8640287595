/*
 * Wraps an SSL_CTX in a Janet abstract value and supplies connections with a context. Options are
 * read into a ContextSpec and checked, build_context makes the SSL_CTX from it, and the result
 * goes either to a connection or into a value that the garbage collector releases. Reference
 * counts tie the two together: a connection that uses an existing value takes a reference of its
 * own, so either may go first. Functions here raise Janet errors on bad arguments.
 */
#include "jsec/context.h"

#include "jsec/methods.h"

#include <initializer_list>

namespace talvo::jsec {

namespace {

// Drops the value's own reference. Connections made from it hold theirs, so the SSL_CTX lives on
// until the last one is released.
int context_gc(void *p, size_t) {
    auto *c = static_cast<SslContext *>(p);
    if (c->ctx) {
        SSL_CTX_free(c->ctx);
        c->ctx = nullptr;
    }
    return 0;
}

// The null entry ends the table, which is walked without a length.
const JanetMethod context_methods[] = {
    {"trust-cert", trust_cert},
    {nullptr, nullptr},
};

} // namespace

// The entries are positional: after the name come gc, gcmark, get, put, marshal, unmarshal,
// tostring, compare, hash and next. One null too many or too few would put method_next in the
// wrong slot.
const JanetAbstractType context_type = {"jsec/ssl-context",
                                        context_gc,
                                        nullptr,
                                        method_get<context_methods>,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        method_next<context_methods>,
                                        JANET_ATEND_NEXT};

// A name already registered is left alone, so more than one module can call this.
void register_context_type() {
    if (janet_get_abstract_type(janet_csymbolv(context_type.name)) == nullptr)
        janet_register_abstract_type(&context_type);
}

// Takes over the caller's reference to ctx, which context_gc later releases. janet_abstract does
// not clear its memory, so the fields have to be set here before the value is handed out.
Janet wrap_context(SSL_CTX *ctx, bool server, bool datagram) {
    auto *c = static_cast<SslContext *>(janet_abstract(&context_type, sizeof(SslContext)));
    c->ctx = ctx;
    c->server = server;
    c->datagram = datagram;
    return janet_wrap_abstract(c);
}

SslContext *get_context(const Janet *argv, int32_t n) {
    auto *c = static_cast<SslContext *>(janet_getabstract(argv, n, &context_type));
    if (!c->ctx)
        janet_panic("[TLS:PARAM] context is not usable");
    return c;
}

// Changes the SSL_CTX that the value shares with its connections, not a copy of it.
Janet trust_cert(int32_t argc, Janet *argv) {
    janet_fixarity(argc, 2);
    SslContext *c = get_context(argv, 0);
    JanetByteView pem = janet_getbytes(argv, 1);
    talvo::ErrorText err;
    if (!trust_pem(c->ctx, pem, err))
        talvo::raise(err);
    return janet_wrap_true();
}

Janet set_ocsp_response(int32_t argc, Janet *argv) {
    janet_fixarity(argc, 2);
    SslContext *c = get_context(argv, 0);
    if (!c->server)
        janet_panic("[TLS:PARAM] only a server context staples OCSP responses");
    JanetByteView der = janet_getbytes(argv, 1);
    talvo::ErrorText err;
    if (!staple_ocsp(c->ctx, der, err))
        talvo::raise(err);
    return janet_wrap_true();
}

void read_context_spec(Janet opts, bool server, ContextSpec &spec) {
    // The caller's spec starts out unset, so the fields get their defaults before the early return
    // for nil options. The datagram flag is left to the caller.
    spec.server = server;
    // A client verifies its peer unless told not to, and a server does not unless told to. An
    // absent :verify keeps this; otherwise Janet's truth decides, where 0 counts as true.
    spec.verify = !server;
    spec.cert = spec.key = spec.trusted_cert = spec.client_ca = spec.alpn = spec.security =
        spec.sni = janet_wrap_nil();
    if (janet_checktype(opts, JANET_NIL))
        return;
    if (!janet_checktypes(opts, JANET_TFLAG_DICTIONARY))
        janet_panicf("[TLS:PARAM] options must be a table or struct, got %v", opts);
    Janet verify = option(opts, "verify");
    if (!janet_checktype(verify, JANET_NIL))
        spec.verify = janet_truthy(verify);
    spec.cert = option(opts, "cert");
    spec.key = option(opts, "key");
    spec.trusted_cert = option(opts, "trusted-cert");
    spec.alpn = option(opts, "alpn");
    spec.security = option(opts, "security");
    // Read for servers only; in a client's spec both stay nil.
    if (server) {
        spec.client_ca = option(opts, "ca");
        spec.sni = option(opts, "sni");
    }
    bool has_cert = !janet_checktype(spec.cert, JANET_NIL);
    bool has_key = !janet_checktype(spec.key, JANET_NIL);
    if (has_cert != has_key)
        janet_panic("[TLS:PARAM] :cert and :key must be given together");
    if (server && !has_cert)
        janet_panic("[TLS:PARAM] a server needs :cert and :key");
    for (Janet v : {spec.cert, spec.key, spec.trusted_cert, spec.client_ca}) {
        if (!janet_checktype(v, JANET_NIL) &&
            !janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
            janet_panicf("[TLS:PARAM] expected a string or buffer, got %v", v);
    }
    size_t n = 0;
    // Called without an output buffer, just to learn whether the list can be encoded, so a bad one
    // is refused before any OpenSSL object exists.
    if (!janet_checktype(spec.alpn, JANET_NIL) && !alpn_wire(spec.alpn, nullptr, 0, &n))
        janet_panic("[TLS:PARAM] invalid ALPN protocols");
    if (!janet_checktype(spec.security, JANET_NIL) &&
        !janet_checktypes(spec.security, JANET_TFLAG_DICTIONARY))
        janet_panicf("[TLS:PARAM] :security must be a table or struct, got %v", spec.security);
}

namespace {

// A new OpenSSL context made from the options (a table, struct or nil); raises
// on bad options. The caller owns the reference.
SSL_CTX *context_of_options(Janet opts, bool server, bool datagram) {
    ContextSpec spec;
    read_context_spec(opts, server, spec);
    spec.datagram = datagram;
    SSL_CTX *ctx = nullptr;
    talvo::ErrorText err;
    if (!build_context(spec, &ctx, err))
        talvo::raise(err);
    return ctx;
}

} // namespace

// Either way the caller receives one reference that it must release: a fresh context brings its
// own, and an existing one is counted up. When a context is given, opts is not read.
SSL_CTX *connection_context(Janet ctxv, Janet opts, bool server, bool datagram, const char *tag) {
    if (!janet_checktype(ctxv, JANET_NIL)) {
        // Gives null for a value of another type instead of raising, so the message below can
        // carry the caller's tag.
        auto *c = static_cast<SslContext *>(janet_checkabstract(ctxv, &context_type));
        if (!c || !c->ctx || (datagram && !c->datagram))
            janet_panicf("[%s:PARAM] :context must be a %s context, got %v", tag, tag, ctxv);
        if (server && !c->server)
            janet_panicf("[%s:PARAM] context cannot serve: it has no certificate and key", tag);
        SSL_CTX_up_ref(c->ctx);
        return c->ctx;
    }
    return context_of_options(opts, server, datagram);
}

Janet new_context_value(Janet opts, bool datagram) {
    // Either :cert or :key marks a server, so a lone :key goes on to read_context_spec as a
    // server's and is refused there for lacking its partner. Options that are not a table or
    // struct count as a client's, and that function then raises unless they are nil.
    bool server = janet_checktypes(opts, JANET_TFLAG_DICTIONARY) &&
                  (!janet_checktype(option(opts, "cert"), JANET_NIL) ||
                   !janet_checktype(option(opts, "key"), JANET_NIL));
    return wrap_context(context_of_options(opts, server, datagram), server, datagram);
}
} // namespace talvo::jsec
