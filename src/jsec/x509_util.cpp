#include "jsec/x509_util.h"

#include "jsec/ssl_error.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <climits>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace talvo::jsec {

namespace {

// A name as the openssl command prints it ("C = US, O = Test, CN = localhost"),
// with UTF-8 kept and control characters escaped.
Janet name_text(const X509_NAME *name) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0,
                                   (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) |
                                       ASN1_STRFLGS_UTF8_CONVERT) < 0)
        return janet_wrap_nil();
    return bio_string(bio.get());
}

bool is_text(Janet v) {
    if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        return false;
    JanetByteView view;
    janet_bytes_view(v, &view.bytes, &view.len);
    return view.len > 0 && std::memchr(view.bytes, 0, static_cast<size_t>(view.len)) == nullptr;
}

struct SanEntry {
    int type = -1;
    std::string_view value;
};

int parse_ip(std::string_view text, unsigned char *addr);

// The kind and value of one "KIND:value" entry; type -1 when it is not one.
// With `bare`, text without a known kind is an address (IP:) when it reads as
// one and a DNS name otherwise.
SanEntry san_entry(Janet v, bool bare = false) {
    SanEntry e;
    if (!is_text(v))
        return e;
    JanetByteView view;
    janet_bytes_view(v, &view.bytes, &view.len);
    std::string_view text(reinterpret_cast<const char *>(view.bytes),
                          static_cast<size_t>(view.len));
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        if (bare && colon == std::string_view::npos) {
            unsigned char addr[16];
            e.type = parse_ip(text, addr) ? GEN_IPADD : GEN_DNS;
            e.value = text;
        }
        return e;
    }
    std::string kind(text.substr(0, colon));
    for (char &c : kind)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    e.value = text.substr(colon + 1);
    if (kind == "DNS")
        e.type = GEN_DNS;
    else if (kind == "IP")
        e.type = GEN_IPADD;
    else if (kind == "EMAIL")
        e.type = GEN_EMAIL;
    else if (kind == "URI")
        e.type = GEN_URI;
    if (e.type < 0 && bare) {
        unsigned char addr[16];
        e.type = parse_ip(text, addr) ? GEN_IPADD : GEN_DNS;
        e.value = text;
    }
    return e;
}

// The bytes of an address, 4 or 16 of them, or 0 when the text is none.
int parse_ip(std::string_view text, unsigned char *addr) {
    std::string s(text);
    if (inet_pton(AF_INET, s.c_str(), addr) == 1)
        return 4;
    if (inet_pton(AF_INET6, s.c_str(), addr) == 1)
        return 16;
    return 0;
}

} // namespace

Janet asn1_utf8(const ASN1_STRING *s) {
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) {
        ssl_error_clear();
        return janet_wrap_nil();
    }
    Janet out = janet_stringv(utf8, n);
    OPENSSL_free(utf8);
    return out;
}

Janet name_table(const X509_NAME *name) {
    static const struct {
        int nid;
        const char *key;
    } fields[] = {{NID_commonName, "cn"},
                  {NID_organizationName, "o"},
                  {NID_organizationalUnitName, "ou"},
                  {NID_countryName, "c"},
                  {NID_stateOrProvinceName, "st"},
                  {NID_localityName, "l"},
                  {NID_pkcs9_emailAddress, "email"}};
    JanetTable *t = janet_table(8);
    for (const auto &f : fields) {
        int i = X509_NAME_get_index_by_NID(name, f.nid, -1);
        if (i < 0)
            continue;
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        Janet v = asn1_utf8(X509_NAME_ENTRY_get_data(e));
        if (!janet_checktype(v, JANET_NIL))
            janet_table_put(t, janet_ckeywordv(f.key), v);
    }
    janet_table_put(t, janet_ckeywordv("dn"), name_text(name));
    return janet_wrap_table(t);
}

