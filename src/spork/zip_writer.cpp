// Writing zip archives: entries deflated (or stored when that is smaller) into a
// buffer or a file, with ZIP64 records where sizes, offsets or the entry count
// need them.
#include "spork/zip_archive.h"

#include "common/zlib_stream.h"
#include "spork/zip_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/types.h>

namespace talvo::zip {

namespace {

// Bit 11 of an entry's flags tells readers that the name is UTF-8.
constexpr uint16_t kUtf8Flag = 0x800;
// Files up to this size are read whole, so that they can be stored when deflate
// does not make them smaller; larger ones are deflated as they stream.
constexpr uint64_t kWholeFileLimit = uint64_t{64} << 20;

// Converts to local time, the counterpart of dos_to_unix. A time that cannot be converted or lies
// before 1980 becomes 1980-01-01 00:00.
void unix_to_dos(int64_t mtime, uint16_t *dos_date, uint16_t *dos_time) {
    auto t = static_cast<std::time_t>(mtime);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        *dos_date = (0 << 9) | (1 << 5) | 1; // 1980-01-01
        *dos_time = 0;
        return;
    }
    // The year has 7 bits, so 2107 is the last one that fits. Later times are held at its final
    // moment, since a larger year would spill out of the field.
    if (tm.tm_year > 80 + 127) {
        tm.tm_year = 80 + 127;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
    }
    *dos_date =
        static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    *dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// Appends to the archive and moves w->offset on. A failed write sets w->failed, after which
// check_entry and writer_finalize refuse to go on, as the archive may end in a partial record.
bool emit(Writer *w, const uint8_t *p, std::size_t n, ErrorText &err) {
    if (w->file != nullptr) {
        if (n > 0 && std::fwrite(p, 1, n, w->file) != n) {
            w->failed = true;
            return err.set("zip: cannot write the archive: %s", std::strerror(errno));
        }
    } else {
        Sink out{w->out};
        if (!out.append(p, n)) {
            w->failed = true;
            return err.set("zip: archive too large for a buffer");
        }
    }
    // Counts the bytes emitted so far. Local header offsets and the directory's offset are taken
    // from it, so whatever is appended must pass through here.
    w->offset += n;
    return true;
}

// A sink whose pieces go to the archive as emit writes them.
struct Emitter {
    Writer *w;
    ErrorText *err;
    uint64_t written;
};

// Drain for the streamed path: written adds up the packed bytes, which become the entry's
// compressed size once the stream ends.
bool emit_piece(void *ctx, const uint8_t *p, std::size_t n) {
    auto *e = static_cast<Emitter *>(ctx);
    e->written += n;
    return emit(e->w, p, n, *e->err);
}

// Rewrites bytes already written at offset at.
bool patch(Writer *w, uint64_t at, const uint8_t *p, std::size_t n, ErrorText &err) {
    if (w->file == nullptr) {
        // The buffer's data pointer is fetched anew here, because growing the buffer since the
        // header was written may have moved it.
        std::memcpy(w->out->data + at, p, n);
        return true;
    }
    // The second seek returns to the end, where the next emit must write. w->offset stays as it
    // is, since the archive has not grown.
    if (fseeko(w->file, static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fwrite(p, 1, n, w->file) != n || fseeko(w->file, 0, SEEK_END) != 0) {
        w->failed = true;
        return err.set("zip: cannot write the archive: %s", std::strerror(errno));
    }
    return true;
}

bool is_ascii(const uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++)
        if (p[i] >= 0x80)
            return false;
    return true;
}

// What the local and central headers of one entry share. Name and comment are borrowed and must
// stay valid until add_central has copied them.
struct Header {
    const uint8_t *name;
    std::size_t name_len;
    const uint8_t *comment;
    std::size_t comment_len;
    uint16_t method, flags, dos_date, dos_time;
    uint32_t crc, external;
    uint64_t comp, uncomp, local_offset;
    // Fixed before write_local runs and not to be changed after, because patch_local uses it to
    // find where the sizes are.
    bool zip64_local;
};

uint16_t version_needed(const Header &h, bool zip64) {
    if (zip64)
        return 45;
    // ZIP64 needs version 4.5, deflate or a directory 2.0, and a plain stored file 1.0.
    return h.method == 8 || (h.name_len > 0 && h.name[h.name_len - 1] == '/') ? 20 : 10;
}

// The local header; with ZIP64 the sizes live in an extra field of 20 bytes.
bool write_local(Writer *w, const Header &h, ErrorText &err) {
    uint8_t b[kLocalSize + 20];
    put32(b, kLocalSig);
    put16(b + 4, version_needed(h, h.zip64_local));
    put16(b + 6, h.flags);
    put16(b + 8, h.method);
    put16(b + 10, h.dos_time);
    put16(b + 12, h.dos_date);
    put32(b + 14, h.crc);
    put32(b + 18, h.zip64_local ? kMax32 : static_cast<uint32_t>(h.comp));
    put32(b + 22, h.zip64_local ? kMax32 : static_cast<uint32_t>(h.uncomp));
    put16(b + 26, static_cast<uint16_t>(h.name_len));
    put16(b + 28, h.zip64_local ? 20 : 0);
    // The name lies between the fixed header and the extra field, so the two parts of b go out in
    // separate writes.
    if (!emit(w, b, kLocalSize, err) || !emit(w, h.name, h.name_len, err))
        return false;
    if (!h.zip64_local)
        return true;
    uint8_t *x = b + kLocalSize;
    put16(x, 0x0001);
    put16(x + 2, 16);
    // The uncompressed size comes first here, whereas the fixed header has the compressed one
    // first.
    put64(x + 4, h.uncomp);
    put64(x + 12, h.comp);
    return emit(w, x, 20, err);
}

// Fills in the CRC and sizes of a local header written before the data.
bool patch_local(Writer *w, const Header &h, ErrorText &err) {
    uint8_t b[16];
    put32(b, h.crc);
    if (!h.zip64_local) {
        // CRC and both sizes are adjacent at offsets 14, 18 and 22, so a single write of 12 bytes
        // covers them.
        put32(b + 4, static_cast<uint32_t>(h.comp));
        put32(b + 8, static_cast<uint32_t>(h.uncomp));
        return patch(w, h.local_offset + 14, b, 12, err);
    }
    // Only the CRC changes in the fixed part; the sizes there must stay all ones to point to the
    // extra field.
    if (!patch(w, h.local_offset + 14, b, 4, err))
        return false;
    put64(b, h.uncomp);
    put64(b + 8, h.comp);
    // Skips the header, the name and the extra field's id and length. With a 5-byte name the sizes
    // are at 39 from the start of the entry.
    return patch(w, h.local_offset + kLocalSize + h.name_len + 4, b, 16, err);
}

// Called last for an entry, once its data is in the archive, so that the directory lists only
// entries written in full.
bool add_central(Writer *w, const Header &h, bool force64, ErrorText &err) {
    // The test is >= because a size of exactly 0xFFFFFFFF would be read as the ZIP64 marker.
    bool big_uncomp = force64 || h.uncomp >= kMax32;
    bool big_comp = force64 || h.comp >= kMax32;
    bool big_offset = force64 || h.local_offset >= kMax32;
    uint16_t extra_len = 0;
    // 4 bytes of id and length plus 8 for each large value: 12 when only the offset is large, 28
    // when all three are, which is the spare room in b.
    if (big_uncomp || big_comp || big_offset)
        extra_len = static_cast<uint16_t>(
            4 + 8 * ((big_uncomp ? 1 : 0) + (big_comp ? 1 : 0) + (big_offset ? 1 : 0)));
    bool zip64 = extra_len > 0;
    // Stays set for the rest of the archive and makes writer_finalize add the ZIP64 end records.
    if (zip64)
        w->zip64 = true;
    uint64_t total = kCentralSize + h.name_len + extra_len + h.comment_len;
    // Tested before the first push, so a refused entry leaves no partial record in the directory.
    if (total >= kOutputLimit - static_cast<uint64_t>(w->central->count)) {
        w->failed = true;
        return err.set("zip: central directory too large");
    }
    uint8_t b[kCentralSize + 28];
    put32(b, kCentralSig);
    put16(b + 4, (3 << 8) | 45); // Unix, so that the mode in the external attributes is read
    // The local header can use ZIP64 when the central one does not, as with a streamed file that
    // packs well, so either one raises the version.
    put16(b + 6, version_needed(h, zip64 || h.zip64_local));
    put16(b + 8, h.flags);
    put16(b + 10, h.method);
    put16(b + 12, h.dos_time);
    put16(b + 14, h.dos_date);
    put32(b + 16, h.crc);
    put32(b + 20, big_comp ? kMax32 : static_cast<uint32_t>(h.comp));
    put32(b + 24, big_uncomp ? kMax32 : static_cast<uint32_t>(h.uncomp));
    put16(b + 28, static_cast<uint16_t>(h.name_len));
    put16(b + 30, extra_len);
    put16(b + 32, static_cast<uint16_t>(h.comment_len));
    put16(b + 34, 0);
    put16(b + 36, 0);
    put32(b + 38, h.external);
    put32(b + 42, big_offset ? kMax32 : static_cast<uint32_t>(h.local_offset));
    janet_buffer_push_bytes(w->central, b, kCentralSize);
    janet_buffer_push_bytes(w->central, h.name, static_cast<int32_t>(h.name_len));
    if (zip64) {
        uint8_t *x = b + kCentralSize;
        put16(x, 0x0001);
        put16(x + 2, static_cast<uint16_t>(extra_len - 4));
        uint8_t *f = x + 4;
        // Uncompressed size, compressed size, offset, skipping those that fit: the order
        // read_zip64_extra relies on.
        if (big_uncomp) {
            put64(f, h.uncomp);
            f += 8;
        }
        if (big_comp) {
            put64(f, h.comp);
            f += 8;
        }
        if (big_offset)
            put64(f, h.local_offset);
        janet_buffer_push_bytes(w->central, x, extra_len);
    }
    janet_buffer_push_bytes(w->central, h.comment, static_cast<int32_t>(h.comment_len));
    w->count++;
    return true;
}

bool check_entry(Writer *w, const uint8_t *name, std::size_t name_len, std::size_t comment_len,
                 ErrorText &err) {
    if (w->closed)
        return err.set("zip: writer is closed");
    if (w->finalized)
        return err.set("zip: writer is finalized");
    if (w->failed)
        return err.set("zip: an earlier write failed");
    // Later code looks at name[name_len - 1] without a test of its own, so an empty name must stop
    // here.
    if (name_len == 0)
        return err.set("zip: empty archive path");
    // Both lengths are stored in 16-bit fields and would be cut off silently if longer.
    if (name_len > kMax16 || comment_len > kMax16)
        return err.set("zip: archive path or comment longer than 65535 bytes");
    if (std::memchr(name, 0, name_len) != nullptr)
        return err.set("zip: archive path holds a NUL byte");
    return true;
}

// Takes w->offset as the entry's position, so nothing may be emitted between this call and
// write_local. Method, CRC and sizes start at zero for the caller to fill in.
Header make_header(Writer *w, const uint8_t *name, std::size_t name_len, const uint8_t *comment,
                   std::size_t comment_len, uint32_t unix_mode, int64_t mtime,
                   const AddOptions &opts) {
    Header h{};
    h.name = name;
    h.name_len = name_len;
    h.comment = comment;
    h.comment_len = comment_len;
    h.flags = (!opts.ascii_name && !is_ascii(name, name_len)) ? kUtf8Flag : 0;
    unix_to_dos(mtime, &h.dos_date, &h.dos_time);
    bool dir = name[name_len - 1] == '/';
    // The Unix mode goes in the upper 16 bits: a regular file with mode 0644, 0x81A4, gives
    // 0x81A40000. The low 0x10 is the DOS directory attribute.
    h.external = (unix_mode << 16) | (dir ? 0x10 : 0);
    h.local_offset = w->offset;
    return h;
}

// Deflates p[0, n) into packed, unless the result would not be smaller than
// the data: then *smaller is false and packed holds a part of it.
bool deflate_smaller(const uint8_t *p, std::size_t n, JanetBuffer *packed, bool *smaller,
                     ErrorText &err) {
    zlib::Stream s;
    int status = zlib::start_deflate(s, 6, zlib::Format::raw, zlib::Output::chunked);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    Sink out{packed};
    // With the input's own length as the limit, packing stops as soon as it no longer pays. That
    // makes full an ordinary answer here, not an error.
    out.limit = n;
    zlib::Result r = zlib::run(s, zlib::Bytes{nullptr, p, 0, n}, true, out);
    zlib::end(s);
    *smaller = r.outcome == zlib::Outcome::done;
    if (*smaller || r.outcome == zlib::Outcome::full)
        return true;
    return err.set("zip: %s", zlib_status_words(r.status));
}

} // namespace

// Packs the data before anything is written, so the local header goes out complete and needs no
// patching.
bool writer_add_bytes(Writer *w, const uint8_t *name, std::size_t name_len, const uint8_t *data,
                      std::size_t len, const uint8_t *comment, std::size_t comment_len,
                      uint32_t unix_mode, int64_t mtime, const AddOptions &opts, ErrorText &err) {
    if (!check_entry(w, name, name_len, comment_len, err))
        return false;
    Header h = make_header(w, name, name_len, comment, comment_len, unix_mode, mtime, opts);
    // Nothing has been emitted yet, so this refusal leaves the writer usable.
    if (name[name_len - 1] == '/' && len > 0)
        return err.set("zip: a directory entry holds no data");
    h.crc = crc_update(0, data, len);
    h.uncomp = len;
    // The packed data lives outside Janet's heap and is freed here.
    JanetBuffer packed;
    janet_buffer_init(&packed, 0);
    bool smaller = false;
    // Empty data is stored at once, since deflate cannot make it smaller.
    bool ok = len == 0 || deflate_smaller(data, len, &packed, &smaller, err);
    const uint8_t *body = data;
    if (smaller) {
        h.method = 8;
        body = packed.data;
        h.comp = static_cast<uint64_t>(packed.count);
    } else {
        h.method = 0;
        h.comp = len;
    }
    h.zip64_local = opts.zip64 || h.comp >= kMax32 || h.uncomp >= kMax32;
    // Each step runs only if those before it succeeded, and the packed buffer is released
    // afterwards whichever of them failed.
    ok = ok && write_local(w, h, err) && emit(w, body, h.comp, err) &&
         add_central(w, h, opts.zip64, err);
    janet_buffer_deinit(&packed);
    return ok;
}

bool writer_add_file(Writer *w, const uint8_t *name, std::size_t name_len, FILE *src, uint64_t size,
                     const uint8_t *comment, std::size_t comment_len, uint32_t unix_mode,
                     int64_t mtime, const AddOptions &opts, ErrorText &err) {
    if (!check_entry(w, name, name_len, comment_len, err))
        return false;
    if (size <= kWholeFileLimit) {
        // malloc(0) may return null, which would look like running out of memory, so an empty file
        // asks for 1 byte.
        auto *data = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
        if (data == nullptr)
            return err.set("zip: out of memory");
        std::size_t got = std::fread(data, 1, size, src);
        bool ok =
            !std::ferror(src) || err.set("zip: cannot read the file: %s", std::strerror(errno));
        // Passes the count really read, so a file that has shrunk since it was measured gets an
        // entry of its true length.
        ok = ok && writer_add_bytes(w, name, name_len, data, got, comment, comment_len, unix_mode,
                                    mtime, opts, err);
        std::free(data);
        return ok;
    }
    // A larger file gets its header first, with zero CRC and sizes that patch_local fills in.
    // ZIP64 has to be chosen now from size plus a twentieth: 4200000000 bytes count as 4410000000
    // and so take it.
    Header h = make_header(w, name, name_len, comment, comment_len, unix_mode, mtime, opts);
    h.method = 8;
    // Deflate expands incompressible data only a little; leave room for that.
    h.zip64_local = opts.zip64 || size + size / 20 >= kMax32;
    if (!write_local(w, h, err))
        return false;
    zlib::Stream s;
    int status = zlib::start_deflate(s, 6, zlib::Format::raw, zlib::Output::chunked);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    Emitter emitter{w, &err, 0};
    Sink out;
    out.drain = emit_piece;
    out.drain_ctx = &emitter;
    uint8_t in[zlib::kChunk];
    bool ok = true;
    uint32_t crc = 0;
    uint64_t total_in = 0;
    // A short read marks the last piece and tells run to finish the stream. A file that is an
    // exact multiple of the chunk takes one more round with no bytes, which does the finishing.
    for (bool last = false; ok && !last;) {
        std::size_t got = std::fread(in, 1, sizeof in, src);
        if (std::ferror(src)) {
            ok = err.set("zip: cannot read the file: %s", std::strerror(errno));
            break;
        }
        crc = crc_update(crc, in, got);
        total_in += got;
        last = got < sizeof in;
        // The same s serves all rounds, so the pieces form one deflate stream.
        zlib::Result r = zlib::run(s, zlib::Bytes{nullptr, in, 0, got}, last, out);
        if (r.outcome == zlib::Outcome::failed)
            ok = err.set("zip: %s", zlib_status_words(r.status));
        else if (r.outcome != zlib::Outcome::done)
            ok = false; // emit said why
    }
    zlib::end(s);
    if (!ok)
        return false;
    uint64_t total_out = emitter.written;
    h.crc = crc;
    h.comp = total_out;
    h.uncomp = total_in;
    // The header is already written without room for 64-bit sizes, so the entry cannot be
    // completed and the whole writer is marked as failed.
    if (!h.zip64_local && (h.comp >= kMax32 || h.uncomp >= kMax32)) {
        w->failed = true;
        return err.set("zip: the file grew past 4 GiB while it was read");
    }
    return patch_local(w, h, err) && add_central(w, h, opts.zip64, err);
}

// Writes the collected directory, the ZIP64 records if needed and the end record, in that order,
// since each later part refers to the earlier ones by offset.
bool writer_finalize(Writer *w, ErrorText &err) {
    if (w->closed)
        return err.set("zip: writer is closed");
    if (w->finalized)
        return err.set("zip: writer is already finalized");
    if (w->failed)
        return err.set("zip: an earlier write failed");
    // Taken before emit moves w->offset past the directory.
    uint64_t cd_offset = w->offset;
    uint64_t cd_size = static_cast<uint64_t>(w->central->count);
    if (!emit(w, w->central->data, cd_size, err))
        return false;
    // An entry count of 65535 already needs ZIP64, because that value in the 16-bit field is the
    // marker.
    bool zip64 = w->zip64 || w->count >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
    if (zip64) {
        uint64_t rec_at = w->offset;
        uint8_t b[kEnd64Size + kLocator64Size];
        put32(b, kEnd64Sig);
        // The stored size leaves out the signature and the size field itself: 56 - 12 = 44.
        put64(b + 4, kEnd64Size - 12);
        put16(b + 12, (3 << 8) | 45);
        put16(b + 14, 45);
        put32(b + 16, 0);
        put32(b + 20, 0);
        put64(b + 24, w->count);
        put64(b + 32, w->count);
        put64(b + 40, cd_size);
        put64(b + 48, cd_offset);
        uint8_t *loc = b + kEnd64Size;
        put32(loc, kLocator64Sig);
        put32(loc + 4, 0);
        // The locator gives the place of the ZIP64 record and directly precedes the end record,
        // where reader_open looks for it.
        put64(loc + 8, rec_at);
        put32(loc + 16, 1);
        if (!emit(w, b, sizeof b, err))
            return false;
    }
    uint8_t e[kEndSize];
    put32(e, kEndSig);
    put16(e + 4, 0);
    put16(e + 6, 0);
    uint16_t count16 = w->count >= kMax16 ? kMax16 : static_cast<uint16_t>(w->count);
    put16(e + 8, count16);
    put16(e + 10, count16);
    put32(e + 12, cd_size >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_size));
    put32(e + 16, cd_offset >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_offset));
    // With no archive comment the end record is the last 22 bytes, which reader_open tries first.
    put16(e + 20, 0);
    if (!emit(w, e, kEndSize, err))
        return false;
    // fwrite may only have filled the stdio buffer, so a full disk can first show here. The file
    // is flushed but not closed.
    if (w->file != nullptr && std::fflush(w->file) != 0) {
        w->failed = true;
        return err.set("zip: cannot write the archive: %s", std::strerror(errno));
    }
    w->finalized = true;
    return true;
}

} // namespace talvo::zip
