// The jsec/tls-stream functions that make connections: contexts, client
// connections, TLS over a stream it is given, listeners and accepting.
#include "common/error.h"
#include "common/module.h"
#include "jsec/stream_args.h"
#include "jsec/tcp.h"
#include "jsec/tls_stream.h"
#include "jsec/tls_stream_parts.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace talvo::jsec {

namespace {

// The per-connection options shared by clients and servers.
struct StreamOptions {
    // In bytes; read_stream_options keeps a given size between 512 and 65536.
    int32_t buffer_size = kDefaultBuffer;
    // On by default, so that small TLS records are not held back while earlier data waits to be
    // acknowledged.
    bool nodelay = true;
    bool timing = false;
};

// Anything but a table or struct gives the defaults. That covers nil and also a context object,
// which accept and accept-loop pass here when they are given one in place of options.
// strict_buffer decides what a :buffer-size of the wrong type does: it raises for wrap and
// upgrade, while connect and the accept functions ignore it.
StreamOptions read_stream_options(Janet opts, bool strict_buffer) {
    StreamOptions o;
    if (!janet_checktypes(opts, JANET_TFLAG_DICTIONARY))
        return o;
    Janet v = option(opts, "buffer-size");
    if (janet_checktype(v, JANET_NUMBER)) {
        double d = janet_unwrap_number(v);
        // Limited while still a double, so that a number too large for int32_t never reaches the
        // cast: 100 gives 512, 1e9 gives 65536 and 1000.7 gives 1000.
        o.buffer_size = d < 512 ? 512 : d > 65536 ? 65536 : static_cast<int32_t>(d);
    } else if (!janet_checktype(v, JANET_NIL) && strict_buffer) {
        janet_panicf("[TLS:PARAM] :buffer-size must be a number, got %v", v);
    }
    v = option(opts, "tcp-nodelay");
    // Absent must be told apart from false here, because the default is true. handshake-timing
    // below needs no such test, as its default is false.
    if (!janet_checktype(v, JANET_NIL))
        o.nodelay = janet_truthy(v);
    o.timing = janet_truthy(option(opts, "handshake-timing"));
    return o;
}

// A missing argument and an explicit nil come out the same, so callers get nil or a dictionary and
// can pass either on to option.
Janet dict_arg(const Janet *argv, int32_t argc, int32_t n) {
    Janet opts = n < argc ? argv[n] : janet_wrap_nil();
    if (!janet_checktypes(opts, JANET_TFLAG_NIL | JANET_TFLAG_DICTIONARY))
        janet_panicf("[TLS:PARAM] options must be a table or struct, got %v", opts);
    return opts;
}

// The key of the server context cache: certificate, key and ALPN list; false
// when the context cannot be shared.
bool cache_key(const ContextSpec &spec, std::string &k) {
    // These settings change the context but are not part of the key, so a spec that uses any of
    // them must bypass the cache; otherwise one server could be handed another's verification or
    // security rules. A new option that affects the context has to be added either to this test or
    // to the key.
    if (spec.verify || !janet_checktype(spec.security, JANET_NIL) ||
        !janet_checktype(spec.sni, JANET_NIL) || !janet_checktype(spec.trusted_cert, JANET_NIL))
        return false;
    for (Janet v : {spec.cert, spec.key}) {
        JanetByteView b{};
        janet_bytes_view(v, &b.bytes, &b.len);
        k.append(reinterpret_cast<const char *>(b.bytes), static_cast<size_t>(b.len));
        // The zero byte marks where each value ends. Without it, certificate "ab" with key "c" and
        // certificate "a" with key "bc" would both give "abc" and share a context.
        k.push_back('\0');
    }
    unsigned char wire[4096];
    size_t n = 0;
    // The list goes in as its encoded bytes, so two equal lists held in different Janet values
    // give the same key.
    if (!janet_checktype(spec.alpn, JANET_NIL) && alpn_wire(spec.alpn, wire, sizeof wire, &n))
        k.append(reinterpret_cast<const char *>(wire), n);
    return true;
}

// A server context for spec: the most recent context built from options is
// kept and reused while the same certificate, key and ALPN list come again, so
// that sessions resume.
bool cached_server_context(const ContextSpec &spec, SSL_CTX **out, talvo::ErrorText &err) {
    static std::mutex lock; // Janet threads share the cache
    static std::string kept_key;
    static SSL_CTX *kept = nullptr;
    // Held while the context is built too, so two threads that ask for the same new context build
    // it once and the second finds it kept.
    std::lock_guard<std::mutex> held(lock);
    std::string k;
    bool cacheable = cache_key(spec, k);
    if (cacheable && kept && k == kept_key) {
        // Each caller gets a reference of its own, apart from the one the cache holds, and has to
        // release it in the end.
        SSL_CTX_up_ref(kept);
        *out = kept;
        return true;
    }
    if (!build_context(spec, out, err))
        return false;
    if (cacheable) {
        // Gives up only the cache's reference. Streams and context objects still using the old
        // context hold their own, so it lives on until the last of them lets go.
        if (kept)
            SSL_CTX_free(kept);
        // build_context left one reference, which belongs to the caller; this second one is for
        // the cache. The count is therefore 2 after a first build.
        SSL_CTX_up_ref(*out);
        kept = *out;
        kept_key = std::move(k);
    }
    return true;
}

// The server context for ctx-or-opts: a context object, or options to build one.
SslContext *server_context(Janet arg) {
    if (janet_checkabstract(arg, &context_type)) {
        auto *c = static_cast<SslContext *>(janet_unwrap_abstract(arg));
        // A context made without a certificate and key is a client context, and is refused here
        // before a handshake could fail on it.
        if (!c->ctx || !c->server)
            janet_panic("[TLS:PARAM] context cannot accept: it has no certificate and key");
        return c;
    }
    ContextSpec spec;
    read_context_spec(arg, true, spec);
    SSL_CTX *ctx = nullptr;
    talvo::ErrorText err;
    // The SSL_CTX that comes back may be shared with earlier calls, so it must not be changed here
    // for the sake of one connection.
    if (!cached_server_context(spec, &ctx, err))
        talvo::raise(err);
    return static_cast<SslContext *>(janet_unwrap_abstract(wrap_context(ctx, true)));
}

// The SSL of a client stream, with its SNI name and the name its server must
// prove, then :alpn and :session.
void start_client(TlsStream *s, Janet opts, const char *name, const char *verify_name) {
    talvo::ErrorText err;
    // Without a verify name of its own, the certificate is checked against the SNI name. This has
    // to come before client_options, which works on the SSL made here, and both must come before
    // the handshake, whose first message carries the ALPN list and the session.
    if (!attach_ssl(s, name, verify_name ? verify_name : name, err))
        talvo::raise(err);
    client_options(s->ssl, opts, "TLS");
}

TALVO_FN(cfun_jsec_tls_stream_new_context, "(tls-stream/new-context &opt opts)",
         "Makes a TLS context to share between connections. With :cert and :key (PEM "
         "data or file paths) it can accept connections (server options :alpn :security "
         ":sni); otherwise it is a client context (:verify :trusted-cert :security :alpn). "
         "A client context verifies servers against the CA file named by SSL_CERT_FILE "
         "when it is made.") {
    janet_arity(argc, 0, 1);
    return new_context_value(argc > 0 ? argv[0] : janet_wrap_nil(), false);
}

TALVO_FN(cfun_jsec_tls_stream_set_ocsp_response, "(tls-stream/set-ocsp-response ctx der)",
         "Sets the OCSP response (DER bytes) that server context ctx staples to its "
         "certificate for clients that ask for its status. Returns true.") {
    return set_ocsp_response(argc, argv);
}

TALVO_FN(cfun_jsec_tls_stream_trust_cert, "(tls-stream/trust-cert ctx pem)",
         "Adds the PEM certificate(s) to what context ctx trusts, for connections made "
         "with it afterwards. Returns true.") {
    return trust_cert(argc, argv);
}

TALVO_FN(cfun_jsec_tls_stream_connect, "(tls-stream/connect host port &opt opts)",
         "Opens a TLS client connection to host and port (a number or string); host :unix "
         "connects to the Unix socket at path port. Returns once the TCP connection stands; "
         "the handshake happens on the first read or write. The server is verified against "
         "the CA file named by SSL_CERT_FILE and checked to be host (or :verify-hostname), "
         "a name its certificate's subjectAltName must hold; SNI names :hostname (default "
         "host). Options: :verify :hostname :verify-hostname :context :session :alpn :cert "
         ":key :trusted-cert :security :buffer-size :tcp-nodelay :handshake-timing.") {
    janet_arity(argc, 2, 3);
    Janet opts = dict_arg(argv, argc, 2);
    bool is_unix = janet_keyeq(argv[0], "unix");
    // For a Unix socket "localhost" is never connected to, since open_socket gets a null host; it
    // only stands in as the default name for SNI and the certificate check.
    const char *host = is_unix ? "localhost" : janet_getcstring(argv, 0);
    char portbuf[32];
    // May point into portbuf, so it is good only within this call. For a Unix socket the second
    // argument is the path and not a port.
    const char *port =
        is_unix ? janet_getcstring(argv, 1) : port_arg(argv, 1, portbuf, sizeof portbuf);
    const char *name = string_option(opts, "hostname", "TLS");
    const char *verify_name = string_option(opts, "verify-hostname", "TLS");
    // All options are read before the socket is opened, so a bad one raises while there is still
    // no descriptor.
    StreamOptions so = read_stream_options(opts, false);

    TlsStream *s = new_tls_stream();
    s->buffer_size = so.buffer_size;
    s->timing = so.timing;
    s->ctx = connection_context(option(opts, "context"), opts, false, false, "TLS");
    talvo::ErrorText err;
    bool connected = false;
    if (!open_socket(is_unix ? nullptr : host, port, is_unix, &s->fd, &connected, err))
        talvo::raise(err);
    // Set as soon as fd holds an open socket. From here on an error may raise freely, because
    // collecting the stream object closes the descriptor.
    s->owns_fd = true;
    // TCP_NODELAY is an option of TCP alone, so Unix sockets skip it.
    if (!is_unix)
        set_nodelay(s->fd, so.nodelay);
    attach_owned_transport(s);
    start_client(s, opts, name ? name : host, verify_name);
    // A connection that stands at once, as is usual for a Unix socket, needs no wait. Otherwise
    // Op::connect lets the fiber wait on the event loop and ends with the same stream as its
    // value.
    if (connected)
        return janet_wrap_abstract(s);
    return run_op(&kTlsHooks, Op::connect, s, nullptr, janet_wrap_abstract(s), 0, -1);
}

// The role and names of a wrap: a client when given a host name, or options
// without both :cert and :key, or a context with options whose :hostname is a
// string; a server otherwise.
struct WrapForm {
    bool server = false;
    Janet ctxv = janet_wrap_nil();
    Janet opts = janet_wrap_nil();
    const char *name = nullptr;
};

WrapForm wrap_form(int32_t argc, Janet *argv) {
    WrapForm w;
    // Missing arguments become nil, so the forms below can be told apart by type alone, without
    // looking at argc again.
    Janet a1 = argc > 1 ? argv[1] : janet_wrap_nil();
    Janet a2 = argc > 2 ? argv[2] : janet_wrap_nil();
    Janet a3 = argc > 3 ? argv[3] : janet_wrap_nil();
    if (janet_checktype(a1, JANET_STRING)) {
        w.name = janet_getcstring(argv, 1);
        w.opts = a2;
    } else if (janet_checkabstract(a1, &context_type)) {
        w.ctxv = a1;
        if (janet_checktype(a2, JANET_STRING)) {
            w.name = janet_getcstring(argv, 2);
            w.opts = a3;
        } else {
            w.opts = a2;
            // With a context the role hangs on :hostname alone: (wrap s ctx) and (wrap s ctx
            // {:alpn a}) are servers, (wrap s ctx {:hostname "h"}) is a client. Whether the
            // context suits that role is checked later.
            w.server = !janet_checktype(option(w.opts, "hostname"), JANET_STRING);
        }
    } else if (janet_checktypes(a1, JANET_TFLAG_DICTIONARY)) {
        w.opts = a1;
        // Both must be given: :cert without :key still makes a client. With both it is a server
        // even if :hostname is there too, so a client that presents a certificate has to use the
        // form with a host name or the one with a context.
        w.server = !janet_checktype(option(w.opts, "cert"), JANET_NIL) &&
                   !janet_checktype(option(w.opts, "key"), JANET_NIL);
    } else if (!janet_checktype(a1, JANET_NIL)) {
        janet_panicf("[TLS:PARAM] expected a host name, options or a context, got %v", a1);
    }
    // One check for all the forms, since w.opts may by now hold the second, third or fourth
    // argument.
    if (!janet_checktypes(w.opts, JANET_TFLAG_NIL | JANET_TFLAG_DICTIONARY))
        janet_panicf("[TLS:PARAM] options must be a table or struct, got %v", w.opts);
    return w;
}

// wrap and upgrade: a TLS stream over an open core stream, handshaken at once.
Janet wrap_stream(int32_t argc, Janet *argv) {
    janet_arity(argc, 1, 4);
    if (janet_checktype(argv[0], JANET_NIL))
        janet_panic("[TLS:PARAM] a transport stream is needed");
    JanetStream *t = transport_arg(argv, 0, "TLS");
    WrapForm w = wrap_form(argc, argv);
    const char *verify_name = nullptr;
    if (!w.server) {
        // A name given as an argument wins over :hostname. Servers skip both names, as they have
        // no peer name to send or check.
        if (!w.name)
            w.name = string_option(w.opts, "hostname", "TLS");
        verify_name = string_option(w.opts, "verify-hostname", "TLS");
    }
    StreamOptions so = read_stream_options(w.opts, true);
    // Made before the stream object, so bad server options raise before anything has been attached
    // to the caller's stream. A context argument takes precedence over building one from the
    // options.
    SslContext *sctx =
        w.server ? server_context(janet_checktype(w.ctxv, JANET_NIL) ? w.opts : w.ctxv) : nullptr;
    TlsStream *s = new_tls_stream();
    s->server = w.server;
    s->buffer_size = so.buffer_size;
    s->timing = so.timing;
    s->fd = static_cast<int>(t->handle);
    // The descriptor still belongs to the core stream, so releasing the TLS stream must not close
    // it. For the same reason t itself becomes the transport and attach_owned_transport is not
    // called.
    s->owns_fd = false;
    s->transport = t;
    if (w.server) {
        // The stream takes its own reference, because the context object may be collected while
        // the connection is still in use.
        SSL_CTX_up_ref(sctx->ctx);
        s->ctx = sctx->ctx;
    } else {
        s->ctx = connection_context(janet_checktype(w.ctxv, JANET_NIL) ? option(w.opts, "context")
                                                                       : w.ctxv,
                                    w.opts, false, false, "TLS");
    }
    // A core stream can also be a pipe, which has no such option. A false :tcp-nodelay leaves the
    // socket as the caller set it up, whereas connect sets the option either way.
    if ((t->flags & JANET_STREAM_SOCKET) && so.nodelay)
        set_nodelay(s->fd, true);
    if (w.server) {
        talvo::ErrorText err;
        if (!attach_ssl(s, nullptr, nullptr, err))
            talvo::raise(err);
    } else {
        start_client(s, w.opts, w.name, verify_name);
    }
    // The handshake runs before this returns, unlike after connect and accept, where the first
    // read or write does it.
    return run_op(&kTlsHooks, Op::handshake, s, nullptr, janet_wrap_abstract(s), 0, -1);
}

TALVO_FN(cfun_jsec_tls_stream_wrap, "(tls-stream/wrap stream &opt config options)",
         "Starts TLS over an open stream (from net/connect or net/accept) and does the "
         "handshake at once, so verification errors raise here. Forms: (wrap s \"host\" "
         "opts) and (wrap s {:hostname \"host\" ...}) are clients; (wrap s {:cert c :key k "
         "...}) and (wrap s ctx opts) are servers; (wrap s ctx \"host\" opts) is a client "
         "with a context. A client that verifies its server needs a host name to check the "
         "certificate against (the form's, :hostname or :verify-hostname): without one it "
         "raises \"a host name is needed to verify the server\" (or give :verify false). A "
         "server may ask for a client certificate with :verify, checked against :ca or "
         ":trusted-cert. The TLS stream takes over the stream.") {
    return wrap_stream(argc, argv);
}

TALVO_FN(cfun_jsec_tls_stream_upgrade, "(tls-stream/upgrade stream &opt config options)",
         "The same as wrap, for STARTTLS-style upgrades of a plain connection.") {
    return wrap_stream(argc, argv);
}

TALVO_FN(cfun_jsec_tls_stream_listen, "(tls-stream/listen host port &opt opts)",
         "Opens a plain listening socket on host and port (host :unix listens on the Unix "
         "socket path port; a leading @ names an abstract socket). Returns a core stream for "
         "accept or accept-loop. Sets SO_REUSEADDR and SO_REUSEPORT; :backlog (default "
         "1024, 1 to 65535) sets the queue length.") {
    janet_arity(argc, 2, 3);
    Janet opts = dict_arg(argv, argc, 2);
    int backlog = 1024;
    Janet b = option(opts, "backlog");
    if (janet_checktype(b, JANET_NUMBER)) {
        double d = janet_unwrap_number(b);
        // Limited before the cast, as for the buffer size: 0 gives 1 and 100000 gives 65535. A
        // value that is not a number leaves 1024.
        backlog = d < 1 ? 1 : d > 65535 ? 65535 : static_cast<int>(d);
    }
    if (janet_keyeq(argv[0], "unix")) {
        // An old socket file from an earlier run is removed; any other file is not
        // touched, so a path mistake cannot delete data.
        const char *path = janet_getcstring(argv, 1);
        struct stat st {};
        // Binding to a path fails while a file is there, even a stale socket. lstat does not
        // follow links, so a symbolic link that leads to a socket is not taken for one and stays.
        // Abstract names have no file to remove.
        if (path[0] != '@' && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(path);
    }
    // Janet's own net/listen does the binding and wraps the socket for the event loop, so the
    // listener is an ordinary core stream. It is looked up at run time because a Janet built
    // without networking lacks it.
    Janet listen_fn = janet_resolve_core("net/listen");
    if (!janet_checktype(listen_fn, JANET_CFUNCTION))
        janet_panic("[TLS:RESOURCE] net/listen is not available");
    Janet args[2] = {argv[0], argv[1]};
    char portbuf[32];
    // Only a number is converted to text, so 8443 becomes "8443"; a string, or the path of a Unix
    // socket, goes on as it is.
    if (janet_checktype(args[1], JANET_NUMBER))
        args[1] = janet_cstringv(port_arg(argv, 1, portbuf, sizeof portbuf));
    Janet lv = janet_unwrap_cfunction(listen_fn)(2, args);
    auto *t = static_cast<JanetStream *>(janet_getabstract(&lv, 0, &janet_stream_type));
    // The socket is listening already. Calling listen again only changes the length of its queue,
    // for which net/listen has no argument.
    if (listen(t->handle, backlog) != 0)
        janet_panicf("[TLS:SOCKET] could not listen: %s", std::strerror(errno));
    return lv;
}

// Fills in all but the context and the handler, which start as null. The caller must set the
// context before tls_accept; a handler left null means that a single connection is accepted.
AcceptSpec accept_spec(JanetStream *listener, Janet ctx_or_opts) {
    StreamOptions so = read_stream_options(ctx_or_opts, false);
    AcceptSpec spec{};
    spec.listener = listener;
    spec.buffer_size = so.buffer_size;
    spec.nodelay = so.nodelay;
    spec.timing = so.timing;
    return spec;
}

TALVO_FN(cfun_jsec_tls_stream_accept, "(tls-stream/accept listener ctx-or-opts &opt timeout)",
         "Waits for one connection on listener and returns it as a server TLS stream, with "
         "a context or server options (:cert :key :alpn :security ...). The handshake "
         "happens on the first read or write.") {
    janet_arity(argc, 2, 3);
    auto *listener = static_cast<JanetStream *>(janet_getabstract(argv, 0, &janet_stream_type));
    if (listener->flags & JANET_STREAM_CLOSED)
        janet_panic("[TLS:IO] listener is closed");
    AcceptSpec spec = accept_spec(listener, argv[1]);
    // Read before server_context, so a bad timeout raises before a context is built or the cached
    // one replaced.
    double timeout = timeout_arg(argv, argc, 2, "TLS");
    spec.context = server_context(argv[1]);
    return tls_accept(spec, timeout);
}

TALVO_FN(cfun_jsec_tls_stream_accept_loop, "(tls-stream/accept-loop listener ctx-or-opts handler)",
         "Accepts connections on listener until it closes, calling (handler stream) in a new "
         "fiber for each, with a server TLS stream. Returns the listener once it is closed.") {
    janet_fixarity(argc, 3);
    auto *listener = static_cast<JanetStream *>(janet_getabstract(argv, 0, &janet_stream_type));
    if (listener->flags & JANET_STREAM_CLOSED)
        return argv[0]; // closed before the loop began: it is over already
    JanetFunction *handler = janet_getfunction(argv, 2);
    // The handler is called with exactly one argument. (fn [s]), (fn [s &opt x]) and (fn [& xs])
    // pass; (fn [a b]) needs too many and (fn []) takes too few. Checking now shows the mistake at
    // once and not in a fiber when the first client connects.
    if (handler->def->min_arity > 1 ||
        (!(handler->def->flags & JANET_FUNCDEF_FLAG_VARARG) && handler->def->max_arity < 1))
        janet_panic("[TLS:PARAM] handler must take one argument");
    AcceptSpec spec = accept_spec(listener, argv[1]);
    spec.context = server_context(argv[1]);
    spec.handler = handler;
    // The loop has no time limit and ends only when the listener closes, so no timeout is passed.
    return tls_accept(spec, -1);
}

} // namespace

// These functions make streams or act on listeners and contexts, so they are registered only as
// module functions and have no entry in the stream's method table.
void jsec_tls_stream_register_open(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("new-context", cfun_jsec_tls_stream_new_context),
        TALVO_REG("connect", cfun_jsec_tls_stream_connect),
        TALVO_REG("wrap", cfun_jsec_tls_stream_wrap),
        TALVO_REG("upgrade", cfun_jsec_tls_stream_upgrade),
        TALVO_REG("listen", cfun_jsec_tls_stream_listen),
        TALVO_REG("accept", cfun_jsec_tls_stream_accept),
        TALVO_REG("accept-loop", cfun_jsec_tls_stream_accept_loop),
        TALVO_REG("trust-cert", cfun_jsec_tls_stream_trust_cert),
        TALVO_REG("set-ocsp-response", cfun_jsec_tls_stream_set_ocsp_response),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "tls-stream", regs);
}

} // namespace talvo::jsec
