// DTLS over UDP: the steps of a DTLS client's and server's operations, and
// their wait on the mux.
#include "jsec/dtls_stream.h"
#include "jsec/ssl_error.h"

#include <openssl/err.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvo::jsec {

namespace {

constexpr int kBatch = 64; // datagrams handled before other fibers get a turn

// The cast is unchecked: conn is a DtlsClient for the operations other than Op::recv, and a
// DtlsServer for that one. Test op->op before choosing between this and server_of.
DtlsClient *client_of(const Operation *op) {
    return static_cast<DtlsClient *>(op->conn);
}

DtlsServer *server_of(const Operation *op) {
    return static_cast<DtlsServer *>(op->conn);
}

// Serves Op::read, which ends after one datagram, and Op::chunk, which goes on until want bytes
// are in. A chunk of 3000 bytes fed by datagrams of 1200 has room for 3000, then 1800, then 600,
// and ends at 0.
Step read_step(Operation *op, Janet &out, talvo::ErrorText &err) {
    DtlsClient *c = client_of(op);
    // A read on a connection still in its handshake carries that on first, and passes a wait or
    // failure back as its own result.
    Step h = handshake_step(*c, err);
    if (h != Step::done)
        return h;
    const char *name = op->op == Op::chunk ? "Chunk read" : "Read";
    for (;;) {
        int32_t room = op->want - op->moved;
        // A read of 0 bytes ends here without touching the connection.
        if (room <= 0 && (op->op == Op::chunk || op->want == 0)) {
            out = janet_wrap_buffer(op->buf);
            return Step::done;
        }
        // No record is longer than kMaxDatagram: a large n reserves no more.
        if (room > static_cast<int32_t>(kMaxDatagram))
            room = static_cast<int32_t>(kMaxDatagram);
        // Checked before the SSL read, so no data is taken from the connection that the buffer
        // could not hold.
        if (!buffer_fits(op->buf->count, room)) {
            buffer_full("DTLS", err);
            return Step::failed;
        }
        int r = read_piece(c->ssl, op, room);
        if (r == 1 && op->op == Op::read) {
            out = janet_wrap_buffer(op->buf);
            return Step::done;
        }
        if (r == 1)
            continue;
        // The peer sent close_notify. A chunk that already has 1200 of 3000 bytes returns those;
        // with nothing read the result is nil, which marks the end.
        if (SSL_get_error(c->ssl, r) == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            out = op->moved > 0 ? janet_wrap_buffer(op->buf) : janet_wrap_nil();
            return Step::done;
        }
        return ssl_failure(c->ssl, r, name, err);
    }
}

// Hands out a queued message if there is one, else takes in one datagram and looks again, since
// that datagram may have completed a message or only moved a handshake on. The queue is tested
// before the batch limit, so what the 64th datagram brought is still delivered before the loop
// yields.
Step recv_step(Operation *op, Janet &out, talvo::ErrorText &err) {
    DtlsServer *s = server_of(op);
    ServerState &st = *s->state;
    for (int batch = 0;; batch++) {
        Message m;
        if (take_message(st, m)) {
            // Bytes beyond want are dropped with m: a message of 1500 bytes read with want 1000
            // gives 1000.
            size_t n = m.data.size() < static_cast<size_t>(op->want)
                           ? m.data.size()
                           : static_cast<size_t>(op->want);
            if (!buffer_fits(op->buf->count, static_cast<int64_t>(n))) {
                buffer_full("DTLS", err);
                return Step::failed;
            }
            janet_buffer_push_bytes(op->buf, reinterpret_cast<const uint8_t *>(m.data.data()),
                                    static_cast<int32_t>(n));
            out = address_value(m.addr, m.len);
            return Step::done;
        }
        if (batch == kBatch) {
            // A flood must not hold the event loop: let other fibers run, and
            // come back at once through the timer (the socket's readiness has
            // been reported already and would not wake this wait again).
            mux_arm(s->mux, 0);
            return Step::want_read;
        }
        switch (pull_datagram(st, now_seconds(), err)) {
        case Pull::handled:
            break;
        case Pull::none:
            // The socket is empty, so the timer is set for the peers' own deadlines; without it a
            // quiet socket would leave their retransmissions waiting.
            mux_arm(s->mux, server_timers(st, now_seconds()));
            return Step::want_read;
        case Pull::failed:
            return Step::failed;
        }
    }
}

Step client_step(Operation *op, Janet &out, talvo::ErrorText &err) {
    DtlsClient *c = client_of(op);
    switch (op->op) {
    case Op::handshake: {
        Step r = handshake_step(*c, err);
        if (r == Step::done)
            out = op->value;
        return r;
    }
    case Op::read:
    case Op::chunk:
        return read_step(op, out, err);
    case Op::write:
        return write_step(*c, op, out, err);
    case Op::shutdown:
        // Before the handshake is done there is no session to close. SSL_shutdown is called once,
        // without waiting for the peer's reply; its result is ignored, and the error queue is
        // cleared so that nothing stale reaches the next SSL call.
        if (c->handshook) {
            ERR_clear_error();
            SSL_shutdown(c->ssl);
            ERR_clear_error();
        }
        out = janet_wrap_nil();
        return Step::done;
    default:
        return Step::failed;
    }
}

// A woken client first takes the timer's expirations and checks on its
// handshake: too long, or a retransmission that failed, ends it.
bool handshake_timer(DtlsClient *c, talvo::ErrorText &err) {
    mux_drain(c->mux);
    if (c->handshook)
        return true;
    // The limit is tested before retransmitting, so nothing more is sent once time is up.
    if (now_seconds() - c->started > kHandshakeLimit)
        return err.set("Handshake error: no answer within %d seconds",
                       static_cast<int>(kHandshakeLimit));
    // Returns 0 when no timer is due, so a wake-up caused by arriving data passes through
    // harmlessly.
    if (DTLSv1_handle_timeout(c->ssl) < 0)
        return ssl_error_text(err, "Handshake error");
    return true;
}

// woken is null on the first try and set when the operation resumes after a wait; only then can
// there be timer expirations to take.
Step dtls_step(Operation *op, JanetFiber *woken, Janet &out, talvo::ErrorText &err) {
    if (op->op == Op::recv) {
        if (woken)
            mux_drain(server_of(op)->mux);
        return recv_step(op, out, err);
    }
    DtlsClient *c = client_of(op);
    if (woken && !handshake_timer(c, err))
        return Step::failed;
    Step r = client_step(op, out, err);
    // Sending never waits, so a write wait is a wait for the peer as well.
    if (r == Step::want_write)
        r = Step::want_read;
    // The wait armed the timer, so it is stopped here, or it would wake a later operation for
    // nothing. An operation that never waited has armed none.
    if (r == Step::done && woken)
        mux_arm(c->mux, -1);
    return r;
}

// Before a client waits: the handshake's retransmission timer, or the end of
// the time the handshake may take, whichever comes first.
void arm_client(DtlsClient *c) {
    if (c->handshook) {
        mux_arm(c->mux, -1);
        return;
    }
    // With a limit of 30 seconds and 28 gone, left is 2: a retransmission due in 1 second gives 1,
    // one due in 4 gives 2, and no timer (negative) gives 2.
    double left = kHandshakeLimit - (now_seconds() - c->started);
    double t = dtls_timer(c->ssl);
    mux_arm(c->mux, t >= 0 && t < left ? t : left);
}

Mux &op_mux(Operation *op) {
    return op->op == Op::recv ? server_of(op)->mux : client_of(op)->mux;
}

bool dtls_wait(Operation *op, Step, JanetStream **stream, JanetAsyncMode *mode,
               talvo::ErrorText &err) {
    Mux &m = op_mux(op);
    // Tested before arming, so a refused fiber does not disturb the timer of the one already
    // waiting.
    if (m.stream->read_fiber)
        return err.set("[DTLS:IO] another fiber is already waiting on this connection");
    // A server's timer was already set by recv_step.
    if (op->op != Op::recv)
        arm_client(client_of(op));
    *stream = m.stream;
    *mode = JANET_ASYNC_LISTEN_READ;
    return true;
}

// The retransmission deadline may have moved since the last wait, so a client's timer is set
// afresh.
bool dtls_wait_again(Operation *op, JanetFiber *, JanetAsyncEvent, Step, talvo::ErrorText &) {
    if (op->op != Op::recv)
        arm_client(client_of(op));
    return true;
}

bool dtls_closed(Operation *op) {
    if (op->op == Op::recv)
        return server_of(op)->closed || !server_of(op)->state;
    return client_of(op)->closed || !client_of(op)->ssl;
}

} // namespace

