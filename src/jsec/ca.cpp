// The jsec/ca module: a certificate authority held in memory. It makes its own
// root (or takes an existing CA certificate and key), issues intermediates and
// end-entity certificates with sequential serials, signs requests, keeps a
// revocation list, writes CRLs and answers OCSP requests.
#include "jsec/args.h"
#include "jsec/material.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_util.h"

#include "common/error.h"
#include "common/module.h"

#include <janet.h>
#include <openssl/bn.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ctime>
#include <string>
#include <string_view>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bignum;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::Cert;
using talvo::jsec::Deleter;
using talvo::jsec::Pkey;
using talvo::jsec::ssl_error_text;

// Builds certificates, CRLs and OCSP answers with OpenSSL for a Janet object that owns one CA
// certificate and its key. The Janet-facing functions check their arguments, then call a worker
// that returns false with a message in an ErrorText, raised once the worker's OpenSSL objects are
// gone. Roots, intermediates and leaf certificates all pass through make_cert. Under an issuer the
// order is issue_serial, make_cert, record, so only a finished certificate uses up a serial. The
// list filled by ca/revoke feeds both make_crl and ocsp_response.
constexpr const char *kTag = "CA";
constexpr const char *kModule = "jsec/ca";
// Serials are kept as doubles, which hold integers exactly up to here. One more, 2^53, is exact
// too, so next_serial can step past the limit and issue_serial can notice it.
constexpr double kMaxSerial = 9007199254740991.0; // 2^53 - 1

using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;
using Revoked = std::unique_ptr<X509_REVOKED, Deleter<X509_REVOKED_free>>;
using Asn1Int = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using Asn1Enum = std::unique_ptr<ASN1_ENUMERATED, Deleter<ASN1_ENUMERATED_free>>;
using OcspReq = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST_free>>;
using OcspBasic = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP_free>>;
using OcspResp = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE_free>>;
using OcspId = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID_free>>;

// --- the CA object -------------------------------------------------------------

struct Ca {
    // Both pointers are owned by this object and freed in ca_gc; code that borrows them must not
    // free them.
    X509 *cert;
    EVP_PKEY *key;
    double next_serial;  // the serial of the next certificate issued
    // Starts at 1 and goes up only after make_crl has written a CRL, so a failed attempt leaves no
    // gap.
    double crl_number;   // the number of the next CRL
    bool tracking;       // whether issued certificates are kept
    // Stays empty while `tracking` is false.
    JanetArray *issued;  // of {:serial :cert}
    // Serials are stored in the form serial_value gives, which is what lets revoked_entry compare
    // them with janet_equals.
    JanetArray *revoked; // of {:serial :reason :revoked-at}
};

// The two arrays belong to Janet's collector and are not freed here; only the OpenSSL objects need
// it.
int ca_gc(void *p, size_t) {
    auto *ca = static_cast<Ca *>(p);
    X509_free(ca->cert);
    EVP_PKEY_free(ca->key);
    ca->cert = nullptr;
    ca->key = nullptr;
    return 0;
}

// The arrays are reachable only through this C struct, which the collector cannot look into.
// Without these marks they would be collected while the CA is still in use.
int ca_mark(void *p, size_t) {
    auto *ca = static_cast<Ca *>(p);
    if (ca->issued)
        janet_mark(janet_wrap_array(ca->issued));
    if (ca->revoked)
        janet_mark(janet_wrap_array(ca->revoked));
    return 0;
}

// Declared ahead for ca_type; the method table it searches can only follow the functions it names.
int ca_get(void *p, Janet key, Janet *out);

const JanetAbstractType ca_type = {"jsec/ca", ca_gc, ca_mark, ca_get, JANET_ATEND_GET};

Ca *ca_arg(const Janet *argv, int32_t n) {
    auto *ca = static_cast<Ca *>(janet_checkabstract(argv[n], &ca_type));
    if (ca == nullptr)
        janet_panicf("[CA:PARAM] expected a jsec/ca, got %t", argv[n]);
    return ca;
}

// Wraps a certificate and key (taken over) as a new CA object.
Janet new_ca(Cert cert, Pkey key, double serial, bool tracking) {
    // janet_abstract does not fill the memory in, so each field of Ca is set here before the
    // object is handed out. A new field needs a line here, and one in ca_mark if it holds a Janet
    // value.
    auto *ca = static_cast<Ca *>(janet_abstract(&ca_type, sizeof(Ca)));
    // release() hands ownership over from the smart pointers; from here ca_gc does the freeing.
    ca->cert = cert.release();
    ca->key = key.release();
    ca->next_serial = serial;
    ca->crl_number = 1;
    ca->tracking = tracking;
    ca->issued = janet_array(0);
    ca->revoked = janet_array(0);
    return janet_wrap_abstract(ca);
}

void put(JanetTable *t, const char *key, Janet value) {
    janet_table_put(t, janet_ckeywordv(key), value);
}

Bytes data_arg(const Janet *argv, int32_t n, const char *what) {
    return bytes_of(talvo::jsec::bytes_arg(argv, n, kTag, what));
}

// --- serials ---------------------------------------------------------------------

// A serial as Janet sees it: an integer when it has at most 53 bits, upper-case
// hex (as cert/parse gives it) otherwise.
Janet serial_value(const BIGNUM *bn) {
    // Reads the bits from the top down, doubling each time: 5 is binary 101 and goes 1, 2, 5. With
    // at most 53 bits each step is exact in a double.
    if (BN_num_bits(bn) <= 53 && !BN_is_negative(bn)) {
        double v = 0;
        for (int i = BN_num_bits(bn) - 1; i >= 0; i--)
            v = v * 2 + (BN_is_bit_set(bn, i) ? 1 : 0);
        return janet_wrap_number(v);
    }
    // OpenSSL allocates the text, so it goes back through OPENSSL_free once janet_cstringv has
    // copied it. OPENSSL_free accepts the null of a failed conversion, which yields nil.
    char *hex = BN_bn2hex(bn);
    Janet out = hex ? janet_cstringv(hex) : janet_wrap_nil();
    OPENSSL_free(hex);
    return out;
}

// janet_checkint64 turns away fractions such as 1.5, and the range check turns away zero and
// negatives. The result can be cast to uint64_t without loss.
double serial_int_arg(Janet v, const char *what) {
    if (!janet_checktype(v, JANET_NUMBER) || !janet_checkint64(v) || janet_unwrap_number(v) < 1 ||
        janet_unwrap_number(v) > kMaxSerial)
        janet_panicf("[CA:PARAM] %s must be an integer from 1 to 2^53-1, got %v", what, v);
    return janet_unwrap_number(v);
}

