// jsec/cert: certificate chains verified and built.
#include "jsec/cert/cert.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_util.h"

#include "common/module.h"

#include <arpa/inet.h>
#include <janet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::bytes_of;
using talvo::jsec::Cert;
using talvo::jsec::Deleter;
using talvo::jsec::no_password;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::cert;

using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;

// OpenSSL 3.0 makes sk_X509_free a macro, which cannot be a template argument; this plain function
// can. It frees the stack but leaves the certificates in it alone.
void x509_stack_free(STACK_OF(X509) * sk) {
    sk_X509_free(sk);
}
// Drops one reference on each certificate before it frees the stack, so it fits a stack that came
// with references of its own, as from X509_STORE_CTX_get1_chain.
void x509_stack_pop_free(STACK_OF(X509) * sk) {
    sk_X509_pop_free(sk, X509_free);
}
// A stack that borrows its certificates, and one that owns them.
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<x509_stack_free>>;
using OwnedCertStack = std::unique_ptr<STACK_OF(X509), Deleter<x509_stack_pop_free>>;

// --- verification ------------------------------------------------------------------

// A list of certificates or CRLs: one string or buffer (which may hold several PEM
// blocks), or an array or tuple of them. Checked before anything is held.
void check_pem_list(Janet value, const char *what) {
    if (janet_checktypes(value, JANET_TFLAG_NIL | JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        return;
    const Janet *items = nullptr;
    int32_t n = 0;
    if (!janet_indexed_view(value, &items, &n))
        janet_panicf("[CERT:PARAM] %s must be a PEM string or an array of them, got %t", what,
                     value);
    // Nil or a nested array among the items is refused here, which is why each_pem can take a byte
    // view of an item without testing the result. An empty list passes.
    for (int32_t i = 0; i < n; i++)
        if (!janet_checktypes(items[i], JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
            janet_panicf("[CERT:PARAM] %s must hold only strings or buffers, got %t", what,
                         items[i]);
}

// Calls f on the bytes of each item until f returns false. A single string is treated as a list of
// one by pointing items at the parameter itself, and nil as a list of none. The value must have
// passed check_pem_list first.
template <class F> void each_pem(Janet value, F f) {
    const Janet *items = &value;
    int32_t n = janet_checktype(value, JANET_NIL) ? 0 : 1;
    if (!janet_checktypes(value, JANET_TFLAG_NIL | JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        janet_indexed_view(value, &items, &n);
    for (int32_t i = 0; i < n; i++) {
        JanetByteView view;
        janet_bytes_view(items[i], &view.bytes, &view.len);
        if (!f(bytes_of(view)))
            return;
    }
}

// Every certificate of the list; a PEM text may hold several, DER one.
bool load_certs(Janet value, const char *what, std::vector<Cert> &out, ErrorText &err) {
    bool ok = true;
    each_pem(value, [&](Bytes in) {
        // Each item has to add at least one certificate. With 2 in out, a text of 3 blocks leaves
        // 5 and passes; an item that adds nothing leaves 2 and is the error below.
        size_t before = out.size();
        if (talvo::jsec::looks_like_pem(in)) {
            Bio bio = talvo::jsec::read_bio(in);
            while (bio) {
                X509 *x = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
                if (x == nullptr)
                    break;
                out.emplace_back(x);
            }
            // The loop ends when the reader finds no further certificate, and that leaves an error
            // in OpenSSL's queue. Left there, it could be reported as the cause of a later,
            // unrelated failure.
            talvo::jsec::ssl_error_clear();
        } else {
            Cert one;
            // The loader's own text is dropped, since the message below names the option the bytes
            // came from.
            ErrorText ignored;
            if (talvo::jsec::load_cert(in, one, ignored, kTag))
                out.push_back(std::move(one));
        }
        if (out.size() == before)
            ok = err.set("[CERT:PARSE] could not parse certificate in %s", what);
        return ok;
    });
    return ok;
}

// Works as load_certs does, but decodes DER straight from the BIO. The queue is cleared after
// either form, whether or not a CRL was found.
bool load_crls(Janet value, std::vector<Crl> &out, ErrorText &err) {
    bool ok = true;
    each_pem(value, [&](Bytes in) {
        size_t before = out.size();
        Bio bio = talvo::jsec::read_bio(in);
        if (talvo::jsec::looks_like_pem(in)) {
            while (bio) {
                X509_CRL *crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, no_password, nullptr);
                if (crl == nullptr)
                    break;
                out.emplace_back(crl);
            }
        } else if (bio) {
            if (X509_CRL *crl = d2i_X509_CRL_bio(bio.get(), nullptr))
                out.emplace_back(crl);
        }
        talvo::jsec::ssl_error_clear();
        if (out.size() == before)
            ok = err.set("[CERT:PARSE] could not parse CRL");
        return ok;
    });
    return ok;
}

// With none, no purpose is checked. With code, OpenSSL is told nothing and verify_chain tests the
// leaf itself afterwards.
enum class Purpose { none, server, client, code, email, timestamp, any };

// Holds plain values and borrowed views, no owner: the strings and buffers belong to the Janet
// caller. The defaults are what cert/build-chain runs with: no purpose, host name, set time or CRL
// check.
struct VerifyOptions {
    Janet chain = janet_wrap_nil();
    Janet trusted = janet_wrap_nil();
    const char *trusted_dir = nullptr;
    Purpose purpose = Purpose::none;
    JanetByteView hostname{nullptr, 0};
    bool has_hostname = false;
    bool has_time = false;
    time_t time = 0;
    bool check_crl = false;
    Janet crl = janet_wrap_nil();
};

// The error and depth have meaning when valid is false, the chain when it is true. Whether the
// check could run at all is told by verify_chain's return value instead.
struct VerifyResult {
    bool valid = false;
    int error = X509_V_OK;
    int depth = 0;
    Janet chain = janet_wrap_nil();
};

int purpose_id(Purpose p) {
    switch (p) {
    case Purpose::server:
        return X509_PURPOSE_SSL_SERVER;
    case Purpose::client:
        return X509_PURPOSE_SSL_CLIENT;
    case Purpose::email:
        return X509_PURPOSE_SMIME_SIGN;
    case Purpose::timestamp:
        return X509_PURPOSE_TIMESTAMP_SIGN;
    case Purpose::any:
        return X509_PURPOSE_ANY;
    // Covers none and code; verify_chain reads 0 as no purpose to set.
    default:
        return 0;
    }
}

// OpenSSL 3.0 has no code-signing purpose: the leaf must allow code signing in its
// extended key usage and digital signatures in its key usage, where it has them.
bool allows_code_signing(X509 *leaf) {
    uint32_t flags = X509_get_extension_flags(leaf);
    // An extension that is absent restricts nothing, hence the flag tests. A leaf whose extended
    // key usage lists server authentication alone fails here; one that lists code signing and has
    // no key usage extension passes both tests.
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        return false;
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
        return false;
    return true;
}

bool set_hostname(X509_VERIFY_PARAM *param, JanetByteView host) {
    // The copy supplies the terminating NUL that inet_pton needs and a Janet buffer lacks. The
    // caller has already refused NUL bytes inside the name, so the C string is the whole name.
    std::string name(reinterpret_cast<const char *>(host.bytes), static_cast<size_t>(host.len));
    unsigned char addr[16];
    // The parsed address is thrown away: the calls only tell an IP literal from a DNS name,
    // because certificates carry the two as different kinds of subjectAltName. The 16 bytes are
    // enough for IPv6, the longer of the two.
    if (inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    // The subject's CN is never taken for a name: only subjectAltName counts, as
    // browsers and Python's ssl check it.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
}

// Keeps the order of the stack, which OpenSSL builds leaf first. On failure the nil returned
// carries no meaning; the caller looks at err.
Janet pem_array(STACK_OF(X509) * chain, ErrorText &err) {
    JanetArray *out = janet_array(sk_X509_num(chain));
    for (int i = 0; i < sk_X509_num(chain); i++) {
        Janet pem;
        if (!talvo::jsec::cert_pem(sk_X509_value(chain, i), &pem, err, kTag))
            return janet_wrap_nil();
        janet_array_push(out, pem);
    }
    return janet_wrap_array(out);
}

// Returns false, with err set, when the check could not be carried out, and true when it gave an
// answer, even if that answer is that the certificate is invalid. Failures are returned and not
// raised here because a Janet panic jumps past C++ destructors; by the time the caller raises, the
// owners below are gone.
bool verify_chain(Bytes in, const VerifyOptions &o, VerifyResult &r, ErrorText &err) {
    Cert leaf;
    std::vector<Cert> chain, trusted;
    std::vector<Crl> crls;
    if (!load(in, leaf, err) || !load_certs(o.chain, "chain", chain, err) ||
        !load_certs(o.trusted, "trusted", trusted, err) || !load_crls(o.crl, crls, err))
        return false;
    Store store(X509_STORE_new());
    // This stack borrows its certificates from the vector chain. The vector is declared earlier
    // and so destroyed later than both the stack and ctx, which also reads from it.
    CertStack untrusted(sk_X509_new_null());
    StoreCtx ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx)
        return ssl_error_text(err, "[CERT:SSL] verification failed");
    // The store takes a reference of its own on what is added, here and for the CRLs below.
    for (const Cert &c : trusted)
        if (!X509_STORE_add_cert(store.get(), c.get()))
            return ssl_error_text(err, "[CERT:SSL] could not add trusted certificate");
    if (o.trusted_dir && !X509_STORE_load_path(store.get(), o.trusted_dir))
        return ssl_error_text(err, "[CERT:SSL] could not use trusted-dir");
    // The system store is loaded only when neither option supplied a root, so the caller's roots
    // replace the system's and are not added to them.
    if (trusted.empty() && !o.trusted_dir && !X509_STORE_set_default_paths(store.get()))
        return ssl_error_text(err, "[CERT:SSL] could not load the default trust store");
    for (const Crl &c : crls)
        if (!X509_STORE_add_crl(store.get(), c.get()))
            return ssl_error_text(err, "[CERT:SSL] could not add CRL");
    for (const Cert &c : chain)
        if (!sk_X509_push(untrusted.get(), c.get()))
            return ssl_error_text(err, "[CERT:SSL] verification failed");
    if (!X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()))
        return ssl_error_text(err, "[CERT:SSL] verification failed");
    // The parameters belong to ctx and are not freed here. They are changed after
    // X509_STORE_CTX_init, which sets them up afresh, and before X509_verify_cert, which reads
    // them.
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    // This flag alone checks the leaf against the CRLs; the issuers above it would need a further
    // flag.
    if (o.check_crl)
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
    if (o.has_time)
        X509_VERIFY_PARAM_set_time(param, o.time);
    if (o.has_hostname && !set_hostname(param, o.hostname))
        return ssl_error_text(err, "[CERT:SSL] could not set hostname");
    if (int id = purpose_id(o.purpose); id && !X509_STORE_CTX_set_purpose(ctx.get(), id))
        return ssl_error_text(err, "[CERT:SSL] could not set purpose");
    int rc = X509_verify_cert(ctx.get());
    // A negative result means the check itself broke down and becomes an error, while 0 means the
    // certificate was judged and refused, which is an ordinary answer.
    if (rc < 0)
        return ssl_error_text(err, "[CERT:SSL] verification failed");
    // A refused certificate can leave entries in the error queue too; they must not surface in a
    // later call's error text.
    talvo::jsec::ssl_error_clear();
    r.valid = rc == 1;
    // Runs only on a chain that already verified, so an earlier fault keeps its own error code.
    // Depth 0 is the leaf, the one certificate this test looks at.
    if (r.valid && o.purpose == Purpose::code && !allows_code_signing(leaf.get())) {
        r.valid = false;
        r.error = X509_V_ERR_INVALID_PURPOSE;
        r.depth = 0;
        return true;
    }
    if (!r.valid) {
        // The depth counts up from the leaf: 0 is the leaf itself, 1 its issuer, and so on towards
        // the root.
        r.error = X509_STORE_CTX_get_error(ctx.get());
        r.depth = X509_STORE_CTX_get_error_depth(ctx.get());
        return true;
    }
    // The get1 form hands over a new stack with a reference on each certificate, so the owning
    // type must release both.
    OwnedCertStack built(X509_STORE_CTX_get1_chain(ctx.get()));
    r.chain = pem_array(built.get(), err);
    return !err.is_set();
}

Purpose purpose_of(Janet value) {
    if (janet_checktype(value, JANET_NIL))
        return Purpose::none;
    // The helper expects an argument list and an index, so the single value is passed as a list of
    // one.
    std::string_view p(
        reinterpret_cast<const char *>(talvo::jsec::keyword_arg(&value, 0, kTag, "purpose")));
    if (p == "server-auth")
        return Purpose::server;
    if (p == "client-auth")
        return Purpose::client;
    if (p == "code-signing")
        return Purpose::code;
    if (p == "email-protection")
        return Purpose::email;
    if (p == "timestamp")
        return Purpose::timestamp;
    if (p == "any")
        return Purpose::any;
    janet_panicf("[CERT:CONFIG] unknown purpose: %v", value);
}

TALVO_FN(cfun_jsec_cert_verify_chain, "(cert/verify-chain pem &opt opts)",
         "Verifies a certificate up to a trusted root. Returns {:valid true :chain [pem ...]} "
         "(leaf first) or {:valid false :error message :depth n}. `opts`: :chain "
         "(intermediate certificates), :trusted (the roots; one PEM text or an array), "
         ":trusted-dir (a hashed directory of roots; without either the system store is "
         "used), :purpose (:server-auth, :client-auth, :code-signing, :email-protection, "
         ":timestamp or :any), :hostname (a name or address the leaf must match), :time "
         "(Unix seconds to verify at), :crl (CRLs, PEM) and :check-crl (check the leaf "
         "against them; on by default when :crl is given).") {
    janet_arity(argc, 1, 2);
    Bytes in = data_arg(argv, 0, "certificate");
    // The positions here are the indexes into opt below: opt[2] is trusted-dir, opt[6] check-crl
    // and opt[7] crl. A key that is moved or inserted must have its uses renumbered.
    constexpr const char *kKeys[] = {"chain",    "trusted", "trusted-dir", "purpose",
                                     "hostname", "time",    "check-crl",   "crl"};
    Janet opt[8];
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kKeys, opt);
    VerifyOptions o;
    check_pem_list(opt[0], "chain");
    check_pem_list(opt[1], "trusted");
    check_pem_list(opt[7], "crl");
    o.chain = opt[0];
    o.trusted = opt[1];
    o.crl = opt[7];
    JanetByteView dir;
    if (talvo::jsec::opt_bytes(opt[2], &dir, kTag, "trusted-dir")) {
        // The path goes to OpenSSL as a C string, so a NUL inside it would cut it short and name
        // another directory.
        if (std::memchr(dir.bytes, 0, static_cast<size_t>(dir.len)) != nullptr)
            janet_panic("[CERT:PARAM] trusted-dir must not contain NUL bytes");
        // A Janet string ends in a NUL, which the bytes of a buffer need not do; hence the copy.
        o.trusted_dir = reinterpret_cast<const char *>(janet_string(dir.bytes, dir.len));
    }
    o.purpose = purpose_of(opt[3]);
    o.has_hostname = talvo::jsec::opt_bytes(opt[4], &o.hostname, kTag, "hostname");
    // An empty name has to be refused: OpenSSL takes it as a request to clear the expected names,
    // and the chain would then verify with no name compared.
    if (o.has_hostname &&
        (o.hostname.len == 0 ||
         std::memchr(o.hostname.bytes, 0, static_cast<size_t>(o.hostname.len)) != nullptr))
        janet_panic("[CERT:PARAM] hostname must be a non-empty string without NUL bytes");
    // The lower bound is written as a negated >= so that NaN, which fails every comparison, is
    // refused as well. Both bounds are tested before the cast to time_t; a fraction is cut off by
    // it.
    if (!janet_checktype(opt[5], JANET_NIL)) {
        if (!janet_checktype(opt[5], JANET_NUMBER) || !(janet_unwrap_number(opt[5]) >= 0) ||
            janet_unwrap_number(opt[5]) > 253402300799.0)
            janet_panicf("[CERT:PARAM] time must be Unix seconds, got %v", opt[5]);
        o.has_time = true;
        o.time = static_cast<time_t>(janet_unwrap_number(opt[5]));
    }
    // An explicit :check-crl decides by its truth, so false turns the check off even when CRLs are
    // given. Left nil, it follows whether :crl was given.
    o.check_crl = janet_checktype(opt[6], JANET_NIL) ? !janet_checktype(opt[7], JANET_NIL)
                                                     : janet_truthy(opt[6]);
    ErrorText err;
    VerifyResult r;
    if (!verify_chain(in, o, r, err))
        talvo::raise(err);
    // Three entries are what a refused certificate needs. A valid one puts two, and
    // janet_struct_end then rebuilds the struct at its true size.
    JanetKV *st = janet_struct_begin(3);
    janet_struct_put(st, janet_ckeywordv("valid"), janet_wrap_boolean(r.valid));
    if (r.valid) {
        janet_struct_put(st, janet_ckeywordv("chain"), r.chain);
    } else {
        janet_struct_put(st, janet_ckeywordv("error"),
                         janet_cstringv(X509_verify_cert_error_string(r.error)));
        janet_struct_put(st, janet_ckeywordv("depth"), janet_wrap_integer(r.depth));
    }
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_jsec_cert_build_chain, "(cert/build-chain pem intermediates trusted)",
         "The verified chain from the certificate to one of the `trusted` roots through "
         "`intermediates` (each nil, one PEM text or an array), as an array of PEM, leaf "
         "first; nil when no valid chain exists. With `trusted` nil the system store is "
         "used.") {
    janet_fixarity(argc, 3);
    Bytes in = data_arg(argv, 0, "certificate");
    check_pem_list(argv[1], "intermediates");
    check_pem_list(argv[2], "trusted");
    VerifyOptions o;
    o.chain = argv[1];
    o.trusted = argv[2];
    ErrorText err;
    VerifyResult r;
    // Input that cannot be parsed or a store that cannot be set up raises; a certificate that
    // merely fails verification gives nil below.
    if (!verify_chain(in, o, r, err))
        talvo::raise(err);
    return r.valid ? r.chain : janet_wrap_nil();
}

} // namespace

void jsec_cert_register_verify(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("verify-chain", cfun_jsec_cert_verify_chain),
        TALVO_REG("build-chain", cfun_jsec_cert_build_chain),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
