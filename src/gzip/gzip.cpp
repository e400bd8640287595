// The gzip module: gzip members whole or in pieces, for Janet scripts.
#include "gzip/member.h"

#include "common/error.h"
#include "common/module.h"

#include <janet.h>
#include <zlib.h>

namespace {

using talvo::gzip::Bytes;
using talvo::gzip::Compressor;
using talvo::gzip::Decompressor;

// Starting capacity of the buffer gzip/update makes when no `into` is given. It bounds neither a
// piece nor its output, since ensure_room grows the buffer as needed.
constexpr int32_t kChunk = 65536;

// Runs when Janet collects the object. compressor_release acts only while `live` is set, so a
// compressor that gzip/finish has already ended is not ended twice.
int compressor_gc(void *p, size_t) {
    talvo::gzip::compressor_release(static_cast<Compressor *>(p));
    return 0;
}

int decompressor_gc(void *p, size_t) {
    talvo::gzip::decompressor_release(static_cast<Decompressor *>(p));
    return 0;
}

// JANET_ATEND_GC leaves the later callbacks null, gcmark among them, so a Janet value stored in
// either struct would not be kept alive. The output buffer is therefore passed in on each call.
const JanetAbstractType kCompressorType = {"gzip/compressor", compressor_gc, JANET_ATEND_GC};
const JanetAbstractType kDecompressorType = {"gzip/decompressor", decompressor_gc, JANET_ATEND_GC};

int32_t opt_level(const Janet *argv, int32_t argc, int32_t n) {
    int32_t level = janet_optinteger(argv, argc, n, 6);
    // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused like 10, so
    // zlib's own "default level" of -1 is not accepted.
    if (static_cast<uint32_t>(level) >= 10) {
        janet_panicf("gzip: level must be 0 to 9, got %d", level);
    }
    return level;
}

// A bytes argument as the member code reads it: bytes that live in the output
// buffer itself are found afresh whenever that buffer grows.
Bytes input_of(Janet arg, JanetByteView view, JanetBuffer *out) {
    const JanetBuffer *source =
        janet_checktype(arg, JANET_BUFFER) ? janet_unwrap_buffer(arg) : nullptr;
    // Must run before anything grows `out`, because the offset is taken from its current data
    // pointer. The length is fixed here too: compressing a 100-byte buffer into itself reads bytes
    // 0 to 99 and appends from byte 100.
    return talvo::gzip::bytes_of(view.bytes, view.len, source, out);
}

// janet_abstract returns raw memory, and compressor_init constructs the struct there before any
// Janet call can raise. From then on the collector owns the zlib state, so callers can raise
// without releasing it.
Compressor *new_compressor(int32_t level) {
    auto *c = static_cast<Compressor *>(janet_abstract(&kCompressorType, sizeof(Compressor)));
    if (!talvo::gzip::compressor_init(c, level)) {
        talvo::raise(c->error);
    }
    return c;
}

Decompressor *new_decompressor() {
    auto *d = static_cast<Decompressor *>(janet_abstract(&kDecompressorType, sizeof(Decompressor)));
    if (!talvo::gzip::decompressor_init(d)) {
        talvo::raise(d->error);
    }
    return d;
}

[[noreturn]] void not_a_stream(Janet z) {
    janet_panicf("gzip: expected a gzip/compressor or gzip/decompressor, got %v", z);
}

} // namespace

TALVO_FN(cfun_gzip_compress, "(gzip/compress bytes &opt level into)",
         "Compress `bytes` into one gzip member, appended to buffer `into` (a new buffer "
         "by default), and return it. `level` runs from 0 (stored) to 9 (smallest), "
         "default 6. The header holds no name and mtime 0, so equal input gives equal "
         "output.") {
    janet_arity(argc, 1, 3);
    JanetByteView view = janet_getbytes(argv, 0);
    int32_t level = opt_level(argv, argc, 1);
    // A first guess of half the input plus 32, so 1000 bytes reserve 532. A given `into` is used
    // as it is.
    JanetBuffer *out = janet_optbuffer(argv, argc, 2, view.len / 2 + 32);
    Bytes in = input_of(argv[0], view, out);
    Compressor *c = new_compressor(level);
    // Empty input still gives a whole member, as the update writes the header and the finish the
    // trailer. On an error, bytes already appended stay in `into`.
    if (!talvo::gzip::compressor_update(c, in, out) || !talvo::gzip::compressor_finish(c, out)) {
        talvo::raise(c->error);
    }
    return janet_wrap_buffer(out);
}

