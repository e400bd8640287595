// The jsec/cert module: self-signed certificates, parsing, fingerprints and
// chain verification, over OpenSSL. Certificates are read as PEM or DER and
// written as PEM.
#include "jsec/args.h"
#include "jsec/material.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_util.h"

#include "common/error.h"
#include "common/module.h"

#include <arpa/inet.h>
#include <janet.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

using talvo::ErrorText;
using talvo::jsec::add_conf_ext;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::Cert;
using talvo::jsec::Deleter;
using talvo::jsec::name_table;
using talvo::jsec::no_password;
using talvo::jsec::Pkey;
using talvo::jsec::set_random_serial;
using talvo::jsec::ssl_error_text;

// Functions of this module work in two phases. Arguments and options are checked first, since a
// bad one panics and a Janet panic jumps past C++ destructors. The OpenSSL work then runs while
// unique_ptrs own the objects, and its helpers report failure by returning false with an ErrorText
// filled in. That error is raised only once the owners are out of scope, so keep new panics out of
// the second phase. kTag is the tag handed to the shared argument and key helpers for their
// messages.
constexpr const char *kTag = "CERT";
constexpr const char *kModule = "jsec/cert";

using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
// Deleter takes a one-argument function as its template argument, so the stack calls are wrapped
// here. This one frees the stack alone and leaves the certificates to their owners.
void x509_stack_free(STACK_OF(X509) * sk) {
    sk_X509_free(sk);
}
// Drops one reference on each certificate before freeing the stack. Using it on a stack of
// borrowed certificates would free them twice.
void x509_stack_pop_free(STACK_OF(X509) * sk) {
    sk_X509_pop_free(sk, X509_free);
}
// A stack that borrows its certificates, and one that owns them.
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<x509_stack_free>>;
using OwnedCertStack = std::unique_ptr<STACK_OF(X509), Deleter<x509_stack_pop_free>>;

// The result is a view into the caller's string or buffer, so it is usable only while that
// argument lives, which here means for the length of the call.
Bytes data_arg(const Janet *argv, int32_t n, const char *what) {
    return bytes_of(talvo::jsec::bytes_arg(argv, n, kTag, what));
}

bool load(Bytes in, Cert &out, ErrorText &err) {
    return talvo::jsec::load_cert(in, out, err, kTag);
}

// --- making self-signed certificates -------------------------------------------

struct NameOptions {
    // These views borrow from the option values or from the static default strings; nothing is
    // copied, and the lengths, not a terminator, mark where they end.
    JanetByteView common_name, country, organization;
    int32_t days;
};

// A name option: a string without NUL bytes, or the default.
JanetByteView name_option(Janet value, const char *fallback, const char *what) {
    // The view starts out as the fallback and is replaced only when the option was given, so the
    // check below runs on whichever value is in effect.
    JanetByteView view{reinterpret_cast<const uint8_t *>(fallback),
                       static_cast<int32_t>(std::strlen(fallback))};
    talvo::jsec::opt_bytes(value, &view, kTag, what);
    // A NUL has to be refused because add_san reads the name both as a C string, to look for an
    // address, and by its length, to store it. The two readings would differ for a name with a NUL
    // inside.
    if (view.len == 0 || std::memchr(view.bytes, 0, static_cast<size_t>(view.len)) != nullptr)
        janet_panicf("[CERT:PARAM] %s must be a non-empty string without NUL bytes", what);
    return view;
}

// Reads the options both generators share; `values` holds them in kNameKeys order.
constexpr const char *kGenerateKeys[] = {"common-name",  "days-valid", "country",
                                         "organization", "bits",       "key-type"};

// The indexes follow the first four entries of kGenerateKeys: 0 is the common name, 1 the days, 2
// the country and 3 the organization. Reordering that array means changing these indexes and the
// uses of opt[4] and opt[5] in the key generator.
NameOptions name_options(const Janet *values) {
    NameOptions o;
    o.common_name = name_option(values[0], "localhost", "common-name");
    o.days = talvo::jsec::int_value(values[1], 365, 1, INT32_MAX, kTag, "days-valid");
    o.country = name_option(values[2], "US", "country");
    o.organization = name_option(values[3], "Test", "organization");
    return o;
}

// The -1 appends the entry at the end of the name and the 0 puts it in a component of its own, so
// the order of calls is the order in the subject. OpenSSL applies its own limits for each field,
// such as exactly two characters for C, and a value outside them makes this return false.
bool add_name_entry(X509_NAME *name, const char *field, JanetByteView value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, value.bytes, value.len, -1, 0) ==
           1;
}

