// TLS over TCP: the steps of a TLS stream's operations and where they wait.
#include "jsec/ssl_error.h"
#include "jsec/tcp.h"
#include "jsec/tls_stream.h"

#include <openssl/err.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvo::jsec {

namespace {

constexpr int32_t kReadPiece = 65536;
// The flags of a transport whose descriptor this module owns: the core stream
// neither closes it nor unregisters it from the poller (the descriptor is never
// duplicated, so closing it unregisters it), which keeps both finalisers safe in
// whichever order the collector runs them.
constexpr uint32_t kOwnedTransport = JANET_STREAM_NOT_CLOSEABLE | JANET_STREAM_NODUPS;

// An accept or an accept loop: what it makes connections with.
struct AcceptOperation : Operation {
    AcceptSpec accept;
};

TlsStream *stream_of(const Operation *op) {
    return static_cast<TlsStream *>(op->conn);
}

Step read_step(Operation *op, Janet &out, talvo::ErrorText &err) {
    TlsStream *s = stream_of(op);
    if (s->read_error[0]) {
        err.set("%s", s->read_error);
        return Step::failed;
    }
    Step h = handshake_step(*s, err);
    if (h != Step::done)
        return h;
    const char *name = op->op == Op::chunk ? "Chunk read" : "Read";
    for (;;) {
        int32_t room = op->want < 0 ? s->buffer_size : op->want - op->moved;
        if (room <= 0) {
            out = janet_wrap_buffer(op->buf);
            return Step::done;
        }
        // The buffer grows with what arrives, never ahead of it by more than one
        // piece: a large n (say a length the peer announced) reserves no memory.
        if (room > kReadPiece)
            room = kReadPiece;
        // A counted read was checked to fit before it began; reading to the end
        // stops at the largest buffer.
        if (!buffer_fits(op->buf->count, room)) {
            room = kBufferCap - op->buf->count;
            if (room == 0) {
                buffer_full("TLS", err);
                return Step::failed;
            }
        }
        int r = read_piece(s->ssl, op, room);
        if (r == 1)
            continue;
        int e = SSL_get_error(s->ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            out = (op->moved > 0 || op->want < 0) ? janet_wrap_buffer(op->buf) : janet_wrap_nil();
            return Step::done;
        }
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && op->op == Op::read &&
            op->want >= 0 && op->moved > 0) {
            out = janet_wrap_buffer(op->buf);
            return Step::done;
        }
        Step f = ssl_failure(s->ssl, r, name, err);
        if (f == Step::failed && op->moved > 0) {
            std::snprintf(s->read_error, sizeof s->read_error, "%s", err.c_str());
            out = janet_wrap_buffer(op->buf);
            return Step::done;
        }
        return f;
    }
}

Step shutdown_step(TlsStream *s, talvo::ErrorText &err) {
    if (!s->handshook)
        return Step::done;
    ERR_clear_error();
    errno = 0;
    int r = SSL_shutdown(s->ssl);
    if (r >= 0)
        return Step::done;
    return ssl_failure(s->ssl, r, "Shutdown", err);
}

Step connect_step(TlsStream *s, talvo::ErrorText &err) {
    bool pending = false;
    if (!connect_result(s->fd, &pending, err))
        return Step::failed;
    return pending ? Step::want_write : Step::done;
}

// A connection accepted on fd; fd belongs to the new object from the start, so
// nothing leaks on failure.
TlsStream *accepted_stream(int fd, const AcceptSpec &spec, talvo::ErrorText &err) {
    TlsStream *s = new_tls_stream();
    s->fd = fd;
    s->owns_fd = true;
    s->server = true;
    s->buffer_size = spec.buffer_size;
    s->timing = spec.timing;
    if (spec.nodelay)
        set_nodelay(fd, true);
    attach_owned_transport(s);
    SSL_CTX_up_ref(spec.context->ctx);
    s->ctx = spec.context->ctx;
    if (!attach_ssl(s, nullptr, nullptr, err)) {
        release_stream(s);
        return nullptr;
    }
    return s;
}

