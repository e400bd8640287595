/*
 * Builds SSL_CTX objects for TLS and DTLS from a ContextSpec of Janet values. build_context sets
 * defaults, applies the security options, certificate and key, peer verification, ALPN and SNI,
 * and hands the context over only if these steps succeed. The ALPN list, SNI table and OCSP
 * response that handshake callbacks need sit in ex_data slots of the context and are freed with
 * it. The parsed CA file, under a lock, and the key log are shared by the whole process; the log
 * must be opened before the contexts that are to use it.
 */
#include "jsec/ssl_context.h"

#include "jsec/ssl_error.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace talvo::jsec {

namespace {

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The view borrows the Janet value's memory: it holds while that value is alive and, for a buffer,
// unchanged. Strings, symbols, keywords and buffers are accepted.
bool bytes_of(Janet v, std::string_view &out) {
    JanetByteView view;
    if (!janet_bytes_view(v, &view.bytes, &view.len))
        return false;
    out = std::string_view(reinterpret_cast<const char *>(view.bytes), view.len);
    return true;
}

bool is_pem(std::string_view s) {
    return s.find("-----BEGIN") != std::string_view::npos;
}

// The BIO reads s in place, so the bytes behind it must stay until the BIO is freed.
BioPtr mem_bio(std::string_view s) {
    return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// An ex_data slot of OpenSSL contexts for a T made with new, deleted with the
// context. Each Slot number is a slot of its own.
template <class T, int Slot> int kept_index() {
    // A function-local static is initialised once even when threads race, so each instantiation
    // asks OpenSSL for one index. ALPN and OCSP both keep a std::string and stay apart only by
    // Slot.
    static int index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr,
                                [](void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
                                    delete static_cast<T *>(ptr);
                                });
    return index;
}

// A context's ALPN list in wire format, kept with the OpenSSL context so that a
// shared context never outlives it.
int alpn_index() {
    return kept_index<std::string, 0>();
}

// The server's own order wins: the first of its protocols that the client offers.
// With no overlap the handshake goes on without ALPN.
int alpn_select(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned int inlen, void *arg) {
    auto *ctx = static_cast<SSL_CTX *>(arg);
    auto *wire = static_cast<std::string *>(SSL_CTX_get_ex_data(ctx, alpn_index()));
    if (!wire)
        return SSL_TLSEXT_ERR_NOACK;
    // Both lists are length-prefixed. Our h2 and http/1.1 are stored as 2, h2, 8, http/1.1, which
    // is 12 bytes, so i goes 0, 3, 12 and the loop ends. On a match *out points into the client's
    // list, so nothing has to be copied.
    const auto *ours = reinterpret_cast<const unsigned char *>(wire->data());
    for (size_t i = 0; i < wire->size(); i += 1 + ours[i]) {
        unsigned char n = ours[i];
        for (unsigned int j = 0; j < inlen; j += 1 + in[j]) {
            if (j + 1 + in[j] > inlen)
                break;
            if (in[j] == n && std::memcmp(in + j + 1, ours + i + 1, n) == 0) {
                *out = in + j + 1;
                *outlen = n;
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// SNI: the per-host contexts of a server context, kept with it.
struct SniEntry {
    std::string host;
    SSL_CTX *ctx;
};
struct SniTable {
    std::unique_ptr<SniEntry[]> entries;
    size_t count = 0;
    ~SniTable() {
        for (size_t i = 0; i < count; i++)
            SSL_CTX_free(entries[i].ctx);
    }
};

int sni_index() {
    return kept_index<SniTable, 1>();
}

// A client that sends no name, or a name without an entry, goes on with the server's default
// context, since OK is returned in each case. Names are compared as a whole and without regard to
// case; wildcards are not expanded.
int sni_select(SSL *ssl, int *, void *arg) {
    auto *ctx = static_cast<SSL_CTX *>(arg);
    auto *table = static_cast<SniTable *>(SSL_CTX_get_ex_data(ctx, sni_index()));
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!table || !name)
        return SSL_TLSEXT_ERR_OK;
    for (size_t i = 0; i < table->count; i++) {
        if (strcasecmp(table->entries[i].host.c_str(), name) == 0) {
            // OpenSSL takes its own reference, so the connection keeps the host's context even if
            // the table goes away first.
            SSL_set_SSL_CTX(ssl, table->entries[i].ctx);
            break;
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

// The stapled OCSP response of a server context, kept with it.
int ocsp_index() {
    return kept_index<std::string, 2>();
}

// Runs on a server when the client asks for the certificate's status.
int ocsp_staple(SSL *ssl, void *) {
    // Looked up on the connection's current context, so after sni_select has switched it, the
    // host's own response is used, if it has one.
    auto *der = static_cast<std::string *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ocsp_index()));
    if (!der || der->empty())
        return SSL_TLSEXT_ERR_NOACK;
    // OpenSSL takes over the response and frees it with OPENSSL_free, so it needs a copy made with
    // OPENSSL_malloc. If handing it over fails, the copy is still ours to free.
    auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(der->size()));
    if (!copy)
        return SSL_TLSEXT_ERR_NOACK;
    std::memcpy(copy, der->data(), der->size());
    if (SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(der->size())) != 1) {
        OPENSSL_free(copy);
        return SSL_TLSEXT_ERR_NOACK;
    }
    return SSL_TLSEXT_ERR_OK;
}

// The CA file named by SSL_CERT_FILE, parsed once and reused while the file is
// unchanged: a system bundle takes some 20 ms to parse, which every connection
// would otherwise pay. Each context still gets its own store, filled from here.
struct CaFileCache {
    std::string path;
    struct stat st {};
    STACK_OF(X509_INFO) *infos = nullptr;
};

// Device and inode catch a file swapped in by rename, size and modification time an edit in place.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Adds the certificates (and CRLs) of the CA file at path to store. A missing or
// unreadable file adds nothing.
void add_ca_file(X509_STORE *store, const char *path) {
    // Janet threads share the cache; each fills its own stores under the lock.
    static std::mutex lock;
    static CaFileCache cache;
    std::lock_guard<std::mutex> held(lock);
    // The stamp is taken before the file is read. If the file changes in between, the older stamp
    // is stored, and the next call sees a difference and parses again.
    struct stat st {};
    if (stat(path, &st) != 0)
        return;
    if (!cache.infos || cache.path != path || !same_file(cache.st, st)) {
        if (cache.infos)
            sk_X509_INFO_pop_free(cache.infos, X509_INFO_free);
        // Cleared before the reload, so a failure below leaves an empty cache that the next call
        // tries to fill again, not a pointer to freed entries.
        cache.infos = nullptr;
        BIO *bio = BIO_new_file(path, "r");
        if (!bio) {
            ERR_clear_error();
            return;
        }
        cache.infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ERR_clear_error();
        if (!cache.infos)
            return;
        cache.path = path;
        cache.st = st;
    }
    for (int i = 0; i < sk_X509_INFO_num(cache.infos); i++) {
        X509_INFO *info = sk_X509_INFO_value(cache.infos, i);
        // The store takes its own references, so cached entries can serve many stores and be freed
        // independently of them.
        if (info->x509)
            X509_STORE_add_cert(store, info->x509);
        if (info->crl)
            X509_STORE_add_crl(store, info->crl);
    }
    ERR_clear_error();
}

// Set at most once, by open_keylog_from_env, and kept open. build_context checks it when it
// installs the callback, so contexts made while it is null log nothing even if a file is opened
// later.
FILE *keylog_file = nullptr;

void keylog_line(const SSL *, const char *line) {
    if (!keylog_file)
        return;
    std::fputs(line, keylog_file);
    std::fputc('\n', keylog_file);
    std::fflush(keylog_file);
}

// Spellings must match exactly, case included, and *out changes only on success, so the caller's
// default stays otherwise. The two families do not mix: TLS1.2 is unknown for a datagram context.
bool parse_version(Janet v, bool datagram, int *out, talvo::ErrorText &err) {
    std::string_view s;
    if (!bytes_of(v, s))
        return err.set("[TLS:CFG] TLS version must be a keyword or string");
    if (datagram) {
        if (s == "DTLS1.0" || s == "DTLS1_0") {
            *out = DTLS1_VERSION;
            return true;
        }
        if (s == "DTLS1.2" || s == "DTLS1_2") {
            *out = DTLS1_2_VERSION;
            return true;
        }
        return err.set_bytes("[TLS:CFG] unknown DTLS version: ", s.data(), s.size());
    }
    struct Name {
        const char *dot, *underscore;
        int version;
    };
    static constexpr Name names[] = {
        {"TLS1.0", "TLS1_0", TLS1_VERSION},
        {"TLS1.1", "TLS1_1", TLS1_1_VERSION},
        {"TLS1.2", "TLS1_2", TLS1_2_VERSION},
        {"TLS1.3", "TLS1_3", TLS1_3_VERSION},
    };
    for (const Name &n : names) {
        if (s == n.dot || s == n.underscore) {
            *out = n.version;
            return true;
        }
    }
    return err.set_bytes("[TLS:CFG] unknown TLS version: ", s.data(), s.size());
}

// A string option as a C string (it must hold no NUL byte).
bool cstring_of(Janet v, std::string &out, const char *what, talvo::ErrorText &err) {
    std::string_view s;
    // An embedded NUL would cut the C string short, and a path would then name another file.
    if (!bytes_of(v, s) || s.find('\0') != std::string_view::npos)
        return err.set("[TLS:CFG] %s must be a keyword or string", what);
    out.assign(s);
    return true;
}

// Adds certificates until a read fails, which is how the end of the data shows, and requires at
// least one; the error of that last read is cleared. The error texts begin with what. Certificates
// added before a failure stay in the store.
bool add_pem_certs(X509_STORE *store, std::string_view pem, const char *what,
                   talvo::ErrorText &err) {
    BioPtr bio = mem_bio(pem);
    int added = 0;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            break;
        if (!X509_STORE_add_cert(store, cert.get()))
            return ssl_error_text(err, what);
        added++;
    }
    ERR_clear_error();
    if (added == 0)
        return err.set("%s: no certificate in PEM data", what);
    return true;
}

// The certificate and the key are each either PEM data or the path of a PEM file, independently of
// one another. In PEM data the first certificate is the context's own and the rest become its
// chain, in the order given.
bool load_cert_and_key(SSL_CTX *ctx, Janet cert, Janet key, talvo::ErrorText &err) {
    std::string_view c, k;
    if (!bytes_of(cert, c) || !bytes_of(key, k))
        return err.set("[TLS:PARAM] :cert and :key must be strings or buffers");
    if (is_pem(c)) {
        BioPtr bio = mem_bio(c);
        X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
            return ssl_error_text(err, "[TLS:CONFIG] could not load certificate");
        for (;;) {
            X509 *extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (!extra)
                break;
            // add0 takes ownership on success only, so extra is freed by hand on failure. The
            // calls for the leaf and the key take their own references, so those handles still
            // free theirs.
            if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
                X509_free(extra);
                return ssl_error_text(err, "[TLS:CONFIG] could not load certificate chain");
            }
        }
        ERR_clear_error();
    } else {
        std::string path(c);
        if (path.find('\0') != std::string::npos ||
            SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1)
            return ssl_error_text(err, "[TLS:CONFIG] could not load certificate");
    }
    if (is_pem(k)) {
        BioPtr bio = mem_bio(k);
        PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1)
            return ssl_error_text(err, "[TLS:CONFIG] could not load private key");
    } else {
        std::string path(k);
        if (path.find('\0') != std::string::npos ||
            SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1)
            return ssl_error_text(err, "[TLS:CONFIG] could not load private key");
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return err.set("[TLS:CONFIG] certificate and private key do not match");
    }
    return true;
}