Janet address_value(const sockaddr_storage &a, socklen_t len) {
    auto *v = static_cast<DtlsAddress *>(janet_abstract(&dtls_address_type, sizeof(DtlsAddress)));
    // janet_abstract does not clear its memory, and a shorter address, such as IPv4, fills only
    // the start of addr.
    std::memset(static_cast<void *>(v), 0, sizeof(DtlsAddress));
    std::memcpy(&v->addr, &a, len <= sizeof a ? len : sizeof a);
    v->len = len;
    return janet_wrap_abstract(v);
}

DtlsClient *new_dtls_client() {
    auto *c = static_cast<DtlsClient *>(janet_abstract(&dtls_client_type, sizeof(DtlsClient)));
    // Zeroing makes the pointers null and owns_fd false, so gc can release a client at any stage
    // of its set-up. Descriptors need -1, as 0 is a valid one.
    std::memset(static_cast<void *>(c), 0, sizeof(DtlsClient));
    c->ep.fd = -1;
    c->ep.connected = true;
    c->mux.efd = c->mux.tfd = -1;
    return c;
}

void release_client(DtlsClient *c) {
    release_ssl(*c);
    mux_free(c->mux);
    if (c->owns_fd && c->ep.fd >= 0)
        close(c->ep.fd);
    c->ep.fd = -1;
}