// A serial argument: a positive integer, or hex digits. Returns it in the
// canonical form of serial_value.
Janet serial_arg(Janet v) {
    if (janet_checktype(v, JANET_NUMBER))
        return janet_wrap_number(serial_int_arg(v, "serial"));
    if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        janet_panicf("[CA:PARAM] serial must be an integer or a hex string, got %t", v);
    JanetByteView view;
    janet_bytes_view(v, &view.bytes, &view.len);
    // At most 40 digits, or 20 bytes, fit the 41-byte buffer below with its terminator.
    if (view.len == 0 || view.len > 40)
        janet_panicf("[CA:PARAM] serial must be 1 to 40 hex digits, got %v", v);
    // BN_hex2bn accepts a leading minus sign and stops quietly at the first character that is not
    // a hex digit, so "12xy" would be read as 12. Checking each character first rules out both.
    for (int32_t i = 0; i < view.len; i++)
        if (!std::isxdigit(view.bytes[i]))
            janet_panicf("[CA:PARAM] serial must be 1 to 40 hex digits, got %v", v);
    char hex[41];
    // A Janet buffer need not end in a zero byte, so the digits are copied and terminated before
    // OpenSSL reads them.
    std::memcpy(hex, view.bytes, static_cast<size_t>(view.len));
    hex[view.len] = '\0';
    BIGNUM *bn = nullptr;
    Janet out = janet_wrap_nil();
    // Passing through a BIGNUM makes spellings equal: "ff", "00FF" and the integer 255 all become
    // the number 255. Zero leaves `out` nil, which is raised as an error below.
    if (BN_hex2bn(&bn, hex) > 0 && !BN_is_zero(bn))
        out = serial_value(bn);
    // Freed before the panic below, which jumps out of the function and would skip it.
    BN_free(bn);
    talvo::jsec::ssl_error_clear();
    if (janet_checktype(out, JANET_NIL))
        janet_panicf("[CA:PARAM] serial must be positive, got %v", v);
    return out;
}

// The reverse of serial_value: a number goes in as a machine word, and anything else is taken to
// be a hex string. It therefore expects a serial already in canonical form.
bool serial_bn(Janet serial, Bignum &out) {
    out.reset(BN_new());
    if (!out)
        return false;
    if (janet_checktype(serial, JANET_NUMBER))
        return BN_set_word(out.get(), static_cast<BN_ULONG>(janet_unwrap_number(serial))) == 1;
    // Given a non-null pointer, BN_hex2bn fills that number in place instead of allocating one, so
    // `out` remains the owner.
    BIGNUM *bn = out.get();
    return BN_hex2bn(&bn, reinterpret_cast<const char *>(janet_unwrap_string(serial))) > 0;
}

bool set_serial(X509 *x, double serial) {
    return ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), static_cast<uint64_t>(serial)) == 1;
}

// --- building certificates ----------------------------------------------------------

// Extended key usages by keyword, and their names in configuration text.
constexpr struct {
    // An entry's position in kEkus is its bit in the mask. Moving the first two entries would
    // change what the default mask in eku_mask_arg means.
    const char *keyword;
    const char *conf;
} kEkus[] = {{"server-auth", "serverAuth"},   {"client-auth", "clientAuth"},
             {"code-signing", "codeSigning"}, {"email-protection", "emailProtection"},
             {"timestamp", "timeStamping"},   {"ocsp-signing", "OCSPSigning"}};

// A keyword list of extended key usages as a bit mask over kEkus (server and
// client by default; an empty list for none). Raises for anything else.
uint32_t eku_mask_arg(Janet v) {
    // 3 is bits 0 and 1, server-auth and client-auth.
    if (janet_checktype(v, JANET_NIL))
        return 3;
    const Janet *items = nullptr;
    int32_t n = 0;
    if (!janet_indexed_view(v, &items, &n))
        janet_panicf("[CA:PARAM] ext-key-usage must be an array of keywords, got %t", v);
    uint32_t mask = 0;
    for (int32_t i = 0; i < n; i++) {
        // Stays 0 both for an item that is not a keyword and for a keyword not in the table, so
        // one check below refuses both.
        uint32_t bit = 0;
        if (janet_checktype(items[i], JANET_KEYWORD))
            for (uint32_t k = 0; k < std::size(kEkus); k++)
                if (janet_cstrcmp(janet_unwrap_keyword(items[i]), kEkus[k].keyword) == 0)
                    bit = 1u << k;
        if (bit == 0)
            janet_panicf("[CA:PARAM] unknown extended key usage: %v", items[i]);
        // [:server-auth :ocsp-signing] gives 1 | 32 = 33. A keyword given twice changes nothing.
        mask |= bit;
    }
    return mask;
}

// The extendedKeyUsage configuration text of a mask, made of the fixed names
// above only; empty for none.
std::string eku_text(uint32_t mask) {
    // Names come out in table order whatever order the caller used: mask 33 gives
    // "serverAuth,OCSPSigning".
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

// What make_cert needs to know about the subject. The pointers are borrowed, so the name, key,
// alternative names and usage text must outlive the call to make_cert.
struct CertSpec {
    const X509_NAME *subject = nullptr;
    EVP_PKEY *pub = nullptr;
    int32_t days = 365;
    bool is_ca = false;
    int32_t path_length = -1; // none
    const GENERAL_NAMES *san = nullptr;
    const char *eku = nullptr; // leaf certificates only; empty for none
};

bool add_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
    return talvo::jsec::add_conf_ext(x, ctx, nid, value);
}

// Makes a certificate for the spec, signed by the issuer (itself when `issuer`
// is null, with `serial` < 0 for a random serial).
bool make_cert(X509 *issuer, EVP_PKEY *issuer_key, double serial, const CertSpec &s, Cert &out,
               ErrorText &err) {
    // The digest follows the signing key, not the key being certified: an RSA issuer may well sign
    // an Ed25519 subject.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(issuer_key, &md))
        return err.set("[CA:PARAM] this key type cannot sign certificates");
    out.reset(X509_new());
    X509 *x = out.get();
    // The chain stops at the first step that fails, and a failed X509_new is caught by the leading
    // `x`. Without an issuer, the subject name is also the issuer name, as a self-signed
    // certificate requires.
    bool ok = x && X509_set_version(x, X509_VERSION_3) &&
              (serial < 0 ? talvo::jsec::set_random_serial(x) : set_serial(x, serial)) &&
              X509_set_subject_name(x, s.subject) &&
              X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : s.subject) &&
              X509_set_pubkey(x, s.pub) && X509_gmtime_adj(X509_getm_notBefore(x), 0);
    if (!ok)
        return ssl_error_text(err, "[CA:SSL] could not make certificate");
    // Counted from the current time. Callers allow days up to INT32_MAX, nearly six million years,
    // so a date that cannot be written is caught here and reported as a wrong option.
    if (!X509_time_adj_ex(X509_getm_notAfter(x), s.days, 0, nullptr)) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] days-valid reaches past the year 9999");
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells the extension builders which certificates to read: the subject key identifier is
    // hashed from x, and the authority key identifier comes from the issuer, which for a root is x
    // itself.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    char basic[64];
    // Path length 0 gives "critical,CA:TRUE,pathlen:0", a CA with no CA below it; -1 leaves the
    // limit out.
    if (s.is_ca && s.path_length >= 0)
        std::snprintf(basic, sizeof basic, "critical,CA:TRUE,pathlen:%d", s.path_length);
    else
        std::snprintf(basic, sizeof basic, "critical,CA:%s", s.is_ca ? "TRUE" : "FALSE");
    // Only an RSA key can have a session key encrypted to it, so only RSA leaf certificates get
    // keyEncipherment.
    bool rsa = EVP_PKEY_get_base_id(s.pub) == EVP_PKEY_RSA;
    const char *usage = s.is_ca ? "critical,digitalSignature,keyCertSign,cRLSign"
                        : rsa   ? "critical,digitalSignature,keyEncipherment"
                                : "critical,digitalSignature";
    // The order matters. For a root the authority key identifier is read from the subject key
    // identifier of the same certificate, so that one is added first. Signing comes last because
    // the signature covers all the extensions.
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

