// The jsec/crypto module over OpenSSL: digests, HMAC, random bytes, keys,
// signatures, base64, authenticated encryption, key agreement and derivation,
// RSA encryption, certificate requests, CMS, PKCS#12 and EC point arithmetic.
// Most byte results are strings; keys and certificates travel as PEM.
#include "jsec/args.h"
#include "jsec/material.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_util.h"

#include "common/base64.h"
#include "common/error.h"
#include "common/module.h"

#include <janet.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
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
using talvo::jsec::Password;
using talvo::jsec::Pkey;
using talvo::jsec::raise_ssl_error;
using talvo::jsec::ssl_error_text;

// The tag goes to the shared argument, key and certificate helpers that can fail. The messages
// written out in this file spell the same word in their bracketed prefix, so the two have to be
// kept in step.
constexpr const char *kTag = "CRYPTO";
// Passed to options_arg along with the tag and the accepted option names. The registration at the
// end of the file spells the same path as a literal, so a rename has to touch both.
constexpr const char *kModule = "jsec/crypto";

// The cfuns turn their arguments into byte ranges with this before they call a worker, so a value
// of the wrong type is reported while no OpenSSL object exists yet.
Bytes data_arg(const Janet *argv, int32_t n, const char *what) {
    return bytes_of(talvo::jsec::bytes_arg(argv, n, kTag, what));
}

// The result points at the bytes of the Janet value and copies nothing, so the value must stay
// reachable while the Password is in use. The given flag separates an empty password (given, size
// 0) from no password at all, which export_key and the PKCS#12 functions treat differently.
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
    // This is the error pattern of the workers below: fill err, return false, and leave the
    // raising to the cfun. A Janet panic leaves by longjmp and runs no C++ destructors, so raising
    // from inside a worker would leak its OpenSSL handles.
    return err.set("[CRYPTO:CONFIG] unknown digest algorithm: %s",
                   reinterpret_cast<const char *>(alg));
}

// Looks the digest up by name and hashes the data in one call. The stack buffer has room for
// OpenSSL's largest digest, and len says how much of it was filled: for :sha256 that is 32 bytes,
// so the returned string is 32 bytes long and not the size of the buffer.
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

// Unlike digest, this turns down extendable-output algorithms before computing anything. An
// unknown name and an unusable one therefore give different messages.
bool hmac(const uint8_t *alg, Bytes key, Bytes data, Janet *out, ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    // Extendable-output digests have no fixed length for HMAC to work with.
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF)
        return err.set("[CRYPTO:CONFIG] HMAC cannot use digest: %s",
                       reinterpret_cast<const char *>(alg));
    // HMAC takes the key length as an int, so a larger size has to be refused before the cast
    // below would change its value.
    if (key.size > static_cast<std::size_t>(INT_MAX))
        return err.set("[CRYPTO:PARAM] key is too long");
    // An empty key may come with a null pointer, and in OpenSSL's HMAC interface a null key can
    // mean that no new key is being set. Pointing at this byte with length 0 makes it a real key
    // of zero length.
    static const unsigned char empty = 0;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md.get(), key.size ? key.data : &empty, static_cast<int>(key.size), data.data,
              data.size, buf, &len))
        return ssl_error_text(err, "[CRYPTO:SSL] HMAC failed");
    *out = janet_stringv(buf, static_cast<int32_t>(len));
    return true;
}

// The random bytes are written straight into a string that is still being built, which saves a
// copy. janet_string_end computes the string's hash from its contents, so it must come after the
// fill.
Janet random_string(int32_t n) {
    uint8_t *bytes = janet_string_begin(n);
    // The error can be raised here directly, without going through an ErrorText, because no C++
    // object that needs a destructor is alive in this function.
    if (RAND_bytes(bytes, n) != 1) {
        raise_ssl_error("[CRYPTO:SSL] random bytes failed");
    }
    return janet_wrap_string(janet_string_end(bytes));
}

// --- keys ---------------------------------------------------------------------

bool load(Bytes in, Accept accept, Encoding encoding, const Password &pw, LoadedKey &out,
          ErrorText &err) {
    // Binds the module's tag so the workers need not repeat it. Accept decides whether a public
    // key will do, and Encoding whether DER is taken besides PEM. On failure err is filled, and
    // out.encrypted may still be of use, as key_info shows.
    return talvo::jsec::load_key(in, accept, encoding, pw, out, err, kTag);
}

// No password is passed, so an encrypted private key fails to load here. A caller first has to
// decrypt it with crypto/load-key.
bool export_public(Bytes pem, Janet *out, ErrorText &err) {
    LoadedKey key;
    // The short circuit keeps public_key_pem from running on a key that was not loaded, and err
    // holds the message of whichever step failed.
    return load(pem, Accept::public_or_private, Encoding::pem, {}, key, err) &&
           talvo::jsec::public_key_pem(key.key.get(), out, err, kTag);
}

// Signs in one shot: load the key, pick the digest its type calls for, ask for the signature size,
// then sign. The one-shot EVP_DigestSign is needed because pure Ed25519 and Ed448 cannot be fed
// their data piece by piece.
bool sign(Bytes pem, Bytes data, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    // A true return from signing_digest with md still null is a valid outcome: it stands for key
    // types that do their own hashing, such as Ed25519, and OpenSSL expects the null to be passed
    // on. A false return means the key cannot sign.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot sign");
    talvo::jsec::MdCtx ctx(EVP_MD_CTX_new());
    size_t len = 0;
    // With a null signature buffer EVP_DigestSign signs nothing and stores the largest size the
    // signature can have in len. The context can then be used for the real call below.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data, data.size) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] signing failed");
    // The buffer has the maximum size and len is passed in again as its capacity; the second call
    // overwrites len with the real length. For a P-256 key the maximum is 72 bytes while many
    // signatures take 70 or 71, so the string has to be cut to len.
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data, data.size) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] signing failed");
    // ECDSA signatures are often shorter than the maximum asked for above.
    *out = janet_stringv(sig.data(), static_cast<int32_t>(len));
    return true;
}

// Two results are kept apart. The return value says whether the check could be carried out, with
// err filled when it could not, and ok holds the answer. A bad key therefore raises an error,
// while a bad signature gives false.
bool verify(Bytes pem, Bytes data, Bytes sig, bool *ok, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::public_or_private, Encoding::pem, {}, key, err))
        return false;
    // The digest is chosen by the same helper as in sign, so the two agree on the scheme for a key
    // type. A change to one side alone would make signatures of this module fail its own check.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot verify signatures");
    talvo::jsec::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] verification failed");
    // Any answer but 1 is a signature that does not hold, malformed ones included.
    *ok = EVP_DigestVerify(ctx.get(), sig.data, sig.size, data.data, data.size) == 1;
    // A failed check leaves entries in OpenSSL's per-thread error queue. Left there, they could
    // turn up in the message of a later, unrelated failure.
    talvo::jsec::ssl_error_clear();
    return true;
}

// An unknown name gives null and raises nothing, so crypto/export-key can report the caller's own
// value in its message. The CMS functions have a list of their own in cms_cipher, with other
// names.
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

// Writes a private key as PKCS#8 in one of two ways. Without a password, private_key_pem writes it
// in the clear and the cipher is ignored; with one, OpenSSL derives a key from the password and
// encrypts under the cipher.
bool export_key(Bytes pem, const EVP_CIPHER *cipher, const Password &pw, Janet *out,
                ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    if (!pw.given)
        return talvo::jsec::private_key_pem(key.key.get(), out, err, kTag);
    // OpenSSL takes the password length as an int, so the size is checked before it is cast.
    if (pw.size > static_cast<std::size_t>(INT_MAX))
        return err.set("[CRYPTO:PARAM] password is too long");
    // The PEM is built in a bio from secret_bio, as the workers here do for private keys and
    // decrypted content, while public results use an ordinary memory bio. The two null arguments
    // at the end of the write are the password callback and its data, which are not needed because
    // the password is passed in directly.
    Bio bio = talvo::jsec::secret_bio();
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), key.key.get(), cipher,
                                               reinterpret_cast<const char *>(pw.data),
                                               static_cast<int>(pw.size), nullptr, nullptr))
        return ssl_error_text(err, "[CRYPTO:SSL] could not write private key");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// Tries to load the key without a password and treats one kind of failure as an answer: when the
// loader says the input is encrypted, the table is still returned, with an unknown type. Other
// failures are passed on as errors.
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
    // Set on both paths. After a failed load it is true, since that branch is reached past the
    // check just above; bits and curve are then missing from the table.
    janet_table_put(info, janet_ckeywordv("encrypted"), janet_wrap_boolean(key.encrypted));
    *out = janet_wrap_table(info);
    return true;
}

enum class KeyFormat { pem, der, pkcs8, pkcs8_der };

// Tells which key types have a PEM form of their own, such as BEGIN RSA PRIVATE KEY. convert_key
// uses the answer to choose the writer for the pem format, because asking the traditional writer
// for another type would fail.
bool has_traditional_form(EVP_PKEY *key) {
    int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_DSA || id == EVP_PKEY_DH;
}

// Decrypts the input if needed and writes it out in the clear. What was loaded decides first: a
// public key becomes SPKI and format only chooses between PEM and DER, while a private key uses
// the full set of four formats.
bool convert_key(Bytes in, KeyFormat format, const Password &pw, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load(in, Accept::public_or_private, Encoding::pem_or_der, pw, key, err))
        return false;
    EVP_PKEY *k = key.key.get();
    // The two DER formats are folded into one flag for the public branch, so a public key gives
    // the same bytes for :der and :pkcs8-der, and the same text for :pem and :pkcs8.
    bool der = format == KeyFormat::der || format == KeyFormat::pkcs8_der;
    // The kind of bio depends on what was loaded and not on the format, since private key bytes
    // pass through it only when the input held a private key.
    Bio bio = key.is_private ? talvo::jsec::secret_bio() : Bio(BIO_new(BIO_s_mem()));
    int ok = 0;
    // A bio that could not be made takes the same exit as a failed write, so both are reported at
    // the single check after the branches.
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

// Loading and writing again, even when input and output formats are the same, means the result
// holds the certificate alone and the input has been parsed. The PEM case is left to cert_pem; DER
// is written here.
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

constexpr const char *kStd = talvo::base64::kStandard;
// The URL-safe alphabet differs from the standard one in its last two characters. The decoder
// builds its digit table from the alphabet it is given, so text in one alphabet that uses those
// characters is refused by the other.
constexpr const char *kUrl = talvo::base64::kUrl;

Janet base64_encode(JanetByteView in, const char *alphabet, bool pad) {
    // Four characters come out for every three bytes, and a Janet string length is an int32. The
    // limit works out to 536870911 * 3 = 1610612733 bytes, which encode to 2147483644 characters,
    // just under the largest int32; three more bytes would overflow it.
    if (in.len > INT32_MAX / 4 * 3)
        janet_panic("[CRYPTO:PARAM] data is too long to encode");
    // The string is allocated at its exact final size, so encoded_length and encode have to be
    // given the same pad value. Ending the string comes last because that step hashes the finished
    // characters.
    uint8_t *out =
        janet_string_begin(static_cast<int32_t>(talvo::base64::encoded_length(in.len, pad)));
    talvo::base64::encode(in.bytes, in.len, alphabet, pad, out);
    return janet_wrap_string(janet_string_end(out));
}

