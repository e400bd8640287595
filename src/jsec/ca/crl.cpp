// jsec/ca: revocation and CRLs.
#include "jsec/ca/ca.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bignum;
using talvo::jsec::Bio;
using talvo::jsec::Deleter;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::ca;

using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using Revoked = std::unique_ptr<X509_REVOKED, Deleter<X509_REVOKED_free>>;
using Asn1Int = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Asn1Enum = std::unique_ptr<ASN1_ENUMERATED, Deleter<ASN1_ENUMERATED_free>>;

bool add_revoked(X509_CRL *crl, Janet entry) {
    Bignum bn;
    Revoked rev(X509_REVOKED_new());
    Asn1Time when(ASN1_TIME_set(nullptr, entry_time(entry)));
    if (!rev || !when ||
        !serial_bn(janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("serial")), bn))
        return false;
    Asn1Int serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!serial || X509_REVOKED_set_serialNumber(rev.get(), serial.get()) != 1 ||
        X509_REVOKED_set_revocationDate(rev.get(), when.get()) != 1)
        return false;
    int reason = entry_reason(entry);
    // "unspecified" is said by leaving the reason out.
    if (reason != 0) {
        Asn1Enum code(ASN1_ENUMERATED_new());
        if (!code || ASN1_ENUMERATED_set(code.get(), reason) != 1 ||
            X509_REVOKED_add1_ext_i2d(rev.get(), NID_crl_reason, code.get(), 0, 0) != 1)
            return false;
    }
    if (X509_CRL_add0_revoked(crl, rev.get()) != 1)
        return false;
    rev.release();
    return true;
}

bool make_crl(Ca *ca, int32_t days, Janet *out, ErrorText &err) {
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(ca->key, &md))
        return err.set("[CA:PARAM] this key type cannot sign a CRL");
    Crl crl(X509_CRL_new());
    time_t now = std::time(nullptr);
    Asn1Time last(ASN1_TIME_set(nullptr, now));
    Asn1Time next(X509_time_adj_ex(nullptr, days, 0, &now));
    if (!next) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] days-valid reaches past the year 9999");
    }
    Asn1Int number(ASN1_INTEGER_new());
    bool ok = crl && last && number && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca->cert)) &&
              X509_CRL_set1_lastUpdate(crl.get(), last.get()) &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) &&
              ASN1_INTEGER_set_uint64(number.get(), static_cast<uint64_t>(ca->crl_number)) &&
              X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1;
    for (int32_t i = 0; ok && i < ca->revoked->count; i++)
        ok = add_revoked(crl.get(), ca->revoked->data[i]);
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, ca->cert, nullptr, nullptr, crl.get(), 0);
        X509_EXTENSION *aki =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid,issuer");
        ok = aki && X509_CRL_add_ext(crl.get(), aki, -1) == 1;
        X509_EXTENSION_free(aki);
    }
    ok = ok && X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), ca->key, md) > 0;
    Bio bio(ok ? BIO_new(BIO_s_mem()) : nullptr);
    if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1)
        return ssl_error_text(err, "[CA:SSL] could not make CRL");
    ca->crl_number += 1;
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

TALVO_FN(cfun_jsec_ca_revoke, "(ca/revoke ca serial &opt reason)",
         "Revokes the certificate with `serial` (an integer, or hex as `cert/parse` gives it) "
         "as of now. `reason` is :unspecified (default), :key-compromise, :ca-compromise, "
         ":affiliation-changed, :superseded, :cessation-of-operation, :certificate-hold, "
         ":privilege-withdrawn or :aa-compromise. Revoking a serial again changes nothing.") {
    janet_arity(argc, 2, 3);
    Ca *ca = ca_arg(argv, 0);
    Janet serial = serial_arg(argv[1]);
    int reason = reason_code(argc > 2 ? argv[2] : janet_wrap_nil());
    if (reason == 8)
        janet_panic("[CA:PARAM] :remove-from-crl is for delta CRLs, which this CA does not make");
    if (!janet_checktype(revoked_entry(ca, serial), JANET_NIL))
        return janet_wrap_nil();
    JanetTable *t = janet_table(3);
    put(t, "serial", serial);
    put(t, "reason", janet_ckeywordv(kReasons[reason]));
    put(t, "revoked-at", janet_wrap_number(static_cast<double>(std::time(nullptr))));
    janet_array_push(ca->revoked, janet_wrap_table(t));
    return janet_wrap_nil();
}

TALVO_FN(cfun_jsec_ca_crl, "(ca/crl ca &opt opts)",
         "A CRL (PEM) of every serial revoked so far, signed by the CA, numbered one up from "
         "the last. :days-valid in `opts` (default 30) sets its next update.") {
    janet_arity(argc, 1, 2);
    Ca *ca = ca_arg(argv, 0);
    constexpr const char *kKeys[] = {"days-valid"};
    Janet v[1];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, v);
    int32_t days = talvo::jsec::int_value(v[0], 30, 1, INT32_MAX, kTag, "days-valid");
    return talvo::result_or_raise(make_crl, ca, days);
}

TALVO_FN(cfun_jsec_ca_get_revoked, "(ca/get-revoked ca)",
         "The revoked serials as an array of {:serial :reason :revoked-at} (unix seconds).") {
    janet_fixarity(argc, 1);
    Ca *ca = ca_arg(argv, 0);
    JanetArray *out = janet_array(ca->revoked->count);
    for (int32_t i = 0; i < ca->revoked->count; i++)
        janet_array_push(
            out, janet_wrap_table(janet_table_clone(janet_unwrap_table(ca->revoked->data[i]))));
    return janet_wrap_array(out);
}

const JanetMethod kMethods[] = {
    {"revoke", cfun_jsec_ca_revoke},
    {"generate-crl", cfun_jsec_ca_crl},
    {"get-revoked", cfun_jsec_ca_get_revoked},
};

} // namespace

void jsec_ca_register_crl(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("revoke", cfun_jsec_ca_revoke),
        TALVO_REG("crl", cfun_jsec_ca_crl),
        TALVO_REG("get-revoked", cfun_jsec_ca_get_revoked),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
    add_methods(kMethods);
}
