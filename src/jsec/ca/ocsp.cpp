// jsec/ca: OCSP requests read, and responses made.
#include "jsec/ca/ca.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cctype>
#include <climits>
#include <ctime>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bignum;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::Deleter;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::ca;

using OcspReq = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST_free>>;
using OcspBasic = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP_free>>;
using OcspResp = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE_free>>;
using OcspId = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID_free>>;

// --- OCSP ---------------------------------------------------------------------------------

bool read_ocsp_request(Bytes der, OcspReq &out, ErrorText &err) {
    // d2i moves the pointer it is given forward, so it gets a copy and der.data stays as it was.
    const unsigned char *p = der.data;
    // d2i takes a long. Input too large for one is not parsed at all, which leaves out null and
    // ends in the same error as malformed input.
    if (der.size <= static_cast<std::size_t>(LONG_MAX))
        out.reset(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size)));
    talvo::jsec::ssl_error_clear();
    if (!out)
        return err.set("[CA:PARSE] could not parse OCSP request");
    return true;
}

// Copies the bytes into a Janet string, so the result outlives the OpenSSL object. A null pointer
// becomes nil, while an empty octet string becomes an empty string.
Janet octets(const ASN1_OCTET_STRING *s) {
    return s ? janet_stringv(ASN1_STRING_get0_data(s), ASN1_STRING_length(s)) : janet_wrap_nil();
}

// The request's nonce: the octets inside the extension's value, or the raw value
// when it holds no OCTET STRING of its own.
Janet request_nonce(OCSP_REQUEST *req) {
    int i = OCSP_REQUEST_get_ext_by_NID(req, NID_id_pkix_OCSP_Nonce, -1);
    if (i < 0)
        return janet_wrap_nil();
    // value belongs to the request and is not freed here, unlike inner below.
    ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(OCSP_REQUEST_get_ext(req, i));
    const unsigned char *p = ASN1_STRING_get0_data(value);
    // The extension's value normally wraps a second OCTET STRING. The bytes 04 02 AA BB give the
    // nonce AA BB, whereas AA BB alone do not parse and are returned as they stand.
    ASN1_OCTET_STRING *inner = d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(value));
    talvo::jsec::ssl_error_clear();
    // The bytes are copied out before inner is freed; freeing null does nothing when the parse
    // failed.
    Janet out = octets(inner ? inner : value);
    ASN1_OCTET_STRING_free(inner);
    return out;
}

// A digest's name as the keyword crypto/digest takes (:sha1, :sha256 ...).
Janet digest_keyword(const ASN1_OBJECT *md) {
    const char *name = OBJ_nid2sn(OBJ_obj2nid(md));
    char lower[64];
    size_t n = 0;
    // Stops one short of the buffer to keep room for the terminator, so at most 63 characters are
    // taken. "SHA256" becomes :sha256.
    for (; name && name[n] && n + 1 < sizeof lower; n++)
        lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
    lower[n] = '\0';
    return n ? janet_ckeywordv(lower) : janet_wrap_nil();
}

// Builds the result table from the request without consulting a CA, which is why it is also
// available as a plain function.
bool parse_ocsp_request(Bytes der, Janet *out, ErrorText &err) {
    OcspReq req;
    if (!read_ocsp_request(der, req, err))
        return false;
    JanetArray *list = janet_array(0);
    for (int i = 0; i < OCSP_request_onereq_count(req.get()); i++) {
        OCSP_CERTID *id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), i));
        // These pointers are filled with parts of id, which the request owns. They are not freed
        // here, and octets copies what is kept.
        ASN1_OCTET_STRING *name_hash = nullptr, *key_hash = nullptr;
        ASN1_OBJECT *md = nullptr;
        ASN1_INTEGER *serial = nullptr;
        // An ID whose parts cannot be read is left out of the list, so the list can be shorter
        // than the request's count.
        if (OCSP_id_get0_info(&name_hash, &md, &key_hash, &serial, id) != 1)
            continue;
        // If the serial cannot be converted the entry still appears, with a nil serial, which
        // leaves the key out of a Janet table or reads as nil either way.
        Bignum bn(ASN1_INTEGER_to_BN(serial, nullptr));
        JanetTable *t = janet_table(4);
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

