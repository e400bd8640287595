// jsec/crypto: certificate signing requests.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"

#include "jsec/x509_args.h"
#include "jsec/x509_util.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

using talvo::ErrorText;
using talvo::jsec::Accept;
using talvo::jsec::Bio;
using talvo::jsec::Bytes;
using talvo::jsec::Encoding;
using talvo::jsec::LoadedKey;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

// --- certificate requests ---------------------------------------------------------

using Req = std::unique_ptr<X509_REQ, talvo::jsec::Deleter<X509_REQ_free>>;

// Frees each extension along with the stack; freeing only the stack would leak what was pushed. It
// has a name because Deleter takes a function as its template argument, and the pop_free call
// needs two arguments.
void ext_stack_free(STACK_OF(X509_EXTENSION) * sk) {
    sk_X509_EXTENSION_pop_free(sk, X509_EXTENSION_free);
}

using ExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), talvo::jsec::Deleter<ext_stack_free>>;

// The subject fields of a request, in the order they are written.
constexpr const char *kCsrKeys[] = {
    "country",     "state", "locality", "organization", "organizational-unit",
    "common-name", "email", "san",      "digest"};
// Entry i belongs to key i of kCsrKeys: 0 is C for :country, 5 is CN for :common-name. The keys
// after these seven, san at 7 and digest at 8, are read by number below, so a subject key added
// here must go before them, and the 7, the 8 and the size 9 of opt must move with it.
constexpr const char *kCsrFields[] = {"C", "ST", "L", "O", "OU", "CN", "emailAddress"};
constexpr int kCsrFieldCount = 7;

// Expects opt in the order of kCsrKeys and already checked by the binding: the digest keyword is
// unwrapped here without a type test. `out` is written only on success.
bool generate_csr(Bytes pem, const Janet *opt, Janet *out, ErrorText &err) {
    LoadedKey key;
    if (!load(pem, Accept::private_only, Encoding::pem, {}, key, err))
        return false;
    const EVP_MD *md = nullptr;
    if (!talvo::jsec::signing_digest(key.key.get(), &md))
        return err.set("[CRYPTO:PARAM] this key type cannot sign a request");
    // Owns a fetched digest until the request is signed, since md then merely points into it.
    talvo::jsec::Md chosen;
    // With no :digest, md stays as signing_digest chose it. Where that is null, the key signs
    // without a separate digest and a :digest given is not looked at.
    if (md != nullptr && !janet_checktype(opt[8], JANET_NIL)) {
        chosen = talvo::jsec::fetch_digest(janet_unwrap_keyword(opt[8]));
        if (!chosen)
            return unknown_digest(err, janet_unwrap_keyword(opt[8]));
        md = chosen.get();
    }
    Req req(X509_REQ_new());
    // Points into the request, which still owns it, so the fields added below land in the request
    // directly.
    X509_NAME *name = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.key.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not make request");
    for (int i = 0; i < kCsrFieldCount; i++)
        if (!talvo::jsec::add_name_field(name, kCsrFields[i], opt[i]))
            return ssl_error_text(err, "[CRYPTO:PARAM] invalid subject field");
    talvo::jsec::GeneralNames san;
    if (!talvo::jsec::san_names(opt[7], san, err, kTag))
        return false;
    // san_names can succeed and leave san empty; the request then carries no extension at all.
    if (san) {
        ExtStack exts(sk_X509_EXTENSION_new_null());
        X509_EXTENSION *ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, san.get());
        // A successful push hands ext to the stack. When the push or the stack itself failed, ext
        // still belongs to this function and is freed by hand.
        if (!exts || !ext || !sk_X509_EXTENSION_push(exts.get(), ext)) {
            X509_EXTENSION_free(ext);
            return ssl_error_text(err, "[CRYPTO:SSL] could not add san");
        }
        // The request stores its own encoding of the extensions, so the stack is still freed here
        // when it goes out of scope.
        if (X509_REQ_add_extensions(req.get(), exts.get()) != 1)
            return ssl_error_text(err, "[CRYPTO:SSL] could not add san");
    }
    // Signing comes last because the signature covers the subject, key and extensions; a change
    // made after it would make the request fail verification. On success the call returns the
    // signature's length, not 1, hence the test for <= 0.
    if (X509_REQ_sign(req.get(), key.key.get(), md) <= 0)
        return ssl_error_text(err, "[CRYPTO:SSL] could not sign request");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not write request");
    *out = talvo::jsec::bio_string(bio.get());
    return true;
}