// Decodes base64 of the given alphabet. Padding, when present, must be what the
// length calls for; without it the length alone says how the data ends. Any other
// character (whitespace included) makes the input invalid.
bool base64_decode(JanetByteView in, const char *alphabet, Janet *out) {
    const talvo::base64::Digits digits(alphabet);
    int32_t len = in.len;
    // Padding is looked for only when the whole length is a multiple of four, and at most two
    // characters are dropped: "QQ==" goes from 4 to 2. In "QQ=" the length is 3, so the sign stays
    // in and is refused as a character outside the alphabet, and so are the signs left over from
    // "====".
    if (len % 4 == 0 && len > 0 && in.bytes[len - 1] == '=') {
        len--;
        if (in.bytes[len - 1] == '=')
            len--;
    }
    // A negative result marks a length that no encoding has. One character left over after the
    // groups of four carries 6 bits, too few for a byte, so "QUJDR" with its 5 characters is
    // refused here before anything is allocated.
    int64_t n = talvo::base64::decoded_length(len);
    if (n < 0)
        return false;
    // If decoding fails the string is dropped without being ended. Janet's collector owns the
    // memory, so there is nothing to free here.
    uint8_t *bytes = janet_string_begin(static_cast<int32_t>(n));
    if (!talvo::base64::decode(in.bytes, len, digits, bytes))
        return false;
    *out = janet_wrap_string(janet_string_end(bytes));
    return true;
}

// Turns the decoder's false into a Janet error, shared by the standard and the URL-safe decoder.
// The argument index is fixed at 0, so callers must take their data first.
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
    return talvo::result_or_raise(digest, alg, data);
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
    // The upper bound also limits how much a single call allocates.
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
    // The algorithm is passed along with the size so that rsa_bits can judge the two together; a
    // missing size is passed as nil.
    int32_t bits = talvo::jsec::rsa_bits(argc > 1 ? argv[1] : janet_wrap_nil(), alg, kTag);
    ErrorText err;
    Janet out;
    {
        // The inner block makes the key's destructor run before the error is raised. Raising with
        // the key still in scope would jump past the destructor and leave private key material in
        // memory.
        Pkey key;
        // The result of private_key_pem is not looked at here because a failure in either step
        // shows in err, which is tested after the block.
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
    // Written out by hand because the answer is a bool and not the Janet value that
    // result_or_raise hands back from its workers.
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
        // Scoped like the key in crypto/generate-key: the decrypted key must be released before an
        // error can be raised.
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
    // The order matters: opt[i] receives the value for kKeys[i], and the code below reads the
    // options by index. An option that was left out is nil.
    constexpr const char *kKeys[] = {"password", "cipher"};
    Janet opt[2];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, opt);
    Password pw = password_of(opt[0]);
    // Without this test an empty string would count as a password, and a caller who asked for
    // protection would get a file that opens with no secret.
    if (pw.given && pw.size == 0)
        janet_panic("[CRYPTO:PARAM] password must not be empty");
    // The default is set before the option is read and stays in place when :cipher is missing.
    // When :cipher is given without :password it is still checked, though export_key then makes no
    // use of it.
    const EVP_CIPHER *cipher = EVP_aes_256_cbc();
    if (!janet_checktype(opt[1], JANET_NIL)) {
        // keyword_arg expects an argument list and an index, so the single option is presented as
        // a list of one by taking its address.
        cipher = pem_cipher(talvo::jsec::keyword_arg(&opt[1], 0, kTag, "cipher"));
        if (cipher == nullptr)
            janet_panicf("[CRYPTO:CONFIG] unknown cipher: %v", opt[1]);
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
         "Converts a key given as PEM or DER. For a private key `fmt` is :pem (the key "
         "type's traditional PEM form where it has one), :der (the same in DER), :pkcs8 "
         "(PKCS#8 PEM) or :pkcs8-der; a public key becomes SPKI, in PEM for :pem and "
         ":pkcs8, in DER otherwise. :password in `opts` decrypts an encrypted input; the "
         "result is never encrypted.") {
    janet_arity(argc, 2, 3);
    Bytes in = data_arg(argv, 0, "key");
    // Janet keywords end in a NUL byte, which is what lets the view be built from a bare pointer.
    // The keyword is still held by argv while the view is used.
    std::string_view fmt(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(argv, 1, kTag, "format")));
    // Left unset at first, since each branch below assigns it or panics. A new format needs a
    // branch here, a value in KeyFormat and a case in convert_key's switch.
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
    return talvo::result_or_raise(convert_key, in, format, pw);
}

TALVO_FN(cfun_jsec_crypto_convert_cert, "(crypto/convert-cert data fmt)",
         "Converts a certificate given as PEM or DER to `fmt`, :pem or :der.") {
    janet_fixarity(argc, 2);
    Bytes in = data_arg(argv, 0, "certificate");
    std::string_view fmt(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(argv, 1, kTag, "format")));
    // After this test the format is one of two, so a plain bool is enough for convert_cert.
    if (fmt != "pem" && fmt != "der")
        janet_panicf("[CRYPTO:CONFIG] unknown certificate format: %v", argv[1]);
    return talvo::result_or_raise(convert_cert, in, fmt == "der");
}

TALVO_FN(cfun_jsec_crypto_detect_format, "(crypto/detect-format data)",
         "Whether key or certificate data is :pem (it holds a -----BEGIN line) or :der (it "
         "starts as a DER SEQUENCE does). Anything else is an error.") {
    janet_fixarity(argc, 1);
    JanetByteView in = talvo::jsec::bytes_arg(argv, 0, kTag, "data");
    // PEM is tested first because its BEGIN line may come after other text, so the first byte
    // alone could mislead.
    if (talvo::jsec::looks_like_pem(bytes_of(in)))
        return janet_ckeywordv("pem");
    // A single byte is examined, so the answer says how to read the data and not that it will
    // parse. The length test keeps empty input from being read and sends it to the error below.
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

// --- authenticated and block encryption ---------------------------------------

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, talvo::jsec::Deleter<EVP_CIPHER_CTX_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, talvo::jsec::Deleter<EVP_CIPHER_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, talvo::jsec::Deleter<EVP_PKEY_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, talvo::jsec::Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, talvo::jsec::Deleter<EVP_KDF_CTX_free>>;

// One row per algorithm holds what the argument checks, the cipher run and crypto/cipher-info
// need. Lengths are in bytes, and a tag length of 0 goes with aead being false.
struct CipherSpec {
    const char *name;
    const char *openssl_name;
    int key_length;
    int nonce_length;
    int tag_length;
    // Decides whether a tag is made and demanded and whether additional data is accepted. In this
    // table it is true for the GCM and Poly1305 rows.
    bool aead;
};

// The lengths are limited by fixed buffers elsewhere: tag_out in CipherJob and the nonce array in
// crypto/generate-nonce hold 16 bytes, so a row with a longer tag or nonce needs those enlarged
// too.
constexpr CipherSpec kCiphers[] = {
    {"aes-128-gcm", "AES-128-GCM", 16, 12, 16, true},
    {"aes-256-gcm", "AES-256-GCM", 32, 12, 16, true},
    {"chacha20-poly1305", "ChaCha20-Poly1305", 32, 12, 16, true},
    {"aes-128-cbc", "AES-128-CBC", 16, 16, 0, false},
    {"aes-256-cbc", "AES-256-CBC", 32, 16, 0, false},
};

// Returns a reference into the constant table, which stays valid for the life of the program, so
// callers can keep its address in a CipherJob. An unknown name panics, so there is no null case to
// handle.
const CipherSpec &cipher_arg(const Janet *argv, int32_t n) {
    const uint8_t *name = talvo::jsec::keyword_arg(argv, n, kTag, "algorithm");
    for (const CipherSpec &c : kCiphers)
        if (janet_cstrcmp(name, c.name) == 0)
            return c;
    janet_panicf("[CRYPTO:CONFIG] unknown cipher: %v", argv[n]);
}

// OpenSSL's init call takes bare pointers for key and nonce and reads as many bytes as the cipher
// calls for. A shorter argument would be read past its end, so this check has to run before the
// job does.
void check_length(Bytes b, int want, const char *what, const CipherSpec &c) {
    if (b.size != static_cast<std::size_t>(want))
        janet_panicf("[CRYPTO:PARAM] %s must be %d bytes for %s, got %d", what, want, c.name,
                     static_cast<int32_t>(b.size));
}

// Memory that held secrets, wiped when it goes.
struct SecretBytes {
    // Size it once, before secrets go in: growing a filled vector moves the bytes to new memory
    // and frees the old block without wiping it.
    std::vector<unsigned char> v;
    SecretBytes() = default;
    // Copying is turned off so that a secret does not end up in a second buffer by accident.
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed. The wipe covers the size of the vector, so shrinking it beforehand would
    // leave bytes behind.
    ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
};

// Carries one encryption or decryption from the cfun to cipher_into. The cfun checks key, nonce
// and tag against spec before running the job; cipher_into relies on that and does not look at the
// lengths again.
struct CipherJob {
    const CipherSpec *spec;
    bool encrypt;
    Bytes key, nonce, in, aad;
    // Must be set when an AEAD cipher decrypts, since cipher_into hands it to OpenSSL without a
    // null test. The other cases leave it null.
    const unsigned char *tag_in = nullptr; // decryption: the tag to check
    unsigned char tag_out[16] = {0};       // encryption: the tag made
};

// Runs the cipher into `out`, a new Janet buffer that is returned only on
// success. Decryption writes unauthenticated bytes as it goes: when the check
// at the end fails they are wiped and the buffer emptied before anyone sees it.
bool cipher_into(CipherJob &job, JanetBuffer *out, ErrorText &err);

// Allocates the output, runs the cipher and cleans up after a failure. On false the buffer is
// still allocated but holds zeros and has count 0, so a half-decrypted text does not stay in
// Janet's heap.
bool run_cipher(CipherJob &job, JanetBuffer **out, ErrorText &err) {
    // Leaves room for the 32 bytes added in the next step, which would otherwise overflow an int
    // for input near INT_MAX.
    if (job.in.size > static_cast<std::size_t>(INT_MAX - 32))
        return err.set("[CRYPTO:PARAM] data is too long");
    *out = janet_buffer(static_cast<int32_t>(job.in.size + 32));
    if (cipher_into(job, *out, err))
        return true;
    // The whole capacity is wiped and not count bytes, because count is set at the very end of a
    // successful run and is still 0 here.
    OPENSSL_cleanse((*out)->data, static_cast<std::size_t>((*out)->capacity));
    (*out)->count = 0;
    return false;
}

// The order of steps is fixed by OpenSSL: key and nonce, additional data, the text, the expected
// tag when decrypting, the final step, and then the new tag when encrypting. Output goes straight
// to the buffer's memory, and count is set after the last step that can fail.
bool cipher_into(CipherJob &job, JanetBuffer *out, ErrorText &err) {
    const CipherSpec &c = *job.spec;
    Cipher cipher(EVP_CIPHER_fetch(nullptr, c.openssl_name, nullptr));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int enc = job.encrypt ? 1 : 0;
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), job.key.data, job.nonce.data, enc, nullptr) !=
            1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher setup failed");
    // n counts the bytes written by the main update and m those of the final step. The call for
    // additional data also writes to n, but the main update overwrites it.
    int n = 0, m = 0;
    // A null output pointer tells OpenSSL that this input is additional data, to be authenticated
    // and not encrypted. It must come before the text. The cfuns leave aad empty for the CBC
    // ciphers, where such a call would make no sense.
    if (job.aad.size > 0 &&
        EVP_CipherUpdate(ctx.get(), nullptr, &n, job.aad.data, static_cast<int>(job.aad.size)) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    if (EVP_CipherUpdate(ctx.get(), out->data, &n, job.in.data, static_cast<int>(job.in.size)) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    // The expected tag has to be in place before the final call, which is where the comparison
    // happens. The cast is there because the control call takes a non-const pointer, although
    // setting a tag only reads from it.
    if (!job.encrypt && c.aead &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, c.tag_length,
                            const_cast<unsigned char *>(job.tag_in)) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    // For CBC the final step writes or checks the last padded block; for the AEAD ciphers it
    // settles the tag. Encrypting 20 bytes with CBC gives n = 16 and m = 16, 32 bytes in all, so
    // the second write has to start at n.
    if (EVP_CipherFinal_ex(ctx.get(), out->data + n, &m) != 1) {
        talvo::jsec::ssl_error_clear();
        if (job.encrypt)
            return err.set("[CRYPTO:SSL] encryption failed");
        return err.set(c.aead ? "[CRYPTO:CONFIG] decryption failed: authentication tag mismatch"
                              : "[CRYPTO:CONFIG] decryption failed: bad padding or wrong key");
    }
    // The tag exists only after the final step, so it cannot be fetched earlier. It goes into the
    // job, and crypto/encrypt copies it into a buffer of its own.
    if (job.encrypt && c.aead &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, c.tag_length, job.tag_out) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] cipher failed");
    // Until this point the buffer looks empty to Janet although bytes were written to its memory.
    out->count = n + m;
    return true;
}