bool apply_security(SSL_CTX *ctx, Janet security, bool datagram, talvo::ErrorText &err) {
    // Without options the floor is version 1.2 and max_version stays 0, which OpenSSL reads as the
    // highest version it supports.
    int min_version = datagram ? DTLS1_2_VERSION : TLS1_2_VERSION;
    int max_version = 0;
    if (!janet_checktype(security, JANET_NIL)) {
        Janet v = option(security, "min-version");
        if (!janet_checktype(v, JANET_NIL) && !parse_version(v, datagram, &min_version, err))
            return false;
        v = option(security, "max-version");
        if (!janet_checktype(v, JANET_NIL) && !parse_version(v, datagram, &max_version, err))
            return false;
        std::string text;
        struct ListOption {
            const char *key, *name, *bad;
            int (*apply)(SSL_CTX *, const char *);
        };
        // The setters share one shape, a context and a text in and 1 out on success, so a single
        // loop serves them. SSL_CTX_set1_groups_list is a macro with a long result, so a lambda
        // gives it the common type.
        static constexpr ListOption lists[] = {
            {"ciphers", ":ciphers", "[TLS:CFG] invalid :ciphers", SSL_CTX_set_cipher_list},
            {"ciphersuites", ":ciphersuites", "[TLS:CFG] invalid :ciphersuites",
             SSL_CTX_set_ciphersuites},
            {"curves", ":curves", "[TLS:CFG] invalid :curves",
             [](SSL_CTX *c, const char *t) {
                 return static_cast<int>(SSL_CTX_set1_groups_list(c, t));
             }},
        };
        for (const ListOption &l : lists) {
            v = option(security, l.key);
            if (janet_checktype(v, JANET_NIL))
                continue;
            if (!cstring_of(v, text, l.name, err))
                return false;
            if (l.apply(ctx, text.c_str()) != 1)
                return ssl_error_text(err, l.bad);
        }
        v = option(security, "ca-file");
        if (!janet_checktype(v, JANET_NIL)) {
            std::string_view s;
            if (!bytes_of(v, s))
                return err.set("[TLS:CFG] :ca-file must be a path or PEM data");
            if (is_pem(s)) {
                if (!add_pem_certs(SSL_CTX_get_cert_store(ctx), s, "[TLS:CONFIG] invalid :ca-file",
                                   err))
                    return false;
            } else {
                if (!cstring_of(v, text, ":ca-file", err))
                    return false;
                if (SSL_CTX_load_verify_file(ctx, text.c_str()) != 1)
                    return ssl_error_text(err, "[TLS:CONFIG] could not load :ca-file");
            }
        }
        v = option(security, "ca-path");
        if (!janet_checktype(v, JANET_NIL)) {
            if (!cstring_of(v, text, ":ca-path", err))
                return false;
            if (SSL_CTX_load_verify_dir(ctx, text.c_str()) != 1)
                return ssl_error_text(err, "[TLS:CONFIG] could not load :ca-path");
        }
        // The session settings are read from a table only, as they always were.
        if (janet_checktype(security, JANET_TABLE)) {
            v = option(security, "session-cache");
            if (janet_checktype(v, JANET_BOOLEAN) && !janet_unwrap_boolean(v))
                SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            v = option(security, "session-tickets");
            if (janet_checktype(v, JANET_BOOLEAN) && !janet_unwrap_boolean(v))
                SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
            v = option(security, "ocsp-stapling");
            // This only installs the callback. Until staple_ocsp stores a response the callback
            // finds none, and the handshake goes on without a staple.
            if (janet_truthy(v))
                SSL_CTX_set_tlsext_status_cb(ctx, ocsp_staple);
            v = option(security, "session-cache-size");
            if (janet_checktype(v, JANET_NUMBER) && janet_unwrap_number(v) >= 0)
                SSL_CTX_sess_set_cache_size(ctx, static_cast<long>(janet_unwrap_number(v)));
        }
    }
    if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, max_version) != 1)
        return ssl_error_text(err, "[TLS:CFG] invalid protocol version range");
    return true;
}