// The serial for the next certificate; it counts as used once record() has run.
bool issue_serial(Ca *ca, double *serial, ErrorText &err) {
    // Serial 2^53-1 can still be issued; record() then moves next_serial to 2^53, and the next
    // call stops here. Nothing is reserved, so two calls without a record() between them give the
    // same serial.
    if (ca->next_serial > kMaxSerial)
        return err.set("[CA:RESOURCE] the serial numbers are used up");
    *serial = ca->next_serial;
    return true;
}

// Marks the serial used and keeps the certificate when the CA tracks them.
bool record(Ca *ca, double serial, X509 *x, Janet *pem, ErrorText &err) {
    // Writing the PEM can fail, so it comes before any change to the CA: on failure the serial is
    // still free and the issued list is untouched.
    if (!talvo::jsec::cert_pem(x, pem, err, kTag))
        return false;
    ca->next_serial = serial + 1;
    if (ca->tracking) {
        JanetTable *t = janet_table(2);
        put(t, "serial", janet_wrap_number(serial));
        // The same PEM value that goes back to the caller is kept; Janet strings cannot be
        // changed, so sharing is harmless.
        put(t, "cert", *pem);
        janet_array_push(ca->issued, janet_wrap_table(t));
    }
    return true;
}

// The subject of a new CA or certificate: CN, O and C, from checked options.
bool subject_name(X509_NAME *name, Janet cn, Janet org, Janet country, ErrorText &err) {
    // The fields enter the name in this order, C, then O, then CN, and the first one that fails
    // ends it.
    if (!talvo::jsec::add_name_field(name, "C", country) ||
        !talvo::jsec::add_name_field(name, "O", org) ||
        !talvo::jsec::add_name_field(name, "CN", cn))
        return ssl_error_text(err, "[CA:PARAM] invalid subject field");
    return true;
}

using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;

// --- generate, generate-intermediate, create ----------------------------------------

constexpr const char *kCaKeys[] = {"common-name", "organization", "country",
                                   "days-valid",  "key-type",     "bits",
                                   "path-length", "serial",       "track-issued"};

// Checked options of a new root or intermediate. `serial` is the first serial the new CA will
// issue, not the serial of its own certificate.
struct CaOptions {
    Janet cn, org, country;
    int32_t days;
    const uint8_t *key_type;
    int32_t bits;
    int32_t path_length;
    double serial;
    bool tracking;
};

CaOptions ca_options(int32_t argc, const Janet *argv, int32_t n, const char *default_cn,
                     int32_t default_path_length) {
    // Values arrive in the order of kCaKeys, so the indexes below must follow any change to that
    // list.
    Janet v[9];
    talvo::jsec::options_arg(argc, argv, n, kTag, kModule, kCaKeys, v);
    CaOptions o;
    // The first three keys are the name fields, and the loop uses the key itself as the name in
    // the error.
    for (int i = 0; i < 3; i++)
        talvo::jsec::check_name_arg(v[i], kTag, kCaKeys[i]);
    o.cn = janet_checktype(v[0], JANET_NIL) ? janet_cstringv(default_cn) : v[0];
    o.org = v[1];
    o.country = v[2];
    o.days = talvo::jsec::int_value(v[3], 3650, 1, INT32_MAX, kTag, "days-valid");
    o.key_type = janet_checktype(v[4], JANET_NIL)
                     ? reinterpret_cast<const uint8_t *>("rsa")
                     : talvo::jsec::keyword_arg(v, 4, kTag, "key-type");
    // Gives 0 for key types other than RSA, whatever :bits says.
    o.bits = talvo::jsec::rsa_bits(v[5], o.key_type, kTag);
    // -1 may also be passed explicitly, which lifts the intermediate's default of 0 and leaves the
    // certificate without a path length.
    o.path_length = talvo::jsec::int_value(v[6], default_path_length, -1, 100, kTag, "path-length");
    o.serial = janet_checktype(v[7], JANET_NIL) ? 1 : serial_int_arg(v[7], "serial");
    o.tracking = janet_truthy(v[8]);
    return o;
}

bool generate_ca(Ca *parent, const CaOptions &o, Cert &cert, Pkey &key, double *serial,
                 ErrorText &err) {
    // Generates the key before taking a serial. `key` and `cert` belong to the caller, so what was
    // made before a failure is freed there.
    if (!talvo::jsec::generate_key(o.key_type, o.bits, key, err, kTag))
        return false;
    Name name(X509_NAME_new());
    if (!name)
        return err.set("[CA:RESOURCE] out of memory");
    if (!subject_name(name.get(), o.cn, o.org, o.country, err))
        return false;
    // `name` and `key` back the pointers in the spec, and both live until make_cert has returned.
    CertSpec s;
    s.subject = name.get();
    s.pub = key.get();
    s.days = o.days;
    s.is_ca = true;
    s.path_length = o.path_length;
    *serial = -1;
    // A root keeps the -1, which make_cert turns into a random serial. Under a parent the serial
    // is the parent's next one, still unused until record().
    if (parent && !issue_serial(parent, serial, err))
        return false;
    // Without a parent the new key signs its own certificate; with one, the parent's key signs.
    return make_cert(parent ? parent->cert : nullptr, parent ? parent->key : key.get(), *serial, s,
                     cert, err);
}

// A new CA object with a new key, under the parent (which records the new
// certificate) or, without one, a root; nil when err is set.
Janet generated_ca(Ca *parent, const CaOptions &o, ErrorText &err) {
    // These own the new certificate and key until new_ca takes them over; an early return frees
    // both.
    Cert cert;
    Pkey key;
    double serial = 0;
    Janet pem;
    // A root is not recorded anywhere. For an intermediate, the parent advances its serial, and
    // keeps the PEM if it tracks, before the child object is made.
    if (!generate_ca(parent, o, cert, key, &serial, err) ||
        (parent && !record(parent, serial, cert.get(), &pem, err)))
        return janet_wrap_nil();
    return new_ca(std::move(cert), std::move(key), o.serial, o.tracking);
}

// generated_ca, raising its error once everything it made has been released.
Janet generated_ca_or_raise(Ca *parent, const CaOptions &o) {
    // Raising jumps straight out of C++ frames without running destructors. By the time raise is
    // called here, generated_ca has returned and freed its certificate, key and name.
    ErrorText err;
    Janet out = generated_ca(parent, o, err);
    if (err.is_set())
        talvo::raise(err);
    return out;
}

// Loads both halves and accepts them only as a pair. The key is taken as PEM and must be private,
// since a public key could not sign anything.
bool create_ca(Bytes cert_pem, Bytes key_pem, Cert &cert, Pkey &key, ErrorText &err) {
    talvo::jsec::LoadedKey loaded;
    if (!talvo::jsec::load_cert(cert_pem, cert, err, kTag) ||
        !talvo::jsec::load_key(key_pem, talvo::jsec::Accept::private_only,
                               talvo::jsec::Encoding::pem, {}, loaded, err, kTag))
        return false;
    // Compares the public half of the key with the one in the certificate. A mismatch would give
    // signatures that do not verify under the CA's own certificate.
    if (X509_check_private_key(cert.get(), loaded.key.get()) != 1) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] private key does not match the certificate");
    }
    // Issuing under a certificate that may not issue would only make certificates
    // that every verifier refuses.
    if (X509_check_ca(cert.get()) == 0) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] certificate is not a CA certificate");
    }
    // The key is handed out only after all the checks; until then `loaded` owns it and frees it on
    // the error returns.
    key = std::move(loaded.key);
    return true;
}

