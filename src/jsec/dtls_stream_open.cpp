// The jsec/dtls-stream functions that make connections and servers: contexts,
// clients over UDP or over a stream they are given, servers, and addresses.
#include "common/error.h"
#include "common/module.h"
#include "jsec/context.h"
#include "jsec/dtls_stream.h"
#include "jsec/dtls_stream_parts.h"
#include "jsec/sockets.h"
#include "jsec/stream_args.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace talvo::jsec {

namespace {

// The type test comes before the :sni look-up, so option sees only nil, a table or a struct. An
// argument left out counts as nil, and :sni raises rather than being silently ignored.
Janet opts_arg(const Janet *argv, int32_t argc, int32_t n) {
    Janet opts = n < argc ? argv[n] : janet_wrap_nil();
    if (!janet_checktypes(opts, JANET_TFLAG_NIL | JANET_TFLAG_DICTIONARY))
        janet_panicf("[DTLS:PARAM] options must be a table or struct, got %v", opts);
    if (!janet_checktype(option(opts, "sni"), JANET_NIL))
        janet_panic("[DTLS:PARAM] :sni is not supported for DTLS");
    return opts;
}

// Finishes a client or a server-side connection whose ctx and ep.fd are set:
// the mux, the SSL, the names; then does the handshake.
Janet start_client(DtlsClient *c, Janet opts, const char *host) {
    const char *name = string_option(opts, "hostname", "DTLS");
    if (!name)
        name = host;
    const char *verify_name = string_option(opts, "verify-hostname", "DTLS");
    if (!verify_name)
        verify_name = name;
    c->timing = janet_truthy(option(opts, "handshake-timing"));
    talvo::ErrorText err;
    // The descriptor must already be in ep.fd, since the mux watches it. Whatever was opened
    // before a failure is held by c, so raising here needs no clean-up: gc releases it.
    if (!mux_open(c->mux, c->ep.fd, err) || !endpoint_ssl(c->ctx, &c->ep, &c->ssl, err))
        talvo::raise(err);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A failure is no error: the family then stays 0, as new_dtls_client left it.
    if (getpeername(c->ep.fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        c->ep.addr.ss_family = peer.ss_family; // for the MTU overhead
    // The server side returns before the names and client options are applied, as they concern a
    // peer that is a server.
    if (c->server) {
        SSL_set_accept_state(c->ssl);
        // The client object is passed as the operation's value, which client_step hands back once
        // the handshake is done; that is how connect and upgrade return the connection.
        return run_op(&kDtlsHooks, Op::handshake, c, nullptr, janet_wrap_abstract(c), 0, -1);
    }
    // The role has to be chosen before the handshake starts, or OpenSSL has no state to begin
    // from.
    SSL_set_connect_state(c->ssl);
    if (!set_client_names(c->ssl, name, verify_name, "DTLS", err))
        talvo::raise(err);
    client_options(c->ssl, opts, "DTLS");
    return run_op(&kDtlsHooks, Op::handshake, c, nullptr, janet_wrap_abstract(c), 0, -1);
}

TALVO_FN(cfun_jsec_dtls_stream_new_context, "(dtls-stream/new-context &opt opts)",
         "Makes a DTLS context to share between connections: with :cert and :key (PEM "
         "data or file paths) a server context, else a client context (:verify "
         ":trusted-cert :security :alpn). A client context verifies servers against the "
         "CA file named by SSL_CERT_FILE when it is made. DTLS 1.2 at least, unless "
         ":security :min-version says :DTLS1.0.") {
    janet_arity(argc, 0, 1);
    return new_context_value(opts_arg(argv, argc, 0), true);
}

TALVO_FN(cfun_jsec_dtls_stream_connect, "(dtls-stream/connect host port &opt opts)",
         "Opens a DTLS client connection over UDP to host and port (a number or string) "
         "and does the handshake. The server is verified against the CA file named by "
         "SSL_CERT_FILE and checked to be host (or :verify-hostname), a name its "
         "certificate's subjectAltName must hold; SNI names :hostname (default host). "
         "Options: :verify :hostname :verify-hostname :context :session :alpn :cert :key "
         ":trusted-cert :security :handshake-timing. A handshake that gets no answer "
         "within 30 seconds raises.") {
    // Arguments are checked before anything is opened, so a bad host, port or option raises with
    // no socket or context to give back.
    janet_arity(argc, 2, 3);
    Janet opts = opts_arg(argv, argc, 2);
    const char *host = janet_getcstring(argv, 0);
    char portbuf[32];
    const char *port = port_arg(argv, 1, portbuf, sizeof portbuf);
    // The object is made before its context and socket, so that a step that raises later leaves
    // them with something gc can release.
    DtlsClient *c = new_dtls_client();
    c->ctx = connection_context(option(opts, "context"), opts, false, true, "DTLS");
    talvo::ErrorText err;
    if (!open_udp(host, port, false, &c->ep.fd, err))
        talvo::raise(err);
    // Marks the socket as the client's own, which makes release_client close it.
    c->owns_fd = true;
    return start_client(c, opts, host);
}

TALVO_FN(cfun_jsec_dtls_stream_upgrade, "(dtls-stream/upgrade transport &opt opts)",
         "Runs DTLS over a connected UDP stream (from net/connect with :datagram) and does "
         "the handshake: as a client, or as the server of that one peer when opts holds "
         ":cert and :key. Options as for connect (:hostname names the server). A client "
         "that verifies its server needs :hostname (or :verify-hostname) to check the "
         "certificate against: without one it raises \"a host name is needed to verify the "
         "server\" (or give :verify false). The connection takes over the stream.") {
    janet_arity(argc, 1, 2);
    JanetStream *t = transport_arg(argv, 0, "DTLS");
    Janet opts = opts_arg(argv, argc, 1);
    // The descriptor must be a datagram socket with a fixed peer. A TCP stream fails the SO_TYPE
    // test, and an unconnected UDP socket fails getpeername. The address itself is not used here;
    // start_client asks for it again.
    int type = 0;
    socklen_t tl = sizeof type;
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (getsockopt(static_cast<int>(t->handle), SOL_SOCKET, SO_TYPE, &type, &tl) != 0 ||
        type != SOCK_DGRAM ||
        getpeername(static_cast<int>(t->handle), reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
        janet_panic("[DTLS:PARAM] the transport must be a connected datagram socket");
    // Either :cert or :key is enough to choose the server role, and a :context has no say in it:
    // {:cert c} gives a server, {:verify false} or nil opts a client. The dictionary test keeps
    // nil opts from being searched.
    bool server = janet_checktypes(opts, JANET_TFLAG_DICTIONARY) &&
                  (!janet_checktype(option(opts, "cert"), JANET_NIL) ||
                   !janet_checktype(option(opts, "key"), JANET_NIL));
    DtlsClient *c = new_dtls_client();
    c->server = server;
    // This may raise on bad options. The client does not hold the stream yet, so the caller's
    // stream is left as it was.
    c->ctx = connection_context(option(opts, "context"), opts, server, true, "DTLS");
    // The descriptor is only borrowed: the Janet stream owns it, so release_client must not close
    // it as well. close_dtls closes it through transport.
    c->ep.fd = static_cast<int>(t->handle);
    c->owns_fd = false;
    c->transport = t;
    return start_client(c, opts, nullptr);
}

TALVO_FN(cfun_jsec_dtls_stream_listen, "(dtls-stream/listen host port &opt opts)",
         "Opens a DTLS server on a UDP socket bound to host and port, with :cert and :key "
         "(or a server :context) and the server options (:alpn :security :verify :ca "
         ":trusted-cert). One socket serves many peers, one session per address; an "
         "unknown address must first return a cookie, so a forged source address makes "
         "the server keep nothing. At most 1024 sessions (handshakes included) are held, "
         "of them at most 16 handshakes from one host (any port): a further one from that "
         "host goes unanswered until one of its handshakes ends. A handshake must finish "
         "within 30 seconds; when the table is full, a new session ends the oldest "
         "handshake, or else a session idle for 60 seconds. At most 256 received "
         "datagrams wait (32 per peer); more are dropped. Handshakes progress while a "
         "fiber waits in recv-from.") {
    janet_arity(argc, 2, 3);
    Janet opts = opts_arg(argv, argc, 2);
    const char *host = janet_getcstring(argv, 0);
    char portbuf[32];
    const char *port = port_arg(argv, 1, portbuf, sizeof portbuf);
    // Until new_dtls_server takes it, this context reference belongs to no object, so the failure
    // path below must free it by hand before raising, which does not return.
    SSL_CTX *ctx = connection_context(option(opts, "context"), opts, true, true, "DTLS");
    talvo::ErrorText err;
    int fd = -1;
    if (!open_udp(host, port, true, &fd, err)) {
        SSL_CTX_free(ctx);
        talvo::raise(err);
    }
    // From this call on the server object owns both fd and ctx, even when null comes back. Freeing
    // either here would release it a second time when gc collects that object.
    DtlsServer *s = new_dtls_server(fd, ctx, err);
    if (!s)
        talvo::raise(err);
    // No handshake runs here: the server is returned at once, and peers are handled when a fiber
    // calls recv-from.
    return janet_wrap_abstract(s);
}

TALVO_FN(cfun_jsec_dtls_stream_address, "(dtls-stream/address host port)",
         "The address of host (a name or an IP address) and port, for send-to.") {
    janet_fixarity(argc, 2);
    const char *host = janet_getcstring(argv, 0);
    char portbuf[32];
    const char *port = port_arg(argv, 1, portbuf, sizeof portbuf);
    addrinfo *ai = nullptr;
    talvo::ErrorText err;
    if (!resolve(host, port, SOCK_DGRAM, false, "DTLS", &ai, err))
        talvo::raise(err);
    // Only the first address found is used, so a name with several addresses yields one of them.
    // It is copied out before freeaddrinfo, which frees the memory ai_addr points to, and the
    // length is capped so that the copy stays inside ss.
    sockaddr_storage ss{};
    socklen_t len = ai->ai_addrlen <= sizeof ss ? ai->ai_addrlen : sizeof ss;
    std::memcpy(&ss, ai->ai_addr, len);
    freeaddrinfo(ai);
    return address_value(ss, len);
}

// (address-host addr) or (address-port addr).
Janet address_part(int32_t argc, Janet *argv, bool host_part) {
    janet_fixarity(argc, 1);
    // Raises for a value of another type. The buffer below has room for the longest IPv6 text with
    // its terminating zero.
    auto *a = static_cast<DtlsAddress *>(janet_getabstract(argv, 0, &dtls_address_type));
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    host_port(a->addr, host, sizeof host, &port);
    return host_part ? janet_cstringv(host) : janet_wrap_integer(port);
}

TALVO_FN(cfun_jsec_dtls_stream_address_host, "(dtls-stream/address-host addr)",
         "The host of an address, as IP address text.") {
    return address_part(argc, argv, true);
}

TALVO_FN(cfun_jsec_dtls_stream_address_port, "(dtls-stream/address-port addr)",
         "The port of an address.") {
    return address_part(argc, argv, false);
}

TALVO_FN(cfun_jsec_dtls_stream_address_p, "(dtls-stream/address? x)",
         "True when x is an address (from address or recv-from).") {
    janet_fixarity(argc, 1);
    // Unlike janet_getabstract, this check gives null instead of raising, so a value of another
    // type yields false.
    return janet_wrap_boolean(janet_checkabstract(argv[0], &dtls_address_type) != nullptr);
}

} // namespace

void jsec_dtls_stream_register_open(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("new-context", cfun_jsec_dtls_stream_new_context),
        TALVO_REG("connect", cfun_jsec_dtls_stream_connect),
        TALVO_REG("upgrade", cfun_jsec_dtls_stream_upgrade),
        TALVO_REG("listen", cfun_jsec_dtls_stream_listen),
        TALVO_REG("address", cfun_jsec_dtls_stream_address),
        TALVO_REG("address-host", cfun_jsec_dtls_stream_address_host),
        TALVO_REG("address-port", cfun_jsec_dtls_stream_address_port),
        TALVO_REG("address?", cfun_jsec_dtls_stream_address_p),
        JANET_REG_END,
    };
    // The functions are bound in env under the bare names above; the prefix goes into the names
    // Janet's registry keeps for them. JANET_REG_END must stay last, as it ends the walk over the
    // table.
    janet_cfuns_ext(env, "dtls-stream", regs);
}

} // namespace talvo::jsec
