// jsec/crypto: keys (generation, loading, export, description, conversion)
// and signatures.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string_view>
#include <vector>

namespace {

using talvo::ErrorText;
using talvo::jsec::Accept;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::Cert;
using talvo::jsec::Encoding;
using talvo::jsec::LoadedKey;
using talvo::jsec::KeyFormat;
using talvo::jsec::Password;
using talvo::jsec::Pkey;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

// --- keys ---------------------------------------------------------------------

bool export_public(Bytes pem, Janet *out, ErrorText &err) {
    // Nothing here depends on a private part: a private key is loaded just as a public one is, and
    // public_key_pem writes its public half. The && keeps the writer from running on an empty key
    // when load fails.
    LoadedKey key;
    return load(pem, Accept::public_or_private, Encoding::pem, {}, key, err) &&
           talvo::jsec::public_key_pem(key.key.get(), out, err, kTag);
}

// Works in two passes over EVP_DigestSign: the first, with a null buffer, asks for the room
// needed, the second signs. The one-shot call is required because OpenSSL offers no update and
// final steps for Ed25519 and Ed448.
bool sign(Bytes pem, Bytes data, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    // Starts null because EVP_DigestSignInit wants a null digest for Ed25519 and Ed448, which hash
    // the message themselves.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot sign");
    talvo::jsec::MdCtx ctx(EVP_MD_CTX_new());
    // Goes into the second call as the room in sig and comes back as the length written. For a
    // P-256 key the first call reports 72 bytes, while the signature itself often takes 70 or 71,
    // so the result is cut to len and not to sig.size().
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

// Keeps two outcomes apart: the return value says whether the check could be run, and *ok says
// whether the signature holds. False is returned only for an unusable key or a failed setup, and
// *ok is not written then.
bool verify(Bytes pem, Bytes data, Bytes sig, bool *ok, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::public_or_private, Encoding::pem, {}, key, err))
        return false;
    const EVP_MD *md = nullptr;
    // Must choose the digest as sign does, since a signature over another digest would not verify.
    // Both go through signing_digest for that reason.
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot verify signatures");
    talvo::jsec::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] verification failed");
    // Any answer but 1 is a signature that does not hold, malformed ones included.
    *ok = EVP_DigestVerify(ctx.get(), sig.data, sig.size, data.data, data.size) == 1;
    // A signature that does not hold can leave entries in the thread's OpenSSL error queue. They
    // are dropped here because this is an ordinary answer, and a later failure would otherwise
    // report them as its own.
    talvo::jsec::ssl_error_clear();
    return true;
}

// Maps a cipher keyword to its OpenSSL object by exact, case-sensitive match. Null stands for an
// unknown name, which crypto/export-key turns into a panic. The view ends at the first NUL, which
// Janet puts after the bytes of each keyword.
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

// The password serves the output alone: load gets an empty one, unlike in convert_key, where one
// password serves both ends. The cipher is ignored when no password is given.
bool export_key(Bytes pem, const EVP_CIPHER *cipher, const Password &pw, Janet *out,
                ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    if (!pw.given)
        return talvo::jsec::private_key_pem(key.key.get(), out, err, kTag);
    return talvo::jsec::encrypted_private_key(key.key.get(), cipher, pw, false, out, err, kTag);
}

// A failed load need not be a failure here. LoadedKey's encrypted flag is read even after load
// returns false, so an encrypted key still yields a table, while input that fails for another
// reason is an error.
bool key_info(Bytes pem, Janet *out, ErrorText &err) {
    LoadedKey key;
    // Room for the four entries an EC key can have: type, bits, curve and encrypted.
    JanetTable *info = janet_table(4);
    if (!load(pem, Accept::public_or_private, Encoding::pem, {}, key, err)) {
        if (!key.encrypted)
            return false;
        // Without the password only the fact of encryption is known.
        janet_table_put(info, janet_ckeywordv("type"), janet_ckeywordv("unknown"));
    } else {
        talvo::jsec::describe_key(key.key.get(), info);
    }
    // Set on both paths, after the branch, so that callers can test :encrypted without looking at
    // :type first.
    janet_table_put(info, janet_ckeywordv("encrypted"), janet_wrap_boolean(key.encrypted));
    *out = janet_wrap_table(info);
    return true;
}

