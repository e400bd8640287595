// jsec/ca: certificates built and signed for a CA, and the extension options
// that say what they may do. Extension texts are made here from fixed names
// only: no text of a caller's reaches OpenSSL's configuration parser.
#include "jsec/ca/ca.h"
#include "jsec/ssl_error.h"

#include <janet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::jsec::ca {

namespace {

struct UsageName {
    const char *keyword; // as :ext-key-usage lists them, or null
    const char *conf;    // OpenSSL's name, in texts such as "serverAuth,clientAuth"
};

// Extended key usages by keyword, and their names in configuration text.
constexpr UsageName kEkus[] = {{"server-auth", "serverAuth"},   {"client-auth", "clientAuth"},
                          {"code-signing", "codeSigning"}, {"email-protection", "emailProtection"},
                          {"timestamp", "timeStamping"},   {"ocsp-signing", "OCSPSigning"}};

// Key usages, in the order OpenSSL prints them.
constexpr UsageName kKeyUsages[] = {
    {nullptr, "digitalSignature"}, {nullptr, "nonRepudiation"}, {nullptr, "keyEncipherment"},
    {nullptr, "dataEncipherment"}, {nullptr, "keyAgreement"},   {nullptr, "keyCertSign"},
    {nullptr, "cRLSign"},          {nullptr, "encipherOnly"},   {nullptr, "decipherOnly"}};
// These four masks repeat positions in kKeyUsages: keyCertSign is entry 5, hence 1u << 5.
// Reordering the table without changing them would give certificates the wrong default usages.
constexpr uint32_t kDigitalSignature = 1u << 0;
constexpr uint32_t kKeyEncipherment = 1u << 2;
constexpr uint32_t kKeyCertSign = 1u << 5;
constexpr uint32_t kCrlSign = 1u << 6;

// The items of a comma-separated text option (a string, buffer or keyword),
// spaces around each trimmed. They view the option's bytes, and hold nothing to
// release: the readers below raise while they live. Raises "[CA:PARAM] <what>
// must be ..." for other values, NUL bytes and more than kMaxItems items.
constexpr int kMaxItems = 16;
// A fixed array instead of a vector, since a Janet panic jumps out without running destructors and
// would leak heap memory.
struct Items {
    std::string_view item[kMaxItems];
    int count = 0;
};

// An empty text gives no items, and a comma at the very end adds none. An empty item elsewhere, as
// in "a,,b", is kept and then refused by the readers, as it matches no name.
Items text_items(Janet v, const char *what, const char *example) {
    if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER | JANET_TFLAG_KEYWORD))
        janet_panicf("[CA:PARAM] %s must be a string such as \"%s\", got %t", what, example, v);
    JanetByteView view;
    janet_bytes_view(v, &view.bytes, &view.len);
    std::string_view text(reinterpret_cast<const char *>(view.bytes), static_cast<size_t>(view.len));
    if (text.find('\0') != std::string_view::npos)
        janet_panicf("[CA:PARAM] %s must not contain NUL bytes", what);
    Items items;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Without a comma the rest becomes empty, which ends the loop after this item.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        // Checked before the store, so a seventeenth item raises instead of running past the
        // array.
        if (items.count == kMaxItems)
            janet_panicf("[CA:PARAM] %s has more than %d items", what, kMaxItems);
        items.item[items.count++] = item;
    }
    return items;
}

// An item as a Janet string, for an error message.
const uint8_t *item_string(std::string_view item) {
    return janet_string(reinterpret_cast<const uint8_t *>(item.data()),
                        static_cast<int32_t>(item.size()));
}

// The usage mask of named items over a table of names; "critical" sets the flag.
template <std::size_t N>
Usage usage_of(Janet v, const UsageName (&names)[N], const char *what, const char *example,
               const char *unknown) {
    Usage u;
    Items items = text_items(v, what, example);
    for (int i = 0; i < items.count; i++) {
        std::string_view item = items.item[i];
        if (item == "critical") {
            u.critical = true;
            continue;
        }
        uint32_t bit = 0;
        for (std::size_t k = 0; k < N; k++)
            if (item == names[k].conf)
                bit = 1u << k;
        if (bit == 0)
            janet_panicf("[CA:PARAM] unknown %s: \"%S\"", unknown, item_string(item));
        u.mask |= bit;
    }
    return u;
}

// The configuration text of a mask over a table of names.
template <std::size_t N>
std::string usage_text(uint32_t mask, const UsageName (&names)[N], bool critical) {
    std::string text = critical ? "critical" : "";
    for (std::size_t k = 0; k < N; k++) {
        if (!(mask & (1u << k)))
            continue;
        if (!text.empty())
            text += ',';
        text += names[k].conf;
    }
    return text;
}

