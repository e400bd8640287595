// jsec/cert: self-signed certificates.
#include "jsec/cert/cert.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_args.h"
#include "jsec/x509_util.h"

#include "common/module.h"

#include <arpa/inet.h>
#include <janet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <span>
#include <string>

namespace {

using talvo::ErrorText;
using talvo::jsec::add_conf_ext;
using talvo::jsec::Bytes;
using talvo::jsec::Cert;
using talvo::jsec::Pkey;
using talvo::jsec::set_random_serial;
using talvo::jsec::ssl_error_text;
using talvo::jsec::GeneralNames;
using namespace talvo::jsec::cert;

// --- making self-signed certificates -------------------------------------------

struct NameOptions {
    // These views point into the caller's Janet values or into the string literals used as
    // defaults and own nothing, so the struct must not be kept beyond the call that filled it.
    JanetByteView common_name, country, organization;
    int32_t days;
    bool is_ca;
    Janet san; // nil: the one name from the common name
};

// A name option: a string without NUL bytes, or the default.
JanetByteView name_option(Janet value, const char *fallback, const char *what) {
    // The view starts out as the fallback, so the check below covers defaults and given values
    // alike.
    JanetByteView view{reinterpret_cast<const uint8_t *>(fallback),
                       static_cast<int32_t>(std::strlen(fallback))};
    talvo::jsec::opt_bytes(value, &view, kTag, what);
    if (view.len == 0 || std::memchr(view.bytes, 0, static_cast<size_t>(view.len)) != nullptr)
        janet_panicf("[CERT:PARAM] %s must be a non-empty string without NUL bytes", what);
    return view;
}

// The options of both generators, then those of the one that makes the key;
// name_options reads the first kNameKeyCount.
constexpr const char *kGenerateKeys[] = {"common-name", "days-valid", "country", "organization",
                                         "is-ca",       "san",        "bits",    "key-type"};
// The order of kGenerateKeys is a contract: name_options reads positions 0 to 5, and the key
// generator reads "bits" at 6 and "key-type" at 7. A new name option has to go before "bits", with
// this count and those indexes raised.
constexpr std::size_t kNameKeyCount = 6;

// Checks the options before any OpenSSL object exists. A Janet panic is a longjmp and runs no C++
// destructors, so an error raised here has nothing to leak.
NameOptions name_options(const Janet *values) {
    NameOptions o;
    o.common_name = name_option(values[0], "localhost", "common-name");
    o.days = talvo::jsec::int_value(values[1], 365, 1, INT32_MAX, kTag, "days-valid");
    o.country = name_option(values[2], "US", "country");
    o.organization = name_option(values[3], "Test", "organization");
    // An option left out counts as true. In Janet only nil and false are falsy, so just an
    // explicit false asks for a leaf certificate; even 0 gives a CA.
    o.is_ca = janet_checktype(values[4], JANET_NIL) || janet_truthy(values[4]);
    talvo::jsec::check_san_arg(values[5], kTag, true);
    o.san = values[5];
    return o;
}

// The last two arguments append the entry as a separate part of the name, so the order of calls is
// the order in the subject. OpenSSL also applies its length limits for standard fields: a country
// has exactly two characters, so "USA" fails here, and a common name has at most 64.
bool add_name_entry(X509_NAME *name, const char *field, JanetByteView value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, value.bytes, value.len, -1, 0) ==
           1;
}