// Copies n bytes into a new mutable buffer. It serves the tag and the nonce, whose sources are on
// the caller's stack and would not outlive the call.
Janet buffer_of(const unsigned char *data, std::size_t n) {
    JanetBuffer *b = janet_buffer(static_cast<int32_t>(n));
    janet_buffer_push_bytes(b, data, static_cast<int32_t>(n));
    return janet_wrap_buffer(b);
}

// --- key agreement and derivation ----------------------------------------------

bool ecdh_derive(Bytes priv_pem, Bytes peer_pem, Janet *out, ErrorText &err) {
    // Both keys are loaded before they are compared. The peer may be given as a private key, of
    // which the agreement uses the public half.
    LoadedKey priv, peer;
    if (!load(priv_pem, Accept::private_only, Encoding::pem, {}, priv, err) ||
        !load(peer_pem, Accept::public_or_private, Encoding::pem, {}, peer, err))
        return false;
    int id = EVP_PKEY_get_base_id(priv.key.get());
    if (id != EVP_PKEY_X25519 && id != EVP_PKEY_X448 && id != EVP_PKEY_EC)
        return err.set("[CRYPTO:PARAM] key agreement needs an X25519, X448 or EC key");
    // The base types must agree first, so the curve comparison runs only between two EC keys.
    // X25519 and X448 have no parameters to compare; for EC, a P-256 key and a P-384 key share the
    // type and differ here.
    if (EVP_PKEY_get_base_id(peer.key.get()) != id ||
        (id == EVP_PKEY_EC && EVP_PKEY_parameters_eq(priv.key.get(), peer.key.get()) != 1)) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:PARAM] peer key is not of the same type and curve");
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.key.get(), nullptr));
    // The first derive call has no output buffer and just reports the size needed, for example 32
    // bytes for X25519 or P-256.
    size_t len = 0;
    // Checking the peer's public key keeps small-subgroup and off-curve points out.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.key.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] key agreement failed");
    SecretBytes secret;
    // Sized once from the answer above; the second derive call then stores the real length in len,
    // which is what the string is cut to. The working copy is wiped on return, while the returned
    // Janet string is the caller's to look after.
    secret.v.resize(len);
    if (EVP_PKEY_derive(ctx.get(), secret.v.data(), &len) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] key agreement failed");
    *out = janet_stringv(secret.v.data(), static_cast<int32_t>(len));
    return true;
}

// Runs extract and expand in one derive call through OpenSSL's KDF interface. The digest is
// fetched first, to report an unknown name clearly and to know its size for the length limit.
bool hkdf(const uint8_t *alg, Bytes ikm, Bytes salt, Bytes info, int32_t len, Janet *out,
          ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF)
        return err.set("[CRYPTO:CONFIG] HKDF cannot use digest: %s",
                       reinterpret_cast<const char *>(alg));
    // The expand step numbers its blocks with a single byte, so it can make at most 255 of them.
    // For SHA-256 that is 255 * 32 = 8160 bytes and 8161 is refused; the 16320 that the cfun
    // allows is reached with 64-byte digests.
    if (len > 255 * EVP_MD_get_size(md.get()))
        return err.set("[CRYPTO:PARAM] HKDF length must be at most %d bytes for %s",
                       255 * EVP_MD_get_size(md.get()), reinterpret_cast<const char *>(alg));
    // When the fetch fails the context stays null as well, and the one test before the derive call
    // covers both.
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // Stands in for the data of empty inputs: salt and info left out as nil arrive with a null
    // pointer, and a parameter with a valid address and size 0 is an empty value and not a missing
    // one.
    static unsigned char empty = 0;
    auto octets = [](const char *key, Bytes b) {
        return OSSL_PARAM_construct_octet_string(
            key, b.size ? const_cast<unsigned char *>(b.data) : &empty, b.size);
    };
    // The parameters point at the caller's bytes and at the digest's name without copying, so md
    // and the inputs must outlive the derive call. The 0 after the name tells OpenSSL to measure
    // the string itself, and the end marker is required because no count is passed.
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

// Derives len bytes by repeated HMAC. The time taken grows with iterations and with the number of
// digest-sized blocks in len: 64 bytes under SHA-256 cost twice as much as 32.
bool pbkdf2(const uint8_t *alg, Bytes password, Bytes salt, int32_t iterations, int32_t len,
            Janet *out, ErrorText &err) {
    talvo::jsec::Md md = talvo::jsec::fetch_digest(alg);
    if (!md)
        return unknown_digest(err, alg);
    if (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF)
        return err.set("[CRYPTO:CONFIG] PBKDF2 cannot use digest: %s",
                       reinterpret_cast<const char *>(alg));
    // Holds the derived key until it is copied into the Janet string, and is wiped on each way
    // out, the error return included.
    SecretBytes key;
    key.v.resize(static_cast<std::size_t>(len));
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data),
                          static_cast<int>(password.size), salt.data, static_cast<int>(salt.size),
                          iterations, md.get(), len, key.v.data()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] PBKDF2 failed");
    *out = janet_stringv(key.v.data(), len);
    return true;
}

// --- RSA encryption -------------------------------------------------------------

struct RsaPadding {
    const char *name;
    int padding;
    // The digest for OAEP, used for both the label hash and the mask generation. Null marks the
    // scheme without a digest, and rsa_max and set_padding branch on that instead of on the
    // padding number.
    const EVP_MD *(*md)();
};

// The first entry is the default that padding_arg returns when no :padding is given, so the order
// of the rows matters.
constexpr RsaPadding kPaddings[] = {
    {"oaep-sha256", RSA_PKCS1_OAEP_PADDING, EVP_sha256},
    {"oaep-sha384", RSA_PKCS1_OAEP_PADDING, EVP_sha384},
    {"oaep-sha512", RSA_PKCS1_OAEP_PADDING, EVP_sha512},
    {"oaep-sha1", RSA_PKCS1_OAEP_PADDING, EVP_sha1},
    {"pkcs1", RSA_PKCS1_PADDING, nullptr},
};

// n is the position of the options argument, which differs between the callers: 2 for encryption
// and decryption, 1 for crypto/rsa-max-plaintext. The returned reference points into the constant
// table and stays valid after the call.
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

// Adds a type test to load, because the padding calls and size formulas that follow apply to RSA
// keys only. It works for either half of a key; accept says which is allowed.
bool load_rsa(Bytes pem, Accept accept, LoadedKey &key, ErrorText &err) {
    if (!load(pem, accept, Encoding::pem, {}, key, err))
        return false;
    if (EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA)
        return err.set("[CRYPTO:PARAM] key is not an RSA key");
    return true;
}

// What remains of the modulus size after the padding. A 2048-bit key has k = 256: OAEP with
// SHA-256 leaves 256 - 2 * 32 - 2 = 190 bytes, and PKCS#1 v1.5 leaves 256 - 11 = 245.
int rsa_max(EVP_PKEY *key, const RsaPadding &p) {
    int k = EVP_PKEY_get_size(key);
    int limit = p.md ? k - 2 * EVP_MD_get_size(p.md()) - 2 : k - 11;
    // Small keys with large digests have no room at all: 1024 bits with SHA-512 gives 128 - 130 =
    // -2, reported as 0. The clamp also matters to rsa_crypt, where a negative value cast to an
    // unsigned size would turn into a huge limit.
    return limit < 0 ? 0 : limit;
}

// Must run after the encrypt or decrypt init, since OpenSSL ties these settings to the operation
// in progress, and the padding mode must be set before the OAEP digests. Both directions come
// through here, which keeps them in agreement.
bool set_padding(EVP_PKEY_CTX *ctx, const RsaPadding &p) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, p.padding) != 1)
        return false;
    return !p.md || (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, p.md()) == 1 &&
                     EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.md()) == 1);
}

// Serves both directions. Encryption needs just the public half and so accepts either kind of key,
// while decryption insists on a private one.
bool rsa_crypt(Bytes pem, Bytes in, const RsaPadding &p, bool encrypt, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load_rsa(pem, encrypt ? Accept::public_or_private : Accept::private_only, key, err))
        return false;
    // Checked ahead of OpenSSL so that the message can name the limit. With a 2048-bit key and the
    // default padding, 190 bytes pass and 191 are refused.
    if (encrypt && in.size > static_cast<std::size_t>(rsa_max(key.key.get(), p)))
        return err.set("[CRYPTO:PARAM] plaintext is too long for this key and padding: at most "
                       "%d bytes",
                       rsa_max(key.key.get(), p));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    bool ok =
        ctx &&
        (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
        set_padding(ctx.get(), p);
    if (!ok)
        return ssl_error_text(err, "[CRYPTO:SSL] RSA setup failed");
    SecretBytes buf;
    // The modulus size is enough in both directions: a ciphertext is exactly that long and a
    // plaintext is shorter. len goes in as the capacity and comes back as the number of bytes
    // written.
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

} // namespace

