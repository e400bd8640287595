// gzip members (RFC 1952) made and read in pieces over zlib's raw deflate and
// inflate. Nothing here raises a Janet error: every operation returns false and
// leaves the message in the object's `error`, so that the Janet-facing functions
// raise it after the work is done.
#pragma once

#include "common/error.h"
#include "common/zlib_stream.h"

#include <janet.h>

#include <cstdint>

namespace talvo::gzip {

using zlib::Bytes;
// Every engine call gets at least this much free room in its output buffer.
inline constexpr int32_t kMinRoom = static_cast<int32_t>(zlib::kMinRoom);
// Level 0 hands the engine its input in blocks of exactly this size, so that
// the stored blocks depend on the data alone, never on how it was cut or on
// the output room.
inline constexpr uint32_t kStoredBlock = 65280;

// A byte view as the module reads it; `out` is the output buffer of the call.
Bytes bytes_of(const uint8_t *bytes, int32_t len, const JanetBuffer *source, JanetBuffer *out);

struct Compressor {
    zlib::Stream stream;
    int32_t live;
    int32_t header_written;
    int32_t finished;
    int32_t level;
    uint32_t crc32;
    uint32_t isize;
    // Set while an update or finish runs and left set when it fails: the member
    // can no longer be completed correctly.
    int32_t failed;
    uint8_t *stage; // level 0: input waiting for a whole block
    uint32_t staged;
    ErrorText error;
};

enum GzState : int32_t {
    GZ_HEADER,
    GZ_XLEN,
    GZ_EXTRA,
    GZ_NAME,
    GZ_COMMENT,
    GZ_HCRC,
    GZ_DATA,
    GZ_TRAILER,
    GZ_BETWEEN,
};

struct Decompressor {
    zlib::Stream stream;
    int32_t live;
    int32_t state;
    int32_t members;
    uint8_t flg;
    uint8_t held[10];
    int32_t count;
    int32_t need;
    uint32_t header_crc;
    uint32_t crc32;
    uint32_t isize;
    int32_t finished;
    // Set once an update has failed; later input is refused with the same error.
    int32_t failed;
    ErrorText error;
};

// The output-room rule: at least kMinRoom bytes free, growing by doubling, never
// growing a buffer that already holds kOutputLimit - kMinRoom bytes or more.
bool ensure_room(JanetBuffer *out, ErrorText &error);

bool compressor_init(Compressor *c, int level);
bool compressor_update(Compressor *c, Bytes in, JanetBuffer *out);
bool compressor_finish(Compressor *c, JanetBuffer *out);
// Frees the engine state of a compressor that was never finished.
void compressor_release(Compressor *c);

bool decompressor_init(Decompressor *d);
bool decompressor_update(Decompressor *d, Bytes in, JanetBuffer *out);
bool decompressor_finish(Decompressor *d);
void decompressor_release(Decompressor *d);

} // namespace talvo::gzip
