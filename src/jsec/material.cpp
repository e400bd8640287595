/*
 * Turns key and certificate bytes into OpenSSL objects and back into Janet strings. Input is
 * sorted into PEM or DER by its marker; load_key then tries the key cache, a private key and,
 * where allowed, a public key, in that order. One PasswordState per load lets the error text say
 * whether a password was asked for. Output goes through a memory BIO whose bytes bio_string copies
 * out. Errors of failed parse attempts are cleared from OpenSSL's queue so that they do not
 * surface in later calls.
 */
#include "jsec/material.h"

#include "jsec/key_cache.h"
#include "jsec/ssl_error.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <string_view>

namespace talvo::jsec {

namespace {

// The password callback of every key read: it never prompts, and records that
// the key asked for a password (so the key is encrypted).
struct PasswordState {
    const Password *pw;
    bool asked;
};

// The request is recorded first, so even a refused one marks the key as encrypted. A password that
// does not fit into size bytes is refused with -1 instead of being cut: 1100 bytes against a
// 1024-byte buffer fail the read. The result is a length, so buf needs no closing NUL.
int password_cb(char *buf, int size, int, void *u) {
    auto *state = static_cast<PasswordState *>(u);
    state->asked = true;
    if (!state->pw->given || size < 0 || state->pw->size > static_cast<std::size_t>(size))
        return -1;
    std::memcpy(buf, state->pw->data, state->pw->size);
    return static_cast<int>(state->pw->size);
}

// DER is tried in two steps: d2i_AutoPrivateKey takes the unencrypted forms, and what it rejects
// is tried as encrypted PKCS#8, where the password callback comes in. The caller owns the key;
// null means that nothing parsed or that decryption failed.
EVP_PKEY *read_private(Bytes in, bool pem, PasswordState *state) {
    if (pem) {
        Bio bio = read_bio(in);
        return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, password_cb, state) : nullptr;
    }
    // d2i functions move the pointer they are given past what they read, so they get a copy.
    const unsigned char *p = in.data;
    if (EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(in.size)))
        return key;
    ssl_error_clear();
    Bio bio = read_bio(in);
    return bio ? d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, password_cb, state) : nullptr;
}

EVP_PKEY *read_public(Bytes in, bool pem) {
    if (pem) {
        Bio bio = read_bio(in);
        return bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr) : nullptr;
    }
    const unsigned char *p = in.data;
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(in.size));
}

bool write_failed(ErrorText &err, const char *tag, const char *what) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "[%s:SSL] could not write %s", tag, what);
    return ssl_error_text(err, prefix);
}

} // namespace

int no_password(char *, int, int, void *) {
    return -1;
}

bool looks_like_pem(Bytes in) {
    std::string_view text(reinterpret_cast<const char *>(in.data), in.size);
    return text.find("-----BEGIN") != std::string_view::npos;
}

