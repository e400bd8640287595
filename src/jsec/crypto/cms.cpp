// jsec/crypto: CMS signing, verification, encryption and certificate bags.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_util.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string_view>

namespace {

using talvo::ErrorText;
using talvo::jsec::Accept;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::Cert;
using talvo::jsec::Encoding;
using talvo::jsec::LoadedKey;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

// Compares the public key in the certificate with the one belonging to key. A mismatch leaves
// entries in OpenSSL's error queue, which are cleared in favour of the fixed text.
bool key_matches(X509 *cert, EVP_PKEY *key, ErrorText &err) {
    if (X509_check_private_key(cert, key) == 1)
        return true;
    talvo::jsec::ssl_error_clear();
    return err.set("[CRYPTO:PARAM] private key does not match the certificate");
}

} // namespace

namespace talvo::jsec::crypto {

// Frees the certificates as well as the stack, so it suits a stack that owns its references. The
// signers stack in cms_verify borrows its certificates and must not come here.
void cert_stack_free(STACK_OF(X509) * sk) {
    sk_X509_pop_free(sk, X509_free);
}

// The raising half of reading a certificate list: it checks types and holds nothing. Run it before
// load_cert_list, which does not check them again. The PEM itself is not looked at, and an empty
// array passes.
void check_cert_list(Janet value, const char *what) {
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

// The half that does the OpenSSL work and reports through err. It relies on check_cert_list having
// accepted value, which is why the results of the view calls are not tested. On failure, into may
// already hold certificates from earlier items; it still belongs to the caller.
bool load_cert_list(Janet value, STACK_OF(X509) * into, ErrorText &err) {
    // A single text is treated as an array of one, so the loop below serves both forms.
    const Janet *items = &value;
    int32_t n = 1;
    if (!janet_checktypes(value, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        janet_indexed_view(value, &items, &n);
    for (int32_t i = 0; i < n; i++) {
        JanetByteView view;
        janet_bytes_view(items[i], &view.bytes, &view.len);
        if (!talvo::jsec::load_certs(bytes_of(view), into, err, kTag))
            return false;
    }
    return true;
}

// Stops at the first step that fails, so err describes that step. The match is tested last because
// it needs both objects. Whatever was loaded before a failure stays in the caller's holders, which
// free it.
bool load_cert_and_key(Bytes cert_pem, Bytes key_pem, Cert &cert, LoadedKey &key, ErrorText &err) {
    return talvo::jsec::load_cert(cert_pem, cert, err, kTag) &&
           load(key_pem, Accept::private_only, Encoding::pem, {}, key, err) &&
           key_matches(cert.get(), key.key.get(), err);
}

// A null stack gives an empty array. On failure the result is nil and err is set; callers go by
// err.is_set(). The stack is only read, so freeing it remains the caller's job.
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

} // namespace talvo::jsec::crypto

namespace {

using Cms = std::unique_ptr<CMS_ContentInfo, talvo::jsec::Deleter<CMS_ContentInfo_free>>;

// --- CMS ----------------------------------------------------------------------------

bool cms_der(CMS_ContentInfo *cms, Janet *out, ErrorText &err) {
    // A growing memory BIO collects the DER, so its length need not be known beforehand.
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_CMS_bio(bio.get(), cms) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not write CMS data");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

bool cms_read(Bytes der, Cms &out, ErrorText &err) {
    // d2i takes its length as a long, which on some platforms is narrower than size_t.
    if (der.size > static_cast<std::size_t>(LONG_MAX))
        return err.set("[CRYPTO:PARSE] could not parse CMS data");
    // d2i moves the pointer it is given past what it parsed, so it gets a copy.
    const unsigned char *p = der.data;
    out.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size)));
    // Cleared before the test because a failed parse is reported with a fixed text, and nothing
    // from it should linger for a later call.
    talvo::jsec::ssl_error_clear();
    if (!out)
        return err.set("[CRYPTO:PARSE] could not parse CMS data");
    return true;
}

// Certificate and key must belong together, which load_cert_and_key makes sure of before anything
// is signed. The holders free all OpenSSL objects on every return.
bool cms_sign(Bytes cert_pem, Bytes key_pem, Bytes data, bool detached, Janet *out,
              ErrorText &err) {
    Cert cert;
    LoadedKey key;
    if (!load_cert_and_key(cert_pem, key_pem, cert, key, err))
        return false;
    Bio in = talvo::jsec::read_bio(data);
    // CMS_BINARY stops OpenSSL from converting line endings as it would for mail text, so the
    // bytes are signed exactly as given. CMS_DETACHED leaves the content out of the result.
    unsigned int flags = CMS_BINARY | (detached ? CMS_DETACHED : 0);
    // If the input BIO could not be made, cms stays null and the test below reports it, so one
    // error path covers both cases.
    Cms cms(in ? CMS_sign(cert.get(), key.key.get(), nullptr, in.get(), flags) : nullptr);
    if (!cms)
        return ssl_error_text(err, "[CRYPTO:SSL] CMS signing failed");
    return cms_der(cms.get(), out, err);
}

// Two kinds of failure are kept apart. Unreadable CMS data, bad trusted certificates or lack of
// memory return false and become a raised error; a verification that fails is an answer, so it
// returns true with :valid false in the table.
bool cms_verify(Bytes der, Janet trusted, const JanetByteView *detached, Janet *out,
                ErrorText &err) {
    Cms cms;
    if (!cms_read(der, cms, err))
        return false;
    using Store = std::unique_ptr<X509_STORE, talvo::jsec::Deleter<X509_STORE_free>>;
    Store store(X509_STORE_new());
    if (!store)
        return ssl_error_text(err, "[CRYPTO:SSL] could not make trust store");
    if (janet_checktype(trusted, JANET_NIL)) {
        // Without trust anchors of the caller's, the system's are the ones to use,
        // as for TLS: a signature by a certificate nobody vouches for proves nothing.
        X509_STORE_set_default_paths(store.get());
        // Loading the system's paths may leave errors in the queue, which would otherwise mix with
        // the reason reported if verification fails.
        talvo::jsec::ssl_error_clear();
    } else {
        // The store takes its own reference to a certificate added to it, so this stack may be
        // freed at the end of the block. An empty array leaves the store empty; it does not fall
        // back to the system's.
        CertStack anchors(sk_X509_new_null());
        if (!anchors)
            return err.set("[CRYPTO:RESOURCE] out of memory");
        if (!load_cert_list(trusted, anchors.get(), err))
            return false;
        for (int i = 0; i < sk_X509_num(anchors.get()); i++)
            if (X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i)) != 1)
                return ssl_error_text(err, "[CRYPTO:SSL] could not add trusted certificate");
    }
    // Left null for CMS data that carries its content. CMS_verify then checks the signature
    // against the embedded bytes instead of detached ones.
    Bio content;
    if (detached != nullptr) {
        content = talvo::jsec::read_bio(bytes_of(*detached));
        if (!content)
            return err.set("[CRYPTO:RESOURCE] out of memory");
    }
    Bio got(BIO_new(BIO_s_mem()));
    if (!got)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    JanetTable *t = janet_table(4);
    // No flag here turns off a check, so both the signatures and the certificate chains must hold.
    // CMS_BINARY matches cms_sign: without it, line endings could be converted and the digest
    // would differ.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), got.get(), CMS_BINARY) != 1) {
        ErrorText why;
        // Takes the reason from OpenSSL's queue into a separate ErrorText, since setting err would
        // make this look like a failure of the call. Whatever was written to got is left out of
        // the table.
        ssl_error_text(why, "verification failed");
        janet_table_put(t, janet_ckeywordv("valid"), janet_wrap_false());
        janet_table_put(t, janet_ckeywordv("error"), janet_cstringv(why.c_str()));
        *out = janet_wrap_table(t);
        return true;
    }
    // Signers are known only after a successful verification. The stack returned is new, but its
    // certificates still belong to cms.
    STACK_OF(X509) *signers = CMS_get0_signers(cms.get());
    Janet list = pem_array(signers, err);
    // Frees the stack alone, as freeing the certificates too would release them a second time
    // along with cms. It comes before the error test so that both paths free it.
    sk_X509_free(signers);
    if (err.is_set())
        return false;
    janet_table_put(t, janet_ckeywordv("valid"), janet_wrap_true());
    janet_table_put(t, janet_ckeywordv("content"), talvo::jsec::bio_string(got.get()));
    janet_table_put(t, janet_ckeywordv("signers"), list);
    *out = janet_wrap_table(t);
    return true;
}