// The one subject alternative name: the address when the common name is an IP
// address, the DNS name otherwise. Built as a structure, not from configuration
// text, so that nothing in the name can add entries of its own.
bool add_san(X509 *x, JanetByteView cn) {
    // Copied because inet_pton needs a terminating NUL, which a byte view doesn't promise.
    std::string text(reinterpret_cast<const char *>(cn.bytes), static_cast<size_t>(cn.len));
    unsigned char addr[16];
    int addr_len = 0;
    if (inet_pton(AF_INET, text.c_str(), addr) == 1)
        addr_len = 4;
    else if (inet_pton(AF_INET6, text.c_str(), addr) == 1)
        addr_len = 16;
    GeneralNames names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME *gen = GENERAL_NAME_new();
    // A successful push makes the list the owner of gen. When it fails, gen still has no owner and
    // is freed by hand; GENERAL_NAME_free accepts null.
    if (!names || !gen || !sk_GENERAL_NAME_push(names.get(), gen)) {
        GENERAL_NAME_free(gen);
        return false;
    }
    ASN1_STRING *value = ASN1_STRING_type_new(addr_len ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    if (value == nullptr)
        return false;
    // Ownership of value moves to gen here, before it is filled, so if setting the bytes fails it
    // is released together with the list. The extension call further down encodes the list and
    // leaves it with its wrapper.
    GENERAL_NAME_set0_value(gen, addr_len ? GEN_IPADD : GEN_DNS, value);
    bool ok = addr_len ? ASN1_STRING_set(value, addr, addr_len)
                       : ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()));
    return ok &&
           X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_san_list(X509 *x, Janet san, ErrorText &err) {
    GeneralNames names;
    if (!talvo::jsec::san_names(san, names, err, kTag, true))
        return false;
    // No list after a successful san_names means there is nothing to add, and that counts as
    // success.
    return !names ||
           X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// Builds and signs the certificate in `out`, which is filled from the start: after a failure it
// may hold an unfinished certificate, so callers use it only when this returns true.
bool self_signed(EVP_PKEY *key, const NameOptions &o, Cert &out, ErrorText &err) {
    // The digest stays null for a key such as Ed25519, which hashes as part of signing; X509_sign
    // expects null there.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key, &md))
        return err.set("[CERT:PARAM] this key type cannot sign a certificate");
    out.reset(X509_new());
    X509 *x = out.get();
    X509_NAME *name = x ? X509_get_subject_name(x) : nullptr;
    X509V3_CTX ctx;
    // The issuer is a copy of the subject as it stands at that moment, so it must be set after all
    // three entries. Set earlier, the two names would differ and the certificate would no longer
    // count as self-issued.
    bool ok = x && X509_set_version(x, X509_VERSION_3) && set_random_serial(x) &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) && X509_set_pubkey(x, key) &&
              add_name_entry(name, "C", o.country) && add_name_entry(name, "O", o.organization) &&
              add_name_entry(name, "CN", o.common_name) && X509_set_issuer_name(x, name);
    // Days are passed as days, so no large count of seconds is computed. name_options allows up to
    // INT32_MAX days, nearly 5.9 million years, but certificate times end with the year 9999. This
    // step is kept apart from the chain above so that the caller learns which option was at fault.
    if (ok && !X509_time_adj_ex(X509_getm_notAfter(x), o.days, 0, nullptr)) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CERT:PARAM] days-valid reaches past the year 9999");
    }
    if (ok) {
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is both issuer and subject, as it signs itself.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        // Key encipherment applies only to RSA, as the elliptic curve keys here can sign but not
        // encrypt. A leaf with an RSA key gets digitalSignature and keyEncipherment, one with an
        // :ec-p256 key only digitalSignature, and a CA the same three usages whatever its key.
        bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
        const char *usage = o.is_ca ? "critical,digitalSignature,keyCertSign,cRLSign"
                            : rsa   ? "critical,digitalSignature,keyEncipherment"
                                    : "critical,digitalSignature";
        ok = add_conf_ext(x, &ctx, NID_basic_constraints,
                          o.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
             add_conf_ext(x, &ctx, NID_key_usage, usage);
        // Returns at once so that a message from san_names about a bad entry reaches the caller
        // instead of the general one below.
        if (ok && !janet_checktype(o.san, JANET_NIL) && !add_san_list(x, o.san, err))
            return false;
        // Signing comes last because the signature covers names, dates and extensions; a change
        // after it would make the certificate fail verification. X509_sign returns the signature's
        // length, hence the comparison with zero.
        ok = ok && (!janet_checktype(o.san, JANET_NIL) || add_san(x, o.common_name)) &&
             X509_sign(x, key, md) > 0;
    }
    if (!ok)
        return ssl_error_text(err, "[CERT:SSL] could not make certificate");
    return true;
}

