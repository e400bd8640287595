// The jsec/crypto module: digests, HMAC, random bytes, keys, signatures and
// base64, over OpenSSL. Byte results are strings; keys travel as PEM.
#include "jsec/args.h"
#include "jsec/material.h"
#include "jsec/ssl_error.h"

#include "common/error.h"
#include "common/module.h"

#include <janet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <climits>
#include <string_view>
#include <vector>

namespace {

using talvo::ErrorText;
using talvo::jsec::Accept;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::Encoding;
using talvo::jsec::LoadedKey;
using talvo::jsec::Password;
using talvo::jsec::Pkey;
using talvo::jsec::ssl_error_text;

constexpr const char *kTag = "CRYPTO";
constexpr const char *kModule = "jsec/crypto";

Bytes data_arg(const Janet *argv, int32_t n, const char *what) {
    return bytes_of(talvo::jsec::bytes_arg(argv, n, kTag, what));
}

Password password_of(Janet value) {
    JanetByteView view;
    Password pw;
    if (talvo::jsec::opt_bytes(value, &view, kTag, "password")) {
        pw.data = view.bytes;
        pw.size = static_cast<std::size_t>(view.len);
        pw.given = true;
    }
    return pw;
}

// --- digests and MACs ---------------------------------------------------------

bool unknown_digest(ErrorText &err, const uint8_t *alg) {
    return err.set("[CRYPTO:CONFIG] unknown digest algorithm: %s",
                   reinterpret_cast<const char *>(alg));
}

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
    if (key.size > static_cast<std::size_t>(INT_MAX))
        return err.set("[CRYPTO:PARAM] key is too long");
    static const unsigned char empty = 0;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md.get(), key.size ? key.data : &empty, static_cast<int>(key.size), data.data,
              data.size, buf, &len))
        return ssl_error_text(err, "[CRYPTO:SSL] HMAC failed");
    *out = janet_stringv(buf, static_cast<int32_t>(len));
    return true;
}

Janet random_string(int32_t n) {
    uint8_t *bytes = janet_string_begin(n);
    if (RAND_bytes(bytes, n) != 1) {
        ErrorText err;
        ssl_error_text(err, "[CRYPTO:SSL] random bytes failed");
        talvo::raise(err);
    }
    return janet_wrap_string(janet_string_end(bytes));
}

// --- keys ---------------------------------------------------------------------

bool load(Bytes in, Accept accept, Encoding encoding, const Password &pw, LoadedKey &out,
          ErrorText &err) {
    return talvo::jsec::load_key(in, accept, encoding, pw, out, err, kTag);
}

bool export_public(Bytes pem, Janet *out, ErrorText &err) {
    LoadedKey key;
    return load(pem, Accept::public_or_private, Encoding::pem, {}, key, err) &&
           talvo::jsec::public_key_pem(key.key.get(), out, err, kTag);
}

bool sign(Bytes pem, Bytes data, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot sign");
    talvo::jsec::MdCtx ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data, data.size) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] signing failed");
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data, data.size) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] signing failed");
    // ECDSA signatures are often shorter than the maximum asked for above.
    *out = janet_stringv(sig.data(), static_cast<int32_t>(len));
    return true;
}

bool verify(Bytes pem, Bytes data, Bytes sig, bool *ok, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::public_or_private, Encoding::pem, {}, key, err))
        return false;
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot verify signatures");
    talvo::jsec::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] verification failed");
    // Any answer but 1 is a signature that does not hold, malformed ones included.
    *ok = EVP_DigestVerify(ctx.get(), sig.data, sig.size, data.data, data.size) == 1;
    talvo::jsec::ssl_error_clear();
    return true;
}

const EVP_CIPHER *pem_cipher(const uint8_t *name) {
    std::string_view n(reinterpret_cast<const char *>(name));
    if (n == "aes-256-cbc")
        return EVP_aes_256_cbc();
    if (n == "aes-128-cbc")
        return EVP_aes_128_cbc();
    if (n == "des-ede3-cbc")
        return EVP_des_ede3_cbc();
    return nullptr;
}

