// jsec/ca: making CAs (a root, an intermediate, or over an existing certificate)
// and the certificates they issue (for a request, or with a key of their own).
#include "jsec/ca/ca.h"
#include "jsec/ssl_error.h"

#include "jsec/x509_util.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bytes;
using talvo::jsec::Cert;
using talvo::jsec::Pkey;
using namespace talvo::jsec::ca;

// --- generate, generate-intermediate, create ----------------------------------------

constexpr const char *kCaKeys[] = {"common-name", "organization", "country",
                                   "days-valid",  "key-type",     "bits",
                                   "path-length", "serial",       "track-issued"};

// alg is a Janet keyword, so its memory belongs to the garbage collector and is not freed here.
struct KeyChoice {
    const uint8_t *alg;
    int32_t bits;
};

// :key-type and :bits. :rsa-2048, :rsa-3072 and :rsa-4096 name RSA with its size
// (as :rsa with :bits), :ec is :ec-p256; other names go to generate_key as they are.
KeyChoice key_choice(const Janet *v, int32_t type_at, Janet bits) {
    // Without :key-type the key is RSA, and :bits alone may still choose its size.
    if (janet_checktype(v[type_at], JANET_NIL)) {
        const uint8_t *rsa = janet_ckeyword("rsa");
        return {rsa, talvo::jsec::rsa_bits(bits, rsa, kTag)};
    }
    const uint8_t *type = talvo::jsec::keyword_arg(v, type_at, kTag, "key-type");
    // Compares the keyword with each name built from a size. For :rsa-3072 the second round
    // matches and gives :rsa with 3072 bits.
    for (int32_t size : {2048, 3072, 4096}) {
        char name[16];
        std::snprintf(name, sizeof name, "rsa-%d", size);
        if (janet_cstrcmp(type, name) != 0)
            continue;
        // A :bits that repeats the size is accepted, so :rsa-3072 with 3072 passes while :rsa-3072
        // with 2048 raises instead of one silently winning.
        if (!janet_checktype(bits, JANET_NIL) &&
            !(janet_checktype(bits, JANET_NUMBER) && janet_unwrap_number(bits) == size))
            janet_panicf("[CA:PARAM] key-type %v sets the size: leave out bits or give %d, got %v",
                         v[type_at], size, bits);
        return {janet_ckeyword("rsa"), size};
    }
    // The short name is replaced before rsa_bits sees it, so :ec and :ec-p256 are treated alike
    // from here on.
    if (janet_cstrcmp(type, "ec") == 0)
        type = janet_ckeyword("ec-p256");
    return {type, talvo::jsec::rsa_bits(bits, type, kTag)};
}

// The options of a new CA after checks and defaults. serial is the first serial the new CA will
// issue, not the serial of its own certificate, and a path_length of -1 means no limit.
struct CaOptions {
    Janet cn, org, country;
    int32_t days;
    KeyChoice key;
    int32_t path_length;
    uint64_t serial;
    bool tracking;
};

// Reads the options argument at index n. The two callers differ in the default name and path
// length they pass in. Bad values raise here, before a key has been generated.
CaOptions ca_options(int32_t argc, const Janet *argv, int32_t n, const char *default_cn,
                     int32_t default_path_length) {
    // The values come back in the order of kCaKeys, and the code below picks them by position:
    // names at 0 to 2, days at 3, key type and bits at 4 and 5, then path length, serial and
    // tracking. Reordering kCaKeys means renumbering these.
    Janet v[9];
    talvo::jsec::options_arg(argc, argv, n, kTag, kModule, kCaKeys, v);
    CaOptions o;
    for (int i = 0; i < 3; i++)
        talvo::jsec::check_name_arg(v[i], kTag, kCaKeys[i]);
    o.cn = janet_checktype(v[0], JANET_NIL) ? janet_cstringv(default_cn) : v[0];
    o.org = v[1];
    o.country = v[2];
    o.days = talvo::jsec::int_value(v[3], 3650, 1, INT32_MAX, kTag, "days-valid");
    o.key = key_choice(v, 4, v[5]);
    o.path_length = talvo::jsec::int_value(v[6], default_path_length, -1, 100, kTag, "path-length");
    // Here nil alone selects the default of 1; a given value goes through serial_int_arg, which is
    // told the option's name.
    o.serial = janet_checktype(v[7], JANET_NIL) ? 1 : serial_int_arg(v[7], "serial");
    // Janet truthiness applies: nil and false turn tracking off, while 0 turns it on.
    o.tracking = janet_truthy(v[8]);
    return o;
}

