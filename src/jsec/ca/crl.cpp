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

// Builds one X509_REVOKED from a table of the shape revocation() makes and appends it to the CRL.
// It returns false without an error text of its own; make_crl turns that into one message for the
// whole build.
bool add_revoked(X509_CRL *crl, Janet entry) {
    Bignum bn;
    Revoked rev(X509_REVOKED_new());
    Asn1Time when(ASN1_TIME_set(nullptr, entry_time(entry)));
    if (!rev || !when ||
        !serial_bn(janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("serial")), bn))
        return false;
    Asn1Int serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    // The two setters copy what they are given, so the serial and the date stay owned by the smart
    // pointers here and are freed on return.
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
    // On success the CRL owns the entry, so rev must let go of it afterwards or it would be freed
    // twice. On failure ownership has not moved and rev still frees it.
    if (X509_CRL_add0_revoked(crl, rev.get()) != 1)
        return false;
    rev.release();
    return true;
}

// Whether the serial is among the first n entries of the list.
bool listed(const JanetArray *list, int32_t n, Janet serial) {
    // make_crl passes its own index as n, so an entry is compared with those before it and not
    // with itself; with n of 0 the answer is false.
    for (int32_t i = 0; i < n; i++)
        if (janet_equals(janet_table_get(janet_unwrap_table(list->data[i]), janet_ckeywordv("serial")),
                         serial))
            return true;
    return false;
}

// The CRL of the CA's revocations and of `extra`, entries of the same form that
// this CRL lists as well (those the CA has revoked itself it lists once, as the
// CA has them).
bool make_crl(Ca *ca, int32_t days, const JanetArray *extra, Janet *out, ErrorText &err) {
    const EVP_MD *md = nullptr;
    // Asked first, so that a key without a usable digest gets this message before anything is
    // built.
    if (!talvo::jsec::signing_digest(ca->key, &md))
        return err.set("[CA:PARAM] this key type cannot sign a CRL");
    Crl crl(X509_CRL_new());
    // Both dates are taken from this one reading of the clock, so with 30 days they lie exactly
    // 2592000 seconds apart.
    time_t now = std::time(nullptr);
    Asn1Time last(ASN1_TIME_set(nullptr, now));
    Asn1Time next(X509_time_adj_ex(nullptr, days, 0, &now));
    // The days may be as many as INT32_MAX, which is millions of years, while an ASN.1 time ends
    // with the year 9999. OpenSSL's own error is dropped because the message here replaces it.
    if (!next) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] days-valid reaches past the year 9999");
    }
    Asn1Int number(ASN1_INTEGER_new());
    // The null checks come first in the chain, since the calls after them use these pointers.
    // Version 2 is needed because a CRL with extensions, such as the number added here, may not be
    // version 1.
    bool ok = crl && last && number && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca->cert)) &&
              X509_CRL_set1_lastUpdate(crl.get(), last.get()) &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) &&
              ASN1_INTEGER_set_uint64(number.get(), static_cast<uint64_t>(ca->crl_number)) &&
              X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1;
    // The CA's own revocations go in before the extra ones, and the first failure ends the loop
    // through ok.
    for (int32_t i = 0; ok && i < ca->revoked->count; i++)
        ok = add_revoked(crl.get(), ca->revoked->data[i]);
    for (int32_t i = 0; ok && i < extra->count; i++) {
        Janet serial = janet_table_get(janet_unwrap_table(extra->data[i]), janet_ckeywordv("serial"));
        // Skips a serial the CA has revoked itself or one met earlier in the extra list, so the
        // first entry wins. With 7 revoked by the CA and extras 7, 9, 9, just the first 9 is
        // added: at i = 2 listed() looks at entries 0 and 1 and finds it.
        if (!janet_checktype(revoked_entry(ca, serial), JANET_NIL) || listed(extra, i, serial))
            continue;
        ok = add_revoked(crl.get(), extra->data[i]);
    }
    if (ok) {
        // The context gives OpenSSL the CA certificate as issuer, from which the authority key
        // identifier is read. With "keyid,issuer" the issuer's name and serial are used when the
        // certificate has no key identifier to copy.
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, ca->cert, nullptr, nullptr, crl.get(), 0);
        X509_EXTENSION *aki =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid,issuer");
        // X509_CRL_add_ext stores a copy, so aki is freed here whether or not it was added;
        // freeing null does nothing.
        ok = aki && X509_CRL_add_ext(crl.get(), aki, -1) == 1;
        X509_EXTENSION_free(aki);
    }
    // Sorting has to come before signing, since the signature covers the list in its final order.
    // X509_CRL_sign returns the signature's length, hence the test for more than 0.
    ok = ok && X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), ca->key, md) > 0;
    // A failure in an earlier step leaves bio null, so those steps and the PEM writing share one
    // error exit.
    Bio bio(ok ? BIO_new(BIO_s_mem()) : nullptr);
    if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1)
        return ssl_error_text(err, "[CA:SSL] could not make CRL");
    // Counted up only once the PEM is written, so a failed attempt uses up no number: if this CRL
    // carries 5, the next carries 6.
    ca->crl_number += 1;
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// A reason argument; :remove-from-crl is refused.
int revocation_reason(Janet v) {
    int reason = reason_code(v);
    if (reason == 8)
        janet_panic("[CA:PARAM] :remove-from-crl is for delta CRLs, which this CA does not make");
    return reason;
}

