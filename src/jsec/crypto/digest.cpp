// jsec/crypto: digests (whole or in pieces), HMAC and random bytes.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bytes;
using talvo::jsec::raise_ssl_error;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

// One call does the whole job, so no context outlives it. `len` receives the size actually
// written: 32 for SHA-256, within a buffer that fits the largest fixed-size digest.
bool digest(const uint8_t *alg, Bytes data, Janet *out, ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data, data.size, buf, &len, md.get(), nullptr))
        return ssl_error_text(err, "[CRYPTO:SSL] digest failed");
    *out = janet_stringv(buf, static_cast<int32_t>(len));
    return true;
}

bool hmac(const uint8_t *alg, Bytes key, Bytes data, Janet *out, ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    // Extendable-output digests have no fixed length for HMAC to work with.
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF)
        return err.set("[CRYPTO:CONFIG] HMAC cannot use digest: %s",
                       reinterpret_cast<const char *>(alg));
    // HMAC takes the key length as an int, so a larger size would be cut by the cast below.
    if (key.size > static_cast<std::size_t>(INT_MAX))
        return err.set("[CRYPTO:PARAM] key is too long");
    // Gives an empty key a pointer that is not null. The byte itself is not used, as the length
    // passed is then 0.
    static const unsigned char empty = 0;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md.get(), key.size ? key.data : &empty, static_cast<int>(key.size), data.data,
              data.size, buf, &len))
        return ssl_error_text(err, "[CRYPTO:SSL] HMAC failed");
    *out = janet_stringv(buf, static_cast<int32_t>(len));
    return true;
}

// A digest computed over pieces (crypto/digest-begin): the context, null once
// finished or closed.
struct DigestCtx {
    // Null is the mark of a spent context: finish and close set it, open_digest refuses it, and
    // the collector can free it harmlessly.
    EVP_MD_CTX *ctx;
};

// Runs when Janet collects the object, whether or not the script finished or closed it.
// EVP_MD_CTX_free ignores null, so a context already released is not freed twice.
int digest_ctx_gc(void *p, size_t) {
    auto *d = static_cast<DigestCtx *>(p);
    EVP_MD_CTX_free(d->ctx);
    d->ctx = nullptr;
    return 0;
}

// Declared ahead because of a circle: the type needs this function, which needs the method table,
// whose methods check their argument against the type.
int digest_ctx_get(void *p, Janet key, Janet *out);

// The null entry is the mark callback, not needed because the object holds no Janet values. Its
// address is also the type's identity, which janet_checkabstract compares.
const JanetAbstractType kDigestCtxType = {"jsec/digest-ctx", digest_ctx_gc, nullptr, digest_ctx_get,
                                          JANET_ATEND_GET};

bool digest_begin(const uint8_t *alg, Janet *out, ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    // The object first, so that the context is never held where nothing frees it.
    auto *d = static_cast<DigestCtx *>(janet_abstract(&kDigestCtxType, sizeof(DigestCtx)));
    // Set at once, with no Janet call in between, because the memory from janet_abstract is not
    // cleared and the collector will read this field. If the start below fails, the object is
    // simply dropped and collected with whatever it holds.
    d->ctx = EVP_MD_CTX_new();
    // The context keeps its own reference to the digest, so md may be released on return.
    if (d->ctx == nullptr || EVP_DigestInit_ex(d->ctx, md.get(), nullptr) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] failed to initialize digest context");
    *out = janet_wrap_abstract(d);
    return true;
}

bool digest_update(EVP_MD_CTX *ctx, Bytes data, ErrorText &err) {
    if (EVP_DigestUpdate(ctx, data.data, data.size) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] failed to update digest context");
    return true;
}

// Leaves the context allocated; its caller, digest_ctx_finish, frees it whatever the result.
bool digest_finish(EVP_MD_CTX *ctx, Janet *out, ErrorText &err) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, buf, &len) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] failed to finalize digest context");
    *out = janet_stringv(buf, static_cast<int32_t>(len));
    return true;
}

// The open context of the first argument; raises for another value or one that
// is finished or closed.
DigestCtx *open_digest(const Janet *argv) {
    // Reads argv[0] without looking at argc, so callers check the arity first.
    auto *d = static_cast<DigestCtx *>(janet_checkabstract(argv[0], &kDigestCtxType));
    if (d == nullptr)
        janet_panicf("[CRYPTO:PARAM] expected a jsec/digest-ctx, got %t", argv[0]);
    if (d->ctx == nullptr)
        janet_panic("[CRYPTO:PARAM] digest context is closed");
    return d;
}

Janet digest_ctx_update(int32_t argc, Janet *argv) {
    janet_fixarity(argc, 2);
    DigestCtx *d = open_digest(argv);
    Bytes data = data_arg(argv, 1, "data");
    ErrorText err;
    // A failed update raises but leaves the context open; only finish, close or the collector
    // frees it.
    if (!digest_update(d->ctx, data, err))
        talvo::raise(err);
    return argv[0];
}