// Negative values mark what the caller left out. Zero could not do that, as it is a valid reason
// (unspecified) and a valid time.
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
    // A hash algorithm OpenSSL does not know leaves mine null, so the answer is false and the
    // response says unknown.
    const EVP_MD *md = EVP_get_digestbyobj(md_obj);
    // Hashes this CA's name and key with the digest the requester chose, because hashes made with
    // different digests could not be compared.
    OcspId mine(md ? OCSP_cert_id_new(md, X509_get_subject_name(ca->cert),
                                      X509_get0_pubkey_bitstr(ca->cert), serial)
                   : nullptr);
    // This comparison covers the algorithm and the two issuer hashes but not the serial, so a
    // serial this CA has not issued still counts as its own.
    bool same = mine && OCSP_id_issuer_cmp(mine.get(), id) == 0;
    talvo::jsec::ssl_error_clear();
    return same;
}

// Answers each ID in the request with a status of its own, then adds the nonce, signs and encodes.
// The CA's revocation list is read but not changed.
bool ocsp_response(Ca *ca, Bytes der, const OcspOptions &o, Janet *out, ErrorText &err) {
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(ca->key, &md))
        return err.set("[CA:PARAM] this key type cannot sign an OCSP response");
    OcspReq req;
    if (!read_ocsp_request(der, req, err))
        return false;
    OcspBasic basic(OCSP_BASICRESP_new());
    // One reading of the clock serves both update times and the fallback for a revocation time.
    time_t now = std::time(nullptr);
    Asn1Time this_update(ASN1_TIME_set(nullptr, now));
    Asn1Time next_update(X509_time_adj_ex(nullptr, o.days, 0, &now));
    if (!basic || !this_update || !next_update)
        return ssl_error_text(err, "[CA:SSL] could not make OCSP response");
    for (int i = 0; i < OCSP_request_onereq_count(req.get()); i++) {
        OCSP_CERTID *id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), i));
        // Only for its own certificates does this CA say anything but "unknown".
        int status = issued_here(ca, id) ? o.status : V_OCSP_CERTSTATUS_UNKNOWN;
        // This value and the null revoked_at stay in place for good and unknown, which carry no
        // reason or time.
        int reason = OCSP_REVOKED_STATUS_NOSTATUS;
        Asn1Time revoked_at;
        if (status == V_OCSP_CERTSTATUS_REVOKED) {
            ASN1_INTEGER *serial = nullptr;
            OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
            Bignum bn(ASN1_INTEGER_to_BN(serial, nullptr));
            // Converted with serial_value so that it has the form in which revoked_entry looks
            // serials up.
            Janet entry = bn ? revoked_entry(ca, serial_value(bn.get())) : janet_wrap_nil();
            bool listed = !janet_checktype(entry, JANET_NIL);
            // An option beats the CA's list, and the list beats the default; reason and time are
            // chosen separately. With a reason given but no time, a listed serial gets the given
            // reason and its recorded time. An unlisted one with neither gets reason 0 and the
            // present time.
            reason = o.reason >= 0 ? o.reason : listed ? entry_reason(entry) : 0;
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
        // OCSP_basic_add1_status keeps its own copy of the ID, so this one is freed whether or not
        // the status was added.
        OCSP_CERTID_free(copy);
        if (!added)
            return ssl_error_text(err, "[CA:SSL] could not make OCSP response");
    }
    // The nonce is part of what is signed, so it must be copied before signing. OCSP_copy_nonce
    // also returns a positive value when the request has no nonce, so such a request passes.
    if (OCSP_copy_nonce(basic.get(), req.get()) <= 0 ||
        OCSP_basic_sign(basic.get(), ca->cert, ca->key, md, nullptr, 0) != 1)
        return ssl_error_text(err, "[CA:SSL] could not sign OCSP response");
    // The response encodes the signed basic response into itself, so nothing may be added to basic
    // after this point.
    OcspResp resp(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()));
    Bio bio(resp ? BIO_new(BIO_s_mem()) : nullptr);
    if (!bio || i2d_OCSP_RESPONSE_bio(bio.get(), resp.get()) != 1)
        return ssl_error_text(err, "[CA:SSL] could not write OCSP response");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// Only keywords count, so the string "good" raises like an unknown name. janet_panicf does not
