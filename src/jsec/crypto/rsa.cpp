// jsec/crypto: RSA encryption.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

using talvo::ErrorText;
using talvo::jsec::Accept;
using talvo::jsec::Bytes;
using talvo::jsec::Encoding;
using talvo::jsec::LoadedKey;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

// --- RSA encryption -------------------------------------------------------------

struct RsaPadding {
    // The keyword users give for :padding, without its colon.
    const char *name;
    int padding;
    // A function and not a digest, because the EVP_sha calls run at run time and could not fill a
    // constexpr table. Null marks a padding without a digest, and both rsa_max and set_padding
    // choose their branch by that.
    const EVP_MD *(*md)();
};

// The first entry is the default that padding_arg returns when no option is given, so reordering
// the table changes the default.
constexpr RsaPadding kPaddings[] = {
    {"oaep-sha256", RSA_PKCS1_OAEP_PADDING, EVP_sha256},
    {"oaep-sha384", RSA_PKCS1_OAEP_PADDING, EVP_sha384},
    {"oaep-sha512", RSA_PKCS1_OAEP_PADDING, EVP_sha512},
    {"oaep-sha1", RSA_PKCS1_OAEP_PADDING, EVP_sha1},
    {"pkcs1", RSA_PKCS1_PADDING, nullptr},
};

// The reference points into the static table, so it stays valid for the whole call. No return is
// needed after the loop since janet_panicf does not come back.
const RsaPadding &padding_arg(int32_t argc, const Janet *argv, int32_t n) {
    constexpr const char *kKeys[] = {"padding"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, n, kTag, kModule, kKeys, opt);
    if (janet_checktype(opt[0], JANET_NIL))
        return kPaddings[0];
    const uint8_t *name = talvo::jsec::keyword_arg(opt, 0, kTag, "padding");
    for (const RsaPadding &p : kPaddings)
        if (janet_cstrcmp(name, p.name) == 0)
            return p;
    janet_panicf("[CRYPTO:CONFIG] unknown padding: %v", opt[0]);
}

bool load_rsa(Bytes pem, Accept accept, LoadedKey &key, ErrorText &err) {
    if (!load(pem, accept, Encoding::pem, {}, key, err))
        return false;
    // Keys restricted to RSA-PSS have a type id of their own and are refused as well, as they can
    // sign but not encrypt.
    if (EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA)
        return err.set("[CRYPTO:PARAM] key is not an RSA key");
    return true;
}

// Takes the padding's overhead off the modulus size. For a 2048-bit key, k is 256: OAEP with
// SHA-256 leaves 256 - 2 * 32 - 2 = 190 bytes, with SHA-1 214, and PKCS#1 v1.5 leaves 245.
int rsa_max(EVP_PKEY *key, const RsaPadding &p) {
    int k = EVP_PKEY_get_size(key);
    int limit = p.md ? k - 2 * EVP_MD_get_size(p.md()) - 2 : k - 11;
    // A small key with a large digest goes below zero: 1024 bits with SHA-512 gives 128 - 128 - 2
    // = -2. It must become 0, because rsa_crypt casts the limit to size_t, where -2 would be a
    // huge number and let any length through.
    return limit < 0 ? 0 : limit;
}

// The padding mode has to be set before the digests, since OpenSSL accepts those two settings only
// on a context already in OAEP mode. The same digest serves OAEP and its MGF1 mask; a peer using
// another for either cannot read the result.
bool set_padding(EVP_PKEY_CTX *ctx, const RsaPadding &p) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, p.padding) != 1)
        return false;
    return !p.md || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, p.md()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.md()) == 1);
}