Janet digest_ctx_finish(int32_t argc, Janet *argv) {
    janet_fixarity(argc, 1);
    DigestCtx *d = open_digest(argv);
    Janet out;
    ErrorText err;
    // The result is kept until the context has been freed. Raising first would jump past the
    // cleanup and leave a context that still looked open after a failed final step.
    bool ok = digest_finish(d->ctx, &out, err);
    // Finished either way: a context gives one digest.
    EVP_MD_CTX_free(d->ctx);
    d->ctx = nullptr;
    if (!ok)
        talvo::raise(err);
    return out;
}

Janet digest_ctx_close(int32_t argc, Janet *argv) {
    janet_fixarity(argc, 1);
    // Does not go through open_digest, which would raise for a spent context: closing twice, or
    // after finish, does nothing.
    auto *d = static_cast<DigestCtx *>(janet_getabstract(argv, 0, &kDigestCtxType));
    EVP_MD_CTX_free(d->ctx);
    d->ctx = nullptr;
    return janet_wrap_nil();
}

// Janet looks up `(:update ctx data)` here through digest_ctx_get and passes the context as the
// first argument. The null pair ends the search.
const JanetMethod kDigestCtxMethods[] = {
    {"update", digest_ctx_update},
    {"finish", digest_ctx_finish},
    {"close", digest_ctx_close},
    {nullptr, nullptr},
};

// Returning 0 tells Janet there is no such key, which covers keys that are not keywords as well as
// unknown names.
int digest_ctx_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), kDigestCtxMethods, out);
}

Janet random_string(int32_t n) {
    // The random bytes go straight into the new string's own memory, so there is nothing to free
    // if the generator fails. janet_string_end must come after the filling, since it computes the
    // hash stored with the string.
    uint8_t *bytes = janet_string_begin(n);
    if (RAND_bytes(bytes, n) != 1) {
        raise_ssl_error("[CRYPTO:SSL] random bytes failed");
    }
    return janet_wrap_string(janet_string_end(bytes));
}

TALVO_FN(cfun_jsec_crypto_digest, "(crypto/digest alg data)",
         "The digest of `data` (a string or buffer) as a string of raw bytes. `alg` is a "
         "keyword naming any digest OpenSSL knows, such as :sha256, :sha384, :sha512, "
         ":sha1, :md5 or :sha3-256.") {
    janet_fixarity(argc, 2);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    Bytes data = data_arg(argv, 1, "data");
    return talvo::result_or_raise(digest, alg, data);
}

TALVO_FN(cfun_jsec_crypto_digest_begin, "(crypto/digest-begin alg)",
         "A digest computed over data given in pieces, for data too large to hold at "
         "once. `alg` is as for `crypto/digest`. `(:update ctx data)` adds the bytes of "
         "`data` and returns the context; `(:finish ctx)` returns the digest as a string "
         "of raw bytes, after which the context is spent; `(:close ctx)` frees it "
         "without a digest.") {
    janet_fixarity(argc, 1);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    return talvo::result_or_raise(digest_begin, alg);
}

TALVO_FN(cfun_jsec_crypto_hmac, "(crypto/hmac alg key data)",
         "The HMAC of `data` under `key` with digest `alg` (a keyword, as for "
         "`crypto/digest`), as a string of raw bytes.") {
    janet_fixarity(argc, 3);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    Bytes key = data_arg(argv, 1, "key");
    Bytes data = data_arg(argv, 2, "data");
    return talvo::result_or_raise(hmac, alg, key, data);
}

TALVO_FN(cfun_jsec_crypto_random_bytes, "(crypto/random-bytes n)",
         "A string of `n` bytes from OpenSSL's cryptographic random generator; `n` is 1 to "
         "65536.") {
    janet_fixarity(argc, 1);
    return random_string(talvo::jsec::opt_int_arg(argv, argc, 0, -1, 1, 65536, kTag, "byte count"));
}

TALVO_FN(cfun_jsec_crypto_generate_challenge, "(crypto/generate-challenge &opt len)",
         "A random challenge of `len` bytes (8 to 64, default 16) as a string of raw "
         "bytes.") {
    janet_arity(argc, 0, 1);
    // Without an argument the length is 16; a given one must lie from 8 to 64.
    return random_string(
        talvo::jsec::opt_int_arg(argv, argc, 0, 16, 8, 64, kTag, "challenge length"));
}

} // namespace

void jsec_crypto_register_digest(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("digest", cfun_jsec_crypto_digest),
        TALVO_REG("digest-begin", cfun_jsec_crypto_digest_begin),
        TALVO_REG("hmac", cfun_jsec_crypto_hmac),
        TALVO_REG("random-bytes", cfun_jsec_crypto_random_bytes),
        TALVO_REG("generate-challenge", cfun_jsec_crypto_generate_challenge),
        JANET_REG_END,
    };
    // Makes the type findable by its name. Janet raises if a different type has already taken that
    // name.
    janet_register_abstract_type(&kDigestCtxType);
    // The names enter env as written above; kModule serves as the prefix under which Janet's
    // registry lists the functions.
    janet_cfuns_ext(env, kModule, regs);
}