// return, which is why no value follows it.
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

// Shared by the function and the method, whose DER argument sits at index 0 and 1.
Janet parse_request_arg(const Janet *argv, int32_t n) {
    Bytes der = data_arg(argv, n, "OCSP request");
    return talvo::result_or_raise(parse_ocsp_request, der);
}

TALVO_FN(cfun_jsec_ca_parse_ocsp_request, "(ca/parse-ocsp-request der)",
         "Reads an OCSP request (DER) into {:requests [{:serial :issuer-name-hash "
         ":issuer-key-hash :hash-algorithm} ...] :nonce bytes-or-nil}; a serial is an "
         "int/s64, or hex text past 63 bits.") {
    janet_fixarity(argc, 1);
    return parse_request_arg(argv, 0);
}

// The method form, (:parse-ocsp-request ca der), as `ca/parse-ocsp-request`. A
// method only, never registered, so it has no docstring of its own.
Janet cfun_jsec_ca_method_parse_ocsp_request(int32_t argc, Janet *argv) {
    janet_fixarity(argc, 2);
    // Called for its check alone: the first argument must be a CA, though parsing does not use it.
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
    // The struct has no defaults of its own, so all four fields must be set below before
    // ocsp_response reads it.
    OcspOptions o;
    o.status = status_arg(argv[2]);
    constexpr const char *kKeys[] = {"reason", "revoked-at", "days-valid"};
    Janet v[3];
    talvo::jsec::options_arg(argc, argv, 3, kTag, kModule, kKeys, v);
    o.reason = janet_checktype(v[0], JANET_NIL) ? -1 : reason_code(v[0]);
    o.revoked_at = -1;
    if (!janet_checktype(v[1], JANET_NIL)) {
        // The same rule as for entries given to ca/crl: a whole number, not negative and within
        // the bound. A valid time therefore cannot be mistaken for the -1 that means none was
        // given.
        if (!janet_checktype(v[1], JANET_NUMBER) || !janet_checkint64(v[1]) ||
            janet_unwrap_number(v[1]) < 0 || janet_unwrap_number(v[1]) > 253402300799.0)
            janet_panicf("[CA:PARAM] revoked-at must be unix seconds, got %v", v[1]);
        o.revoked_at = janet_unwrap_number(v[1]);
    }
    // At most 36500 days, about a century, which keeps the next update well short of the last year
    // an ASN.1 time can hold.
    o.days = talvo::jsec::int_value(v[2], 1, 1, 36500, kTag, "days-valid");
    return talvo::result_or_raise(ocsp_response, ca, der, o);
}

// Parsing uses the method form here, as the plain function does not expect a CA in front. The
// response function already takes one first and serves as both.
const JanetMethod kMethods[] = {
    {"parse-ocsp-request", cfun_jsec_ca_method_parse_ocsp_request},
    {"create-ocsp-response", cfun_jsec_ca_create_ocsp_response},
};

} // namespace

void jsec_ca_register_ocsp(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("parse-ocsp-request", cfun_jsec_ca_parse_ocsp_request),
        TALVO_REG("create-ocsp-response", cfun_jsec_ca_create_ocsp_response),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
    add_methods(kMethods);
}
