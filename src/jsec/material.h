// Keys and certificates as jsec reads and writes them: owning handles, loading
// from PEM or DER (never prompting for a password), PEM and DER output, key
// generation and the description of a key.
//
// These helpers never raise: they fill an ErrorText whose text begins with the
// caller's module tag ("CRYPTO", "CERT") and return false.
#pragma once

#include "common/error.h"

#include <janet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstddef>
#include <memory>

namespace talvo::jsec {

template <auto Free> struct Deleter {
    template <class T> void operator()(T *p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;

struct Bytes {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
};

inline Bytes bytes_of(JanetByteView view) {
    return {view.bytes, static_cast<std::size_t>(view.len)};
}

// True when the bytes hold a PEM block ("-----BEGIN" anywhere).
bool looks_like_pem(Bytes in);

// A read-only memory BIO over the bytes (which must outlive it).
Bio read_bio(Bytes in);

// The password callback of every PEM read that takes no password. Without one
// OpenSSL asks for a pass phrase on the terminal whenever a PEM block carries
// encryption headers, as any hostile input may.
int no_password(char *buf, int size, int rwflag, void *u);

// One object read from the bytes as PEM when they look like it, else as DER;
// nullptr when that does not parse. The caller clears OpenSSL's error queue.
template <class T>
T *read_pem_or_der(Bytes in, T *(*from_pem)(BIO *, T **, pem_password_cb *, void *),
                   T *(*from_der)(T **, const unsigned char **, long)) {
    if (looks_like_pem(in)) {
        Bio bio = read_bio(in);
        return bio ? from_pem(bio.get(), nullptr, no_password, nullptr) : nullptr;
    }
    if (in.size > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char *p = in.data;
    return from_der(nullptr, &p, static_cast<long>(in.size));
}

struct Password {
    const unsigned char *data = nullptr;
    std::size_t size = 0;
    bool given = false;
};

struct LoadedKey {
    Pkey key;
    bool is_private = false;
    // The input was an encrypted private key (known even when loading failed for
    // want of the right password).
    bool encrypted = false;
};

enum class Accept { private_only, public_or_private };
enum class Encoding { pem, pem_or_der };

// Reads the first key of the input: a private key (PKCS#8, encrypted PKCS#8 or
// the traditional forms) or, when `accept` allows, a public key (SPKI). An
// encrypted key is decrypted with `pw`; without one loading fails with the
// "encrypted" flag set.
bool load_key(Bytes in, Accept accept, Encoding encoding, const Password &pw, LoadedKey &out,
              ErrorText &err, const char *tag);

// The fetched digest of a keyword name such as sha256 or sha3-256, or null.
Md fetch_digest(const uint8_t *name);

// The bytes of a memory BIO as a Janet string.
Janet bio_string(BIO *bio);

// A BIO for output that holds secrets: its memory is wiped when freed.
Bio secret_bio();

// Private keys as PKCS#8 PEM, public keys as SPKI PEM.
bool private_key_pem(EVP_PKEY *key, Janet *out, ErrorText &err, const char *tag);
bool public_key_pem(EVP_PKEY *key, Janet *out, ErrorText &err, const char *tag);

// A private key as encrypted PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY in PEM, or DER)
// under the password (given, non-empty) with the cipher; the key is derived with
// PBKDF2, as OpenSSL does by default.
bool encrypted_private_key(EVP_PKEY *key, const EVP_CIPHER *cipher, const Password &pw, bool der,
                           Janet *out, ErrorText &err, const char *tag);

enum class KeyFormat { pem, der, pkcs8, pkcs8_der };

// A key written in a format: a private key as PKCS#8 PEM for :pem and :pkcs8,
// PKCS#8 DER for :pkcs8-der, and for :der in the key type's traditional DER
// where it has one (PKCS#1, SEC1), PKCS#8 DER otherwise; a public key as SPKI,
// PEM for :pem and :pkcs8, DER otherwise. With a password (given, non-empty) the
// PKCS#8 forms are encrypted with AES-256-CBC; for :der and for public keys,
// which cannot be, a password is an error rather than something left out.
bool write_key(EVP_PKEY *key, bool is_private, KeyFormat format, const Password &pw, Janet *out,
               ErrorText &err, const char *tag);

// Makes a key for a keyword algorithm name (rsa, ed25519, x25519, ec-p256 or p256,
// ec-p384 or p384, ec-p521 or p521); `rsa_bits` is used for RSA only.
bool generate_key(const uint8_t *alg, int rsa_bits, Pkey &out, ErrorText &err, const char *tag);

// The key's :type, :bits and (for EC keys) :curve, put into the table.
void describe_key(EVP_PKEY *key, JanetTable *into);

// The digest a signature with this key uses: null for Ed25519 and Ed448 (which
// hash by themselves), SHA-256 otherwise. False for keys that cannot sign.
bool signing_digest(EVP_PKEY *key, const EVP_MD **md);

// Reads the first certificate of PEM or DER input.
bool load_cert(Bytes in, Cert &out, ErrorText &err, const char *tag);

bool cert_pem(X509 *cert, Janet *out, ErrorText &err, const char *tag);

} // namespace talvo::jsec