TALVO_FN(cfun_jsec_crypto_encrypt, "(crypto/encrypt algo key nonce plaintext &opt aad)",
         "Encrypts `plaintext` and returns {:ciphertext buffer :tag buffer}. `algo` is "
         ":aes-128-gcm, :aes-256-gcm or :chacha20-poly1305 (a 12-byte nonce, a 16-byte tag, "
         "optional additional authenticated data `aad`), or :aes-128-cbc or :aes-256-cbc "
         "(a 16-byte IV as `nonce`, PKCS#7 padding, no tag, no aad). The key is 16 or 32 "
         "bytes as the name says. Never use a nonce twice with the same key.") {
    janet_arity(argc, 4, 5);
    CipherJob job{};
    job.spec = &cipher_arg(argv, 0);
    job.encrypt = true;
    job.key = data_arg(argv, 1, "key");
    job.nonce = data_arg(argv, 2, "nonce");
    job.in = data_arg(argv, 3, "plaintext");
    // Additional data is read together with the other arguments but stored in the job only after
    // the cipher is known to accept it. An empty aad passed to a CBC cipher still counts as given
    // and is refused.
    JanetByteView aad{};
    bool has_aad = argc > 4 && talvo::jsec::opt_bytes(argv[4], &aad, kTag, "aad");
    // The lengths are checked before the cipher runs, so a wrong size is reported with the
    // expected number, for instance 12 bytes of nonce for GCM.
    check_length(job.key, job.spec->key_length, "key", *job.spec);
    check_length(job.nonce, job.spec->nonce_length, "nonce", *job.spec);
    if (has_aad && !job.spec->aead)
        janet_panicf("[CRYPTO:PARAM] %s takes no aad", job.spec->name);
    if (has_aad)
        job.aad = bytes_of(aad);
    ErrorText err;
    JanetBuffer *ct = nullptr;
    if (!run_cipher(job, &ct, err))
        talvo::raise(err);
    // The struct is created with the number of entries that follow, one for CBC and two when there
    // is a tag. A further entry needs the counts raised.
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
    // Whether a tag was given is recorded separately from its bytes, because nil is right for the
    // CBC ciphers and an error for the AEAD ones.
    bool has_tag = talvo::jsec::opt_bytes(argv[4], &tag, kTag, "tag");
    bool has_aad = argc > 5 && talvo::jsec::opt_bytes(argv[5], &aad, kTag, "aad");
    check_length(job.key, job.spec->key_length, "key", *job.spec);
    check_length(job.nonce, job.spec->nonce_length, "nonce", *job.spec);
    if (job.spec->aead) {
        if (!has_tag)
            janet_panicf("[CRYPTO:PARAM] %s needs a tag", job.spec->name);
        // Insisting on the full 16 bytes matters: a shortened tag would be easier to match by
        // chance, and cipher_into hands over the pointer together with the table's length, not the
        // argument's.
        check_length(bytes_of(tag), job.spec->tag_length, "tag", *job.spec);
        job.tag_in = tag.bytes;
        if (has_aad)
            job.aad = bytes_of(aad);
    } else if (has_tag || has_aad) {
        // Refused instead of ignored, so that a caller does not take CBC data for authenticated
        // when nothing checks the tag.
        janet_panicf("[CRYPTO:PARAM] %s takes no tag and no aad", job.spec->name);
    }
    ErrorText err;
    JanetBuffer *pt = nullptr;
    if (!run_cipher(job, &pt, err))
        talvo::raise(err);
    return janet_wrap_buffer(pt);
}

TALVO_FN(cfun_jsec_crypto_generate_nonce, "(crypto/generate-nonce algo)",
         "A random nonce (IV for the CBC ciphers) of the length `algo` takes, as a buffer.") {
    janet_fixarity(argc, 1);
    const CipherSpec &c = cipher_arg(argv, 0);
    // As large as the longest nonce in the cipher table. Just the first nonce_length bytes are
    // filled and copied out, 12 for GCM and 16 for CBC.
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
    // The count matches the five entries put below and has to be changed with them.
    JanetKV *st = janet_struct_begin(5);
    janet_struct_put(st, janet_ckeywordv("name"), janet_cstringv(c.name));
    janet_struct_put(st, janet_ckeywordv("key-length"), janet_wrap_integer(c.key_length));
    janet_struct_put(st, janet_ckeywordv("nonce-length"), janet_wrap_integer(c.nonce_length));
    janet_struct_put(st, janet_ckeywordv("tag-length"), janet_wrap_integer(c.tag_length));
    janet_struct_put(st, janet_ckeywordv("aead"), janet_wrap_boolean(c.aead));
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_jsec_crypto_ecdh_derive, "(crypto/ecdh-derive priv-pem peer-pub-pem)",
         "The shared secret of a private key and the peer's public key (X25519, X448 or EC "
         "keys of the same curve), as a string. The peer's key is checked first.") {
    // The arguments are converted in order before a key is parsed, so a wrong type in the second
    // is reported even when the first is not a valid key.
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
    // Both start out zeroed because opt_bytes may leave them untouched when the argument is nil; a
    // null pointer with length 0 then reaches hkdf, which handles that case.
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
    int32_t iterations = talvo::jsec::int_value(argv[3], 0, 1, INT32_MAX, kTag, "iterations");
    int32_t len = talvo::jsec::int_value(argv[4], 0, 1, 1024, kTag, "length");
    return talvo::result_or_raise(pbkdf2, alg, password, salt, iterations, len);
}

TALVO_FN(cfun_jsec_crypto_rsa_encrypt, "(crypto/rsa-encrypt key-pem plaintext &opt opts)",
         "Encrypts a short `plaintext` to an RSA key (public, or private for its public half). "
         ":padding in `opts` is :oaep-sha256 (default), :oaep-sha384, :oaep-sha512, "
         ":oaep-sha1 or :pkcs1 (legacy PKCS#1 v1.5).") {
    janet_arity(argc, 2, 3);
    Bytes pem = data_arg(argv, 0, "key");
    Bytes in = data_arg(argv, 1, "plaintext");
    // The padding option is settled before the key is parsed, so an unknown padding name is
    // reported ahead of a bad key.
    const RsaPadding &p = padding_arg(argc, argv, 2);
    return talvo::result_or_raise(rsa_crypt, pem, in, p, true);
}

TALVO_FN(cfun_jsec_crypto_rsa_decrypt, "(crypto/rsa-decrypt priv-pem ciphertext &opt opts)",
         "Decrypts what `crypto/rsa-encrypt` made with the same :padding, as a string.") {
    janet_arity(argc, 2, 3);
    Bytes pem = data_arg(argv, 0, "key");
    Bytes in = data_arg(argv, 1, "ciphertext");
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
        // The block releases the key before the error is raised below. Only the number is needed
        // outside it.
        LoadedKey key;
        if (load_rsa(pem, Accept::public_or_private, key, err))
            limit = rsa_max(key.key.get(), p);
    }
    if (err.is_set())
        talvo::raise(err);
    return janet_wrap_integer(limit);
}

// --- certificate requests ---------------------------------------------------------

namespace {

using Req = std::unique_ptr<X509_REQ, talvo::jsec::Deleter<X509_REQ_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, talvo::jsec::Deleter<CMS_ContentInfo_free>>;
using P12 = std::unique_ptr<PKCS12, talvo::jsec::Deleter<PKCS12_free>>;
// Frees the stack and drops one reference to each certificate in it. Deleter takes a single
// function as its template argument, so the pop_free call with its second argument needs this
// named wrapper. A stack that merely borrows its certificates must not be held in a CertStack.
void cert_stack_free(STACK_OF(X509) * sk) {
    sk_X509_pop_free(sk, X509_free);
}
void ext_stack_free(STACK_OF(X509_EXTENSION) * sk) {
    sk_X509_EXTENSION_pop_free(sk, X509_EXTENSION_free);
}
using CertStack = std::unique_ptr<STACK_OF(X509), talvo::jsec::Deleter<cert_stack_free>>;
using ExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), talvo::jsec::Deleter<ext_stack_free>>;

// The subject fields of a request, in the order they are written.
constexpr const char *kCsrKeys[] = {
    "country",     "state", "locality", "organization", "organizational-unit",
    "common-name", "email", "san",      "digest"};
// Runs parallel to the first seven entries of kCsrKeys: opt[5], read as :common-name, is written
// under CN. A new subject field has to go into both lists at the same position, and the indexes of
// san and digest move with it.
constexpr const char *kCsrFields[] = {"C", "ST", "L", "O", "OU", "CN", "emailAddress"};
// Subject fields occupy options 0 to 6; san is read as option 7 and digest as option 8.
constexpr int kCsrFieldCount = 7;

// Builds the request in the order that signing demands: version and public key, subject,
// extensions, and the signature last, since it covers the rest. The option types were checked by
// the cfun, because a panic in here would skip the destructors.
bool generate_csr(Bytes pem, const Janet *opt, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot sign a request");
    // Owns the digest the caller named, while md is a plain pointer into it. It has to stay in
    // scope until the request is signed.
    talvo::jsec::Md chosen;
    // md is null for keys that do their own hashing, such as Ed25519, and it must stay null for
    // the signing call, so a :digest given with such a key is passed over.
    if (md != nullptr && !janet_checktype(opt[8], JANET_NIL)) {
        chosen = talvo::jsec::fetch_digest(janet_unwrap_keyword(opt[8]));
        if (!chosen)
            return unknown_digest(err, janet_unwrap_keyword(opt[8]));
        md = chosen.get();
    }
    Req req(X509_REQ_new());
    // The name belongs to the request and is edited in place; it must not be freed. If the request
    // could not be made it is null, and the next check returns before it is used.
    X509_NAME *name = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.key.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not make request");
    // Options that are missing are passed on as nil, so add_name_field has to cope with them. The
    // fields go into the subject in the order of the list.
    for (int i = 0; i < kCsrFieldCount; i++)
        if (!talvo::jsec::add_name_field(name, kCsrFields[i], opt[i]))
            return ssl_error_text(err, "[CRYPTO:PARAM] invalid subject field");
    talvo::jsec::GeneralNames san;
    if (!talvo::jsec::san_names(opt[7], san, err, kTag))
        return false;
    // san stays null when the option gave no names, and the request then has no extension block at
    // all.
    if (san) {
        ExtStack exts(sk_X509_EXTENSION_new_null());
        X509_EXTENSION *ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, san.get());
        // The push hands ext over to the stack, which frees it from then on. If one of the three
        // steps failed ext still belongs to this function and is freed by hand; freeing null is
        // allowed.
        if (!exts || !ext || !sk_X509_EXTENSION_push(exts.get(), ext)) {
            X509_EXTENSION_free(ext);
            return ssl_error_text(err, "[CRYPTO:SSL] could not add san");
        }
        // The request takes its own encoding of the extensions, so the stack is freed normally at
        // the end of the block.
        if (X509_REQ_add_extensions(req.get(), exts.get()) != 1)
            return ssl_error_text(err, "[CRYPTO:SSL] could not add san");
    }
    // X509_REQ_sign returns the signature's length on success, not 1, so failure is tested as zero
    // or less.
    if (X509_REQ_sign(req.get(), key.key.get(), md) <= 0)
        return ssl_error_text(err, "[CRYPTO:SSL] could not sign request");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not write request");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// Reads what can be read and reports the signature as a field: a request whose signature does not