TALVO_FN(cfun_gzip_decompress, "(gzip/decompress bytes &opt into)",
         "Decompress gzip data, appended to buffer `into` (a new buffer by default), and "
         "return it. Concatenated members are read in turn, as `gzip -d` does. A bad "
         "checksum or length, a truncated member or data after the last member is an "
         "error.") {
    janet_arity(argc, 1, 2);
    JanetByteView view = janet_getbytes(argv, 0);
    // 1000 bytes reserve 3064. From 64 MiB of input the guess is a flat 256 MiB, because 3 * len
    // would overflow int32_t above 715827882.
    int32_t guess = view.len < (1 << 26) ? 3 * view.len + 64 : (1 << 28);
    JanetBuffer *out = janet_optbuffer(argv, argc, 1, guess);
    Bytes in = input_of(argv[0], view, out);
    Decompressor *d = new_decompressor();
    // Output is appended before its trailer is checked, so after a checksum error `into` already
    // holds the bad data. Empty input passes the update and fails in the finish with "no data".
    if (!talvo::gzip::decompressor_update(d, in, out) || !talvo::gzip::decompressor_finish(d)) {
        talvo::raise(d->error);
    }
    return janet_wrap_buffer(out);
}

TALVO_FN(cfun_gzip_compressor, "(gzip/compressor &opt level)",
         "A compressor for data that arrives in pieces: give each piece to `gzip/update`, "
         "then call `gzip/finish` once. `level` is as for `gzip/compress`.") {
    janet_arity(argc, 0, 1);
    return janet_wrap_abstract(new_compressor(opt_level(argv, argc, 0)));
}

TALVO_FN(cfun_gzip_decompressor, "(gzip/decompressor)",
         "A decompressor for gzip data that arrives in pieces: give each piece to "
         "`gzip/update`, then call `gzip/finish` once to check the data ended where a "
         "member ends.") {
    janet_fixarity(argc, 0);
    return janet_wrap_abstract(new_decompressor());
}

TALVO_FN(cfun_gzip_update, "(gzip/update z bytes &opt into)",
         "Feed `bytes` to compressor or decompressor `z`, append what it can produce so "
         "far to buffer `into` (a new buffer by default), and return the buffer. Some "
         "output may wait for later input or for `gzip/finish`.") {
    janet_arity(argc, 2, 3);
    JanetByteView view = janet_getbytes(argv, 1);
    // Without `into`, each call returns a new buffer holding only that call's output; pass the
    // same buffer every time to collect the whole.
    JanetBuffer *out = janet_optbuffer(argv, argc, 2, kChunk);
    Bytes in = input_of(argv[1], view, out);
    if (auto *c = static_cast<Compressor *>(janet_checkabstract(argv[0], &kCompressorType))) {
        if (!talvo::gzip::compressor_update(c, in, out)) {
            talvo::raise(c->error);
        }
    } else if (auto *d =
                   static_cast<Decompressor *>(janet_checkabstract(argv[0], &kDecompressorType))) {
        // A piece may end anywhere, as the position is kept in `d`: after 1F 8B 08, the next
        // call's first byte is read as the header flags.
        if (!talvo::gzip::decompressor_update(d, in, out)) {
            talvo::raise(d->error);
        }
    } else {
        not_a_stream(argv[0]);
    }
    return janet_wrap_buffer(out);
}

TALVO_FN(cfun_gzip_finish, "(gzip/finish z &opt into)",
         "End compressor or decompressor `z` and return buffer `into` (a new buffer by "
         "default). A compressor appends the rest of its output and the trailer. A "
         "decompressor appends nothing; it is an error if the data stopped inside a "
         "member. `z` takes no more input afterwards.") {
    janet_arity(argc, 1, 2);
    JanetBuffer *out = janet_optbuffer(argv, argc, 1, 64);
    if (auto *c = static_cast<Compressor *>(janet_checkabstract(argv[0], &kCompressorType))) {
        // Success frees the zlib state at once rather than at collection. After a failure `failed`
        // stays set, so the finish cannot be retried.
        if (!talvo::gzip::compressor_finish(c, out)) {
            talvo::raise(c->error);
        }
    } else if (auto *d =
                   static_cast<Decompressor *>(janet_checkabstract(argv[0], &kDecompressorType))) {
        // The decompressor is marked finished before its checks, so a second call raises "already
        // finished" even when the first one failed.
        if (!talvo::gzip::decompressor_finish(d)) {
            talvo::raise(d->error);
        }
    } else {
        not_a_stream(argv[0]);
    }
    return janet_wrap_buffer(out);
}

TALVO_FN(cfun_gzip_version, "(gzip/version)", "The version of zlib that does the deflating.") {
    janet_fixarity(argc, 0);
    // The version of the library linked at run time, which may differ from the ZLIB_VERSION of the
    // header compiled against.
    return janet_cstringv(zlibVersion());
}

extern "C" void janet_module_entry_gzip(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("compress", cfun_gzip_compress),
        TALVO_REG("decompress", cfun_gzip_decompress),
        TALVO_REG("compressor", cfun_gzip_compressor),
        TALVO_REG("decompressor", cfun_gzip_decompressor),
        TALVO_REG("update", cfun_gzip_update),
        TALVO_REG("finish", cfun_gzip_finish),
        TALVO_REG("version", cfun_gzip_version),
        JANET_REG_END,
    };
    // Binds the bare names, such as `compress`; the "gzip" here only labels the functions in
    // Janet's registry, and scripts get the gzip/ prefix from their import. Reading stops at
    // JANET_REG_END, so that entry must stay last.
    janet_cfuns_ext(env, "gzip", regs);
}