// Makes the key and certificate of a new CA. With a parent, the parent's certificate and key sign;
// without one, the issuer is null and the new key signs its own certificate. The results go to the
// caller's cert and key, and serial tells generated_ca what to record.
bool generate_ca(Ca *parent, const CaOptions &o, Cert &cert, Pkey &key, int64_t *serial,
                 ErrorText &err) {
    // The key and the name are made before the parent is asked for a serial, so a failure in
    // either does not reach the parent's state.
    if (!talvo::jsec::generate_key(o.key.alg, o.key.bits, key, err, kTag))
        return false;
    Name name(X509_NAME_new());
    if (!name)
        return err.set("[CA:RESOURCE] out of memory");
    if (!subject_name(name.get(), o.cn, o.org, o.country, err))
        return false;
    CertSpec s;
    // The spec borrows the name and the key, so both have to outlive the make_cert call below.
    s.subject = name.get();
    s.pub = key.get();
    s.days = o.days;
    s.is_ca = true;
    s.path_length = o.path_length;
    *serial = -1;
    uint64_t next = 0;
    // Only a certificate under a parent takes a serial from it. For a root, serial keeps the -1
    // set above, and that is what make_cert receives.
    if (parent && !issue_serial(parent, &next, err))
        return false;
    if (parent)
        *serial = static_cast<int64_t>(next);
    return make_cert(parent ? parent->cert : nullptr, parent ? parent->key : key.get(), *serial, s,
                     cert, err);
}

// A new CA object with a new key, under the parent (which records the new
// certificate) or, without one, a root; nil when err is set.
Janet generated_ca(Ca *parent, const CaOptions &o, ErrorText &err) {
    Cert cert;
    Pkey key;
    int64_t serial = 0;
    Janet pem;
    // Recording comes after the certificate exists, and only where there is a parent to record it
    // with. If it fails, cert and key are freed on return and no CA object is made.
    if (!generate_ca(parent, o, cert, key, &serial, err) ||
        (parent && !record(parent, static_cast<uint64_t>(serial), cert.get(), &pem, err)))
        return janet_wrap_nil();
    // Ownership of the certificate and key moves into the CA object. The serial passed is the one
    // from the options, where its own issuing starts.
    return new_ca(std::move(cert), std::move(key), o.serial, o.tracking);
}

// generated_ca, raising its error once everything it made has been released.
Janet generated_ca_or_raise(Ca *parent, const CaOptions &o) {
    ErrorText err;
    Janet out = generated_ca(parent, o, err);
    // The error text decides, not the nil result.
    if (err.is_set())
        talvo::raise(err);
    return out;
}

// Loads and checks a certificate and key for ca/create. The key is handed over only after every
// check has passed, so on failure the caller's key stays empty, though cert may already be filled;
// its owner frees it.
bool create_ca(Bytes cert_pem, Bytes key_pem, Cert &cert, Pkey &key, ErrorText &err) {
    talvo::jsec::LoadedKey loaded;
    if (!talvo::jsec::load_cert(cert_pem, cert, err, kTag) ||
        !talvo::jsec::load_key(key_pem, talvo::jsec::Accept::private_only,
                               talvo::jsec::Encoding::pem, {}, loaded, err, kTag))
        return false;
    // Compares the public key in the certificate with the private key. With a mismatched pair,
    // nothing this CA signed would verify against its certificate.
    if (X509_check_private_key(cert.get(), loaded.key.get()) != 1) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] private key does not match the certificate");
    }
    // Issuing under a certificate that may not issue would only make certificates
    // that every verifier refuses.
    if (X509_check_ca(cert.get()) == 0) {
        // X509_check_ca gives 0 for a certificate that is no CA. Its other results pass, among
        // them the one for a self-signed version 1 root, which has no basic constraints to look
        // at.
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:PARAM] certificate is not a CA certificate");
    }
    key = std::move(loaded.key);
    return true;
}

// --- sign and issue -----------------------------------------------------------------

// What sign and issue make of the options: the certificate's validity, names and
// usages, and (for sign) whether it is a CA.
struct LeafOptions {
    int32_t days;
    // Nil lets sign_csr fall back to the names in the request. ca/issue fills in a name before it
    // gets here, so issue() does not meet nil.
    Janet san;
    // A mask of usages; 0 asks for no extended key usage, as leaf_options sets it for a CA by
    // default.
    uint32_t eku;
    bool eku_critical;
    uint32_t key_usage; // 0: the default
    // Taken over by sign_csr alone. issue() does not copy it, and ca/issue passes the default,
    // which is not a CA.
    Constraints basic;
};