// Makes a full context for each host through build_context. The inner spec has a nil sni, so the
// recursion goes one level deep.
bool apply_sni(SSL_CTX *ctx, Janet sni, talvo::ErrorText &err) {
    const JanetKV *kvs = nullptr;
    int32_t len = 0, cap = 0;
    if (!janet_dictionary_view(sni, &kvs, &len, &cap))
        return err.set("[TLS:PARAM] :sni must be a table or struct");
    auto table = std::make_unique<SniTable>();
    table->entries = std::make_unique<SniEntry[]>(static_cast<size_t>(len));
    // Janet dictionaries are hash tables: cap slots are walked, of which len hold a key. entries
    // has len elements, so count cannot pass its end.
    for (int32_t i = 0; i < cap; i++) {
        if (janet_checktype(kvs[i].key, JANET_NIL))
            continue;
        std::string_view host;
        if (!bytes_of(kvs[i].key, host))
            return err.set("[TLS:PARAM] :sni keys must be host names");
        ContextSpec sub;
        sub.server = true;
        sub.verify = false;
        sub.cert = option(kvs[i].value, "cert");
        sub.key = option(kvs[i].value, "key");
        sub.security = option(kvs[i].value, "security");
        sub.alpn = option(kvs[i].value, "alpn");
        sub.trusted_cert = sub.client_ca = sub.sni = janet_wrap_nil();
        if (janet_checktype(sub.cert, JANET_NIL) || janet_checktype(sub.key, JANET_NIL))
            return err.set("[TLS:PARAM] each :sni entry needs :cert and :key");
        SSL_CTX *made = nullptr;
        if (!build_context(sub, &made, err))
            return false;
        table->entries[table->count].host.assign(host);
        table->entries[table->count].ctx = made;
        // Counted only once the entry is complete, so on an early return ~SniTable frees just the
        // contexts already built.
        table->count++;
    }
    if (!SSL_CTX_set_ex_data(ctx, sni_index(), table.get()))
        return ssl_error_text(err, "[TLS:RESOURCE] could not keep the SNI table");
    table.release();
    SSL_CTX_set_tlsext_servername_callback(ctx, sni_select);
    // A plain pointer, not a counted reference: counting it would form a cycle, and the context
    // would never be freed.
    SSL_CTX_set_tlsext_servername_arg(ctx, ctx);
    return true;
}

} // namespace