// hold still gives a table, with :signature-valid false.
bool parse_csr(Bytes in, Janet *out, ErrorText &err) {
    Req req;
    if (!talvo::jsec::load_csr(in, req, err, kTag))
        return false;
    JanetTable *t = janet_table(4);
    janet_table_put(t, janet_ckeywordv("subject"),
                    talvo::jsec::name_table(X509_REQ_get_subject_name(req.get())));
    // A borrowed pointer that lives as long as the request. It is null when OpenSSL cannot make
    // sense of the key; the type is then :unknown, the bits are nil and the signature counts as
    // not valid.
    EVP_PKEY *pub = X509_REQ_get0_pubkey(req.get());
    // A scratch table: describe_key fills in its own set of fields, and two of them are copied to
    // the result under other names.
    JanetTable *info = janet_table(3);
    if (pub)
        talvo::jsec::describe_key(pub, info);
    janet_table_put(t, janet_ckeywordv("key-type"),
                    pub ? janet_table_get(info, janet_ckeywordv("type"))
                        : janet_ckeywordv("unknown"));
    janet_table_put(t, janet_ckeywordv("key-bits"), janet_table_get(info, janet_ckeywordv("bits")));
    bool valid = pub && X509_REQ_verify(req.get(), pub) == 1;
    // A failed verification or an unreadable key leaves entries in OpenSSL's error queue although
    // this function succeeds, so the queue is emptied.
    talvo::jsec::ssl_error_clear();
    janet_table_put(t, janet_ckeywordv("signature-valid"), janet_wrap_boolean(valid));
    *out = janet_wrap_table(t);
    return true;
}

// --- CMS ----------------------------------------------------------------------------

// Every certificate of a PEM text (which may hold several) or of an array or tuple
// of them, pushed onto the stack. Checked beforehand with check_cert_list.
void check_cert_list(Janet value, const char *what) {
    // Runs in the cfun before a worker starts, where a panic has no OpenSSL handles to skip. It
    // looks at types alone: whether the text really holds certificates is found out later, and an
    // empty array passes.
    const Janet *items = nullptr;
    int32_t n = 0;
    if (janet_checktypes(value, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        return;
    if (!janet_indexed_view(value, &items, &n))
        janet_panicf("[CRYPTO:PARAM] %s must be PEM text or an array of PEM texts, got %t", what,
                     value);
    for (int32_t i = 0; i < n; i++)
        if (!janet_checktypes(items[i], JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
            janet_panicf("[CRYPTO:PARAM] %s must be PEM text or an array of PEM texts, got %t",
                         what, items[i]);
}

// Single text and array share one loop: a lone value is treated as a list of one by pointing items
// at it. The results of the two view calls are not tested, which is sound only because
// check_cert_list has already accepted the value.
bool load_cert_list(Janet value, STACK_OF(X509) * into, ErrorText &err) {
    const Janet *items = &value;
    int32_t n = 1;
    if (!janet_checktypes(value, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        janet_indexed_view(value, &items, &n);
    for (int32_t i = 0; i < n; i++) {
        JanetByteView view;
        janet_bytes_view(items[i], &view.bytes, &view.len);
        // An element may hold several certificates, so the stack can end up larger than n. On
        // failure the ones already pushed stay there, and the caller's CertStack frees them.
        if (!talvo::jsec::load_certs(bytes_of(view), into, err, kTag))
            return false;
    }
    return true;
}

// Compares the certificate's public key with that of the private key. Without this a mismatch
// would go unnoticed until someone tried to use the signed or packed result.
bool key_matches(X509 *cert, EVP_PKEY *key, ErrorText &err) {
    if (X509_check_private_key(cert, key) == 1)
        return true;
    talvo::jsec::ssl_error_clear();
    return err.set("[CRYPTO:PARAM] private key does not match the certificate");
}

bool load_cert_and_key(Bytes cert_pem, Bytes key_pem, Cert &cert, LoadedKey &key, ErrorText &err) {
    // The steps depend on each other from left to right, and the comparison runs only when both
    // parts were loaded. Signing, decryption and PKCS#12 creation all come through here.
    return talvo::jsec::load_cert(cert_pem, cert, err, kTag) &&
           load(key_pem, Accept::private_only, Encoding::pem, {}, key, err) &&
           key_matches(cert.get(), key.key.get(), err);
}

bool cms_der(CMS_ContentInfo *cms, Janet *out, ErrorText &err) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_CMS_bio(bio.get(), cms) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not write CMS data");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// Parses DER into out and replaces OpenSSL's own errors by one fixed message. PEM input is not
// accepted here.
bool cms_read(Bytes der, Cms &out, ErrorText &err) {
    // The length is cast to long below. On platforms where long has 32 bits a larger size would
    // not fit.
    if (der.size > static_cast<std::size_t>(LONG_MAX))
        return err.set("[CRYPTO:PARSE] could not parse CMS data");
    // The decoder moves the pointer it is given past the bytes it read, so it gets a copy and not
    // the field of the argument.
    const unsigned char *p = der.data;
    out.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size)));
    talvo::jsec::ssl_error_clear();
    if (!out)
        return err.set("[CRYPTO:PARSE] could not parse CMS data");
    return true;
}

// The certificate goes into the structure as the signer's and no further certificates are added,
// so a verifier has to get intermediates from elsewhere.
bool cms_sign(Bytes cert_pem, Bytes key_pem, Bytes data, bool detached, Janet *out,
              ErrorText &err) {
    Cert cert;
    LoadedKey key;
    if (!load_cert_and_key(cert_pem, key_pem, cert, key, err))
        return false;
    Bio in = talvo::jsec::read_bio(data);
    // The binary flag keeps OpenSSL from rewriting line endings as it would for mail text. Without
    // it the signature could cover other bytes than the caller gave, and cms_verify uses the same
    // flag.
    unsigned int flags = CMS_BINARY | (detached ? CMS_DETACHED : 0);
    Cms cms(in ? CMS_sign(cert.get(), key.key.get(), nullptr, in.get(), flags) : nullptr);
    if (!cms)
        return ssl_error_text(err, "[CRYPTO:SSL] CMS signing failed");
    return cms_der(cms.get(), out, err);
}

// Turns a borrowed stack into a Janet array of PEM strings. A null stack gives an empty array.
// Failure is reported through err alone, with nil as the result, so callers must test err
// afterwards.
Janet pem_array(STACK_OF(X509) * certs, ErrorText &err) {
    JanetArray *a = janet_array(0);
    for (int i = 0; certs && i < sk_X509_num(certs); i++) {
        Janet pem;
        if (!talvo::jsec::cert_pem(sk_X509_value(certs, i), &pem, err, kTag))
            return janet_wrap_nil();
        janet_array_push(a, pem);
    }
    return janet_wrap_array(a);
}

// There are two levels of failure. Input that cannot be read, or trust certificates that cannot be
// loaded, return false and raise; a signature or chain that does not hold returns true with a
// table that says :valid false and why.
bool cms_verify(Bytes der, Janet trusted, const JanetByteView *detached, Janet *out,
                ErrorText &err) {
    Cms cms;
    if (!cms_read(der, cms, err))
        return false;
    using Store = std::unique_ptr<X509_STORE, talvo::jsec::Deleter<X509_STORE_free>>;
    // Starts out empty, and what goes in decides whom the verification believes. An empty array
    // from the caller keeps it empty and does not fall back to the system's certificates.
    Store store(X509_STORE_new());
    if (!store)
        return ssl_error_text(err, "[CRYPTO:SSL] could not make trust store");
    if (janet_checktype(trusted, JANET_NIL)) {
        // Without trust anchors of the caller's, the system's are the ones to use,
        // as for TLS: a signature by a certificate nobody vouches for proves nothing.
        X509_STORE_set_default_paths(store.get());
        talvo::jsec::ssl_error_clear();
    } else {
        // Needed only while the store is filled: adding a certificate takes a reference of its
        // own, so the stack can be freed at the end of the block.
        CertStack anchors(sk_X509_new_null());
        if (!anchors)
            return err.set("[CRYPTO:RESOURCE] out of memory");
        if (!load_cert_list(trusted, anchors.get(), err))
            return false;
        for (int i = 0; i < sk_X509_num(anchors.get()); i++)
            if (X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i)) != 1)
                return ssl_error_text(err, "[CRYPTO:SSL] could not add trusted certificate");
    }
    // Left null for an ordinary signature, which makes CMS_verify take the content from the
    // structure itself. A detached one needs the content supplied here.
    Bio content;
    if (detached != nullptr) {
        content = talvo::jsec::read_bio(bytes_of(*detached));
        if (!content)
            return err.set("[CRYPTO:RESOURCE] out of memory");
    }
    // Receives the content during verification. It may be partly filled when the check fails, so
    // it is read only on the success path.
    Bio got(BIO_new(BIO_s_mem()));
    if (!got)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    JanetTable *t = janet_table(4);
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), got.get(), CMS_BINARY) != 1) {
        // A second ErrorText, because err would mark the whole call as failed. Its text is copied
        // into the result, and the caller gets a table and no exception.
        ErrorText why;
        ssl_error_text(why, "verification failed");
        janet_table_put(t, janet_ckeywordv("valid"), janet_wrap_false());
        janet_table_put(t, janet_ckeywordv("error"), janet_cstringv(why.c_str()));
        *out = janet_wrap_table(t);
        return true;
    }
    // The stack is newly made but its certificates still belong to the CMS structure, so it is
    // freed with sk_X509_free and not with the deleter of CertStack, which would release
    // certificates it does not own. The PEM copies are made first.
    STACK_OF(X509) *signers = CMS_get0_signers(cms.get());
    Janet list = pem_array(signers, err);
    sk_X509_free(signers);
    // Tested only after the signers' stack was freed, so that an error while writing PEM does not
    // leak it.
    if (err.is_set())
        return false;
    janet_table_put(t, janet_ckeywordv("valid"), janet_wrap_true());
    janet_table_put(t, janet_ckeywordv("content"), talvo::jsec::bio_string(got.get()));
    janet_table_put(t, janet_ckeywordv("signers"), list);
    *out = janet_wrap_table(t);
    return true;
}