bool export_key(Bytes pem, const EVP_CIPHER *cipher, const Password &pw, Janet *out,
                ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    if (!pw.given)
        return talvo::jsec::private_key_pem(key.key.get(), out, err, kTag);
    if (pw.size > static_cast<std::size_t>(INT_MAX))
        return err.set("[CRYPTO:PARAM] password is too long");
    Bio bio = talvo::jsec::secret_bio();
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), key.key.get(), cipher,
                                               reinterpret_cast<const char *>(pw.data),
                                               static_cast<int>(pw.size), nullptr, nullptr))
        return ssl_error_text(err, "[CRYPTO:SSL] could not write private key");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

bool key_info(Bytes pem, Janet *out, ErrorText &err) {
    LoadedKey key;
    JanetTable *info = janet_table(4);
    if (!load(pem, Accept::public_or_private, Encoding::pem, {}, key, err)) {
        if (!key.encrypted)
            return false;
        // Without the password only the fact of encryption is known.
        janet_table_put(info, janet_ckeywordv("type"), janet_ckeywordv("unknown"));
    } else {
        talvo::jsec::describe_key(key.key.get(), info);
    }
    janet_table_put(info, janet_ckeywordv("encrypted"), janet_wrap_boolean(key.encrypted));
    *out = janet_wrap_table(info);
    return true;
}

enum class KeyFormat { pem, der, pkcs8, pkcs8_der };

bool has_traditional_form(EVP_PKEY *key) {
    int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_DSA || id == EVP_PKEY_DH;
}

bool convert_key(Bytes in, KeyFormat format, const Password &pw, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load(in, Accept::public_or_private, Encoding::pem_or_der, pw, key, err))
        return false;
    EVP_PKEY *k = key.key.get();
    bool der = format == KeyFormat::der || format == KeyFormat::pkcs8_der;
    Bio bio = key.is_private ? talvo::jsec::secret_bio() : Bio(BIO_new(BIO_s_mem()));
    int ok = 0;
    if (!bio) {
        ok = 0;
    } else if (!key.is_private) {
        ok = der ? i2d_PUBKEY_bio(bio.get(), k) : PEM_write_bio_PUBKEY(bio.get(), k);
    } else {
        switch (format) {
        case KeyFormat::pem:
            // Ed25519 and the like have no traditional form: PKCS#8 is their PEM.
            ok = has_traditional_form(k)
                     ? PEM_write_bio_PrivateKey_traditional(bio.get(), k, nullptr, nullptr, 0,
                                                            nullptr, nullptr)
                     : PEM_write_bio_PKCS8PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr,
                                                     nullptr);
            break;
        case KeyFormat::der:
            ok = i2d_PrivateKey_bio(bio.get(), k);
            break;
        case KeyFormat::pkcs8:
            ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
            break;
        case KeyFormat::pkcs8_der:
            ok = i2d_PKCS8PrivateKey_bio(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
            break;
        }
    }
    if (!ok)
        return ssl_error_text(err, "[CRYPTO:SSL] could not write key");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

bool convert_cert(Bytes in, bool der, Janet *out, ErrorText &err) {
    talvo::jsec::Cert cert;
    if (!talvo::jsec::load_cert(in, cert, err, kTag))
        return false;
    if (!der)
        return talvo::jsec::cert_pem(cert.get(), out, err, kTag);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !i2d_X509_bio(bio.get(), cert.get()))
        return ssl_error_text(err, "[CRYPTO:SSL] could not write certificate");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// --- base64 -------------------------------------------------------------------

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Janet base64_encode(JanetByteView in, const char *alphabet, bool pad) {
    if (in.len > INT32_MAX / 4 * 3)
        janet_panic("[CRYPTO:PARAM] data is too long to encode");
    int32_t full = in.len / 3, rest = in.len % 3;
    int32_t len = full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
    uint8_t *out = janet_string_begin(len);
    uint8_t *o = out;
    const uint8_t *p = in.bytes;
    for (int32_t i = 0; i < full; i++, p += 3) {
        uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    if (rest) {
        uint32_t v = uint32_t{p[0]} << 16;
        if (rest == 2)
            v |= uint32_t{p[1]} << 8;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        if (rest == 2)
            *o++ = alphabet[(v >> 6) & 63];
        if (pad) {
            if (rest == 1)
                *o++ = '=';
            *o++ = '=';
        }
    }
    return janet_wrap_string(janet_string_end(out));
}

// Decodes base64 of the given alphabet. Padding, when present, must be what the
// length calls for; without it the length alone says how the data ends. Any other
// character (whitespace included) makes the input invalid.
bool base64_decode(JanetByteView in, const char *alphabet, Janet *out) {
    int8_t value[256];
    for (int i = 0; i < 256; i++)
        value[i] = -1;
    for (int i = 0; i < 64; i++)
        value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    int32_t len = in.len;
    if (len % 4 == 0 && len > 0 && in.bytes[len - 1] == '=') {
        len--;
        if (in.bytes[len - 1] == '=')
            len--;
    }
    if (len % 4 == 1)
        return false;
    int32_t n = len / 4 * 3 + (len % 4 ? len % 4 - 1 : 0);
    uint8_t *bytes = janet_string_begin(n);
    uint8_t *o = bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (int32_t i = 0; i < len; i++) {
        int8_t v = value[in.bytes[i]];
        if (v < 0)
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<uint8_t>(acc >> bits);
        }
    }
    *out = janet_wrap_string(janet_string_end(bytes));
    return true;
}

