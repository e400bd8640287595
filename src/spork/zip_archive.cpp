// Reading and writing zip archives over zlib's raw deflate and CRC-32.
#include "spork/zip_archive.h"

#include "common/zlib_status.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo::zip {

namespace {

// Signatures as rd32 gives them: the file holds the bytes 50 4B 03 04, and the little-endian read
// turns them into 0x04034b50.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
// Sizes of the fixed parts alone. Names, extra fields and comments follow and are counted
// separately, so a central entry with a 5-byte name and nothing else takes 46 + 5 = 51 bytes.
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kLocator64Size = 20;
// All ones in a 32-bit size or offset says that the real value is in the ZIP64 field. A value of
// exactly 0xFFFFFFFF therefore cannot be stored plainly, which is why the writer compares with >=
// and not >. locate returns the same number for no match.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
// The longest name or comment a 16-bit length can describe, and also the marker for an entry count
// that needs the ZIP64 record.
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kUtf8Flag = 0x800;
constexpr std::size_t kChunk = 32768;
// Janet buffers hold at most INT32_MAX bytes.
constexpr uint64_t kBufferLimit = INT32_MAX;
// Files up to this size are read whole, so that they can be stored when deflate
// does not make them smaller; larger ones are deflated as they stream.
constexpr uint64_t kWholeFileLimit = uint64_t{64} << 20;

uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// The bytes are widened before the shift: a uint8_t promotes to int, and a byte of 0x80 or more
// shifted by 24 would not fit a signed int.
uint32_t rd32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t rd64(const uint8_t *p) {
    return uint64_t{rd32(p)} | (uint64_t{rd32(p + 4)} << 32);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Whether [at, at + len) lies inside [0, size).
bool fits(uint64_t at, uint64_t len, uint64_t size) {
    return at <= size && len <= size - at;
}

// Continues a running CRC, which starts at 0, over n more bytes. zlib takes the length as a uInt,
// so long input goes in pieces of at most 1 GiB. With n = 0 the value comes back unchanged.
uint32_t crc_update(uint32_t crc, const uint8_t *p, std::size_t n) {
    while (n > 0) {
        uInt piece = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        crc = static_cast<uint32_t>(crc32(crc, p, piece));
        p += piece;
        n -= piece;
    }
    return crc;
}

// Reads the ZIP64 extended information of a central directory entry: the fields
// whose 32-bit value is all ones, in the order the format gives them.
bool read_zip64_extra(const uint8_t *extra, std::size_t len, Entry *e, bool need_uncomp,
                      bool need_comp, bool need_offset, uint32_t index, ErrorText &err) {
    std::size_t at = 0;
    // Walks the blocks of the extra data, each a 2-byte id, a 2-byte size and that many bytes.
    // Blocks with other ids are skipped, and a block that claims more than is left ends the
    // search.
    while (at + 4 <= len) {
        uint16_t id = rd16(extra + at);
        uint16_t size = rd16(extra + at + 2);
        if (at + 4 + size > len)
            break;
        if (id == 0x0001) {
            const uint8_t *f = extra + at + 4;
            std::size_t need =
                8 * ((need_uncomp ? 1 : 0) + (need_comp ? 1 : 0) + (need_offset ? 1 : 0));
            if (size < need)
                return err.set("zip: entry %u: ZIP64 field too short", index);
            if (need_uncomp) {
                e->uncomp_size = rd64(f);
                f += 8;
            }
            if (need_comp) {
                e->comp_size = rd64(f);
                f += 8;
            }
            if (need_offset)
                e->local_offset = rd64(f);
            return true;
        }
        at += 4 + size;
    }
    return err.set("zip: entry %u: ZIP64 field missing", index);
}

} // namespace

// Finds the end record, follows it to the central directory and fills one Entry for each header
// there. Local headers are not looked at here; data_start checks them when an entry is used. Names
// and comments are kept as positions in r->data, so that block must stay in place as long as the
// entries are used.
bool reader_open(Reader *r, ErrorText &err) {
    const uint8_t *d = r->data;
    const uint64_t size = r->size;
    if (size < kEndSize)
        return err.set("zip: not a zip archive (no end of central directory)");
    // The end record is the last one whose comment fits in the archive.
    uint64_t end_at = 0;
    bool found = false;
    // An archive comment has at most 65535 bytes, so the search need not go back further than
    // that. For 100000 bytes it runs from 99978 down to 100000 - 22 - 65535 = 34443, both
    // included.
    uint64_t lowest = size - kEndSize > 65535 ? size - kEndSize - 65535 : 0;
    // at is decremented after the test, so the body sees size - 22 first and lowest last, and the
    // unsigned counter does not wrap in the body when lowest is 0.
    for (uint64_t at = size - kEndSize + 1; at-- > lowest;) {
        if (rd32(d + at) == kEndSig && at + kEndSize + rd16(d + at + 20) <= size) {
            end_at = at;
            found = true;
            break;
        }
    }
    if (!found)
        return err.set("zip: not a zip archive (no end of central directory)");
    const uint8_t *end = d + end_at;
    uint64_t disk = rd16(end + 4), cd_disk = rd16(end + 6);
    uint64_t count = rd16(end + 10);
    uint64_t cd_size = rd32(end + 12), cd_offset = rd32(end + 16);
    uint64_t limit = end_at; // the central directory ends before this
    // The ZIP64 locator stands directly before the end record. When its signature is there, the
    // values of the ZIP64 record replace the 16-bit and 32-bit ones, whether or not those were all
    // ones.
    if (end_at >= kLocator64Size && rd32(d + end_at - kLocator64Size) == kLocator64Sig) {
        const uint8_t *loc = d + end_at - kLocator64Size;
        uint64_t rec_at = rd64(loc + 8);
        // The record has to end before the locator that points to it. rd32 runs after fits has
        // passed, so an offset outside the archive is not followed.
        if (!fits(rec_at, kEnd64Size, end_at - kLocator64Size) || rd32(d + rec_at) != kEnd64Sig)
            return err.set("zip: bad ZIP64 end of central directory");
        const uint8_t *rec = d + rec_at;
        disk = rd32(rec + 16);
        cd_disk = rd32(rec + 20);
        count = rd64(rec + 32);
        cd_size = rd64(rec + 40);
        cd_offset = rd64(rec + 48);
        // The central directory must now end before the ZIP64 record, not merely before the end
        // record.
        limit = rec_at;
    }
    if (disk != 0 || cd_disk != 0)
        return err.set("zip: archives on several disks are not supported");
    if (!fits(cd_offset, cd_size, limit))
        return err.set("zip: central directory lies outside the archive");
    // Each entry takes at least 46 bytes, which bounds what a count may claim.
    if (count > cd_size / kCentralSize || count > kMax32)
        return err.set("zip: central directory truncated (%llu entries declared in %llu bytes)",
                       static_cast<unsigned long long>(count),
                       static_cast<unsigned long long>(cd_size));
    // Goes up as entries are completed, so after a failure r->count covers just the entries that
    // were fully read. The array belongs to r from here on, and reader_release frees it after a
    // failed open too.
    r->count = 0;
    if (count > 0) {
        r->entries = static_cast<Entry *>(std::calloc(count, sizeof(Entry)));
        if (r->entries == nullptr)
            return err.set("zip: out of memory");
    }
    uint64_t at = cd_offset;
    const uint64_t cd_end = cd_offset + cd_size;
    for (uint64_t i = 0; i < count; i++) {
        auto index = static_cast<uint32_t>(i);
        if (!fits(at, kCentralSize, cd_end))
            return err.set("zip: central directory truncated at entry %u", index);
        const uint8_t *h = d + at;
        if (rd32(h) != kCentralSig)
            return err.set("zip: bad central directory header at entry %u", index);
        Entry &e = r->entries[i];
        e.made_by = rd16(h + 4);
        e.needed = rd16(h + 6);
        e.bit_flag = rd16(h + 8);
        e.method = rd16(h + 10);
        e.dos_time = rd16(h + 12);
        e.dos_date = rd16(h + 14);
        e.crc32 = rd32(h + 16);
        e.comp_size = rd32(h + 20);
        e.uncomp_size = rd32(h + 24);
        e.name_len = rd16(h + 28);
        uint16_t extra_len = rd16(h + 30);
        e.comment_len = rd16(h + 32);
        e.internal_attr = rd16(h + 36);
        e.external_attr = rd32(h + 38);
        e.local_offset = rd32(h + 42);
        // Summed in 64 bits. The name, extra data and comment follow the fixed 46 bytes in this
        // order, so for a header at 100 with a 5-byte name and 20 extra bytes the name is at 146
        // and the comment at 171.
        uint64_t var_len = uint64_t{e.name_len} + extra_len + e.comment_len;
        if (!fits(at + kCentralSize, var_len, cd_end))
            return err.set("zip: central directory truncated at entry %u", index);
        e.name_at = static_cast<std::size_t>(at + kCentralSize);
        e.comment_at = e.name_at + e.name_len + extra_len;
        // Noted before read_zip64_extra overwrites the fields, because the flags decide which
        // values the extra field holds and in which slots.
        bool need_uncomp = e.uncomp_size == kMax32, need_comp = e.comp_size == kMax32,
             need_offset = e.local_offset == kMax32;
        if ((need_uncomp || need_comp || need_offset) &&
            !read_zip64_extra(d + e.name_at + e.name_len, extra_len, &e, need_uncomp, need_comp,
                              need_offset, index, err))
            return false;
        r->count++;
        at += kCentralSize + var_len;
    }
    return true;
}

// Frees the archive bytes as well as the entries, so r->data has to come from malloc and belong to
// the reader. The pointers are cleared, which makes a second call harmless.
void reader_release(Reader *r) {
    std::free(r->data);
    std::free(r->entries);
    r->data = nullptr;
    r->entries = nullptr;
    r->size = 0;
    r->count = 0;
    r->closed = true;
}

// Sends bytes to the Janet buffer if there is one, otherwise to the file. The buffer's limit is
// checked first because the length is narrowed to int32_t for Janet. written grows only when the
// whole piece was accepted.
bool Out::write(const uint8_t *p, std::size_t n, ErrorText &err) {
    if (buffer != nullptr) {
        if (n > kBufferLimit - static_cast<uint64_t>(buffer->count))
            return err.set("zip: entry too large for a buffer");
        janet_buffer_push_bytes(buffer, p, static_cast<int32_t>(n));
    } else if (n > 0 && std::fwrite(p, 1, n, file) != n) {
        return err.set("zip: cannot write: %s", std::strerror(errno));
    }
    written += n;
    return true;
}

namespace {

// Where the data of entry e begins, after its local header is checked.
bool data_start(const Reader *r, const Entry &e, uint32_t index, uint64_t *out, ErrorText &err) {
    const uint64_t size = r->size;
    if (!fits(e.local_offset, kLocalSize, size) || rd32(r->data + e.local_offset) != kLocalSig)
        return err.set("zip: entry %u: bad local header", index);
    const uint8_t *h = r->data + e.local_offset;
    uint16_t name_len = rd16(h + 26), extra_len = rd16(h + 28);
    uint64_t at = e.local_offset + kLocalSize;
    if (!fits(at, uint64_t{name_len} + extra_len, size))
        return err.set("zip: entry %u: local header runs past the end of the archive", index);
    // A local name that is not the central one would let two readers see two
    // different archives.
    if (name_len != e.name_len || std::memcmp(h + kLocalSize, r->data + e.name_at, name_len) != 0)
        return err.set("zip: entry %u: the name in its local header differs from the central "
                       "directory",
                       index);
    at += name_len + extra_len;
    // Also covers comp_size for the callers, which read that many bytes from *out without another
    // check.
    if (!fits(at, e.comp_size, size))
        return err.set("zip: entry %u: data runs past the end of the archive", index);
    *out = at;
    return true;
}

// Inflates through a fixed chunk and passes the output on as it comes, so memory use does not grow
// with the entry. *crc is updated along the way but compared by extract, after the bytes have
// already gone to out.
bool inflate_entry(const uint8_t *src, uint64_t comp_size, uint64_t uncomp_size, uint32_t index,
                   Out &out, uint32_t *crc, ErrorText &err) {
    z_stream zs{};
    // Negative window bits select raw deflate: zip entries carry no zlib header or checksum,
    // unlike the streams zlib_compress makes.
    int status = inflateInit2(&zs, -MAX_WBITS);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    uint8_t chunk[kChunk];
    uint64_t consumed = 0, produced = 0;
    bool ok = true;
    status = Z_OK;
    while (status != Z_STREAM_END) {
        if (zs.avail_in == 0) {
            // avail_in is a uInt, so input is handed over in pieces of at most 1 GiB. consumed
            // counts what was given to zlib, not what it has used; the rest is still in avail_in.
            uint64_t left = comp_size - consumed;
            uInt piece = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
            zs.next_in = const_cast<Bytef *>(src + consumed);
            zs.avail_in = piece;
            consumed += piece;
        }
        zs.next_out = chunk;
        zs.avail_out = kChunk;
        uInt before = zs.avail_in;
        status = inflate(&zs, Z_NO_FLUSH);
        std::size_t got = kChunk - zs.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            ok = err.set("zip: entry %u: %s", index, zlib_status_words(status));
            break;
        }
        // produced does not exceed uncomp_size, so the subtraction cannot wrap. The test comes
        // before the write, so no byte past the declared size reaches out: with 100 declared and
        // 90 produced, a chunk of 11 is refused.
        if (got > uncomp_size - produced) {
            ok = err.set("zip: entry %u: inflates past its declared size", index);
            break;
        }
        produced += got;
        *crc = crc_update(*crc, chunk, got);
        if (!out.write(chunk, got, err)) {
            ok = false;
            break;
        }
        // No progress was possible. If a further piece of input remains, the next round supplies
        // it; if all of comp_size was given and the stream has not ended, the data is cut short.
        // Without this test the loop would spin on empty input.
        if (status == Z_BUF_ERROR || (got == 0 && before == zs.avail_in)) {
            if (zs.avail_in == 0 && consumed < comp_size)
                continue;
            ok = err.set("zip: entry %u: deflated data truncated", index);
            break;
        }
    }
    inflateEnd(&zs);
    // Too much output stops the loop above, so what is left to catch here is a stream that ended
    // early.
    if (ok && produced != uncomp_size)
        ok = err.set("zip: entry %u: inflates to less than its declared size", index);
    return ok;
}

} // namespace

