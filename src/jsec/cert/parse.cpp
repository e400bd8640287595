// jsec/cert: certificates described, fingerprinted and checked against an issuer.
#include "jsec/cert/cert.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_util.h"

#include "common/module.h"

#include <arpa/inet.h>
#include <janet.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <memory>
#include <string_view>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bytes;
using talvo::jsec::Cert;
using talvo::jsec::Deleter;
using talvo::jsec::name_table;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::cert;

using talvo::jsec::Bignum;

// --- reading certificates --------------------------------------------------------

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts days from 1970-01-01 in the Gregorian calendar. Years are made to begin in March,
    // which puts the leap day at the very end: January and February belong to the year before. For
    // 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    // C++ division rounds toward zero; subtracting 399 first makes it round down for negative
    // years, so year -1 falls in era -1 and yoe stays within 0 to 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before each month: 0 for March, 31
    // for April, 61 for May. The pattern of 31 and 30 day months repeats every five months, which
    // add up to 153 days.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Adds a day for every fourth year and takes one back for every hundredth. The leap day of the
    // 400th year needs no term, as it is the last day of the era.
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Works from the UTC fields directly, so the local time zone of the process plays no part.
Janet unix_time(const ASN1_TIME *t) {
    struct tm tm;
    // A time that can't be converted becomes nil in the result instead of failing the whole parse.
    if (ASN1_TIME_to_tm(t, &tm) != 1) {
        talvo::jsec::ssl_error_clear();
        return janet_wrap_nil();
    }
    // struct tm counts years from 1900 and months from 0. The sum is done in 64 bits, and the
    // double holds it exactly: even the end of the year 9999 is 253402300799, far below 2^53.
    int64_t days = days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return janet_wrap_number(
        static_cast<double>(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec));
}

// "IP:" and the address as inet_ntop writes it, or nil for a malformed one.
Janet ip_entry(const ASN1_OCTET_STRING *ip) {
    char text[8 + INET6_ADDRSTRLEN] = "IP:";
    int len = ASN1_STRING_length(ip);
    const unsigned char *p = ASN1_STRING_get0_data(ip);
    // The length alone tells the family: 4 bytes for IPv4, 16 for IPv6. Any other length is turned
    // away before inet_ntop, which would read a fixed number of bytes whatever the real length.
    if ((len != 4 && len != 16) ||
        !inet_ntop(len == 4 ? AF_INET : AF_INET6, p, text + 3, sizeof text - 3))
        return janet_wrap_nil();
    return janet_cstringv(text);
}

Janet prefixed(const char *prefix, const ASN1_STRING *s) {
    JanetBuffer *b = janet_buffer(64);
    janet_buffer_push_cstring(b, prefix);
    // Copied by length, since an ASN.1 string may contain NUL bytes; a C string copy would cut it
    // short there. The 64 above is only the initial capacity.
    janet_buffer_push_bytes(b, ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    return janet_stringv(b->data, b->count);
}

Janet san_list(X509 *x) {
    JanetArray *out = janet_array(0);
    // Null when the extension is absent or can't be decoded; the loop then doesn't run and the
    // result is an empty array. The decoded list belongs to this function and is freed below.
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        // Stays nil for other kinds of name, such as directory names, and for malformed addresses;
        // these are left out of the list.
        Janet v = janet_wrap_nil();
        if (g->type == GEN_DNS)
            v = prefixed("DNS:", g->d.dNSName);
        else if (g->type == GEN_EMAIL)
            v = prefixed("EMAIL:", g->d.rfc822Name);
        else if (g->type == GEN_URI)
            v = prefixed("URI:", g->d.uniformResourceIdentifier);
        else if (g->type == GEN_IPADD)
            v = ip_entry(g->d.iPAddress);
        if (!janet_checktype(v, JANET_NIL))
            janet_array_push(out, v);
    }
    GENERAL_NAMES_free(names);
    talvo::jsec::ssl_error_clear();
    return janet_wrap_array(out);
}

