#include "gzip/member.h"

#include "common/zlib_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace talvo::gzip {
namespace {

constexpr const char *kTooLarge = "gzip: output too large for a buffer";

bool fail(ErrorText &error, const char *message) {
    error.set("%s", message);
    return false;
}

uint32_t crc_of(uint32_t crc, const uint8_t *p, uint32_t n) {
    // crc32_z restarts from its initial value when given no buffer.
    return n ? static_cast<uint32_t>(crc32_z(crc, p, n)) : crc;
}

// Appends a few bytes (a header or a trailer), growing the buffer only as far as
// Janet's 32-bit limit.
bool append(JanetBuffer *out, const uint8_t *p, int32_t n, ErrorText &error) {
    if (out->capacity - out->count < n) {
        if (out->count > INT32_MAX - n) {
            return fail(error, kTooLarge);
        }
        janet_buffer_ensure(out, out->count + n, 2);
    }
    std::memcpy(out->data + out->count, p, static_cast<size_t>(n));
    out->count += n;
    return true;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool write_header(Compressor *c, JanetBuffer *out) {
    c->header_written = 1;
    uint8_t h[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 255};
    h[8] = c->level == 9 ? 2 : c->level == 1 ? 4 : 0;
    return append(out, h, 10, c->error);
}

// Drives the engine until it has taken all of `in` and, when finishing, until
// the deflate stream is complete.
bool deflate_to_buffer(Compressor *c, Bytes in, bool finish, JanetBuffer *out) {
    Sink sink{out};
    zlib::Result r = zlib::run(c->stream, in, finish, sink);
    switch (r.outcome) {
    case zlib::Outcome::done:
        return true;
    case zlib::Outcome::full:
        return fail(c->error, kTooLarge);
    default:
        c->error.set("gzip: compression failed: %s", zlib_status_words(r.status));
        return false;
    }
}

// Level 0: the engine gets whole blocks of kStoredBlock bytes while more input
// follows, and the rest at finish, so each block becomes one stored block.
bool stage_stored(Compressor *c, Bytes in, JanetBuffer *out) {
    std::size_t pos = 0;
    while (pos < in.len) {
        if (c->staged == kStoredBlock) {
            Bytes block{nullptr, c->stage, 0, kStoredBlock};
            if (!deflate_to_buffer(c, block, false, out)) {
                return false;
            }
            c->staged = 0;
        }
        std::size_t left = in.len - pos;
        if (c->staged == 0 && left > kStoredBlock) {
            if (!deflate_to_buffer(c, in.from(pos).first(kStoredBlock), false, out)) {
                return false;
            }
            pos += kStoredBlock;
            continue;
        }
        auto n = static_cast<uint32_t>(left < kStoredBlock - c->staged ? left
                                                                       : kStoredBlock - c->staged);
        std::memcpy(c->stage + c->staged, in.data() + pos, n);
        c->staged += n;
        pos += n;
    }
    return true;
}

void end_compressor(Compressor *c) {
    zlib::end(c->stream);
    std::free(c->stage);
    c->stage = nullptr;
    c->live = 0;
}

} // namespace

Bytes bytes_of(const uint8_t *bytes, int32_t len, const JanetBuffer *source, JanetBuffer *out) {
    Bytes b;
    b.len = static_cast<std::size_t>(len);
    if (source != nullptr && source == out) {
        b.moving = out;
        b.offset = static_cast<std::size_t>(bytes - out->data);
    } else {
        b.fixed = bytes;
    }
    return b;
}

bool ensure_room(JanetBuffer *out, ErrorText &error) {
    Sink sink{out};
    return sink.make_room(zlib::kMinRoom) || fail(error, kTooLarge);
}

bool compressor_init(Compressor *c, int level) {
    new (c) Compressor{};
    c->level = level;
    if (zlib::start_deflate(c->stream, level, zlib::Format::raw, zlib::Output::in_place) != Z_OK) {
        return fail(c->error, "gzip: cannot start a compressor");
    }
    if (level == 0) {
        c->stage = static_cast<uint8_t *>(std::malloc(kStoredBlock));
        if (c->stage == nullptr) {
            zlib::end(c->stream);
            return fail(c->error, "gzip: cannot start a compressor");
        }
    }
    c->live = 1;
    return true;
}

namespace {

// Starts an update or a finish: refuses a finished or failed compressor, writes
// the header the first time, and marks the compressor failed until the step
// completes. A step that stops part way (the output limit, an engine error, or a
// Janet error from the buffer) has already counted its input, so the member
// could only be finished with a wrong checksum.
bool begin_step(Compressor *c, JanetBuffer *out) {
    if (c->finished) {
        return fail(c->error, "gzip: the compressor is already finished");
    }
    if (c->failed) {
        return fail(c->error, "gzip: the compressor cannot be used after an error");
    }
    c->failed = 1;
    return c->header_written || write_header(c, out);
}

} // namespace

bool compressor_update(Compressor *c, Bytes in, JanetBuffer *out) {
    if (!begin_step(c, out)) {
        return false;
    }
    c->crc32 = crc_of(c->crc32, in.data(), static_cast<uint32_t>(in.len));
    c->isize += static_cast<uint32_t>(in.len);
    bool ok = c->level == 0 ? stage_stored(c, in, out) : deflate_to_buffer(c, in, false, out);
    if (!ok) {
        return false;
    }
    c->failed = 0;
    return true;
}

bool compressor_finish(Compressor *c, JanetBuffer *out) {
    if (!begin_step(c, out)) {
        return false;
    }
    Bytes rest{nullptr, c->stage, 0, c->staged};
    if (!deflate_to_buffer(c, rest, true, out)) {
        return false;
    }
    uint8_t trailer[8];
    put_le32(trailer, c->crc32);
    put_le32(trailer + 4, c->isize);
    if (!append(out, trailer, 8, c->error)) {
        return false;
    }
    c->finished = 1;
    end_compressor(c);
    c->failed = 0;
    return true;
}

void compressor_release(Compressor *c) {
    if (c->live) {
        end_compressor(c);
    }
}

// --- reader ---------------------------------------------------------------------

namespace {

// Moves on to the first optional header part after `after` that FLG announces,
// in the order of RFC 1952, and finally to the deflate data.
void go_on(Decompressor *d, int after) {
    d->count = 0;
    switch (after) {
    case GZ_HEADER:
        if (d->flg & 4) {
            d->state = GZ_XLEN;
            d->need = 2;
            return;
        }
        [[fallthrough]];
    case GZ_EXTRA:
        if (d->flg & 8) {
            d->state = GZ_NAME;
            return;
        }
        [[fallthrough]];
    case GZ_NAME:
        if (d->flg & 16) {
            d->state = GZ_COMMENT;
            return;
        }
        [[fallthrough]];
    case GZ_COMMENT:
        if (d->flg & 2) {
            d->state = GZ_HCRC;
            d->need = 2;
            return;
        }
        [[fallthrough]];
    default:
        d->state = GZ_DATA;
        d->crc32 = 0;
        d->isize = 0;
    }
}

// One byte of a header, trailer or the gap between members.
bool take_byte(Decompressor *d, uint8_t b) {
    switch (d->state) {
    case GZ_BETWEEN:
        if (b != 0x1F) {
            return fail(d->error, "gzip: trailing data after the last member");
        }
        zlib::reset(d->stream);
        d->state = GZ_HEADER;
        d->need = 10;
        d->header_crc = 0;
        d->count = 0;
        [[fallthrough]];
    case GZ_HEADER:
        d->held[d->count++] = b;
        d->header_crc = crc_of(d->header_crc, &b, 1);
        if ((d->count == 1 && b != 0x1F) || (d->count == 2 && b != 0x8B)) {
            return fail(d->error, "gzip: not gzip data");
        }
        if (d->count == 3 && b != 8) {
            d->error.set("gzip: unknown compression method %d", static_cast<int>(b));
            return false;
        }
        if (d->count == 4 && b >= 32) {
            return fail(d->error, "gzip: reserved header flags are set");
        }
        if (d->count == d->need) {
            d->flg = d->held[3];
            go_on(d, GZ_HEADER);
        }
        return true;
    case GZ_XLEN:
        d->held[d->count++] = b;
        d->header_crc = crc_of(d->header_crc, &b, 1);
        if (d->count == 2) {
            d->need = d->held[0] | d->held[1] << 8;
            d->count = 0;
            d->state = GZ_EXTRA;
            if (d->need == 0) {
                go_on(d, GZ_EXTRA);
            }
        }
        return true;
    case GZ_EXTRA:
        d->header_crc = crc_of(d->header_crc, &b, 1);
        if (++d->count == d->need) {
            go_on(d, GZ_EXTRA);
        }
        return true;
    case GZ_NAME:
    case GZ_COMMENT:
        d->header_crc = crc_of(d->header_crc, &b, 1);
        if (b == 0) {
            go_on(d, d->state);
        }
        return true;
    case GZ_HCRC:
        d->held[d->count++] = b;
        if (d->count == 2) {
            if (static_cast<uint32_t>(d->held[0] | d->held[1] << 8) != (d->header_crc & 0xFFFF)) {
                return fail(d->error, "gzip: header checksum mismatch");
            }
            go_on(d, GZ_HCRC);
        }
        return true;
    case GZ_TRAILER:
        d->held[d->count++] = b;
        if (d->count == 8) {
            if (get_le32(d->held) != d->crc32) {
                return fail(d->error, "gzip: CRC-32 mismatch, the data is corrupt");
            }
            if (get_le32(d->held + 4) != d->isize) {
                return fail(d->error, "gzip: length mismatch, the data is corrupt");
            }
            d->members++;
            d->state = GZ_BETWEEN;
        }
        return true;
    default:
        return fail(d->error, "gzip: decompression failed: stream error");
    }
}

// The CRC-32 and length of a member's output, kept as the engine makes it.
bool count_output(void *ctx, const uint8_t *p, std::size_t n) {
    auto *d = static_cast<Decompressor *>(ctx);
    d->crc32 = crc_of(d->crc32, p, static_cast<uint32_t>(n));
    d->isize += static_cast<uint32_t>(n);
    return true;
}

// Inflates from `*pos` until the piece is used up or the deflate data ends.
bool inflate_step(Decompressor *d, Bytes in, std::size_t *pos, JanetBuffer *out) {
    Sink sink{out};
    zlib::Result r = zlib::run(d->stream, in.from(*pos), false, sink, {count_output, d});
    *pos += r.taken;
    switch (r.outcome) {
    case zlib::Outcome::more:
        return true;
    case zlib::Outcome::ended:
        d->state = GZ_TRAILER;
        d->count = 0;
        return true;
    case zlib::Outcome::full:
        return fail(d->error, kTooLarge);
    default:
        if (r.status == Z_DATA_ERROR) {
            return fail(d->error, "gzip: the compressed data is corrupt");
        }
        d->error.set("gzip: decompression failed: %s", zlib_status_words(r.status));
        return false;
    }
}

} // namespace

bool decompressor_init(Decompressor *d) {
    new (d) Decompressor{};
    if (zlib::start_inflate(d->stream, zlib::Format::raw, zlib::Output::in_place) != Z_OK) {
        return fail(d->error, "gzip: cannot start a decompressor");
    }
    d->live = 1;
    d->state = GZ_HEADER;
    d->need = 10;
    return true;
}

bool decompressor_update(Decompressor *d, Bytes in, JanetBuffer *out) {
    if (d->finished) {
        return fail(d->error, "gzip: the decompressor is already finished");
    }
    if (d->failed) {
        return false; // the first error's text is still in `error`
    }
    if (in.len == 0) {
        return true;
    }
    // Kept if a Janet error from the buffer cuts the update short.
    d->failed = 1;
    fail(d->error, "gzip: the decompressor cannot be used after an error");
    std::size_t pos = 0;
    while (pos < in.len) {
        if (d->state == GZ_DATA) {
            if (!inflate_step(d, in, &pos, out)) {
                return false;
            }
        } else if (!take_byte(d, in.data()[pos++])) {
            return false;
        }
    }
    d->failed = 0;
    return true;
}

bool decompressor_finish(Decompressor *d) {
    if (d->finished) {
        return fail(d->error, "gzip: the decompressor is already finished");
    }
    d->finished = 1;
    if (d->failed) {
        return false; // data that failed is never reported as complete
    }
    if (d->state != GZ_BETWEEN) {
        if (d->state == GZ_HEADER && d->members == 0 && d->count == 0) {
            return fail(d->error, "gzip: no data");
        }
        return fail(d->error, "gzip: the data is truncated");
    }
    zlib::end(d->stream);
    d->live = 0;
    return true;
}

void decompressor_release(Decompressor *d) {
    if (d->live) {
        zlib::end(d->stream);
        d->live = 0;
    }
}

} // namespace talvo::gzip
