// A capped output sink for library callbacks that write output in pieces. Janet
// strings and buffers hold at most INT32_MAX bytes, so the output must stay below
// 2^31: past the limit the sink drops every later piece and remembers that it
// overflowed, and the caller raises once the library has been released.
#pragma once

#include <janet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talvo {

inline constexpr std::size_t kOutputLimit = std::size_t{1} << 31;

struct Sink {
    JanetBuffer *buffer = nullptr;
    std::size_t limit = kOutputLimit; // the buffer's length stays below this
    bool overflow = false;

    // Appends the bytes unless that would reach the limit. Returns false (and sets
    // overflow) when it does not append.
    bool append(const void *bytes, std::size_t length) {
        if (overflow)
            return false;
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
};

} // namespace talvo
