// spork/zip: zip archives and zlib streams for Janet scripts, over zlib.
//
// A reader holds the whole archive in memory with its central directory parsed
// and checked; a writer streams entries into a buffer or a file and writes the
// central directory when finalized. Flags are keywords of letters, as in
// `(zip/read-file path :i)`.
#include "spork/zip_archive.h"

#include "common/error.h"
#include "common/module.h"

#include <janet.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

using talvo::ErrorText;
using talvo::zip::Reader;
using talvo::zip::Writer;

enum Flag : uint32_t {
    kCaseSensitive = 1 << 0,  // i
    kIgnorePath = 1 << 1,     // p
    kCompressedData = 1 << 2, // c
    kNoSort = 1 << 3,         // s
    kValidateLocate = 1 << 4, // l
    kHeadersOnly = 1 << 5,    // h
    kZip64 = 1 << 6,          // 6
    kAllowReading = 1 << 7,   // r
    kAsciiName = 1 << 8,      // f
    kHeaderSizes = 1 << 9,    // w
};

constexpr char kFlagLetters[] = "ipcslh6rfw";

uint32_t get_flags(const Janet *argv, int32_t argc, int32_t n) {
    if (n >= argc || janet_checktype(argv[n], JANET_NIL))
        return 0;
    JanetByteView v = janet_getbytes(argv, n);
    uint32_t flags = 0;
    for (int32_t i = 0; i < v.len; i++) {
        const char *at = std::strchr(kFlagLetters, v.bytes[i]);
        if (at == nullptr || v.bytes[i] == 0)
            janet_panicf("zip: unknown flag %c in %v", static_cast<int>(v.bytes[i]), argv[n]);
        flags |= 1u << (at - kFlagLetters);
    }
    return flags;
}

int reader_gc(void *p, size_t) {
    talvo::zip::reader_release(static_cast<Reader *>(p));
    return 0;
}

int writer_gc(void *p, size_t) {
    auto *w = static_cast<Writer *>(p);
    if (w->file != nullptr)
        std::fclose(w->file);
    w->file = nullptr;
    return 0;
}

int writer_mark(void *p, size_t) {
    auto *w = static_cast<Writer *>(p);
    if (w->out != nullptr)
        janet_mark(janet_wrap_buffer(w->out));
    if (w->central != nullptr)
        janet_mark(janet_wrap_buffer(w->central));
    return 0;
}

const JanetAbstractType reader_type = {"zip/reader", reader_gc, JANET_ATEND_GC};
const JanetAbstractType writer_type = {"zip/writer", writer_gc, writer_mark, JANET_ATEND_GCMARK};

Reader *get_reader(const Janet *argv, int32_t n) {
    auto *r = static_cast<Reader *>(janet_getabstract(argv, n, &reader_type));
    if (r->closed)
        janet_panic("zip: reader is closed");
    return r;
}

Writer *get_writer(const Janet *argv, int32_t n) {
    return static_cast<Writer *>(janet_getabstract(argv, n, &writer_type));
}

uint32_t get_index(const Reader *r, const Janet *argv, int32_t n) {
    double d = janet_getnumber(argv, n);
    if (!(d >= 0 && d < static_cast<double>(r->count)) || d != static_cast<uint32_t>(d)) {
        char count[16];
        std::snprintf(count, sizeof count, "%u", static_cast<unsigned>(r->count));
        janet_panicf("zip: index %v out of range (the archive has %s entries)", argv[n], count);
    }
    return static_cast<uint32_t>(d);
}

Janet new_reader(uint8_t *data, size_t size) {
    auto *r = static_cast<Reader *>(janet_abstract(&reader_type, sizeof(Reader)));
    *r = Reader{data, size, nullptr, 0, false};
    // The archive lives outside Janet's heap; let the collector count it.
    janet_gcpressure(size);
    ErrorText err;
    if (!talvo::zip::reader_open(r, err)) {
        talvo::zip::reader_release(r);
        talvo::raise(err);
    }
    return janet_wrap_abstract(r);
}

