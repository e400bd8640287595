// The jsec/dtls-stream module: DTLS clients and servers over UDP on Janet's
// event loop. This file holds the types and the functions on an open client or
// server; dtls_stream_open.cpp makes them. See dtls_stream.h for how they live
// and wait, and dtls_sessions.h for how a server keeps its peers apart.
#include "common/error.h"
#include "common/module.h"
#include "jsec/context.h"
#include "jsec/dtls_stream.h"
#include "jsec/dtls_stream_parts.h"
#include "jsec/methods.h"
#include "jsec/sockets.h"
#include "jsec/stream_args.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace talvo::jsec {

namespace {

// Runs as the finalizer, when the core stream may already have been freed in the same sweep.
// Nothing on this path may go through mux.stream; cancelling waiting fibers belongs to an explicit
// close, while both objects are still alive.
int client_gc(void *p, size_t) {
    release_client(static_cast<DtlsClient *>(p));
    return 0;
}

// The collector cannot see pointers inside an abstract's memory, so each Janet object the client
// points to must be marked here. A new Janet-owned field needs a line here too, or it could be
// freed while the client still uses it.
int client_mark(void *p, size_t) {
    auto *c = static_cast<DtlsClient *>(p);
    // The stream is null once the mux is closed, and marking a null abstract would read through a
    // null pointer.
    if (c->mux.stream)
        janet_mark(janet_wrap_abstract(c->mux.stream));
    if (c->transport)
        janet_mark(janet_wrap_abstract(c->transport));
    return 0;
}

int server_gc(void *p, size_t) {
    release_server(static_cast<DtlsServer *>(p));
    return 0;
}

// The stream is what needs marking here: the peers, the listener and the queued messages in state
// are plain C++ and OpenSSL memory without Janet values.
int server_mark(void *p, size_t) {
    auto *s = static_cast<DtlsServer *>(p);
    if (s->mux.stream)
        janet_mark(janet_wrap_abstract(s->mux.stream));
    return 0;
}

// Janet puts the type name and angle brackets around this text, so an open client on descriptor 7
// prints as <jsec/dtls-client [fd=7]>.
void client_tostring(void *p, JanetBuffer *buffer) {
    auto *c = static_cast<DtlsClient *>(p);
    janet_formatb(buffer, "[fd=%d%s]", c->ep.fd, c->closed ? " closed" : "");
}

// The peer count is the size of the session table, so sessions still in their handshake are
// counted and the stateless listener is not. A server without state shows 0, which keeps printing
// possible after a close.
void server_tostring(void *p, JanetBuffer *buffer) {
    auto *s = static_cast<DtlsServer *>(p);
    janet_formatb(buffer, "[fd=%d peers=%d%s]", s->fd,
                  s->state ? static_cast<int>(s->state->peers.size()) : 0,
                  s->closed ? " closed" : "");
}

void address_tostring(void *p, JanetBuffer *buffer) {
    auto *a = static_cast<DtlsAddress *>(p);
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    // An address that cannot be turned into text adds nothing to the buffer; printing a value
    // should not raise.
    if (!host_port(a->addr, host, sizeof host, &port))
        return;
    if (a->addr.ss_family == AF_INET6)
        janet_formatb(buffer, "[%s]:%d", host, port);
    else
        janet_formatb(buffer, "%s:%d", host, port);
}

// Orders addresses by the bytes of the key that also indexes the session table. Two separate
// address objects for one host and port therefore compare equal and act as the same key in a Janet
// table, while a different port on the same host makes a different key. The order itself is only
// bytewise.
int address_compare(void *l, void *r) {
    std::string a = addr_key(static_cast<DtlsAddress *>(l)->addr);
    std::string b = addr_key(static_cast<DtlsAddress *>(r)->addr);
    return a < b ? -1 : a > b ? 1 : 0;
}

// Hashes the same key bytes that address_compare compares. The two must stay in step: if equal
// addresses hashed differently, a table lookup with a fresh address from recv-from would miss the
// entry stored under an earlier one.
int32_t address_hash(void *p, size_t) {
    std::string k = addr_key(static_cast<DtlsAddress *>(p)->addr);
    uint32_t h = 2166136261u;
    // Bytes are taken as unsigned so that one above 127 is not sign-extended: 0xC0 must enter as
    // 192, not as 0xFFFFFFC0. The arithmetic is unsigned as well, so the multiplication wraps
    // instead of overflowing.
    for (unsigned char ch : k)
        h = (h ^ ch) * 16777619u;
    return static_cast<int32_t>(h);
}

// Goes through DtlsClient before converting to its Session base. Casting the void pointer straight
// to Session would be right only if the base lay at the very start of the object.
Session *session_of(void *p) {
    return static_cast<DtlsClient *>(p);
}

// DTLS carries no empty records, and a record at most kMaxDatagram bytes.
void check_datagram(JanetByteView view) {
    if (view.len == 0)
        janet_panic("[DTLS:PARAM] a datagram must hold at least one byte");
    // The limit itself is allowed: 16384 bytes pass and 16385 raise.
    if (static_cast<size_t>(view.len) > kMaxDatagram)
        janet_panicf("[DTLS:PARAM] a datagram holds at most %d bytes",
                     static_cast<int>(kMaxDatagram));
}

// What the shared stream calls (read_call, write_call, close_call and the others) are told about
// DTLS. The entries are matched to the fields of StreamKind by position, so their order matters.
// The kMaxDatagram entry is read_most, which recv-from also uses to bound its room check, and
// check_datagram is the same check that send-to calls directly.
const StreamKind kDtls = {&dtls_client_type, session_of, "DTLS", "[DTLS:IO] connection is closed",
                          &kDtlsHooks,       close_dtls, false,  static_cast<int32_t>(kMaxDatagram),
                          check_datagram,    "mode"};

// Callers use the result without a null test, so this relies on open_session_arg raising for
// anything but a usable DTLS client.
DtlsClient *client_arg(const Janet *argv, int32_t n) {
    return static_cast<DtlsClient *>(open_session_arg(argv, n, kDtls));
}

// Returns a server whose state is present, so callers may pass it on without testing again.
// Functions that must also accept a closed server or a client do not come through here.
DtlsServer *server_arg(const Janet *argv, int32_t n) {
    auto *s = static_cast<DtlsServer *>(janet_getabstract(argv, n, &dtls_server_type));
    if (s->closed || !s->state)
        janet_panic("[DTLS:IO] server is closed");
    return s;
}

// Turns a failed address lookup into a Janet error; peer selects the remote end of the socket
// instead of the local one.
Janet name_of(int fd, bool peer) {
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    if (!socket_address(fd, peer, "DTLS", &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_dtls_stream_read, "(dtls-stream/read client n &opt buf timeout)",
         "Reads the next datagram from a DTLS connection, waiting for one; of a datagram "
         "longer than n bytes, the rest comes with the next read. Appends to buf (a new buffer by "
         "default) and returns it, or nil once "
         "the peer has closed the session. A timeout in seconds (or a table with "
         ":timeout) raises \"timeout\" when it passes first. A read that could take buf "
         "past 2147483647 bytes raises at once.") {
    // The last argument is what separates read from chunk: false ends the call with one datagram's
    // data, true goes on until n bytes have come.
    return read_call(argc, argv, kDtls, false);
}

TALVO_FN(cfun_jsec_dtls_stream_chunk, "(dtls-stream/chunk client n &opt buf timeout)",
         "Reads datagrams from a DTLS connection until n bytes have come, or fewer when "
         "the peer closes first. Appends to buf (a new buffer by default) and returns it, "
         "or nil when the session ended before any byte. A timeout and the bound of buf "
         "work as for read.") {
    return read_call(argc, argv, kDtls, true);
}

TALVO_FN(cfun_jsec_dtls_stream_write, "(dtls-stream/write client data &opt timeout)",
         "Sends data (a string or buffer of 1 to 16384 bytes) as one datagram over a "
         "DTLS connection. Returns nil; raises on failure. Like any datagram it may be "
         "lost on the way.") {
    return write_call(argc, argv, kDtls);
}

TALVO_FN(cfun_jsec_dtls_stream_close, "(dtls-stream/close client &opt force)",
         "Closes a DTLS connection: sends close_notify (skipped when force is given and "
         "not nil), closes the socket and cancels fibers waiting on it with \"stream "
         "closed\". Closing a closed connection does nothing.") {
    return close_call(argc, argv, kDtls);
}

TALVO_FN(cfun_jsec_dtls_stream_shutdown, "(dtls-stream/shutdown client &opt mode)",
         "Ends the DTLS session (sends close_notify) and leaves the socket open. Writing "
         "afterwards raises. mode must be a keyword or nil.") {
    return shutdown_call(argc, argv, kDtls);
}

TALVO_FN(cfun_jsec_dtls_stream_version, "(dtls-stream/version client)",
         "The protocol version, such as \"DTLSv1.2\"; nil before the handshake.") {
    // The state queries from here to session share state_call and differ only in the SslState
    // value that picks the answer.
    return state_call(argc, argv, kDtls, SslState::version);
}

TALVO_FN(cfun_jsec_dtls_stream_cipher, "(dtls-stream/cipher client)", TALVO_JSEC_DOC_CIPHER) {
    return state_call(argc, argv, kDtls, SslState::cipher);
}

TALVO_FN(cfun_jsec_dtls_stream_cipher_bits, "(dtls-stream/cipher-bits client)",
         TALVO_JSEC_DOC_CIPHER_BITS) {
    return state_call(argc, argv, kDtls, SslState::cipher_bits);
}

TALVO_FN(cfun_jsec_dtls_stream_connection_info, "(dtls-stream/connection-info client)",
         TALVO_JSEC_DOC_CONNECTION_INFO) {
    return state_call(argc, argv, kDtls, SslState::connection_info);
}

TALVO_FN(cfun_jsec_dtls_stream_session_reused_p, "(dtls-stream/session-reused? client)",
         TALVO_JSEC_DOC_SESSION_REUSED) {
    return state_call(argc, argv, kDtls, SslState::session_reused);
}

TALVO_FN(cfun_jsec_dtls_stream_session, "(dtls-stream/session client)",
         "The session of a DTLS connection as DER bytes, to pass as :session to a later "
         "connect; nil before the handshake.") {
    return state_call(argc, argv, kDtls, SslState::session);
}

TALVO_FN(cfun_jsec_dtls_stream_set_session, "(dtls-stream/set-session client bytes)",
         "Offers a session (DER bytes from session) for resumption. Raises after the "
         "handshake or when the bytes do not decode. Returns true.") {
    return set_session_call(argc, argv, kDtls);
}

TALVO_FN(cfun_jsec_dtls_stream_trust_cert, "(dtls-stream/trust-cert ctx pem)",
         "Adds the PEM certificate(s) to what a DTLS context (or the context of a "
         "connection) trusts, for handshakes made with it afterwards. Returns true.") {
    janet_fixarity(argc, 2);
    // janet_checkabstract gives null for another type instead of raising, so a context falls
    // through to the plain call below. A client has to be accepted because this function is also
    // one of its methods.
    if (auto *c = static_cast<DtlsClient *>(janet_checkabstract(argv[0], &dtls_client_type))) {
        if (!c->ctx)
            janet_panic("[DTLS:IO] connection is closed");
        // trust_cert expects a context object, so the client's SSL_CTX is wrapped in a temporary
        // one. The reference is taken after the wrap, so a raise while wrapping leaves no extra
        // count behind. Without it, collecting the temporary object would release the reference
        // the client depends on.
        Janet args[2] = {wrap_context(c->ctx, c->server, true), argv[1]};
        SSL_CTX_up_ref(c->ctx); // the temporary context object holds its own reference
        return trust_cert(2, args);
    }
    return trust_cert(argc, argv);
}

TALVO_FN(cfun_jsec_dtls_stream_localname, "(dtls-stream/localname obj)",
         "The local address of a DTLS connection or server, as [host port].") {
    janet_fixarity(argc, 1);
    // The server is tried first without raising, as server_arg would reject a client. A value that
    // is neither ends up in client_arg, which reports it.
    if (auto *s = static_cast<DtlsServer *>(janet_checkabstract(argv[0], &dtls_server_type))) {
        if (s->closed || s->fd < 0)
            janet_panic("[DTLS:IO] server is closed");
        return name_of(s->fd, false);
    }
    return name_of(client_arg(argv, 0)->ep.fd, false);
}

TALVO_FN(cfun_jsec_dtls_stream_peername, "(dtls-stream/peername client)",
         "The peer's address of a DTLS connection, as [host port].") {
    // Only a client is taken: a server's single socket serves all its peers, so it has no one peer
    // to name. There the address comes from recv-from.
    janet_fixarity(argc, 1);
    return name_of(client_arg(argv, 0)->ep.fd, true);
}

TALVO_FN(cfun_jsec_dtls_stream_handshake_time, "(dtls-stream/handshake-time client)",
         "Seconds the handshake took, as a float; nil unless the connection was made with "
         ":handshake-timing.") {
    return handshake_time_call(argc, argv, kDtls);
}

TALVO_FN(cfun_jsec_dtls_stream_recv_from, "(dtls-stream/recv-from server nbytes buf &opt timeout)",
         "Waits for the next datagram any peer sends to a DTLS server, appends it (at most "
         "nbytes of it) to buf and returns the peer's address, for send-to. Handshakes "
         "with new peers happen meanwhile. A timeout in seconds (or a table with "
         ":timeout) raises \"timeout\" when it passes first. A datagram that could take "
         "buf past 2147483647 bytes raises at once.") {
    janet_arity(argc, 3, 4);
    DtlsServer *s = server_arg(argv, 0);
    int32_t n = janet_getinteger(argv, 1);
    // Zero is allowed; only a negative count is refused.
    if (n < 0)
        janet_panic("[DTLS:PARAM] nbytes must not be negative");
    JanetBuffer *buf = janet_getbuffer(argv, 2);
    double timeout = timeout_arg(argv, argc, 3, "DTLS");
    // One record never brings more than read_most bytes, so the room asked for is the smaller of
    // the two: 100 for n = 100, but 16384 for n = 100000. Checking before the wait means that a
    // buffer without room raises before any message is taken from the queue.
    check_room(buf, n < kDtls.read_most ? n : kDtls.read_most, "DTLS");
    return run_op(&kDtlsHooks, Op::recv, s, buf, janet_wrap_nil(), n, timeout);
}

TALVO_FN(cfun_jsec_dtls_stream_send_to, "(dtls-stream/send-to server addr data &opt timeout)",
         "Sends data (1 to 16384 bytes) as one datagram to the peer at addr (an "
         "address from recv-from) over its DTLS session. Returns nil; raises when no "
         "session with that address stands. Sending never waits, so timeout has no "
         "effect; like any datagram it may be lost on the way.") {
    janet_arity(argc, 3, 4);
    DtlsServer *s = server_arg(argv, 0);
    // Checked without raising so that a wrong argument gets the module's own [DTLS:PARAM] message.
    auto *a = static_cast<DtlsAddress *>(janet_checkabstract(argv[1], &dtls_address_type));
    if (!a)
        janet_panicf("[DTLS:PARAM] expected an address, got %v", argv[1]);
    // The view points into the caller's string or buffer and is not a copy. That holds because the
    // call does not yield between here and the send.
    JanetByteView view = janet_getbytes(argv, 2);
    check_datagram(view);
    // Called only for its check of the argument; the value is dropped because sending does not
    // wait.
    timeout_arg(argv, argc, 3, "DTLS");
    talvo::ErrorText err;
    if (!dtls_send_to(s, a->addr, view, err))
        talvo::raise(err);
    return janet_wrap_nil();
}

TALVO_FN(cfun_jsec_dtls_stream_close_server, "(dtls-stream/close-server server &opt force)",
         "Closes a DTLS server: sends close_notify to every peer (skipped when force is "
         "given and not nil), closes the socket and cancels a fiber waiting in recv-from "
         "with \"stream closed\". Closing a closed server does nothing.") {
    janet_arity(argc, 1, 2);
    // Not server_arg, which raises on a closed server: closing twice has to be harmless.
    auto *s = static_cast<DtlsServer *>(janet_getabstract(argv, 0, &dtls_server_type));
    // Any value but nil counts as force, even false: (close-server s) and (close-server s nil)
    // notify the peers, (close-server s true) and (close-server s false) do not.
    close_server(s, argc > 1 && !janet_checktype(argv[1], JANET_NIL));
    return janet_wrap_nil();
}

// Serves method calls such as (:read client 100) and iteration over the method names. Both walk
// the array to the null pair, so that entry must stay last. The client itself arrives as the first
// argument of each function.
const JanetMethod kClientMethods[] = {
    {"read", cfun_jsec_dtls_stream_read},
    {"chunk", cfun_jsec_dtls_stream_chunk},
    {"write", cfun_jsec_dtls_stream_write},
    {"close", cfun_jsec_dtls_stream_close},
    {"shutdown", cfun_jsec_dtls_stream_shutdown},
    {"version", cfun_jsec_dtls_stream_version},
    {"cipher", cfun_jsec_dtls_stream_cipher},
    {"cipher-bits", cfun_jsec_dtls_stream_cipher_bits},
    {"connection-info", cfun_jsec_dtls_stream_connection_info},
    {"session-reused?", cfun_jsec_dtls_stream_session_reused_p},
    {"session", cfun_jsec_dtls_stream_session},
    {"set-session", cfun_jsec_dtls_stream_set_session},
    {"localname", cfun_jsec_dtls_stream_localname},
    {"peername", cfun_jsec_dtls_stream_peername},
    {"trust-cert", cfun_jsec_dtls_stream_trust_cert},
    {"handshake-time", cfun_jsec_dtls_stream_handshake_time},
    {nullptr, nullptr},
};

// The server's close method is the function bound as close-server, so (:close x) works on clients
// and servers alike.
const JanetMethod kServerMethods[] = {
    {"recv-from", cfun_jsec_dtls_stream_recv_from},
    {"send-to", cfun_jsec_dtls_stream_send_to},
    {"close", cfun_jsec_dtls_stream_close_server},
    {"localname", cfun_jsec_dtls_stream_localname},
    {nullptr, nullptr},
};

} // namespace

// Filled by position: the null entries are put, marshal, unmarshal, compare and hash. Without the
// last two, Janet tells clients apart by identity, and without the marshal pair a client cannot be
// serialised.
const JanetAbstractType dtls_client_type = {"jsec/dtls-client",
                                            client_gc,
                                            client_mark,
                                            method_get<kClientMethods>,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            client_tostring,
                                            nullptr,
                                            nullptr,
                                            method_next<kClientMethods>,
                                            JANET_ATEND_NEXT};
const JanetAbstractType dtls_server_type = {"jsec/dtls-server",
                                            server_gc,
                                            server_mark,
                                            method_get<kServerMethods>,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            server_tostring,
                                            nullptr,
                                            nullptr,
                                            method_next<kServerMethods>,
                                            JANET_ATEND_NEXT};
// With no finalizer and no mark function, an address must stay plain data that owns no resource
// and points to no Janet value. Compare and hash are supplied together because table keys need
// both.
const JanetAbstractType dtls_address_type = {
    "jsec/dtls-address", nullptr,         nullptr,      nullptr,         nullptr, nullptr, nullptr,
    address_tostring,    address_compare, address_hash, JANET_ATEND_HASH};

void jsec_dtls_stream_register_io(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("read", cfun_jsec_dtls_stream_read),
        TALVO_REG("chunk", cfun_jsec_dtls_stream_chunk),
        TALVO_REG("write", cfun_jsec_dtls_stream_write),
        TALVO_REG("close", cfun_jsec_dtls_stream_close),
        TALVO_REG("shutdown", cfun_jsec_dtls_stream_shutdown),
        TALVO_REG("version", cfun_jsec_dtls_stream_version),
        TALVO_REG("cipher", cfun_jsec_dtls_stream_cipher),
        TALVO_REG("cipher-bits", cfun_jsec_dtls_stream_cipher_bits),
        TALVO_REG("connection-info", cfun_jsec_dtls_stream_connection_info),
        TALVO_REG("session-reused?", cfun_jsec_dtls_stream_session_reused_p),
        TALVO_REG("session", cfun_jsec_dtls_stream_session),
        TALVO_REG("set-session", cfun_jsec_dtls_stream_set_session),
        TALVO_REG("trust-cert", cfun_jsec_dtls_stream_trust_cert),
        TALVO_REG("localname", cfun_jsec_dtls_stream_localname),
        TALVO_REG("peername", cfun_jsec_dtls_stream_peername),
        TALVO_REG("handshake-time", cfun_jsec_dtls_stream_handshake_time),
        TALVO_REG("recv-from", cfun_jsec_dtls_stream_recv_from),
        TALVO_REG("send-to", cfun_jsec_dtls_stream_send_to),
        TALVO_REG("close-server", cfun_jsec_dtls_stream_close_server),
        JANET_REG_END,
    };
    // The functions are bound in env under their bare names; the prefix goes into Janet's function
    // registry, where it gives names such as dtls-stream/read in stack traces.
    janet_cfuns_ext(env, "dtls-stream", regs);
}

} // namespace talvo::jsec

// The symbol spells the module name jsec/dtls-stream with the character codes of the slash (47)
// and the hyphen (45), and C linkage keeps it unmangled so that a loader can find it by name.
extern "C" void janet_module_entry_jsec_47_dtls_45_stream(JanetTable *env) {
    using namespace talvo::jsec;
    register_context_type();
    // Janet raises when a second type is registered under a taken name. Looking each name up first
    // lets the module be loaded again in the same VM, with the earlier registration left standing.
    for (const JanetAbstractType *t : {&dtls_client_type, &dtls_server_type, &dtls_address_type})
        if (janet_get_abstract_type(janet_csymbolv(t->name)) == nullptr)
            janet_register_abstract_type(t);
    jsec_dtls_stream_register_open(env);
    jsec_dtls_stream_register_io(env);
}
