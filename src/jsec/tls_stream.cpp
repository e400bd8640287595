// The jsec/tls-stream module: TLS client and server connections on Janet's
// event loop. This file holds the stream type and the functions on an open
// stream; tls_stream_open.cpp makes streams. See tls_stream.h for how a
// connection object lives and dies and how its operations wait.
#include "common/error.h"
#include "common/module.h"
#include "jsec/methods.h"
#include "jsec/ssl_error.h"
#include "jsec/stream_args.h"
#include "jsec/sockets.h"
#include "jsec/tls_stream.h"
#include "jsec/tls_stream_parts.h"

namespace talvo::jsec {

namespace {

// Collection goes to release_stream and not to close_tls, so a stream that is dropped without a
// close sends no close_notify. Janet treats a result other than 0 as a failed finalizer.
int tls_gc(void *p, size_t) {
    release_stream(static_cast<TlsStream *>(p));
    return 0;
}

// Keeps the transport alive for as long as the stream object is reachable. This matters most for a
// wrapped stream, whose core stream the caller may no longer hold: if that were collected, its own
// finalizer would close the descriptor under the TLS connection. A closed stream has no transport
// to mark.
int tls_mark(void *p, size_t) {
    auto *s = static_cast<TlsStream *>(p);
    if (s->transport)
        janet_mark(janet_wrap_abstract(s->transport));
    return 0;
}

// An open stream on descriptor 7 prints as [fd=7]; a closed one as [fd=-1 closed], since closing
// sets fd to -1.
void tls_tostring(void *p, JanetBuffer *buffer) {
    auto *s = static_cast<TlsStream *>(p);
    janet_formatb(buffer, "[fd=%d%s]", s->fd, s->closed ? " closed" : "");
}

// Goes through TlsStream first so that the compiler converts to the base class properly. A cast
// straight from void* to Session would assume that both start at the same address.
Session *session_of(void *p) {
    return static_cast<TlsStream *>(p);
}

// What the calls shared between stream kinds need to know about this one: its type, how to reach
// its Session, the prefix and texts of its errors, its operation hooks and its close function.
// Nearly every binding below passes it on, so a change here reaches them all.
const StreamKind kTls = {&tls_stream_type, session_of, "TLS", "[TLS:IO] stream is closed",
                         &kTlsHooks,       close_tls,  true,  kBufferCap,
                         nullptr,          "how"};

// For the bindings that need the stream itself and not a shared call. The cast down to TlsStream
// relies on open_session_arg accepting only the type named in kTls.
TlsStream *stream_arg(const Janet *argv, int32_t n) {
    return static_cast<TlsStream *>(open_session_arg(argv, n, kTls));
}

// Bridges the two ways of failing: socket_address reports through err, and this turns that into a
// Janet error. With peer set it asks for the far end, otherwise for the local one.
Janet address_arg(int fd, bool peer) {
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    if (!socket_address(fd, peer, "TLS", &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_tls_stream_read, "(tls-stream/read stream n &opt buf timeout)",
         "Reads up to n bytes (or everything until the end, when n is :all) from a TLS "
         "stream, waiting for at least one. Appends to buf (a new buffer by default) and "
         "returns it, or nil at the end of the stream. A timeout in seconds (or a table "
         "with :timeout) raises \"timeout\" when it passes first. A read that could take "
         "buf past 2147483647 bytes raises at once, and :all raises when it gets there.") {
    // Read and chunk differ only in this last argument: false lets the call end with whatever has
    // arrived, true makes it go on until n bytes are there or the stream ends.
    return read_call(argc, argv, kTls, false);
}

TALVO_FN(cfun_jsec_tls_stream_chunk, "(tls-stream/chunk stream n &opt buf timeout)",
         "Reads exactly n bytes from a TLS stream, or fewer when the stream ends first. "
         "Appends to buf (a new buffer by default) and returns it, or nil when the stream "
         "ended before any byte. A timeout and the bound of buf work as for read.") {
    return read_call(argc, argv, kTls, true);
}

TALVO_FN(cfun_jsec_tls_stream_write, "(tls-stream/write stream data &opt timeout)",
         "Writes all of data (a string or buffer) to a TLS stream, doing the handshake "
         "first if it has not happened. Returns nil; raises on failure.") {
    return write_call(argc, argv, kTls);
}

TALVO_FN(cfun_jsec_tls_stream_close, "(tls-stream/close stream &opt force)",
         "Closes a TLS stream: sends close_notify (skipped when force is given and not "
         "nil), closes the socket and cancels fibers waiting on the stream with \"stream "
         "closed\". Closing a closed stream does nothing.") {
    // A second close must do nothing, so looking at the argument is left to close_call and not
    // done here first.
    return close_call(argc, argv, kTls);
}

TALVO_FN(cfun_jsec_tls_stream_shutdown, "(tls-stream/shutdown stream &opt how)",
         "Ends the TLS session (sends close_notify) and leaves the socket open. Writing "
         "afterwards raises. how must be a keyword or nil.") {
    return shutdown_call(argc, argv, kTls);
}

TALVO_FN(cfun_jsec_tls_stream_localname, "(tls-stream/localname stream)",
         "The local address of a TLS stream or a listener: [host port], or the path of a "
         "Unix socket.") {
    janet_fixarity(argc, 1);
    // A listener is a plain core stream and not a TLS stream, so that type is tried first.
    // janet_checkabstract gives null for any other value, which then goes to stream_arg to be
    // accepted as a TLS stream or refused.
    if (auto *t = static_cast<JanetStream *>(janet_checkabstract(argv[0], &janet_stream_type)))
        return address_arg(static_cast<int>(t->handle), false);
    return address_arg(stream_arg(argv, 0)->fd, false);
}

TALVO_FN(cfun_jsec_tls_stream_peername, "(tls-stream/peername stream)",
         "The peer's address of a TLS stream: [host port], or the path of a Unix socket.") {
    janet_fixarity(argc, 1);
    // Unlike localname, this takes only a TLS stream, as a listening socket has no peer.
    return address_arg(stream_arg(argv, 0)->fd, true);
}

TALVO_FN(cfun_jsec_tls_stream_session_reused_p, "(tls-stream/session-reused? stream)",
         TALVO_JSEC_DOC_SESSION_REUSED) {
    // The bindings that report on the connection share state_call, and the SslState value picks
    // the fact to return. A new one needs a value there and an entry in both tables below.
    return state_call(argc, argv, kTls, SslState::session_reused);
}

TALVO_FN(cfun_jsec_tls_stream_get_session, "(tls-stream/get-session stream)",
         "The session of a TLS stream as DER bytes, to pass as :session to a later "
         "connect; nil before the handshake.") {
    return state_call(argc, argv, kTls, SslState::session);
}

TALVO_FN(cfun_jsec_tls_stream_set_session, "(tls-stream/set-session stream bytes)",
         "Offers a session (DER bytes from get-session) for resumption. Raises after the "
         "handshake or when the bytes do not decode.") {
    // A client offers its session in the first handshake message, so one given after the handshake
    // would come too late to be used.
    return set_session_call(argc, argv, kTls);
}

TALVO_FN(cfun_jsec_tls_stream_renegotiate, "(tls-stream/renegotiate stream)",
         "Renegotiation is disabled on every context made here, so this always raises.") {
    janet_fixarity(argc, 1);
    // The result is not needed; the call is there so that a wrong argument raises its own error
    // before the general refusal below.
    stream_arg(argv, 0);
    janet_panic("[TLS:SSL] renegotiation is disabled");
}

TALVO_FN(cfun_jsec_tls_stream_key_update, "(tls-stream/key-update stream)",
         "Asks for new traffic keys (TLS 1.3 only); they are sent with the next write. "
         "Returns :ok.") {
    janet_fixarity(argc, 1);
    SSL *ssl = established(*stream_arg(argv, 0));
    // The null test has to come first, since SSL_version needs a real SSL. TLS 1.2 and older have
    // no key update message, so they are turned away here with a clear text.
    if (!ssl || SSL_version(ssl) != TLS1_3_VERSION)
        janet_panic("[TLS:SSL] key update needs a TLS 1.3 connection");
    // REQUESTED makes the peer change its sending keys as well; otherwise only the keys for this
    // side's writes would change. The call only schedules the message.
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1)
        raise_ssl_error("[TLS:SSL] key update failed");
    return janet_ckeywordv("ok");
}

TALVO_FN(cfun_jsec_tls_stream_get_version, "(tls-stream/get-version stream)",
         "The protocol version, such as \"TLSv1.3\"; nil before the handshake.") {
    return state_call(argc, argv, kTls, SslState::version);
}

TALVO_FN(cfun_jsec_tls_stream_get_cipher, "(tls-stream/get-cipher stream)", TALVO_JSEC_DOC_CIPHER) {
    return state_call(argc, argv, kTls, SslState::cipher);
}

TALVO_FN(cfun_jsec_tls_stream_get_cipher_bits, "(tls-stream/get-cipher-bits stream)",
         TALVO_JSEC_DOC_CIPHER_BITS) {
    return state_call(argc, argv, kTls, SslState::cipher_bits);
}

TALVO_FN(cfun_jsec_tls_stream_get_connection_info, "(tls-stream/get-connection-info stream)",
         TALVO_JSEC_DOC_CONNECTION_INFO) {
    return state_call(argc, argv, kTls, SslState::connection_info);
}

TALVO_FN(cfun_jsec_tls_stream_get_handshake_time, "(tls-stream/get-handshake-time stream)",
         "Seconds the handshake took, as a float; nil unless the stream was made with "
         ":handshake-timing and the handshake is done.") {
    return handshake_time_call(argc, argv, kTls);
}

// The methods reached through the stream value, as in (:read s 10). Some names are shorter than
// those of the module functions: (:version s) is tls-stream/get-version and (:session s) is
// tls-stream/get-session. The null pair ends the table, and it must stay last.
const JanetMethod kStreamMethods[] = {
    {"read", cfun_jsec_tls_stream_read},
    {"chunk", cfun_jsec_tls_stream_chunk},
    {"write", cfun_jsec_tls_stream_write},
    {"close", cfun_jsec_tls_stream_close},
    {"shutdown", cfun_jsec_tls_stream_shutdown},
    {"localname", cfun_jsec_tls_stream_localname},
    {"peername", cfun_jsec_tls_stream_peername},
    {"session-reused?", cfun_jsec_tls_stream_session_reused_p},
    {"session", cfun_jsec_tls_stream_get_session},
    {"set-session", cfun_jsec_tls_stream_set_session},
    {"version", cfun_jsec_tls_stream_get_version},
    {"cipher", cfun_jsec_tls_stream_get_cipher},
    {"cipher-bits", cfun_jsec_tls_stream_get_cipher_bits},
    {"connection-info", cfun_jsec_tls_stream_get_connection_info},
    {"handshake-time", cfun_jsec_tls_stream_get_handshake_time},
    {"renegotiate", cfun_jsec_tls_stream_renegotiate},
    {"key-update", cfun_jsec_tls_stream_key_update},
    {nullptr, nullptr},
};

} // namespace

// The slots are positional, so their order must follow Janet's struct. The empty ones have
// effects: without put, fields cannot be assigned; without marshal and unmarshal, a stream cannot
// be serialized; without compare and hash, two streams are equal only when they are the same
// object. JANET_ATEND_NEXT fills the slots after next with null.
const JanetAbstractType tls_stream_type = {"jsec/tls-stream",
                                           tls_gc,
                                           tls_mark,
                                           method_get<kStreamMethods>,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           tls_tostring,
                                           nullptr,
                                           nullptr,
                                           method_next<kStreamMethods>,
                                           JANET_ATEND_NEXT};

// Adds the functions that work on an open stream, under the same prefix as those of
// jsec_tls_stream_register_open. This list and kStreamMethods are separate, so a function added to
// one is not reachable the other way until it is added to both.
void jsec_tls_stream_register_io(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("read", cfun_jsec_tls_stream_read),
        TALVO_REG("chunk", cfun_jsec_tls_stream_chunk),
        TALVO_REG("write", cfun_jsec_tls_stream_write),
        TALVO_REG("close", cfun_jsec_tls_stream_close),
        TALVO_REG("shutdown", cfun_jsec_tls_stream_shutdown),
        TALVO_REG("localname", cfun_jsec_tls_stream_localname),
        TALVO_REG("peername", cfun_jsec_tls_stream_peername),
        TALVO_REG("session-reused?", cfun_jsec_tls_stream_session_reused_p),
        TALVO_REG("get-session", cfun_jsec_tls_stream_get_session),
        TALVO_REG("set-session", cfun_jsec_tls_stream_set_session),
        TALVO_REG("renegotiate", cfun_jsec_tls_stream_renegotiate),
        TALVO_REG("key-update", cfun_jsec_tls_stream_key_update),
        TALVO_REG("get-version", cfun_jsec_tls_stream_get_version),
        TALVO_REG("get-cipher", cfun_jsec_tls_stream_get_cipher),
        TALVO_REG("get-cipher-bits", cfun_jsec_tls_stream_get_cipher_bits),
        TALVO_REG("get-connection-info", cfun_jsec_tls_stream_get_connection_info),
        TALVO_REG("get-handshake-time", cfun_jsec_tls_stream_get_handshake_time),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "tls-stream", regs);
}

} // namespace talvo::jsec

// The symbol spells the module name jsec/tls-stream, with the characters a C name cannot hold
// written as their ASCII codes: / is 47 and - is 45.
extern "C" void janet_module_entry_jsec_47_tls_45_stream(JanetTable *env) {
    talvo::jsec::register_context_type();
    // Janet panics when a second type is registered under a name already taken, so the lookup lets
    // this entry run more than once in the same VM.
    if (janet_get_abstract_type(janet_csymbolv(talvo::jsec::tls_stream_type.name)) == nullptr)
        janet_register_abstract_type(&talvo::jsec::tls_stream_type);
    // Comes before the functions are registered, so the key log is set up before a script can use
    // them to make a connection.
    talvo::jsec::open_keylog_from_env();
    talvo::jsec::jsec_tls_stream_register_open(env);
    talvo::jsec::jsec_tls_stream_register_io(env);
}