// Reads a whole file into a malloc'd block.
bool slurp(const char *path, uint8_t **out, size_t *out_len, ErrorText &err) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr)
        return err.set("zip: cannot open %s: %s", path, std::strerror(errno));
    struct stat st;
    bool ok = fstat(fileno(f), &st) == 0 ||
              err.set("zip: cannot read %s: %s", path, std::strerror(errno));
    if (ok && !S_ISREG(st.st_mode))
        ok = err.set("zip: %s is not a regular file", path);
    uint8_t *data = nullptr;
    size_t size = ok ? static_cast<size_t>(st.st_size) : 0;
    if (ok) {
        data = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
        ok = data != nullptr || err.set("zip: out of memory reading %s", path);
    }
    if (ok && std::fread(data, 1, size, f) != size)
        ok = err.set("zip: cannot read %s", path);
    std::fclose(f);
    if (!ok) {
        std::free(data);
        return false;
    }
    *out = data;
    *out_len = size;
    return true;
}

// Bytes that may be the output buffer itself, copied to scratch memory so that
// growing the output cannot move them.
const uint8_t *stable_input(Janet arg, JanetByteView view, JanetBuffer *out) {
    if (!janet_checktype(arg, JANET_BUFFER) || janet_unwrap_buffer(arg) != out || view.len == 0)
        return view.bytes;
    auto *copy = static_cast<uint8_t *>(janet_smalloc(static_cast<size_t>(view.len)));
    std::memcpy(copy, view.bytes, static_cast<size_t>(view.len));
    return copy;
}

void release_input(const uint8_t *p, JanetByteView view) {
    if (p != view.bytes)
        janet_sfree(const_cast<uint8_t *>(p));
}

// Runs a zlib stream function over bytes arg into out and returns out. The
// function object must be trivially destructible: the raise crosses this frame.
template <typename Work>
Janet zlib_into(Janet arg, JanetByteView view, JanetBuffer *out, Work work) {
    const uint8_t *in = stable_input(arg, view, out);
    ErrorText err;
    bool ok = work(in, static_cast<size_t>(view.len), out, err);
    release_input(in, view);
    if (!ok)
        talvo::raise(err);
    return janet_wrap_buffer(out);
}

Janet entry_name(const Reader *r, uint32_t i) {
    const auto &e = r->entries[i];
    return janet_wrap_string(janet_string(r->data + e.name_at, e.name_len));
}

bool entry_is_dir(const talvo::zip::Entry &e, const Reader *r) {
    if (e.name_len > 0 && r->data[e.name_at + e.name_len - 1] == '/')
        return true;
    return (e.external_attr & 0x10) != 0;
}

// An optional comment argument as bytes, or nullptr.
const uint8_t *opt_comment(const Janet *argv, int32_t argc, int32_t n, size_t *len) {
    *len = 0;
    if (n >= argc || janet_checktype(argv[n], JANET_NIL))
        return nullptr;
    JanetByteView v = janet_getbytes(argv, n);
    *len = static_cast<size_t>(v.len);
    return v.bytes;
}

Janet new_writer(FILE *file) {
    auto *w = static_cast<Writer *>(janet_abstract(&writer_type, sizeof(Writer)));
    *w = Writer{nullptr, nullptr, file, 0, 0, false, false, false, false};
    w->central = janet_buffer(256);
    if (file == nullptr)
        w->out = janet_buffer(1024);
    return janet_wrap_abstract(w);
}

talvo::zip::AddOptions add_options(uint32_t flags) {
    talvo::zip::AddOptions o;
    o.zip64 = (flags & kZip64) != 0;
    o.ascii_name = (flags & kAsciiName) != 0;
    return o;
}

void check_add_flags(uint32_t flags) {
    if (flags & kCompressedData)
        janet_panic("zip: adding already-compressed data (flag c) is not supported");
}

