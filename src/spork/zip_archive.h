// Zip archives for spork/zip: the central directory read with every offset and
// length checked against the archive, entries inflated into a bounded output,
// and archives written with ZIP64 records where sizes, offsets or the entry
// count need them.
//
// Nothing here raises a Janet error: functions return false with an ErrorText,
// and the module's Janet-facing functions raise once they hold nothing.
//
// zip_reader.cpp reads archives and entries, zip_writer.cpp writes archives,
// zip_extract.cpp writes entries to files and zip_stream.cpp makes and reads
// zlib streams; zip_format.h holds the records they share.
#pragma once

#include "common/error.h"
#include "common/sink.h"

#include <janet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace talvo::zip {

struct Entry {
    uint64_t local_offset;
    uint64_t comp_size;
    uint64_t uncomp_size;
    uint32_t crc32;
    uint32_t external_attr;
    uint16_t made_by, needed, bit_flag, method, dos_time, dos_date, internal_attr;
    uint16_t name_len, comment_len;
    std::size_t name_at; // offsets into the archive bytes
    std::size_t comment_at;
};

// An archive read whole into memory. data and entries are malloc'd and released
// by reader_release.
struct Reader {
    uint8_t *data;
    std::size_t size;
    Entry *entries;
    uint32_t count;
    bool closed;
};

// Parses the archive in r->data (already filled); on failure r is left for
// reader_release.
bool reader_open(Reader *r, ErrorText &err);
void reader_release(Reader *r);

// Where the data of entry index begins, once its local header is checked against
// the central directory: the same name, and the data inside the archive.
bool data_start(const Reader *r, const Entry &e, uint32_t index, uint64_t *out, ErrorText &err);

// The bytes of an entry's data as stored (raw = true) or uncompressed, with its
// size and CRC checked against the central directory, into a Janet buffer (below
// the sink's limit; on failure the buffer is left as it was) or a sink's drain.
bool extract(const Reader *r, uint32_t index, bool raw, Sink &out, ErrorText &err);

// A sink that writes to an open file, failing with "zip: cannot write: ...".
struct FileOut {
    FILE *file;
    ErrorText *err;
};
Sink file_sink(FileOut &f);

// Whether entry names must match exactly (else ASCII letters match either case),
// and whether only the last path component of each entry is compared.
uint32_t locate(const Reader *r, const uint8_t *name, std::size_t len, const uint8_t *comment,
                std::size_t comment_len, bool case_sensitive, bool ignore_path);

// Unix time of a DOS date and time, read as local time.
int64_t dos_to_unix(uint16_t dos_date, uint16_t dos_time);

// An archive being written, into a Janet buffer or a file. The central directory
// collects in its own buffer until finalize.
struct Writer {
    JanetBuffer *out;     // the archive, for buffer writers
    JanetBuffer *central; // the central directory so far
    FILE *file;           // the archive, for file writers
    uint64_t offset;      // bytes written to the archive so far
    uint64_t count;
    bool finalized;
    bool closed;
    bool failed; // a write failed; the archive is unusable
    bool zip64;  // an entry was written with ZIP64 fields
};

struct AddOptions {
    bool zip64 = false;      // write ZIP64 fields even when sizes fit in 32 bits
    bool ascii_name = false; // never mark the name as UTF-8
};

// Adds an entry whose data is in memory. Deflated unless that would not make it
// smaller; names ending in "/" are directories and hold no data.
bool writer_add_bytes(Writer *w, const uint8_t *name, std::size_t name_len, const uint8_t *data,
                      std::size_t len, const uint8_t *comment, std::size_t comment_len,
                      uint32_t unix_mode, int64_t mtime, const AddOptions &opts, ErrorText &err);

// Adds an entry read from an open file of the given size, deflated as it streams.
bool writer_add_file(Writer *w, const uint8_t *name, std::size_t name_len, FILE *src, uint64_t size,
                     const uint8_t *comment, std::size_t comment_len, uint32_t unix_mode,
                     int64_t mtime, const AddOptions &opts, ErrorText &err);

bool writer_finalize(Writer *w, ErrorText &err);

// zlib streams (with header and Adler-32), appended to out, for zip/compress and
// zip/decompress; a failure leaves out as it was.
bool zlib_compress(const uint8_t *p, std::size_t n, int level, JanetBuffer *out, ErrorText &err);
bool zlib_decompress(const uint8_t *p, std::size_t n, JanetBuffer *out, ErrorText &err);

// Why an entry name must not be extracted below a directory, or nullptr when it
// may: a NUL byte, an absolute path, a ".." component, or nothing left of it.
const char *unsafe_name(const uint8_t *name, std::size_t len);

// Extracts every entry below directory dest (made if missing), appending the
// names written to names. Every name is checked, and so is every local header
// against its central directory entry, before anything is written; no file is
// written through a symbolic link. Each file is written under a temporary name
// beside its own and renamed only once its size and CRC are checked.
bool extract_all(const Reader *r, const char *dest, JanetArray *names, ErrorText &err);

// Extracts one entry to the file at path. A missing or regular file (also one
// reached through a symbolic link) is replaced only once the data is checked,
// keeping the mode of the file it replaces; anything else (a device, a fifo) is
// written as the data comes.
bool extract_to_path(const Reader *r, uint32_t index, bool raw, const char *path, ErrorText &err);

} // namespace talvo::zip
