// A capped output sink for library callbacks that write output in pieces. Janet
// strings and buffers hold at most INT32_MAX bytes, so the output must stay below
// 2^31: past the limit the sink drops every later piece and remembers that it
// overflowed, and the caller raises once the library has been released.
//
// A sink may instead hand every piece to a drain (a file, an archive being
// written); the drain records why it refuses, and the sink remembers that it
// did.
#pragma once

#include <janet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talvo {

// The one cap on output held in a Janet buffer or string: its length stays below
// this, so at most 2^31 - 1 bytes.
inline constexpr std::size_t kOutputLimit = std::size_t{1} << 31;

struct Sink {
    JanetBuffer *buffer = nullptr;
    std::size_t limit = kOutputLimit; // the buffer's length stays below this
    bool overflow = false;
    // When set, pieces go to drain(drain_ctx, ...) rather than to the buffer.
    bool (*drain)(void *ctx, const uint8_t *bytes, std::size_t length) = nullptr;
    void *drain_ctx = nullptr;
    bool refused = false; // the drain refused a piece

    // Appends the bytes unless that would reach the limit. Returns false (and sets
    // overflow, or refused for a drain) when it does not append.
    bool append(const void *bytes, std::size_t length) {
        if (overflow || refused)
            return false;
        if (drain != nullptr) {
            if (!drain(drain_ctx, static_cast<const uint8_t *>(bytes), length))
                refused = true;
            return !refused;
        }
        std::size_t count = static_cast<std::size_t>(buffer->count);
        if (length >= limit || count >= limit - length) {
            overflow = true;
            return false;
        }
        // Libraries hand over many pieces of a few bytes: copy straight in while
        // there is room, and let Janet grow the buffer only when there is not.
        if (length <= static_cast<std::size_t>(buffer->capacity - buffer->count)) {
            if (length != 0)
                std::memcpy(buffer->data + buffer->count, bytes, length);
            buffer->count += static_cast<int32_t>(length);
        } else {
            janet_buffer_push_bytes(buffer, static_cast<const uint8_t *>(bytes),
                                    static_cast<int32_t>(length));
        }
        return true;
    }

    // For a library that writes into the buffer itself: makes at least `room`
    // bytes free at its end, growing it by doubling. Refuses (and sets overflow)
    // when the buffer already holds limit - room bytes or more and has less room
    // free, so that the buffer never reaches the limit.
    bool make_room(std::size_t room) {
        std::size_t count = static_cast<std::size_t>(buffer->count);
        if (static_cast<std::size_t>(buffer->capacity) - count >= room)
            return true;
        if (room >= limit || count >= limit - room) {
            overflow = true;
            return false;
        }
        janet_buffer_ensure(buffer, static_cast<int32_t>(count + room), 2);
        return true;
    }
};

} // namespace talvo