// index must be below r->count; it is not checked here. With raw the compressed bytes are copied
// as they stand, before the encryption, method and CRC checks. A deflated entry is written while
// it is inflated, so when this returns false out may already hold part or all of its data.
bool extract(const Reader *r, uint32_t index, bool raw, Out &out, ErrorText &err) {
    const Entry &e = r->entries[index];
    uint64_t at = 0;
    if (!data_start(r, e, index, &at, err))
        return false;
    const uint8_t *src = r->data + at;
    if (raw)
        return out.write(src, e.comp_size, err);
    if (e.bit_flag & 1)
        return err.set("zip: entry %u is encrypted", index);
    if (out.buffer != nullptr) {
        // Tells an oversized entry from its declared size before any work is done, counting what
        // the buffer already holds.
        if (e.uncomp_size > kBufferLimit - static_cast<uint64_t>(out.buffer->count))
            return err.set("zip: entry too large for a buffer");
        // Room for what the data can really give: deflate expands at most ~1032 times.
        uint64_t guess = e.uncomp_size;
        // The declared size is just a claim. An entry of 100 compressed bytes that declares 1 GiB
        // reserves 100 * 1032 + 64 = 103264 bytes. The 64 MiB cap below limits the advance for
        // large entries too; the buffer grows further as data arrives.
        if (guess > e.comp_size * 1032 + 64)
            guess = e.comp_size * 1032 + 64;
        if (guess > (uint64_t{1} << 26))
            guess = uint64_t{1} << 26;
        janet_buffer_extra(out.buffer, static_cast<int32_t>(guess));
    }
    uint32_t crc = 0;
    if (e.method == 0) {
        if (e.comp_size != e.uncomp_size)
            return err.set("zip: entry %u: stored sizes differ", index);
        // A stored entry is in memory as a whole, so its CRC is checked before anything is
        // written, unlike the deflated case.
        crc = crc_update(0, src, e.comp_size);
        if (crc != e.crc32)
            return err.set("zip: entry %u: bad CRC-32", index);
        return out.write(src, e.comp_size, err);
    }
    if (e.method != 8)
        return err.set("zip: entry %u: unsupported compression method %u", index,
                       static_cast<unsigned>(e.method));
    if (!inflate_entry(src, e.comp_size, e.uncomp_size, index, out, &crc, err))
        return false;
    if (crc != e.crc32)
        return err.set("zip: entry %u: bad CRC-32", index);
    return true;
}

