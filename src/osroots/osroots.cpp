// The osroots module: the roots the operating system trusts for TLS servers, as PEM.
// Only the CA setup calls it; it is registered but not importable.
#include "common/error.h"
#include "common/module.h"
#include "store.h"

namespace {

// The platform routine: the PEM text and its count, or null where this build reads
// no store of the operating system's. On failure err holds the message.
JanetBuffer *platform_export(std::int32_t *count, talvo::ErrorText &err) {
#ifdef _WIN32
    return talvo::osroots::export_roots(talvo::osroots::system_store(), count, err);
#else
    // Linux and the BSDs keep their roots in files, which the CA setup finds itself.
    (void)count;
    (void)err;
    return nullptr;
#endif
}

TALVO_FN(cfun_osroots_export, "(osroots/export)",
         "The roots the OS trusts for TLS servers as [pem count]: those of the Windows ROOT "
         "store. nil on other platforms, where the CA setup reads the system's CA files "
         "instead. Errors, naming what failed, when the store cannot be read or trusts no "
         "roots.") {
    janet_fixarity(argc, 0);
    talvo::ErrorText err;
    std::int32_t count = 0;
    JanetBuffer *pem = platform_export(&count, err);
    if (err.is_set())
        talvo::raise(err);
    if (pem == nullptr)
        return janet_wrap_nil();
    Janet pair[2] = {janet_stringv(pem->data, pem->count), janet_wrap_integer(count)};
    return janet_wrap_tuple(janet_tuple_n(pair, 2));
}

} // namespace

extern "C" void janet_module_entry_osroots(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("export", cfun_osroots_export),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "osroots", regs);
}