// Builds the one form of entry that add_revoked and listed read. The reason must be a valid index
// into kReasons, as it is stored by name and not by number.
Janet revocation(Janet serial, int reason, double when) {
    JanetTable *t = janet_table(3);
    put(t, "serial", serial);
    put(t, "reason", janet_ckeywordv(kReasons[reason]));
    put(t, "revoked-at", janet_wrap_number(when));
    return janet_wrap_table(t);
}

// :revoked of ca/crl: an array or tuple of {:serial :reason :revoked-at}, each
// read as ca/revoke reads its arguments (:revoked-at in unix seconds, default
// now). Raises for anything else.
JanetArray *extra_revocations(Janet v) {
    // Every entry is checked here, before make_crl holds OpenSSL objects. A Janet panic jumps out
    // without running C++ destructors, so raising later could leak them.
    JanetArray *out = janet_array(0);
    if (janet_checktype(v, JANET_NIL))
        return out;
    const Janet *items = nullptr;
    int32_t n = 0;
    if (!janet_indexed_view(v, &items, &n))
        janet_panicf("[CA:PARAM] revoked must be an array of {:serial :reason}, got %t", v);
    for (int32_t i = 0; i < n; i++) {
        constexpr const char *kKeys[] = {"serial", "reason", "revoked-at"};
        Janet e[3];
        if (!janet_checktypes(items[i], JANET_TFLAG_DICTIONARY))
            janet_panicf("[CA:PARAM] revoked must be an array of {:serial :reason}, got %q",
                         items[i]);
        // The item is passed as an argument list of length one with its options at index 0, which
        // gives entries the same key checks as an options argument. The values land in e in the
        // order of kKeys.
        talvo::jsec::options_arg(1, items + i, 0, kTag, kModule, kKeys, e);
        if (janet_checktype(e[0], JANET_NIL))
            janet_panicf("[CA:PARAM] a revoked entry needs a :serial, got %q", items[i]);
        double when = static_cast<double>(std::time(nullptr));
        if (!janet_checktype(e[2], JANET_NIL)) {
            // Takes whole numbers from 0 up to the bound: -1, 1.5 and a string all raise.
            if (!janet_checktype(e[2], JANET_NUMBER) || !janet_checkint64(e[2]) ||
                janet_unwrap_number(e[2]) < 0 || janet_unwrap_number(e[2]) > 253402300799.0)
                janet_panicf("[CA:PARAM] revoked-at must be unix seconds, got %v", e[2]);
            when = janet_unwrap_number(e[2]);
        }
        janet_array_push(out, revocation(serial_arg(e[0]), revocation_reason(e[1]), when));
    }
    return out;
}

TALVO_FN(cfun_jsec_ca_revoke, "(ca/revoke ca serial &opt reason)",
         "Revokes the certificate with `serial` (an integer or int/s64, or hex as "
         "`cert/parse` gives it) as of now. `reason` is :unspecified (default), :key-compromise, :ca-compromise, "
         ":affiliation-changed, :superseded, :cessation-of-operation, :certificate-hold, "
         ":privilege-withdrawn or :aa-compromise. Revoking a serial again changes nothing.") {
    janet_arity(argc, 2, 3);
    Ca *ca = ca_arg(argv, 0);
    Janet serial = serial_arg(argv[1]);
    // Read before the lookup below, so a bad reason raises even when the serial is already
    // revoked.
    int reason = revocation_reason(argc > 2 ? argv[2] : janet_wrap_nil());
    // The first revocation stands with its reason and time: revoking 7 as :superseded and later as
    // :key-compromise leaves :superseded.
    if (!janet_checktype(revoked_entry(ca, serial), JANET_NIL))
        return janet_wrap_nil();
    janet_array_push(ca->revoked,
                     revocation(serial, reason, static_cast<double>(std::time(nullptr))));
    return janet_wrap_nil();
}

TALVO_FN(cfun_jsec_ca_crl, "(ca/crl ca &opt opts)",
         "A CRL (PEM) of every serial revoked so far, signed by the CA, numbered one up from "
         "the last. :days-valid in `opts` (default 30) sets its next update; :revoked, an "
         "array of {:serial :reason :revoked-at} as `ca/revoke` takes them, adds entries "
         "to this CRL alone.") {
    janet_arity(argc, 1, 2);
    Ca *ca = ca_arg(argv, 0);
    constexpr const char *kKeys[] = {"days-valid", "revoked"};
    Janet v[2];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, v);
    int32_t days = talvo::jsec::int_value(v[0], 30, 1, INT32_MAX, kTag, "days-valid");
    const JanetArray *extra = extra_revocations(v[1]);
    return talvo::result_or_raise(make_crl, ca, days, extra);
}

TALVO_FN(cfun_jsec_ca_get_revoked, "(ca/get-revoked ca)",
         "The revoked serials as an array of {:serial :reason :revoked-at}: the serial an "
         "int/s64 (hex text past 63 bits), the time in unix seconds.") {
    janet_fixarity(argc, 1);
    Ca *ca = ca_arg(argv, 0);
    JanetArray *out = janet_array(ca->revoked->count);
    // Hands out copies of the tables, so a script that changes the result does not alter the
    // entries that later CRLs are made from.
    for (int32_t i = 0; i < ca->revoked->count; i++)
        janet_array_push(
            out, janet_wrap_table(janet_table_clone(janet_unwrap_table(ca->revoked->data[i]))));
    return janet_wrap_array(out);
}

// The same functions under their method names; ca/crl is called generate-crl here.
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