// --- sign and issue -----------------------------------------------------------------

struct LeafOptions {
    // Options shared by ca/sign and ca/issue. A nil `san` makes sign_csr fall back to the
    // request's names, while ca/issue fills it in beforehand.
    int32_t days;
    Janet san;
    uint32_t eku;
};

bool sign_csr(Ca *ca, Bytes csr_pem, const LeafOptions &o, Janet *out, ErrorText &err) {
    // Owns the request for the whole call. The subject name and public key used below are borrowed
    // from it, so it must live until make_cert is done.
    talvo::jsec::Req req;
    if (!talvo::jsec::load_csr(csr_pem, req, err, kTag))
        return false;
    EVP_PKEY *pub = X509_REQ_get0_pubkey(req.get());
    // The request is signed with the key it carries, so a signature that verifies shows that the
    // requester holds the private half.
    if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:VERIFY] the request's signature does not verify");
    }
    // Of the extensions a request asks for only the alternative names are taken:
    // what the certificate may do (CA or not, key usages) is the CA's to decide.
    talvo::jsec::GeneralNames san;
    // Names given in the options replace the request's names entirely; the two lists are not
    // merged.
    if (!janet_checktype(o.san, JANET_NIL)) {
        if (!talvo::jsec::san_names(o.san, san, err, kTag))
            return false;
    } else {
        // X509_REQ_get_extensions returns a new stack that must be freed with its elements. It is
        // null when the request has no extensions, which sk_X509_EXTENSION_pop_free accepts.
        STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req.get());
        int i = exts ? X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1) : -1;
        if (i >= 0)
            san.reset(static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(X509v3_get_ext(exts, i))));
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        talvo::jsec::ssl_error_clear();
    }
    CertSpec s;
    s.subject = X509_REQ_get_subject_name(req.get());
    s.pub = pub;
    s.days = o.days;
    // Null when neither the options nor the request gave names; make_cert then leaves the
    // extension out.
    s.san = san.get();
    // Held in a local because s.eku points into it. An empty mask gives empty text, for which
    // make_cert adds no extended key usage.
    std::string eku = eku_text(o.eku);
    s.eku = eku.c_str();
    double serial = 0;
    Cert cert;
    // Each step runs only if the one before succeeded, so a failed signature leaves next_serial as
    // it was.
    return issue_serial(ca, &serial, err) && make_cert(ca->cert, ca->key, serial, s, cert, err) &&
           record(ca, serial, cert.get(), out, err);
}

// ca/issue fills this by position, so the order of the members matters there.
struct IssueOptions {
    LeafOptions leaf;
    Janet cn, org, country;
    const uint8_t *key_type;
    int32_t bits;
};

// Unlike sign_csr, makes the key pair itself, and the private key leaves only through key_out: the
// CA keeps no copy, even when it tracks certificates.
bool issue(Ca *ca, const IssueOptions &o, Janet *cert_out, Janet *key_out, ErrorText &err) {
    Pkey key;
    if (!talvo::jsec::generate_key(o.key_type, o.bits, key, err, kTag))
        return false;
    Name name(X509_NAME_new());
    if (!name)
        return err.set("[CA:RESOURCE] out of memory");
    if (!subject_name(name.get(), o.cn, o.org, o.country, err))
        return false;
    talvo::jsec::GeneralNames san;
    if (!talvo::jsec::san_names(o.leaf.san, san, err, kTag))
        return false;
    CertSpec s;
    s.subject = name.get();
    s.pub = key.get();
    s.days = o.leaf.days;
    s.san = san.get();
    std::string eku = eku_text(o.leaf.eku);
    s.eku = eku.c_str();
    double serial = 0;
    Cert cert;
    // The private key is written before record(), so a certificate whose key could not be handed
    // over neither uses a serial nor shows up among the issued ones.
    return issue_serial(ca, &serial, err) && make_cert(ca->cert, ca->key, serial, s, cert, err) &&
           talvo::jsec::private_key_pem(key.get(), key_out, err, kTag) &&
           record(ca, serial, cert.get(), cert_out, err);
}

// --- revocation and CRLs ---------------------------------------------------------------

constexpr const char *kReasons[] = {
    "unspecified",     "key-compromise",         "ca-compromise",    "affiliation-changed",
    "superseded",      "cessation-of-operation", "certificate-hold",
    nullptr, // 7 is not used
    "remove-from-crl", "privilege-withdrawn",    "aa-compromise"};
// Must equal the number of entries in kReasons, the null at 7 included. The index is the reason
// code written to CRLs and OCSP answers, so :superseded is 4.
constexpr int kReasonCount = 11;

// Nil means unspecified, code 0. The null entry is skipped before comparing, so no keyword ever
// gives 7.
int reason_code(Janet v) {
    if (janet_checktype(v, JANET_NIL))
        return 0;
    if (janet_checktype(v, JANET_KEYWORD))
        for (int i = 0; i < kReasonCount; i++)
            if (kReasons[i] && janet_cstrcmp(janet_unwrap_keyword(v), kReasons[i]) == 0)
                return i;
    janet_panicf("[CA:PARAM] unknown revocation reason: %v", v);
}

// The entry of a revoked serial (a table), or nil.
Janet revoked_entry(Ca *ca, Janet serial) {
    // A linear search, run once per ca/revoke and once per certificate answered as revoked. At
    // most one entry can match, because ca/revoke adds no serial that is already listed.
    for (int32_t i = 0; i < ca->revoked->count; i++) {
        Janet entry = ca->revoked->data[i];
        if (janet_equals(janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("serial")),
                         serial))
            return entry;
    }
    return janet_wrap_nil();
}

// The keyword was taken from kReasons by ca/revoke and scripts only receive copies of the entries,
// so this lookup finds its code and does not raise.
int entry_reason(Janet entry) {
    return reason_code(janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("reason")));
}

time_t entry_time(Janet entry) {
    return static_cast<time_t>(janet_unwrap_number(
        janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("revoked-at"))));
}

// Turns one entry of the revoked list into a CRL entry. The smart pointers free whatever was built
// if a step fails.
bool add_revoked(X509_CRL *crl, Janet entry) {
    Bignum bn;
    Revoked rev(X509_REVOKED_new());
    Asn1Time when(ASN1_TIME_set(nullptr, entry_time(entry)));
    if (!rev || !when ||
        !serial_bn(janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("serial")), bn))
        return false;
    Asn1Int serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    // Both setters store copies, so `serial` and `when` remain owned here.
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
    // On success the CRL owns the entry, hence the release() below; on failure it does not, and
    // `rev` still frees it. Releasing earlier would leak, and not releasing would free it twice.
    if (X509_CRL_add0_revoked(crl, rev.get()) != 1)
        return false;
    rev.release();
    return true;
}