// Starts (handler stream) in a new fiber, as ev/go would: the handler sees the
// loop's dynamic bindings, and its own setdyn stays its own.
void spawn_handler(JanetFunction *handler, TlsStream *s, JanetFiber *fiber) {
    Janet arg = janet_wrap_abstract(s);
    JanetFiber *f = janet_fiber(handler, 64, 1, &arg);
    if (!f)
        return;
    JanetFiber *parent = fiber ? fiber : janet_root_fiber();
    if (parent) {
        f->supervisor_channel = parent->supervisor_channel;
        JanetTable *env = janet_table(0);
        env->proto = parent->env;
        f->env = env;
    }
    janet_schedule(f, janet_wrap_nil());
}

Step accept_step(Operation *op, JanetFiber *fiber, Janet &out, talvo::ErrorText &err) {
    const AcceptSpec &spec = static_cast<AcceptOperation *>(op)->accept;
    for (;;) {
        int fd = accept4(spec.listener->handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO)
                continue;
            if (e == EAGAIN || e == EWOULDBLOCK || spec.handler)
                return Step::want_read;
            err.set("[TLS:SOCKET] could not accept: %s", std::strerror(e));
            return Step::failed;
        }
        talvo::ErrorText made_err;
        TlsStream *s = accepted_stream(fd, spec, made_err);
        if (!spec.handler) {
            if (!s) {
                err = made_err;
                return Step::failed;
            }
            out = janet_wrap_abstract(s);
            return Step::done;
        }
        if (s) // a connection that could not be set up is dropped; the loop goes on
            spawn_handler(spec.handler, s, fiber);
    }
}

Step tls_step(Operation *op, JanetFiber *woken, Janet &out, talvo::ErrorText &err) {
    Step r = Step::failed;
    switch (op->op) {
    case Op::read:
    case Op::chunk:
        return read_step(op, out, err);
    case Op::write:
        return write_step(*stream_of(op), op, out, err);
    case Op::shutdown:
        out = janet_wrap_nil();
        return shutdown_step(stream_of(op), err);
    case Op::accept:
    case Op::accept_loop:
        return accept_step(op, woken, out, err);
    case Op::handshake:
        r = handshake_step(*stream_of(op), err);
        break;
    case Op::connect:
        r = connect_step(stream_of(op), err);
        break;
    case Op::recv:
        break;
    }
    if (r == Step::done)
        out = op->value;
    return r;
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

JanetStream *op_stream(const Operation *op) {
    return op->conn ? stream_of(op)->transport
                    : static_cast<const AcceptOperation *>(op)->accept.listener;
}

bool tls_wait(Operation *op, Step want, JanetStream **stream, JanetAsyncMode *mode,
              talvo::ErrorText &err) {
    JanetStream *t = op_stream(op);
    bool read = want == Step::want_read;
    JanetFiber *mine = read ? t->read_fiber : t->write_fiber;
    JanetFiber *other = read ? t->write_fiber : t->read_fiber;
    if (mine == nullptr)
        *mode = read ? JANET_ASYNC_LISTEN_READ : JANET_ASYNC_LISTEN_WRITE;
    else if (other == nullptr)
        *mode = read ? JANET_ASYNC_LISTEN_WRITE : JANET_ASYNC_LISTEN_READ;
    else
        return err.set("[TLS:IO] stream is busy: other fibers are reading and writing");
    *stream = t;
    return true;
}

// Puts a waiting fiber in the slot for what it now waits for, or in the other
// one when another fiber holds that slot.
bool take_slot(JanetFiber *fiber, JanetStream *t, bool read) {
    JanetFiber *&mine = read ? t->read_fiber : t->write_fiber;
    JanetFiber *&other = read ? t->write_fiber : t->read_fiber;
    if (mine == nullptr || mine == fiber) {
        mine = fiber;
        if (other == fiber)
            other = nullptr;
        return true;
    }
    return other == nullptr || other == fiber ? (other = fiber, true) : false;
}

bool tls_wait_again(Operation *op, JanetFiber *fiber, JanetAsyncEvent event, Step want,
                    talvo::ErrorText &err) {
    if ((event == JANET_ASYNC_EVENT_ERR || event == JANET_ASYNC_EVENT_HUP) && op->conn)
        return err.set("%s error: connection closed", op_name(op->op));
    if (!take_slot(fiber, op_stream(op), want == Step::want_read))
        return err.set("[TLS:IO] stream is busy");
    return true;
}

bool tls_closed(Operation *op) {
    TlsStream *s = stream_of(op);
    return s && (s->closed || !s->ssl);
}

// A closed listener ends an accept with nil and an accept loop with the listener.
bool tls_close_value(Operation *op, Janet *out) {
    if (op->op == Op::accept_loop)
        *out = janet_wrap_abstract(static_cast<AcceptOperation *>(op)->accept.listener);
    else if (op->op == Op::accept)
        *out = janet_wrap_nil();
    else
        return false;
    return true;
}

void accept_mark(Operation *op) {
    const AcceptSpec &a = static_cast<AcceptOperation *>(op)->accept;
    janet_mark(janet_wrap_abstract(a.listener));
    janet_mark(janet_wrap_abstract(a.context));
    if (a.handler)
        janet_mark(janet_wrap_function(a.handler));
}

constexpr OpHooks kAcceptHooks = {tls_step,   tls_wait,        tls_wait_again,
                                  tls_closed, tls_close_value, accept_mark};

} // namespace

