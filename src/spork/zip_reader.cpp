// Reading zip archives: the central directory checked against the archive, and
// each entry's data given as stored or inflated, its size and CRC checked.
#include "spork/zip_archive.h"

#include "common/zlib_stream.h"
#include "spork/zip_format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace talvo::zip {

namespace {

// Reads the ZIP64 extended information of a central directory entry: the fields
// whose 32-bit value is all ones, in the order the format gives them.
bool read_zip64_extra(const uint8_t *extra, std::size_t len, Entry *e, bool need_uncomp,
                      bool need_comp, bool need_offset, uint32_t index, ErrorText &err) {
    std::size_t at = 0;
    // Walks blocks of id, size and payload. A tail under 4 bytes or a block that overruns the
    // extra data ends the walk, which then reports the field as missing.
    while (at + 4 <= len) {
        uint16_t id = rd16(extra + at);
        uint16_t size = rd16(extra + at + 2);
        if (at + 4 + size > len)
            break;
        if (id == 0x0001) {
            const uint8_t *f = extra + at + 4;
            // Only the fields asked for are present, packed without gaps. If just the offset is
            // needed, it is the first 8 bytes; if all three are, it starts at byte 16.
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

// Expects data and size to be set in r. On failure the entry table may already be allocated; it
// stays in r until reader_release frees it.
bool reader_open(Reader *r, ErrorText &err) {
    const uint8_t *d = r->data;
    const uint64_t size = r->size;
    if (size < kEndSize)
        return err.set("zip: not a zip archive (no end of central directory)");
    // The end record is the last one whose comment fits in the archive.
    uint64_t end_at = 0;
    bool found = false;
    // The comment length is a 16-bit field, so the end record can start at most 65535 bytes before
    // its latest possible place. With size 70000 the search runs from 69978 down to 4443.
    uint64_t lowest = size - kEndSize > 65535 ? size - kEndSize - 65535 : 0;
    // The decrement sits in the test, so the body sees size - kEndSize first and lowest last, and
    // the unsigned counter can reach 0 without looping on.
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
    // The locator is looked for only directly before the end record. When it is there, the values
    // of the ZIP64 record replace all those read above, whether or not they were all ones.
    if (end_at >= kLocator64Size && rd32(d + end_at - kLocator64Size) == kLocator64Sig) {
        const uint8_t *loc = d + end_at - kLocator64Size;
        uint64_t rec_at = rd64(loc + 8);
        // The record must end before the locator starts, and this has to be known before its
        // signature is read.
        if (!fits(rec_at, kEnd64Size, end_at - kLocator64Size) || rd32(d + rec_at) != kEnd64Sig)
            return err.set("zip: bad ZIP64 end of central directory");
        const uint8_t *rec = d + rec_at;
        disk = rd32(rec + 16);
        cd_disk = rd32(rec + 20);
        count = rd64(rec + 32);
        cd_size = rd64(rec + 40);
        cd_offset = rd64(rec + 48);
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
    // Grows by one after each entry has passed its checks, so r->count never covers a half-read
    // entry.
    r->count = 0;
    if (count > 0) {
        r->entries = static_cast<Entry *>(std::calloc(count, sizeof(Entry)));
        if (r->entries == nullptr)
            return err.set("zip: out of memory");
    }
    uint64_t at = cd_offset;
    // Cannot wrap, because fits has already shown that offset plus size stays within limit.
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
        // Summed in 64 bits: three lengths of 65535 give 196605, which 16 bits would cut short.
        uint64_t var_len = uint64_t{e.name_len} + extra_len + e.comment_len;
        if (!fits(at + kCentralSize, var_len, cd_end))
            return err.set("zip: central directory truncated at entry %u", index);
        // Name and comment are kept as offsets into r->data, not as copies, so they are usable
        // only while that data is held.
        e.name_at = static_cast<std::size_t>(at + kCentralSize);
        e.comment_at = e.name_at + e.name_len + extra_len;
        // Only a field that is all ones is looked up in the extra data; the others keep the value
        // from the fixed header.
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

// The data is released with free, so it must come from malloc or its kin. Clearing the pointers
// makes a second call harmless.
void reader_release(Reader *r) {
    std::free(r->data);
    std::free(r->entries);
    r->data = nullptr;
    r->entries = nullptr;
    r->size = 0;
    r->count = 0;
    r->closed = true;
}

// Where the data of entry e begins, after its local header is checked.
bool data_start(const Reader *r, const Entry &e, uint32_t index, uint64_t *out, ErrorText &err) {
    const uint64_t size = r->size;
    if (!fits(e.local_offset, kLocalSize, size) || rd32(r->data + e.local_offset) != kLocalSig)
        return err.set("zip: entry %u: bad local header", index);
    const uint8_t *h = r->data + e.local_offset;
    // The lengths are taken from the local header because its extra field may differ in size from
    // the central one. An offset of 0 with a 5-byte name and no extra gives data at 35.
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
    // The size comes from the central directory; the local sizes are not consulted, as an archive
    // written in one pass may leave them zero there.
    if (!fits(at, e.comp_size, size))
        return err.set("zip: entry %u: data runs past the end of the archive", index);
    *out = at;
    return true;
}

namespace {

// Checks each piece of an entry's inflated data against its declared size and
// keeps its CRC-32, before the piece reaches the output.
struct EntryWatch {
    // Bytes the entry may still produce. It starts at the declared size and must be 0 once the
    // stream has ended.
    uint64_t left;
    uint32_t crc;
    uint32_t index;
    ErrorText *err;
};

bool watch_entry(void *ctx, const uint8_t *p, std::size_t n) {
    auto *w = static_cast<EntryWatch *>(ctx);
    // Tested before the subtraction, which would otherwise wrap: with 10 bytes left, a piece of 12
    // is refused whole.
    if (n > w->left)
        return w->err->set("zip: entry %u: inflates past its declared size", w->index);
    w->left -= n;
    w->crc = crc_update(w->crc, p, n);
    return true;
}

bool inflate_entry(const uint8_t *src, const Entry &e, uint32_t index, Sink &out, uint32_t *crc,
                   ErrorText &err) {
    zlib::Stream s;
    // Entries hold bare deflate data with no zlib header or Adler-32, hence the raw format. The
    // CRC-32 from the directory is the check instead.
    int status = zlib::start_inflate(s, zlib::Format::raw, zlib::Output::chunked);
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    EntryWatch watch{e.uncomp_size, 0, index, &err};
    zlib::Result r =
        zlib::run(s, zlib::Bytes{nullptr, src, 0, e.comp_size}, false, out, {watch_entry, &watch});
    zlib::end(s);
    switch (r.outcome) {
    case zlib::Outcome::ended:
        break;
    case zlib::Outcome::full:
        return err.set("zip: entry too large for a buffer");
    case zlib::Outcome::refused:
        return false; // the watch or the drain said why
    case zlib::Outcome::failed:
        // Z_BUF_ERROR here means that the input ran out before the stream ended, so it is reported
        // as truncation and not in zlib's words.
        if (r.status != Z_BUF_ERROR)
            return err.set("zip: entry %u: %s", index, zlib_status_words(r.status));
        [[fallthrough]];
    default:
        return err.set("zip: entry %u: deflated data truncated", index);
    }
    // The watch catches data that is too long as it arrives; data that is too short shows only
    // now.
    if (watch.left != 0)
        return err.set("zip: entry %u: inflates to less than its declared size", index);
    *crc = watch.crc;
    return true;
}

// Appends bytes as they are stored.
bool put(Sink &out, const uint8_t *p, std::size_t n, ErrorText &err) {
    // When append fails without overflow, the drain has already set the message, so err is left
    // alone.
    if (out.append(p, n))
        return true;
    return out.overflow ? err.set("zip: entry too large for a buffer") : false;
}

bool write_file(void *ctx, const uint8_t *p, std::size_t n) {
    auto *f = static_cast<FileOut *>(ctx);
    if (n > 0 && std::fwrite(p, 1, n, f->file) != n)
        return f->err->set("zip: cannot write: %s", std::strerror(errno));
    return true;
}

bool extract_data(const Reader *r, uint32_t index, bool raw, Sink &out, ErrorText &err) {
    const Entry &e = r->entries[index];
    uint64_t at = 0;
    if (!data_start(r, e, index, &at, err))
        return false;
    const uint8_t *src = r->data + at;
    // Raw output comes before the encryption, method and CRC checks, so an encrypted entry or one
    // with an unknown method can still be copied out as stored.
    if (raw)
        return put(out, src, e.comp_size, err);
    if (e.bit_flag & 1)
        return err.set("zip: entry %u is encrypted", index);
    // A sink without a drain collects into a Janet buffer, so the declared size is held against
    // the room left before any work is done.
    if (out.drain == nullptr) {
        if (e.uncomp_size >= out.limit - static_cast<uint64_t>(out.buffer->count))
            return err.set("zip: entry too large for a buffer");
        // Room for what the data can really give: deflate expands at most ~1032 times.
        uint64_t guess = e.uncomp_size;
        // An entry of 1000 packed bytes that declares 1 GiB reserves at most 1032064 bytes. The
        // product cannot overflow, as data_start has bounded comp_size by the archive's size.
        if (guess > e.comp_size * 1032 + 64)
            guess = e.comp_size * 1032 + 64;
        // Caps the reservation at 64 MiB, which also keeps the cast to int32_t in range. It limits
        // only what is set aside up front, not the output.
        if (guess > (uint64_t{1} << 26))
            guess = uint64_t{1} << 26;
        janet_buffer_extra(out.buffer, static_cast<int32_t>(guess));
    }
    uint32_t crc = 0;
    if (e.method == 0) {
        if (e.comp_size != e.uncomp_size)
            return err.set("zip: entry %u: stored sizes differ", index);
        // Stored data is all at hand, so its CRC is checked before a byte goes out. Deflated data
        // is passed on in pieces and its CRC is compared only at the end.
        crc = crc_update(0, src, e.comp_size);
        if (crc != e.crc32)
            return err.set("zip: entry %u: bad CRC-32", index);
        return put(out, src, e.comp_size, err);
    }
    if (e.method != 8)
        return err.set("zip: entry %u: unsupported compression method %u", index,
                       static_cast<unsigned>(e.method));
    if (!inflate_entry(src, e, index, out, &crc, err))
        return false;
    if (crc != e.crc32)
        return err.set("zip: entry %u: bad CRC-32", index);
    return true;
}

} // namespace

// The sink keeps a pointer to f, so f must outlive it.
Sink file_sink(FileOut &f) {
    Sink s;
    s.drain = write_file;
    s.drain_ctx = &f;
    return s;
}

bool extract(const Reader *r, uint32_t index, bool raw, Sink &out, ErrorText &err) {
    // Unchecked data never stays in a buffer: a failure takes back what it added.
    int32_t start = out.drain == nullptr ? out.buffer->count : 0;
    if (extract_data(r, index, raw, out, err))
        return true;
    // Only a buffer can be taken back. With a drain, pieces already passed on stay where they
    // went, and the caller has to deal with them on failure.
    if (out.drain == nullptr)
        out.buffer->count = start;
    return false;
}

// Returns the index of the first match in directory order, or kMax32 when there is none. A null
// comment matches any entry comment.
uint32_t locate(const Reader *r, const uint8_t *name, std::size_t len, const uint8_t *comment,
                std::size_t comment_len, bool case_sensitive, bool ignore_path) {
    auto same = [case_sensitive](const uint8_t *a, const uint8_t *b, std::size_t n) {
        for (std::size_t i = 0; i < n; i++) {
            uint8_t x = a[i], y = b[i];
            if (!case_sensitive) {
                // Folds ASCII letters only; other bytes, such as those of UTF-8 names, must match
                // exactly.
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
        if (ignore_path) {
            // Keeps what follows the last slash or backslash: for "a/b.txt" cut stops at 2 and
            // "b.txt" is compared. A name ending in a slash becomes empty.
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
    // Cannot be mistaken for an entry: reader_open accepts at most kMax32 entries, so the highest
    // index is one less.
    return kMax32;
}

// The date packs years since 1980, month and day into 7, 4 and 5 bits. 0x5821 gives 44, 1 and 1,
// which is 1 January 2024.
int64_t dos_to_unix(uint16_t dos_date, uint16_t dos_time) {
    std::tm t{};
    t.tm_year = ((dos_date >> 9) & 0x7F) + 80;
    t.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
    t.tm_mday = dos_date & 0x1F;
    t.tm_hour = (dos_time >> 11) & 0x1F;
    t.tm_min = (dos_time >> 5) & 0x3F;
    // Seconds are stored halved, so 29 means 58 and odd seconds are lost.
    t.tm_sec = (dos_time & 0x1F) * 2;
    // The fields are local time with no word on daylight saving, so mktime is left to work it out.
    // It also normalizes odd values: month 0 becomes December of the year before.
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

} // namespace talvo::zip