// The one subject alternative name: the address when the common name is an IP
// address, the DNS name otherwise. Built as a structure, not from configuration
// text, so that nothing in the name can add entries of its own.
bool add_san(X509 *x, JanetByteView cn) {
    std::string text(reinterpret_cast<const char *>(cn.bytes), static_cast<size_t>(cn.len));
    unsigned char addr[16];
    int addr_len = 0;
    if (inet_pton(AF_INET, text.c_str(), addr) == 1)
        addr_len = 4;
    else if (inet_pton(AF_INET6, text.c_str(), addr) == 1)
        addr_len = 16;
    GeneralNames names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME *gen = GENERAL_NAME_new();
    // Ownership of gen passes to the stack only when the push succeeds. On failure it must be
    // freed by hand, and GENERAL_NAME_free accepts null, so one branch covers all three failures.
    if (!names || !gen || !sk_GENERAL_NAME_push(names.get(), gen)) {
        GENERAL_NAME_free(gen);
        return false;
    }
    ASN1_STRING *value = ASN1_STRING_type_new(addr_len ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    if (value == nullptr)
        return false;
    // The set0 call hands value over to gen, which names already owns. From here on the single
    // GeneralNames owner frees everything, also when the copy on the next line fails.
    GENERAL_NAME_set0_value(gen, addr_len ? GEN_IPADD : GEN_DNS, value);
    bool ok = addr_len ? ASN1_STRING_set(value, addr, addr_len)
                       : ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()));
    return ok &&
           X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// Builds the certificate in `out` step by step and signs it last. On failure `out` may hold a
// half-built certificate, so callers must use it only when this returns true.
bool self_signed(EVP_PKEY *key, const NameOptions &o, Cert &out, ErrorText &err) {
    // Stays null for a key that takes no separate digest; X509_sign accepts a null digest for
    // Ed25519.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key, &md))
        return err.set("[CERT:PARAM] this key type cannot sign a certificate");
    out.reset(X509_new());
    X509 *x = out.get();
    X509_NAME *name = x ? X509_get_subject_name(x) : nullptr;
    X509V3_CTX ctx;
    // The && chain stops at the first step that fails, and a null x stops it before anything
    // touches the certificate or its name. The issuer is copied from the subject after all three
    // entries are in place, because a later entry would make the two names differ and the
    // certificate would no longer be self-issued.
    bool ok = x && X509_set_version(x, X509_VERSION_3) && set_random_serial(x) &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) && X509_set_pubkey(x, key) &&
              add_name_entry(name, "C", o.country) && add_name_entry(name, "O", o.organization) &&
              add_name_entry(name, "CN", o.common_name) && X509_set_issuer_name(x, name);
    // Handled apart from the chain above so that a lifetime that is too long gets a parameter
    // error instead of a general OpenSSL one. The null time means the offset counts from now, so
    // 365 days ends one year of days after the current moment.
    if (ok && !X509_time_adj_ex(X509_getm_notAfter(x), o.days, 0, nullptr)) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CERT:PARAM] days-valid reaches past the year 9999");
    }
    if (ok) {
        // ctx is an uninitialised local, and this call clears its configuration database pointer,
        // which add_conf_ext's parsing could otherwise follow.
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is passed as both issuer and subject, as it signs itself.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        // X509_sign must come last: the signature covers the extensions, so adding one afterwards
        // would leave a signature that does not verify. It returns the signature length, hence the
        // test for more than 0.
        ok =
            add_conf_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
            add_conf_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
            add_san(x, o.common_name) && X509_sign(x, key, md) > 0;
    }
    if (!ok)
        return ssl_error_text(err, "[CERT:SSL] could not make certificate");
    return true;
}

// --- reading certificates --------------------------------------------------------

void put(JanetTable *t, const char *key, Janet value) {
    janet_table_put(t, janet_ckeywordv(key), value);
}

// Days from 1970-01-01 to a Gregorian date, by arithmetic alone, so neither the time zone nor the
// range of the C library's time functions matters. January and February count as months of the
// year before, which puts the leap day at the end of the counted year. For 2024-03-01, era is 5,
// yoe 24, doy 0 and doe 8766, so the result is 730485 + 8766 - 719468 = 19783.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted by 399 first to make the
    // era round down: year -1 belongs to era -1, not 0.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Day of the year counted from 1 March. The factor 153 / 5 spreads the 31 and 30 day months: 1
    // April gives (153 + 2) / 5 = 31, and 1 January gives (1530 + 2) / 5 = 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 comes out as 4 * 146097 + 135080 = 719468 before the subtraction, so that date
    // maps to day 0.
    return era * 146097 + doe - 719468;
}