// The password, when given, opens an encrypted input and encrypts the result.
bool convert_key(Bytes in, KeyFormat format, const Password &pw, Janet *out, ErrorText &err) {
    // Filled by load with the key and with is_private, which write_key needs because the same
    // format name means PKCS#8 or traditional output for a private key and SPKI for a public one.
    LoadedKey key;
    return load(in, Accept::public_or_private, Encoding::pem_or_der, pw, key, err) &&
           talvo::jsec::write_key(key.key.get(), key.is_private, format, pw, out, err, kTag);
}

// Parses the input in either encoding and writes it anew, so converting PEM to PEM also checks
// that the certificate can be read.
bool convert_cert(Bytes in, bool der, Janet *out, ErrorText &err) {
    talvo::jsec::Cert cert;
    if (!talvo::jsec::load_cert(in, cert, err, kTag))
        return false;
    if (!der)
        return talvo::jsec::cert_pem(cert.get(), out, err, kTag);
    // The DER form is collected in a memory BIO, which grows as needed, so its length need not be
    // asked for beforehand.
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !i2d_X509_bio(bio.get(), cert.get()))
        return ssl_error_text(err, "[CRYPTO:SSL] could not write certificate");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

TALVO_FN(cfun_jsec_crypto_generate_key, "(crypto/generate-key alg &opt bits)",
         "A new private key as PKCS#8 PEM. `alg` is :rsa (`bits` 1024 to 16384, default "
         "2048), :ed25519, :x25519, :ec-p256 (or :p256), :ec-p384 (or :p384) or :ec-p521 "
         "(or :p521).") {
    // Argument checks come first in each of these functions, while no OpenSSL object is held. A
    // Janet panic is a longjmp and skips C++ destructors, so a key alive at that point would leak.
    janet_arity(argc, 1, 2);
    const uint8_t *alg = talvo::jsec::keyword_arg(argv, 0, kTag, "algorithm");
    int32_t bits = talvo::jsec::rsa_bits(argc > 1 ? argv[1] : janet_wrap_nil(), alg, kTag);
    ErrorText err;
    Janet out;
    {
        // The inner block ends the key's life before raise is reached. Both calls report through
        // err, so their results need no other handling, and out is read only when err is unset.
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
    // result_or_raise runs the worker, whose key and context are locals of that worker and are
    // gone once it has returned.
    return talvo::result_or_raise(export_public, pem);
}

TALVO_FN(cfun_jsec_crypto_sign, "(crypto/sign key-pem data)",
         "Signs `data` with a PEM private key and returns the signature: pure Ed25519 (or "
         "Ed448), RSA PKCS#1 v1.5 over SHA-256, or DER-encoded ECDSA over SHA-256.") {
    janet_fixarity(argc, 2);
    Bytes pem = data_arg(argv, 0, "key");
    Bytes data = data_arg(argv, 1, "data");
    return talvo::result_or_raise(sign, pem, data);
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
    // Gets its value from verify only when the check ran; on the other path raise leaves the
    // function before ok is used.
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
    // An omitted password is passed on as nil, the same as an explicit nil, so argv[1] is never
    // read when argc is 1.
    Password pw = password_of(argc > 1 ? argv[1] : janet_wrap_nil());
    ErrorText err;
    Janet out;
    {
        // Scoped like the key in crypto/generate-key: it has to be destroyed before raise leaves
        // the function.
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
         "(default), :aes-128-cbc or :des-ede3-cbc; :cipher without :password is an "
         "error, not a key left in the clear.") {
    janet_arity(argc, 1, 2);
    Bytes pem = data_arg(argv, 0, "key");
    // The order here fixes the order in opt: opt[0] is the password and opt[1] the cipher. An
    // option that was not given is nil.
    constexpr const char *kKeys[] = {"password", "cipher"};
    Janet opt[2];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, opt);
    Password pw = password_of(opt[0]);
    // An empty password is refused outright and not taken as no password, which would write the
    // key unencrypted.
    if (pw.given && pw.size == 0)
        janet_panic("[CRYPTO:PARAM] password must not be empty");
    // The default holds unless :cipher is given. With only a password the key is written under
    // AES-256-CBC; with :cipher :aes-128-cbc as well, under AES-128-CBC.
    const EVP_CIPHER *cipher = EVP_aes_256_cbc();
    if (!janet_checktype(opt[1], JANET_NIL)) {
        cipher = pem_cipher(talvo::jsec::keyword_arg(&opt[1], 0, kTag, "cipher"));
        if (cipher == nullptr)
            janet_panicf("[CRYPTO:CONFIG] unknown cipher: %v", opt[1]);
        // Checked after the name, so an unknown cipher is reported as such even when the password
        // is missing too.
        if (!pw.given)
            janet_panic("[CRYPTO:PARAM] :cipher encrypts with a :password: give one");
    }
    return talvo::result_or_raise(export_key, pem, cipher, pw);
}

TALVO_FN(cfun_jsec_crypto_key_info, "(crypto/key-info pem)",
         "Describes a PEM key, private or public, as a table: :type (:rsa, :ec, :ed25519, "
         ":x25519, :ed448, :x448 or :unknown), :bits, :curve for EC keys (:p-256, :p-384, "
         ":p-521, :secp256k1 or the curve's OpenSSL name) and :encrypted. Of an encrypted "
         "key only :encrypted is known, with :type :unknown.") {
    janet_fixarity(argc, 1);
    Bytes pem = data_arg(argv, 0, "key");
    return talvo::result_or_raise(key_info, pem);
}

TALVO_FN(cfun_jsec_crypto_convert_key, "(crypto/convert-key data fmt &opt opts)",
         "Converts a key given as PEM or DER. For a private key `fmt` is :pem or :pkcs8 "
         "(PKCS#8 PEM), :pkcs8-der (PKCS#8 DER) or :der (the key type's traditional DER "
         "where it has one, PKCS#8 DER otherwise); a public key becomes SPKI, in PEM for "
         ":pem and :pkcs8, in DER otherwise. With :password in `opts` the result is "
         "encrypted PKCS#8 under AES-256-CBC (BEGIN ENCRYPTED PRIVATE KEY for :pem and "
         ":pkcs8), and an encrypted input is opened with the same password; :der and "
         "public keys cannot be encrypted, so a password with them is an error.") {
    janet_arity(argc, 2, 3);
    Bytes in = data_arg(argv, 0, "key");
    std::string_view fmt(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(argv, 1, kTag, "format")));
    // Left without a value on purpose of the chain below: each known name sets it, and the last
    // branch panics and does not return, so it is set wherever it is read.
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
    // Options are the third argument here, hence index 2. A call with two arguments leaves opt[0]
    // nil and so converts without a password.
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, opt);
    Password pw = password_of(opt[0]);
    if (pw.given && pw.size == 0)
        janet_panic("[CRYPTO:PARAM] password must not be empty");
    return talvo::result_or_raise(convert_key, in, format, pw);
}