Janet base64_decode_arg(const Janet *argv, const char *alphabet) {
    JanetByteView in = talvo::jsec::bytes_arg(argv, 0, kTag, "data");
    Janet out;
    if (!base64_decode(in, alphabet, &out))
        janet_panic("[CRYPTO:PARSE] invalid base64 data");
    return out;
}

} // namespace

TALVO_FN(cfun_jsec_crypto_digest, "(crypto/digest alg data)",
         "The digest of `data` (a string or buffer) as a string of raw bytes. `alg` is a "
         "keyword naming any digest OpenSSL knows, such as :sha256, :sha384, :sha512, "
         ":sha1, :md5 or :sha3-256.") {
    janet_fixarity(argc, 2);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    Bytes data = data_arg(argv, 1, "data");
    ErrorText err;
    Janet out;
    if (!digest(alg, data, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_hmac, "(crypto/hmac alg key data)",
         "The HMAC of `data` under `key` with digest `alg` (a keyword, as for "
         "`crypto/digest`), as a string of raw bytes.") {
    janet_fixarity(argc, 3);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    Bytes key = data_arg(argv, 1, "key");
    Bytes data = data_arg(argv, 2, "data");
    ErrorText err;
    Janet out;
    if (!hmac(alg, key, data, &out, err))
        talvo::raise(err);
    return out;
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
    return random_string(
        talvo::jsec::opt_int_arg(argv, argc, 0, 16, 8, 64, kTag, "challenge length"));
}

TALVO_FN(cfun_jsec_crypto_generate_key, "(crypto/generate-key alg &opt bits)",
         "A new private key as PKCS#8 PEM. `alg` is :rsa (`bits` 1024 to 16384, default "
         "2048), :ed25519, :x25519, :ec-p256 (or :p256), :ec-p384 (or :p384) or :ec-p521 "
         "(or :p521).") {
    janet_arity(argc, 1, 2);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    int32_t bits = talvo::jsec::rsa_bits(argc > 1 ? argv[1] : janet_wrap_nil(), alg, kTag);
    ErrorText err;
    Janet out;
    {
        Pkey key;
        if (talvo::jsec::generate_key(alg, bits, key, err, kTag))
            talvo::jsec::private_key_pem(key.get(), &out, err, kTag);
    }
    if (err.is_set())
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_export_public_key, "(crypto/export-public-key key-pem)",
         "The public key of a PEM key (private or public) as SPKI PEM (BEGIN PUBLIC KEY).") {
    janet_fixarity(argc, 1);
    Bytes pem = data_arg(argv, 0, "key");
    ErrorText err;
    Janet out;
    if (!export_public(pem, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_sign, "(crypto/sign key-pem data)",
         "Signs `data` with a PEM private key and returns the signature: pure Ed25519 (or "
         "Ed448), RSA PKCS#1 v1.5 over SHA-256, or DER-encoded ECDSA over SHA-256.") {
    janet_fixarity(argc, 2);
    Bytes pem = data_arg(argv, 0, "key");
    Bytes data = data_arg(argv, 1, "data");
    ErrorText err;
    Janet out;
    if (!sign(pem, data, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_verify, "(crypto/verify key-pem data sig)",
         "True when `sig` is a signature of `data` by the PEM key (public, or private for "
         "its public half), made as `crypto/sign` makes them; false otherwise, malformed "
         "signatures included.") {
    janet_fixarity(argc, 3);
    Bytes pem = data_arg(argv, 0, "key");
    Bytes data = data_arg(argv, 1, "data");
    Bytes sig = data_arg(argv, 2, "signature");
    ErrorText err;
    bool ok = false;
    if (!verify(pem, data, sig, &ok, err))
        talvo::raise(err);
    return janet_wrap_boolean(ok);
}

TALVO_FN(cfun_jsec_crypto_load_key, "(crypto/load-key pem &opt password)",
         "Reads a PEM private key, decrypting it with `password` when it is encrypted, and "
         "returns it unencrypted as PKCS#8 PEM. Never prompts: an encrypted key without a "
         "password is an error.") {
    janet_arity(argc, 1, 2);
    Bytes pem = data_arg(argv, 0, "key");
    Password pw = password_of(argc > 1 ? argv[1] : janet_wrap_nil());
    ErrorText err;
    Janet out;
    {
        LoadedKey key;
        if (load(pem, Accept::private_only, Encoding::pem, pw, key, err))
            talvo::jsec::private_key_pem(key.key.get(), &out, err, kTag);
    }
    if (err.is_set())
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_export_key, "(crypto/export-key pem &opt opts)",
         "A PEM private key written again as PKCS#8 PEM. With :password in `opts` it is "
         "encrypted (BEGIN ENCRYPTED PRIVATE KEY) with :cipher, one of :aes-256-cbc "
         "(default), :aes-128-cbc or :des-ede3-cbc.") {
    janet_arity(argc, 1, 2);
    Bytes pem = data_arg(argv, 0, "key");
    constexpr const char *kKeys[] = {"password", "cipher"};
    Janet opt[2];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, opt);
    Password pw = password_of(opt[0]);
    if (pw.given && pw.size == 0)
        janet_panic("[CRYPTO:PARAM] password must not be empty");
    const EVP_CIPHER *cipher = EVP_aes_256_cbc();
    if (!janet_checktype(opt[1], JANET_NIL)) {
        cipher = pem_cipher(talvo::jsec::keyword_arg(&opt[1], 0, kTag, "cipher"));
        if (cipher == nullptr)
            janet_panicf("[CRYPTO:CONFIG] unknown cipher: %v", opt[1]);
    }
    ErrorText err;
    Janet out;
    if (!export_key(pem, cipher, pw, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_key_info, "(crypto/key-info pem)",
         "Describes a PEM key, private or public, as a table: :type (:rsa, :ec, :ed25519, "
         ":x25519, :ed448, :x448 or :unknown), :bits, :curve for EC keys (:p-256, :p-384, "
         ":p-521, :secp256k1 or the curve's OpenSSL name) and :encrypted. Of an encrypted "
         "key only :encrypted is known, with :type :unknown.") {
    janet_fixarity(argc, 1);
    Bytes pem = data_arg(argv, 0, "key");
    ErrorText err;
    Janet out;
    if (!key_info(pem, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_convert_key, "(crypto/convert-key data fmt &opt opts)",
         "Converts a key given as PEM or DER. For a private key `fmt` is :pem (the key "
         "type's traditional PEM form where it has one), :der (the same in DER), :pkcs8 "
         "(PKCS#8 PEM) or :pkcs8-der; a public key becomes SPKI, in PEM for :pem and "
         ":pkcs8, in DER otherwise. :password in `opts` decrypts an encrypted input; the "
         "result is never encrypted.") {
    janet_arity(argc, 2, 3);
    Bytes in = data_arg(argv, 0, "key");
    std::string_view fmt(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(argv, 1, kTag, "format")));
    KeyFormat format;
    if (fmt == "pem")
        format = KeyFormat::pem;
    else if (fmt == "der")
        format = KeyFormat::der;
    else if (fmt == "pkcs8")
        format = KeyFormat::pkcs8;
    else if (fmt == "pkcs8-der")
        format = KeyFormat::pkcs8_der;
    else
        janet_panicf("[CRYPTO:CONFIG] unknown key format: %v", argv[1]);
    constexpr const char *kKeys[] = {"password"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, opt);
    Password pw = password_of(opt[0]);
    ErrorText err;
    Janet out;
    if (!convert_key(in, format, pw, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_convert_cert, "(crypto/convert-cert data fmt)",
         "Converts a certificate given as PEM or DER to `fmt`, :pem or :der.") {
    janet_fixarity(argc, 2);
    Bytes in = data_arg(argv, 0, "certificate");
    std::string_view fmt(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(argv, 1, kTag, "format")));
    if (fmt != "pem" && fmt != "der")
        janet_panicf("[CRYPTO:CONFIG] unknown certificate format: %v", argv[1]);
    ErrorText err;
    Janet out;
    if (!convert_cert(in, fmt == "der", &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_crypto_detect_format, "(crypto/detect-format data)",
         "Whether key or certificate data is :pem (it holds a -----BEGIN line) or :der (it "
         "starts as a DER SEQUENCE does). Anything else is an error.") {
    janet_fixarity(argc, 1);
    JanetByteView in = talvo::jsec::bytes_arg(argv, 0, kTag, "data");
    if (talvo::jsec::looks_like_pem(bytes_of(in)))
        return janet_ckeywordv("pem");
    if (in.len > 0 && in.bytes[0] == 0x30)
        return janet_ckeywordv("der");
    janet_panic("[CRYPTO:PARSE] data is neither PEM nor DER");
}

TALVO_FN(cfun_jsec_crypto_base64_encode, "(crypto/base64-encode data)",
         "`data` in base64 with the standard alphabet, padded, on one line.") {
    janet_fixarity(argc, 1);
    return base64_encode(talvo::jsec::bytes_arg(argv, 0, kTag, "data"), kStd, true);
}

TALVO_FN(cfun_jsec_crypto_base64_decode, "(crypto/base64-decode data)",
         "The bytes of standard base64 text, as a string. Padding may be left out; any "
         "character outside the alphabet, whitespace included, is an error.") {
    janet_fixarity(argc, 1);
    return base64_decode_arg(argv, kStd);
}

TALVO_FN(cfun_jsec_crypto_base64url_encode, "(crypto/base64url-encode data)",
         "`data` in base64 with the URL-safe alphabet (- and _), without padding.") {
    janet_fixarity(argc, 1);
    return base64_encode(talvo::jsec::bytes_arg(argv, 0, kTag, "data"), kUrl, false);
}

TALVO_FN(cfun_jsec_crypto_base64url_decode, "(crypto/base64url-decode data)",
         "The bytes of URL-safe base64 text, padded or not, as a string.") {
    janet_fixarity(argc, 1);
    return base64_decode_arg(argv, kUrl);
}

extern "C" void janet_module_entry_jsec_47_crypto(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("digest", cfun_jsec_crypto_digest),
        TALVO_REG("hmac", cfun_jsec_crypto_hmac),
        TALVO_REG("random-bytes", cfun_jsec_crypto_random_bytes),
        TALVO_REG("generate-challenge", cfun_jsec_crypto_generate_challenge),
        TALVO_REG("generate-key", cfun_jsec_crypto_generate_key),
        TALVO_REG("export-public-key", cfun_jsec_crypto_export_public_key),
        TALVO_REG("sign", cfun_jsec_crypto_sign),
        TALVO_REG("verify", cfun_jsec_crypto_verify),
        TALVO_REG("load-key", cfun_jsec_crypto_load_key),
        TALVO_REG("export-key", cfun_jsec_crypto_export_key),
        TALVO_REG("key-info", cfun_jsec_crypto_key_info),
        TALVO_REG("convert-key", cfun_jsec_crypto_convert_key),
        TALVO_REG("convert-cert", cfun_jsec_crypto_convert_cert),
        TALVO_REG("detect-format", cfun_jsec_crypto_detect_format),
        TALVO_REG("base64-encode", cfun_jsec_crypto_base64_encode),
        TALVO_REG("base64-decode", cfun_jsec_crypto_base64_decode),
        TALVO_REG("base64url-encode", cfun_jsec_crypto_base64url_encode),
        TALVO_REG("base64url-decode", cfun_jsec_crypto_base64url_decode),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "jsec/crypto", regs);
}