// Issues a certificate for a request. The checks on the request come before the CA is asked for a
// serial, so a bad request does not reach the CA's state.
bool sign_csr(Ca *ca, Bytes csr_pem, const LeafOptions &o, Janet *out, ErrorText &err) {
    talvo::jsec::Req req;
    if (!talvo::jsec::load_csr(csr_pem, req, err, kTag))
        return false;
    EVP_PKEY *pub = X509_REQ_get0_pubkey(req.get());
    // The request is signed with the key it contains, so this check shows that whoever made it
    // holds the private key.
    if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CA:VERIFY] the request's signature does not verify");
    }
    // Of the extensions a request asks for only the alternative names are taken:
    // what the certificate may do (CA or not, key usages) is the CA's to decide.
    talvo::jsec::GeneralNames san;
    // Names given in :san replace those of the request; the two are not merged.
    if (!janet_checktype(o.san, JANET_NIL)) {
        if (!talvo::jsec::san_names(o.san, san, err, kTag))
            return false;
    } else {
        // This returns a new list that must be freed along with its elements. X509V3_EXT_d2i
        // decodes into a separate object, so san stays valid after the list is gone. No extensions
        // at all and no alternative names both end in i = -1, which leaves san empty.
        STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req.get());
        int i = exts ? X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1) : -1;
        if (i >= 0)
            san.reset(static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(X509v3_get_ext(exts, i))));
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        talvo::jsec::ssl_error_clear();
    }
    // The subject and public key point into req and the names into san, so both must live until
    // make_cert has returned.
    CertSpec s;
    s.subject = X509_REQ_get_subject_name(req.get());
    s.pub = pub;
    s.days = o.days;
    s.san = san.get();
    s.is_ca = o.basic.is_ca;
    s.path_length = o.basic.path_length;
    s.key_usage = o.key_usage;
    s.eku = o.eku;
    s.eku_critical = o.eku_critical;
    uint64_t serial = 0;
    Cert cert;
    // The order matters: a serial first, then the certificate that carries it, then the record. A
    // certificate that could not be made is therefore not recorded, and out is filled by the last
    // step.
    return issue_serial(ca, &serial, err) &&
           make_cert(ca->cert, ca->key, static_cast<int64_t>(serial), s, cert, err) &&
           record(ca, serial, cert.get(), out, err);
}

struct IssueOptions {
    LeafOptions leaf;
    Janet cn, org, country;
    KeyChoice key;
};

// Like sign_csr, but with a fresh key and a subject from the options in place of a request. The
// private key leaves through key_out as PEM, and the key object is freed on return.
bool issue(Ca *ca, const IssueOptions &o, Janet *cert_out, Janet *key_out, ErrorText &err) {
    Pkey key;
    if (!talvo::jsec::generate_key(o.key.alg, o.key.bits, key, err, kTag))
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
    s.key_usage = o.leaf.key_usage;
    s.eku = o.leaf.eku;
    s.eku_critical = o.leaf.eku_critical;
    uint64_t serial = 0;
    Cert cert;
    // The private key is written out before the certificate is recorded. Were it the other way
    // round, a failed write would leave the CA with a recorded certificate whose key nobody
    // received.
    return issue_serial(ca, &serial, err) &&
           make_cert(ca->cert, ca->key, static_cast<int64_t>(serial), s, cert, err) &&
           talvo::jsec::private_key_pem(key.get(), key_out, err, kTag) &&
           record(ca, serial, cert.get(), cert_out, err);
}

TALVO_FN(cfun_jsec_ca_generate, "(ca/generate &opt opts)",
         "A new CA with a new key and a self-signed root certificate. Options: "
         ":common-name (\"Test CA\"), :organization, :country, :days-valid (3650), "
         ":key-type (:rsa, :ec-p256, :ec-p384, :ec-p521 or :ed25519; default :rsa) with "
         ":bits for RSA (2048), or :rsa-2048, :rsa-3072 or :rsa-4096 for RSA of that size "
         "and :ec for :ec-p256, :path-length (none), :serial (the first serial it issues, "
         "default 1; a number or an int/s64) and :track-issued (keep every certificate "
         "issued; default false).") {
    janet_arity(argc, 0, 1);
    // The options sit at index 0, and -1 leaves a root without a path length limit unless one is
    // given.
    CaOptions o = ca_options(argc, argv, 0, "Test CA", -1);
    return generated_ca_or_raise(nullptr, o);
}