// Gives nil for a time that OpenSSL cannot decode, so one bad date does not stop the rest of the
// certificate from being described.
Janet unix_time(const ASN1_TIME *t) {
    struct tm tm;
    if (ASN1_TIME_to_tm(t, &tm) != 1) {
        talvo::jsec::ssl_error_clear();
        return janet_wrap_nil();
    }
    // struct tm counts years from 1900 and months from 0, while days_from_civil takes the full
    // year and months 1 to 12.
    int64_t days = days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return janet_wrap_number(
        static_cast<double>(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec));
}

// "IP:" and the address as inet_ntop writes it, or nil for a malformed one.
Janet ip_entry(const ASN1_OCTET_STRING *ip) {
    char text[8 + INET6_ADDRSTRLEN] = "IP:";
    int len = ASN1_STRING_length(ip);
    const unsigned char *p = ASN1_STRING_get0_data(ip);
    // The length alone tells the address family, and any other length is refused before inet_ntop
    // reads a fixed 4 or 16 bytes. The text is written after the three characters of "IP:", so the
    // space passed is three less than the buffer.
    if ((len != 4 && len != 16) ||
        !inet_ntop(len == 4 ? AF_INET : AF_INET6, p, text + 3, sizeof text - 3))
        return janet_wrap_nil();
    return janet_cstringv(text);
}

// Copies by length, so a NUL byte inside the certificate's name stays visible in the result
// instead of cutting it short.
Janet prefixed(const char *prefix, const ASN1_STRING *s) {
    JanetBuffer *b = janet_buffer(64);
    janet_buffer_push_cstring(b, prefix);
    janet_buffer_push_bytes(b, ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    return janet_stringv(b->data, b->count);
}

// Keeps the order of the certificate. Entries of other kinds, such as directory names, leave v nil
// and are skipped.
Janet san_list(X509 *x) {
    JanetArray *out = janet_array(0);
    // The result is null both when the extension is absent and when it cannot be decoded; either
    // way the list is empty. The decoded structure belongs to this function and is freed after the
    // loop.
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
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
    // A failed decode leaves entries in OpenSSL's per-thread error queue. They are dropped so that
    // a later failure does not report them as its own cause.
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
    // Without the extension X509_get_key_usage returns a value with every bit set, so the flag has
    // to be tested first. Otherwise a certificate with no key usage would be listed with all nine
    // keywords.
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
        // Known usages become keywords and the rest strings, so callers can tell the two apart by
        // type.
        if (name) {
            janet_array_push(out, janet_ckeywordv(name));
        } else {
            char oid[128];
            // The last argument asks for the dotted number even when OpenSSL has a name for the
            // object. The return value is the full length needed, so a result of 128 or more means
            // the text was cut, and that entry is left out.
            int n = OBJ_obj2txt(oid, sizeof oid, obj, 1);
            if (n > 0 && n < static_cast<int>(sizeof oid))
                janet_array_push(out, janet_cstringv(oid));
        }
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    talvo::jsec::ssl_error_clear();
    return janet_wrap_array(out);
}

// Digests the whole DER encoding, signature included. `out` is written only on success.
bool fingerprint(X509 *x, const EVP_MD *md, Janet *out, ErrorText &err) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(x, md, buf, &len))
        return ssl_error_text(err, "[CERT:SSL] fingerprint failed");
    static const char hex[] = "0123456789ABCDEF";
    char text[EVP_MAX_MD_SIZE * 3];
    // Each byte becomes two hex digits and a colon, so the text takes three characters a byte and
    // the length below drops the last colon. The bytes 0A FF are written as "0A:FF:" and returned
    // as the five characters "0A:FF"; a SHA-256 fingerprint has 95.
    for (unsigned int i = 0; i < len; i++) {
        text[3 * i] = hex[buf[i] >> 4];
        text[3 * i + 1] = hex[buf[i] & 15];
        text[3 * i + 2] = ':';
    }
    *out = janet_stringv(reinterpret_cast<const uint8_t *>(text),
                         static_cast<int32_t>(len ? 3 * len - 1 : 0));
    return true;
}

// Goes through a big number because a serial can be far longer than a machine integer. BN_bn2hex
// writes whole bytes, so serial 1 reads "01". The text is OpenSSL's allocation and is released
// after Janet has made its own string.
Janet serial_hex(X509 *x) {
    Bignum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    char *hex = bn ? BN_bn2hex(bn.get()) : nullptr;
    if (hex == nullptr) {
        talvo::jsec::ssl_error_clear();
        return janet_wrap_nil();
    }
    Janet out = janet_cstringv(hex);
    OPENSSL_free(hex);
    return out;
}