bool set_serial(X509 *x, uint64_t serial) {
    // X509_get_serialNumber returns the certificate's own integer, so this changes it in place and
    // there is nothing to free.
    return ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) == 1;
}

bool add_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
    return talvo::jsec::add_conf_ext(x, ctx, nid, value);
}

// Accepts just these spellings, so "True" is refused. *out is left alone when the result is false.
bool parse_bool(std::string_view v, bool *out) {
    for (const char *yes : {"TRUE", "true", "Y", "y", "YES", "yes"})
        if (v == yes)
            return *out = true;
    for (const char *no : {"FALSE", "false", "N", "n", "NO", "no"})
        if (v == no) {
            *out = false;
            return true;
        }
    return false;
}

} // namespace

// Nil and an empty list differ: nil gives the default usages, while an empty list gives 0, for
// which make_cert leaves the extension out.
uint32_t eku_mask_arg(Janet v) {
    if (janet_checktype(v, JANET_NIL))
        return kDefaultEku;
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

// A text of "critical" alone passes with mask 0, and make_cert then adds no extended key usage at
// all.
Usage eku_names_arg(Janet v) {
    return usage_of(v, kEkus, "extended-key-usage", "serverAuth,clientAuth",
                    "extended key usage");
}

Usage key_usage_arg(Janet v) {
    Usage u = usage_of(v, kKeyUsages, "key-usage", "digitalSignature,keyEncipherment",
                       "key usage");
    // A zero mask must not get through, because make_cert reads key_usage 0 as a request for the
    // defaults.
    if (u.mask == 0)
        janet_panic("[CA:PARAM] key-usage must name at least one usage");
    return u;
}

// Items may come in any order, so whether pathlen fits with CA is judged after the loop. A second
// "CA:" or "pathlen:" item matches no branch, leaves ok false and raises.
Constraints basic_constraints_arg(Janet v) {
    Constraints c;
    bool has_ca = false;
    bool has_pathlen = false;
    Items items = text_items(v, "basic-constraints", "CA:TRUE,pathlen:0");
    for (int i = 0; i < items.count; i++) {
        std::string_view s = items.item[i];
        bool ok = false;
        if (s == "critical") {
            ok = true;
        } else if (s.substr(0, 3) == "CA:" && !has_ca) {
            ok = has_ca = parse_bool(s.substr(3), &c.is_ca);
        } else if (s.substr(0, 8) == "pathlen:" && !has_pathlen && s.size() > 8 && s.size() <= 11) {
            int n = 0;
            ok = true;
            for (char ch : s.substr(8)) {
                ok = ok && ch >= '0' && ch <= '9';
                n = n * 10 + (ch - '0');
            }
            ok = ok && n <= 100;
            has_pathlen = ok;
            c.path_length = n;
        }
        if (!ok)
            janet_panicf("[CA:PARAM] basic-constraints must be \"CA:TRUE\" or \"CA:FALSE\", "
                         "with \"pathlen:N\" (0 to 100) and \"critical\" allowed, got %v",
                         v);
    }
    if (!has_ca)
        janet_panicf("[CA:PARAM] basic-constraints must be \"CA:TRUE\" or \"CA:FALSE\", "
                     "with \"pathlen:N\" (0 to 100) and \"critical\" allowed, got %v",
                     v);
    if (has_pathlen && !c.is_ca)
        janet_panic("[CA:PARAM] basic-constraints: pathlen goes with CA:TRUE only");
    if (!has_pathlen)
        c.path_length = -1;
    return c;
}

// Keep Janet panics out of this function: it holds std::string values whose destructors a panic
// would skip. With a null issuer, issuer_key has to be the private half of s.pub, or the
// self-signature will not verify. After a failure `out` may hold an unfinished certificate, so go
// by the result.
bool make_cert(X509 *issuer, EVP_PKEY *issuer_key, int64_t serial, const CertSpec &s, Cert &out,
               ErrorText &err) {
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(issuer_key, &md))
        return err.set("[CA:PARAM] this key type cannot sign certificates");
    out.reset(X509_new());
    X509 *x = out.get();
    // The chain stops at the first failure, so later steps can count on x and its earlier fields.
    // A negative serial asks for a random one.
    bool ok = x && X509_set_version(x, X509_VERSION_3) &&
              (serial < 0 ? talvo::jsec::set_random_serial(x)
                          : set_serial(x, static_cast<uint64_t>(serial))) &&
              X509_set_subject_name(x, s.subject) &&
              X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : s.subject) &&
              X509_set_pubkey(x, s.pub) && X509_gmtime_adj(X509_getm_notBefore(x), 0);
    if (!ok)
        return ssl_error_text(err, "[CA:SSL] could not make certificate");
    // Kept apart from the chain above because a failure here is down to the caller's day count;
    // OpenSSL's own error is cleared in favour of the plain message.
    if (!X509_time_adj_ex(X509_getm_notAfter(x), s.days, 0, nullptr)) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] days-valid reaches past the year 9999");
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL whose key the authority key identifier names: the issuer's, or
    // that of x itself when self-signed.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    char basic[64];
    // A CA with path length 0 gives "critical,CA:TRUE,pathlen:0" and any other certificate
    // "critical,CA:FALSE"; path_length is ignored unless is_ca is set.
    if (s.is_ca && s.path_length >= 0)
        std::snprintf(basic, sizeof basic, "critical,CA:TRUE,pathlen:%d", s.path_length);
    else
        std::snprintf(basic, sizeof basic, "critical,CA:%s", s.is_ca ? "TRUE" : "FALSE");
    bool rsa = EVP_PKEY_get_base_id(s.pub) == EVP_PKEY_RSA;
    // An explicit mask replaces the defaults entirely. Otherwise a CA gets 1 + 32 + 64 = 97, an
    // RSA leaf 1 + 4 = 5 and other leaves 1.
    uint32_t usage = s.key_usage != 0 ? s.key_usage
                     : s.is_ca        ? kDigitalSignature | kKeyCertSign | kCrlSign
                     : rsa            ? kDigitalSignature | kKeyEncipherment
                                      : kDigitalSignature;
    std::string usage_conf = usage_text(usage, kKeyUsages, true);
    std::string eku_conf = usage_text(s.eku, kEkus, s.eku_critical);
    // The order matters. The subject key identifier is a hash of the public key set above, and it
    // comes before the authority key identifier, which in a self-signed certificate is read back
    // from x. Signing is last because the signature covers every field and extension. The
    // alternative names are encoded into x, so s.san stays with the caller.
    ok = add_ext(x, &ctx, NID_basic_constraints, basic) &&
         add_ext(x, &ctx, NID_key_usage, usage_conf.c_str()) &&
         add_ext(x, &ctx, NID_subject_key_identifier, "hash") &&
         add_ext(x, &ctx, NID_authority_key_identifier, "keyid,issuer") &&
         (s.eku == 0 || add_ext(x, &ctx, NID_ext_key_usage, eku_conf.c_str())) &&
         (s.san == nullptr ||
          X509_add1_ext_i2d(x, NID_subject_alt_name, const_cast<GENERAL_NAMES *>(s.san), 0,
                            X509V3_ADD_DEFAULT) == 1) &&
         X509_sign(x, issuer_key, md) > 0;
    if (!ok)
        return ssl_error_text(err, "[CA:SSL] could not make certificate");
    return true;
}