bool make_crl(Ca *ca, int32_t days, Janet *out, ErrorText &err) {
    // As for certificates, the digest depends on the key that signs.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(ca->key, &md))
        return err.set("[CA:PARAM] this key type cannot sign a CRL");
    Crl crl(X509_CRL_new());
    // One reading of the clock serves both dates, so they are exactly `days` apart.
    time_t now = std::time(nullptr);
    Asn1Time last(ASN1_TIME_set(nullptr, now));
    Asn1Time next(X509_time_adj_ex(nullptr, days, 0, &now));
    if (!next) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] days-valid reaches past the year 9999");
    }
    Asn1Int number(ASN1_INTEGER_new());
    // Version 2 is needed because CRL extensions, such as the number added here, do not exist in
    // version 1. The null checks come first so that no setter sees a failed allocation.
    bool ok = crl && last && number && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) &&
              X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca->cert)) &&
              X509_CRL_set1_lastUpdate(crl.get(), last.get()) &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) &&
              ASN1_INTEGER_set_uint64(number.get(), static_cast<uint64_t>(ca->crl_number)) &&
              X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1;
    // Stops at the first entry that fails: a CRL silently lacking a revoked serial must not go
    // out.
    for (int32_t i = 0; ok && i < ca->revoked->count; i++)
        ok = add_revoked(crl.get(), ca->revoked->data[i]);
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Only the issuer and the CRL are given, as the authority key identifier is read from the
        // CA's certificate.
        X509V3_set_ctx(&ctx, ca->cert, nullptr, nullptr, crl.get(), 0);
        X509_EXTENSION *aki =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid,issuer");
        // X509_CRL_add_ext stores a copy, so the extension is freed below whether or not it was
        // added; freeing null does nothing.
        ok = aki && X509_CRL_add_ext(crl.get(), aki, -1) == 1;
        X509_EXTENSION_free(aki);
    }
    // Sorting changes the order of the entries, which the signature covers, so it has to come
    // before signing.
    ok = ok && X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), ca->key, md) > 0;
    // No BIO is made after an earlier failure, so the single test below reports every failure
    // since `ok` was first set.
    Bio bio(ok ? BIO_new(BIO_s_mem()) : nullptr);
    if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1)
        return ssl_error_text(err, "[CA:SSL] could not make CRL");
    // Moves on only once the PEM is complete: the first CRL has number 1 and the next successful
    // one 2.
    ca->crl_number += 1;
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// --- OCSP ---------------------------------------------------------------------------------

bool read_ocsp_request(Bytes der, OcspReq &out, ErrorText &err) {
    // d2i_OCSP_REQUEST advances the pointer it is given, so it gets a local copy. It takes its
    // length as a long, and a larger size leaves `out` null and ends as a parse error.
    const unsigned char *p = der.data;
    if (der.size <= static_cast<std::size_t>(LONG_MAX))
        out.reset(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size)));
    talvo::jsec::ssl_error_clear();
    if (!out)
        return err.set("[CA:PARSE] could not parse OCSP request");
    return true;
}

// janet_stringv copies the bytes, so the result outlives the OpenSSL object they came from.
Janet octets(const ASN1_OCTET_STRING *s) {
    return s ? janet_stringv(ASN1_STRING_get0_data(s), ASN1_STRING_length(s)) : janet_wrap_nil();
}

// The request's nonce: the octets inside the extension's value, or the raw value
// when it holds no OCTET STRING of its own.
Janet request_nonce(OCSP_REQUEST *req) {
    int i = OCSP_REQUEST_get_ext_by_NID(req, NID_id_pkix_OCSP_Nonce, -1);
    if (i < 0)
        return janet_wrap_nil();
    ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(OCSP_REQUEST_get_ext(req, i));
    // The value bytes 04 02 AB CD are an OCTET STRING holding AB CD, and AB CD is returned. Bytes
    // that do not parse leave `inner` null, and the value is returned whole.
    const unsigned char *p = ASN1_STRING_get0_data(value);
    ASN1_OCTET_STRING *inner = d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(value));
    talvo::jsec::ssl_error_clear();
    // The copy is made before `inner` is freed on the next line.
    Janet out = octets(inner ? inner : value);
    ASN1_OCTET_STRING_free(inner);
    return out;
}

// A digest's name as the keyword crypto/digest takes (:sha1, :sha256 ...).
Janet digest_keyword(const ASN1_OBJECT *md) {
    // Lower-cases OpenSSL's short name: SHA256 becomes :sha256. The loop stops at 63 characters to
    // leave room for the terminator.
    const char *name = OBJ_nid2sn(OBJ_obj2nid(md));
    char lower[64];
    size_t n = 0;
    for (; name && name[n] && n + 1 < sizeof lower; n++)
        lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
    lower[n] = '\0';
    return n ? janet_ckeywordv(lower) : janet_wrap_nil();
}

bool parse_ocsp_request(Bytes der, Janet *out, ErrorText &err) {
    OcspReq req;
    if (!read_ocsp_request(der, req, err))
        return false;
    // One table per certificate asked about, in the order of the request.
    JanetArray *list = janet_array(0);
    for (int i = 0; i < OCSP_request_onereq_count(req.get()); i++) {
        OCSP_CERTID *id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), i));
        ASN1_OCTET_STRING *name_hash = nullptr, *key_hash = nullptr;
        ASN1_OBJECT *md = nullptr;
        ASN1_INTEGER *serial = nullptr;
        // The pointers it fills in are borrowed from the request and must not be freed here.
        if (OCSP_id_get0_info(&name_hash, &md, &key_hash, &serial, id) != 1)
            continue;
        Bignum bn(ASN1_INTEGER_to_BN(serial, nullptr));
        JanetTable *t = janet_table(4);
        // Same canonical form as in the CA's own lists: a number up to 53 bits, hex text beyond,
        // so it can be passed to ca/revoke as it is.
        put(t, "serial", bn ? serial_value(bn.get()) : janet_wrap_nil());
        put(t, "issuer-name-hash", octets(name_hash));
        put(t, "issuer-key-hash", octets(key_hash));
        put(t, "hash-algorithm", digest_keyword(md));
        janet_array_push(list, janet_wrap_table(t));
    }
    talvo::jsec::ssl_error_clear();
    JanetTable *t = janet_table(2);
    put(t, "requests", janet_wrap_array(list));
    put(t, "nonce", request_nonce(req.get()));
    *out = janet_wrap_table(t);
    return true;
}

// The "not given" marks are negative because 0 is a real value for both: reason 0 is unspecified
// and time 0 is the start of 1970.
struct OcspOptions {
    int status;        // V_OCSP_CERTSTATUS_*
    int reason;        // -1: from the CA's list, else unspecified
    double revoked_at; // < 0: from the CA's list, else now
    int32_t days;      // until the next update
};

// Whether the certificate ID names a certificate of this CA: the same issuer
// name and key hashes under the ID's own hash algorithm.
bool issued_here(Ca *ca, OCSP_CERTID *id) {
    ASN1_OBJECT *md_obj = nullptr;
    ASN1_INTEGER *serial = nullptr;
    if (OCSP_id_get0_info(nullptr, &md_obj, nullptr, &serial, id) != 1)
        return false;
    // The requester chooses the hash, so the CA's name and key have to be hashed the same way to
    // be comparable. A digest OpenSSL does not know gives null and the answer false.
    const EVP_MD *md = EVP_get_digestbyobj(md_obj);
    // The request's own serial is only there to complete the ID; OCSP_id_issuer_cmp compares the
    // issuer hashes and leaves the serial out.
    OcspId mine(md ? OCSP_cert_id_new(md, X509_get_subject_name(ca->cert),
                                      X509_get0_pubkey_bitstr(ca->cert), serial)
                   : nullptr);
    bool same = mine && OCSP_id_issuer_cmp(mine.get(), id) == 0;
    talvo::jsec::ssl_error_clear();
    return same;
}

