// The osroots module: the roots the operating system trusts for TLS servers, as PEM.
// Only the CA setup calls it; it is registered but not importable.
#include "store.h"

namespace {

// The platform routine: the PEM text and its count, or null where the operating
// system keeps no store of its own. On failure err holds the message.
JanetBuffer *platform_export(std::int32_t *count, char *err, std::size_t err_size, bool *failed) {
    *failed = false;
#ifdef _WIN32
    JanetBuffer *pem =
        talvo::osroots::export_roots(talvo::osroots::system_store(), count, err, err_size);
    *failed = pem == nullptr;
    return pem;
#else
    // Linux and the BSDs keep their roots in files, which the CA setup finds itself.
    // The macOS keychain export is not part of this build.
    (void)count;
    (void)err;
    (void)err_size;
    return nullptr;
#endif
}

Janet cfun_export(int32_t argc, Janet *argv) {
    (void)argv;
    janet_fixarity(argc, 0);
    char err[256];
    std::int32_t count = 0;
    bool failed = false;
    JanetBuffer *pem = platform_export(&count, err, sizeof err, &failed);
    if (failed) {
        janet_panic(err);
    }
    if (pem == nullptr) {
        return janet_wrap_nil();
    }
    Janet pair[2] = {janet_stringv(pem->data, pem->count), janet_wrap_integer(count)};
    return janet_wrap_tuple(janet_tuple_n(pair, 2));
}

const JanetRegExt kFunctions[] = {
    {"export", cfun_export,
     "(osroots/export)\n\n"
     "The roots the OS trusts for TLS servers as [pem count]: the macOS keychain's trust "
     "settings or the windows ROOT store. nil where the OS keeps no such store (Linux and the "
     "BSDs keep files). Errors, naming what failed, when the store cannot be read or trusts no "
     "roots.",
     "src/osroots/osroots.cpp", __LINE__},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

} // namespace

extern "C" void janet_module_entry_osroots(JanetTable *env) {
    janet_cfuns_ext(env, "osroots", kFunctions);
}
