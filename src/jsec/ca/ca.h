// What the files of jsec/ca share: the CA object and its type, serials, the
// building of certificates and the revocation list. The binding files each
// register their functions, and the CA methods among them, with one call that
// the module's entry (module.cpp) makes in the order listed at the end.
#pragma once

#include "common/error.h"
#include "jsec/args.h"
#include "jsec/material.h"
#include "jsec/x509_args.h"
#include "jsec/x509_util.h"

#include <janet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>

namespace talvo::jsec::ca {

inline constexpr const char *kTag = "CA";
inline constexpr const char *kModule = "jsec/ca";
inline constexpr uint64_t kMaxSerial = 9223372036854775807u; // 2^63 - 1

// --- the CA object (authority.cpp) ----------------------------------------------

struct Ca {
    X509 *cert;
    EVP_PKEY *key;
    uint64_t next_serial; // the serial of the next certificate issued
    uint64_t crl_number;  // the number of the next CRL
    bool tracking;        // whether issued certificates are kept
    JanetArray *issued;   // of {:serial :cert}
    JanetArray *revoked;  // of {:serial :reason :revoked-at}
};

extern const JanetAbstractType kCaType;

// The CA of argument n; raises for any other value.
Ca *ca_arg(const Janet *argv, int32_t n);

// Wraps a certificate and key (taken over) as a new CA object.
Janet new_ca(Cert cert, Pkey key, uint64_t serial, bool tracking);

// Adds methods of the CA object; a binding file calls it with its own from its
// registration. Adding the same methods again changes nothing.
void add_methods(std::span<const JanetMethod> methods);

inline void put(JanetTable *t, const char *key, Janet value) {
    janet_table_put(t, janet_ckeywordv(key), value);
}

inline Bytes data_arg(const Janet *argv, int32_t n, const char *what) {
    return bytes_of(bytes_arg(argv, n, kTag, what));
}

// --- serials (authority.cpp) -------------------------------------------------------

// A serial as Janet sees it: an int/s64 when it is positive and has at most 63
// bits, upper-case hex (as cert/parse gives it) otherwise.
Janet serial_value(const BIGNUM *bn);

// The CA's next serial as an int/s64.
Janet next_serial_value(const Ca *ca);

// A serial given as an integer from 1 to 2^63-1: a whole number, an int/s64 or
// an int/u64. False for anything else.
bool serial_integer(Janet v, uint64_t *out);

// serial_integer of an option or argument; raises otherwise.
uint64_t serial_int_arg(Janet v, const char *what);

// A serial argument: an integer as serial_integer takes it, or hex digits.
// Returns it in the canonical form of serial_value. Raises otherwise.
Janet serial_arg(Janet v);

// The serial of serial_value's form as a number.
bool serial_bn(Janet serial, Bignum &out);

// --- revocation reasons and the revocation list (authority.cpp) --------------------

// Reason codes by their RFC 5280 numbers; 7 is not used.
inline constexpr const char *kReasons[] = {
    "unspecified",     "key-compromise",         "ca-compromise",    "affiliation-changed",
    "superseded",      "cessation-of-operation", "certificate-hold",
    nullptr, // 7 is not used
    "remove-from-crl", "privilege-withdrawn",    "aa-compromise"};
inline constexpr int kReasonCount = 11;

// The code of a reason keyword (nil: unspecified). Raises for others.
int reason_code(Janet v);

// The entry of a revoked serial (a table), or nil.
Janet revoked_entry(Ca *ca, Janet serial);
int entry_reason(Janet entry);
time_t entry_time(Janet entry);

// --- building certificates (build.cpp) --------------------------------------------

// Usages as a bit mask over a fixed list of names, and whether the extension is
// to be marked critical.
struct Usage {
    uint32_t mask = 0;
    bool critical = false;
};

// Server and client authentication: the extended key usages of a leaf by default.
inline constexpr uint32_t kDefaultEku = 3;

// :ext-key-usage, a list of keywords (:server-auth :client-auth :code-signing
// :email-protection :timestamp :ocsp-signing) as a mask; nil is kDefaultEku,
// an empty list none. Raises for anything else.
uint32_t eku_mask_arg(Janet v);

// :extended-key-usage, OpenSSL's names in a text ("serverAuth,clientAuth", also
// codeSigning, emailProtection, timeStamping, OCSPSigning and "critical"). Raises
// for anything else.
Usage eku_names_arg(Janet v);

// :key-usage, OpenSSL's names in a text ("digitalSignature,keyEncipherment",
// also nonRepudiation, dataEncipherment, keyAgreement, keyCertSign, cRLSign,
// encipherOnly, decipherOnly and "critical"). Raises for anything else.
Usage key_usage_arg(Janet v);

struct Constraints {
    bool is_ca = false;
    int32_t path_length = -1; // none
};

// :basic-constraints as OpenSSL writes them: "CA:TRUE" or "CA:FALSE", with
// "pathlen:N" (CA:TRUE only) and "critical". Raises for anything else.
Constraints basic_constraints_arg(Janet v);

// What a certificate says of itself. Basic constraints and key usage are always
// critical; key_usage 0 is the default for the kind of certificate (CA: digital
// signatures and signing certificates and CRLs; others: digital signatures, and
// key encipherment for RSA keys); eku 0 is none.
struct CertSpec {
    const X509_NAME *subject = nullptr;
    EVP_PKEY *pub = nullptr;
    int32_t days = 365;
    bool is_ca = false;
    int32_t path_length = -1; // none
    const GENERAL_NAMES *san = nullptr;
    uint32_t key_usage = 0;
    uint32_t eku = 0;
    bool eku_critical = false;
};

// Makes a certificate for the spec, signed by the issuer (itself when `issuer`
// is null, with `serial` < 0 for a random serial).
bool make_cert(X509 *issuer, EVP_PKEY *issuer_key, int64_t serial, const CertSpec &s, Cert &out,
               ErrorText &err);

// The serial for the next certificate; it counts as used once record() has run.
bool issue_serial(Ca *ca, uint64_t *serial, ErrorText &err);

// Marks the serial used and keeps the certificate when the CA tracks them.
bool record(Ca *ca, uint64_t serial, X509 *x, Janet *pem, ErrorText &err);

// The subject of a new CA or certificate: CN, O and C, from checked options.
bool subject_name(X509_NAME *name, Janet cn, Janet org, Janet country, ErrorText &err);

using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;

} // namespace talvo::jsec::ca

// The registrations of the module's files.
void jsec_ca_register_make(JanetTable *env);
void jsec_ca_register_state(JanetTable *env);
void jsec_ca_register_crl(JanetTable *env);
void jsec_ca_register_ocsp(JanetTable *env);
