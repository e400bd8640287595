// jsec/crypto: authenticated and block encryption.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::raise_ssl_error;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

// --- authenticated and block encryption ---------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, talvo::jsec::Deleter<EVP_CIPHER_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, talvo::jsec::Deleter<EVP_CIPHER_free>>;

// One supported algorithm. name is the keyword callers pass and the text used in errors;
// openssl_name is what EVP_CIPHER_fetch looks up. The lengths are in bytes and are checked before
// a cipher runs, since OpenSSL is handed bare key and nonce pointers without sizes. A cipher with
// aead false has a tag_length of 0.
struct CipherSpec {
    const char *name;
    const char *openssl_name;
    int key_length;
    int nonce_length;
    int tag_length;
    bool aead;
};

// Two fixed arrays depend on this table: tag_out in CipherJob and nonce in generate-nonce are both
// 16 bytes. A new row with a longer tag or nonce needs those enlarged as well.
constexpr CipherSpec kCiphers[] = {
    {"aes-128-gcm", "AES-128-GCM", 16, 12, 16, true},
    {"aes-256-gcm", "AES-256-GCM", 32, 12, 16, true},
    {"chacha20-poly1305", "ChaCha20-Poly1305", 32, 12, 16, true},
    {"aes-128-cbc", "AES-128-CBC", 16, 16, 0, false},
    {"aes-256-cbc", "AES-256-CBC", 32, 16, 0, false},
};

// Raises for an unknown name, so callers need no null check. The reference points into the static
// table and stays valid for the life of the program, which lets a CipherJob keep its address.
const CipherSpec &cipher_arg(const Janet *argv, int32_t n) {
    const uint8_t *name = talvo::jsec::keyword_arg(argv, n, kTag, "algorithm");
    for (const CipherSpec &c : kCiphers)
        if (janet_cstrcmp(name, c.name) == 0)
            return c;
    janet_panicf("[CRYPTO:CONFIG] unknown cipher: %v", argv[n]);
}

// Demands the exact length: a 24-byte key for aes-256-gcm is refused rather than padded or cut to
// 32. It raises, so it belongs before any OpenSSL object is made.
void check_length(Bytes b, int want, const char *what, const CipherSpec &c) {
    if (b.size != static_cast<std::size_t>(want))
        janet_panicf("[CRYPTO:PARAM] %s must be %d bytes for %s, got %d", what, want, c.name,
                     static_cast<int32_t>(b.size));
}

// Memory that held secrets, wiped when it goes.

struct CipherJob {
    // One run of a cipher, filled in by encrypt or decrypt after their argument checks. tag_in is
    // set for AEAD decryption and tag_out is written by AEAD encryption; the CBC ciphers leave
    // both alone.
    const CipherSpec *spec;
    bool encrypt;
    Bytes key, nonce, in, aad;
    const unsigned char *tag_in = nullptr; // decryption: the tag to check
    unsigned char tag_out[16] = {0};       // encryption: the tag made
};

// Runs the cipher into `out`, a new Janet buffer that is returned only on
// success. Decryption writes unauthenticated bytes as it goes: when the check
// at the end fails they are wiped and the buffer emptied before anyone sees it.
bool cipher_into(CipherJob &job, JanetBuffer *out, ErrorText &err);

// Allocates the output, runs cipher_into and cleans up if that fails. Errors come back in err
// instead of being raised, so the OpenSSL holders inside cipher_into are released before the
// caller raises.
bool run_cipher(CipherJob &job, JanetBuffer **out, ErrorText &err) {
    // OpenSSL takes lengths as int, and 32 bytes are added to the size below; the limit keeps both
    // the sum and the later casts in range.
    if (job.in.size > static_cast<std::size_t>(INT_MAX - 32))
        return err.set("[CRYPTO:PARAM] data is too long");
    *out = janet_buffer(static_cast<int32_t>(job.in.size + 32));
    if (cipher_into(job, *out, err))
        return true;
    // The whole capacity is wiped, not count bytes, because cipher_into sets count only on success
    // and it is still 0 here although data may have been written.
    OPENSSL_cleanse((*out)->data, static_cast<std::size_t>((*out)->capacity));
    (*out)->count = 0;
    return false;
}