bool ocsp_response(Ca *ca, Bytes der, const OcspOptions &o, Janet *out, ErrorText &err) {
    // Answers all the certificates in the request in one signed response. `o.status` is what the
    // caller says for this CA's certificates; the revoked list supplies only missing details and
    // does not decide the status.
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(ca->key, &md))
        return err.set("[CA:PARAM] this key type cannot sign an OCSP response");
    OcspReq req;
    if (!read_ocsp_request(der, req, err))
        return false;
    OcspBasic basic(OCSP_BASICRESP_new());
    // The same instant serves as the start of validity, the base of the next update and the
    // fallback revocation time.
    time_t now = std::time(nullptr);
    Asn1Time this_update(ASN1_TIME_set(nullptr, now));
    Asn1Time next_update(X509_time_adj_ex(nullptr, o.days, 0, &now));
    if (!basic || !this_update || !next_update)
        return ssl_error_text(err, "[CA:SSL] could not make OCSP response");
    for (int i = 0; i < OCSP_request_onereq_count(req.get()); i++) {
        OCSP_CERTID *id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), i));
        // Only for its own certificates does this CA say anything but "unknown".
        int status = issued_here(ca, id) ? o.status : V_OCSP_CERTSTATUS_UNKNOWN;
        // This value means no reason is given. It and the null `revoked_at` go through unchanged
        // unless the status is revoked.
        int reason = OCSP_REVOKED_STATUS_NOSTATUS;
        Asn1Time revoked_at;
        if (status == V_OCSP_CERTSTATUS_REVOKED) {
            ASN1_INTEGER *serial = nullptr;
            OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
            Bignum bn(ASN1_INTEGER_to_BN(serial, nullptr));
            // The serial is brought into canonical form before the search, as the list stores it.
            Janet entry = bn ? revoked_entry(ca, serial_value(bn.get())) : janet_wrap_nil();
            bool listed = !janet_checktype(entry, JANET_NIL);
            // An explicit option wins, then the list, then unspecified. For a serial revoked as
            // :superseded, no option gives 4, while :key-compromise in the options gives 1.
            reason = o.reason >= 0 ? o.reason : listed ? entry_reason(entry) : 0;
            // Chosen independently of the reason, so one may come from the options and the other
            // from the list.
            time_t when = o.revoked_at >= 0 ? static_cast<time_t>(o.revoked_at)
                          : listed          ? entry_time(entry)
                                            : now;
            revoked_at.reset(ASN1_TIME_set(nullptr, when));
            if (!revoked_at)
                return ssl_error_text(err, "[CA:SSL] could not make OCSP response");
        }
        OCSP_CERTID *copy = OCSP_CERTID_dup(id);
        bool added =
            copy && OCSP_basic_add1_status(basic.get(), copy, status, reason, revoked_at.get(),
                                           this_update.get(), next_update.get()) != nullptr;
        // The response keeps its own duplicate of the ID, so this copy is freed whether or not the
        // status was added.
        OCSP_CERTID_free(copy);
        if (!added)
            return ssl_error_text(err, "[CA:SSL] could not make OCSP response");
    }
    // The nonce goes in before signing because the signature covers it. OCSP_copy_nonce also
    // returns a positive value when the request has no nonce, so only a real failure stops here.
    // The CA signs directly with its own certificate and key.
    if (OCSP_copy_nonce(basic.get(), req.get()) <= 0 ||
        OCSP_basic_sign(basic.get(), ca->cert, ca->key, md, nullptr, 0) != 1)
        return ssl_error_text(err, "[CA:SSL] could not sign OCSP response");
    // Wraps the signed part in the outer response, whose status says that the request was
    // processed, not that a certificate is good.
    OcspResp resp(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    Bio bio(resp ? BIO_new(BIO_s_mem()) : nullptr);
    if (!bio || i2d_OCSP_RESPONSE_bio(bio.get(), resp.get()) != 1)
        return ssl_error_text(err, "[CA:SSL] could not write OCSP response");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// A value of another type and an unknown keyword both fall through to the same error.
int status_arg(Janet v) {
    if (janet_checktype(v, JANET_KEYWORD)) {
        const uint8_t *k = janet_unwrap_keyword(v);
        if (janet_cstrcmp(k, "good") == 0)
            return V_OCSP_CERTSTATUS_GOOD;
        if (janet_cstrcmp(k, "revoked") == 0)
            return V_OCSP_CERTSTATUS_REVOKED;
        if (janet_cstrcmp(k, "unknown") == 0)
            return V_OCSP_CERTSTATUS_UNKNOWN;
    }
    janet_panicf("[CA:PARAM] status must be :good, :revoked or :unknown, got %v", v);
}

} // namespace

TALVO_FN(cfun_jsec_ca_generate, "(ca/generate &opt opts)",
         "A new CA with a new key and a self-signed root certificate. Options: "
         ":common-name (\"Test CA\"), :organization, :country, :days-valid (3650), "
         ":key-type (:rsa, :ec-p256, :ec-p384, :ec-p521 or :ed25519; default :rsa) with "
         ":bits for RSA (2048), :path-length (none), :serial (the first serial it issues, "
         "default 1) and :track-issued (keep every certificate issued; default false).") {
    janet_arity(argc, 0, 1);
    // -1 leaves the root without a path length unless the caller sets one.
    CaOptions o = ca_options(argc, argv, 0, "Test CA", -1);
    return generated_ca_or_raise(nullptr, o);
}

TALVO_FN(cfun_jsec_ca_generate_intermediate, "(ca/generate-intermediate parent-ca &opt opts)",
         "A new intermediate CA whose certificate `parent-ca` issues (taking its next "
         "serial). Options as for `ca/generate`; :common-name defaults to \"Intermediate "
         "CA\" and :path-length to 0.") {
    janet_arity(argc, 1, 2);
    Ca *parent = ca_arg(argv, 0);
    // The default of 0 means the new CA can issue leaf certificates but no further CA: passing it
    // back in here as the parent is refused by the check below. A parent without a path length
    // reports -1 and passes.
    CaOptions o = ca_options(argc, argv, 1, "Intermediate CA", 0);
    // A CA below a path length of 0 is refused by every verifier, or slips past the
    // limit when it happens to carry its parent's name.
    if (X509_get_pathlen(parent->cert) == 0)
        janet_panic("[CA:PARAM] the parent CA's path length allows no intermediate below it");
    return generated_ca_or_raise(parent, o);
}

TALVO_FN(cfun_jsec_ca_create, "(ca/create cert-pem key-pem &opt opts)",
         "A CA over an existing CA certificate and its private key. Options: :serial (the "
         "next serial to issue, default 1; set it past every serial already used) and "
         ":track-issued.") {
    janet_arity(argc, 2, 3);
    Bytes cert_pem = data_arg(argv, 0, "certificate");
    Bytes key_pem = data_arg(argv, 1, "key");
    // Subject, validity and key come from the given PEMs, so only the options that concern later
    // issuing are accepted.
    constexpr const char *kKeys[] = {"serial", "track-issued"};
    Janet v[2];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, v);
    double serial = janet_checktype(v[0], JANET_NIL) ? 1 : serial_int_arg(v[0], "serial");
    ErrorText err;
    Janet out = janet_wrap_nil();
    {
        // The inner block makes these destructors run before the raise below, which would jump
        // past them.
        Cert cert;
        Pkey key;
        if (create_ca(cert_pem, key_pem, cert, key, err))
            out = new_ca(std::move(cert), std::move(key), serial, janet_truthy(v[1]));
    }
    if (err.is_set())
        talvo::raise(err);
    return out;
}