// A request that can be read but whose signature does not verify is no error: it comes back as a
// table with :signature-valid false.
bool parse_csr(Bytes in, Janet *out, ErrorText &err) {
    Req req;
    if (!talvo::jsec::load_csr(in, req, err, kTag))
        return false;
    JanetTable *t = janet_table(4);
    janet_table_put(t, janet_ckeywordv("subject"),
                    talvo::jsec::name_table(X509_REQ_get_subject_name(req.get())));
    // Borrowed from the request, and null when its key cannot be decoded. In that case info stays
    // empty and :key-type becomes :unknown.
    EVP_PKEY *pub = X509_REQ_get0_pubkey(req.get());
    JanetTable *info = janet_table(3);
    if (pub)
        talvo::jsec::describe_key(pub, info);
    janet_table_put(t, janet_ckeywordv("key-type"),
                    pub ? janet_table_get(info, janet_ckeywordv("type"))
                        : janet_ckeywordv("unknown"));
    // Putting nil in a Janet table adds nothing, so without a readable key the result has no
    // :key-bits.
    janet_table_put(t, janet_ckeywordv("key-bits"), janet_table_get(info, janet_ckeywordv("bits")));
    bool valid = pub && X509_REQ_verify(req.get(), pub) == 1;
    // A failed key decoding or verification leaves entries in OpenSSL's error queue, where a
    // later, unrelated failure would pick them up.
    talvo::jsec::ssl_error_clear();
    janet_table_put(t, janet_ckeywordv("signature-valid"), janet_wrap_boolean(valid));
    *out = janet_wrap_table(t);
    return true;
}

TALVO_FN(cfun_jsec_crypto_generate_csr, "(crypto/generate-csr priv-pem opts)",
         "A certificate signing request for the key, as PEM, signed with it. `opts` names "
         "the subject (:common-name :country :state :locality :organization "
         ":organizational-unit :email), :san (an array such as [\"DNS:example.com\" "
         "\"IP:127.0.0.1\"]; also EMAIL: and URI:) and :digest (default :sha256; Ed25519 "
         "keys take none).") {
    janet_fixarity(argc, 2);
    Bytes pem = data_arg(argv, 0, "key");
    Janet opt[9];
    // Fills opt by position, one value for each entry of kCsrKeys. This and the checks below run
    // before generate_csr, because a Janet panic jumps out without running destructors and would
    // leak whatever was held.
    talvo::jsec::options_arg(argc, argv, 1, kTag, kModule, kCsrKeys, opt);
    for (int i = 0; i < kCsrFieldCount; i++)
        talvo::jsec::check_name_arg(opt[i], kTag, kCsrKeys[i]);
    talvo::jsec::check_san_arg(opt[7], kTag);
    if (!janet_checktype(opt[8], JANET_NIL))
        talvo::jsec::keyword_arg(opt, 8, kTag, "digest");
    return talvo::result_or_raise(generate_csr, pem, opt);
}

TALVO_FN(cfun_jsec_crypto_parse_csr, "(crypto/parse-csr pem)",
         "Reads a certificate signing request (PEM or DER) into a table: :subject (as "
         "`cert/parse` gives names), :key-type, :key-bits and :signature-valid.") {
    janet_fixarity(argc, 1);
    Bytes in = data_arg(argv, 0, "request");
    return talvo::result_or_raise(parse_csr, in);
}

} // namespace

void jsec_crypto_register_csr(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("generate-csr", cfun_jsec_crypto_generate_csr),
        TALVO_REG("parse-csr", cfun_jsec_crypto_parse_csr),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
