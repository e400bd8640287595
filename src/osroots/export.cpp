// The Windows roots export, written over the store layer so that it builds and is
// tested on every platform.
#include "store.h"

#include <cstdlib>
#include <cstring>

namespace talvo::osroots {
namespace {

constexpr std::int32_t kInitialCapacity = 262144;
constexpr const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void push_text(JanetBuffer *out, const char *text) {
    janet_buffer_push_bytes(out, reinterpret_cast<const uint8_t *>(text),
                            static_cast<int32_t>(std::strlen(text)));
}

// One Base64 line of up to 48 input bytes (64 characters), then a line feed.
void push_base64_line(JanetBuffer *out, const unsigned char *p, std::size_t n) {
    uint8_t line[65];
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16;
        if (i + 1 < n) {
            v |= static_cast<std::uint32_t>(p[i + 1]) << 8;
        }
        if (i + 2 < n) {
            v |= p[i + 2];
        }
        line[o++] = kBase64[(v >> 18) & 63];
        line[o++] = kBase64[(v >> 12) & 63];
        line[o++] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        line[o++] = i + 2 < n ? kBase64[v & 63] : '=';
    }
    line[o++] = '\n';
    janet_buffer_push_bytes(out, line, static_cast<int32_t>(o));
}

// Whether the certificate's enhanced key usage allows TLS servers. Every way the
// usage cannot be read skips the certificate, except "no usage recorded at all".
bool good_for_servers(Store &store, const CertHandle *cert) {
    std::uint32_t size = 0;
    if (!store.key_usage(cert, nullptr, &size)) {
        return store.last_error() == kNotFound;
    }
    auto *usage = static_cast<KeyUsage *>(std::malloc(size > 0 ? size : 1));
    if (usage == nullptr) {
        return false;
    }
    bool keep = false;
    if (store.key_usage(cert, usage, &size)) {
        if (usage->count == 0) {
            // An empty list means every use when nothing is recorded, no use otherwise.
            keep = store.last_error() == kNotFound;
        } else {
            for (std::uint32_t i = 0; i < usage->count && !keep; i++) {
                keep = usage->ids[i] != nullptr && std::strcmp(usage->ids[i], kServerAuthOid) == 0;
            }
        }
    }
    std::free(usage);
    return keep;
}

bool distrusted(Store &store, StoreHandle *disallowed, const CertHandle *cert) {
    if (disallowed == nullptr) {
        return false;
    }
    const CertHandle *found = store.find_existing(disallowed, cert);
    if (found == nullptr) {
        return false;
    }
    store.free_cert(found);
    return true;
}

} // namespace

void append_pem(JanetBuffer *out, const unsigned char *der, std::uint32_t size) {
    push_text(out, "-----BEGIN CERTIFICATE-----\n");
    for (std::uint32_t i = 0; i < size; i += 48) {
        std::uint32_t n = size - i < 48 ? size - i : 48;
        push_base64_line(out, der + i, n);
    }
    push_text(out, "-----END CERTIFICATE-----\n");
}

JanetBuffer *export_roots(Store &store, std::int32_t *count, ErrorText &err) {
    StoreHandle *root = store.open("ROOT");
    if (root == nullptr) {
        err.set("windows store: cannot open ROOT (error %lu)",
                static_cast<unsigned long>(store.last_error()));
        return nullptr;
    }
    // Without the Disallowed store nothing is excluded as distrusted.
    StoreHandle *disallowed = store.open("Disallowed");

    JanetBuffer *out = janet_buffer(kInitialCapacity);
    *count = 0;
    for (const CertHandle *cert = store.next(root, nullptr); cert != nullptr;
         cert = store.next(root, cert)) {
        if (distrusted(store, disallowed, cert) || !good_for_servers(store, cert)) {
            continue;
        }
        EncodedCert der = store.encoded(cert);
        append_pem(out, der.data, der.size);
        ++*count;
    }

    if (disallowed != nullptr) {
        store.close(disallowed);
    }
    store.close(root);
    if (*count == 0) {
        err.set("windows store: no roots trusted for TLS servers");
        return nullptr;
    }
    return out;
}

} // namespace talvo::osroots