// Adds a file from disk; the source is opened and closed here.
bool add_from_disk(Writer *w, JanetByteView name, const char *src, const uint8_t *comment,
                   size_t comment_len, uint32_t flags, ErrorText &err) {
    FILE *f = std::fopen(src, "rb");
    if (f == nullptr)
        return err.set("zip: cannot open %s: %s", src, std::strerror(errno));
    struct stat st;
    bool ok =
        fstat(fileno(f), &st) == 0 || err.set("zip: cannot read %s: %s", src, std::strerror(errno));
    if (ok && !S_ISREG(st.st_mode))
        ok = err.set("zip: %s is not a regular file", src);
    ok = ok &&
         talvo::zip::writer_add_file(w, name.bytes, static_cast<size_t>(name.len), f,
                                     static_cast<uint64_t>(st.st_size), comment, comment_len,
                                     static_cast<uint32_t>(S_IFREG | (st.st_mode & 07777)),
                                     static_cast<int64_t>(st.st_mtime), add_options(flags), err);
    std::fclose(f);
    return ok;
}

} // namespace

TALVO_FN(cfun_spork_zip_compress, "(zip/compress bytes &opt level into)",
         "Compress `bytes` as a zlib stream (header and Adler-32 trailer), appended to "
         "buffer `into` (a new buffer by default), and return the buffer. `level` runs "
         "from 0 (stored) to 10, default 6; 10 compresses as 9 does.") {
    janet_arity(argc, 1, 3);
    JanetByteView view = janet_getbytes(argv, 0);
    int32_t level = janet_optinteger(argv, argc, 1, 6);
    if (level < 0 || level > 10)
        janet_panicf("zip: level must be 0 to 10, got %d", level);
    JanetBuffer *out = janet_optbuffer(argv, argc, 2, view.len / 2 + 64);
    return zlib_into(argv[0], view, out,
                     [level](const uint8_t *p, size_t n, JanetBuffer *o, ErrorText &err) {
                         return talvo::zip::zlib_compress(p, n, level > 9 ? 9 : level, o, err);
                     });
}

TALVO_FN(cfun_spork_zip_decompress, "(zip/decompress bytes &opt into)",
         "Decompress a zlib stream, appended to buffer `into` (a new buffer by default), "
         "and return the buffer. A truncated or corrupt stream is an error.") {
    janet_arity(argc, 1, 2);
    JanetByteView view = janet_getbytes(argv, 0);
    JanetBuffer *out =
        janet_optbuffer(argv, argc, 1, view.len < (1 << 24) ? 3 * view.len + 64 : (1 << 26));
    return zlib_into(argv[0], view, out, talvo::zip::zlib_decompress);
}

TALVO_FN(cfun_spork_zip_read_file, "(zip/read-file path &opt flags)",
         "Open the zip archive at `path` for reading and return a reader. The archive "
         "is read into memory and its central directory checked; a damaged one is an "
         "error. `flags` are checked but change nothing: every archive is read and "
         "checked the same way.") {
    janet_arity(argc, 1, 2);
    const char *path = janet_getcstring(argv, 0);
    get_flags(argv, argc, 1);
    uint8_t *data = nullptr;
    size_t size = 0;
    ErrorText err;
    if (!slurp(path, &data, &size, err))
        talvo::raise(err);
    return new_reader(data, size);
}

TALVO_FN(cfun_spork_zip_read_bytes, "(zip/read-bytes bytes &opt flags)",
         "Open the zip archive held in `bytes` for reading and return a reader. The "
         "reader keeps its own copy, so later changes to a buffer do not show. `flags` "
         "are as for `zip/read-file`.") {
    janet_arity(argc, 1, 2);
    JanetByteView view = janet_getbytes(argv, 0);
    get_flags(argv, argc, 1);
    auto *data =
        static_cast<uint8_t *>(std::malloc(view.len > 0 ? static_cast<size_t>(view.len) : 1));
    if (data == nullptr)
        janet_panic("zip: out of memory");
    std::memcpy(data, view.bytes, static_cast<size_t>(view.len));
    return new_reader(data, static_cast<size_t>(view.len));
}

