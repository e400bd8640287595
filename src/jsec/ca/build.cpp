// jsec/ca: certificates built and signed for a CA.
#include "jsec/ca/ca.h"
#include "jsec/ssl_error.h"

#include <janet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <iterator>

namespace talvo::jsec::ca {

namespace {

// Extended key usages by keyword, and their names in configuration text.
constexpr struct {
    const char *keyword;
    const char *conf;
} kEkus[] = {{"server-auth", "serverAuth"},   {"client-auth", "clientAuth"},
             {"code-signing", "codeSigning"}, {"email-protection", "emailProtection"},
             {"timestamp", "timeStamping"},   {"ocsp-signing", "OCSPSigning"}};

bool set_serial(X509 *x, double serial) {
    return ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), static_cast<uint64_t>(serial)) == 1;
}

bool add_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
    return talvo::jsec::add_conf_ext(x, ctx, nid, value);
}

} // namespace

uint32_t eku_mask_arg(Janet v) {
    if (janet_checktype(v, JANET_NIL))
        return 3;
    const Janet *items = nullptr;
    int32_t n = 0;
    if (!janet_indexed_view(v, &items, &n))
        janet_panicf("[CA:PARAM] ext-key-usage must be an array of keywords, got %t", v);
    uint32_t mask = 0;
    for (int32_t i = 0; i < n; i++) {
        uint32_t bit = 0;
        if (janet_checktype(items[i], JANET_KEYWORD))
            for (uint32_t k = 0; k < std::size(kEkus); k++)
                if (janet_cstrcmp(janet_unwrap_keyword(items[i]), kEkus[k].keyword) == 0)
                    bit = 1u << k;
        if (bit == 0)
            janet_panicf("[CA:PARAM] unknown extended key usage: %v", items[i]);
        mask |= bit;
    }
    return mask;
}

std::string eku_text(uint32_t mask) {
    std::string text;
    for (uint32_t k = 0; k < std::size(kEkus); k++) {
        if (!(mask & (1u << k)))
            continue;
        if (!text.empty())
            text += ',';
        text += kEkus[k].conf;
    }
    return text;
}

bool make_cert(X509 *issuer, EVP_PKEY *issuer_key, double serial, const CertSpec &s, Cert &out,
               ErrorText &err) {
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(issuer_key, &md))
        return err.set("[CA:PARAM] this key type cannot sign certificates");
    out.reset(X509_new());
    X509 *x = out.get();
    bool ok = x && X509_set_version(x, X509_VERSION_3) &&
              (serial < 0 ? talvo::jsec::set_random_serial(x) : set_serial(x, serial)) &&
              X509_set_subject_name(x, s.subject) &&
              X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : s.subject) &&
              X509_set_pubkey(x, s.pub) && X509_gmtime_adj(X509_getm_notBefore(x), 0);
    if (!ok)
        return ssl_error_text(err, "[CA:SSL] could not make certificate");
    if (!X509_time_adj_ex(X509_getm_notAfter(x), s.days, 0, nullptr)) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] days-valid reaches past the year 9999");
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    char basic[64];
    if (s.is_ca && s.path_length >= 0)
        std::snprintf(basic, sizeof basic, "critical,CA:TRUE,pathlen:%d", s.path_length);
    else
        std::snprintf(basic, sizeof basic, "critical,CA:%s", s.is_ca ? "TRUE" : "FALSE");
    bool rsa = EVP_PKEY_get_base_id(s.pub) == EVP_PKEY_RSA;
    const char *usage = s.is_ca ? "critical,digitalSignature,keyCertSign,cRLSign"
                        : rsa   ? "critical,digitalSignature,keyEncipherment"
                                : "critical,digitalSignature";
    ok = add_ext(x, &ctx, NID_basic_constraints, basic) && add_ext(x, &ctx, NID_key_usage, usage) &&
         add_ext(x, &ctx, NID_subject_key_identifier, "hash") &&
         add_ext(x, &ctx, NID_authority_key_identifier, "keyid,issuer") &&
         (s.eku == nullptr || *s.eku == '\0' || add_ext(x, &ctx, NID_ext_key_usage, s.eku)) &&
         (s.san == nullptr ||
          X509_add1_ext_i2d(x, NID_subject_alt_name, const_cast<GENERAL_NAMES *>(s.san), 0,
                            X509V3_ADD_DEFAULT) == 1) &&
         X509_sign(x, issuer_key, md) > 0;
    if (!ok)
        return ssl_error_text(err, "[CA:SSL] could not make certificate");
    return true;
}

bool issue_serial(Ca *ca, double *serial, ErrorText &err) {
    if (ca->next_serial > kMaxSerial)
        return err.set("[CA:RESOURCE] the serial numbers are used up");
    *serial = ca->next_serial;
    return true;
}

bool record(Ca *ca, double serial, X509 *x, Janet *pem, ErrorText &err) {
    if (!talvo::jsec::cert_pem(x, pem, err, kTag))
        return false;
    ca->next_serial = serial + 1;
    if (ca->tracking) {
        JanetTable *t = janet_table(2);
        put(t, "serial", janet_wrap_number(serial));
        put(t, "cert", *pem);
        janet_array_push(ca->issued, janet_wrap_table(t));
    }
    return true;
}

bool subject_name(X509_NAME *name, Janet cn, Janet org, Janet country, ErrorText &err) {
    if (!talvo::jsec::add_name_field(name, "C", country) ||
        !talvo::jsec::add_name_field(name, "O", org) ||
        !talvo::jsec::add_name_field(name, "CN", cn))
        return ssl_error_text(err, "[CA:PARAM] invalid subject field");
    return true;
}

} // namespace talvo::jsec::ca