// Gives nil both for a missing key and for a dict that is not a table or struct. A nil security
// therefore reads as no options, and a malformed :sni entry ends in the error about :cert and
// :key.
Janet option(Janet dict, const char *key) {
    const JanetKV *kvs = nullptr;
    int32_t len = 0, cap = 0;
    if (!janet_dictionary_view(dict, &kvs, &len, &cap))
        return janet_wrap_nil();
    return janet_dictionary_get(kvs, cap, janet_ckeywordv(key));
}

// With a null out it only measures: h2 and http/1.1 take 1 + 2 and 1 + 8 bytes, so *len is 12.
// Names must be strings or buffers of 1 to 255 bytes, because the length prefix is one byte. *len
// is set only on success, though out may be partly filled on failure.
bool alpn_wire(Janet list, unsigned char *out, size_t cap, size_t *len) {
    const Janet *items = nullptr;
    int32_t count = 0;
    if (!janet_indexed_view(list, &items, &count) || count == 0)
        return false;
    size_t n = 0;
    for (int32_t i = 0; i < count; i++) {
        JanetByteView name;
        if (!janet_checktypes(items[i], JANET_TFLAG_STRING | JANET_TFLAG_BUFFER) ||
            !janet_bytes_view(items[i], &name.bytes, &name.len) || name.len < 1 || name.len > 255)
            return false;
        if (out) {
            if (n + 1 + static_cast<size_t>(name.len) > cap)
                return false;
            out[n] = static_cast<unsigned char>(name.len);
            std::memcpy(out + n + 1, name.bytes, static_cast<size_t>(name.len));
        }
        n += 1 + static_cast<size_t>(name.len);
    }
    *len = n;
    return true;
}