void close_dtls(Session *conn, bool force) {
    auto *c = static_cast<DtlsClient *>(conn);
    bool notified = false;
    // False means the client was closed before. This must come first, while the SSL and socket
    // that close_notify needs still exist.
    if (!mark_closed(*c, force, &notified))
        return;
    mux_close(c->mux);
    // Like a TLS stream, the connection took over the stream it was given.
    JanetStream *t = c->transport;
    // Cleared before the stream is closed, so that it cannot be closed twice through this client.
    c->transport = nullptr;
    if (t)
        janet_stream_close(t);
    release_client(c);
}

DtlsServer *new_dtls_server(int fd, SSL_CTX *ctx, talvo::ErrorText &err) {
    auto *s = static_cast<DtlsServer *>(janet_abstract(&dtls_server_type, sizeof(DtlsServer)));
    std::memset(static_cast<void *>(s), 0, sizeof(DtlsServer));
    // Ownership is recorded before mux_open can fail, so gc frees the socket and context of a
    // server that is never returned.
    s->fd = fd;
    s->mux.efd = s->mux.tfd = -1;
    s->ctx = ctx;
    use_cookies(ctx);
    if (!mux_open(s->mux, fd, err))
        return nullptr;
    s->state = new ServerState();
    s->state->fd = fd;
    s->state->ctx = ctx;
    return s;
}

void release_server(DtlsServer *s) {
    // The state goes first, since it uses the fd and ctx given up below. Each field is reset, so a
    // second call, such as gc after close, finds nothing to free.
    delete s->state;
    s->state = nullptr;
    if (s->ctx) {
        SSL_CTX_free(s->ctx);
        s->ctx = nullptr;
    }
    mux_free(s->mux);
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

void close_server(DtlsServer *s, bool force) {
    if (s->closed)
        return;
    s->closed = true;
    // Peers are notified while their sessions and the socket are still there.
    if (s->state && !force)
        notify_all(*s->state);
    mux_close(s->mux);
    release_server(s);
}

const OpHooks kDtlsHooks = {dtls_step, dtls_wait, dtls_wait_again, dtls_closed, nullptr, nullptr};

bool dtls_send_to(DtlsServer *s, const sockaddr_storage &addr, JanetByteView data,
                  talvo::ErrorText &err) {
    // Only an established session will do: sending starts no handshake. The server must still be
    // open, as state is null after release_server.
    Peer *p = established_peer(*s->state, addr);
    if (!p)
        return err.set("[DTLS:IO] no DTLS session with that address");
    size_t wrote = 0;
    // SSL_get_error also looks at the error queue, so leftovers from an earlier call could be
    // taken for this write's failure.
    ERR_clear_error();
    errno = 0;
    int r = SSL_write_ex(p->ssl, data.bytes, static_cast<size_t>(data.len), &wrote);
    if (r != 1) {
        ssl_failure(p->ssl, r, "Write", err);
        return false;
    }
    // A successful send counts as activity, which keeps the session from looking idle.
    p->last = now_seconds();
    return true;
}

} // namespace talvo::jsec
