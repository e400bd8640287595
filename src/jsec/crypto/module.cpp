// The jsec/crypto module over OpenSSL: digests, HMAC, random bytes, keys,
// signatures, base64, authenticated encryption, key agreement and derivation,
// RSA encryption, certificate requests, CMS, PKCS#12 and EC point arithmetic.
// Most byte results are strings; keys and certificates travel as PEM. Each
// subject's functions live in a file of their own and are registered here.
#include "jsec/crypto/crypto.h"

#include <janet.h>

extern "C" void janet_module_entry_jsec_47_crypto(JanetTable *env) {
    jsec_crypto_register_digest(env);
    jsec_crypto_register_keys(env);
    jsec_crypto_register_base64(env);
    jsec_crypto_register_cipher(env);
    jsec_crypto_register_kdf(env);
    jsec_crypto_register_rsa(env);
    jsec_crypto_register_csr(env);
    jsec_crypto_register_cms(env);
    jsec_crypto_register_pkcs12(env);
    jsec_crypto_register_ec(env);
}