TALVO_FN(cfun_spork_zip_reader_count, "(zip/reader-count r)",
         "The number of entries in the archive of reader `r`.") {
    janet_fixarity(argc, 1);
    return janet_wrap_number(get_reader(argv, 0)->count);
}

TALVO_FN(cfun_spork_zip_reader_close, "(zip/reader-close r)",
         "Close reader `r` and release its memory. Closing twice does nothing; any other "
         "use of a closed reader is an error.") {
    janet_fixarity(argc, 1);
    auto *r = static_cast<Reader *>(janet_getabstract(argv, 0, &reader_type));
    talvo::zip::reader_release(r);
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_zip_get_filename, "(zip/get-filename r idx)",
         "The name of entry `idx` of reader `r`, as stored (bytes, \"/\" separators).") {
    janet_fixarity(argc, 2);
    Reader *r = get_reader(argv, 0);
    return entry_name(r, get_index(r, argv, 1));
}

TALVO_FN(cfun_spork_zip_locate_file, "(zip/locate-file r path &opt comment flags)",
         "The index of the entry named `path` in reader `r` (and with comment "
         "`comment`, when given), or 4294967295 (-1 as a 32-bit unsigned number) when "
         "there is none. ASCII letters match either case unless `flags` has `i`; with "
         "`p` only the last component of each name is compared.") {
    janet_arity(argc, 2, 4);
    Reader *r = get_reader(argv, 0);
    JanetByteView name = janet_getbytes(argv, 1);
    size_t comment_len = 0;
    const uint8_t *comment = opt_comment(argv, argc, 2, &comment_len);
    uint32_t flags = get_flags(argv, argc, 3);
    return janet_wrap_number(talvo::zip::locate(r, name.bytes, static_cast<size_t>(name.len),
                                                comment, comment_len, flags & kCaseSensitive,
                                                flags & kIgnorePath));
}

TALVO_FN(cfun_spork_zip_stat, "(zip/stat r idx)",
         "The central directory record of entry `idx` of reader `r`, as a struct with "
         "`:index :version-made-by :version-needed :bit-flag :method :time :crc32 "
         ":comp-size :uncomp-size :internal-attr :external-attr :filename :comment`. "
         "`:time` is in seconds since the epoch, read from the entry's DOS time as "
         "local time.") {
    janet_fixarity(argc, 2);
    Reader *r = get_reader(argv, 0);
    uint32_t i = get_index(r, argv, 1);
    const auto &e = r->entries[i];
    JanetKV *st = janet_struct_begin(13);
    janet_struct_put(st, janet_ckeywordv("index"), janet_wrap_number(i));
    janet_struct_put(st, janet_ckeywordv("version-made-by"), janet_wrap_integer(e.made_by));
    janet_struct_put(st, janet_ckeywordv("version-needed"), janet_wrap_integer(e.needed));
    janet_struct_put(st, janet_ckeywordv("bit-flag"), janet_wrap_integer(e.bit_flag));
    janet_struct_put(st, janet_ckeywordv("method"), janet_wrap_integer(e.method));
    janet_struct_put(
        st, janet_ckeywordv("time"),
        janet_wrap_number(static_cast<double>(talvo::zip::dos_to_unix(e.dos_date, e.dos_time))));
    janet_struct_put(st, janet_ckeywordv("crc32"), janet_wrap_number(e.crc32));
    janet_struct_put(st, janet_ckeywordv("comp-size"),
                     janet_wrap_number(static_cast<double>(e.comp_size)));
    janet_struct_put(st, janet_ckeywordv("uncomp-size"),
                     janet_wrap_number(static_cast<double>(e.uncomp_size)));
    janet_struct_put(st, janet_ckeywordv("internal-attr"), janet_wrap_integer(e.internal_attr));
    janet_struct_put(st, janet_ckeywordv("external-attr"), janet_wrap_number(e.external_attr));
    janet_struct_put(st, janet_ckeywordv("filename"), entry_name(r, i));
    janet_struct_put(st, janet_ckeywordv("comment"),
                     janet_wrap_string(janet_string(r->data + e.comment_at, e.comment_len)));
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_spork_zip_file_directory_p, "(zip/file-directory? r idx)",
         "Whether entry `idx` of reader `r` is a directory: its name ends in \"/\" or "
         "its DOS attributes say so.") {
    janet_fixarity(argc, 2);
    Reader *r = get_reader(argv, 0);
    return janet_wrap_boolean(entry_is_dir(r->entries[get_index(r, argv, 1)], r));
}

