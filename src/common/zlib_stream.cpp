/*
 * Drives zlib deflate and inflate streams over input bytes and passes the output to a Sink. A
 * stream is started once, fed by one or more run calls and then ended; the engine's state carries
 * over between runs, while the input position starts at zero in each. Every pass of run's loop
 * offers a piece of input and some room, counts what was taken and made, and then decides from the
 * status whether to stop.
 */
#include "common/zlib_stream.h"

namespace talvo::zlib {
namespace {

// Fits zlib's 32-bit counts: an input of 2^30 + 5 bytes goes in as one piece of 2^30 and one of 5.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

int window_bits(Format format) {
    return format == Format::raw ? -MAX_WBITS : MAX_WBITS;
}

// A status after which the stream cannot go on. Z_BUF_ERROR only says that a
// call could make no progress; Z_NEED_DICT is positive but ends the stream too.
bool hard_error(int status) {
    return (status < 0 && status != Z_BUF_ERROR) || status == Z_NEED_DICT;
}

} // namespace

int start_deflate(Stream &s, int level, Format format, Output output) {
    // Zeroing also leaves the allocator hooks null, which makes zlib use its own defaults. It
    // overwrites any engine state pointer, so a live stream must be ended first.
    s = Stream{};
    s.deflating = true;
    s.output = output;
    int status =
        deflateInit2(&s.z, level, Z_DEFLATED, window_bits(format), kMemLevel, Z_DEFAULT_STRATEGY);
    s.live = status == Z_OK;
    return status;
}

int start_inflate(Stream &s, Format format, Output output) {
    s = Stream{};
    s.output = output;
    int status = inflateInit2(&s.z, window_bits(format));
    s.live = status == Z_OK;
    return status;
}

void reset(Stream &s) {
    inflateReset(&s.z);
}

void end(Stream &s) {
    if (!s.live)
        return;
    if (s.deflating)
        deflateEnd(&s.z);
    else
        inflateEnd(&s.z);
    s.live = false;
}

Result run(Stream &s, Bytes in, bool finish, Sink &out, Watch watch) {
    uint8_t chunk[kChunk];
    const bool in_place = s.output == Output::in_place;
    std::size_t pos = 0;
    std::size_t piece_end = 0;
    for (;;) {
        if (pos == piece_end && pos < in.len)
            piece_end = pos + (in.len - pos > kMaxPiece ? kMaxPiece : in.len - pos);
        uint8_t *to = chunk;
        std::size_t room = kChunk;
        if (in_place) {
            if (!out.make_room(kMinRoom))
                return {Outcome::full, Z_OK, pos};
            to = out.buffer->data + out.buffer->count;
            room = static_cast<std::size_t>(out.buffer->capacity - out.buffer->count);
        }
        auto given = static_cast<uInt>(piece_end - pos);
        s.z.next_in = const_cast<Bytef *>(in.data() + pos);
        s.z.avail_in = given;
        s.z.next_out = to;
        s.z.avail_out = static_cast<uInt>(room);
        int status;
        // Z_FINISH allows no further input, so it waits for the last piece. With empty input both
        // ends are 0, so a finish still goes through.
        if (s.deflating)
            status = deflate(&s.z, finish && piece_end == in.len ? Z_FINISH : Z_NO_FLUSH);
        else
            status = inflate(&s.z, Z_NO_FLUSH);
        std::size_t made = room - s.z.avail_out;
        std::size_t took = given - s.z.avail_in;
        pos += took;
        // Must come before the next make_room, which measures free space from count.
        if (in_place)
            out.buffer->count += static_cast<int32_t>(made);
        if (hard_error(status))
            return {Outcome::failed, status, pos};
        if (made != 0) {
            if (watch.fn != nullptr && !watch.fn(watch.ctx, to, made))
                return {Outcome::refused, status, pos};
            if (!in_place && !out.append(to, made))
                return {out.overflow ? Outcome::full : Outcome::refused, status, pos};
        }
        if (status == Z_STREAM_END)
            return {s.deflating ? Outcome::done : Outcome::ended, status, pos};
        const bool input_left = pos < in.len;
        if (s.deflating) {
            const bool more = finish || input_left;
            if (status == Z_BUF_ERROR) {
                // Reached when the previous call filled the room exactly: the loop had to ask
                // again, and nothing was pending.
                if (!more)
                    return {Outcome::done, status, pos};
                if (made != 0 || took != 0)
                    continue;
                // Input or a finish pending, room given, and no progress: an
                // error, never a spin.
                return {Outcome::failed, status, pos};
            }
            // Room left over: the engine has taken what it was given.
            if (!more && s.z.avail_out != 0)
                return {Outcome::done, status, pos};
        } else {
            // With no input left this only means the engine wants more, as after an empty run;
            // with input and room both given it is a real failure.
            if (status == Z_BUF_ERROR) {
                if (!input_left)
                    return {Outcome::more, status, pos};
                return {Outcome::failed, status, pos};
            }
            // Room left over with no input left: the engine has used it all up.
            if (s.z.avail_out != 0 && !input_left)
                return {Outcome::more, status, pos};
        }
    }
}

} // namespace talvo::zlib
