// What the binding files of jsec/crypto share: the module's tag and name, the
// argument readers every file uses, and the registration call of each file,
// which the module's entry (module.cpp) makes in the order listed here.
#pragma once

#include "common/error.h"
#include "jsec/args.h"
#include "jsec/material.h"

#include <janet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace talvo::jsec::crypto {

inline constexpr const char *kTag = "CRYPTO";
inline constexpr const char *kModule = "jsec/crypto";

inline Bytes data_arg(const Janet *argv, int32_t n, const char *what) {
    return bytes_of(bytes_arg(argv, n, kTag, what));
}

// A password argument: nil for none, else a string or buffer.
inline Password password_of(Janet value) {
    JanetByteView view;
    Password pw;
    if (opt_bytes(value, &view, kTag, "password")) {
        pw.data = view.bytes;
        pw.size = static_cast<std::size_t>(view.len);
        pw.given = true;
    }
    return pw;
}

inline bool unknown_digest(ErrorText &err, const uint8_t *alg) {
    return err.set("[CRYPTO:CONFIG] unknown digest algorithm: %s",
                   reinterpret_cast<const char *>(alg));
}

inline bool load(Bytes in, Accept accept, Encoding encoding, const Password &pw, LoadedKey &out,
                 ErrorText &err) {
    return load_key(in, accept, encoding, pw, out, err, kTag);
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

// Memory that held secrets, wiped when it goes.
struct SecretBytes {
    std::vector<unsigned char> v;
    SecretBytes() = default;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
};

// --- certificates as CMS and PKCS#12 take them (cms.cpp) -------------------------

void cert_stack_free(STACK_OF(X509) * sk);
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<cert_stack_free>>;

// Checks, before anything is held, a list of certificates: PEM text (which may
// hold several) or an array or tuple of PEM texts. Raises otherwise.
void check_cert_list(Janet value, const char *what);

// Pushes every certificate of a checked list onto the stack.
bool load_cert_list(Janet value, STACK_OF(X509) * into, ErrorText &err);

// Reads a certificate and its private key, and checks that they belong together.
bool load_cert_and_key(Bytes cert_pem, Bytes key_pem, Cert &cert, LoadedKey &key,
                       ErrorText &err);

// The certificates of a stack as an array of PEM texts (nil with err set).
Janet pem_array(STACK_OF(X509) * certs, ErrorText &err);

} // namespace talvo::jsec::crypto

// The registrations of the module's files, one a subject.
void jsec_crypto_register_digest(JanetTable *env);
void jsec_crypto_register_keys(JanetTable *env);
void jsec_crypto_register_base64(JanetTable *env);
void jsec_crypto_register_cipher(JanetTable *env);
void jsec_crypto_register_kdf(JanetTable *env);
void jsec_crypto_register_rsa(JanetTable *env);
void jsec_crypto_register_csr(JanetTable *env);
void jsec_crypto_register_cms(JanetTable *env);
void jsec_crypto_register_pkcs12(JanetTable *env);
void jsec_crypto_register_ec(JanetTable *env);