TlsStream *new_tls_stream() {
    auto *s = static_cast<TlsStream *>(janet_abstract(&tls_stream_type, sizeof(TlsStream)));
    std::memset(static_cast<void *>(s), 0, sizeof(TlsStream));
    s->fd = -1;
    s->buffer_size = kDefaultBuffer;
    return s;
}

void attach_owned_transport(TlsStream *s) {
    s->transport = janet_stream(s->fd,
                                JANET_STREAM_READABLE | JANET_STREAM_WRITABLE |
                                    JANET_STREAM_SOCKET | kOwnedTransport,
                                nullptr);
}

bool attach_ssl(TlsStream *s, const char *name, const char *verify_name, talvo::ErrorText &err) {
    ERR_clear_error();
    s->ssl = SSL_new(s->ctx);
    if (!s->ssl)
        return ssl_error_text(err, "[TLS:RESOURCE] could not make a TLS connection");
    BIO *bio = socket_bio(s->fd);
    if (!bio)
        return ssl_error_text(err, "[TLS:RESOURCE] could not attach the socket");
    SSL_set_bio(s->ssl, bio, bio);
    if (s->server) {
        SSL_set_accept_state(s->ssl);
        return true;
    }
    SSL_set_connect_state(s->ssl);
    return set_client_names(s->ssl, name, verify_name, "TLS", err);
}

void release_stream(TlsStream *s) {
    release_ssl(*s);
    if (s->owns_fd && s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

void close_tls(Session *conn, bool force) {
    auto *s = static_cast<TlsStream *>(conn);
    bool notified = false;
    if (!mark_closed(*s, force, &notified))
        return;
    // Unread bytes (often session tickets a client never read) would make the
    // kernel answer the close with a reset, which the peer may see before our
    // close_notify; what has arrived is read and dropped first.
    if (notified && s->fd >= 0) {
        char sink[4096];
        for (int i = 0; i < 64 && recv(s->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
        }
    }
    JanetStream *t = s->transport;
    s->transport = nullptr;
    if (t)
        janet_stream_close(t); // cancels waiting fibers
    release_stream(s);
}

Janet tls_accept(const AcceptSpec &spec, double timeout) {
    auto *op = new_operation<AcceptOperation>(&kAcceptHooks,
                                              spec.handler ? Op::accept_loop : Op::accept, nullptr);
    op->accept = spec;
    return run_operation(op, timeout);
}

const OpHooks kTlsHooks = {tls_step,   tls_wait,        tls_wait_again,
                           tls_closed, tls_close_value, nullptr};

} // namespace talvo::jsec