namespace {

// Reads the first three values, so the key lists of ca/sign and ca/issue must both begin with
// days-valid, san and ext-key-usage in that order.
LeafOptions leaf_options(const Janet *v) {
    LeafOptions o;
    o.days = talvo::jsec::int_value(v[0], 365, 1, INT32_MAX, kTag, "days-valid");
    talvo::jsec::check_san_arg(v[1], kTag);
    o.san = v[1];
    o.eku = eku_mask_arg(v[2]);
    return o;
}

} // namespace

TALVO_FN(cfun_jsec_ca_sign, "(ca/sign ca csr-pem &opt opts)",
         "Issues a certificate (PEM) for a certificate signing request, once its signature "
         "verifies: the request's subject and key, its subject alternative names unless "
         ":san gives others, and nothing else it asks for. The certificate is not a CA; "
         ":days-valid (365) and :ext-key-usage (default [:server-auth :client-auth]; also "
         ":code-signing :email-protection :timestamp :ocsp-signing) set the rest.") {
    janet_arity(argc, 2, 3);
    Ca *ca = ca_arg(argv, 0);
    Bytes csr = data_arg(argv, 1, "request");
    constexpr const char *kKeys[] = {"days-valid", "san", "ext-key-usage"};
    Janet v[3];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, v);
    LeafOptions o = leaf_options(v);
    ErrorText err;
    Janet out = janet_wrap_nil();
    // The request, names and certificate are locals of sign_csr and already freed when the error
    // is raised.
    if (!sign_csr(ca, csr, o, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_ca_issue, "(ca/issue ca &opt opts)",
         "Makes a key and a certificate for it, and returns {:cert pem :key pem}. Options: "
         ":common-name (\"localhost\"), :organization, :country, :san (default the common "
         "name, as IP: when it is an address, DNS: otherwise), :days-valid (365), "
         ":key-type (default :rsa) with :bits, and :ext-key-usage as for `ca/sign`.") {
    janet_arity(argc, 1, 2);
    Ca *ca = ca_arg(argv, 0);
    constexpr const char *kKeys[] = {"days-valid",   "san",     "ext-key-usage", "common-name",
                                     "organization", "country", "key-type",      "bits"};
    Janet v[8];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, v);
    // Indexes 3 to 5 are common-name, organization and country in kKeys.
    for (int i = 3; i < 6; i++)
        talvo::jsec::check_name_arg(v[i], kTag, kKeys[i]);
    // Settled before the alternative names, because their default is built from it.
    Janet cn = janet_checktype(v[3], JANET_NIL) ? janet_cstringv("localhost") : v[3];
    if (janet_checktype(v[1], JANET_NIL)) {
        // The common name as the one alternative name, which is what clients match.
        const char *text = reinterpret_cast<const char *>(janet_to_string(cn));
        // Large enough for an IPv6 address; only the return value of inet_pton matters, not the
        // bytes.
        unsigned char addr[16];
        bool ip = inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
        Janet entry = janet_wrap_string(janet_formatc("%s:%s", ip ? "IP" : "DNS", text));
        // Stored back as if the caller had given it, so leaf_options checks it and issue() parses
        // it the same way as a real :san.
        v[1] = janet_wrap_tuple(janet_tuple_n(&entry, 1));
    }
    const uint8_t *key_type = janet_checktype(v[6], JANET_NIL)
                                  ? reinterpret_cast<const uint8_t *>("rsa")
                                  : talvo::jsec::keyword_arg(v, 6, kTag, "key-type");
    int32_t bits = talvo::jsec::rsa_bits(v[7], key_type, kTag);
    IssueOptions o{leaf_options(v), cn, v[4], v[5], key_type, bits};
    ErrorText err;
    Janet cert = janet_wrap_nil(), key = janet_wrap_nil();
    if (!issue(ca, o, &cert, &key, err))
        talvo::raise(err);
    JanetKV *st = janet_struct_begin(2);
    janet_struct_put(st, janet_ckeywordv("cert"), cert);
    janet_struct_put(st, janet_ckeywordv("key"), key);
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_jsec_ca_get_cert, "(ca/get-cert ca)", "The CA's own certificate, as PEM.") {
    janet_fixarity(argc, 1);
    Ca *ca = ca_arg(argv, 0);
    ErrorText err;
    Janet out;
    if (!talvo::jsec::cert_pem(ca->cert, &out, err, kTag))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_ca_get_serial, "(ca/get-serial ca)",
         "The serial the CA gives the next certificate it issues.") {
    janet_fixarity(argc, 1);
    // Only reads the counter. After the last possible serial has been issued it shows 2^53, which
    // cannot be issued.
    return janet_wrap_number(ca_arg(argv, 0)->next_serial);
}

TALVO_FN(cfun_jsec_ca_set_serial, "(ca/set-serial ca n)",
         "Sets the serial of the next certificate issued (1 to 2^53-1). Serials must not be "
         "used twice: move it forward only.") {
    janet_fixarity(argc, 2);
    Ca *ca = ca_arg(argv, 0);
    ca->next_serial = serial_int_arg(argv[1], "serial");
    return janet_wrap_nil();
}

TALVO_FN(cfun_jsec_ca_is_tracking, "(ca/is-tracking ca)",
         "Whether the CA keeps the certificates it issues (:track-issued).") {
    janet_fixarity(argc, 1);
    return janet_wrap_boolean(ca_arg(argv, 0)->tracking);
}

TALVO_FN(cfun_jsec_ca_get_issued, "(ca/get-issued ca)",
         "The certificates issued so far as an array of {:serial n :cert pem}, oldest first; "
         "empty unless the CA tracks them.") {
    janet_fixarity(argc, 1);
    Ca *ca = ca_arg(argv, 0);
    // Hands out a new array of cloned tables, so a script that changes the result does not alter
    // the CA's own records.
    JanetArray *out = janet_array(ca->issued->count);
    for (int32_t i = 0; i < ca->issued->count; i++)
        janet_array_push(
            out, janet_wrap_table(janet_table_clone(janet_unwrap_table(ca->issued->data[i]))));
    return janet_wrap_array(out);
}