bool add_conf_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool set_random_serial(X509 *x) {
    Bignum bn(BN_new());
    return bn && BN_rand(bn.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

SanCheck check_san_list(Janet value, bool bare) {
    if (janet_checktype(value, JANET_NIL))
        return {};
    const Janet *items = nullptr;
    int32_t n = 0;
    if (!janet_indexed_view(value, &items, &n))
        return {SanProblem::not_a_list, value};
    for (int32_t i = 0; i < n; i++) {
        SanEntry e = san_entry(items[i], bare);
        if (e.type < 0)
            return {SanProblem::bad_entry, items[i]};
        unsigned char addr[16];
        if (e.type == GEN_IPADD && parse_ip(e.value, addr) == 0)
            return {SanProblem::bad_address, items[i]};
        // Names, addresses and URIs are IA5 text: printable ASCII, no spaces.
        for (char c : e.value)
            if (c <= ' ' || c > '~')
                return {SanProblem::not_printable, items[i]};
    }
    return {};
}

bool san_names(Janet value, GeneralNames &out, ErrorText &err, const char *tag) {
    return san_names(value, out, err, tag, false);
}

bool san_names(Janet value, GeneralNames &out, ErrorText &err, const char *tag, bool bare) {
    out.reset();
    const Janet *items = nullptr;
    int32_t n = 0;
    if (janet_checktype(value, JANET_NIL) || !janet_indexed_view(value, &items, &n) || n == 0)
        return true;
    out.reset(sk_GENERAL_NAME_new_null());
    if (!out)
        return err.set("[%s:RESOURCE] out of memory", tag);
    for (int32_t i = 0; i < n; i++) {
        SanEntry e = san_entry(items[i], bare);
        unsigned char addr[16];
        int addr_len = e.type == GEN_IPADD ? parse_ip(e.value, addr) : 0;
        GENERAL_NAME *gen = GENERAL_NAME_new();
        ASN1_STRING *s =
            ASN1_STRING_type_new(e.type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
        bool ok = gen != nullptr && s != nullptr &&
                  (e.type == GEN_IPADD
                       ? ASN1_STRING_set(s, addr, addr_len)
                       : ASN1_STRING_set(s, e.value.data(), static_cast<int>(e.value.size())));
        if (ok)
            GENERAL_NAME_set0_value(gen, e.type, s);
        else
            ASN1_STRING_free(s);
        if (!ok || !sk_GENERAL_NAME_push(out.get(), gen)) {
            GENERAL_NAME_free(gen);
            char prefix[48];
            std::snprintf(prefix, sizeof prefix, "[%s:SSL] could not build san", tag);
            return ssl_error_text(err, prefix);
        }
    }
    return true;
}

bool name_value_ok(Janet value) {
    return janet_checktype(value, JANET_NIL) || is_text(value);
}

bool add_name_field(X509_NAME *name, const char *field, Janet value) {
    if (janet_checktype(value, JANET_NIL))
        return true;
    JanetByteView view;
    janet_bytes_view(value, &view.bytes, &view.len);
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, view.bytes, view.len, -1, 0) == 1;
}

bool load_certs(Bytes in, STACK_OF(X509) * into, ErrorText &err, const char *tag) {
    if (!looks_like_pem(in)) {
        Cert cert;
        if (!load_cert(in, cert, err, tag))
            return false;
        if (!sk_X509_push(into, cert.get()))
            return err.set("[%s:RESOURCE] out of memory", tag);
        cert.release();
        return true;
    }
    Bio bio = read_bio(in);
    int found = 0;
    while (bio) {
        X509 *x = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
        if (x == nullptr)
            break;
        if (!sk_X509_push(into, x)) {
            X509_free(x);
            return err.set("[%s:RESOURCE] out of memory", tag);
        }
        found++;
    }
    ssl_error_clear();
    if (found == 0)
        return err.set("[%s:PARSE] could not parse certificate", tag);
    return true;
}

bool load_csr(Bytes in, Req &out, ErrorText &err, const char *tag) {
    out.reset(read_pem_or_der(in, PEM_read_bio_X509_REQ, d2i_X509_REQ));
    ssl_error_clear();
    if (!out)
        return err.set("[%s:PARSE] could not parse certificate request", tag);
    return true;
}

} // namespace talvo::jsec
