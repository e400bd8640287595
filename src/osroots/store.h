// The operating-system certificate store as the roots export sees it: a thin layer
// over crypt32's calls, so that the export walk is compiled and tested on every
// platform against a store of our own, and bound to crypt32 only on Windows.
#pragma once

#include "common/error.h"

#include <janet.h>

#include <cstddef>
#include <cstdint>

namespace talvo::osroots {

// Opaque handles; each store implementation casts them to its own types.
struct StoreHandle;
struct CertHandle;

// The layout of crypt32's CERT_ENHKEY_USAGE.
struct KeyUsage {
    std::uint32_t count;
    char **ids;
};

struct EncodedCert {
    const unsigned char *data;
    std::uint32_t size;
};

// crypt32's CRYPT_E_NOT_FOUND: no usage extension or property.
inline constexpr std::uint32_t kNotFound = 0x80092004u;
// The enhanced-key-usage identifier of TLS server authentication.
inline constexpr const char *kServerAuthOid = "1.3.6.1.5.5.7.3.1";

class Store {
  public:
    // CertOpenSystemStoreA with no provider; null on failure.
    virtual StoreHandle *open(const char *name) = 0;
    // CertEnumCertificatesInStore: the certificate after prev (null: the first),
    // releasing prev; null at the end.
    virtual const CertHandle *next(StoreHandle *store, const CertHandle *prev) = 0;
    // CertFindCertificateInStore with CERT_FIND_EXISTING: the store's copy of cert,
    // to be released with free_cert, or null.
    virtual const CertHandle *find_existing(StoreHandle *store, const CertHandle *cert) = 0;
    // CertGetEnhancedKeyUsage with flags 0: with buf null, sets *size to the size
    // needed; otherwise fills buf, which holds *size bytes.
    virtual bool key_usage(const CertHandle *cert, KeyUsage *buf, std::uint32_t *size) = 0;
    // CertFreeCertificateContext.
    virtual void free_cert(const CertHandle *cert) = 0;
    // CertCloseStore with flags 0.
    virtual void close(StoreHandle *store) = 0;
    // GetLastError, read right after the failing call.
    virtual std::uint32_t last_error() = 0;
    // The certificate's DER bytes (pbCertEncoded, cbCertEncoded).
    virtual EncodedCert encoded(const CertHandle *cert) = 0;

  protected:
    ~Store() = default;
};

// Exports the roots of store's "ROOT" that are not in "Disallowed" and are good for
// TLS servers, as consecutive PEM blocks in a new buffer; *count receives their
// number. On failure returns null with the message in err. Both
// stores are closed before it returns.
JanetBuffer *export_roots(Store &store, std::int32_t *count, ErrorText &err);

// Appends one CERTIFICATE block: Base64 in lines of 64 characters, every line
// ending with a line feed.
void append_pem(JanetBuffer *out, const unsigned char *der, std::uint32_t size);

#ifdef _WIN32
// The store layer over crypt32.
Store &system_store();
#endif

} // namespace talvo::osroots
