// The jsec/tls-stream module: TLS client and server connections on Janet's
// event loop. See tls_stream.h for how a connection object lives and dies.
//
// Every operation first tries its OpenSSL call at once; only when OpenSSL wants
// the socket to become readable or writable does the fiber wait, on the
// transport's read or write slot. A read and a write may wait at the same time
// from two fibers; whichever slot is free takes the second one, and the event
// loop (edge-triggered, reporting the socket's whole readiness) wakes it on any
// activity, when it simply tries again.
#include "jsec/tls_stream.h"

#include "common/error.h"
#include "common/module.h"
#include "jsec/connection.h"
#include "jsec/context.h"
#include "jsec/ssl_error.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace talvo::jsec {
namespace {

// Used as the piece size of a read to the end (:all); reads with a byte count size their pieces by
// what is still wanted.
constexpr int32_t kDefaultBuffer = 16384;
// The most room that one SSL_read_ex call is offered, whatever the caller asked for.
constexpr int32_t kReadPiece = 65536;
// The flags of a transport whose descriptor this module owns: the core stream
// neither closes it nor unregisters it from the poller (the descriptor is never
// duplicated, so closing it unregisters it), which keeps both finalisers safe in
// whichever order the collector runs them.
constexpr uint32_t kOwnedTransport = JANET_STREAM_NOT_CLOSEABLE | JANET_STREAM_NODUPS;

// A steady clock, so a change of the system time during a handshake cannot distort the measured
// duration. Only differences between two values mean anything.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Frees what the object holds and resets each field, so a second call does nothing: do_close runs
// it first and the finaliser runs it again later. The SSL goes before the descriptor, because its
// BIO still carries that descriptor's number. For a wrapped stream owns_fd is false and the
// descriptor is left to the core stream.
void release(TlsStream *s) {
    if (s->ssl) {
        SSL_free(s->ssl);
        s->ssl = nullptr;
    }
    if (s->ctx) {
        SSL_CTX_free(s->ctx);
        s->ctx = nullptr;
    }
    if (s->owns_fd && s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

// May meet an object whose setup stopped halfway. That works because new_tls_object clears every
// field and sets fd to -1 before anything can fail.
int tls_gc(void *p, size_t) {
    release(static_cast<TlsStream *>(p));
    return 0;
}

// Without this mark the collector could free the core stream while the TLS object still points to
// it.
int tls_mark(void *p, size_t) {
    auto *s = static_cast<TlsStream *>(p);
    if (s->transport)
        janet_mark(janet_wrap_abstract(s->transport));
    return 0;
}

// Declared ahead because the type table below needs both, while their bodies need the method
// table, which in turn needs the functions in between.
int tls_get(void *p, Janet key, Janet *out);
Janet tls_next(void *p, Janet key);

// After a close the descriptor is -1, so the text reads "[fd=-1 closed]".
void tls_tostring(void *p, JanetBuffer *buffer) {
    auto *s = static_cast<TlsStream *>(p);
    janet_formatb(buffer, "[fd=%d%s]", s->fd, s->closed ? " closed" : "");
}

} // namespace

const JanetAbstractType tls_stream_type = {"jsec/tls-stream", tls_gc,  tls_mark, tls_get,
                                           nullptr,           nullptr, nullptr,  tls_tostring,
                                           nullptr,           nullptr, tls_next, JANET_ATEND_NEXT};

namespace {

// ---------------------------------------------------------------------------
// Operations and their steps

enum class Op : uint8_t { handshake, read, chunk, write, shutdown, connect, accept, accept_loop };
// The two want values are no errors: the same step is to be run again once the socket is ready in
// that direction.
enum class Step : uint8_t { done, want_read, want_write, failed };

// The state of one waiting operation, owned by the event loop once the fiber
// waits (it frees it when the wait ends).
struct OpState {
    Op op;
    // Null for accept and accept_loop, which have a listener instead; code shared by all
    // operations must test it.
    TlsStream *s;
    JanetBuffer *buf;
    Janet value;  // write: the data; connect/handshake: the stream's own value
    int32_t want; // read/chunk: bytes wanted, -1 for :all
    // Bytes already read or written. It survives a wait, so the step continues where it stopped
    // and does not begin again.
    int32_t moved;
    // Set for the two accept operations; op_stream uses it to decide which stream the fiber waits
    // on.
    JanetStream *listener;
    SslContext *context; // accept: the context of accepted connections
    // Set for accept_loop alone.
    JanetFunction *handler;
    // This and the two flags below are copied into each accepted connection.
    int32_t buffer_size;
    bool nodelay;
    bool timing;
};

// Allocated outside the collector's heap. run_op frees it when the operation ends at once;
// otherwise it belongs to the event loop. Create it after all arguments are checked, because a
// Janet error jumps out of the function and would leak it.
OpState *new_state(Op op) {
    auto *st = static_cast<OpState *>(janet_malloc(sizeof(OpState)));
    if (!st)
        JANET_OUT_OF_MEMORY;
    std::memset(static_cast<void *>(st), 0, sizeof(OpState));
    st->op = op;
    // Zero bytes are not promised to be a nil Janet, and mark_state marks this value for every
    // operation.
    st->value = janet_wrap_nil();
    return st;
}

// While a fiber waits, this is how the collector learns what the operation still needs. A new
// field that refers to a Janet object must be marked here too.
void mark_state(const OpState *st) {
    if (st->s)
        janet_mark(janet_wrap_abstract(st->s));
    if (st->buf)
        janet_mark(janet_wrap_buffer(st->buf));
    janet_mark(st->value);
    if (st->listener)
        janet_mark(janet_wrap_abstract(st->listener));
    if (st->context)
        janet_mark(janet_wrap_abstract(st->context));
    if (st->handler)
        janet_mark(janet_wrap_function(st->handler));
}

// Turns a failed OpenSSL call into a wait or an error text.
Step failure(TlsStream *s, int r, const char *op, talvo::ErrorText &err) {
    // The result r and the error state must still be those of the call that just failed, so no
    // other OpenSSL call may come between the two.
    switch (ssl_failure(s->ssl, r, op, err)) {
    case Wait::read:
        return Step::want_read;
    case Wait::write:
        return Step::want_write;
    default:
        return Step::failed;
    }
}

// Runs the handshake, or the next part of it. Reads and writes call this first, so whichever
// operation comes first on a new connection drives the handshake, and later calls return at the
// first test.
Step handshake_step(TlsStream *s, talvo::ErrorText &err) {
    if (s->handshook)
        return Step::done;
    // Set on the first attempt only. The step runs again after every wait, and the measured time
    // has to include those waits.
    if (s->timing && s->handshake_started == 0)
        s->handshake_started = now_seconds();
    // SSL_get_error looks at the thread's error queue as well as the result, so an old entry would
    // turn a plain wait into a failure. errno is reset for the same reason.
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(s->ssl);
    if (r == 1) {
        s->handshook = true;
        if (s->timing) {
            s->handshake_seconds = now_seconds() - s->handshake_started;
            s->timed = true;
        }
        return Step::done;
    }
    return failure(s, r, "Handshake", err);
}

// Reads until the count is reached, the stream ends, it fails, or the socket has nothing more.
// What arrived is already in the buffer, so a wait loses nothing.
Step read_step(OpState *st, Janet &out, talvo::ErrorText &err) {
    TlsStream *s = st->s;
    // An earlier read met an error after it had received bytes, and returned those bytes. The
    // error it kept back is reported now.
    if (s->read_error[0]) {
        err.set("%s", s->read_error);
        return Step::failed;
    }
    Step h = handshake_step(s, err);
    if (h != Step::done)
        return h;
    const char *name = st->op == Op::chunk ? "Chunk read" : "Read";
    for (;;) {
        // With n = 10 and 4 bytes moved, the room is 6. With n = 0 it is 0, and the buffer comes
        // back at once without reading. For :all the room stays at buffer_size, so that loop ends
        // through the branches below.
        int32_t room = st->want < 0 ? s->buffer_size : st->want - st->moved;
        if (room <= 0) {
            out = janet_wrap_buffer(st->buf);
            return Step::done;
        }
        // The buffer grows with what arrives, never ahead of it by more than one
        // piece: a large n (say a length the peer announced) reserves no memory.
        if (room > kReadPiece)
            room = kReadPiece;
        // This may move the buffer's memory, so the write position is worked out after it, in the
        // SSL_read_ex call.
        janet_buffer_extra(st->buf, room);
        size_t got = 0;
        ERR_clear_error();
        errno = 0;
        int r =
            SSL_read_ex(s->ssl, st->buf->data + st->buf->count, static_cast<size_t>(room), &got);
        if (r == 1) {
            // Data is appended after what the caller's buffer already held. moved counts this
            // operation's bytes alone, while count covers the whole buffer.
            st->buf->count += static_cast<int32_t>(got);
            st->moved += static_cast<int32_t>(got);
            continue;
        }
        // Asked right after the read, while the error queue still belongs to it.
        int e = SSL_get_error(s->ssl, r);
        // The peer sent close_notify, so this is a proper end of the data and not a cut
        // connection.
        if (e == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            // A read to the end returns its buffer even when that is empty. A counted read returns
            // nil when nothing arrived, which is how callers notice the end.
            out = (st->moved > 0 || st->want < 0) ? janet_wrap_buffer(st->buf) : janet_wrap_nil();
            return Step::done;
        }
        // A plain read is content with part of its count. With n = 100 and 40 bytes received, read
        // returns those 40, while chunk waits with moved = 40 and asks for 60 next time. A read to
        // the end goes on waiting too.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && st->op == Op::read &&
            st->want >= 0 && st->moved > 0) {
            out = janet_wrap_buffer(st->buf);
            return Step::done;
        }
        Step f = failure(s, r, name, err);
        // Bytes received before the failure are handed over first, and the error text is stored
        // for the next read. Otherwise the raise would hide data that had arrived.
        if (f == Step::failed && st->moved > 0) {
            std::snprintf(s->read_error, sizeof s->read_error, "%s", err.c_str());
            out = janet_wrap_buffer(st->buf);
            return Step::done;
        }
        return f;
    }
}

// Returns nil once all bytes are handed to OpenSSL. Empty data skips the loop but has still
// completed the handshake by then.
Step write_step(OpState *st, Janet &out, talvo::ErrorText &err) {
    TlsStream *s = st->s;
    Step h = handshake_step(s, err);
    if (h != Step::done)
        return h;
    // Taken again on every step: the data may be a Janet buffer, and its memory can move while the
    // fiber waits.
    JanetByteView view{};
    janet_bytes_view(st->value, &view.bytes, &view.len);
    while (st->moved < view.len) {
        size_t wrote = 0;
        ERR_clear_error();
        errno = 0;
        // One call may take less than it was offered, so the loop goes on from moved until nothing
        // is left.
        int r = SSL_write_ex(s->ssl, view.bytes + st->moved,
                             static_cast<size_t>(view.len - st->moved), &wrote);
        if (r != 1)
            return failure(s, r, "Write", err);
        st->moved += static_cast<int32_t>(wrote);
    }
    out = janet_wrap_nil();
    return Step::done;
}

// Sends close_notify without waiting for the peer's own.
Step shutdown_step(OpState *st, talvo::ErrorText &err) {
    TlsStream *s = st->s;
    // Before the handshake there is no session to end, and SSL_shutdown would report an error.
    if (!s->handshook)
        return Step::done;
    ERR_clear_error();
    errno = 0;
    int r = SSL_shutdown(s->ssl);
    // 0 means that ours was sent and the peer's has not come yet, 1 that both have passed. Either
    // is enough here.
    if (r >= 0)
        return Step::done;
    return failure(s, r, "Shutdown", err);
}

// Finds out how a non-blocking connect ended. Run_step calls it once right after the connect call
// and again each time the socket wakes the fiber.
Step connect_step(OpState *st, talvo::ErrorText &err) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // SO_ERROR gives the outcome of a failed connect. It is also 0 while the connect is still
    // under way, so 0 alone does not prove success.
    if (getsockopt(st->s->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
        soerr = errno;
    if (soerr != 0) {
        err.set("[TLS:SOCKET] could not connect: %s", std::strerror(soerr));
        return Step::failed;
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    // No peer address and no error means the connect is not finished. A socket becomes writable
    // when it is, hence want_write.
    if (getpeername(st->s->fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return Step::want_write;
    return Step::done;
}

// The result is ignored on purpose: the option affects latency, not correctness, and a Unix socket
// does not have it.
void set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

// The socket BIO of every connection: OpenSSL's own writes with write(2), which
// raises SIGPIPE when the peer has gone and would end the whole program; this
// one sends with MSG_NOSIGNAL, so a vanished peer is an error of that stream.
int bio_fd(BIO *b) {
    // attach_ssl stored the descriptor number itself in the data pointer; it does not point to
    // anything.
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

// The retry flag is what separates "try later" from a broken connection. If EAGAIN came back
// without it, SSL_get_error would report a system error and the operation would fail instead of
// waiting.
int bio_write(BIO *b, const char *data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = send(bio_fd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_write(b);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO *b, char *data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = recv(bio_fd(b), data, static_cast<size_t>(len), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_read(b);
        return -1;
    }
    // Zero bytes means the peer closed its side. The flag stays on the BIO and answers the
    // BIO_CTRL_EOF query, by which OpenSSL tells an end of input from an error.
    if (n == 0)
        BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

int bio_puts(BIO *b, const char *text) {
    return bio_write(b, text, static_cast<int>(std::strlen(text)));
}

// OpenSSL talks to a BIO through numbered commands; the default of 0 stands for "not supported".
long bio_ctrl(BIO *b, int cmd, long, void *) {
    switch (cmd) {
    // Must report success although there is nothing to do. Nothing is buffered here, and OpenSSL
    // takes a failed flush for a failed write in the middle of the handshake.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
        return bio_fd(b);
    default:
        return 0;
    }
}

// A BIO that is not marked as initialised refuses reads and writes. There is no destroy callback,
// because closing the descriptor is the work of release or of the core stream.
int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

// Built once per process; the initialisation of a static local is safe between threads. If it
// fails the pointer stays null, and attach_ssl tests for that.
BIO_METHOD *socket_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "talvo socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// Clears the object right after allocation, because the collector's callbacks read its pointers.
// fd starts at -1 since 0 is a valid descriptor, which release would otherwise take for an open
// one.
TlsStream *new_tls_object() {
    auto *s = static_cast<TlsStream *>(janet_abstract(&tls_stream_type, sizeof(TlsStream)));
    std::memset(static_cast<void *>(s), 0, sizeof(TlsStream));
    s->fd = -1;
    s->buffer_size = kDefaultBuffer;
    return s;
}

// Makes the SSL of a stream whose ctx and fd are set. For a client, name is the
// SNI name and verify_name the name checked against the certificate.
bool attach_ssl(TlsStream *s, const char *name, const char *verify_name, talvo::ErrorText &err) {
    ERR_clear_error();
    // SSL_new takes its own reference to the context; the one in s->ctx is separate and is dropped
    // by release.
    s->ssl = SSL_new(s->ctx);
    if (!s->ssl)
        return ssl_error_text(err, "[TLS:RESOURCE] could not make a TLS connection");
    BIO *bio = socket_method() ? BIO_new(socket_method()) : nullptr;
    if (!bio)
        return ssl_error_text(err, "[TLS:RESOURCE] could not attach the socket");
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(s->fd)));
    // One BIO serves both directions. SSL_set_bio takes over its single reference, so SSL_free
    // frees it and nothing here may.
    SSL_set_bio(s->ssl, bio, bio);
    // A server has no peer name to send or to check, so it is finished here.
    if (s->server) {
        SSL_set_accept_state(s->ssl);
        return true;
    }
    SSL_set_connect_state(s->ssl);
    return set_client_names(s->ssl, name, verify_name, "TLS", err);
}

// A connection accepted on fd, with the server context ctx; fd belongs to the
// new object from the start, so nothing leaks on failure.
TlsStream *accepted_stream(int fd, const OpState *st, talvo::ErrorText &err) {
    TlsStream *s = new_tls_object();
    s->fd = fd;
    s->owns_fd = true;
    s->server = true;
    s->buffer_size = st->buffer_size;
    s->timing = st->timing;
    if (st->nodelay)
        set_nodelay(fd, true);
    // The core stream exists for its event loop slots. It shares the descriptor with s and,
    // through kOwnedTransport, leaves closing it to s.
    s->transport = janet_stream(
        fd, JANET_STREAM_READABLE | JANET_STREAM_WRITABLE | JANET_STREAM_SOCKET | kOwnedTransport,
        nullptr);
    // The connection gets its own reference, so it outlives the context object should that be
    // collected first.
    SSL_CTX_up_ref(st->context->ctx);
    s->ctx = st->context->ctx;
    // Released at once rather than at the next collection, so a failing setup does not keep
    // descriptors open.
    if (!attach_ssl(s, nullptr, nullptr, err)) {
        release(s);
        return nullptr;
    }
    return s;
}

// Takes connections until the queue is empty or, for a single accept, until the first one. The
// loop has to empty the queue, because the edge-triggered poller does not report again the
// connections that were already waiting.
Step accept_step(OpState *st, JanetFiber *fiber, Janet &out, talvo::ErrorText &err) {
    for (;;) {
        int fd = accept4(st->listener->handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            // The call was interrupted, or that one connection broke before it was taken. Neither
            // concerns the listener, so the next one is tried.
            if (e == EINTR || e == ECONNABORTED || e == EPROTO)
                continue;
            // An empty queue means waiting. The accept loop also waits on errors that a single
            // accept would raise, so running out of descriptors, for example, does not end it.
            if (e == EAGAIN || e == EWOULDBLOCK || st->op == Op::accept_loop)
                return Step::want_read;
            err.set("[TLS:SOCKET] could not accept: %s", std::strerror(e));
            return Step::failed;
        }
        // Kept apart from err, so a connection dropped by the loop leaves no text behind in the
        // operation's own error.
        talvo::ErrorText made_err;
        TlsStream *s = accepted_stream(fd, st, made_err);
        if (st->op == Op::accept) {
            if (!s) {
                err = made_err;
                return Step::failed;
            }
            out = janet_wrap_abstract(s);
            return Step::done;
        }
        if (!s)
            continue; // the connection is dropped; the loop goes on
        Janet arg = janet_wrap_abstract(s);
        // 64 is the starting stack capacity and 1 the number of arguments. janet_fiber returns
        // null when the function cannot take them; the stream is then left to the collector.
        JanetFiber *f = janet_fiber(st->handler, 64, 1, &arg);
        if (!f)
            continue;
        // On the first pass, called from run_op, there is no waiting fiber yet, so the fiber that
        // is running now serves as the parent.
        JanetFiber *parent = fiber ? fiber : janet_root_fiber();
        if (parent) {
            // Like ev/go: the handler sees the loop's dynamic bindings, and its own
            // setdyn stays its own.
            f->supervisor_channel = parent->supervisor_channel;
            JanetTable *env = janet_table(0);
            env->proto = parent->env;
            f->env = env;
        }
        // This only queues the handler. It runs when the event loop reaches it, so a slow handler
        // does not stop this loop from emptying the queue.
        janet_schedule(f, janet_wrap_nil());
    }
}

// The one dispatcher for both paths: run_op uses it for the immediate attempt, op_callback for
// each wake-up. A step must therefore be able to continue from what OpState holds.
Step run_step(OpState *st, JanetFiber *fiber, Janet &out, talvo::ErrorText &err) {
    switch (st->op) {
    case Op::handshake: {
        Step r = handshake_step(st->s, err);
        // The value is the TLS stream itself, which is how wrap and upgrade get their result even
        // when the fiber had to wait.
        if (r == Step::done)
            out = st->value;
        return r;
    }
    case Op::read:
    case Op::chunk:
        return read_step(st, out, err);
    case Op::write:
        return write_step(st, out, err);
    case Op::shutdown:
        out = janet_wrap_nil();
        return shutdown_step(st, err);
    case Op::connect: {
        Step r = connect_step(st, err);
        // As with the handshake, connect's result is the stream held in value.
        if (r == Step::done)
            out = st->value;
        return r;
    }
    case Op::accept:
    case Op::accept_loop:
        return accept_step(st, fiber, out, err);
    }
    return Step::failed;
}

const char *op_name(Op op) {
    switch (op) {
    case Op::handshake:
        return "Handshake";
    case Op::chunk:
        return "Chunk read";
    case Op::write:
        return "Write";
    case Op::shutdown:
        return "Shutdown";
    default:
        return "Read";
    }
}

// The core stream whose slots the fiber waits in: the listener for the accepts, the connection's
// transport for the rest.
JanetStream *op_stream(const OpState *st) {
    return st->listener ? st->listener : st->s->transport;
}

// Puts a waiting fiber in the slot for what it now waits for, or in the other
// one when another fiber holds that slot.
bool take_slot(JanetFiber *fiber, JanetStream *t, bool read) {
    JanetFiber *&mine = read ? t->read_fiber : t->write_fiber;
    JanetFiber *&other = read ? t->write_fiber : t->read_fiber;
    // A fiber holds one slot at a time. Suppose a write waits in the write slot and OpenSSL now
    // wants to read: if the read slot is free the fiber moves there, and the write slot becomes
    // free for another fiber.
    if (mine == nullptr || mine == fiber) {
        mine = fiber;
        if (other == fiber)
            other = nullptr;
        return true;
    }
    // The wanted slot belongs to another fiber. The fiber then takes, or keeps, the opposite one;
    // false means that both are held by others.
    return other == nullptr || other == fiber ? (other = fiber, true) : false;
}

// The event loop calls this for each event of a waiting operation. Every path that schedules or
// cancels the fiber ends with janet_async_end, after which st must not be used.
void op_callback(JanetFiber *fiber, JanetAsyncEvent event) {
    auto *st = static_cast<OpState *>(fiber->ev_state);
    switch (event) {
    case JANET_ASYNC_EVENT_MARK:
        mark_state(st);
        return;
    case JANET_ASYNC_EVENT_CLOSE:
        // For a listener, closing is a normal end: the loop returns the listener and a single
        // accept returns nil. Operations on a connection raise instead.
        if (st->op == Op::accept_loop)
            janet_schedule(fiber, janet_wrap_abstract(st->listener));
        else if (st->op == Op::accept)
            janet_schedule(fiber, janet_wrap_nil());
        else
            janet_cancel(fiber, janet_cstringv("stream closed"));
        janet_async_end(fiber);
        return;
    case JANET_ASYNC_EVENT_READ:
    case JANET_ASYNC_EVENT_WRITE:
    case JANET_ASYNC_EVENT_ERR:
    case JANET_ASYNC_EVENT_HUP:
        break;
    // The remaining events ask for nothing from these operations.
    default:
        return;
    }
    // The stream may have been closed by another fiber. The SSL is gone then, and running the step
    // would use a null pointer.
    if (st->s && (st->s->closed || !st->s->ssl)) {
        janet_cancel(fiber, janet_cstringv("stream closed"));
        janet_async_end(fiber);
        return;
    }
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    // Whether the event said read or write does not matter: the fiber may sit in the slot opposite
    // to what it needs, so the step just tries again.
    Step r = run_step(st, fiber, out, err);
    if (r == Step::done) {
        janet_schedule(fiber, out);
        janet_async_end(fiber);
        return;
    }
    // janet_cancel raises the text inside the waiting fiber, so the caller sees the same error as
    // when the operation fails at once.
    if (r == Step::failed) {
        janet_cancel(fiber, janet_cstringv(err.c_str()));
        janet_async_end(fiber);
        return;
    }
    // The step ran first, so data that arrived before the hang-up has been used. If it still wants
    // to wait, the connection is over and waiting could last for ever. Listeners have no s and go
    // on waiting.
    if ((event == JANET_ASYNC_EVENT_ERR || event == JANET_ASYNC_EVENT_HUP) && st->s) {
        err.set("%s error: connection closed", op_name(st->op));
        janet_cancel(fiber, janet_cstringv(err.c_str()));
        janet_async_end(fiber);
        return;
    }
    if (!take_slot(fiber, op_stream(st), r == Step::want_read)) {
        janet_cancel(fiber, janet_cstringv("[TLS:IO] stream is busy"));
        janet_async_end(fiber);
    }
}

// Runs an operation: at once when OpenSSL can finish it, else by waiting on the
// event loop (this does not return then; the fiber resumes with the result).
Janet run_op(OpState *st, double timeout) {
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    // No fiber waits yet, so null is passed; accept_step is the one step that looks at it.
    Step r = run_step(st, nullptr, out, err);
    if (r == Step::done) {
        janet_free(st);
        return out;
    }
    if (r == Step::failed) {
        // Freed before raising, because raise does not return. The text is in err, not in st.
        janet_free(st);
        talvo::raise(err);
    }
    JanetStream *t = op_stream(st);
    bool read = r == Step::want_read;
    JanetFiber *mine = read ? t->read_fiber : t->write_fiber;
    JanetFiber *other = read ? t->write_fiber : t->read_fiber;
    JanetAsyncMode mode;
    // The same preference as in take_slot: the fitting slot first, then the other. The mode tells
    // Janet which slot to fill, so it follows the slot and not what OpenSSL wants.
    if (mine == nullptr)
        mode = read ? JANET_ASYNC_LISTEN_READ : JANET_ASYNC_LISTEN_WRITE;
    else if (other == nullptr)
        mode = read ? JANET_ASYNC_LISTEN_WRITE : JANET_ASYNC_LISTEN_READ;
    else {
        janet_free(st);
        janet_panic("[TLS:IO] stream is busy: other fibers are reading and writing");
    }
    // A negative timeout means none. It has to be set before janet_async_start, which suspends the
    // fiber and does not come back here.
    if (timeout >= 0)
        janet_addtimeout(timeout);
    janet_async_start(t, mode, op_callback, st);
}

// ---------------------------------------------------------------------------
// Arguments

TlsStream *get_stream(const Janet *argv, int32_t n) {
    // Accepts a closed stream too. The getters and close use this, while operations that need a
    // live connection go through open_stream.
    return static_cast<TlsStream *>(janet_getabstract(argv, n, &tls_stream_type));
}

// Both tests matter: s->ssl is also null on an object whose setup did not finish.
TlsStream *open_stream(const Janet *argv, int32_t n) {
    TlsStream *s = get_stream(argv, n);
    if (s->closed || !s->ssl)
        janet_panic("[TLS:IO] stream is closed");
    return s;
}

double get_timeout(const Janet *argv, int32_t argc, int32_t n) {
    return timeout_arg(argv, argc, n, "TLS");
}

// The per-connection options shared by clients and servers.
struct StreamOptions {
    int32_t buffer_size = kDefaultBuffer;
    bool nodelay = true;
    bool timing = false;
};

// With anything but a table or struct, such as a ready context given to accept, the defaults
// apply. strict_buffer decides whether a :buffer-size of the wrong type raises, as for wrap, or is
// ignored, as for connect and accept.
StreamOptions read_stream_options(Janet opts, bool strict_buffer) {
    StreamOptions o;
    if (!janet_checktypes(opts, JANET_TFLAG_DICTIONARY))
        return o;
    Janet v = option(opts, "buffer-size");
    if (janet_checktype(v, JANET_NUMBER)) {
        double d = janet_unwrap_number(v);
        // Held between 512 and 65536: 100 becomes 512 and 100000 becomes 65536. The lower bound
        // also keeps a read to the end from having no room.
        o.buffer_size = d < 512 ? 512 : d > 65536 ? 65536 : static_cast<int32_t>(d);
    } else if (!janet_checktype(v, JANET_NIL) && strict_buffer) {
        janet_panicf("[TLS:PARAM] :buffer-size must be a number, got %v", v);
    }
    v = option(opts, "tcp-nodelay");
    // nil counts as not given and leaves the default of true; an explicit false turns it off.
    if (!janet_checktype(v, JANET_NIL))
        o.nodelay = janet_truthy(v);
    o.timing = janet_truthy(option(opts, "handshake-timing"));
    return o;
}

const char *opt_string(Janet opts, const char *key) {
    Janet v = option(opts, key);
    if (janet_checktype(v, JANET_NIL))
        return nullptr;
    if (!janet_checktype(v, JANET_STRING))
        janet_panicf("[TLS:PARAM] :%s must be a string, got %v", key, v);
    // Raises if the string holds a zero byte, which would cut a C string short. The pointer refers
    // to the Janet string's own memory, so it is valid as long as opts keeps that string.
    return janet_getcstring(&v, 0);
}

// The server context for ctx-or-opts: a context object, or options to build one.
// The most recent context built from options is kept and reused while the same
// certificate, key and ALPN list come again, so that sessions resume.
SslContext *server_context(Janet arg) {
    if (janet_checkabstract(arg, &context_type)) {
        auto *c = static_cast<SslContext *>(janet_unwrap_abstract(arg));
        // A client context is refused here, before any connection is taken, and not later in the
        // handshake.
        if (!c->ctx || !c->server)
            janet_panic("[TLS:PARAM] context cannot accept: it has no certificate and key");
        return c;
    }
    ContextSpec spec;
    read_context_spec(arg, true, spec);
    // The cache key is made of certificate, key and ALPN. A context that uses one of the settings
    // tested here must not be cached, or a call without that setting could be given it.
    bool cacheable = !spec.verify && janet_checktype(spec.security, JANET_NIL) &&
                     janet_checktype(spec.sni, JANET_NIL) &&
                     janet_checktype(spec.trusted_cert, JANET_NIL);
    static std::mutex cache_lock; // Janet threads share the cache
    static std::string cached_key;
    static SSL_CTX *cached_ctx = nullptr;
    SSL_CTX *ctx = nullptr;
    talvo::ErrorText err;
    // Failure is noted here and raised after the block. A Janet error leaves by a long jump, which
    // would skip the lock guard's destructor and keep the mutex locked for every thread.
    bool ok = true;
    {
        std::lock_guard<std::mutex> held(cache_lock);
        std::string k;
        if (cacheable) {
            // Each part ends with a zero byte to keep the border visible: without it "ab" with "c"
            // and "a" with "bc" would make the same cache key.
            for (Janet v : {spec.cert, spec.key}) {
                JanetByteView b{};
                janet_bytes_view(v, &b.bytes, &b.len);
                k.append(reinterpret_cast<const char *>(b.bytes), static_cast<size_t>(b.len));
                k.push_back('\0');
            }
            unsigned char wire[4096];
            size_t n = 0;
            if (!janet_checktype(spec.alpn, JANET_NIL) &&
                alpn_wire(spec.alpn, wire, sizeof wire, &n))
                k.append(reinterpret_cast<const char *>(wire), n);
        }
        if (cacheable && cached_ctx && k == cached_key) {
            // This reference is the caller's; the cache keeps the one it has.
            SSL_CTX_up_ref(cached_ctx);
            ctx = cached_ctx;
        } else if (build_context(spec, &ctx, err)) {
            if (cacheable) {
                // Drops the cache's reference to the older context alone. Connections made with it
                // hold their own and carry on.
                if (cached_ctx)
                    SSL_CTX_free(cached_ctx);
                // The new context now has two references, one for the cache and one for the
                // caller.
                SSL_CTX_up_ref(ctx);
                cached_ctx = ctx;
                cached_key = std::move(k);
            }
        } else {
            ok = false;
        }
    }
    if (!ok)
        talvo::raise(err);
    return static_cast<SslContext *>(janet_unwrap_abstract(wrap_context(ctx, true)));
}

// The client context of connect and wrap: the :context option's, or one built
// from the options. Its reference goes to s.
void client_context(TlsStream *s, Janet opts, Janet given) {
    // A context passed as an argument wins over the :context option.
    Janet ctxv = janet_checktype(given, JANET_NIL) ? option(opts, "context") : given;
    if (!janet_checktype(ctxv, JANET_NIL)) {
        auto *c = static_cast<SslContext *>(janet_checkabstract(ctxv, &context_type));
        if (!c || !c->ctx)
            janet_panicf("[TLS:PARAM] :context must be a TLS context, got %v", ctxv);
        // release frees s->ctx, so it needs a reference of its own beside that of the context
        // object.
        SSL_CTX_up_ref(c->ctx);
        s->ctx = c->ctx;
        return;
    }
    ContextSpec spec;
    read_context_spec(opts, false, spec);
    talvo::ErrorText err;
    // Stored straight into s->ctx, so the stream's finaliser takes care of it whatever fails
    // later.
    if (!build_context(spec, &s->ctx, err))
        talvo::raise(err);
}

// Offers the DER session bytes for resumption, or raises.
void set_session_bytes(TlsStream *s, JanetByteView b) {
    if (!set_session_der(s->ssl, b))
        janet_panic("[TLS:PARAM] invalid session data");
}

// Settings that belong to one connection. They need s->ssl, so this comes after attach_ssl, and
// they have to be in place before the handshake sends its first message.
void apply_client_extras(TlsStream *s, Janet opts) {
    if (!janet_checktypes(opts, JANET_TFLAG_DICTIONARY))
        return;
    Janet alpn = option(opts, "alpn");
    if (!janet_checktype(alpn, JANET_NIL)) {
        unsigned char wire[4096];
        size_t n = 0;
        if (!alpn_wire(alpn, wire, sizeof wire, &n))
            janet_panic("[TLS:PARAM] invalid ALPN protocols");
        // This function returns 0 on success, the opposite of most OpenSSL calls.
        if (SSL_set_alpn_protos(s->ssl, wire, static_cast<unsigned int>(n)) != 0)
            janet_panic("[TLS:PARAM] invalid ALPN protocols");
    }
    Janet session = option(opts, "session");
    if (!janet_checktype(session, JANET_NIL))
        set_session_bytes(s, janet_getbytes(&session, 0));
}

// ---------------------------------------------------------------------------
// Sockets

bool open_socket(const char *host, const char *port, bool is_unix, int *out_fd, bool *connected,
                 talvo::ErrorText &err) {
    *connected = false;
    // For a Unix socket, port holds the path and host is not used. In both branches the caller
    // owns *out_fd on success, and connected = false means that connect_step must finish the job.
    if (is_unix) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        size_t n = std::strlen(port);
        // Equal length is refused as well, to leave room for the closing zero byte: with the 108
        // bytes Linux has here, the longest path is 107.
        if (n >= sizeof addr.sun_path)
            return err.set("[TLS:PARAM] socket path is too long");
        std::memcpy(addr.sun_path, port, n);
        // An abstract name begins with a zero byte, which is written as @ in the argument.
        if (port[0] == '@')
            addr.sun_path[0] = '\0';
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return err.set("[TLS:SOCKET] could not create socket: %s", std::strerror(errno));
        // An abstract name is counted exactly, since a trailing zero would become part of it. On
        // Linux the path begins at offset 2, so "@app" gives 2 + 4 = 6, while "/tmp" gives 2 + 4 +
        // 1 = 7 with its zero byte.
        socklen_t len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (port[0] == '@' ? 0 : 1));
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
            *connected = true;
        } else if (errno != EINPROGRESS && errno != EAGAIN) {
            // Saved first, because close may change errno.
            int e = errno;
            close(fd);
            return err.set("[TLS:SOCKET] could not connect: %s", std::strerror(e));
        }
        *out_fd = fd;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *ai = nullptr;
    // Names are resolved right here in the calling thread, before the fiber waits on anything.
    // AF_UNSPEC asks for IPv4 and IPv6 addresses alike.
    int status = getaddrinfo(host, port, &hints, &ai);
    if (status != 0)
        return err.set("[TLS:SOCKET] could not resolve %s: %s", host, gai_strerror(status));
    // Replaced by the error of each address that fails, so the message at the end tells of the
    // last one tried.
    int last = ECONNREFUSED;
    for (addrinfo *p = ai; p; p = p->ai_next) {
        int fd =
            socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int r = connect(fd, p->ai_addr, p->ai_addrlen);
        // Takes the first address whose connect succeeds or gets under way. The next address is
        // tried when this one fails at once.
        if (r == 0 || errno == EINPROGRESS) {
            *connected = r == 0;
            freeaddrinfo(ai);
            *out_fd = fd;
            return true;
        }
        last = errno;
        close(fd);
    }
    freeaddrinfo(ai);
    return err.set("[TLS:SOCKET] could not connect: %s", std::strerror(last));
}

// Returns a [host port] tuple for IPv4 and IPv6, and a plain string for a Unix socket.
Janet address_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (r != 0)
        janet_panicf("[TLS:SOCKET] could not get address: %s", std::strerror(errno));
    char host[INET6_ADDRSTRLEN] = {0};
    Janet pair[2];
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        pair[1] = janet_wrap_integer(ntohs(a->sin_port));
    } else if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        pair[1] = janet_wrap_integer(ntohs(a->sin6_port));
    } else if (ss.ss_family == AF_UNIX) {
        auto *a = reinterpret_cast<sockaddr_un *>(&ss);
        // len says how much of the address the kernel filled in. An unnamed Unix socket has no
        // path bytes, so n is 0 and the result is an empty string.
        size_t n =
            len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        // The reverse of open_socket: the leading zero becomes @ again. All n bytes are kept,
        // because an abstract name may contain zero bytes.
        if (n > 0 && a->sun_path[0] == '\0') {
            a->sun_path[0] = '@';
        } else {
            // A file path ends at its zero byte, which len may include.
            n = strnlen(a->sun_path, n);
        }
        return janet_stringv(reinterpret_cast<const uint8_t *>(a->sun_path),
                             static_cast<int32_t>(n));
    } else {
        janet_panic("[TLS:SOCKET] unknown address family");
    }
    pair[0] = janet_cstringv(host);
    return janet_wrap_tuple(janet_tuple_n(pair, 2));
}

// ---------------------------------------------------------------------------
// Methods and functions

Janet do_close(TlsStream *s, bool force) {
    if (s->closed)
        return janet_wrap_nil();
    // Set before anything is torn down, so a second close returns at the top and a fiber that
    // wakes up sees a closed stream.
    s->closed = true;
    // Skipped after shutdown, which has already dealt with close_notify, and before the handshake,
    // when there is no session to end.
    if (s->ssl && !force && s->handshook && !s->shutting_down) {
        // One try at close_notify; a peer that reads no more does not hold us up.
        ERR_clear_error();
        SSL_shutdown(s->ssl);
        ERR_clear_error();
        // Unread bytes (often session tickets a client never read) would make the
        // kernel answer the close with a reset, which the peer may see before our
        // close_notify; what has arrived is read and dropped first.
        if (s->fd >= 0) {
            // The bytes are taken raw from the socket, not decrypted. The limit of 64 rounds, at
            // most 64 * 4096 = 262144 bytes, stops a peer that keeps sending from holding up the
            // close.
            char sink[4096];
            for (int i = 0; i < 64 && recv(s->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
            }
        }
    }
    // Detached first, then closed, so the object no longer points to it. For a wrapped stream this
    // closes the descriptor; for one this module owns, the core leaves it open and release closes
    // it.
    JanetStream *t = s->transport;
    s->transport = nullptr;
    if (t)
        janet_stream_close(t); // cancels waiting fibers
    release(s);
    return janet_wrap_nil();
}

} // namespace
} // namespace talvo::jsec

using namespace talvo::jsec;

// (read stream n &opt buf timeout) and (chunk ...): n may be :all for a read.
static Janet start_read(int32_t argc, Janet *argv, Op op) {
    janet_arity(argc, 2, 4);
    TlsStream *s = open_stream(argv, 0);
    int32_t n = -1;
    // :all is accepted for read alone. For chunk the keyword reaches janet_getinteger, which
    // raises.
    if (op == Op::chunk || !janet_keyeq(argv[1], "all")) {
        n = janet_getinteger(argv, 1);
        if (n < 0)
            janet_panic("[TLS:PARAM] n must not be negative");
    }
    // Without an argument a new buffer with a starting capacity of 10 is made; it grows as data
    // arrives.
    JanetBuffer *buf = janet_optbuffer(argv, argc, 2, 10);
    double timeout = get_timeout(argv, argc, 3);
    // Made last, after every check that can raise, because nothing would free it then.
    OpState *st = new_state(op);
    st->s = s;
    st->buf = buf;
    st->want = n;
    return run_op(st, timeout);
}

TALVO_FN(cfun_tls_stream_read, "(tls-stream/read stream n &opt buf timeout)",
         "Reads up to n bytes (or everything until the end, when n is :all) from a TLS "
         "stream, waiting for at least one. Appends to buf (a new buffer by default) and "
         "returns it, or nil at the end of the stream. A timeout in seconds (or a table "
         "with :timeout) raises \"timeout\" when it passes first.") {
    return start_read(argc, argv, Op::read);
}

TALVO_FN(cfun_tls_stream_chunk, "(tls-stream/chunk stream n &opt buf timeout)",
         "Reads exactly n bytes from a TLS stream, or fewer when the stream ends first. "
         "Appends to buf (a new buffer by default) and returns it, or nil when the stream "
         "ended before any byte. A timeout works as for read.") {
    return start_read(argc, argv, Op::chunk);
}

TALVO_FN(cfun_tls_stream_write, "(tls-stream/write stream data &opt timeout)",
         "Writes all of data (a string or buffer) to a TLS stream, doing the handshake "
         "first if it has not happened. Returns nil; raises on failure.") {
    janet_arity(argc, 2, 3);
    TlsStream *s = open_stream(argv, 0);
    // After close_notify no more application data may be sent, so this is refused before OpenSSL
    // is asked.
    if (s->shutting_down)
        janet_panic("[TLS:IO] connection is shutting down");
    if (!janet_checktypes(argv[1], JANET_TFLAG_BYTES))
        janet_panicf("[TLS:PARAM] data must be a string or buffer, got %v", argv[1]);
    double timeout = get_timeout(argv, argc, 2);
    OpState *st = new_state(Op::write);
    st->s = s;
    // Keeps the data alive while the write waits, since mark_state marks it.
    st->value = argv[1];
    return run_op(st, timeout);
}

TALVO_FN(cfun_tls_stream_close, "(tls-stream/close stream &opt force)",
         "Closes a TLS stream: sends close_notify (skipped when force is given and not "
         "nil), closes the socket and cancels fibers waiting on the stream with \"stream "
         "closed\". Closing a closed stream does nothing.") {
    janet_arity(argc, 1, 2);
    TlsStream *s = get_stream(argv, 0);
    // Anything but nil forces, even false.
    bool force = argc > 1 && !janet_checktype(argv[1], JANET_NIL);
    return do_close(s, force);
}

TALVO_FN(cfun_tls_stream_shutdown, "(tls-stream/shutdown stream &opt how)",
         "Ends the TLS session (sends close_notify) and leaves the socket open. Writing "
         "afterwards raises. how must be a keyword or nil.") {
    janet_arity(argc, 1, 2);
    TlsStream *s = open_stream(argv, 0);
    if (argc > 1 && !janet_checktypes(argv[1], JANET_TFLAG_NIL | JANET_TFLAG_KEYWORD))
        janet_panicf("[TLS:PARAM] how must be a keyword or nil, got %v", argv[1]);
    // Set before the step runs, so a write from another fiber is refused while close_notify waits
    // to be sent.
    s->shutting_down = true;
    OpState *st = new_state(Op::shutdown);
    st->s = s;
    return run_op(st, -1);
}

TALVO_FN(cfun_tls_stream_localname, "(tls-stream/localname stream)",
         "The local address of a TLS stream or a listener: [host port], or the path of a "
         "Unix socket.") {
    janet_fixarity(argc, 1);
    // janet_checkabstract returns null for another type instead of raising, so a TLS stream falls
    // through to the code below.
    if (auto *t = static_cast<JanetStream *>(janet_checkabstract(argv[0], &janet_stream_type)))
        return address_of(t->handle, false);
    TlsStream *s = open_stream(argv, 0);
    return address_of(s->fd, false);
}

TALVO_FN(cfun_tls_stream_peername, "(tls-stream/peername stream)",
         "The peer's address of a TLS stream: [host port], or the path of a Unix socket.") {
    janet_fixarity(argc, 1);
    TlsStream *s = open_stream(argv, 0);
    return address_of(s->fd, true);
}

// handshook stays true after a close while ssl becomes null, hence both tests.
static bool handshaken(TlsStream *s) {
    return s->ssl && s->handshook;
}

// The argument's SSL once its handshake is done, else nullptr; the getters'
// one argument is checked.
static SSL *established_ssl(int32_t argc, const Janet *argv) {
    // Uses get_stream, so asking a closed stream is no error: the getters then pass a null SSL on
    // to ssl_state.
    janet_fixarity(argc, 1);
    TlsStream *s = get_stream(argv, 0);
    return handshaken(s) ? s->ssl : nullptr;
}

TALVO_FN(cfun_tls_stream_session_reused, "(tls-stream/session-reused? stream)",
         TALVO_JSEC_DOC_SESSION_REUSED) {
    return ssl_state(established_ssl(argc, argv), SslState::session_reused);
}

TALVO_FN(cfun_tls_stream_get_session, "(tls-stream/get-session stream)",
         "The session of a TLS stream as DER bytes, to pass as :session to a later "
         "connect; nil before the handshake.") {
    return ssl_state(established_ssl(argc, argv), SslState::session);
}

TALVO_FN(cfun_tls_stream_set_session, "(tls-stream/set-session stream bytes)",
         "Offers a session (DER bytes from get-session) for resumption. Raises after the "
         "handshake or when the bytes do not decode.") {
    janet_fixarity(argc, 2);
    TlsStream *s = open_stream(argv, 0);
    // A session is offered in the client's first handshake message, so a server has no use for one
    // and afterwards it is too late.
    if (handshaken(s) || s->server)
        janet_panic("[TLS:PARAM] a session can only be set on a client before the handshake");
    set_session_bytes(s, janet_getbytes(argv, 1));
    return janet_wrap_true();
}

TALVO_FN(cfun_tls_stream_renegotiate, "(tls-stream/renegotiate stream)",
         "Renegotiation is disabled on every context made here, so this always raises.") {
    janet_fixarity(argc, 1);
    // Run for its check alone: a closed stream or a wrong argument gets its own message.
    open_stream(argv, 0);
    janet_panic("[TLS:SSL] renegotiation is disabled");
}

TALVO_FN(cfun_tls_stream_key_update, "(tls-stream/key-update stream)",
         "Asks for new traffic keys (TLS 1.3 only); they are sent with the next write. "
         "Returns :ok.") {
    janet_fixarity(argc, 1);
    TlsStream *s = open_stream(argv, 0);
    if (!handshaken(s) || SSL_version(s->ssl) != TLS1_3_VERSION)
        janet_panic("[TLS:SSL] key update needs a TLS 1.3 connection");
    // REQUESTED asks the peer to change its sending keys as well, not just ours.
    if (SSL_key_update(s->ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
        raise_ssl_error("[TLS:SSL] key update failed");
    }
    return janet_ckeywordv("ok");
}

TALVO_FN(cfun_tls_stream_get_version, "(tls-stream/get-version stream)",
         "The protocol version, such as \"TLSv1.3\"; nil before the handshake.") {
    return ssl_state(established_ssl(argc, argv), SslState::version);
}

TALVO_FN(cfun_tls_stream_get_cipher, "(tls-stream/get-cipher stream)", TALVO_JSEC_DOC_CIPHER) {
    return ssl_state(established_ssl(argc, argv), SslState::cipher);
}

TALVO_FN(cfun_tls_stream_get_cipher_bits, "(tls-stream/get-cipher-bits stream)",
         TALVO_JSEC_DOC_CIPHER_BITS) {
    return ssl_state(established_ssl(argc, argv), SslState::cipher_bits);
}

TALVO_FN(cfun_tls_stream_get_connection_info, "(tls-stream/get-connection-info stream)",
         TALVO_JSEC_DOC_CONNECTION_INFO) {
    return ssl_state(established_ssl(argc, argv), SslState::connection_info);
}

TALVO_FN(cfun_tls_stream_get_handshake_time, "(tls-stream/get-handshake-time stream)",
         "Seconds the handshake took, as a float; nil unless the stream was made with "
         ":handshake-timing and the handshake is done.") {
    janet_fixarity(argc, 1);
    TlsStream *s = get_stream(argv, 0);
    // The time is kept in the object and not in the SSL, so it can still be read after the stream
    // is closed.
    return s->timed ? janet_wrap_number(s->handshake_seconds) : janet_wrap_nil();
}

TALVO_FN(cfun_tls_stream_new_context, "(tls-stream/new-context &opt opts)",
         "Makes a TLS context to share between connections. With :cert and :key (PEM "
         "data or file paths) it can accept connections (server options :alpn :security "
         ":sni); otherwise it is a client context (:verify :trusted-cert :security :alpn). "
         "A client context verifies servers against the CA file named by SSL_CERT_FILE "
         "when it is made.") {
    janet_arity(argc, 0, 1);
    Janet opts = argc > 0 ? argv[0] : janet_wrap_nil();
    // One of :cert and :key is enough to ask for a server context here, while wrap needs both
    // before it takes plain options for a server's.
    bool server = janet_checktypes(opts, JANET_TFLAG_DICTIONARY) &&
                  (!janet_checktype(option(opts, "cert"), JANET_NIL) ||
                   !janet_checktype(option(opts, "key"), JANET_NIL));
    ContextSpec spec;
    read_context_spec(opts, server, spec);
    SSL_CTX *ctx = nullptr;
    talvo::ErrorText err;
    if (!build_context(spec, &ctx, err))
        talvo::raise(err);
    return wrap_context(ctx, server);
}

TALVO_FN(cfun_tls_stream_set_ocsp_response, "(tls-stream/set-ocsp-response ctx der)",
         "Sets the OCSP response (DER bytes) that server context ctx staples to its "
         "certificate for clients that ask for its status. Returns true.") {
    return set_ocsp_response(argc, argv);
}

TALVO_FN(cfun_tls_stream_trust_cert, "(tls-stream/trust-cert ctx pem)",
         "Adds the PEM certificate(s) to what context ctx trusts, for connections made "
         "with it afterwards. Returns true.") {
    return trust_cert(argc, argv);
}

TALVO_FN(cfun_tls_stream_connect, "(tls-stream/connect host port &opt opts)",
         "Opens a TLS client connection to host and port (a number or string); host :unix "
         "connects to the Unix socket at path port. Returns once the TCP connection stands; "
         "the handshake happens on the first read or write. The server is verified against "
         "the CA file named by SSL_CERT_FILE and checked to be host (or :verify-hostname); "
         "SNI names :hostname (default host). Options: :verify :hostname :verify-hostname "
         ":context :session :alpn :cert :key :trusted-cert :security :buffer-size "
         ":tcp-nodelay :handshake-timing.") {
    janet_arity(argc, 2, 3);
    Janet opts = argc > 2 ? argv[2] : janet_wrap_nil();
    if (!janet_checktypes(opts, JANET_TFLAG_NIL | JANET_TFLAG_DICTIONARY))
        janet_panicf("[TLS:PARAM] options must be a table or struct, got %v", opts);
    bool is_unix = janet_keyeq(argv[0], "unix");
    // A Unix socket has no host name, so "localhost" stands in as the default for SNI and the
    // certificate check.
    const char *host = is_unix ? "localhost" : janet_getcstring(argv, 0);
    char portbuf[32];
    const char *port;
    // getaddrinfo takes the port as text, so 443 becomes "443". With :unix a number goes to
    // janet_getcstring and raises, because a path is needed there.
    if (janet_checktype(argv[1], JANET_NUMBER) && !is_unix) {
        int32_t p = janet_getinteger(argv, 1);
        std::snprintf(portbuf, sizeof portbuf, "%d", static_cast<int>(p));
        port = portbuf;
    } else {
        port = janet_getcstring(argv, 1);
    }
    // The names fall back in turn: :verify-hostname, then :hostname, then host. With :hostname
    // "db" and nothing else, "db" is both sent as SNI and checked.
    const char *name = opt_string(opts, "hostname");
    if (!name)
        name = host;
    const char *verify_name = opt_string(opts, "verify-hostname");
    if (!verify_name)
        verify_name = name;
    StreamOptions so = read_stream_options(opts, false);

    TlsStream *s = new_tls_object();
    s->buffer_size = so.buffer_size;
    s->timing = so.timing;
    // Done before the socket is opened, so bad options or an unreadable certificate raise without
    // a connection being made.
    client_context(s, opts, janet_wrap_nil());
    talvo::ErrorText err;
    bool connected = false;
    int fd = -1;
    if (!open_socket(is_unix ? nullptr : host, port, is_unix, &fd, &connected, err))
        talvo::raise(err);
    // From here on the object owns the descriptor. The raises below need no cleanup, as the
    // finaliser closes it.
    s->fd = fd;
    s->owns_fd = true;
    if (!is_unix)
        set_nodelay(fd, so.nodelay);
    s->transport = janet_stream(
        fd, JANET_STREAM_READABLE | JANET_STREAM_WRITABLE | JANET_STREAM_SOCKET | kOwnedTransport,
        nullptr);
    if (!attach_ssl(s, name, verify_name, err))
        talvo::raise(err);
    apply_client_extras(s, opts);
    // A connect can finish at once, as is common for Unix sockets; there is nothing to wait for
    // then.
    if (connected)
        return janet_wrap_abstract(s);
    OpState *st = new_state(Op::connect);
    st->s = s;
    // The stream is its own result, handed back when connect_step reports that the connection
    // stands.
    st->value = janet_wrap_abstract(s);
    return run_op(st, -1);
}

// wrap and upgrade: a TLS stream over an open core stream, handshaken at once.
static Janet wrap_stream(int32_t argc, Janet *argv) {
    janet_arity(argc, 1, 4);
    if (janet_checktype(argv[0], JANET_NIL))
        janet_panic("[TLS:PARAM] a transport stream is needed");
    auto *t = static_cast<JanetStream *>(janet_getabstract(argv, 0, &janet_stream_type));
    if (t->flags & JANET_STREAM_CLOSED)
        janet_panic("[TLS:IO] stream is closed");
    Janet a1 = argc > 1 ? argv[1] : janet_wrap_nil();
    Janet a2 = argc > 2 ? argv[2] : janet_wrap_nil();
    Janet a3 = argc > 3 ? argv[3] : janet_wrap_nil();
    bool server = false;
    Janet ctxv = janet_wrap_nil();
    Janet opts = janet_wrap_nil();
    const char *name = nullptr;
    // The type of the second argument picks the form: a string is a host name and makes a client,
    // a context or a table may make either side, and nil leaves a client without options.
    if (janet_checktype(a1, JANET_STRING)) {
        name = janet_getcstring(argv, 1);
        opts = a2;
    } else if (janet_checkabstract(a1, &context_type)) {
        ctxv = a1;
        if (janet_checktype(a2, JANET_STRING)) {
            name = janet_getcstring(argv, 2);
            opts = a3;
        } else {
            opts = a2;
            // A context without a host name means a server, unless the options carry a :hostname
            // string, which marks a client.
            server = !janet_checktype(option(opts, "hostname"), JANET_STRING);
        }
    } else if (janet_checktypes(a1, JANET_TFLAG_DICTIONARY)) {
        opts = a1;
        // Both are needed for a server. With one of them, or neither, the options describe a
        // client.
        server = !janet_checktype(option(opts, "cert"), JANET_NIL) &&
                 !janet_checktype(option(opts, "key"), JANET_NIL);
    } else if (!janet_checktype(a1, JANET_NIL)) {
        janet_panicf("[TLS:PARAM] expected a host name, options or a context, got %v", a1);
    }
    // Checked once here for every form, after the branches have settled which argument holds the
    // options.
    if (!janet_checktypes(opts, JANET_TFLAG_NIL | JANET_TFLAG_DICTIONARY))
        janet_panicf("[TLS:PARAM] options must be a table or struct, got %v", opts);
    if (!server && !name)
        name = opt_string(opts, "hostname");
    const char *verify_name = server ? nullptr : opt_string(opts, "verify-hostname");
    if (!verify_name)
        verify_name = name;
    StreamOptions so = read_stream_options(opts, true);

    SslContext *sctx =
        server ? server_context(janet_checktype(ctxv, JANET_NIL) ? opts : ctxv) : nullptr;
    TlsStream *s = new_tls_object();
    s->server = server;
    s->buffer_size = so.buffer_size;
    s->timing = so.timing;
    s->fd = static_cast<int>(t->handle);
    // The descriptor stays with the core stream that was passed in. Closing the TLS stream closes
    // it through janet_stream_close.
    s->owns_fd = false;
    s->transport = t;
    if (server) {
        SSL_CTX_up_ref(sctx->ctx);
        s->ctx = sctx->ctx;
    } else {
        client_context(s, opts, ctxv);
        // Without a name, verification would accept a valid certificate of any host at all, so
        // this is refused. connect needs no such test because its host argument supplies a name.
        if ((SSL_CTX_get_verify_mode(s->ctx) & SSL_VERIFY_PEER) && !(verify_name && *verify_name))
            janet_panic("[TLS:PARAM] a host name is needed to verify the server; give one, or "
                        ":verify false");
    }
    // Turns the option on but not off: unlike connect, :tcp-nodelay false leaves the socket as it
    // was.
    if ((t->flags & JANET_STREAM_SOCKET) && so.nodelay)
        set_nodelay(s->fd, true);
    talvo::ErrorText err;
    if (!attach_ssl(s, name, verify_name, err))
        talvo::raise(err);
    // Comes after attach_ssl, which makes the SSL, and before the handshake below, which uses the
    // settings.
    if (!server)
        apply_client_extras(s, opts);
    OpState *st = new_state(Op::handshake);
    st->s = s;
    st->value = janet_wrap_abstract(s);
    return run_op(st, -1);
}

TALVO_FN(cfun_tls_stream_wrap, "(tls-stream/wrap stream &opt config options)",
         "Starts TLS over an open stream (from net/connect or net/accept) and does the "
         "handshake at once, so verification errors raise here. Forms: (wrap s \"host\" "
         "opts) and (wrap s {:hostname \"host\" ...}) are clients; (wrap s {:cert c :key k "
         "...}) and (wrap s ctx opts) are servers; (wrap s ctx \"host\" opts) is a client "
         "with a context. A server may ask for a client certificate with :verify, checked "
         "against :ca or :trusted-cert. The TLS stream takes over the stream.") {
    return wrap_stream(argc, argv);
}

TALVO_FN(cfun_tls_stream_upgrade, "(tls-stream/upgrade stream &opt config options)",
         "The same as wrap, for STARTTLS-style upgrades of a plain connection.") {
    return wrap_stream(argc, argv);
}

TALVO_FN(cfun_tls_stream_listen, "(tls-stream/listen host port &opt opts)",
         "Opens a plain listening socket on host and port (host :unix listens on the Unix "
         "socket path port; a leading @ names an abstract socket). Returns a core stream for "
         "accept or accept-loop. Sets SO_REUSEADDR and SO_REUSEPORT; :backlog (default "
         "1024, 1 to 65535) sets the queue length.") {
    janet_arity(argc, 2, 3);
    Janet opts = argc > 2 ? argv[2] : janet_wrap_nil();
    if (!janet_checktypes(opts, JANET_TFLAG_NIL | JANET_TFLAG_DICTIONARY))
        janet_panicf("[TLS:PARAM] options must be a table or struct, got %v", opts);
    int backlog = 1024;
    Janet b = option(opts, "backlog");
    if (janet_checktype(b, JANET_NUMBER)) {
        double d = janet_unwrap_number(b);
        // Held within range: 0 becomes 1 and 70000 becomes 65535. A value that is not a number is
        // passed over and leaves 1024.
        backlog = d < 1 ? 1 : d > 65535 ? 65535 : static_cast<int>(d);
    }
    if (janet_keyeq(argv[0], "unix")) {
        // An old socket file from an earlier run is removed; any other file is not
        // touched, so a path mistake cannot delete data.
        const char *path = janet_getcstring(argv, 1);
        // lstat looks at the path itself, so a symbolic link is not taken for a socket even when
        // it points to one.
        struct stat st {};
        if (path[0] != '@' && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(path);
    }
    // The core function does the address handling and creates the stream, and is looked up by name
    // at run time.
    Janet listen_fn = janet_resolve_core("net/listen");
    if (!janet_checktype(listen_fn, JANET_CFUNCTION))
        janet_panic("[TLS:RESOURCE] net/listen is not available");
    Janet args[2] = {argv[0], argv[1]};
    if (janet_checktype(args[1], JANET_NUMBER)) {
        char portbuf[32];
        std::snprintf(portbuf, sizeof portbuf, "%d", static_cast<int>(janet_getinteger(argv, 1)));
        args[1] = janet_cstringv(portbuf);
    }
    Janet lv = janet_unwrap_cfunction(listen_fn)(2, args);
    auto *t = static_cast<JanetStream *>(janet_getabstract(&lv, 0, &janet_stream_type));
    // The socket is listening already; calling listen again on it just changes the queue length.
    if (listen(t->handle, backlog) != 0)
        janet_panicf("[TLS:SOCKET] could not listen: %s", std::strerror(errno));
    return lv;
}

// For accept, where a closed listener is an error. accept_loop makes its own check because a
// closed listener is a normal end there.
static JanetStream *get_listener(const Janet *argv, int32_t n) {
    auto *t = static_cast<JanetStream *>(janet_getabstract(argv, n, &janet_stream_type));
    if (t->flags & JANET_STREAM_CLOSED)
        janet_panic("[TLS:IO] listener is closed");
    return t;
}

TALVO_FN(cfun_tls_stream_accept, "(tls-stream/accept listener ctx-or-opts &opt timeout)",
         "Waits for one connection on listener and returns it as a server TLS stream, with "
         "a context or server options (:cert :key :alpn :security ...). The handshake "
         "happens on the first read or write.") {
    janet_arity(argc, 2, 3);
    JanetStream *listener = get_listener(argv, 0);
    StreamOptions so = read_stream_options(argv[1], false);
    double timeout = get_timeout(argv, argc, 2);
    // Comes after the cheaper argument checks, since it may have to build a whole context.
    SslContext *ctx = server_context(argv[1]);
    OpState *st = new_state(Op::accept);
    st->listener = listener;
    st->context = ctx;
    st->buffer_size = so.buffer_size;
    st->nodelay = so.nodelay;
    st->timing = so.timing;
    return run_op(st, timeout);
}

TALVO_FN(cfun_tls_stream_accept_loop, "(tls-stream/accept-loop listener ctx-or-opts handler)",
         "Accepts connections on listener until it closes, calling (handler stream) in a new "
         "fiber for each, with a server TLS stream. Returns the listener once it is closed.") {
    janet_fixarity(argc, 3);
    auto *listener = static_cast<JanetStream *>(janet_getabstract(argv, 0, &janet_stream_type));
    if (listener->flags & JANET_STREAM_CLOSED)
        return argv[0]; // closed before the loop began: it is over already
    JanetFunction *handler = janet_getfunction(argv, 2);
    // The handler must be callable with exactly one argument: (fn [a b]) needs two and (fn [])
    // takes none, so both are refused, while (fn [& xs]) passes. Checked here because accept_step
    // would silently drop each connection that its handler cannot take.
    if (handler->def->min_arity > 1 ||
        (!(handler->def->flags & JANET_FUNCDEF_FLAG_VARARG) && handler->def->max_arity < 1))
        janet_panic("[TLS:PARAM] handler must take one argument");
    StreamOptions so = read_stream_options(argv[1], false);
    SslContext *ctx = server_context(argv[1]);
    OpState *st = new_state(Op::accept_loop);
    st->listener = listener;
    st->context = ctx;
    st->handler = handler;
    st->buffer_size = so.buffer_size;
    st->nodelay = so.nodelay;
    st->timing = so.timing;
    // No timeout: the operation runs until the listener closes, which op_callback sees as a close
    // event.
    return run_op(st, -1);
}

namespace talvo::jsec {
namespace {

// The methods of a stream object, as in (:read s 10). Some names are shorter than the module's:
// :session is get-session and :version is get-version. The null pair ends the table, and both
// lookup functions below depend on it.
const JanetMethod stream_methods[] = {
    {"read", cfun_tls_stream_read},
    {"chunk", cfun_tls_stream_chunk},
    {"write", cfun_tls_stream_write},
    {"close", cfun_tls_stream_close},
    {"shutdown", cfun_tls_stream_shutdown},
    {"localname", cfun_tls_stream_localname},
    {"peername", cfun_tls_stream_peername},
    {"session-reused?", cfun_tls_stream_session_reused},
    {"session", cfun_tls_stream_get_session},
    {"set-session", cfun_tls_stream_set_session},
    {"version", cfun_tls_stream_get_version},
    {"cipher", cfun_tls_stream_get_cipher},
    {"cipher-bits", cfun_tls_stream_get_cipher_bits},
    {"connection-info", cfun_tls_stream_get_connection_info},
    {"handshake-time", cfun_tls_stream_get_handshake_time},
    {"renegotiate", cfun_tls_stream_renegotiate},
    {"key-update", cfun_tls_stream_key_update},
    {nullptr, nullptr},
};

// Returning 0 tells Janet that there is no such key, which covers every key that is not a keyword.
int tls_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), stream_methods, out);
}

// Lets Janet code iterate over the method names.
Janet tls_next(void *, Janet key) {
    return janet_nextmethod(stream_methods, key);
}

} // namespace
} // namespace talvo::jsec

