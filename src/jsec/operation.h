// One operation of a TLS or DTLS connection (a handshake, a read, a write, an
// accept ...) on Janet's event loop, without ever blocking it.
//
// An operation is first tried at once, in the calling fiber. Only when its
// transport has to wait for the socket does the fiber wait; the loop then wakes
// it on the socket's activity and the operation is tried again, until it is
// done (the fiber resumes with its result) or fails (the fiber is cancelled
// with its error text). A timeout, when given, cancels the wait with "timeout".
//
// What differs between the transports comes in OpHooks: how one try goes (the
// step) and where the fiber waits (the wait). TCP waits in the read or write
// slot of the socket's own stream; UDP waits on a poller that also wakes for
// the handshake's retransmission timer.
//
// The state is one block from janet_malloc, an Operation or a type deriving
// from it. The event loop frees it when the wait ends, without running a
// destructor, so it holds nothing that needs releasing: its Janet values are
// marked while it waits.
#pragma once

#include "common/error.h"

#include <janet.h>

#include <cstdint>
#include <new>
#include <type_traits>

namespace talvo::jsec {

// What one try of an operation came to.
enum class Step : uint8_t { done, want_read, want_write, failed };

// The operations; each transport runs those it has.
enum class Op : uint8_t {
    handshake,
    read,
    chunk,
    write,
    shutdown,
    connect,
    accept,
    accept_loop,
    recv
};

struct Operation;

struct OpHooks {
    // One try: done with out set, a wait for the socket, or failed with err
    // set. woken is the waiting fiber when the loop woke it, nullptr on the
    // first try in the calling fiber.
    Step (*step)(Operation *op, JanetFiber *woken, Janet &out, talvo::ErrorText &err);
    // Where the first wait goes, for what the first try wants; false with err
    // when the stream cannot take another waiting fiber.
    bool (*wait)(Operation *op, Step want, JanetStream **stream, JanetAsyncMode *mode,
                 talvo::ErrorText &err);
    // The fiber waits again after a woken try that wants more; false with err
    // ends the operation instead.
    bool (*wait_again)(Operation *op, JanetFiber *fiber, JanetAsyncEvent event, Step want,
                       talvo::ErrorText &err);
    // True when the connection was closed while the fiber waited.
    bool (*closed)(Operation *op);
    // The value a fiber resumes with when its stream is closed under it; false
    // (or no hook) cancels it with "stream closed".
    bool (*close_value)(Operation *op, Janet *out);
    // Marks what a derived state holds besides the fields below (or no hook).
    void (*mark)(Operation *op);
};

struct Operation {
    const OpHooks *hooks;
    Op op;
    void *conn;       // the Janet abstract value it works on (nullptr for none)
    JanetBuffer *buf; // reads: where the bytes go
    Janet value;      // the data of a write, or the result of a handshake
    int32_t want;     // reads: the bytes wanted, -1 for all
    int32_t moved;    // the bytes moved so far
};

// A new operation state of type T (Operation or one deriving from it), its
// other fields zero.
template <class T = Operation> T *new_operation(const OpHooks *hooks, Op op, void *conn) {
    static_assert(std::is_base_of_v<Operation, T> && std::is_trivially_destructible_v<T>);
    void *mem = janet_malloc(sizeof(T));
    if (!mem)
        JANET_OUT_OF_MEMORY;
    T *state = new (mem) T{};
    state->hooks = hooks;
    state->op = op;
    state->conn = conn;
    state->value = janet_wrap_nil();
    return state;
}

// Runs op, which it takes over: returns its result when the first try ends it
// and raises its error when that try fails; otherwise the fiber waits (with a
// timeout in seconds unless timeout < 0) and this does not return: the fiber
// resumes with the result, or is cancelled with the error.
Janet run_operation(Operation *op, double timeout);

// Runs an operation that needs no more than the fields of Operation.
Janet run_op(const OpHooks *hooks, Op op, void *conn, JanetBuffer *buf, Janet value, int32_t want,
             double timeout);

} // namespace talvo::jsec