TALVO_FN(cfun_spork_zip_file_supported_p, "(zip/file-supported? r idx)",
         "Whether entry `idx` of reader `r` can be extracted: stored or deflated, and "
         "not encrypted.") {
    janet_fixarity(argc, 2);
    Reader *r = get_reader(argv, 0);
    const auto &e = r->entries[get_index(r, argv, 1)];
    return janet_wrap_boolean((e.method == 0 || e.method == 8) && (e.bit_flag & 0x41) == 0);
}

TALVO_FN(cfun_spork_zip_file_encrypted_p, "(zip/file-encrypted? r idx)",
         "Whether entry `idx` of reader `r` is encrypted.") {
    janet_fixarity(argc, 2);
    Reader *r = get_reader(argv, 0);
    return janet_wrap_boolean((r->entries[get_index(r, argv, 1)].bit_flag & 0x41) != 0);
}

TALVO_FN(cfun_spork_zip_extract, "(zip/extract r idx-or-name &opt into flags)",
         "Extract one entry of reader `r`, given by index or by name (found as by "
         "`zip/locate-file` with `flags`), and return `into`: a buffer to append to (a "
         "new buffer by default), a file open for writing, or a path string naming the "
         "file to write. With flag `c` the data is given as stored, not inflated. The "
         "size and CRC-32 are checked; an entry whose local header names another file "
         "is an error. A path gets the data only once it is checked (the file there is "
         "replaced then, keeping its mode), and a buffer that fails is left as it "
         "was.") {
    janet_arity(argc, 2, 4);
    Reader *r = get_reader(argv, 0);
    uint32_t flags = get_flags(argv, argc, 3);
    uint32_t index;
    if (janet_checktype(argv[1], JANET_NUMBER)) {
        index = get_index(r, argv, 1);
    } else {
        JanetByteView name = janet_getbytes(argv, 1);
        index = talvo::zip::locate(r, name.bytes, static_cast<size_t>(name.len), nullptr, 0,
                                   flags & kCaseSensitive, flags & kIgnorePath);
        if (index == 0xFFFFFFFF)
            janet_panicf("zip: no entry named %v", argv[1]);
    }
    JanetBuffer *buffer = nullptr;
    FILE *file = nullptr;
    const char *path = nullptr;
    Janet result = argc >= 3 ? argv[2] : janet_wrap_nil();
    if (argc < 3 || janet_checktype(argv[2], JANET_NIL)) {
        buffer = janet_buffer(0);
        result = janet_wrap_buffer(buffer);
    } else if (janet_checktype(argv[2], JANET_BUFFER)) {
        buffer = janet_unwrap_buffer(argv[2]);
    } else if (janet_checktype(argv[2], JANET_STRING)) {
        path = janet_getcstring(argv, 2);
    } else {
        int32_t fflags = 0;
        file = janet_getfile(argv, 2, &fflags);
        if (!(fflags & (JANET_FILE_WRITE | JANET_FILE_APPEND | JANET_FILE_UPDATE)))
            janet_panic("zip: the file is not open for writing");
    }
    bool raw = flags & kCompressedData;
    ErrorText err;
    bool ok;
    if (path != nullptr) {
        ok = talvo::zip::extract_to_path(r, index, raw, path, err);
    } else if (file != nullptr) {
        talvo::zip::FileOut to{file, &err};
        talvo::Sink out = talvo::zip::file_sink(to);
        ok = talvo::zip::extract(r, index, raw, out, err);
    } else {
        talvo::Sink out{buffer};
        ok = talvo::zip::extract(r, index, raw, out, err);
    }
    if (!ok)
        talvo::raise(err);
    return result;
}

