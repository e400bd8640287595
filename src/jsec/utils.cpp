// The jsec/utils module: the TLS library in use, and the context type that the
// jsec modules share.
#include "common/module.h"
#include "jsec/context.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

namespace {

TALVO_FN(cfun_jsec_utils_ssl_backend, "(utils/ssl-backend)",
         "The TLS library this build uses: :openssl.") {
    janet_fixarity(argc, 0);
    return janet_ckeywordv("openssl");
}

TALVO_FN(cfun_jsec_utils_ssl_version, "(utils/ssl-version)",
         "A table describing the linked TLS library: :backend, :version (its version "
         "text, such as \"OpenSSL 3.0.19 27 Jan 2026\") and :number (its version number).") {
    janet_fixarity(argc, 0);
    JanetTable *t = janet_table(3);
    janet_table_put(t, janet_ckeywordv("backend"), janet_ckeywordv("openssl"));
    janet_table_put(t, janet_ckeywordv("version"),
                    janet_cstringv(OpenSSL_version(OPENSSL_VERSION)));
    janet_table_put(t, janet_ckeywordv("number"),
                    janet_wrap_number(static_cast<double>(OpenSSL_version_num())));
    return janet_wrap_table(t);
}

} // namespace

extern "C" void janet_module_entry_jsec_47_utils(JanetTable *env) {
    talvo::jsec::register_context_type();
    const JanetRegExt regs[] = {
        TALVO_REG("ssl-backend", cfun_jsec_utils_ssl_backend),
        TALVO_REG("ssl-version", cfun_jsec_utils_ssl_version),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "utils", regs);
}