Bio read_bio(Bytes in) {
    // BIO_new_mem_buf takes an int length and measures the data with strlen when it is negative,
    // so a size beyond INT_MAX must not reach the cast.
    if (in.size > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    // An empty input still needs a BIO: BIO_new_mem_buf takes no null pointer.
    static const unsigned char empty = 0;
    return Bio(BIO_new_mem_buf(in.size ? in.data : &empty, static_cast<int>(in.size)));
}

// Take an encrypted PEM key without a password that the cache does not hold: the callback sets
// asked and returns -1, the public try is skipped, and the error says that a password is required.
// A password given for an unencrypted key goes unused, though it bypasses the cache. After a
// failed read out.key is null while out.encrypted still tells what was met.
bool load_key(Bytes in, Accept accept, Encoding encoding, const Password &pw, LoadedKey &out,
              ErrorText &err, const char *tag) {
    bool pem = looks_like_pem(in);
    if (!pem && encoding == Encoding::pem)
        return err.set("[%s:PARSE] key is not PEM", tag);
    // PEM read without a password is what the cache holds; a public key found
    // there does not answer for a private one, which is read (and refused) anew.
    bool cacheable = pem && !pw.given;
    if (cacheable) {
        bool is_private = false;
        out.key.reset(key_cache::find(in, &is_private));
        if (out.key && (is_private || accept == Accept::public_or_private)) {
            out.is_private = is_private;
            out.encrypted = false;
            return true;
        }
        out.key.reset();
    }
    PasswordState state{&pw, false};
    out.key.reset(read_private(in, pem, &state));
    out.encrypted = state.asked;
    out.is_private = out.key != nullptr;
    // A password request shows that the input is a private key, so the public try is skipped and
    // the message stays about the password.
    if (!out.key && !state.asked && accept == Accept::public_or_private) {
        ssl_error_clear();
        out.key.reset(read_public(in, pem));
    }
    // Even a successful load may have failed tries behind it, as when a public key was first read
    // as a private one.
    ssl_error_clear();
    if (out.key && cacheable && !state.asked)
        key_cache::keep(in, out.key.get(), out.is_private);
    if (out.key)
        return true;
    if (state.asked && !pw.given)
        return err.set("[%s:PARAM] private key is encrypted: a password is required", tag);
    if (state.asked)
        return err.set("[%s:PARAM] could not decrypt private key: wrong password", tag);
    return err.set(accept == Accept::private_only ? "[%s:PARSE] could not parse private key"
                                                  : "[%s:PARSE] could not parse key",
                   tag);
}

Md fetch_digest(const uint8_t *name) {
    Md md(EVP_MD_fetch(nullptr, reinterpret_cast<const char *>(name), nullptr));
    ssl_error_clear();
    return md;
}

// janet_stringv copies, so the BIO may be freed as soon as this returns. It must be a memory BIO,
// since the bytes are taken straight from its buffer.
Janet bio_string(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return janet_stringv(reinterpret_cast<const uint8_t *>(data), static_cast<int32_t>(n));
}

Bio secret_bio() {
    return Bio(BIO_new(BIO_s_secmem()));
}

bool private_key_pem(EVP_PKEY *key, Janet *out, ErrorText &err, const char *tag) {
    Bio bio = secret_bio();
    if (!bio ||
        !PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return write_failed(err, tag, "private key");
    *out = bio_string(bio.get());
    return true;
}

bool encrypted_private_key(EVP_PKEY *key, const EVP_CIPHER *cipher, const Password &pw, bool der,
                           Janet *out, ErrorText &err, const char *tag) {
    if (pw.size > static_cast<std::size_t>(INT_MAX))
        return err.set("[%s:PARAM] password is too long", tag);
    // An empty password protects nothing.
    if (!pw.given || pw.size == 0)
        return err.set("[%s:PARAM] password must not be empty", tag);
    Bio bio = secret_bio();
    // OpenSSL's writers take a non-const char pointer and an int length, hence the casts and the
    // INT_MAX check above. The password is passed directly, so no callback is needed and nothing
    // prompts.
    auto *pass = reinterpret_cast<char *>(const_cast<unsigned char *>(pw.data));
    int len = static_cast<int>(pw.size);
    int ok = bio && (der ? i2d_PKCS8PrivateKey_bio(bio.get(), key, cipher, pass, len, nullptr,
                                                   nullptr)
                         : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, pass, len,
                                                         nullptr, nullptr));
    if (!ok)
        return write_failed(err, tag, "private key");
    *out = bio_string(bio.get());
    return true;
}

bool write_key(EVP_PKEY *key, bool is_private, KeyFormat format, const Password &pw, Janet *out,
               ErrorText &err, const char *tag) {
    bool der = format == KeyFormat::der || format == KeyFormat::pkcs8_der;
    if (pw.given && !is_private)
        return err.set("[%s:PARAM] a public key is not encrypted: convert it without :password",
                       tag);
    if (pw.given && format == KeyFormat::der)
        return err.set("[%s:PARAM] :der cannot be encrypted: use :pkcs8-der or :pkcs8 with a "
                       "password",
                       tag);
    // Only private keys in a PKCS#8 format get this far with a password: :pem and :pkcs8 give PEM,
    // :pkcs8-der gives DER. An empty password is refused by encrypted_private_key instead of
    // falling through to plain output.
    if (pw.given)
        return encrypted_private_key(key, EVP_aes_256_cbc(), pw, der, out, err, tag);
    Bio bio = is_private ? secret_bio() : Bio(BIO_new(BIO_s_mem()));
    int ok = 0;
    if (!bio)
        ok = 0;
    else if (!is_private)
        ok = der ? i2d_PUBKEY_bio(bio.get(), key) : PEM_write_bio_PUBKEY(bio.get(), key);
    else if (format == KeyFormat::der)
        ok = i2d_PrivateKey_bio(bio.get(), key);
    else if (format == KeyFormat::pkcs8_der)
        ok = i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    if (!ok)
        return write_failed(err, tag, "key");
    *out = bio_string(bio.get());
    return true;
}

bool public_key_pem(EVP_PKEY *key, Janet *out, ErrorText &err, const char *tag) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PUBKEY(bio.get(), key))
        return write_failed(err, tag, "public key");
    *out = bio_string(bio.get());
    return true;
}