extern "C" void janet_module_entry_jsec_47_tls_45_stream(JanetTable *env) {
    talvo::jsec::register_context_type();
    // Registering the same name twice raises in Janet, so a repeated load of the module has to
    // skip it.
    if (janet_get_abstract_type(janet_csymbolv(tls_stream_type.name)) == nullptr)
        janet_register_abstract_type(&tls_stream_type);
    talvo::jsec::open_keylog_from_env();
    // A function must be listed here to be visible in the module; the method table above is
    // separate and needs its own entry.
    const JanetRegExt regs[] = {
        TALVO_REG("new-context", cfun_tls_stream_new_context),
        TALVO_REG("connect", cfun_tls_stream_connect),
        TALVO_REG("wrap", cfun_tls_stream_wrap),
        TALVO_REG("upgrade", cfun_tls_stream_upgrade),
        TALVO_REG("listen", cfun_tls_stream_listen),
        TALVO_REG("accept", cfun_tls_stream_accept),
        TALVO_REG("accept-loop", cfun_tls_stream_accept_loop),
        TALVO_REG("read", cfun_tls_stream_read),
        TALVO_REG("chunk", cfun_tls_stream_chunk),
        TALVO_REG("write", cfun_tls_stream_write),
        TALVO_REG("close", cfun_tls_stream_close),
        TALVO_REG("shutdown", cfun_tls_stream_shutdown),
        TALVO_REG("localname", cfun_tls_stream_localname),
        TALVO_REG("peername", cfun_tls_stream_peername),
        TALVO_REG("session-reused?", cfun_tls_stream_session_reused),
        TALVO_REG("get-session", cfun_tls_stream_get_session),
        TALVO_REG("set-session", cfun_tls_stream_set_session),
        TALVO_REG("renegotiate", cfun_tls_stream_renegotiate),
        TALVO_REG("key-update", cfun_tls_stream_key_update),
        TALVO_REG("trust-cert", cfun_tls_stream_trust_cert),
        TALVO_REG("set-ocsp-response", cfun_tls_stream_set_ocsp_response),
        TALVO_REG("get-version", cfun_tls_stream_get_version),
        TALVO_REG("get-cipher", cfun_tls_stream_get_cipher),
        TALVO_REG("get-cipher-bits", cfun_tls_stream_get_cipher_bits),
        TALVO_REG("get-connection-info", cfun_tls_stream_get_connection_info),
        TALVO_REG("get-handshake-time", cfun_tls_stream_get_handshake_time),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "tls-stream", regs);
}