// Raises on an unknown name, so it is called before cms_encrypt holds anything. The ciphers
// returned are OpenSSL's static objects and need no freeing.
const EVP_CIPHER *cms_cipher(Janet value) {
    if (janet_checktype(value, JANET_NIL))
        return EVP_aes_256_cbc();
    // keyword_arg reads from an argument array, so the single value is passed as an array of one
    // with index 0.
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

bool cms_encrypt(Bytes data, Janet certs, const EVP_CIPHER *cipher, Janet *out, ErrorText &err) {
    CertStack recipients(sk_X509_new_null());
    if (!recipients)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    if (!load_cert_list(certs, recipients.get(), err))
        return false;
    // check_cert_list lets an empty array through, so this is where it is caught; a message
    // without recipients could be opened by nobody.
    if (sk_X509_num(recipients.get()) == 0)
        return err.set("[CRYPTO:PARAM] cms-encrypt needs at least one recipient certificate");
    Bio in = talvo::jsec::read_bio(data);
    Cms cms(in ? CMS_encrypt(recipients.get(), in.get(), cipher, CMS_BINARY) : nullptr);
    if (!cms)
        return ssl_error_text(err, "[CRYPTO:SSL] CMS encryption failed");
    return cms_der(cms.get(), out, err);
}

// Refuses a key that does not match the certificate before trying to decrypt. The certificate
// tells OpenSSL which recipient entry of the message the key belongs to.
bool cms_decrypt(Bytes der, Bytes cert_pem, Bytes key_pem, Janet *out, ErrorText &err) {
    Cms cms;
    Cert cert;
    LoadedKey key;
    if (!cms_read(der, cms, err) || !load_cert_and_key(cert_pem, key_pem, cert, key, err))
        return false;
    // The plaintext is gathered in a BIO from secret_bio, unlike the plain memory BIO that
    // cms_verify uses for signed content.
    Bio got = talvo::jsec::secret_bio();
    if (!got ||
        CMS_decrypt(cms.get(), key.key.get(), cert.get(), nullptr, got.get(), CMS_BINARY) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] CMS decryption failed");
    *out = talvo::jsec::bio_string(got.get());
    return true;
}

// An empty array is accepted here, unlike in cms_encrypt. The CMS structure takes its own
// references to the certificates, so list can be freed on return.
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
    // The stack and its references belong to the caller, hence the owning holder. It is null when
    // the data carries no certificates; pem_array turns that into an empty array, so this is not
    // an error.
    CertStack certs(CMS_get1_certs(cms.get()));
    talvo::jsec::ssl_error_clear();
    *out = pem_array(certs.get(), err);
    return !err.is_set();
}