bool is_ip_literal(const char *name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

bool trust_pem(SSL_CTX *ctx, JanetByteView pem, talvo::ErrorText &err) {
    return add_pem_certs(
        SSL_CTX_get_cert_store(ctx),
        std::string_view(reinterpret_cast<const char *>(pem.bytes), static_cast<size_t>(pem.len)),
        "[TLS:PARSE] could not read certificate", err);
}

bool staple_ocsp(SSL_CTX *ctx, JanetByteView der, talvo::ErrorText &err) {
    auto kept = std::make_unique<std::string>(reinterpret_cast<const char *>(der.bytes),
                                              static_cast<size_t>(der.len));
    // Fetched before the swap because SSL_CTX_set_ex_data overwrites the slot without freeing what
    // was in it. old is deleted only after the new value is in place, so a failure leaves the
    // earlier response in use.
    auto *old = static_cast<std::string *>(SSL_CTX_get_ex_data(ctx, ocsp_index()));
    if (!SSL_CTX_set_ex_data(ctx, ocsp_index(), kept.get())) {
        ERR_clear_error();
        return err.set("[TLS:RESOURCE] could not keep the OCSP response");
    }
    kept.release();
    delete old;
    SSL_CTX_set_tlsext_status_cb(ctx, ocsp_staple);
    return true;
}

bool build_context(const ContextSpec &spec, SSL_CTX **out, talvo::ErrorText &err) {
    // Errors left on this thread by earlier calls would otherwise mix with those of this build.
    ERR_clear_error();
    const SSL_METHOD *method = spec.datagram
                                   ? (spec.server ? DTLS_server_method() : DTLS_client_method())
                                   : (spec.server ? TLS_server_method() : TLS_client_method());
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx)
        return ssl_error_text(err, "[TLS:RESOURCE] could not make a TLS context");
    // Renegotiation stays off. A peer that closes without close_notify stays an
    // error ("unexpected eof"), so a cut-off stream never reads as a whole one.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    // SSL_write may report part of the data as written, and a retry may pass the same bytes from
    // another address, as happens when a buffer has been moved.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (spec.server) {
        static const unsigned char sid[] = "jsec_server";
        // Sessions are resumed only within the same id context, and with client certificates
        // OpenSSL requires one to be set. sizeof counts the closing NUL, so 1 is taken off and 11
        // bytes are used.
        SSL_CTX_set_session_id_context(ctx.get(), sid, sizeof sid - 1);
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    } else {
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
    }
    SSL_CTX_sess_set_cache_size(ctx.get(), 1000);
    // Runs after the defaults above, so the caller's cache settings replace them: a
    // :session-cache-size of 50 in a security table turns the limit of 1000 into 50.
    if (!apply_security(ctx.get(), spec.security, spec.datagram, err))
        return false;
    if (!janet_checktype(spec.cert, JANET_NIL) &&
        !load_cert_and_key(ctx.get(), spec.cert, spec.key, err))
        return false;
    if (spec.verify) {
        if (!spec.server) {
            // The CA file chosen at start-up (or the exported store). A missing or
            // unreadable file leaves the store empty, so every server is refused.
            const char *file = std::getenv("SSL_CERT_FILE");
            if (file && *file)
                add_ca_file(SSL_CTX_get_cert_store(ctx.get()), file);
        } else if (!janet_checktype(spec.client_ca, JANET_NIL)) {
            std::string path;
            if (!cstring_of(spec.client_ca, path, ":ca", err))
                return false;
            if (SSL_CTX_load_verify_file(ctx.get(), path.c_str()) != 1)
                return ssl_error_text(err, "[TLS:CONFIG] could not load :ca");
        }
        // On a client SSL_VERIFY_PEER alone refuses a bad server certificate. On a server it only
        // asks for a certificate, and the extra flag refuses clients that send none.
        int mode = SSL_VERIFY_PEER;
        if (spec.server)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx.get(), mode, nullptr);
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    // These certificates join whatever the CA options put into the store, so they add to the trust
    // instead of replacing it, and they are added even when verify is off.
    if (!janet_checktype(spec.trusted_cert, JANET_NIL)) {
        std::string_view pem;
        bytes_of(spec.trusted_cert, pem);
        if (!add_pem_certs(SSL_CTX_get_cert_store(ctx.get()), pem,
                           "[TLS:PARSE] invalid :trusted-cert", err))
            return false;
    }
    if (spec.server && !janet_checktype(spec.alpn, JANET_NIL)) {
        unsigned char wire[4096];
        size_t n = 0;
        if (!alpn_wire(spec.alpn, wire, sizeof wire, &n))
            return err.set("[TLS:PARAM] invalid ALPN protocols");
        // The callback runs after wire has gone out of scope, so the list is copied to the heap.
        // The context owns the copy once it is set; until then it is deleted by hand.
        auto *kept = new std::string(reinterpret_cast<const char *>(wire), n);
        if (!SSL_CTX_set_ex_data(ctx.get(), alpn_index(), kept)) {
            delete kept;
            return ssl_error_text(err, "[TLS:RESOURCE] could not keep the ALPN list");
        }
        SSL_CTX_set_alpn_select_cb(ctx.get(), alpn_select, ctx.get());
    }
    if (spec.server && !janet_checktype(spec.sni, JANET_NIL) &&
        !apply_sni(ctx.get(), spec.sni, err))
        return false;
    if (keylog_file && !spec.datagram)
        SSL_CTX_set_keylog_callback(ctx.get(), keylog_line);
    *out = ctx.release();
    return true;
}

void open_keylog_from_env() {
    // Once per process, whichever Janet thread loads the module first.
    static std::once_flag once;
    std::call_once(once, [] {
        const char *path = std::getenv("SSLKEYLOGFILE");
        if (!path || !*path)
            return;
        // The key log holds secrets: a file made here is readable by its owner only.
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        FILE *f = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (!f) {
            // Saved before close can change it. A failed fdopen does not take over fd, so it is
            // closed here; after success it belongs to the stream.
            int e = errno;
            if (fd >= 0)
                close(fd);
            std::fprintf(stderr, "warning: cannot open SSLKEYLOGFILE %s: %s\n", path,
                         std::strerror(e));
            return;
        }
        keylog_file = f;
    });
}

} // namespace talvo::jsec