Janet key_usage(X509 *x) {
    static const struct {
        uint32_t bit;
        const char *name;
    } bits[] = {{KU_DIGITAL_SIGNATURE, "digital-signature"},
                {KU_NON_REPUDIATION, "non-repudiation"},
                {KU_KEY_ENCIPHERMENT, "key-encipherment"},
                {KU_DATA_ENCIPHERMENT, "data-encipherment"},
                {KU_KEY_AGREEMENT, "key-agreement"},
                {KU_KEY_CERT_SIGN, "key-cert-sign"},
                {KU_CRL_SIGN, "crl-sign"},
                {KU_ENCIPHER_ONLY, "encipher-only"},
                {KU_DECIPHER_ONLY, "decipher-only"}};
    JanetArray *out = janet_array(0);
    // Without this check a certificate lacking the extension would list every usage, because
    // X509_get_key_usage then returns a value with all bits set. The result is an empty array
    // instead.
    if (X509_get_extension_flags(x) & EXFLAG_KUSAGE) {
        uint32_t usage = X509_get_key_usage(x);
        for (const auto &b : bits)
            if (usage & b.bit)
                janet_array_push(out, janet_ckeywordv(b.name));
    }
    return janet_wrap_array(out);
}

// Extended key usages by the keywords that verify-chain's :purpose takes; other
// usages as their dotted OIDs.
Janet ext_key_usage(X509 *x) {
    JanetArray *out = janet_array(0);
    auto *eku =
        static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); i++) {
        const ASN1_OBJECT *obj = sk_ASN1_OBJECT_value(eku, i);
        const char *name = nullptr;
        // Known usages come out as keywords and the rest as strings, so a caller can tell them
        // apart by type.
        switch (OBJ_obj2nid(obj)) {
        case NID_server_auth:
            name = "server-auth";
            break;
        case NID_client_auth:
            name = "client-auth";
            break;
        case NID_code_sign:
            name = "code-signing";
            break;
        case NID_email_protect:
            name = "email-protection";
            break;
        case NID_time_stamp:
            name = "timestamp";
            break;
        case NID_OCSP_sign:
            name = "ocsp-signing";
            break;
        case NID_anyExtendedKeyUsage:
            name = "any";
            break;
        default:
            break;
        }
        if (name) {
            janet_array_push(out, janet_ckeywordv(name));
        } else {
            char oid[128];
            // The final 1 asks for the dotted number even if OpenSSL knows a name. The return
            // value is the full length, which may exceed the buffer: an identifier needing 130
            // characters is left out rather than shown cut off.
            int n = OBJ_obj2txt(oid, sizeof oid, obj, 1);
            if (n > 0 && n < static_cast<int>(sizeof oid))
                janet_array_push(out, janet_cstringv(oid));
        }
    }
    // Frees both the list and the objects in it; null is accepted. The error queue is then
    // emptied, as an extension that can't be decoded is shown as an empty array and not reported.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    talvo::jsec::ssl_error_clear();
    return janet_wrap_array(out);
}

// The digest is taken over the certificate's DER encoding, so the same certificate gives the same
// fingerprint whether it was read as PEM or DER. `out` is written only on success.
bool fingerprint(X509 *x, const EVP_MD *md, Janet *out, ErrorText &err) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(x, md, buf, &len))
        return ssl_error_text(err, "[CERT:SSL] fingerprint failed");
    static const char hex[] = "0123456789ABCDEF";
    char text[EVP_MAX_MD_SIZE * 3];
    // Each byte takes three characters: 0xAF becomes "AF:". The final colon is left out of the
    // string, so the 32 bytes of SHA-256 write 96 characters and keep 95. The test of len there
    // prevents 3 * 0 - 1 from wrapping around, as len is unsigned.
    for (unsigned int i = 0; i < len; i++) {
        text[3 * i] = hex[buf[i] >> 4];
        text[3 * i + 1] = hex[buf[i] & 15];
        text[3 * i + 2] = ':';
    }
    *out = janet_stringv(reinterpret_cast<const uint8_t *>(text),
                         static_cast<int32_t>(len ? 3 * len - 1 : 0));
    return true;
}

