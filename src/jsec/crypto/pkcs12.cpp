// jsec/crypto: PKCS#12 files.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_args.h"
#include "jsec/x509_util.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::Cert;
using talvo::jsec::LoadedKey;
using talvo::jsec::Password;
using talvo::jsec::Pkey;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

using P12 = std::unique_ptr<PKCS12, talvo::jsec::Deleter<PKCS12_free>>;

// --- PKCS#12 -------------------------------------------------------------------------

bool create_pkcs12(Bytes cert_pem, Bytes key_pem, Password pw, Janet chain, Janet name, Janet *out,
                   ErrorText &err) {
    // These owners free their objects on every return below. PKCS12_create does not take over the
    // key, certificate or stack it is given, so they remain the owners after it too.
    Cert cert;
    LoadedKey key;
    if (!load_cert_and_key(cert_pem, key_pem, cert, key, err))
        return false;
    // Made even when no chain is given; the stack is then simply empty and the file holds the one
    // certificate.
    CertStack ca(sk_X509_new_null());
    if (!ca)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    if (!janet_checktype(chain, JANET_NIL) && !load_cert_list(chain, ca.get(), err))
        return false;
    // PKCS12_create takes a C string, so the bytes are copied to gain a terminating NUL. This is
    // why the calling function refuses passwords that hold a NUL: "ab", NUL, "cd" would protect
    // the file with just "ab".
    std::string pass(reinterpret_cast<const char *>(pw.data), pw.size);
    // Stays empty both for a missing name and for an empty one. Either way a null pointer is
    // passed on and the file gets no friendly name.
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
    // The copy is wiped before p12 is tested, so that the failure path passes through here as
    // well.
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!p12)
        return ssl_error_text(err, "[CRYPTO:SSL] could not make PKCS#12");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || i2d_PKCS12_bio(bio.get(), p12.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not write PKCS#12");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// Goes from outside in: decode the DER, check the password against the MAC, then decrypt and take
// out the contents. Each stage has its own error, so a wrong password can be told from data that
// is not PKCS#12.
bool parse_pkcs12(Bytes der, Password pw, Janet *out, ErrorText &err) {
    // d2i_PKCS12 takes its length as a long; a larger size would turn negative in the cast below.
    if (der.size > static_cast<std::size_t>(LONG_MAX))
        return err.set("[CRYPTO:PARSE] could not parse PKCS#12");
    // d2i_PKCS12 moves the pointer it is given past what it read, so it gets a copy and der stays
    // as it was.
    const unsigned char *p = der.data;
    P12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size)));
    // The error set below has a fixed text, so OpenSSL's own entries are dropped and cannot show
    // up in a later message.
    talvo::jsec::ssl_error_clear();
    if (!p12)
        return err.set("[CRYPTO:PARSE] could not parse PKCS#12");
    std::string pass(reinterpret_cast<const char *>(pw.data), pw.size);
    // A file without a MAC has nothing to test the password against at this stage, so it counts as
    // passed and PKCS12_parse decides.
    bool mac_ok = PKCS12_mac_present(p12.get()) != 1 ||
                  PKCS12_verify_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size())) == 1;
    // Null from the start because PKCS12_parse is skipped when the MAC check fails, and the owners
    // below then have to receive null pointers.
    EVP_PKEY *k = nullptr;
    X509 *c = nullptr;
    STACK_OF(X509) *ca = nullptr;
    bool parsed = mac_ok && PKCS12_parse(p12.get(), pass.c_str(), &k, &c, &ca) == 1;
    OPENSSL_cleanse(pass.data(), pass.size());
    // Raw results get their owners before the first return that follows, so no path leaks them.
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
    // Nil stands for a part the file does not have. Janet stores no entry for a nil value, so a
    // file without a key gives a table with no :key.
    Janet v = janet_wrap_nil();
    if (cert && !talvo::jsec::cert_pem(cert.get(), &v, err, kTag))
        return false;
    janet_table_put(t, janet_ckeywordv("cert"), v);
    // Reset so that the certificate's PEM does not end up under :key when the file holds no key.
    v = janet_wrap_nil();
    if (key && !talvo::jsec::private_key_pem(key.get(), &v, err, kTag))
        return false;
    janet_table_put(t, janet_ckeywordv("key"), v);
    v = pem_array(chain.get(), err);
    // pem_array returns the value itself and not a success flag, so failure has to be read from
    // err.
    if (err.is_set())
        return false;
    janet_table_put(t, janet_ckeywordv("chain"), v);
    int len = 0;
    // PKCS12_parse puts the friendly name on the certificate as its alias. The pointer belongs to
    // the certificate, and janet_stringv copies the bytes before cert is freed.
    const unsigned char *alias = cert ? X509_alias_get0(cert.get(), &len) : nullptr;
    janet_table_put(t, janet_ckeywordv("friendly-name"),
                    alias ? janet_stringv(alias, len) : janet_wrap_nil());
    *out = janet_wrap_table(t);
    return true;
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
    // Stricter than crypto/parse-pkcs12, which also takes an empty password so that files made
    // with one can be tried.
    if (!pw.given || pw.size == 0)
        janet_panic("[CRYPTO:PARAM] create-pkcs12 needs a non-empty :password");
    if (std::memchr(pw.data, 0, pw.size) != nullptr)
        janet_panic("[CRYPTO:PARAM] password must not hold NUL bytes");
    // The option values are checked before result_or_raise, so create_pkcs12 can take the name as
    // bytes without testing its type again.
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
    if (!pw.given)
        janet_panic("[CRYPTO:PARAM] parse-pkcs12 needs a password");
    // The password is used as a C string in PKCS12_parse but by length in the MAC check; with a
    // NUL inside, the two would work with different passwords.
    if (std::memchr(pw.data, 0, pw.size) != nullptr)
        janet_panic("[CRYPTO:PARAM] password must not hold NUL bytes");
    return talvo::result_or_raise(parse_pkcs12, der, pw);
}

} // namespace

void jsec_crypto_register_pkcs12(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("create-pkcs12", cfun_jsec_crypto_create_pkcs12),
        TALVO_REG("parse-pkcs12", cfun_jsec_crypto_parse_pkcs12),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