TALVO_FN(cfun_jsec_crypto_convert_cert, "(crypto/convert-cert data fmt)",
         "Converts a certificate given as PEM or DER to `fmt`, :pem or :der.") {
    janet_fixarity(argc, 2);
    Bytes in = data_arg(argv, 0, "certificate");
    std::string_view fmt(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(argv, 1, kTag, "format")));
    // Both names are checked here, so convert_cert can take a plain bool: anything that is not
    // "der" is known to be "pem" by then.
    if (fmt != "pem" && fmt != "der")
        janet_panicf("[CRYPTO:CONFIG] unknown certificate format: %v", argv[1]);
    return talvo::result_or_raise(convert_cert, in, fmt == "der");
}

TALVO_FN(cfun_jsec_crypto_detect_format, "(crypto/detect-format data)",
         "Whether key or certificate data is :pem (it holds a -----BEGIN line) or :der (it "
         "starts as a DER SEQUENCE does). Anything else is an error.") {
    janet_fixarity(argc, 1);
    JanetByteView in = talvo::jsec::bytes_arg(argv, 0, kTag, "data");
    // PEM is tried first, since it is recognised by a line found in the data, whereas the DER test
    // looks at one byte only. An answer of :der therefore does not promise that the data parses.
    if (talvo::jsec::looks_like_pem(bytes_of(in)))
        return janet_ckeywordv("pem");
    // The length test comes first so that empty input does not read bytes[0]; it falls through to
    // the error.
    if (in.len > 0 && in.bytes[0] == 0x30)
        return janet_ckeywordv("der");
    janet_panic("[CRYPTO:PARSE] data is neither PEM nor DER");
}

} // namespace

void jsec_crypto_register_keys(JanetTable *env) {
    // janet_cfuns_ext walks this array until it meets JANET_REG_END, so new functions go above
    // that entry; any placed after it would not be registered.
    const JanetRegExt regs[] = {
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
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