TALVO_FN(cfun_jsec_ca_generate_intermediate, "(ca/generate-intermediate parent-ca &opt opts)",
         "A new intermediate CA whose certificate `parent-ca` issues (taking its next "
         "serial). Options as for `ca/generate`; :common-name defaults to \"Intermediate "
         "CA\" and :path-length to 0.") {
    janet_arity(argc, 1, 2);
    Ca *parent = ca_arg(argv, 0);
    // The default path length of 0 means that an intermediate made without options cannot itself
    // be the parent in this function. X509_get_pathlen gives -1 for a certificate without a limit,
    // so a parent without one passes the check below.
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
    constexpr const char *kKeys[] = {"serial", "track-issued"};
    Janet v[2];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, v);
    uint64_t serial = janet_checktype(v[0], JANET_NIL) ? 1 : serial_int_arg(v[0], "serial");
    ErrorText err;
    // The block after this ends the life of cert and key before the error is raised. Raising jumps
    // past C++ destructors, so inside the block it would leak them.
    Janet out = janet_wrap_nil();
    {
        Cert cert;
        Pkey key;
        if (create_ca(cert_pem, key_pem, cert, key, err))
            out = new_ca(std::move(cert), std::move(key), serial, janet_truthy(v[1]));
    }
    if (err.is_set())
        talvo::raise(err);
    return out;
}

// The options sign and issue share, at the start of both lists of keys.
constexpr int kLeafKeyCount = 5;
// These must stay in step with kLeafKeyCount and with the positions leaf_options reads: 0 days, 1
// san, 2 and 3 the two forms of extended usage, 4 key usage. A macro lets both key lists start
// with the same names.
#define LEAF_KEYS "days-valid", "san", "ext-key-usage", "extended-key-usage", "key-usage"

// Reads the first kLeafKeyCount values, so the caller's array may go on with keys of its own.
// basic is needed here because the default extended usages depend on whether the certificate is
// for a CA.
LeafOptions leaf_options(const Janet *v, Constraints basic) {
    LeafOptions o;
    o.days = talvo::jsec::int_value(v[0], 365, 1, INT32_MAX, kTag, "days-valid");
    talvo::jsec::check_san_arg(v[1], kTag);
    o.san = v[1];
    // Both forms set the same mask, so with both given one would have to be dropped silently.
    if (!janet_checktype(v[2], JANET_NIL) && !janet_checktype(v[3], JANET_NIL))
        janet_panic("[CA:PARAM] give ext-key-usage or extended-key-usage, not both");
    o.eku_critical = false;
    // The OpenSSL form can mark the extension critical; the keyword form leaves it not critical.
    if (!janet_checktype(v[3], JANET_NIL)) {
        Usage u = eku_names_arg(v[3]);
        o.eku = u.mask;
        o.eku_critical = u.critical;
    } else {
        // A CA's certificate says nothing of extended usages unless asked to: they
        // would bind every certificate below it.
        o.eku = basic.is_ca && janet_checktype(v[2], JANET_NIL) ? 0 : eku_mask_arg(v[2]);
    }
    // Only the mask is kept from the parsed value, since the key usage extension is critical in
    // either case.
    o.key_usage = janet_checktype(v[4], JANET_NIL) ? 0 : key_usage_arg(v[4]).mask;
    o.basic = basic;
    return o;
}