Janet serial_hex(X509 *x) {
    // Goes through a big number because a serial can be as long as 20 bytes, more than any Janet
    // integer holds.
    Bignum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    char *hex = bn ? BN_bn2hex(bn.get()) : nullptr;
    if (hex == nullptr) {
        talvo::jsec::ssl_error_clear();
        return janet_wrap_nil();
    }
    // Janet makes its own copy, so OpenSSL's text can be freed right after.
    Janet out = janet_cstringv(hex);
    OPENSSL_free(hex);
    return out;
}

Janet signature_algorithm(X509 *x) {
    int nid = X509_get_signature_nid(x);
    // An algorithm OpenSSL knows is given by its long name, such as "sha256WithRSAEncryption".
    // Otherwise the dotted identifier is used, or nil if it doesn't fit the buffer.
    if (nid != NID_undef)
        return janet_cstringv(OBJ_nid2ln(nid));
    const X509_ALGOR *alg = nullptr;
    X509_get0_signature(nullptr, &alg, x);
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    char oid[128];
    int n = obj ? OBJ_obj2txt(oid, sizeof oid, obj, 1) : 0;
    return n > 0 && n < static_cast<int>(sizeof oid) ? janet_cstringv(oid) : janet_wrap_nil();
}

// Fields that can't be read become nil, empty or "unknown" where possible. Only loading the
// certificate, the two fingerprints and the PEM text can fail the call, and `out` is then left
// unset.
bool parse(Bytes in, Janet *out, ErrorText &err) {
    Cert cert;
    if (!load(in, cert, err))
        return false;
    X509 *x = cert.get();
    JanetTable *t = janet_table(20);
    // The encoding counts versions from 0, so a stored 2 is version 3.
    put(t, "version", janet_wrap_integer(static_cast<int32_t>(X509_get_version(x)) + 1));
    put(t, "serial", serial_hex(x));
    put(t, "subject", name_table(X509_get_subject_name(x)));
    put(t, "issuer", name_table(X509_get_issuer_name(x)));
    put(t, "not-before", unix_time(X509_get0_notBefore(x)));
    put(t, "not-after", unix_time(X509_get0_notAfter(x)));
    JanetTable *pk = janet_table(4);
    // The key is borrowed from the certificate and must not be freed. It is null if its type or
    // contents can't be decoded, and the rest of the certificate is still described.
    if (EVP_PKEY *key = X509_get0_pubkey(x))
        talvo::jsec::describe_key(key, pk);
    else
        put(pk, "type", janet_ckeywordv("unknown"));
    talvo::jsec::ssl_error_clear();
    put(t, "public-key", janet_wrap_table(pk));
    put(t, "san", san_list(x));
    put(t, "key-usage", key_usage(x));
    put(t, "ext-key-usage", ext_key_usage(x));
    uint32_t flags = X509_get_extension_flags(x);
    put(t, "is-ca", janet_wrap_boolean((flags & EXFLAG_CA) != 0));
    // -1 means that no limit is given, and the key is then absent from the table. 0 is a real
    // limit, allowing no further CA below this one, so it must not be treated as missing.
    long pathlen = X509_get_pathlen(x);
    if (pathlen >= 0 && pathlen <= INT32_MAX)
        put(t, "path-length", janet_wrap_integer(static_cast<int32_t>(pathlen)));
    Janet fp;
    if (!fingerprint(x, EVP_sha256(), &fp, err))
        return false;
    put(t, "fingerprint-sha256", fp);
    if (!fingerprint(x, EVP_sha1(), &fp, err))
        return false;
    put(t, "fingerprint-sha1", fp);
    put(t, "signature-algorithm", signature_algorithm(x));
    Janet pem;
    // Written from the loaded certificate rather than copied from the input, so DER input yields
    // PEM as well.
    if (!talvo::jsec::cert_pem(x, &pem, err, kTag))
        return false;
    put(t, "pem", pem);
    *out = janet_wrap_table(t);
    return true;
}

