// The jsec/bio module: OpenSSL memory BIOs as Janet objects, a byte queue that
// is written at one end and read at the other.
#include "jsec/args.h"
#include "jsec/ssl_error.h"

#include "common/error.h"
#include "common/module.h"

#include <janet.h>
#include <openssl/bio.h>

#include <climits>

namespace {

// Wraps an OpenSSL memory BIO in a Janet abstract value that owns it, and offers it as functions
// and as methods. Read, write and to-string go through open_bio, which refuses a closed object, so
// a null pointer in MemBio is the one mark of being closed. Bytes are copied on the way in and on
// the way out, so no Janet value points into the BIO.
constexpr const char *kTag = "CRYPTO";

struct MemBio {
    BIO *bio;
};

// Runs for closed objects too: the pointer is null then, and BIO_free ignores null.
int membio_gc(void *p, size_t) {
    auto *m = static_cast<MemBio *>(p);
    BIO_free(m->bio);
    m->bio = nullptr;
    return 0;
}

// Declared ahead because the type names it, while its method table names functions that need the
// type.
int membio_get(void *p, Janet key, Janet *out);

const JanetAbstractType kMemBioType = {"jsec/bio", membio_gc, nullptr, membio_get, JANET_ATEND_GET};

// The open BIO of the first argument; raises for another value or a closed BIO.
BIO *open_bio(const Janet *argv) {
    auto *m = static_cast<MemBio *>(janet_checkabstract(argv[0], &kMemBioType));
    if (m == nullptr)
        janet_panicf("[CRYPTO:PARAM] expected a jsec/bio, got %t", argv[0]);
    if (m->bio == nullptr)
        janet_panic("[CRYPTO:IO] bio is closed");
    return m->bio;
}

TALVO_FN(cfun_jsec_bio_new_mem, "(bio/new-mem)",
         "A new, empty memory BIO: bytes written to it are read back in order.") {
    janet_fixarity(argc, 0);
    // The BIO is made before the Janet object, so a failure raises with no half-filled MemBio for
    // the collector to finalize.
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        talvo::jsec::raise_ssl_error("[CRYPTO:RESOURCE] could not make a memory BIO");
    }
    auto *m = static_cast<MemBio *>(janet_abstract(&kMemBioType, sizeof(MemBio)));
    m->bio = bio;
    return janet_wrap_abstract(m);
}

TALVO_FN(cfun_jsec_bio_write, "(bio/write bio data)",
         "Appends `data` (a string or buffer) to the BIO and returns the number of bytes "
         "written.") {
    janet_fixarity(argc, 2);
    BIO *bio = open_bio(argv);
    JanetByteView data = talvo::jsec::bytes_arg(argv, 1, kTag, "data");
    if (data.len == 0)
        return janet_wrap_integer(0);
    int n = BIO_write(bio, data.bytes, data.len);
    if (n != data.len) {
        talvo::jsec::raise_ssl_error("[CRYPTO:IO] bio write failed");
    }
    return janet_wrap_integer(n);
}

TALVO_FN(cfun_jsec_bio_read, "(bio/read bio n)",
         "Takes up to `n` bytes (at least 1) from the front of the BIO and returns them as a "
         "string, or nil when the BIO is empty.") {
    janet_fixarity(argc, 2);
    BIO *bio = open_bio(argv);
    int32_t n = talvo::jsec::int_value(argv[1], 0, 1, INT32_MAX, kTag, "byte count");
    // Asked first, so that an empty BIO gives nil rather than a failed read.
    long pending = static_cast<long>(BIO_ctrl_pending(bio));
    if (pending <= 0)
        return janet_wrap_nil();
    // A Janet string gets its length when it is begun, so the exact count is settled here: with 5
    // bytes pending, n = 8 takes 5 and n = 3 takes 3, leaving 2.
    int32_t len = pending < n ? static_cast<int32_t>(pending) : n;
    uint8_t *s = janet_string_begin(len);
    int got = BIO_read(bio, s, len);
    if (got != len)
        janet_panic("[CRYPTO:IO] bio read failed");
    return janet_wrap_string(janet_string_end(s));
}

TALVO_FN(cfun_jsec_bio_to_string, "(bio/to-string bio)",
         "Everything the BIO holds, as a string, without taking it out.") {
    janet_fixarity(argc, 1);
    BIO *bio = open_bio(argv);
    char *data = nullptr;
    // This only lends a pointer to the BIO's own memory; the string made below is a copy, and the
    // read position does not move.
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0)
        return janet_cstringv("");
    return janet_stringv(reinterpret_cast<const uint8_t *>(data), static_cast<int32_t>(n));
}

TALVO_FN(cfun_jsec_bio_close, "(bio/close bio)",
         "Frees the BIO's memory. Closing twice does nothing; reading or writing a closed "
         "BIO is an error.") {
    janet_fixarity(argc, 1);
    // Checks the type itself instead of calling open_bio, which would raise on a second close.
    auto *m = static_cast<MemBio *>(janet_checkabstract(argv[0], &kMemBioType));
    if (m == nullptr)
        janet_panicf("[CRYPTO:PARAM] expected a jsec/bio, got %t", argv[0]);
    BIO_free(m->bio);
    // Needed by open_bio and membio_gc, which would otherwise use freed memory.
    m->bio = nullptr;
    return janet_wrap_nil();
}

// Reached by keyword, as in (:read bio 5); the null pair ends the search.
const JanetMethod kMemBioMethods[] = {
    {"read", cfun_jsec_bio_read},
    {"write", cfun_jsec_bio_write},
    {"close", cfun_jsec_bio_close},
    {nullptr, nullptr},
};

int membio_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), kMemBioMethods, out);
}

} // namespace

extern "C" void janet_module_entry_jsec_47_bio(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("new-mem", cfun_jsec_bio_new_mem),
        TALVO_REG("write", cfun_jsec_bio_write),
        TALVO_REG("read", cfun_jsec_bio_read),
        TALVO_REG("to-string", cfun_jsec_bio_to_string),
        TALVO_REG("close", cfun_jsec_bio_close),
        JANET_REG_END,
    };
    janet_register_abstract_type(&kMemBioType);
    janet_cfuns_ext(env, "jsec/bio", regs);
}
