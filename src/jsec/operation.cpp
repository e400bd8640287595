/*
 * Drives an Operation through its OpHooks: run_operation makes the first try in the calling fiber,
 * and if that has to wait for the socket, on_event repeats it on later wake-ups until it is done
 * or failed. Ownership of the state changes once: before janet_async_start it is freed here,
 * afterwards by the event loop.
 */
#include "jsec/operation.h"

namespace talvo::jsec {

namespace {

void end_with_error(JanetFiber *fiber, const char *text) {
    janet_cancel(fiber, janet_cstringv(text));
    janet_async_end(fiber);
}

void on_event(JanetFiber *fiber, JanetAsyncEvent event) {
    auto *op = static_cast<Operation *>(fiber->ev_state);
    const OpHooks *hooks = op->hooks;
    switch (event) {
    // The state is malloc memory that the collector does not scan, so its Janet values are marked
    // here; one left out could be freed during the wait.
    case JANET_ASYNC_EVENT_MARK:
        if (op->conn)
            janet_mark(janet_wrap_abstract(op->conn));
        if (op->buf)
            janet_mark(janet_wrap_buffer(op->buf));
        janet_mark(op->value);
        if (hooks->mark)
            hooks->mark(op);
        return;
    case JANET_ASYNC_EVENT_CLOSE: {
        Janet value = janet_wrap_nil();
        if (hooks->close_value && hooks->close_value(op, &value)) {
            janet_schedule(fiber, value);
            janet_async_end(fiber);
        } else {
            end_with_error(fiber, "stream closed");
        }
        return;
    }
    case JANET_ASYNC_EVENT_READ:
    case JANET_ASYNC_EVENT_WRITE:
    case JANET_ASYNC_EVENT_ERR:
    case JANET_ASYNC_EVENT_HUP:
        break;
    default:
        return;
    }
    // Checked before step, so that no try runs on a connection closed in the meantime.
    if (hooks->closed(op)) {
        end_with_error(fiber, "stream closed");
        return;
    }
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    Step r = hooks->step(op, fiber, out, err);
    if (r == Step::done) {
        janet_schedule(fiber, out);
        janet_async_end(fiber);
        return;
    }
    if (r == Step::failed || !hooks->wait_again(op, fiber, event, r, err))
        end_with_error(fiber, err.c_str());
}

} // namespace

Janet run_operation(Operation *op, double timeout) {
    Janet out = janet_wrap_nil();
    talvo::ErrorText err;
    Step r = op->hooks->step(op, nullptr, out, err);
    if (r == Step::done) {
        janet_free(op);
        return out;
    }
    JanetStream *stream = nullptr;
    JanetAsyncMode mode = JANET_ASYNC_LISTEN_READ;
    if (r == Step::failed || !op->hooks->wait(op, r, &stream, &mode, err)) {
        // raise does not return, so the state must be freed first; the error text lives in err,
        // not in op.
        janet_free(op);
        talvo::raise(err);
    }
    if (timeout >= 0)
        janet_addtimeout(timeout);
    janet_async_start(stream, mode, on_event, op);
}

Janet run_op(const OpHooks *hooks, Op op, void *conn, JanetBuffer *buf, Janet value, int32_t want,
             double timeout) {
    Operation *state = new_operation(hooks, op, conn);
    state->buf = buf;
    state->value = value;
    state->want = want;
    return run_operation(state, timeout);
}

} // namespace talvo::jsec