TALVO_FN(cfun_jsec_crypto_cms_sign, "(crypto/cms-sign cert-pem key-pem data &opt opts)",
         "Signs `data` as CMS SignedData (DER) with the certificate and its key; the "
         "signer's certificate travels with it. With :detached true in `opts` the content "
         "is left out.") {
    janet_arity(argc, 3, 4);
    Bytes cert = data_arg(argv, 0, "certificate");
    Bytes key = data_arg(argv, 1, "key");
    Bytes data = data_arg(argv, 2, "data");
    // kKeys and opt go together by position: opt[0] is read as the value of :detached, so a new
    // option needs a place in both.
    constexpr const char *kKeys[] = {"detached"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, 3, kTag, kModule, kKeys, opt);
    // The arguments are checked by now. cms_sign gets its result and error slots from
    // result_or_raise, which raises after cms_sign has returned and its holders have freed their
    // objects.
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
    // nil skips the check, which would raise on it, because cms_verify takes nil to mean the
    // system's trust store.
    if (!janet_checktype(trusted, JANET_NIL))
        check_cert_list(trusted, "trusted");
    JanetByteView detached{};
    bool has_detached = argc > 2 && talvo::jsec::opt_bytes(argv[2], &detached, kTag, "detached");
    // A null pointer, not a zero length, says that no detached content was given.
    return talvo::result_or_raise(cms_verify, der, trusted, has_detached ? &detached : nullptr);
}

TALVO_FN(cfun_jsec_crypto_cms_encrypt, "(crypto/cms-encrypt data certs &opt opts)",
         "Encrypts `data` as CMS EnvelopedData (DER) to every certificate of `certs` (PEM "
         "text holding one or more, or an array of them). :cipher in `opts` is "
         ":aes-256-cbc (default), :aes-192-cbc, :aes-128-cbc or :3des.") {
    janet_arity(argc, 2, 3);
    Bytes data = data_arg(argv, 0, "data");
    // Must run before cms_encrypt, where load_cert_list trusts the types and a raise would skip
    // the freeing of OpenSSL objects.
    check_cert_list(argv[1], "certs");
    constexpr const char *kKeys[] = {"cipher"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, opt);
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
    // Needed for the same reason as in cms-encrypt: cms_certs_only reads the list without checking
    // its types.
    check_cert_list(argv[0], "certs");
    return talvo::result_or_raise(cms_certs_only, argv[0]);
}

TALVO_FN(cfun_jsec_crypto_cms_get_certs, "(crypto/cms-get-certs der)",
         "The certificates CMS data carries, as an array of PEM.") {
    janet_fixarity(argc, 1);
    Bytes der = data_arg(argv, 0, "CMS data");
    return talvo::result_or_raise(cms_get_certs, der);
}

} // namespace

void jsec_crypto_register_cms(JanetTable *env) {
    // Adding a CMS function takes an entry here, before JANET_REG_END, or scripts will not see it.
    const JanetRegExt regs[] = {
        TALVO_REG("cms-sign", cfun_jsec_crypto_cms_sign),
        TALVO_REG("cms-verify", cfun_jsec_crypto_cms_verify),
        TALVO_REG("cms-encrypt", cfun_jsec_crypto_cms_encrypt),
        TALVO_REG("cms-decrypt", cfun_jsec_crypto_cms_decrypt),
        TALVO_REG("cms-certs-only", cfun_jsec_crypto_cms_certs_only),
        TALVO_REG("cms-get-certs", cfun_jsec_crypto_cms_get_certs),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