TALVO_FN(cfun_spork_zip_extract_all, "(zip/extract-all r dest)",
         "Extract every entry of reader `r` below directory `dest`, which is made if "
         "missing, and return an array of the names written. Before anything is "
         "written, every name is checked: an absolute name, a \"..\" component or a "
         "NUL byte is an error, and so is an entry whose local header names another "
         "file. A symbolic link or a file on the way to an entry is an error too, and "
         "files are never written through a symbolic link. Each file is written under "
         "a temporary name beside its own and gets its name only once its size and "
         "CRC-32 are checked; an entry that fails leaves nothing under its name.") {
    janet_fixarity(argc, 2);
    Reader *r = get_reader(argv, 0);
    const char *dest = janet_getcstring(argv, 1);
    JanetArray *names = janet_array(static_cast<int32_t>(r->count < 1024 ? r->count : 1024));
    ErrorText err;
    if (!talvo::zip::extract_all(r, dest, names, err))
        talvo::raise(err);
    return janet_wrap_array(names);
}

TALVO_FN(cfun_spork_zip_write_file, "(zip/write-file path)",
         "A writer of a new zip archive at `path` (replacing any file there). Add "
         "entries, then call `zip/writer-finalize` and `zip/writer-close`.") {
    janet_fixarity(argc, 1);
    const char *path = janet_getcstring(argv, 0);
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr)
        janet_panicf("zip: cannot write %s: %s", path, std::strerror(errno));
    return new_writer(f);
}

TALVO_FN(cfun_spork_zip_write_buffer, "(zip/write-buffer)",
         "A writer of a new zip archive in memory; `zip/writer-finalize` returns its "
         "bytes as a buffer.") {
    janet_fixarity(argc, 0);
    return new_writer(nullptr);
}

TALVO_FN(cfun_spork_zip_add_file, "(zip/add-file w archive-path src-file &opt comment flags)",
         "Add the file at path `src-file` to writer `w` as entry `archive-path`, with "
         "its mode and modification time, and return `w`. Data is deflated, or stored "
         "when deflating would not make it smaller. Flag `6` writes ZIP64 fields even "
         "when the sizes fit in 32 bits; `f` never marks the name as UTF-8.") {
    janet_arity(argc, 3, 5);
    Writer *w = get_writer(argv, 0);
    JanetByteView name = janet_getbytes(argv, 1);
    const char *src = janet_getcstring(argv, 2);
    size_t comment_len = 0;
    const uint8_t *comment = opt_comment(argv, argc, 3, &comment_len);
    uint32_t flags = get_flags(argv, argc, 4);
    check_add_flags(flags);
    ErrorText err;
    if (!add_from_disk(w, name, src, comment, comment_len, flags, err))
        talvo::raise(err);
    return argv[0];
}