// Returns the index of the first match, so of several entries with one name the earliest in the
// central directory wins; kMax32 means none. A null comment means that comments are not compared,
// while a non-null one of length 0 matches just entries without a comment.
uint32_t locate(const Reader *r, const uint8_t *name, std::size_t len, const uint8_t *comment,
                std::size_t comment_len, bool case_sensitive, bool ignore_path) {
    auto same = [case_sensitive](const uint8_t *a, const uint8_t *b, std::size_t n) {
        for (std::size_t i = 0; i < n; i++) {
            uint8_t x = a[i], y = b[i];
            // Folds ASCII letters alone. Bytes from 0x80 up must be equal, so accented letters in
            // UTF-8 names stay case-sensitive. Comments are compared by the same rule as names.
            if (!case_sensitive) {
                if (x >= 'A' && x <= 'Z')
                    x = static_cast<uint8_t>(x + 32);
                if (y >= 'A' && y <= 'Z')
                    y = static_cast<uint8_t>(y + 32);
            }
            if (x != y)
                return false;
        }
        return true;
    };
    for (uint32_t i = 0; i < r->count; i++) {
        const Entry &e = r->entries[i];
        const uint8_t *n = r->data + e.name_at;
        std::size_t nl = e.name_len;
        // Keeps what follows the last slash or backslash: docs/a.txt is compared as a.txt. A name
        // that ends in a slash is cut to nothing and so does not match a non-empty name. The name
        // searched for is not cut.
        if (ignore_path) {
            std::size_t cut = nl;
            while (cut > 0 && n[cut - 1] != '/' && n[cut - 1] != '\\')
                cut--;
            n += cut;
            nl -= cut;
        }
        if (nl != len || !same(n, name, len))
            continue;
        if (comment != nullptr &&
            (e.comment_len != comment_len || !same(r->data + e.comment_at, comment, comment_len)))
            continue;
        return i;
    }
    return kMax32;
}