Janet signature_algorithm(X509 *x) {
    int nid = X509_get_signature_nid(x);
    // OpenSSL's long name for an algorithm it knows, such as "sha256WithRSAEncryption"; for an
    // unknown one, the dotted OID read from the signature field, or nil when that does not fit the
    // buffer.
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

// Fills the table field by field. Fields that cannot be decoded mostly fall back to nil or an
// empty list, while a failure to load, digest or write out the certificate ends the call with an
// error and no table.
bool parse(Bytes in, Janet *out, ErrorText &err) {
    Cert cert;
    if (!load(in, cert, err))
        return false;
    X509 *x = cert.get();
    JanetTable *t = janet_table(20);
    // The encoded version counts from 0, so a version 3 certificate holds 2 here.
    put(t, "version", janet_wrap_integer(static_cast<int32_t>(X509_get_version(x)) + 1));
    put(t, "serial", serial_hex(x));
    put(t, "subject", name_table(X509_get_subject_name(x)));
    put(t, "issuer", name_table(X509_get_issuer_name(x)));
    put(t, "not-before", unix_time(X509_get0_notBefore(x)));
    put(t, "not-after", unix_time(X509_get0_notAfter(x)));
    JanetTable *pk = janet_table(4);
    // The get0 form lends the key, which stays owned by the certificate and must not be freed. It
    // is null when OpenSSL cannot decode the key or does not support its type; the certificate is
    // still described, with the type :unknown.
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
    // Taken from the basic constraints extension, so an old version 1 root that has no extensions
    // reports false.
    put(t, "is-ca", janet_wrap_boolean((flags & EXFLAG_CA) != 0));
    // A value of -1 means that no limit is set, and the key is then missing from the table. Zero
    // is a real limit: the CA may issue end certificates but no further CAs.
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
    if (!talvo::jsec::cert_pem(x, &pem, err, kTag))
        return false;
    put(t, "pem", pem);
    *out = janet_wrap_table(t);
    return true;
}

// --- verification ------------------------------------------------------------------

// A list of certificates or CRLs: one string or buffer (which may hold several PEM
// blocks), or an array or tuple of them. Checked before anything is held.
void check_pem_list(Janet value, const char *what) {
    if (janet_checktypes(value, JANET_TFLAG_NIL | JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        return;
    const Janet *items = nullptr;
    int32_t n = 0;
    if (!janet_indexed_view(value, &items, &n))
        janet_panicf("[CERT:PARAM] %s must be a PEM string or an array of them, got %t", what,
                     value);
    for (int32_t i = 0; i < n; i++)
        if (!janet_checktypes(items[i], JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
            janet_panicf("[CERT:PARAM] %s must hold only strings or buffers, got %t", what,
                         items[i]);
}

// Calls f with the bytes of each item until f returns false. The value must have passed
// check_pem_list, as the results of the view calls are not looked at.
template <class F> void each_pem(Janet value, F f) {
    // A lone string or buffer is treated as a list of one by pointing at the parameter itself. Nil
    // gives n = 0, so f is not called, and an array or tuple replaces both variables.
    const Janet *items = &value;
    int32_t n = janet_checktype(value, JANET_NIL) ? 0 : 1;
    if (!janet_checktypes(value, JANET_TFLAG_NIL | JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        janet_indexed_view(value, &items, &n);
    for (int32_t i = 0; i < n; i++) {
        JanetByteView view;
        janet_bytes_view(items[i], &view.bytes, &view.len);
        if (!f(bytes_of(view)))
            return;
    }
}

// Every certificate of the list; a PEM text may hold several, DER one.
bool load_certs(Janet value, const char *what, std::vector<Cert> &out, ErrorText &err) {
    bool ok = true;
    each_pem(value, [&](Bytes in) {
        // Remembers the size so that the test after the reads can tell whether this item added
        // anything. If two certificates came from earlier items and the size is still 2, this item
        // held none and the whole load fails.
        size_t before = out.size();
        if (talvo::jsec::looks_like_pem(in)) {
            Bio bio = talvo::jsec::read_bio(in);
            while (bio) {
                // Reads one block per call and steps over PEM blocks of other types. Running out
                // of blocks is also reported as an error, so null is the normal end of the loop
                // and the queued error is cleared after it.
                X509 *x = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
                if (x == nullptr)
                    break;
                out.emplace_back(x);
            }
            talvo::jsec::ssl_error_clear();
        } else {
            Cert one;
            // The loader's own message is dropped in favour of the one below, which names the
            // option the bad item came from.
            ErrorText ignored;
            if (talvo::jsec::load_cert(in, one, ignored, kTag))
                out.push_back(std::move(one));
        }
        if (out.size() == before)
            ok = err.set("[CERT:PARSE] could not parse certificate in %s", what);
        return ok;
    });
    return ok;
}

// Follows the same rule as load_certs: each item must yield at least one CRL. PEM text may hold
// several and anything else is read as one DER CRL.
bool load_crls(Janet value, std::vector<Crl> &out, ErrorText &err) {
    bool ok = true;
    each_pem(value, [&](Bytes in) {
        size_t before = out.size();
        Bio bio = talvo::jsec::read_bio(in);
        if (talvo::jsec::looks_like_pem(in)) {
            while (bio) {
                X509_CRL *crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, no_password, nullptr);
                if (crl == nullptr)
                    break;
                out.emplace_back(crl);
            }
        } else if (bio) {
            if (X509_CRL *crl = d2i_X509_CRL_bio(bio.get(), nullptr))
                out.emplace_back(crl);
        }
        talvo::jsec::ssl_error_clear();
        if (out.size() == before)
            ok = err.set("[CERT:PARSE] could not parse CRL");
        return ok;
    });
    return ok;
}

enum class Purpose { none, server, client, code, email, timestamp, any };

// Everything here borrows from the arguments of the current call. The defaults mean no purpose, no
// host name, the current time and no CRL check, which is what cert/build-chain runs with.
struct VerifyOptions {
    Janet chain = janet_wrap_nil();
    Janet trusted = janet_wrap_nil();
    const char *trusted_dir = nullptr;
    Purpose purpose = Purpose::none;
    JanetByteView hostname{nullptr, 0};
    bool has_hostname = false;
    bool has_time = false;
    time_t time = 0;
    bool check_crl = false;
    Janet crl = janet_wrap_nil();
};

// `chain` is set only for a valid certificate; `error` and `depth` matter only for a rejected one.
struct VerifyResult {
    bool valid = false;
    int error = X509_V_OK;
    int depth = 0;
    Janet chain = janet_wrap_nil();
};

int purpose_id(Purpose p) {
    switch (p) {
    case Purpose::server:
        return X509_PURPOSE_SSL_SERVER;
    case Purpose::client:
        return X509_PURPOSE_SSL_CLIENT;
    case Purpose::email:
        return X509_PURPOSE_SMIME_SIGN;
    case Purpose::timestamp:
        return X509_PURPOSE_TIMESTAMP_SIGN;
    case Purpose::any:
        return X509_PURPOSE_ANY;
    default:
        // Zero stands for no purpose to set. It covers both Purpose::none and Purpose::code, and
        // verify_chain checks the latter itself after the chain is built.
        return 0;
    }
}

// OpenSSL 3.0 has no code-signing purpose: the leaf must allow code signing in its
// extended key usage and digital signatures in its key usage, where it has them.
bool allows_code_signing(X509 *leaf) {
    uint32_t flags = X509_get_extension_flags(leaf);
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        return false;
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
        return false;
    return true;
}

bool set_hostname(X509_VERIFY_PARAM *param, JanetByteView host) {
    std::string name(reinterpret_cast<const char *>(host.bytes), static_cast<size_t>(host.len));
    unsigned char addr[16];
    // An address must be compared with the certificate's IP entries and a name with its DNS names,
    // so the text decides which check is set. The caller has already refused NUL bytes, which
    // c_str() would stop at.
    if (inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
}

// Reports a failure through err and returns nil, so the caller must look at err and not only at
// the value.
Janet pem_array(STACK_OF(X509) * chain, ErrorText &err) {
    JanetArray *out = janet_array(sk_X509_num(chain));
    for (int i = 0; i < sk_X509_num(chain); i++) {
        Janet pem;
        if (!talvo::jsec::cert_pem(sk_X509_value(chain, i), &pem, err, kTag))
            return janet_wrap_nil();
        janet_array_push(out, pem);
    }
    return janet_wrap_array(out);
}

// Returns false only when the check could not be carried out, for example on unreadable input or
// an OpenSSL failure. A certificate that was checked and rejected returns true with r.valid false,
// so callers have to look at both.
bool verify_chain(Bytes in, const VerifyOptions &o, VerifyResult &r, ErrorText &err) {
    Cert leaf;
    std::vector<Cert> chain, trusted;
    std::vector<Crl> crls;
    if (!load(in, leaf, err) || !load_certs(o.chain, "chain", chain, err) ||
        !load_certs(o.trusted, "trusted", trusted, err) || !load_crls(o.crl, crls, err))
        return false;
    // The context keeps plain pointers to the leaf, the store and the untrusted stack, so they
    // must outlive it. Locals are destroyed in reverse order, which frees ctx first; keep it
    // declared last of the three.
    Store store(X509_STORE_new());
    CertStack untrusted(sk_X509_new_null());
    StoreCtx ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx)
        return ssl_error_text(err, "[CERT:SSL] verification failed");
    // The store takes its own reference on each certificate, so the vector and the store can both
    // release theirs.
    for (const Cert &c : trusted)
        if (!X509_STORE_add_cert(store.get(), c.get()))
            return ssl_error_text(err, "[CERT:SSL] could not add trusted certificate");
    if (o.trusted_dir && !X509_STORE_load_path(store.get(), o.trusted_dir))
        return ssl_error_text(err, "[CERT:SSL] could not use trusted-dir");
    // The system roots are a fallback only. When the caller names roots or a directory they are
    // not added, otherwise a chain to a system root would also pass.
    if (trusted.empty() && !o.trusted_dir && !X509_STORE_set_default_paths(store.get()))
        return ssl_error_text(err, "[CERT:SSL] could not load the default trust store");
    for (const Crl &c : crls)
        if (!X509_STORE_add_crl(store.get(), c.get()))
            return ssl_error_text(err, "[CERT:SSL] could not add CRL");
    // Intermediates go in the untrusted stack: they help to build the path but cannot serve as its
    // trusted end. The stack borrows them from the vector.
    for (const Cert &c : chain)
        if (!sk_X509_push(untrusted.get(), c.get()))
            return ssl_error_text(err, "[CERT:SSL] verification failed");
    if (!X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()))
        return ssl_error_text(err, "[CERT:SSL] verification failed");
    // The parameters belong to the context and are not freed here. X509_STORE_CTX_init sets them
    // up afresh, so these settings have to come after it and before X509_verify_cert.
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    // This flag checks the leaf alone, not the CAs above it. Once it is set, a leaf for which no
    // CRL can be found is rejected, not let through.
    if (o.check_crl)
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
    if (o.has_time)
        X509_VERIFY_PARAM_set_time(param, o.time);
    if (o.has_hostname && !set_hostname(param, o.hostname))
        return ssl_error_text(err, "[CERT:SSL] could not set hostname");
    if (int id = purpose_id(o.purpose); id && !X509_STORE_CTX_set_purpose(ctx.get(), id))
        return ssl_error_text(err, "[CERT:SSL] could not set purpose");
    int rc = X509_verify_cert(ctx.get());
    // A negative result means the check itself failed and becomes an error. Zero is an ordinary
    // rejection and is reported in r.
    if (rc < 0)
        return ssl_error_text(err, "[CERT:SSL] verification failed");
    talvo::jsec::ssl_error_clear();
    r.valid = rc == 1;
    // Runs only after the chain has verified. OpenSSL knows of no error in this case, so the code
    // and depth are filled in by hand, with 0 for the leaf.
    if (r.valid && o.purpose == Purpose::code && !allows_code_signing(leaf.get())) {
        r.valid = false;
        r.error = X509_V_ERR_INVALID_PURPOSE;
        r.depth = 0;
        return true;
    }
    if (!r.valid) {
        r.error = X509_STORE_CTX_get_error(ctx.get());
        // The depth is the place in the chain where the check failed: 0 is the leaf, 1 its issuer
        // and so on.
        r.depth = X509_STORE_CTX_get_error_depth(ctx.get());
        return true;
    }
    // The get1 form returns a new stack with a reference on each certificate, so this owner must
    // release both.
    OwnedCertStack built(X509_STORE_CTX_get1_chain(ctx.get()));
    r.chain = pem_array(built.get(), err);
    return !err.is_set();
}

Purpose purpose_of(Janet value) {
    if (janet_checktype(value, JANET_NIL))
        return Purpose::none;
    // keyword_arg takes an argument array and an index, so the single value is passed as an array
    // of one. Janet ends keywords with a NUL, which lets the view find its length.
    std::string_view p(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(&value, 0, kTag, "purpose")));
    if (p == "server-auth")
        return Purpose::server;
    if (p == "client-auth")
        return Purpose::client;
    if (p == "code-signing")
        return Purpose::code;
    if (p == "email-protection")
        return Purpose::email;
    if (p == "timestamp")
        return Purpose::timestamp;
    if (p == "any")
        return Purpose::any;
    janet_panicf("[CERT:CONFIG] unknown purpose: %v", value);
}

} // namespace

// The values in `opt` follow kGenerateKeys, so opt[4] is :bits and opt[5] is :key-type. The key
// type is settled before the size, because rsa_bits needs to know it.
TALVO_FN(cfun_jsec_cert_generate_self_signed_cert, "(cert/generate-self-signed-cert &opt opts)",
         "A new key and a self-signed CA certificate for it, as the struct {:cert pem :key "
         "pem}. `opts`: :common-name (default \"localhost\"), :days-valid (365), :key-type "
         "(:rsa, the default, :ec-p256, :ec-p384, :ec-p521 or :ed25519), :bits for RSA "
         "(2048), :country (\"US\") and :organization (\"Test\"). The certificate has a "
         "random serial, CA:TRUE, key usage digitalSignature, keyCertSign and cRLSign, one "
         "subject alternative name (IP: when the common name is an address, DNS: "
         "otherwise) and a SHA-256 signature (Ed25519 signs by itself).") {
    janet_arity(argc, 0, 1);
    Janet opt[6];
    talvo::jsec::options_arg(argc, argv, 0, kTag, kModule, kGenerateKeys, opt);
    NameOptions names = name_options(opt);
    const uint8_t *key_type = janet_ckeyword("rsa");
    if (!janet_checktype(opt[5], JANET_NIL)) {
        key_type = talvo::jsec::keyword_arg(&opt[5], 0, kTag, "key-type");
        if (janet_cstrcmp(key_type, "x25519") == 0)
            janet_panic("[CERT:CONFIG] unknown key type: :x25519 cannot sign");
    }
    int32_t bits = talvo::jsec::rsa_bits(opt[4], key_type, kTag);
    ErrorText err;
    Janet cert_text, key_text;
    {
        // The inner block frees the key and the certificate before the error is raised below. Each
        // step runs only if the one before it succeeded, and a step that fails leaves its reason
        // in err, so the two texts are read only when err is unset.
        Pkey key;
        Cert cert;
        if (talvo::jsec::generate_key(key_type, bits, key, err, kTag) &&
            self_signed(key.get(), names, cert, err) &&
            talvo::jsec::cert_pem(cert.get(), &cert_text, err, kTag))
            talvo::jsec::private_key_pem(key.get(), &key_text, err, kTag);
    }
    if (err.is_set())
        talvo::raise(err);
    JanetKV *st = janet_struct_begin(2);
    janet_struct_put(st, janet_ckeywordv("cert"), cert_text);
    janet_struct_put(st, janet_ckeywordv("key"), key_text);
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_jsec_cert_generate_self_signed_from_key,
         "(cert/generate-self-signed-from-key key-pem &opt opts)",
         "A self-signed CA certificate (PEM) for an existing PEM private key, made as "
         "`cert/generate-self-signed-cert` makes one; `opts` as there, without the key "
         "choice.") {
    janet_arity(argc, 1, 2);
    Bytes pem = data_arg(argv, 0, "key");
    // Four slots are enough because only the first four names of kGenerateKeys are offered here,
    // and those are the ones name_options reads. The key size and type come from the key given.
    Janet opt[4];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule,
                             std::span<const char *const>(kGenerateKeys, 4), opt);
    NameOptions names = name_options(opt);
    ErrorText err;
    Janet out;
    {
        // The loaded key and the certificate live only in this block, so both are gone before the
        // raise that follows it. `out` is set only when all three steps succeed.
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
    const EVP_MD *md = EVP_sha256();
    // A nil algorithm counts as not given and keeps SHA-256. An unknown keyword panics here,
    // before a certificate is loaded.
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
    bool ok = false;
    {
        Cert cert, issuer;
        if (load(in, cert, err) && load(issuer_in, issuer, err)) {
            EVP_PKEY *key = X509_get0_pubkey(issuer.get());
            // Only 1 means a good signature; 0 and negative results both give false, as does an
            // issuer key that cannot be decoded. Input that is not a certificate raises an error
            // instead.
            ok = key != nullptr && X509_verify(cert.get(), key) == 1;
            talvo::jsec::ssl_error_clear();
        }
    }
    if (err.is_set())
        talvo::raise(err);
    return janet_wrap_boolean(ok);
}

TALVO_FN(cfun_jsec_cert_verify_chain, "(cert/verify-chain pem &opt opts)",
         "Verifies a certificate up to a trusted root. Returns {:valid true :chain [pem ...]} "
         "(leaf first) or {:valid false :error message :depth n}. `opts`: :chain "
         "(intermediate certificates), :trusted (the roots; one PEM text or an array), "
         ":trusted-dir (a hashed directory of roots; without either the system store is "
         "used), :purpose (:server-auth, :client-auth, :code-signing, :email-protection, "
         ":timestamp or :any), :hostname (a name or address the leaf must match), :time "
         "(Unix seconds to verify at), :crl (CRLs, PEM) and :check-crl (check the leaf "
         "against them; on by default when :crl is given).") {
    janet_arity(argc, 1, 2);
    Bytes in = data_arg(argv, 0, "certificate");
    // The positions in this list are the indexes into `opt` below, so a new key belongs at the
    // end, with the size of `opt` raised to match.
    constexpr const char *kKeys[] = {"chain",    "trusted", "trusted-dir", "purpose",
                                     "hostname", "time",    "check-crl",   "crl"};
    Janet opt[8];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, opt);
    VerifyOptions o;
    check_pem_list(opt[0], "chain");
    check_pem_list(opt[1], "trusted");
    check_pem_list(opt[7], "crl");
    o.chain = opt[0];
    o.trusted = opt[1];
    o.crl = opt[7];
    JanetByteView dir;
    if (talvo::jsec::opt_bytes(opt[2], &dir, kTag, "trusted-dir")) {
        if (std::memchr(dir.bytes, 0, static_cast<size_t>(dir.len)) != nullptr)
            janet_panic("[CERT:PARAM] trusted-dir must not contain NUL bytes");
        // Copied into a Janet string to get a terminating NUL, since OpenSSL takes a C string and
        // the bytes of a buffer need not end with one.
        o.trusted_dir = reinterpret_cast<const char *>(janet_string(dir.bytes, dir.len));
    }
    o.purpose = purpose_of(opt[3]);
    o.has_hostname = talvo::jsec::opt_bytes(opt[4], &o.hostname, kTag, "hostname");
    if (o.has_hostname &&
        (o.hostname.len == 0 ||
         std::memchr(o.hostname.bytes, 0, static_cast<size_t>(o.hostname.len)) != nullptr))
        janet_panic("[CERT:PARAM] hostname must be a non-empty string without NUL bytes");
    if (!janet_checktype(opt[5], JANET_NIL)) {
        // Written as !(x >= 0) so that NaN, for which every ordered comparison is false, is
        // refused along with negative numbers. The cast further down drops a fraction, so 1.9
        // becomes 1.
        if (!janet_checktype(opt[5], JANET_NUMBER) || !(janet_unwrap_number(opt[5]) >= 0) ||
            janet_unwrap_number(opt[5]) > 253402300799.0)
            janet_panicf("[CERT:PARAM] time must be Unix seconds, got %v", opt[5]);
        o.has_time = true;
        o.time = static_cast<time_t>(janet_unwrap_number(opt[5]));
    }
    // An explicit :check-crl wins either way, so false turns the check off even with CRLs given.
    // When it is nil, the check is on exactly when :crl is present.
    o.check_crl = janet_checktype(opt[6], JANET_NIL) ? !janet_checktype(opt[7], JANET_NIL)
                                                     : janet_truthy(opt[6]);
    ErrorText err;
    VerifyResult r;
    if (!verify_chain(in, o, r, err))
        talvo::raise(err);
    // Sized for the larger case of three entries. A valid result puts only two, and
    // janet_struct_end rebuilds the struct to the right size.
    JanetKV *st = janet_struct_begin(3);
    janet_struct_put(st, janet_ckeywordv("valid"), janet_wrap_boolean(r.valid));
    if (r.valid) {
        janet_struct_put(st, janet_ckeywordv("chain"), r.chain);
    } else {
        janet_struct_put(st, janet_ckeywordv("error"),
                         janet_cstringv(X509_verify_cert_error_string(r.error)));
        janet_struct_put(st, janet_ckeywordv("depth"), janet_wrap_integer(r.depth));
    }
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_jsec_cert_build_chain, "(cert/build-chain pem intermediates trusted)",
         "The verified chain from the certificate to one of the `trusted` roots through "
         "`intermediates` (each nil, one PEM text or an array), as an array of PEM, leaf "
         "first; nil when no valid chain exists. With `trusted` nil the system store is "
         "used.") {
    janet_fixarity(argc, 3);
    Bytes in = data_arg(argv, 0, "certificate");
    check_pem_list(argv[1], "intermediates");
    check_pem_list(argv[2], "trusted");
    VerifyOptions o;
    o.chain = argv[1];
    o.trusted = argv[2];
    ErrorText err;
    VerifyResult r;
    // A rejected certificate gives nil, but unreadable input still raises, so nil does not hide a
    // parse error.
    if (!verify_chain(in, o, r, err))
        talvo::raise(err);
    return r.valid ? r.chain : janet_wrap_nil();
}

extern "C" void janet_module_entry_jsec_47_cert(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("generate-self-signed-cert", cfun_jsec_cert_generate_self_signed_cert),
        TALVO_REG("generate-self-signed-from-key", cfun_jsec_cert_generate_self_signed_from_key),
        TALVO_REG("parse", cfun_jsec_cert_parse),
        TALVO_REG("fingerprint", cfun_jsec_cert_fingerprint),
        TALVO_REG("verify-signature", cfun_jsec_cert_verify_signature),
        TALVO_REG("verify-chain", cfun_jsec_cert_verify_chain),
        TALVO_REG("build-chain", cfun_jsec_cert_build_chain),
        JANET_REG_END,
    };
    // The functions are bound in env under their short names, such as "parse"; the prefix is used
    // for their entries in Janet's registry of C functions. JANET_REG_END must stay last, as the
    // list is read up to it.
    janet_cfuns_ext(env, "jsec/cert", regs);
}