TALVO_FN(cfun_spork_zip_add_bytes, "(zip/add-bytes w archive-path data &opt comment flags)",
         "Add `data` to writer `w` as entry `archive-path`, dated now, and return `w`. "
         "A path ending in \"/\" with empty data is a directory. Data is deflated, or "
         "stored when deflating would not make it smaller. Flags are as for "
         "`zip/add-file`.") {
    janet_arity(argc, 3, 5);
    Writer *w = get_writer(argv, 0);
    JanetByteView name = janet_getbytes(argv, 1);
    JanetByteView data = janet_getbytes(argv, 2);
    size_t comment_len = 0;
    const uint8_t *comment = opt_comment(argv, argc, 3, &comment_len);
    uint32_t flags = get_flags(argv, argc, 4);
    check_add_flags(flags);
    bool dir = name.len > 0 && name.bytes[name.len - 1] == '/';
    uint32_t mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    // The data may live in the archive buffer itself, which grows as entries land.
    const uint8_t *in = w->out != nullptr ? stable_input(argv[2], data, w->out) : data.bytes;
    ErrorText err;
    bool ok = talvo::zip::writer_add_bytes(
        w, name.bytes, static_cast<size_t>(name.len), in, static_cast<size_t>(data.len), comment,
        comment_len, mode, static_cast<int64_t>(std::time(nullptr)), add_options(flags), err);
    release_input(in, data);
    if (!ok)
        talvo::raise(err);
    return argv[0];
}

TALVO_FN(cfun_spork_zip_writer_finalize, "(zip/writer-finalize w)",
         "Write the central directory of writer `w`. Returns the archive as a buffer "
         "for a `zip/write-buffer` writer, else `w`. No entries may be added "
         "afterwards.") {
    janet_fixarity(argc, 1);
    Writer *w = get_writer(argv, 0);
    ErrorText err;
    if (!talvo::zip::writer_finalize(w, err))
        talvo::raise(err);
    return w->out != nullptr ? janet_wrap_buffer(w->out) : argv[0];
}

TALVO_FN(cfun_spork_zip_writer_close, "(zip/writer-close w)",
         "Close writer `w`, and its file for a `zip/write-file` writer. An archive not "
         "finalized first is incomplete.") {
    janet_fixarity(argc, 1);
    Writer *w = get_writer(argv, 0);
    bool failed = false;
    int saved = 0;
    if (w->file != nullptr) {
        failed = std::fclose(w->file) != 0;
        saved = errno;
        w->file = nullptr;
    }
    w->closed = true;
    if (failed)
        janet_panicf("zip: cannot close the archive: %s", std::strerror(saved));
    return janet_wrap_nil();
}

TALVO_FN(cfun_spork_zip_version, "(zip/version)",
         "The version of zlib that does the deflating and inflating.") {
    janet_fixarity(argc, 0);
    return janet_cstringv(zlibVersion());
}

extern "C" void janet_module_entry_spork_47_zip(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("compress", cfun_spork_zip_compress),
        TALVO_REG("decompress", cfun_spork_zip_decompress),
        TALVO_REG("read-file", cfun_spork_zip_read_file),
        TALVO_REG("read-bytes", cfun_spork_zip_read_bytes),
        TALVO_REG("reader-count", cfun_spork_zip_reader_count),
        TALVO_REG("reader-close", cfun_spork_zip_reader_close),
        TALVO_REG("get-filename", cfun_spork_zip_get_filename),
        TALVO_REG("locate-file", cfun_spork_zip_locate_file),
        TALVO_REG("stat", cfun_spork_zip_stat),
        TALVO_REG("file-directory?", cfun_spork_zip_file_directory_p),
        TALVO_REG("file-supported?", cfun_spork_zip_file_supported_p),
        TALVO_REG("file-encrypted?", cfun_spork_zip_file_encrypted_p),
        TALVO_REG("extract", cfun_spork_zip_extract),
        TALVO_REG("extract-all", cfun_spork_zip_extract_all),
        TALVO_REG("write-file", cfun_spork_zip_write_file),
        TALVO_REG("write-buffer", cfun_spork_zip_write_buffer),
        TALVO_REG("add-file", cfun_spork_zip_add_file),
        TALVO_REG("add-bytes", cfun_spork_zip_add_bytes),
        TALVO_REG("writer-finalize", cfun_spork_zip_writer_finalize),
        TALVO_REG("writer-close", cfun_spork_zip_writer_close),
        TALVO_REG("version", cfun_spork_zip_version),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "zip", regs);
}