bool generate_key(const uint8_t *alg, int rsa_bits, Pkey &out, ErrorText &err, const char *tag) {
    std::string_view name(reinterpret_cast<const char *>(alg));
    EVP_PKEY *key = nullptr;
    if (name == "rsa") {
        // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the int must be
        // cast; for EC it reads a curve name instead.
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits));
    } else if (name == "ed25519") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    } else if (name == "x25519") {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    } else {
        const char *curve = nullptr;
        if (name == "ec-p256" || name == "p256")
            curve = "P-256";
        else if (name == "ec-p384" || name == "p384")
            curve = "P-384";
        else if (name == "ec-p521" || name == "p521")
            curve = "P-521";
        else
            return err.set("[%s:CONFIG] unknown key algorithm: %s", tag, name.data());
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    }
    if (key == nullptr) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "[%s:SSL] key generation failed", tag);
        return ssl_error_text(err, prefix);
    }
    out.reset(key);
    return true;
}

void describe_key(EVP_PKEY *key, JanetTable *into) {
    const char *type = "unknown";
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        type = "rsa";
        break;
    case EVP_PKEY_EC:
        type = "ec";
        break;
    case EVP_PKEY_ED25519:
        type = "ed25519";
        break;
    case EVP_PKEY_X25519:
        type = "x25519";
        break;
    case EVP_PKEY_ED448:
        type = "ed448";
        break;
    case EVP_PKEY_X448:
        type = "x448";
        break;
    default:
        break;
    }
    janet_table_put(into, janet_ckeywordv("type"), janet_ckeywordv(type));
    int bits = EVP_PKEY_get_bits(key);
    if (bits > 0)
        janet_table_put(into, janet_ckeywordv("bits"), janet_wrap_integer(bits));
    char group[80];
    size_t len = 0;
    // DH keys have group names too, so the type is checked first. Two spellings map to one
    // keyword: prime256v1 and P-256 both give :p-256, while a curve such as secp256k1 keeps
    // OpenSSL's name.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
        EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
        std::string_view g(group, len);
        const char *curve = group;
        if (g == "prime256v1" || g == "P-256")
            curve = "p-256";
        else if (g == "secp384r1" || g == "P-384")
            curve = "p-384";
        else if (g == "secp521r1" || g == "P-521")
            curve = "p-521";
        janet_table_put(into, janet_ckeywordv("curve"), janet_ckeywordv(curve));
    }
    ssl_error_clear();
}

// Look at the result before using *md: an X25519 key sets it to SHA-256 and still returns false,
// because that key type only does key exchange.
bool signing_digest(EVP_PKEY *key, const EVP_MD **md) {
    int id = EVP_PKEY_get_base_id(key);
    *md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
    return EVP_PKEY_can_sign(key) == 1;
}

// out is replaced in either case, so a certificate it held before is freed even when parsing
// fails.
bool load_cert(Bytes in, Cert &out, ErrorText &err, const char *tag) {
    out.reset(read_pem_or_der(in, PEM_read_bio_X509, d2i_X509));
    ssl_error_clear();
    if (!out)
        return err.set("[%s:PARSE] could not parse certificate", tag);
    return true;
}

bool cert_pem(X509 *cert, Janet *out, ErrorText &err, const char *tag) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert))
        return write_failed(err, tag, "certificate");
    *out = bio_string(bio.get());
    return true;
}

} // namespace talvo::jsec