TALVO_FN(cfun_jsec_cert_parse, "(cert/parse pem)",
         "Describes a certificate (PEM, or DER) as a table: :version, :serial (hex), "
         ":subject and :issuer (tables of :cn :o :ou :c :st :l :email present in the name, "
         "and :dn, the whole name as the openssl command prints it), :not-before and "
         ":not-after (Unix seconds), :public-key ({:type :bits :curve}), :san (strings "
         "such as \"DNS:example.com\" and \"IP:127.0.0.1\"), :key-usage and :ext-key-usage "
         "(keywords), :is-ca, :path-length when the certificate limits it, "
         ":fingerprint-sha256, :fingerprint-sha1, :signature-algorithm and :pem.") {
    janet_fixarity(argc, 1);
    Bytes in = data_arg(argv, 0, "certificate");
    return talvo::result_or_raise(parse, in);
}

TALVO_FN(cfun_jsec_cert_fingerprint, "(cert/fingerprint pem &opt alg)",
         "The certificate's fingerprint as upper-case hex pairs joined by colons. `alg` is "
         ":sha256 (default), :sha384, :sha512 or :sha1.") {
    janet_arity(argc, 1, 2);
    Bytes in = data_arg(argv, 0, "certificate");
    // The algorithm is settled before the certificate is loaded, so an unknown one raises its
    // error with no OpenSSL object alive. An explicit nil means the default.
    const EVP_MD *md = EVP_sha256();
    if (argc > 1 && !janet_checktype(argv[1], JANET_NIL)) {
        std::string_view alg(
            reinterpret_cast<const char *>(talvo::jsec::keyword_arg(argv, 1, kTag, "algorithm")));
        if (alg == "sha256")
            md = EVP_sha256();
        else if (alg == "sha384")
            md = EVP_sha384();
        else if (alg == "sha512")
            md = EVP_sha512();
        else if (alg == "sha1")
            md = EVP_sha1();
        else
            janet_panicf("[CERT:CONFIG] unknown fingerprint algorithm: %v", argv[1]);
    }
    ErrorText err;
    Janet out;
    {
        // The certificate is released at the end of this block, before err can be raised.
        Cert cert;
        if (load(in, cert, err))
            fingerprint(cert.get(), md, &out, err);
    }
    if (err.is_set())
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_cert_verify_signature, "(cert/verify-signature pem issuer-pem)",
         "True when the certificate's signature verifies with the public key of the issuer's "
         "certificate. Only the signature is checked, not names, dates or usages.") {
    janet_fixarity(argc, 2);
    Bytes in = data_arg(argv, 0, "certificate");
    Bytes issuer_in = data_arg(argv, 1, "issuer certificate");
    ErrorText err;
    // Stays false unless the signature verifies. Input that can't be read as a certificate raises
    // an error instead, so false always means that both were loaded.
    bool ok = false;
    {
        Cert cert, issuer;
        if (load(in, cert, err) && load(issuer_in, issuer, err)) {
            EVP_PKEY *key = X509_get0_pubkey(issuer.get());
            // X509_verify returns 0 for a wrong signature and may return a negative number when
            // the check can't be carried out; comparing with 1 turns both into false. The errors
            // it queued are dropped, since false is an ordinary answer here.
            ok = key != nullptr && X509_verify(cert.get(), key) == 1;
            talvo::jsec::ssl_error_clear();
        }
    }
    if (err.is_set())
        talvo::raise(err);
    return janet_wrap_boolean(ok);
}

} // namespace

void jsec_cert_register_parse(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("parse", cfun_jsec_cert_parse),
        TALVO_REG("fingerprint", cfun_jsec_cert_fingerprint),
        TALVO_REG("verify-signature", cfun_jsec_cert_verify_signature),
        JANET_REG_END,
    };
    // The functions are bound under their plain names; kModule is the prefix Janet records for
    // them, as seen in stack traces.
    janet_cfuns_ext(env, kModule, regs);
}