TALVO_FN(cfun_jsec_cert_generate_self_signed_cert, "(cert/generate-self-signed-cert &opt opts)",
         "A new key and a self-signed CA certificate for it, as the struct {:cert pem :key "
         "pem}. `opts`: :common-name (default \"localhost\"), :days-valid (365), :key-type "
         "(:rsa, the default, :ec-p256, :ec-p384, :ec-p521 or :ed25519), :bits for RSA "
         "(2048), :country (\"US\") and :organization (\"Test\"). The certificate has a "
         "random serial, CA:TRUE, key usage digitalSignature, keyCertSign and cRLSign, one "
         "subject alternative name (IP: when the common name is an address, DNS: "
         "otherwise) and a SHA-256 signature (Ed25519 signs by itself). :is-ca false makes "
         "it CA:FALSE with a leaf's key usage (digitalSignature, and keyEncipherment for "
         "RSA); :san gives the alternative names instead of the common name's, as "
         "\"DNS:example.com\", \"IP:127.0.0.1\", EMAIL: and URI: entries or bare names "
         "and addresses.") {
    janet_arity(argc, 0, 1);
    // One slot for each name in kGenerateKeys, in the same order.
    Janet opt[8];
    talvo::jsec::options_arg(argc, argv, 0, kTag, kModule, kGenerateKeys, opt);
    NameOptions names = name_options(opt);
    const uint8_t *key_type = janet_ckeyword("rsa");
    if (!janet_checktype(opt[7], JANET_NIL)) {
        key_type = talvo::jsec::keyword_arg(&opt[7], 0, kTag, "key-type");
        // Refused before a key is generated, since it could never sign the certificate.
        if (janet_cstrcmp(key_type, "x25519") == 0)
            janet_panic("[CERT:CONFIG] unknown key type: :x25519 cannot sign");
    }
    int32_t bits = talvo::jsec::rsa_bits(opt[6], key_type, kTag);
    ErrorText err;
    Janet cert_text, key_text;
    {
        // The block ends the lives of key and certificate before an error is raised: the raise
        // would jump over their destructors.
        Pkey key;
        Cert cert;
        if (talvo::jsec::generate_key(key_type, bits, key, err, kTag) &&
            self_signed(key.get(), names, cert, err) &&
            talvo::jsec::cert_pem(cert.get(), &cert_text, err, kTag))
            talvo::jsec::private_key_pem(key.get(), &key_text, err, kTag);
    }
    if (err.is_set())
        talvo::raise(err);
    // The count covers the two pairs put below. A Janet struct can't change once ended, so a
    // further key means a higher count and a put before janet_struct_end.
    JanetKV *st = janet_struct_begin(2);
    janet_struct_put(st, janet_ckeywordv("cert"), cert_text);
    janet_struct_put(st, janet_ckeywordv("key"), key_text);
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_jsec_cert_generate_self_signed_from_key,
         "(cert/generate-self-signed-from-key key-pem &opt opts)",
         "A self-signed certificate (PEM) for an existing PEM private key, made as "
         "`cert/generate-self-signed-cert` makes one; `opts` as there, without the key "
         "choice.") {
    janet_arity(argc, 1, 2);
    Bytes pem = data_arg(argv, 0, "key");
    Janet opt[kNameKeyCount];
    // The span stops before "bits" and "key-type", because the key already exists; opt has just as
    // many slots.
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule,
                             std::span<const char *const>(kGenerateKeys, kNameKeyCount), opt);
    NameOptions names = name_options(opt);
    ErrorText err;
    Janet out;
    {
        // As in the generator above, the loaded key and the certificate are released before err is
        // raised.
        talvo::jsec::LoadedKey key;
        Cert cert;
        if (talvo::jsec::load_key(pem, talvo::jsec::Accept::private_only,
                                  talvo::jsec::Encoding::pem, {}, key, err, kTag) &&
            self_signed(key.key.get(), names, cert, err))
            talvo::jsec::cert_pem(cert.get(), &out, err, kTag);
    }
    if (err.is_set())
        talvo::raise(err);
    return out;
}

} // namespace

void jsec_cert_register_make(JanetTable *env) {
    // Janet gets no count for this list, so JANET_REG_END must stay last.
    const JanetRegExt regs[] = {
        TALVO_REG("generate-self-signed-cert", cfun_jsec_cert_generate_self_signed_cert),
        TALVO_REG("generate-self-signed-from-key", cfun_jsec_cert_generate_self_signed_from_key),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