bool rsa_crypt(Bytes pem, Bytes in, const RsaPadding &p, bool encrypt, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load_rsa(pem, encrypt ? Accept::public_or_private : Accept::private_only, key, err))
        return false;
    // Checked ahead of OpenSSL to name the limit in the error. Ciphertext gets no such check and
    // is left to the decrypt call.
    if (encrypt && in.size > static_cast<std::size_t>(rsa_max(key.key.get(), p)))
        return err.set("[CRYPTO:PARAM] plaintext is too long for this key and padding: at most "
                       "%d bytes",
                       rsa_max(key.key.get(), p));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    // The order matters: init chooses the operation, and only then can the padding be set. The &&
    // chain also stops at a null context.
    bool ok =
        ctx &&
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
        set_padding(ctx.get(), p);
    if (!ok)
        return ssl_error_text(err, "[CRYPTO:SSL] RSA setup failed");
    SecretBytes buf;
    // The modulus size is enough room for either direction. The call replaces len with the length
    // written, so decrypting a 5-byte message with a 2048-bit key starts at 256 and ends at 5.
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(key.key.get()));
    buf.v.resize(len);
    int r = encrypt ? EVP_PKEY_encrypt(ctx.get(), buf.v.data(), &len, in.data, in.size)
                    : EVP_PKEY_decrypt(ctx.get(), buf.v.data(), &len, in.data, in.size);
    if (r != 1) {
        if (encrypt)
            return ssl_error_text(err, "[CRYPTO:SSL] RSA encryption failed");
        // One text for every way decryption fails, so that the error tells an
        // attacker nothing about the padding.
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:CONFIG] RSA decryption failed");
    }
    *out = janet_stringv(buf.v.data(), static_cast<int32_t>(len));
    return true;
}

TALVO_FN(cfun_jsec_crypto_rsa_encrypt, "(crypto/rsa-encrypt key-pem plaintext &opt opts)",
         "Encrypts a short `plaintext` to an RSA key (public, or private for its public half). "
         ":padding in `opts` is :oaep-sha256 (default), :oaep-sha384, :oaep-sha512, "
         ":oaep-sha1 or :pkcs1 (legacy PKCS#1 v1.5).") {
    janet_arity(argc, 2, 3);
    Bytes pem = data_arg(argv, 0, "key");
    Bytes in = data_arg(argv, 1, "plaintext");
    // Resolved before the key is loaded, so a panic over an unknown padding happens while no
    // OpenSSL object is held.
    const RsaPadding &p = padding_arg(argc, argv, 2);
    return talvo::result_or_raise(rsa_crypt, pem, in, p, true);
}

TALVO_FN(cfun_jsec_crypto_rsa_decrypt, "(crypto/rsa-decrypt priv-pem ciphertext &opt opts)",
         "Decrypts what `crypto/rsa-encrypt` made with the same :padding, as a string.") {
    janet_arity(argc, 2, 3);
    Bytes pem = data_arg(argv, 0, "key");
    Bytes in = data_arg(argv, 1, "ciphertext");
    // The padding is not recorded in the ciphertext, so it must be named again here whenever it
    // was not the default when encrypting.
    const RsaPadding &p = padding_arg(argc, argv, 2);
    return talvo::result_or_raise(rsa_crypt, pem, in, p, false);
}

TALVO_FN(cfun_jsec_crypto_rsa_max_plaintext, "(crypto/rsa-max-plaintext key-pem &opt opts)",
         "The longest plaintext in bytes that `crypto/rsa-encrypt` takes for this key and "
         ":padding.") {
    janet_arity(argc, 1, 2);
    Bytes pem = data_arg(argv, 0, "key");
    const RsaPadding &p = padding_arg(argc, argv, 1);
    ErrorText err;
    int limit = 0;
    {
        // The block frees the key before raise can leave the function. limit keeps its 0 when
        // loading fails, but is not returned then.
        LoadedKey key;
        if (load_rsa(pem, Accept::public_or_private, key, err))
            limit = rsa_max(key.key.get(), p);
    }
    if (err.is_set())
        talvo::raise(err);
    return janet_wrap_integer(limit);
}

} // namespace

void jsec_crypto_register_rsa(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("rsa-encrypt", cfun_jsec_crypto_rsa_encrypt),
        TALVO_REG("rsa-decrypt", cfun_jsec_crypto_rsa_decrypt),
        TALVO_REG("rsa-max-plaintext", cfun_jsec_crypto_rsa_max_plaintext),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
