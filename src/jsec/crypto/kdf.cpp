// jsec/crypto: key agreement and key derivation.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace {

using talvo::ErrorText;
using talvo::jsec::Accept;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::Encoding;
using talvo::jsec::LoadedKey;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

using Kdf = std::unique_ptr<EVP_KDF, talvo::jsec::Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, talvo::jsec::Deleter<EVP_KDF_CTX_free>>;

// --- key agreement and derivation ----------------------------------------------

bool ecdh_derive(Bytes priv_pem, Bytes peer_pem, Janet *out, ErrorText &err) {
    // The peer's text may also be a private key; the agreement uses only its public half. The
    // caller's own key must be private.
    LoadedKey priv, peer;
    if (!load(priv_pem, Accept::private_only, Encoding::pem, {}, priv, err) ||
        !load(peer_pem, Accept::public_or_private, Encoding::pem, {}, peer, err))
        return false;
    int id = EVP_PKEY_get_base_id(priv.key.get());
    if (id != EVP_PKEY_X25519 && id != EVP_PKEY_X448 && id != EVP_PKEY_EC)
        return err.set("[CRYPTO:PARAM] key agreement needs an X25519, X448 or EC key");
    // X25519 and X448 have fixed parameters, so the same type is enough for them. EC keys share
    // one type across curves, so a P-256 key with a P-384 key is caught only by comparing
    // parameters.
    if (EVP_PKEY_get_base_id(peer.key.get()) != id ||
        (id == EVP_PKEY_EC && EVP_PKEY_parameters_eq(priv.key.get(), peer.key.get()) != 1)) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:PARAM] peer key is not of the same type and curve");
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.key.get(), nullptr));
    // Filled by the first derive call, which gets no buffer and only reports the room needed: 32
    // bytes for X25519, 66 for P-521.
    size_t len = 0;
    // Checking the peer's public key keeps small-subgroup and off-curve points out.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.key.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] key agreement failed");
    SecretBytes secret;
    // Sized once, before the secret is written. Growing the vector later would move the bytes and
    // leave an unwiped copy in the old block.
    secret.v.resize(len);
    // This call sets len to the number of bytes written, which is why the string is made from len
    // and not from the vector's size.
    if (EVP_PKEY_derive(ctx.get(), secret.v.data(), &len) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] key agreement failed");
    *out = janet_stringv(secret.v.data(), static_cast<int32_t>(len));
    return true;
}

bool hkdf(const uint8_t *alg, Bytes ikm, Bytes salt, Bytes info, int32_t len, Janet *out,
          ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    // HKDF is built on HMAC, which needs a digest of fixed length, so extendable-output digests
    // are turned away before their size is used below.
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF)
        return err.set("[CRYPTO:CONFIG] HKDF cannot use digest: %s",
                       reinterpret_cast<const char *>(alg));
    // The expand step numbers its blocks with one byte, so there can be at most 255: 255 * 32 =
    // 8160 bytes for SHA-256 and 255 * 64 = 16320 for SHA-512. The latter is the binding's upper
    // bound; the limit for the chosen digest is applied here.
    if (len > 255 * EVP_MD_get_size(md.get()))
        return err.set("[CRYPTO:PARAM] HKDF length must be at most %d bytes for %s",
                       255 * EVP_MD_get_size(md.get()), reinterpret_cast<const char *>(alg));
    // A failed fetch leaves ctx null too, so the single test before deriving covers both steps.
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // Stands in for the data of an empty input so that the parameter has a non-null pointer; its
    // size stays 0. It is not const because OSSL_PARAM holds plain pointers, though these inputs
    // are only read.
    static unsigned char empty = 0;
    auto octets = [](const char *key, Bytes b) {
        return OSSL_PARAM_construct_octet_string(
            key, b.size ? const_cast<unsigned char *>(b.data) : &empty, b.size);
    };
    // No mode is given, so OpenSSL does both extract and expand. The array only points at the
    // inputs and the digest's name, so they must live until the derive call returns. The size 0
    // for the name makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char *>(EVP_MD_get0_name(md.get())), 0),
        octets(OSSL_KDF_PARAM_KEY, ikm),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes key;
    key.v.resize(static_cast<std::size_t>(len));
    if (!ctx || EVP_KDF_derive(ctx.get(), key.v.data(), key.v.size(), params) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] HKDF failed");
    *out = janet_stringv(key.v.data(), len);
    return true;
}

