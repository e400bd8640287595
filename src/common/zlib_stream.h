// The one driver of zlib in this project: a deflate or inflate stream, raw or
// with the zlib wrapper, run over input bytes into a Sink. gzip's members and
// every zip path use it, so that the output cap, the handling of Z_BUF_ERROR and
// the end of a stream are decided in one place.
//
// Nothing here raises a Janet error: a run returns how it ended, and the caller
// words the error (zlib_status_words gives the words for a zlib status).
#pragma once

#include "common/sink.h"
#include "common/zlib_status.h"

#include <janet.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace talvo::zlib {

// Written in place, the sink's buffer has at least this much room before every
// engine call, and is not grown once it holds kOutputLimit - kMinRoom bytes.
inline constexpr std::size_t kMinRoom = 65536;
// Written through a chunk, each engine call fills at most this many bytes.
inline constexpr std::size_t kChunk = 32768;
// zlib's output depends on the memory level; it is always this one.
inline constexpr int kMemLevel = 8;

// Input bytes of one run. When `moving` is set the bytes live in that buffer's
// storage at `offset` (the input is also the output buffer, and growing it may
// move them), so their address is taken afresh before every engine call.
struct Bytes {
    JanetBuffer *moving = nullptr;
    const uint8_t *fixed = nullptr;
    std::size_t offset = 0;
    std::size_t len = 0;

    const uint8_t *data() const { return (moving ? moving->data : fixed) + offset; }
    Bytes from(std::size_t pos) const {
        Bytes b = *this;
        b.offset += pos;
        b.len -= pos;
        return b;
    }
    Bytes first(std::size_t n) const {
        Bytes b = *this;
        b.len = n;
        return b;
    }
};

// A raw deflate stream (window bits -15) or one with the zlib header and Adler-32.
enum class Format { raw, zlib };

// How output reaches the sink: written straight into its buffer (no copy; the
// room rule above), or made in a chunk of kChunk bytes that is appended to the
// sink, or handed to its drain, after each engine call.
enum class Output { in_place, chunked };

struct Stream {
    z_stream z;
    bool deflating;
    bool live; // between a successful start and end
    Output output;
};

// Start a stream; they return zlib's status (Z_OK on success). On failure
// nothing is held.
int start_deflate(Stream &s, int level, Format format, Output output);
int start_inflate(Stream &s, Format format, Output output);
// Makes an inflate stream ready for a new stream of the same format.
void reset(Stream &s);
// Frees the engine state, once; a stream that was never started is left alone.
void end(Stream &s);

enum class Outcome {
    done,    // deflate: all input taken, and with finish the stream is complete
    ended,   // inflate: the stream ended; Result::taken is where
    more,    // inflate: all input taken and the stream goes on
    full,    // the sink reached its limit
    refused, // the watch or the sink's drain refused some output
    failed,  // zlib reported Result::status
};

struct Result {
    Outcome outcome;
    int status;        // zlib's last status; for failed, the error
    std::size_t taken; // input bytes the engine took
};

// Sees every piece of output before it reaches the sink; returning false ends the
// run with Outcome::refused (the watch records why).
struct Watch {
    bool (*fn)(void *ctx, const uint8_t *bytes, std::size_t length) = nullptr;
    void *ctx = nullptr;
};

// Runs the engine over `in` until it has taken all of it; with `finish` (deflate
// only) until the stream is complete, and an inflate stops at the end of its
// stream. Output made by the call on which zlib fails stays in an in-place
// buffer and is dropped through a chunk. Input is handed over in pieces of at
// most 2^30 bytes, each piece once it is used up, so sizes past zlib's 32-bit
// counts are fine.
Result run(Stream &s, Bytes in, bool finish, Sink &out, Watch watch = {});

} // namespace talvo::zlib