// Unpacks 7 bits of year since 1980, 4 of month and 5 of day, then 5 of hour, 6 of minute and 5 of
// seconds in steps of two. For 0x5821 that is 44, 1, 1, so 2024-01-01. The format has no time
// zone, so mktime reads the fields as local time.
int64_t dos_to_unix(uint16_t dos_date, uint16_t dos_time) {
    std::tm t{};
    t.tm_year = ((dos_date >> 9) & 0x7F) + 80;
    // tm_mon counts from 0. A date of 0 gives month -1 and day 0, which mktime normalizes to
    // 1979-11-30 instead of failing.
    t.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
    t.tm_mday = dos_date & 0x1F;
    t.tm_hour = (dos_time >> 11) & 0x1F;
    t.tm_min = (dos_time >> 5) & 0x3F;
    t.tm_sec = (dos_time & 0x1F) * 2;
    // Lets mktime find out whether daylight saving time was in force on that date.
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

// --- writing -----------------------------------------------------------------

namespace {

// The reverse of dos_to_unix, also in local time. 12:30:10 becomes 12 << 11 | 30 << 5 | 5 =
// 0x63C5; an odd second is rounded down to the even one before it.
void unix_to_dos(int64_t mtime, uint16_t *dos_date, uint16_t *dos_time) {
    auto t = static_cast<std::time_t>(mtime);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        *dos_date = (0 << 9) | (1 << 5) | 1; // 1980-01-01
        *dos_time = 0;
        return;
    }
    // Seven bits hold years up to 1980 + 127 = 2107. Later times are held at the last moment of
    // that year, because a larger year would be cut off by the cast to 16 bits and come out as a
    // much earlier one.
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

// Appends to the archive, in a file or a Janet buffer, and moves w->offset, from which the entry
// offsets and the directory position are taken. A failure sets w->failed, after which check_entry
// and writer_finalize refuse to go on, since the output may end in a partial record.
bool emit(Writer *w, const uint8_t *p, std::size_t n, ErrorText &err) {
    if (w->file != nullptr) {
        if (n > 0 && std::fwrite(p, 1, n, w->file) != n) {
            w->failed = true;
            return err.set("zip: cannot write the archive: %s", std::strerror(errno));
        }
    } else {
        if (n > kBufferLimit - static_cast<uint64_t>(w->out->count)) {
            w->failed = true;
            return err.set("zip: archive too large for a buffer");
        }
        janet_buffer_push_bytes(w->out, p, static_cast<int32_t>(n));
    }
    w->offset += n;
    return true;
}

// Rewrites bytes already written at offset at.
bool patch(Writer *w, uint64_t at, const uint8_t *p, std::size_t n, ErrorText &err) {
    if (w->file == nullptr) {
        std::memcpy(w->out->data + at, p, n);
        return true;
    }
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

// Values shared by the local and the central header of one entry, so that the two agree. name and
// comment point to the caller's memory and are not copied; they must last until add_central has
// run.
struct Header {
    const uint8_t *name;
    std::size_t name_len;
    const uint8_t *comment;
    std::size_t comment_len;
    uint16_t method, flags, dos_date, dos_time;
    uint32_t crc, external;
    uint64_t comp, uncomp, local_offset;
    // Whether the local header has the ZIP64 extra field. It is settled before write_local and
    // must not change afterwards, because patch_local relies on it to find the sizes.
    bool zip64_local;
};

uint16_t version_needed(const Header &h, bool zip64) {
    if (zip64)
        return 45;
    // The || binds more tightly than the ?:, so deflated entries and directories get 20 and other
    // stored ones 10.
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
    // Both sizes are marked together, even if one would fit, since the local ZIP64 field holds the
    // two of them. The fixed part has the compressed size first, the extra field the uncompressed
    // one.
    put32(b + 18, h.zip64_local ? kMax32 : static_cast<uint32_t>(h.comp));
    put32(b + 22, h.zip64_local ? kMax32 : static_cast<uint32_t>(h.uncomp));
    put16(b + 26, static_cast<uint16_t>(h.name_len));
    put16(b + 28, h.zip64_local ? 20 : 0);
    // The name goes between the fixed part and the extra field, so the 50 bytes of b cannot be
    // written in one piece.
    if (!emit(w, b, kLocalSize, err) || !emit(w, h.name, h.name_len, err))
        return false;
    if (!h.zip64_local)
        return true;
    uint8_t *x = b + kLocalSize;
    put16(x, 0x0001);
    put16(x + 2, 16);
    put64(x + 4, h.uncomp);
    put64(x + 12, h.comp);
    return emit(w, x, 20, err);
}

// Fills in the CRC and sizes of a local header written before the data.
bool patch_local(Writer *w, const Header &h, ErrorText &err) {
    uint8_t b[16];
    put32(b, h.crc);
    if (!h.zip64_local) {
        put32(b + 4, static_cast<uint32_t>(h.comp));
        put32(b + 8, static_cast<uint32_t>(h.uncomp));
        return patch(w, h.local_offset + 14, b, 12, err);
    }
    if (!patch(w, h.local_offset + 14, b, 4, err))
        return false;
    put64(b, h.uncomp);
    put64(b + 8, h.comp);
    // Skips the fixed part, the name and the 4 bytes of id and size. For a 5-byte name in an entry
    // at offset 0 the sizes are at 30 + 5 + 4 = 39. The 32-bit fields keep their all-ones markers.
    return patch(w, h.local_offset + kLocalSize + h.name_len + 4, b, 16, err);
}

// Appends the entry's central header to w->central, which stays in memory until writer_finalize
// emits it. It runs after the local header and data are complete, so w->count includes just
// entries whose data was written.
bool add_central(Writer *w, const Header &h, bool force64, ErrorText &err) {
    // Here each field moves to ZIP64 on its own, unlike in the local header. If only the offset is
    // too large, the extra field is 4 + 8 = 12 bytes; with all three it is 28, for which b has
    // room.
    bool big_uncomp = force64 || h.uncomp >= kMax32;
    bool big_comp = force64 || h.comp >= kMax32;
    bool big_offset = force64 || h.local_offset >= kMax32;
    uint16_t extra_len = 0;
    if (big_uncomp || big_comp || big_offset)
        extra_len = static_cast<uint16_t>(
            4 + 8 * ((big_uncomp ? 1 : 0) + (big_comp ? 1 : 0) + (big_offset ? 1 : 0)));
    bool zip64 = extra_len > 0;
    if (zip64)
        w->zip64 = true;
    uint64_t total = kCentralSize + h.name_len + extra_len + h.comment_len;
    if (total > kBufferLimit - static_cast<uint64_t>(w->central->count)) {
        w->failed = true;
        return err.set("zip: central directory too large");
    }
    uint8_t b[kCentralSize + 28];
    put32(b, kCentralSig);
    put16(b + 4, (3 << 8) | 45); // Unix, so that the mode in the external attributes is read
    // At least as high as in the local header: a small entry written with a ZIP64 local field
    // needs 45 here too, even when its central values fit in 32 bits.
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
        // The order is fixed by the format: uncompressed size, compressed size, offset.
        // read_zip64_extra tells them apart by position and by the all-ones markers above.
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

// Checks shared by both ways of adding, made before anything is written, so a refused entry leaves
// the archive as it was and the writer usable.
bool check_entry(Writer *w, const uint8_t *name, std::size_t name_len, std::size_t comment_len,
                 ErrorText &err) {
    if (w->closed)
        return err.set("zip: writer is closed");
    if (w->finalized)
        return err.set("zip: writer is finalized");
    if (w->failed)
        return err.set("zip: an earlier write failed");
    // make_header and writer_add_bytes read name[name_len - 1], which needs at least one byte.
    if (name_len == 0)
        return err.set("zip: empty archive path");
    if (name_len > kMax16 || comment_len > kMax16)
        return err.set("zip: archive path or comment longer than 65535 bytes");
    if (std::memchr(name, 0, name_len) != nullptr)
        return err.set("zip: archive path holds a NUL byte");
    return true;
}

// Must run before any byte of the entry is emitted, because it takes w->offset as the place of the
// local header. Method, CRC and sizes are left at zero for the caller to fill in.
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
    // The Unix mode takes the upper 16 bits, where extract_all looks for it, and 0x10 is the DOS
    // directory attribute. Mode 0100644 is 0x81A4 and gives 0x81A40000.
    h.external = (unix_mode << 16) | (dir ? 0x10 : 0);
    h.local_offset = w->offset;
    return h;
}

// Deflates p[0, n) into a new malloc'd block; *out_len is its length.
bool deflate_block(const uint8_t *p, std::size_t n, uint8_t **out, std::size_t *out_len,
                   ErrorText &err) {
    z_stream zs{};
    int status = deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    // deflateBound takes a uLong, which may have just 32 bits, so longer input gets an estimate of
    // its own: n plus a thousandth and 64 bytes.
    std::size_t cap = deflateBound(&zs, n > kMax32 ? kMax32 : static_cast<uLong>(n));
    if (n > kMax32)
        cap = n + n / 1000 + 64;
    auto *buf = static_cast<uint8_t *>(std::malloc(cap));
    if (buf == nullptr) {
        deflateEnd(&zs);
        return err.set("zip: out of memory");
    }
    std::size_t done_in = 0;
    std::size_t done_out = 0;
    do {
        std::size_t left = n - done_in;
        zs.next_in = const_cast<Bytef *>(p + done_in);
        zs.avail_in = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
        std::size_t given = zs.avail_in;
        // Once this is true it stays true, because left only shrinks. zlib requires that, after
        // Z_FINISH, later calls for the same stream pass Z_FINISH again.
        bool last = given == left;
        std::size_t room = cap - done_out;
        zs.next_out = buf + done_out;
        zs.avail_out = room > (1u << 30) ? (1u << 30) : static_cast<uInt>(room);
        std::size_t offered = zs.avail_out;
        status = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        done_in += given - zs.avail_in;
        done_out += offered - zs.avail_out;
        // Z_BUF_ERROR alone means that this call could make no progress. It is fatal here when the
        // whole block is full, since cap does not grow.
        if (status == Z_STREAM_ERROR || (status == Z_BUF_ERROR && done_out == cap)) {
            std::free(buf);
            deflateEnd(&zs);
            return err.set("zip: %s", zlib_status_words(status));
        }
    } while (status != Z_STREAM_END);
    deflateEnd(&zs);
    *out = buf;
    *out_len = done_out;
    return true;
}

} // namespace

// Compresses in memory first, so the sizes and CRC are known when the local header is written and
// no patching is needed. A compression failure leaves the archive untouched.
bool writer_add_bytes(Writer *w, const uint8_t *name, std::size_t name_len, const uint8_t *data,
                      std::size_t len, const uint8_t *comment, std::size_t comment_len,
                      uint32_t unix_mode, int64_t mtime, const AddOptions &opts, ErrorText &err) {
    if (!check_entry(w, name, name_len, comment_len, err))
        return false;
    Header h = make_header(w, name, name_len, comment, comment_len, unix_mode, mtime, opts);
    if (name[name_len - 1] == '/' && len > 0)
        return err.set("zip: a directory entry holds no data");
    h.crc = crc_update(0, data, len);
    h.uncomp = len;
    uint8_t *packed = nullptr;
    std::size_t packed_len = 0;
    if (len > 0 && !deflate_block(data, len, &packed, &packed_len, err))
        return false;
    const uint8_t *body = data;
    // Deflate is used only if it saves space; 10 bytes that pack into 12 are stored as 10. Empty
    // data is not compressed at all and is stored with both sizes 0.
    if (packed != nullptr && packed_len < len) {
        h.method = 8;
        body = packed;
        h.comp = packed_len;
    } else {
        h.method = 0;
        h.comp = len;
    }
    h.zip64_local = opts.zip64 || h.comp >= kMax32 || h.uncomp >= kMax32;
    bool ok =
        write_local(w, h, err) && emit(w, body, h.comp, err) && add_central(w, h, opts.zip64, err);
    std::free(packed);
    return ok;
}

// src is read from its current position and is not closed. size chooses the path and decides on
// ZIP64, while the sizes recorded are those of the bytes actually read.
bool writer_add_file(Writer *w, const uint8_t *name, std::size_t name_len, FILE *src, uint64_t size,
                     const uint8_t *comment, std::size_t comment_len, uint32_t unix_mode,
                     int64_t mtime, const AddOptions &opts, ErrorText &err) {
    if (!check_entry(w, name, name_len, comment_len, err))
        return false;
    if (size <= kWholeFileLimit) {
        // malloc(0) may return null, which would look like a lack of memory for an empty file.
        auto *data = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
        if (data == nullptr)
            return err.set("zip: out of memory");
        // Reads at most size bytes. A file that became shorter gives the smaller got, which is not
        // an error; what was added past size is left out.
        std::size_t got = std::fread(data, 1, size, src);
        bool ok =
            !std::ferror(src) || err.set("zip: cannot read the file: %s", std::strerror(errno));
        ok = ok && writer_add_bytes(w, name, name_len, data, got, comment, comment_len, unix_mode,
                                    mtime, opts, err);
        std::free(data);
        return ok;
    }
    Header h = make_header(w, name, name_len, comment, comment_len, unix_mode, mtime, opts);
    h.method = 8;
    // Deflate expands incompressible data only a little; leave room for that.
    h.zip64_local = opts.zip64 || size + size / 20 >= kMax32;
    // Goes out with zero CRC and sizes, which patch_local replaces after the last byte of data.
    if (!write_local(w, h, err))
        return false;
    z_stream zs{};
    int status = deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    uint8_t in[kChunk], out[kChunk];
    bool ok = true;
    uint32_t crc = 0;
    uint64_t total_in = 0, total_out = 0;
    int flush = Z_NO_FLUSH;
    while (ok && status != Z_STREAM_END) {
        if (zs.avail_in == 0 && flush == Z_NO_FLUSH) {
            std::size_t got = std::fread(in, 1, kChunk, src);
            if (std::ferror(src)) {
                ok = err.set("zip: cannot read the file: %s", std::strerror(errno));
                break;
            }
            crc = crc_update(crc, in, got);
            total_in += got;
            zs.next_in = in;
            zs.avail_in = static_cast<uInt>(got);
            // A short read means the end of the file. For a length that is a multiple of 32768
            // this takes one more read, which returns 0 bytes. No more is read after this, and the
            // loop runs until deflate has given out all it holds.
            if (got < kChunk)
                flush = Z_FINISH;
        }
        zs.next_out = out;
        zs.avail_out = kChunk;
        status = deflate(&zs, flush);
        if (status == Z_STREAM_ERROR) {
            ok = err.set("zip: %s", zlib_status_words(status));
            break;
        }
        std::size_t produced = kChunk - zs.avail_out;
        total_out += produced;
        ok = emit(w, out, produced, err);
    }
    deflateEnd(&zs);
    if (!ok)
        return false;
    h.crc = crc;
    h.comp = total_out;
    h.uncomp = total_in;
    // The sizes turned out too large for the 32-bit fields reserved in the local header. The data
    // is already in the archive and cannot be described there, so the writer is marked as failed.
    if (!h.zip64_local && (h.comp >= kMax32 || h.uncomp >= kMax32)) {
        w->failed = true;
        return err.set("zip: the file grew past 4 GiB while it was read");
    }
    return patch_local(w, h, err) && add_central(w, h, opts.zip64, err);
}

// Writes the central directory, the ZIP64 record and locator if needed, and the end record, in
// that order. The file is flushed but not closed. finalized is set after all has succeeded, and
// from then on neither entries nor a second end can be added.
bool writer_finalize(Writer *w, ErrorText &err) {
    if (w->closed)
        return err.set("zip: writer is closed");
    if (w->finalized)
        return err.set("zip: writer is already finalized");
    if (w->failed)
        return err.set("zip: an earlier write failed");
    // Taken before emit, which moves w->offset past the directory.
    uint64_t cd_offset = w->offset;
    uint64_t cd_size = static_cast<uint64_t>(w->central->count);
    if (!emit(w, w->central->data, cd_size, err))
        return false;
    // A count of 65535 already needs ZIP64, because that value is the marker. One entry that used
    // ZIP64 in the central directory, noted in w->zip64, is enough too.
    bool zip64 = w->zip64 || w->count >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
    if (zip64) {
        uint64_t rec_at = w->offset;
        uint8_t b[kEnd64Size + kLocator64Size];
        put32(b, kEnd64Sig);
        // The size stored in the record leaves out its signature and the size field itself: 56 -
        // 12 = 44.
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
        // Position of the ZIP64 record, which reader_open follows. The locator must directly
        // precede the end record, as readers look for it 20 bytes before that.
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
    put16(e + 20, 0);
    if (!emit(w, e, kEndSize, err))
        return false;
    // fwrite may have kept the last bytes in the stream's buffer, so a full disk might show up
    // only here.
    if (w->file != nullptr && std::fflush(w->file) != 0) {
        w->failed = true;
        return err.set("zip: cannot write the archive: %s", std::strerror(errno));
    }
    w->finalized = true;
    return true;
}

// --- zlib streams --------------------------------------------------------------

bool zlib_compress(const uint8_t *p, std::size_t n, int level, JanetBuffer *out, ErrorText &err) {
    z_stream zs{};
    int status = deflateInit(&zs, level);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    uint8_t chunk[kChunk];
    std::size_t done = 0;
    bool ok = true;
    do {
        if (zs.avail_in == 0) {
            std::size_t left = n - done;
            zs.next_in = const_cast<Bytef *>(p + done);
            zs.avail_in = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
            done += zs.avail_in;
        }
        zs.next_out = chunk;
        zs.avail_out = kChunk;
        // done counts bytes handed to zlib, so Z_FINISH starts with the last piece and holds for
        // the calls after it. Empty input finishes at once and still gives a valid stream.
        status = deflate(&zs, done == n ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) {
            ok = err.set("zip: %s", zlib_status_words(status));
            break;
        }
        std::size_t got = kChunk - zs.avail_out;
        if (got > kBufferLimit - static_cast<uint64_t>(out->count)) {
            ok = err.set("zip: output too large for a buffer");
            break;
        }
        janet_buffer_push_bytes(out, chunk, static_cast<int32_t>(got));
    } while (status != Z_STREAM_END);
    deflateEnd(&zs);
    return ok;
}

// Appends to out what the stream inflates to and stops at its end mark; input after that is not
// read. Output made before an error stays in out, because a chunk is pushed before its status is
// looked at.
bool zlib_decompress(const uint8_t *p, std::size_t n, JanetBuffer *out, ErrorText &err) {
    z_stream zs{};
    int status = inflateInit(&zs);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    zs.next_in = const_cast<Bytef *>(p);
    zs.avail_in = static_cast<uInt>(n);
    uint8_t chunk[kChunk];
    bool ok = true;
    while (true) {
        zs.next_out = chunk;
        zs.avail_out = kChunk;
        status = inflate(&zs, Z_NO_FLUSH);
        std::size_t got = kChunk - zs.avail_out;
        if (got > kBufferLimit - static_cast<uint64_t>(out->count)) {
            ok = err.set("zip: output too large for a buffer");
            break;
        }
        janet_buffer_push_bytes(out, chunk, static_cast<int32_t>(got));
        if (status == Z_STREAM_END)
            break;
        // zlib can make no progress without more input, and all of it was given at the start, so
        // the stream is cut short. Empty input ends up here as well.
        if (status == Z_BUF_ERROR || (status == Z_OK && got == 0 && zs.avail_in == 0)) {
            ok = err.set("zip: truncated zlib stream");
            break;
        }
        if (status != Z_OK) {
            ok = err.set("zip: %s", zlib_status_words(status));
            break;
        }
    }
    inflateEnd(&zs);
    return ok;
}

// --- extraction below a directory ------------------------------------------------

const char *unsafe_name(const uint8_t *name, std::size_t len) {
    if (std::memchr(name, 0, len) != nullptr)
        return "a NUL byte";
    if (len > 0 && name[0] == '/')
        return "an absolute path";
    std::size_t start = 0;
    // Runs one step past the end so that the last component is examined like the others. A
    // component has to be exactly two dots: a/../b is refused, while ..a and a.. pass.
    for (std::size_t i = 0; i <= len; i++) {
        if (i == len || name[i] == '/') {
            if (i - start == 2 && name[start] == '.' && name[start + 1] == '.')
                return "a .. component";
            start = i + 1;
        }
    }
    return nullptr;
}

namespace {

bool refuse(const Entry &e, const Reader *r, const char *reason, ErrorText &err) {
    // The name as Janet would quote it, cut short if long.
    char shown[800];
    std::size_t at = 0;
    const uint8_t *name = r->data + e.name_at;
    std::size_t i = 0;
    // One step adds at most 4 characters, so at ends at 643 or less and the 800 bytes also have
    // room for the NUL. Control bytes are escaped so that a name cannot disturb the message or a
    // terminal.
    for (; i < e.name_len && at < 640; i++) {
        uint8_t c = name[i];
        if (c == 0)
            at += std::snprintf(shown + at, sizeof shown - at, "\\0");
        else if (c == '"' || c == '\\')
            at += std::snprintf(shown + at, sizeof shown - at, "\\%c", c);
        else if (c < 0x20 || c == 0x7F)
            at += std::snprintf(shown + at, sizeof shown - at, "\\x%02X", c);
        else
            shown[at++] = static_cast<char>(c);
    }
    shown[at] = '\0';
    return err.set("zip: refusing \"%s%s\": %s", shown, i < e.name_len ? "..." : "", reason);
}

// Makes or checks each directory of path from the end of dest on; with last the
// final component is a directory too. path is dest "/" name, components joined.
bool make_parents(const Reader *r, const Entry &e, char *path, std::size_t dest_len, bool last,
                  ErrorText &err) {
    std::size_t len = std::strlen(path);
    for (std::size_t i = dest_len + 1; i <= len; i++) {
        if (path[i] != '/' && !(last && i == len))
            continue;
        char saved = path[i];
        // Cuts the path at this component so that the system calls see the prefix; the slash is
        // put back below before any return.
        path[i] = '\0';
        struct stat st;
        bool ok = true;
        // lstat looks at the link itself where stat would follow it. A symlink to a directory is
        // therefore refused instead of leading the extraction out of dest.
        if (lstat(path, &st) != 0) {
            if (errno != ENOENT || (mkdir(path, 0777) != 0 && errno != EEXIST))
                ok = err.set("zip: cannot make directory %s: %s", path, std::strerror(errno));
        } else if (S_ISLNK(st.st_mode)) {
            ok = refuse(e, r, "a symlink on the way", err);
        } else if (!S_ISDIR(st.st_mode)) {
            ok = refuse(e, r, "a non-directory on the way", err);
        }
        path[i] = saved;
        if (!ok)
            return false;
    }
    return true;
}

// dest "/" the name's components, without empty and "." ones.
char *join_path(const char *dest, const uint8_t *name, std::size_t len, bool *empty) {
    std::size_t dl = std::strlen(dest);
    // The name's own slashes are counted in len, so the 2 extra bytes are for the slash after dest
    // and the NUL.
    auto *p = static_cast<char *>(std::malloc(dl + len + 2));
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, dest, dl);
    std::size_t at = dl;
    std::size_t start = 0;
    *empty = true;
    for (std::size_t i = 0; i <= len; i++) {
        if (i < len && name[i] != '/')
            continue;
        std::size_t n = i - start;
        if (!(n == 0 || (n == 1 && name[start] == '.'))) {
            p[at++] = '/';
            std::memcpy(p + at, name + start, n);
            at += n;
            *empty = false;
        }
        start = i + 1;
    }
    p[at] = '\0';
    return p;
}

} // namespace

// Works in two passes. The first checks the names and local headers of all entries before anything
// is created, so a bad name in the last one leaves the disk untouched. The second writes and stops
// at the first failure; what was written before stays, and names lists the entries that were
// finished.
bool extract_all(const Reader *r, const char *dest, JanetArray *names, ErrorText &err) {
    for (uint32_t i = 0; i < r->count; i++) {
        const Entry &e = r->entries[i];
        if (const char *why = unsafe_name(r->data + e.name_at, e.name_len))
            return refuse(e, r, why, err);
        uint64_t at = 0;
        if (!data_start(r, e, i, &at, err))
            return false;
    }
    // Makes just the last component of dest, so its parent must exist. stat follows links, so dest
    // itself may be a symlink to a directory.
    if (mkdir(dest, 0777) != 0 && errno != EEXIST)
        return err.set("zip: cannot make directory %s: %s", dest, std::strerror(errno));
    struct stat st;
    if (stat(dest, &st) != 0 || !S_ISDIR(st.st_mode))
        return err.set("zip: %s is not a directory", dest);
    for (uint32_t i = 0; i < r->count; i++) {
        const Entry &e = r->entries[i];
        const uint8_t *name = r->data + e.name_at;
        bool dir = e.name_len > 0 && name[e.name_len - 1] == '/';
        bool empty = false;
        char *path = join_path(dest, name, e.name_len, &empty);
        if (path == nullptr)
            return err.set("zip: out of memory");
        std::size_t base = std::strlen(dest);
        bool ok = true;
        // A name such as ./ stands for dest itself: there is nothing to make, and it is not added
        // to names.
        if (!empty) {
            ok = make_parents(r, e, path, base, dir, err);
            if (ok && !dir) {
                mode_t mode = 0666;
                // The upper byte of made_by is 3 for Unix, and only then are the upper 16 bits
                // taken as a mode. The mask drops the file type and the setuid, setgid and sticky
                // bits, so an entry marked as a symlink becomes a regular file that holds its
                // data.
                if ((e.made_by >> 8) == 3 && (e.external_attr >> 16) != 0)
                    mode = static_cast<mode_t>((e.external_attr >> 16) & 0777);
                // O_NOFOLLOW covers the final component, which make_parents does not check for a
                // file. An existing file is emptied and keeps its mode; for a new one the umask
                // applies. If two entries share a name, the later one replaces the data of the
                // earlier.
                int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
                FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
                if (f == nullptr) {
                    // The message is made before close, which could change errno.
                    ok = err.set("zip: cannot write %s: %s", path, std::strerror(errno));
                    if (fd >= 0)
                        close(fd);
                } else {
                    Out out;
                    out.file = f;
                    ok = extract(r, i, false, out, err);
                    // Buffered data may reach the disk only at fclose, so its result counts too.
                    // An error from extract is kept, since it came first.
                    if (std::fclose(f) != 0 && ok)
                        ok = err.set("zip: cannot write %s: %s", path, std::strerror(errno));
                }
            }
        }
        std::free(path);
        if (!ok)
            return false;
        if (!empty)
            janet_array_push(names, janet_wrap_string(janet_string(name, e.name_len)));
    }
    return true;
}

} // namespace talvo::zip