TALVO_FN(cfun_jsec_ca_revoke, "(ca/revoke ca serial &opt reason)",
         "Revokes the certificate with `serial` (an integer, or hex as `cert/parse` gives it) "
         "as of now. `reason` is :unspecified (default), :key-compromise, :ca-compromise, "
         ":affiliation-changed, :superseded, :cessation-of-operation, :certificate-hold, "
         ":privilege-withdrawn or :aa-compromise. Revoking a serial again changes nothing.") {
    janet_arity(argc, 2, 3);
    Ca *ca = ca_arg(argv, 0);
    // Canonical form makes 255 and "ff" the same serial, both for the duplicate check below and
    // for the later lookup by OCSP. Whether this CA issued the serial is not checked.
    Janet serial = serial_arg(argv[1]);
    int reason = reason_code(argc > 2 ? argv[2] : janet_wrap_nil());
    // 8 is the index of remove-from-crl in kReasons.
    if (reason == 8)
        janet_panic("[CA:PARAM] :remove-from-crl is for delta CRLs, which this CA does not make");
    // The first reason and time stay as they are; a second call with another reason does not
    // update them.
    if (!janet_checktype(revoked_entry(ca, serial), JANET_NIL))
        return janet_wrap_nil();
    JanetTable *t = janet_table(3);
    put(t, "serial", serial);
    // Stored as the keyword, not the code, since ca/get-revoked shows it to scripts; entry_reason
    // turns it back into the code.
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
    // make_crl ends in an output and an error parameter, which result_or_raise supplies.
    return talvo::result_or_raise(make_crl, ca, days);
}

TALVO_FN(cfun_jsec_ca_get_revoked, "(ca/get-revoked ca)",
         "The revoked serials as an array of {:serial :reason :revoked-at} (unix seconds).") {
    janet_fixarity(argc, 1);
    Ca *ca = ca_arg(argv, 0);
    // Cloned for the same reason as the issued list. It matters more here, since entry_reason and
    // entry_time rely on the stored values having the right type.
    JanetArray *out = janet_array(ca->revoked->count);
    for (int32_t i = 0; i < ca->revoked->count; i++)
        janet_array_push(
            out, janet_wrap_table(janet_table_clone(janet_unwrap_table(ca->revoked->data[i]))));
    return janet_wrap_array(out);
}

namespace {

// Shared by the function and the method form, which differ only in where the request stands among
// the arguments.
Janet parse_request_arg(const Janet *argv, int32_t n) {
    Bytes der = data_arg(argv, n, "OCSP request");
    return talvo::result_or_raise(parse_ocsp_request, der);
}

} // namespace

TALVO_FN(cfun_jsec_ca_parse_ocsp_request, "(ca/parse-ocsp-request der)",
         "Reads an OCSP request (DER) into {:requests [{:serial :issuer-name-hash "
         ":issuer-key-hash :hash-algorithm} ...] :nonce bytes-or-nil}.") {
    janet_fixarity(argc, 1);
    return parse_request_arg(argv, 0);
}

// The method form, (:parse-ocsp-request ca der).
TALVO_FN(cfun_jsec_ca_method_parse_ocsp_request, "(:parse-ocsp-request ca der)",
         "As `ca/parse-ocsp-request`.") {
    janet_fixarity(argc, 2);
    // Called only for its type check: parsing a request needs nothing from the CA.
    ca_arg(argv, 0);
    return parse_request_arg(argv, 1);
}

TALVO_FN(cfun_jsec_ca_create_ocsp_response, "(ca/create-ocsp-response ca req status &opt opts)",
         "A signed OCSP response (DER) to the request `req` (DER), giving `status` (:good, "
         ":revoked or :unknown) for each certificate of this CA that it asks about and "
         ":unknown for any other; the request's nonce is echoed. For :revoked the reason and "
         "time come from the CA's revocations, or from :reason and :revoked-at (unix "
         "seconds) in `opts`. :days-valid (default 1) sets the next update.") {
    janet_arity(argc, 3, 4);
    Ca *ca = ca_arg(argv, 0);
    Bytes der = data_arg(argv, 1, "OCSP request");
    OcspOptions o;
    o.status = status_arg(argv[2]);
    constexpr const char *kKeys[] = {"reason", "revoked-at", "days-valid"};
    Janet v[3];
    talvo::jsec::options_arg(argc, argv, 3, kTag, kModule, kKeys, v);
    // Keeps "not given" (-1) apart from an explicit :unspecified (0), which overrides a reason in
    // the CA's list.
    o.reason = janet_checktype(v[0], JANET_NIL) ? -1 : reason_code(v[0]);
    o.revoked_at = -1;
    if (!janet_checktype(v[1], JANET_NIL)) {
        // The upper limit is the last second of the year 9999, the latest a certificate time can
        // express. Whole seconds only, so the cast to time_t loses nothing.
        if (!janet_checktype(v[1], JANET_NUMBER) || !janet_checkint64(v[1]) ||
            janet_unwrap_number(v[1]) < 0 || janet_unwrap_number(v[1]) > 253402300799.0)
            janet_panicf("[CA:PARAM] revoked-at must be unix seconds, got %v", v[1]);
        o.revoked_at = janet_unwrap_number(v[1]);
    }
    o.days = talvo::jsec::int_value(v[2], 1, 1, 36500, kTag, "days-valid");
    return talvo::result_or_raise(ocsp_response, ca, der, o);
}

namespace {

// Methods receive the CA as their first argument, which is why parse-ocsp-request needs a form of
// its own here. Two names differ from the module's: sign-csr is ca/sign and generate-crl is
// ca/crl.
const JanetMethod ca_methods[] = {
    {"sign-csr", cfun_jsec_ca_sign},
    {"issue", cfun_jsec_ca_issue},
    {"get-cert", cfun_jsec_ca_get_cert},
    {"get-serial", cfun_jsec_ca_get_serial},
    {"set-serial", cfun_jsec_ca_set_serial},
    {"is-tracking", cfun_jsec_ca_is_tracking},
    {"get-issued", cfun_jsec_ca_get_issued},
    {"revoke", cfun_jsec_ca_revoke},
    {"generate-crl", cfun_jsec_ca_crl},
    {"get-revoked", cfun_jsec_ca_get_revoked},
    {"parse-ocsp-request", cfun_jsec_ca_method_parse_ocsp_request},
    {"create-ocsp-response", cfun_jsec_ca_create_ocsp_response},
    {nullptr, nullptr},
};

// Returning 0 tells Janet that the key was not found, for keys that are not keywords as well as
// for unknown names.
int ca_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), ca_methods, out);
}

} // namespace

extern "C" void janet_module_entry_jsec_47_ca(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("generate", cfun_jsec_ca_generate),
        TALVO_REG("generate-intermediate", cfun_jsec_ca_generate_intermediate),
        TALVO_REG("create", cfun_jsec_ca_create),
        TALVO_REG("sign", cfun_jsec_ca_sign),
        TALVO_REG("issue", cfun_jsec_ca_issue),
        TALVO_REG("get-cert", cfun_jsec_ca_get_cert),
        TALVO_REG("get-serial", cfun_jsec_ca_get_serial),
        TALVO_REG("set-serial", cfun_jsec_ca_set_serial),
        TALVO_REG("is-tracking", cfun_jsec_ca_is_tracking),
        TALVO_REG("get-issued", cfun_jsec_ca_get_issued),
        TALVO_REG("revoke", cfun_jsec_ca_revoke),
        TALVO_REG("crl", cfun_jsec_ca_crl),
        TALVO_REG("get-revoked", cfun_jsec_ca_get_revoked),
        TALVO_REG("parse-ocsp-request", cfun_jsec_ca_parse_ocsp_request),
        TALVO_REG("create-ocsp-response", cfun_jsec_ca_create_ocsp_response),
        JANET_REG_END,
    };
    // Registers the type under its name, jsec/ca, with Janet's table of abstract types when the
    // module is loaded.
    janet_register_abstract_type(&ca_type);
    janet_cfuns_ext(env, "jsec/ca", regs);
}