TALVO_FN(cfun_jsec_ca_sign, "(ca/sign ca csr-pem &opt opts)",
         "Issues a certificate (PEM) for a certificate signing request, once its signature "
         "verifies: the request's subject and key, its subject alternative names unless "
         ":san gives others, and nothing else it asks for. The certificate is not a CA "
         "unless :basic-constraints says so in OpenSSL's form (\"CA:TRUE\", "
         "\"CA:TRUE,pathlen:0\"); :days-valid (365), :key-usage in OpenSSL's names "
         "(\"keyCertSign,cRLSign\"; by default digitalSignature, with keyEncipherment for "
         "RSA, or for a CA digitalSignature, keyCertSign and cRLSign) and the extended key "
         "usages set the rest: :ext-key-usage as keywords (default [:server-auth "
         ":client-auth], none for a CA; also :code-signing :email-protection :timestamp "
         ":ocsp-signing) or :extended-key-usage in OpenSSL's names "
         "(\"serverAuth,clientAuth\"). Basic constraints and key usage are always "
         "critical.") {
    janet_arity(argc, 2, 3);
    Ca *ca = ca_arg(argv, 0);
    Bytes csr = data_arg(argv, 1, "request");
    constexpr const char *kKeys[] = {LEAF_KEYS, "basic-constraints"};
    // One slot more than the shared keys: index 5 holds :basic-constraints.
    Janet v[kLeafKeyCount + 1];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, v);
    Constraints basic;
    if (!janet_checktype(v[kLeafKeyCount], JANET_NIL))
        basic = basic_constraints_arg(v[kLeafKeyCount]);
    // Applies only when the new certificate is to be a CA; an end-entity certificate under a path
    // length of 0 is allowed.
    if (basic.is_ca && X509_get_pathlen(ca->cert) == 0)
        janet_panic("[CA:PARAM] the parent CA's path length allows no intermediate below it");
    LeafOptions o = leaf_options(v, basic);
    ErrorText err;
    Janet out = janet_wrap_nil();
    // By now sign_csr has returned and freed its OpenSSL objects, so raising leaks none of them.
    if (!sign_csr(ca, csr, o, &out, err))
        talvo::raise(err);
    return out;
}

TALVO_FN(cfun_jsec_ca_issue, "(ca/issue ca &opt opts)",
         "Makes a key and a certificate for it, and returns {:cert pem :key pem}. Options: "
         ":common-name (\"localhost\"), :organization, :country, :san (default the common "
         "name, as IP: when it is an address, DNS: otherwise), :days-valid (365), "
         ":key-type (default :rsa) with :bits, as for `ca/generate`, and :key-usage, "
         ":ext-key-usage and :extended-key-usage as for `ca/sign`.") {
    janet_arity(argc, 1, 2);
    Ca *ca = ca_arg(argv, 0);
    constexpr const char *kKeys[] = {LEAF_KEYS,  "common-name", "organization",
                                     "country",  "key-type",    "bits"};
    // The keys after the shared ones: 5 common name, 6 organization, 7 country, 8 key type, 9
    // bits. The loop below counts on the three names being next to each other.
    constexpr int kName = kLeafKeyCount;
    Janet v[kLeafKeyCount + 5];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, v);
    for (int i = kName; i < kName + 3; i++)
        talvo::jsec::check_name_arg(v[i], kTag, kKeys[i]);
    Janet cn = janet_checktype(v[kName], JANET_NIL) ? janet_cstringv("localhost") : v[kName];
    // Must run before leaf_options, which then reads the entry put into v[1] as if the caller had
    // given it.
    if (janet_checktype(v[1], JANET_NIL)) {
        // The common name as the one alternative name, which is what clients match.
        const char *text = reinterpret_cast<const char *>(janet_to_string(cn));
        // Large enough for an IPv6 address. The parsed bytes are not used; only whether the text
        // parses matters.
        unsigned char addr[16];
        bool ip = inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
        Janet entry = janet_wrap_string(janet_formatc("%s:%s", ip ? "IP" : "DNS", text));
        v[1] = janet_wrap_tuple(janet_tuple_n(&entry, 1));
    }
    KeyChoice key_type = key_choice(v, kName + 3, v[kName + 4]);
    IssueOptions o{leaf_options(v, Constraints{}), cn, v[kName + 1], v[kName + 2], key_type};
    ErrorText err;
    Janet cert = janet_wrap_nil(), key = janet_wrap_nil();
    if (!issue(ca, o, &cert, &key, err))
        talvo::raise(err);
    // The count given here has to match the number of puts that follow.
    JanetKV *st = janet_struct_begin(2);
    janet_struct_put(st, janet_ckeywordv("cert"), cert);
    janet_struct_put(st, janet_ckeywordv("key"), key);
    return janet_wrap_struct(janet_struct_end(st));
}

#undef LEAF_KEYS

// Methods take the CA as their first argument, so ca/generate and ca/create have no place here.
// The names may differ from the module's: ca/sign is sign-csr as a method.
const JanetMethod kMethods[] = {
    {"sign-csr", cfun_jsec_ca_sign},
    {"issue", cfun_jsec_ca_issue},
};

} // namespace

void jsec_ca_register_make(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("generate", cfun_jsec_ca_generate),
        TALVO_REG("generate-intermediate", cfun_jsec_ca_generate_intermediate),
        TALVO_REG("create", cfun_jsec_ca_create),
        TALVO_REG("sign", cfun_jsec_ca_sign),
        TALVO_REG("issue", cfun_jsec_ca_issue),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
    add_methods(kMethods);
}