// The cost grows with the length as well as the rounds: 64 bytes with SHA-256 take two 32-byte
// blocks, and each block runs all the iterations.
bool pbkdf2(const uint8_t *alg, Bytes password, Bytes salt, int32_t iterations, int32_t len,
            Janet *out, ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF)
        return err.set("[CRYPTO:CONFIG] PBKDF2 cannot use digest: %s",
                       reinterpret_cast<const char *>(alg));
    SecretBytes key;
    key.v.resize(static_cast<std::size_t>(len));
    // Lengths are passed explicitly, so zero bytes inside the password or salt count like any
    // others. The casts to int lose nothing, since Janet's own lengths are 32-bit signed integers.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data),
                          static_cast<int>(password.size), salt.data, static_cast<int>(salt.size),
                          iterations, md.get(), len, key.v.data()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] PBKDF2 failed");
    *out = janet_stringv(key.v.data(), len);
    return true;
}

TALVO_FN(cfun_jsec_crypto_ecdh_derive, "(crypto/ecdh-derive priv-pem peer-pub-pem)",
         "The shared secret of a private key and the peer's public key (X25519, X448 or EC "
         "keys of the same curve), as a string. The peer's key is checked first.") {
    janet_fixarity(argc, 2);
    Bytes priv = data_arg(argv, 0, "private key");
    Bytes peer = data_arg(argv, 1, "peer key");
    return talvo::result_or_raise(ecdh_derive, priv, peer);
}

TALVO_FN(cfun_jsec_crypto_hkdf, "(crypto/hkdf alg ikm salt info len)",
         "HKDF (extract and expand) of `ikm` with digest `alg`; `salt` and `info` may be nil "
         "for none. Returns `len` bytes (1 to 255 times the digest size, at most 16320) as a "
         "string.") {
    janet_fixarity(argc, 5);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    Bytes ikm = data_arg(argv, 1, "ikm");
    // Zeroed because the results of opt_bytes are not looked at: a nil salt or info has to read as
    // no bytes. For HKDF an empty salt and no salt give the same output.
    JanetByteView salt{}, info{};
    talvo::jsec::opt_bytes(argv[2], &salt, kTag, "salt");
    talvo::jsec::opt_bytes(argv[3], &info, kTag, "info");
    int32_t len = talvo::jsec::int_value(argv[4], 0, 1, 16320, kTag, "length");
    return talvo::result_or_raise(hkdf, alg, ikm, bytes_of(salt), bytes_of(info), len);
}

TALVO_FN(cfun_jsec_crypto_pbkdf2, "(crypto/pbkdf2 alg password salt iterations len)",
         "PBKDF2 with HMAC over digest `alg`: `len` bytes (1 to 1024) from `password` and "
         "`salt` after `iterations` rounds (at least 1), as a string.") {
    janet_fixarity(argc, 5);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    Bytes password = data_arg(argv, 1, "password");
    Bytes salt = data_arg(argv, 2, "salt");
    // The upper bound is what the int parameter of OpenSSL's PBKDF2 can hold.
    int32_t iterations = talvo::jsec::int_value(argv[3], 0, 1, INT32_MAX, kTag, "iterations");
    int32_t len = talvo::jsec::int_value(argv[4], 0, 1, 1024, kTag, "length");
    return talvo::result_or_raise(pbkdf2, alg, password, salt, iterations, len);
}

} // namespace

void jsec_crypto_register_kdf(JanetTable *env) {
    // The list may be local, as janet_cfuns_ext reads it before returning. It reads up to
    // JANET_REG_END, so new functions go above that line.
    const JanetRegExt regs[] = {
        TALVO_REG("ecdh-derive", cfun_jsec_crypto_ecdh_derive),
        TALVO_REG("hkdf", cfun_jsec_crypto_hkdf),
        TALVO_REG("pbkdf2", cfun_jsec_crypto_pbkdf2),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