// Runs in the cfun and may panic, so it must not be moved into cms_encrypt, where handles are
// open. nil selects AES-256, the same as naming :aes-256-cbc.
const EVP_CIPHER *cms_cipher(Janet value) {
    if (janet_checktype(value, JANET_NIL))
        return EVP_aes_256_cbc();
    const uint8_t *name = talvo::jsec::keyword_arg(&value, 0, kTag, "cipher");
    std::string_view n(reinterpret_cast<const char *>(name));
    if (n == "aes-128-cbc")
        return EVP_aes_128_cbc();
    if (n == "aes-192-cbc")
        return EVP_aes_192_cbc();
    if (n == "aes-256-cbc")
        return EVP_aes_256_cbc();
    if (n == "3des")
        return EVP_des_ede3_cbc();
    janet_panicf("[CRYPTO:CONFIG] unknown cipher: %v", value);
}

// Encrypts the content once under a random key that is then wrapped for each recipient, so one of
// the matching private keys is enough to open the result.
bool cms_encrypt(Bytes data, Janet certs, const EVP_CIPHER *cipher, Janet *out, ErrorText &err) {
    CertStack recipients(sk_X509_new_null());
    if (!recipients)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    if (!load_cert_list(certs, recipients.get(), err))
        return false;
    // An empty array passes the type check, and with no recipient nobody could decrypt the output,
    // so this case is turned into an error.
    if (sk_X509_num(recipients.get()) == 0)
        return err.set("[CRYPTO:PARAM] cms-encrypt needs at least one recipient certificate");
    Bio in = talvo::jsec::read_bio(data);
    Cms cms(in ? CMS_encrypt(recipients.get(), in.get(), cipher, CMS_BINARY) : nullptr);
    if (!cms)
        return ssl_error_text(err, "[CRYPTO:SSL] CMS encryption failed");
    return cms_der(cms.get(), out, err);
}

// The certificate is used to find the recipient entry that the key belongs to, which is why the
// pair is checked against each other first. The plaintext is collected in a bio from secret_bio.
bool cms_decrypt(Bytes der, Bytes cert_pem, Bytes key_pem, Janet *out, ErrorText &err) {
    Cms cms;
    Cert cert;
    LoadedKey key;
    if (!cms_read(der, cms, err) || !load_cert_and_key(cert_pem, key_pem, cert, key, err))
        return false;
    Bio got = talvo::jsec::secret_bio();
    if (!got ||
        CMS_decrypt(cms.get(), key.key.get(), cert.get(), nullptr, got.get(), CMS_BINARY) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] CMS decryption failed");
    *out = talvo::jsec::bio_string(got.get());
    return true;
}

// Makes a SignedData structure without a signer, a common way to ship a bundle of certificates.
// The result proves nothing about them; cms_get_certs reads them back.
bool cms_certs_only(Janet certs, Janet *out, ErrorText &err) {
    CertStack list(sk_X509_new_null());
    if (!list)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    if (!load_cert_list(certs, list.get(), err))
        return false;
    // With no signer there is nothing to finish: the partial structure, certificates
    // and an empty content, is the whole of it.
    Cms cms(CMS_sign(nullptr, nullptr, list.get(), nullptr, CMS_BINARY | CMS_PARTIAL));
    if (!cms)
        return ssl_error_text(err, "[CRYPTO:SSL] could not make CMS data");
    return cms_der(cms.get(), out, err);
}

bool cms_get_certs(Bytes der, Janet *out, ErrorText &err) {
    Cms cms;
    if (!cms_read(der, cms, err))
        return false;
    // This call returns references of its own, so CertStack may release them, unlike the signers
    // in cms_verify. It returns null when the structure carries no certificates, which pem_array
    // turns into an empty array.
    CertStack certs(CMS_get1_certs(cms.get()));
    talvo::jsec::ssl_error_clear();
    *out = pem_array(certs.get(), err);
    return !err.is_set();
}

// --- PKCS#12 -------------------------------------------------------------------------

bool create_pkcs12(Bytes cert_pem, Bytes key_pem, Password pw, Janet chain, Janet name, Janet *out,
                   ErrorText &err) {
    Cert cert;
    LoadedKey key;
    if (!load_cert_and_key(cert_pem, key_pem, cert, key, err))
        return false;
    // Stays empty when no chain was given, and the file then holds just the certificate and its
    // key.
    CertStack ca(sk_X509_new_null());
    if (!ca)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    if (!janet_checktype(chain, JANET_NIL) && !load_cert_list(chain, ca.get(), err))
        return false;
    // OpenSSL wants the password as a NUL-terminated string, and Janet buffers have no terminator,
    // so a copy is made. The cfun has refused passwords with NUL bytes inside, which would be cut
    // short here.
    std::string pass(reinterpret_cast<const char *>(pw.data), pw.size);
    std::string friendly;
    if (!janet_checktype(name, JANET_NIL)) {
        JanetByteView v;
        janet_bytes_view(name, &v.bytes, &v.len);
        friendly.assign(reinterpret_cast<const char *>(v.bytes), static_cast<size_t>(v.len));
    }
    // OpenSSL's defaults: AES-256-CBC under PBKDF2 for the key and certificates,
    // an HMAC-SHA-256 integrity check.
    P12 p12(PKCS12_create(pass.c_str(), friendly.empty() ? nullptr : friendly.c_str(),
                          key.key.get(), cert.get(), ca.get(), 0, 0, 0, 0, 0));
    // Wiped straight after use and ahead of the checks that may return, so that neither path
    // leaves the copy behind.
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!p12)
        return ssl_error_text(err, "[CRYPTO:SSL] could not make PKCS#12");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_PKCS12_bio(bio.get(), p12.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not write PKCS#12");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// Checks the password, takes the file apart and converts the parts to PEM. Parts that are absent
// become nil, or an empty array for the chain, and are not errors.
bool parse_pkcs12(Bytes der, Password pw, Janet *out, ErrorText &err) {
    if (der.size > static_cast<std::size_t>(LONG_MAX))
        return err.set("[CRYPTO:PARSE] could not parse PKCS#12");
    const unsigned char *p = der.data;
    P12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size)));
    talvo::jsec::ssl_error_clear();
    if (!p12)
        return err.set("[CRYPTO:PARSE] could not parse PKCS#12");
    std::string pass(reinterpret_cast<const char *>(pw.data), pw.size);
    // The integrity code is checked separately from the parsing so that a wrong password gets a
    // message of its own. A file without such a code skips the test, and a wrong password then
    // shows up as a parse failure, if at all.
    bool mac_ok = PKCS12_mac_present(p12.get()) != 1 ||
                  PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())) == 1;
    EVP_PKEY *k = nullptr;
    X509 *c = nullptr;
    STACK_OF(X509) *ca = nullptr;
    bool parsed = mac_ok && PKCS12_parse(p12.get(), pass.c_str(), &k, &c, &ca) == 1;
    OPENSSL_cleanse(pass.data(), pass.size());
    // The three results are put under owners before the first return, so that each exit below
    // frees them. Null is fine for all three.
    Pkey key(k);
    Cert cert(c);
    CertStack chain(ca);
    if (!mac_ok) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:PARAM] could not open PKCS#12: wrong password");
    }
    if (!parsed)
        return ssl_error_text(err, "[CRYPTO:PARSE] could not read PKCS#12");
    JanetTable *t = janet_table(4);
    // Reused for each part in turn and set back to nil before the key, so that a file without a
    // key does not repeat the certificate under :key.
    Janet v = janet_wrap_nil();
    if (cert && !talvo::jsec::cert_pem(cert.get(), &v, err, kTag))
        return false;
    janet_table_put(t, janet_ckeywordv("cert"), v);
    v = janet_wrap_nil();
    if (key && !talvo::jsec::private_key_pem(key.get(), &v, err, kTag))
        return false;
    janet_table_put(t, janet_ckeywordv("key"), v);
    v = pem_array(chain.get(), err);
    if (err.is_set())
        return false;
    janet_table_put(t, janet_ckeywordv("chain"), v);
    int len = 0;
    // PKCS12_parse stores the friendly name as the alias of the certificate, so there is none to
    // read without a certificate. The pointer belongs to the certificate, and the string made from
    // it is a copy.
    const unsigned char *alias = cert ? X509_alias_get0(cert.get(), &len) : nullptr;
    janet_table_put(t, janet_ckeywordv("friendly-name"),
                    alias ? janet_stringv(alias, len) : janet_wrap_nil());
    *out = janet_wrap_table(t);
    return true;
}

} // namespace

TALVO_FN(cfun_jsec_crypto_generate_csr, "(crypto/generate-csr priv-pem opts)",
         "A certificate signing request for the key, as PEM, signed with it. `opts` names "
         "the subject (:common-name :country :state :locality :organization "
         ":organizational-unit :email), :san (an array such as [\"DNS:example.com\" "
         "\"IP:127.0.0.1\"]; also EMAIL: and URI:) and :digest (default :sha256; Ed25519 "
         "keys take none).") {
    janet_fixarity(argc, 2);
    Bytes pem = data_arg(argv, 0, "key");
    // One slot for each name in kCsrKeys, in the same order; a longer list needs a larger array.
    Janet opt[9];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kCsrKeys, opt);
    // The option types are checked here because generate_csr works with live OpenSSL handles and
    // reads the values without testing them again. The digest further down is checked for the same
    // reason, as the worker unwraps it directly.
    for (int i = 0; i < kCsrFieldCount; i++)
        talvo::jsec::check_name_arg(opt[i], kTag, kCsrKeys[i]);
    talvo::jsec::check_san_arg(opt[7], kTag);
    if (!janet_checktype(opt[8], JANET_NIL))
        talvo::jsec::keyword_arg(opt, 8, kTag, "digest");
    return talvo::result_or_raise(generate_csr, pem, opt);
}

TALVO_FN(cfun_jsec_crypto_parse_csr, "(crypto/parse-csr pem)",
         "Reads a certificate signing request (PEM or DER) into a table: :subject (as "
         "`cert/parse` gives names), :key-type, :key-bits and :signature-valid.") {
    janet_fixarity(argc, 1);
    Bytes in = data_arg(argv, 0, "request");
    return talvo::result_or_raise(parse_csr, in);
}

TALVO_FN(cfun_jsec_crypto_cms_sign, "(crypto/cms-sign cert-pem key-pem data &opt opts)",
         "Signs `data` as CMS SignedData (DER) with the certificate and its key; the "
         "signer's certificate travels with it. With :detached true in `opts` the content "
         "is left out.") {
    janet_arity(argc, 3, 4);
    Bytes cert = data_arg(argv, 0, "certificate");
    Bytes key = data_arg(argv, 1, "key");
    Bytes data = data_arg(argv, 2, "data");
    constexpr const char *kKeys[] = {"detached"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, 3, kTag, kModule, kKeys, opt);
    return talvo::result_or_raise(cms_sign, cert, key, data, janet_truthy(opt[0]));
}