// Only looks at the counter: calling it twice with no record() between gives the same serial
// twice.
bool issue_serial(Ca *ca, uint64_t *serial, ErrorText &err) {
    if (ca->next_serial > kMaxSerial)
        return err.set("[CA:RESOURCE] the serial numbers are used up");
    *serial = ca->next_serial;
    return true;
}

// The PEM text is made first, so if that fails the counter and the issued list are unchanged and
// the serial can be given out again.
bool record(Ca *ca, uint64_t serial, X509 *x, Janet *pem, ErrorText &err) {
    if (!talvo::jsec::cert_pem(x, pem, err, kTag))
        return false;
    // After serial 2^63-1 this becomes 2^63, which still fits in the unsigned field and makes
    // issue_serial refuse from then on.
    ca->next_serial = serial + 1;
    if (ca->tracking) {
        JanetTable *t = janet_table(2);
        put(t, "serial", janet_wrap_s64(static_cast<int64_t>(serial)));
        put(t, "cert", *pem);
        janet_array_push(ca->issued, janet_wrap_table(t));
    }
    return true;
}

// Adds country, organization and common name in that order and stops at the first one refused, so
// after a failure `name` may hold only some of them.
bool subject_name(X509_NAME *name, Janet cn, Janet org, Janet country, ErrorText &err) {
    if (!talvo::jsec::add_name_field(name, "C", country) ||
        !talvo::jsec::add_name_field(name, "O", org) ||
        !talvo::jsec::add_name_field(name, "CN", cn))
        return ssl_error_text(err, "[CA:PARAM] invalid subject field");
    return true;
}

} // namespace talvo::jsec::ca
