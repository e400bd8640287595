#include "harness.h"

#include "startup.h"

#include <cstdio>
#include <cstdlib>

namespace talvo::fuzz {

namespace {

JanetTable *make_env() {
    static Runtime rt;
    start(rt);
    janet_gcunlock(rt.gc_handle);
    JanetTable *e = janet_table(0);
    e->proto = rt.core;
    janet_gcroot(janet_wrap_table(e));
    Janet cache = janet_table_get(rt.core, janet_csymbolv("module/cache"));
    JanetTable *module_cache = janet_unwrap_table(
        janet_table_get(janet_unwrap_table(cache), janet_ckeywordv("value")));
    for (int32_t i = 0; i < rt.natives->capacity; i++) {
        const JanetKV &kv = rt.natives->data[i];
        if (!janet_checktype(kv.key, JANET_NIL))
            janet_table_put(module_cache, kv.key, kv.value);
    }
    Janet out;
    const char *load_tar = "(put module/cache \"tar\" (dofile \"" TALVO_SOURCE_DIR
                           "/src/tar/init.janet\"))";
    if (janet_dostring(e, load_tar, "fuzz", &out) != 0)
        fault("cannot load the tar module");
    return e;
}

} // namespace

JanetTable *env() {
    static JanetTable *e = make_env();
    return e;
}

JanetFunction *compile(const char *source) {
    Janet out;
    if (janet_dostring(env(), source, "fuzz", &out) != 0 || !janet_checktype(out, JANET_FUNCTION))
        fault("the target's Janet code does not compile to a function");
    janet_gcroot(out);
    return janet_unwrap_function(out);
}

void call_with_input(JanetFunction *f, const uint8_t *data, std::size_t size) {
    Janet arg = janet_stringv(data, static_cast<int32_t>(size));
    Janet out;
    JanetFiber *fiber = nullptr;
    JanetSignal sig = janet_pcall(f, 1, &arg, &out, &fiber);
    if (sig != JANET_SIGNAL_OK || !janet_checktype(out, JANET_TUPLE))
        return;
    const Janet *t = janet_unwrap_tuple(out);
    if (janet_tuple_length(t) == 2 && janet_keyeq(t[0], "fault"))
        fault(janet_checktype(t[1], JANET_STRING)
                  ? reinterpret_cast<const char *>(janet_unwrap_string(t[1]))
                  : "a wrong result");
}

void fault(const char *what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

} // namespace talvo::fuzz