TALVO_FN(cfun_jsec_crypto_cms_verify, "(crypto/cms-verify der &opt trusted-pem detached-data)",
         "Checks CMS SignedData: the signatures, and the signers' certificates up to "
         "`trusted-pem` (one or more PEM certificates, or an array of them; the system's "
         "trust store when nil). Returns {:valid true :content bytes :signers [pem ...]}, "
         "or {:valid false :error text} without the content. `detached-data` is the "
         "content of a detached signature.") {
    janet_arity(argc, 1, 3);
    Bytes der = data_arg(argv, 0, "CMS data");
    Janet trusted = argc > 1 ? argv[1] : janet_wrap_nil();
    // nil is let through without a check, since for cms_verify it means the system's trust store
    // and not an empty list.
    if (!janet_checktype(trusted, JANET_NIL))
        check_cert_list(trusted, "trusted");
    JanetByteView detached{};
    // Absence is passed on as a null pointer, so that empty detached content, a valid case, is
    // told apart from none.
    bool has_detached = argc > 2 && talvo::jsec::opt_bytes(argv[2], &detached, kTag, "detached");
    return talvo::result_or_raise(cms_verify, der, trusted, has_detached ? &detached : nullptr);
}

TALVO_FN(cfun_jsec_crypto_cms_encrypt, "(crypto/cms-encrypt data certs &opt opts)",
         "Encrypts `data` as CMS EnvelopedData (DER) to every certificate of `certs` (PEM "
         "text holding one or more, or an array of them). :cipher in `opts` is "
         ":aes-256-cbc (default), :aes-192-cbc, :aes-128-cbc or :3des.") {
    janet_arity(argc, 2, 3);
    Bytes data = data_arg(argv, 0, "data");
    check_cert_list(argv[1], "certs");
    constexpr const char *kKeys[] = {"cipher"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, opt);
    // Resolved before the worker starts, because an unknown name panics.
    const EVP_CIPHER *cipher = cms_cipher(opt[0]);
    return talvo::result_or_raise(cms_encrypt, data, argv[1], cipher);
}

TALVO_FN(cfun_jsec_crypto_cms_decrypt, "(crypto/cms-decrypt der cert-pem key-pem)",
         "The content of CMS EnvelopedData, opened with a recipient's certificate and key.") {
    janet_fixarity(argc, 3);
    Bytes der = data_arg(argv, 0, "CMS data");
    Bytes cert = data_arg(argv, 1, "certificate");
    Bytes key = data_arg(argv, 2, "key");
    return talvo::result_or_raise(cms_decrypt, der, cert, key);
}

TALVO_FN(cfun_jsec_crypto_cms_certs_only, "(crypto/cms-certs-only certs)",
         "A certificates-only CMS SignedData (DER) carrying `certs` (PEM text holding one "
         "or more, or an array of them).") {
    janet_fixarity(argc, 1);
    check_cert_list(argv[0], "certs");
    return talvo::result_or_raise(cms_certs_only, argv[0]);
}

TALVO_FN(cfun_jsec_crypto_cms_get_certs, "(crypto/cms-get-certs der)",
         "The certificates CMS data carries, as an array of PEM.") {
    janet_fixarity(argc, 1);
    Bytes der = data_arg(argv, 0, "CMS data");
    return talvo::result_or_raise(cms_get_certs, der);
}

TALVO_FN(cfun_jsec_crypto_create_pkcs12, "(crypto/create-pkcs12 cert-pem key-pem opts)",
         "A PKCS#12 file (DER) holding the certificate, its key and :chain (PEM "
         "certificates), protected by :password (required), with an optional "
         ":friendly-name.") {
    janet_fixarity(argc, 3);
    Bytes cert = data_arg(argv, 0, "certificate");
    Bytes key = data_arg(argv, 1, "key");
    constexpr const char *kKeys[] = {"password", "chain", "friendly-name"};
    Janet opt[3];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, opt);
    Password pw = password_of(opt[0]);
    // Covers both a missing and an empty password. It also makes sure that the search for NUL
    // bytes below has a valid pointer and at least one byte.
    if (!pw.given || pw.size == 0)
        janet_panic("[CRYPTO:PARAM] create-pkcs12 needs a non-empty :password");
    // The password is later handed over as a C string, which ends at the first NUL. Without this
    // test the file would be protected by a shorter password than the caller chose.
    if (std::memchr(pw.data, 0, pw.size) != nullptr)
        janet_panic("[CRYPTO:PARAM] password must not hold NUL bytes");
    if (!janet_checktype(opt[1], JANET_NIL))
        check_cert_list(opt[1], "chain");
    talvo::jsec::check_name_arg(opt[2], kTag, "friendly-name");
    return talvo::result_or_raise(create_pkcs12, cert, key, pw, opt[1], opt[2]);
}

TALVO_FN(cfun_jsec_crypto_parse_pkcs12, "(crypto/parse-pkcs12 data password)",
         "Opens a PKCS#12 file (DER) and returns {:cert pem :key pem :chain [pem ...] "
         ":friendly-name s}; a wrong password is an error.") {
    janet_fixarity(argc, 2);
    Bytes der = data_arg(argv, 0, "PKCS#12 data");
    Password pw = password_of(argv[1]);
    // Unlike creation, an empty password is allowed here, since files made elsewhere may have one.
    if (!pw.given)
        janet_panic("[CRYPTO:PARAM] parse-pkcs12 needs a password");
    if (std::memchr(pw.data, 0, pw.size) != nullptr)
        janet_panic("[CRYPTO:PARAM] password must not hold NUL bytes");
    return talvo::result_or_raise(parse_pkcs12, der, pw);
}

// --- EC point arithmetic ---------------------------------------------------------

namespace {

using Group = std::unique_ptr<EC_GROUP, talvo::jsec::Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, talvo::jsec::Deleter<EC_POINT_free>>;
using BnCtx = std::unique_ptr<BN_CTX, talvo::jsec::Deleter<BN_CTX_free>>;
using SecretBn = std::unique_ptr<BIGNUM, talvo::jsec::Deleter<BN_clear_free>>;
using talvo::jsec::Bignum;

// A curve given as :p-256, :p-384, :p-521 or :secp256k1, or by an OpenSSL name
// (prime256v1, secp384r1, P-256 ...) as a keyword or string.
int curve_arg(const Janet *argv, int32_t n) {
    // Both types share Janet's string layout, which is why janet_unwrap_string is used for
    // keywords as well below.
    if (!janet_checktypes(argv[n], JANET_TFLAG_KEYWORD | JANET_TFLAG_STRING))
        janet_panicf("[CRYPTO:PARAM] curve must be a keyword or a string, got %t", argv[n]);
    const char *name = reinterpret_cast<const char *>(janet_unwrap_string(argv[n]));
    std::string_view v(name);
    int nid = NID_undef;
    // Lower-case names are matched here because OpenSSL's own table spells them P-256 and so on.
    // The name secp256k1 needs no entry, since it is already a short name that OpenSSL knows.
    if (v == "p-256")
        nid = NID_X9_62_prime256v1;
    else if (v == "p-384")
        nid = NID_secp384r1;
    else if (v == "p-521")
        nid = NID_secp521r1;
    else if (std::strlen(name) ==
             static_cast<size_t>(janet_string_length(janet_unwrap_string(argv[n]))))
        nid = EC_curve_nist2nid(name) != NID_undef ? EC_curve_nist2nid(name) : OBJ_sn2nid(name);
    if (nid == NID_undef) {
        talvo::jsec::ssl_error_clear();
        janet_panicf("[CRYPTO:CONFIG] unknown curve: %v", argv[n]);
    }
    return nid;
}

// Bundles what the point functions share: the group, a scratch context for big-number work, and
// the widths for output. open_curve must succeed before the other fields mean anything.
struct Curve {
    Group group;
    BnCtx ctx;
    int field_bytes = 0;
    int order_bytes = 0;
};

// curve_arg accepts any short name OpenSSL knows, including those of objects that are not curves.
// Such a number fails here, when no group can be built from it.
bool open_curve(int nid, Curve &c, ErrorText &err) {
    c.group.reset(EC_GROUP_new_by_curve_name(nid));
    c.ctx.reset(BN_CTX_new());
    if (!c.group || !c.ctx) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:CONFIG] unknown curve");
    }
    // Rounds bits up to whole bytes: 256 gives 32, and for P-521 (521 + 7) / 8 gives 66. The field
    // size sets the width of coordinates and the order that of scalars, which need not be equal on
    // every curve.
    c.field_bytes = (EC_GROUP_get_degree(c.group.get()) + 7) / 8;
    c.order_bytes = (EC_GROUP_order_bits(c.group.get()) + 7) / 8;
    return true;
}

// A point given as {:x bytes :y bytes}, big-endian. Checked beforehand.
void check_point_arg(Janet value, const char *what) {
    // Like check_cert_list, this panics on behalf of a worker that cannot. It accepts a table or a
    // struct, and checks that both coordinates are bytes but not their length or value.
    const JanetKV *kvs = nullptr;
    int32_t len = 0, cap = 0;
    if (!janet_dictionary_view(value, &kvs, &len, &cap))
        janet_panicf("[CRYPTO:PARAM] %s must be a table {:x bytes :y bytes}, got %t", what, value);
    for (const char *k : {"x", "y"}) {
        Janet v = janet_dictionary_get(kvs, cap, janet_ckeywordv(k));
        if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
            janet_panicf("[CRYPTO:PARAM] %s must have :%s as bytes", what, k);
    }
}

// Reads bytes as a big-endian unsigned number, so leading zeros make no difference and empty input
// is zero. The type must have been checked before, because the view's result is not tested.
Bignum bn_of(Janet bytes) {
    JanetByteView v;
    janet_bytes_view(bytes, &v.bytes, &v.len);
    return Bignum(BN_bin2bn(v.bytes, v.len, nullptr));
}

// Rebuilds a point from its two coordinates. The point at infinity has none, so it cannot be
// passed in this way.
bool read_point(Curve &c, Janet value, Point &out, ErrorText &err) {
    const JanetKV *kvs = nullptr;
    int32_t len = 0, cap = 0;
    janet_dictionary_view(value, &kvs, &len, &cap);
    Bignum x = bn_of(janet_dictionary_get(kvs, cap, janet_ckeywordv("x")));
    Bignum y = bn_of(janet_dictionary_get(kvs, cap, janet_ckeywordv("y")));
    out.reset(EC_POINT_new(c.group.get()));
    if (!x || !y || !out)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    // Setting the coordinates checks that the point is on the curve: arithmetic
    // on a point off it can leak a secret scalar.
    if (EC_POINT_set_affine_coordinates(c.group.get(), out.get(), x.get(), y.get(), c.ctx.get()) !=
        1) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:PARAM] point is not on the curve");
    }
    return true;
}

// Pads with zeros on the left to a fixed width, so the value 5 on P-256 becomes 31 zero bytes and
// a 5. Callers pick a width that holds the largest possible value; a plain conversion would drop
// leading zeros and give strings of varying length.
Janet padded(const BIGNUM *bn, int width) {
    uint8_t *s = janet_string_begin(width);
    BN_bn2binpad(bn, s, width);
    return janet_wrap_string(janet_string_end(s));
}

