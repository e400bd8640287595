// The store layer over crypt32, for the Windows build only.
#ifdef _WIN32
#include "store.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstddef>

namespace talvo::osroots {
namespace {

static_assert(sizeof(KeyUsage) == sizeof(CERT_ENHKEY_USAGE));
static_assert(offsetof(KeyUsage, count) == offsetof(CERT_ENHKEY_USAGE, cUsageIdentifier));
static_assert(offsetof(KeyUsage, ids) == offsetof(CERT_ENHKEY_USAGE, rgpszUsageIdentifier));

HCERTSTORE store_of(StoreHandle *s) {
    return reinterpret_cast<HCERTSTORE>(s);
}
PCCERT_CONTEXT cert_of(const CertHandle *c) {
    return reinterpret_cast<PCCERT_CONTEXT>(c);
}
const CertHandle *handle_of(PCCERT_CONTEXT c) {
    return reinterpret_cast<const CertHandle *>(c);
}

class Crypt32Store final : public Store {
  public:
    StoreHandle *open(const char *name) override {
        return reinterpret_cast<StoreHandle *>(CertOpenSystemStoreA(0, name));
    }
    const CertHandle *next(StoreHandle *store, const CertHandle *prev) override {
        return handle_of(CertEnumCertificatesInStore(store_of(store), cert_of(prev)));
    }
    const CertHandle *find_existing(StoreHandle *store, const CertHandle *cert) override {
        return handle_of(CertFindCertificateInStore(store_of(store),
                                                    X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, cert_of(cert), nullptr));
    }
    bool key_usage(const CertHandle *cert, KeyUsage *buf, std::uint32_t *size) override {
        DWORD n = *size;
        BOOL ok = CertGetEnhancedKeyUsage(cert_of(cert), 0,
                                          reinterpret_cast<PCERT_ENHKEY_USAGE>(buf), &n);
        *size = n;
        return ok != FALSE;
    }
    void free_cert(const CertHandle *cert) override { CertFreeCertificateContext(cert_of(cert)); }
    void close(StoreHandle *store) override { CertCloseStore(store_of(store), 0); }
    std::uint32_t last_error() override { return GetLastError(); }
    EncodedCert encoded(const CertHandle *cert) override {
        PCCERT_CONTEXT c = cert_of(cert);
        return {c->pbCertEncoded, c->cbCertEncoded};
    }
};

} // namespace

Store &system_store() {
    static Crypt32Store store;
    return store;
}

} // namespace talvo::osroots
#endif