// The order of the OpenSSL calls is fixed: set up, additional data, message, expected tag when
// decrypting, final step, new tag when encrypting. The same calls serve both directions, with enc
// choosing which. It relies on the key, nonce and tag lengths having been checked already.
bool cipher_into(CipherJob &job, JanetBuffer *out, ErrorText &err) {
    const CipherSpec &c = *job.spec;
    Cipher cipher(EVP_CIPHER_fetch(nullptr, c.openssl_name, nullptr));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int enc = job.encrypt ? 1 : 0;
    // The null tests come first so that a failed fetch or allocation ends in the same error
    // instead of being passed on to OpenSSL.
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), job.key.data, job.nonce.data, enc, nullptr) !=
            1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher setup failed");
    int n = 0, m = 0;
    // A null output pointer tells OpenSSL that these bytes are additional data, to be
    // authenticated but not encrypted. They must go in before the message. The count left in n is
    // overwritten by the next update.
    if (job.aad.size > 0 &&
        EVP_CipherUpdate(ctx.get(), nullptr, &n, job.aad.data, static_cast<int>(job.aad.size)) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    if (EVP_CipherUpdate(ctx.get(), out->data, &n, job.in.data, static_cast<int>(job.in.size)) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    // The expected tag has to be in place before the final step, which does the comparison. The
    // const_cast is there because the control call takes a plain void pointer.
    if (!job.encrypt && c.aead &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, c.tag_length,
                            const_cast<unsigned char *>(job.tag_in)) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    // The final step writes after the n bytes already produced. For CBC it adds or removes the
    // padding; for an AEAD cipher it is where decryption checks the tag.
    if (EVP_CipherFinal_ex(ctx.get(), out->data + n, &m) != 1) {
        // The OpenSSL error queue is emptied because a fixed text is reported instead, and a
        // leftover entry could turn up in the message of a later, unrelated failure.
        talvo::jsec::ssl_error_clear();
        if (job.encrypt)
            return err.set("[CRYPTO:SSL] encryption failed");
        // An AEAD failure looks the same whether the key, nonce, additional data, ciphertext or
        // tag differs. CBC has no tag, so there the final step can object only to the length or
        // the padding.
        return err.set(c.aead ? "[CRYPTO:CONFIG] decryption failed: authentication tag mismatch"
                              : "[CRYPTO:CONFIG] decryption failed: bad padding or wrong key");
    }
    // The tag covers the whole message, so it can be read only after the final step.
    if (job.encrypt && c.aead &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, c.tag_length, job.tag_out) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    // For 20 bytes under aes-128-cbc, the update writes one full block (n = 16) and the final step
    // the padded rest (m = 16), giving 32. Under aes-128-gcm n is 20 and m is 0.
    out->count = n + m;
    return true;
}

// Copies the bytes, so callers may pass arrays on their own stack, as both uses do.
Janet buffer_of(const unsigned char *data, std::size_t n) {
    JanetBuffer *b = janet_buffer(static_cast<int32_t>(n));
    janet_buffer_push_bytes(b, data, static_cast<int32_t>(n));
    return janet_wrap_buffer(b);
}

TALVO_FN(cfun_jsec_crypto_encrypt, "(crypto/encrypt algo key nonce plaintext &opt aad)",
         "Encrypts `plaintext` and returns {:ciphertext buffer :tag buffer}. `algo` is "
         ":aes-128-gcm, :aes-256-gcm or :chacha20-poly1305 (a 12-byte nonce, a 16-byte tag, "
         "optional additional authenticated data `aad`), or :aes-128-cbc or :aes-256-cbc "
         "(a 16-byte IV as `nonce`, PKCS#7 padding, no tag, no aad). The key is 16 or 32 "
         "bytes as the name says. Never use a nonce twice with the same key.") {
    janet_arity(argc, 4, 5);
    // Value-initialised, so additional data that is never given stays at size 0 and cipher_into
    // skips that step.
    CipherJob job{};
    job.spec = &cipher_arg(argv, 0);
    job.encrypt = true;
    job.key = data_arg(argv, 1, "key");
    job.nonce = data_arg(argv, 2, "nonce");
    job.in = data_arg(argv, 3, "plaintext");
    JanetByteView aad{};
    // argc is tested first because argv[4] does not exist when the optional argument is left out.
    bool has_aad = argc > 4 && talvo::jsec::opt_bytes(argv[4], &aad, kTag, "aad");
    check_length(job.key, job.spec->key_length, "key", *job.spec);
    check_length(job.nonce, job.spec->nonce_length, "nonce", *job.spec);
    // Refused rather than ignored: a caller who passes additional data expects it to be
    // authenticated, and CBC authenticates nothing.
    if (has_aad && !job.spec->aead)
        janet_panicf("[CRYPTO:PARAM] %s takes no aad", job.spec->name);
    if (has_aad)
        job.aad = bytes_of(aad);
    ErrorText err;
    JanetBuffer *ct = nullptr;
    // Everything that checks an argument has run by now, and run_cipher has released its OpenSSL
    // objects when it returns, so raising here leaks nothing.
    if (!run_cipher(job, &ct, err))
        talvo::raise(err);
    // The struct is sized by its number of pairs, and CBC has no :tag, so this count must agree
    // with the puts below.
    JanetKV *st = janet_struct_begin(job.spec->aead ? 2 : 1);
    janet_struct_put(st, janet_ckeywordv("ciphertext"), janet_wrap_buffer(ct));
    if (job.spec->aead)
        janet_struct_put(st, janet_ckeywordv("tag"),
                         buffer_of(job.tag_out, static_cast<std::size_t>(job.spec->tag_length)));
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_jsec_crypto_decrypt, "(crypto/decrypt algo key nonce ciphertext tag &opt aad)",
         "Decrypts what `crypto/encrypt` made and returns the plaintext as a buffer. For the "
         "AEAD ciphers `tag` is the 16-byte tag and `aad` the same additional data; when "
         "either, the ciphertext or the key differs the call fails with \"decryption "
         "failed: authentication tag mismatch\" and returns nothing of the plaintext. For "
         "the CBC ciphers `tag` is nil.") {
    janet_arity(argc, 5, 6);
    CipherJob job{};
    job.spec = &cipher_arg(argv, 0);
    job.encrypt = false;
    job.key = data_arg(argv, 1, "key");
    job.nonce = data_arg(argv, 2, "nonce");
    job.in = data_arg(argv, 3, "ciphertext");
    JanetByteView tag{}, aad{};
    bool has_tag = talvo::jsec::opt_bytes(argv[4], &tag, kTag, "tag");
    bool has_aad = argc > 5 && talvo::jsec::opt_bytes(argv[5], &aad, kTag, "aad");
    check_length(job.key, job.spec->key_length, "key", *job.spec);
    check_length(job.nonce, job.spec->nonce_length, "nonce", *job.spec);
    // An AEAD cipher must have a tag, while CBC must have neither tag nor additional data. Both
    // mismatches raise, so a caller cannot believe that CBC data was authenticated.
    if (job.spec->aead) {
        if (!has_tag)
            janet_panicf("[CRYPTO:PARAM] %s needs a tag", job.spec->name);
        // OpenSSL is told to read tag_length bytes from tag_in, so the length must match exactly;
        // a shortened tag is refused too.
        check_length(bytes_of(tag), job.spec->tag_length, "tag", *job.spec);
        job.tag_in = tag.bytes;
        if (has_aad)
            job.aad = bytes_of(aad);
    } else if (has_tag || has_aad) {
        janet_panicf("[CRYPTO:PARAM] %s takes no tag and no aad", job.spec->name);
    }
    ErrorText err;
    JanetBuffer *pt = nullptr;
    // On failure pt still points at a buffer, but run_cipher has wiped and emptied it, and it is
    // not handed out.
    if (!run_cipher(job, &pt, err))
        talvo::raise(err);
    return janet_wrap_buffer(pt);
}

TALVO_FN(cfun_jsec_crypto_generate_nonce, "(crypto/generate-nonce algo)",
         "A random nonce (IV for the CBC ciphers) of the length `algo` takes, as a buffer.") {
    janet_fixarity(argc, 1);
    const CipherSpec &c = cipher_arg(argv, 0);
    // Large enough for the longest nonce in kCiphers, the 16-byte CBC one. For the 12-byte ciphers
    // the last 4 bytes stay unset and are not copied out.
    unsigned char nonce[16];
    if (RAND_bytes(nonce, c.nonce_length) != 1) {
        raise_ssl_error("[CRYPTO:SSL] random bytes failed");
    }
    return buffer_of(nonce, static_cast<std::size_t>(c.nonce_length));
}

TALVO_FN(cfun_jsec_crypto_cipher_info, "(crypto/cipher-info algo)",
         "What `algo` takes, as a struct: :name, :key-length, :nonce-length and :tag-length "
         "in bytes (0 for no tag), and :aead.") {
    janet_fixarity(argc, 1);
    const CipherSpec &c = cipher_arg(argv, 0);
    // 5 is the number of pairs put below; a new field needs it raised.
    JanetKV *st = janet_struct_begin(5);
    janet_struct_put(st, janet_ckeywordv("name"), janet_cstringv(c.name));
    janet_struct_put(st, janet_ckeywordv("key-length"), janet_wrap_integer(c.key_length));
    janet_struct_put(st, janet_ckeywordv("nonce-length"), janet_wrap_integer(c.nonce_length));
    janet_struct_put(st, janet_ckeywordv("tag-length"), janet_wrap_integer(c.tag_length));
    janet_struct_put(st, janet_ckeywordv("aead"), janet_wrap_boolean(c.aead));
    return janet_wrap_struct(janet_struct_end(st));
}

} // namespace

void jsec_crypto_register_cipher(JanetTable *env) {
    // The names here are what scripts call. JANET_REG_END ends the list for janet_cfuns_ext and
    // must come last.
    const JanetRegExt regs[] = {
        TALVO_REG("encrypt", cfun_jsec_crypto_encrypt),
        TALVO_REG("decrypt", cfun_jsec_crypto_decrypt),
        TALVO_REG("generate-nonce", cfun_jsec_crypto_generate_nonce),
        TALVO_REG("cipher-info", cfun_jsec_crypto_cipher_info),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