// The common last step of the functions that return a point. Infinity is refused first because it
// has no affine coordinates to write.
bool point_table(Curve &c, const EC_POINT *p, Janet *out, ErrorText &err) {
    if (EC_POINT_is_at_infinity(c.group.get(), p) == 1)
        return err.set("[CRYPTO:PARAM] the point at infinity has no coordinates");
    Bignum x(BN_new()), y(BN_new());
    if (!x || !y ||
        EC_POINT_get_affine_coordinates(c.group.get(), p, x.get(), y.get(), c.ctx.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not read point");
    JanetTable *t = janet_table(2);
    janet_table_put(t, janet_ckeywordv("x"), padded(x.get(), c.field_bytes));
    janet_table_put(t, janet_ckeywordv("y"), padded(y.get(), c.field_bytes));
    *out = janet_wrap_table(t);
    return true;
}

bool ec_scalar(int nid, Janet *out, ErrorText &err) {
    Curve c;
    if (!open_curve(nid, c, err))
        return false;
    // Allocated from OpenSSL's secure heap where one is set up, and wiped when freed through
    // SecretBn.
    SecretBn k(BN_secure_new());
    const BIGNUM *order = EC_GROUP_get0_order(c.group.get());
    // A scalar in [1, order - 1].
    do {
        // The range call draws from 0 to order - 1, so zero is the one value to reject, and the
        // loop draws again. The null test sits inside the loop's condition, so it comes before the
        // first use.
        if (!k || BN_priv_rand_range(k.get(), order) != 1)
            return ssl_error_text(err, "[CRYPTO:SSL] random scalar failed");
    } while (BN_is_zero(k.get()));
    *out = padded(k.get(), c.order_bytes);
    return true;
}

// The scalar is taken as it comes, with no range check: a larger one acts like its remainder
// modulo the order. Zero or a multiple of the order leads to infinity, which point_table reports
// as an error.
bool ec_mul(int nid, Bytes scalar, Janet point, Janet *out, ErrorText &err) {
    Curve c;
    if (!open_curve(nid, c, err))
        return false;
    SecretBn k(BN_secure_new());
    if (!k || !BN_bin2bn(scalar.data, static_cast<int>(scalar.size), k.get()))
        return err.set("[CRYPTO:RESOURCE] out of memory");
    // p stays null when no point was given, and that is what selects the generator below.
    Point p, r(EC_POINT_new(c.group.get()));
    if (!r)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    if (!janet_checktype(point, JANET_NIL) && !read_point(c, point, p, err))
        return false;
    // EC_POINT_mul has separate places for a scalar of the generator and for a scalar with a
    // point. The third argument is the generator's, the last pair before the context belongs to
    // the given point, and the unused one is null.
    int ok = p ? EC_POINT_mul(c.group.get(), r.get(), nullptr, p.get(), k.get(), c.ctx.get())
               : EC_POINT_mul(c.group.get(), r.get(), k.get(), nullptr, nullptr, c.ctx.get());
    if (ok != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] point multiplication failed");
    return point_table(c, r.get(), out, err);
}

// Adding a point to itself works as doubling. Adding a point to its mirror image, with the same x
// and the opposite y, gives infinity and ends in point_table's error.
bool ec_add(int nid, Janet a, Janet b, Janet *out, ErrorText &err) {
    Curve c;
    Point p, q;
    if (!open_curve(nid, c, err) || !read_point(c, a, p, err) || !read_point(c, b, q, err))
        return false;
    Point r(EC_POINT_new(c.group.get()));
    if (!r || EC_POINT_add(c.group.get(), r.get(), p.get(), q.get(), c.ctx.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] point addition failed");
    return point_table(c, r.get(), out, err);
}

bool ec_to_bytes(int nid, Janet point, bool compressed, Janet *out, ErrorText &err) {
    Curve c;
    Point p;
    if (!open_curve(nid, c, err) || !read_point(c, point, p, err))
        return false;
    point_conversion_form_t form =
        compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    // With no buffer the call returns the size needed. On P-256 that is 65 bytes uncompressed (a
    // prefix byte and two coordinates of 32) and 33 compressed.
    size_t n = EC_POINT_point2oct(c.group.get(), p.get(), form, nullptr, 0, c.ctx.get());
    std::vector<unsigned char> buf(n);
    // A size of 0 means the first call failed, and it is tested before the second call is made
    // with an empty buffer.
    if (n == 0 || EC_POINT_point2oct(c.group.get(), p.get(), form, buf.data(), n, c.ctx.get()) != n)
        return ssl_error_text(err, "[CRYPTO:SSL] could not encode point");
    *out = janet_stringv(buf.data(), static_cast<int32_t>(n));
    return true;
}

bool ec_from_bytes(int nid, Bytes in, Janet *out, ErrorText &err) {
    Curve c;
    if (!open_curve(nid, c, err))
        return false;
    Point p(EC_POINT_new(c.group.get()));
    if (!p)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    // The decoder reads the form from the first byte, works out y for a compressed point, and
    // refuses bytes that do not fit the curve. The encoding of infinity is a valid one and gets
    // past this call, but point_table then refuses it.
    if (EC_POINT_oct2point(c.group.get(), p.get(), in.data, in.size, c.ctx.get()) != 1) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:PARAM] bytes are not a point on the curve");
    }
    return point_table(c, p.get(), out, err);
}

} // namespace

TALVO_FN(cfun_jsec_crypto_ec_generate_scalar, "(crypto/ec-generate-scalar curve)",
         "A random scalar from 1 to the curve's order minus 1, as big-endian bytes as long as "
         "the order. `curve` is :p-256, :p-384, :p-521 or :secp256k1, or an OpenSSL curve "
         "name.") {
    janet_fixarity(argc, 1);
    int nid = curve_arg(argv, 0);
    return talvo::result_or_raise(ec_scalar, nid);
}

TALVO_FN(cfun_jsec_crypto_ec_point_mul, "(crypto/ec-point-mul curve scalar &opt point)",
         "`scalar` (big-endian bytes) times `point` ({:x bytes :y bytes}, the curve's "
         "generator when nil), as a table {:x :y} of big-endian coordinates as long as the "
         "field. Points off the curve and a result at infinity are errors.") {
    janet_arity(argc, 2, 3);
    int nid = curve_arg(argv, 0);
    Bytes scalar = data_arg(argv, 1, "scalar");
    Janet point = argc > 2 ? argv[2] : janet_wrap_nil();
    // nil is passed on untouched, since ec_mul takes it to mean the generator.
    if (!janet_checktype(point, JANET_NIL))
        check_point_arg(point, "point");
    return talvo::result_or_raise(ec_mul, nid, scalar, point);
}

TALVO_FN(cfun_jsec_crypto_ec_point_add, "(crypto/ec-point-add curve p1 p2)",
         "The sum of two points of the curve, as a table {:x :y}.") {
    janet_fixarity(argc, 3);
    int nid = curve_arg(argv, 0);
    // Each point is checked under its own name, so that the message says which of the two was
    // wrong. This must happen before ec_add, which opens the curve and reads both without further
    // type tests.
    check_point_arg(argv[1], "p1");
    check_point_arg(argv[2], "p2");
    return talvo::result_or_raise(ec_add, nid, argv[1], argv[2]);
}

TALVO_FN(cfun_jsec_crypto_ec_point_to_bytes, "(crypto/ec-point-to-bytes curve point &opt opts)",
         "A point in SEC1 encoding: uncompressed (04 x y), or compressed (02 or 03 and x) "
         "with :compressed true in `opts`.") {
    janet_arity(argc, 2, 3);
    int nid = curve_arg(argv, 0);
    check_point_arg(argv[1], "point");
    constexpr const char *kKeys[] = {"compressed"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, opt);
    return talvo::result_or_raise(ec_to_bytes, nid, argv[1], janet_truthy(opt[0]));
}

TALVO_FN(cfun_jsec_crypto_ec_point_from_bytes, "(crypto/ec-point-from-bytes curve bytes)",
         "The point of a SEC1 encoding (compressed or not), as a table {:x :y}; bytes that "
         "are no point of the curve are an error.") {
    janet_fixarity(argc, 2);
    int nid = curve_arg(argv, 0);
    Bytes in = data_arg(argv, 1, "bytes");
    return talvo::result_or_raise(ec_from_bytes, nid, in);
}

// Called by Janet when the module is loaded, with the environment table to fill. A function
// defined above is invisible to Janet code until it has a row here.
extern "C" void janet_module_entry_jsec_47_crypto(JanetTable *env) {
    // The array has no separate count, so JANET_REG_END must stay the last entry; registration
    // reads rows until it meets that marker.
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
        TALVO_REG("encrypt", cfun_jsec_crypto_encrypt),
        TALVO_REG("decrypt", cfun_jsec_crypto_decrypt),
        TALVO_REG("generate-nonce", cfun_jsec_crypto_generate_nonce),
        TALVO_REG("cipher-info", cfun_jsec_crypto_cipher_info),
        TALVO_REG("ecdh-derive", cfun_jsec_crypto_ecdh_derive),
        TALVO_REG("hkdf", cfun_jsec_crypto_hkdf),
        TALVO_REG("pbkdf2", cfun_jsec_crypto_pbkdf2),
        TALVO_REG("rsa-encrypt", cfun_jsec_crypto_rsa_encrypt),
        TALVO_REG("rsa-decrypt", cfun_jsec_crypto_rsa_decrypt),
        TALVO_REG("rsa-max-plaintext", cfun_jsec_crypto_rsa_max_plaintext),
        TALVO_REG("generate-csr", cfun_jsec_crypto_generate_csr),
        TALVO_REG("parse-csr", cfun_jsec_crypto_parse_csr),
        TALVO_REG("cms-sign", cfun_jsec_crypto_cms_sign),
        TALVO_REG("cms-verify", cfun_jsec_crypto_cms_verify),
        TALVO_REG("cms-encrypt", cfun_jsec_crypto_cms_encrypt),
        TALVO_REG("cms-decrypt", cfun_jsec_crypto_cms_decrypt),
        TALVO_REG("cms-certs-only", cfun_jsec_crypto_cms_certs_only),
        TALVO_REG("cms-get-certs", cfun_jsec_crypto_cms_get_certs),
        TALVO_REG("create-pkcs12", cfun_jsec_crypto_create_pkcs12),
        TALVO_REG("parse-pkcs12", cfun_jsec_crypto_parse_pkcs12),
        TALVO_REG("ec-generate-scalar", cfun_jsec_crypto_ec_generate_scalar),
        TALVO_REG("ec-point-mul", cfun_jsec_crypto_ec_point_mul),
        TALVO_REG("ec-point-add", cfun_jsec_crypto_ec_point_add),
        TALVO_REG("ec-point-to-bytes", cfun_jsec_crypto_ec_point_to_bytes),
        TALVO_REG("ec-point-from-bytes", cfun_jsec_crypto_ec_point_from_bytes),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "jsec/crypto", regs);
}
