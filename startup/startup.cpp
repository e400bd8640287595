#include "startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace talvo {
namespace {

// The prebuilt runtime reports "local" as its build; the running program must say
// what it is. cli-main compiled janet/build into its own constants (its -v and REPL
// banner), so those are replaced too.
void replace_local_constants(JanetFuncDef *def, Janet replacement) {
    for (int32_t i = 0; i < def->constants_length; i++) {
        Janet c = def->constants[i];
        if (janet_checktype(c, JANET_STRING)) {
            const uint8_t *s = janet_unwrap_string(c);
            if (janet_string_length(s) == 5 && std::memcmp(s, "local", 5) == 0) {
                def->constants[i] = replacement;
            }
        }
    }
    for (int32_t i = 0; i < def->defs_length; i++) {
        replace_local_constants(def->defs[i], replacement);
    }
}

void set_build_id(JanetTable *core) {
    Janet id = janet_cstringv(kBuildId);
    Janet binding = janet_table_get(core, janet_csymbolv("janet/build"));
    if (janet_checktype(binding, JANET_TABLE)) {
        janet_table_put(janet_unwrap_table(binding), janet_ckeywordv("value"), id);
    }
    Janet cli = janet_table_get(core, janet_csymbolv("cli-main"));
    if (janet_checktype(cli, JANET_TABLE)) {
        Janet f = janet_table_get(janet_unwrap_table(cli), janet_ckeywordv("value"));
        if (janet_checktype(f, JANET_FUNCTION)) {
            replace_local_constants(janet_unwrap_function(f)->def, id);
        }
    }
}

} // namespace

int module_number(const char *const *names, std::size_t count, std::size_t index) {
    int k = 0;
    for (std::size_t i = 0; i < count; i++) {
        if (std::strcmp(names[i], names[index]) < 0) {
            k++;
        }
    }
    return k;
}

std::string registry_prefix(int k) {
    return "_n" + std::to_string(k) + "_";
}

std::vector<std::size_t> registration_order(const char *const *names, std::size_t count) {
    std::vector<std::pair<std::string, std::size_t>> keyed;
    for (std::size_t i = 0; i < count; i++) {
        keyed.emplace_back(registry_prefix(module_number(names, count, i)), i);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::size_t> order;
    for (const auto &entry : keyed) {
        order.push_back(entry.second);
    }
    return order;
}

void start(Runtime &rt) {
    janet_init();
    rt.core = janet_core_env(nullptr);
    set_build_id(rt.core);
    rt.lookup = janet_env_lookup(rt.core);
    rt.gc_handle = janet_gclock();
    rt.natives = janet_table(static_cast<int32_t>(kNativeModuleCount));

    std::vector<const char *> names;
    for (std::size_t i = 0; i < kNativeModuleCount; i++) {
        names.push_back(kNativeModules[i].name);
    }
    for (std::size_t i : registration_order(names.data(), names.size())) {
        JanetTable *mod = janet_table(0);
        mod->proto = rt.core;
        kNativeModules[i].entry(mod);
        std::string prefix = registry_prefix(module_number(names.data(), names.size(), i));
        janet_env_lookup_into(rt.lookup, mod, prefix.c_str(), 0);
        janet_table_put(rt.natives, janet_cstringv(kNativeModules[i].name), janet_wrap_table(mod));
    }
}

int run_image(Runtime &rt, const unsigned char *image, std::size_t length, int argc, char **argv) {
    Janet fn = janet_unmarshal(image, length, 0, rt.lookup, nullptr);
    if (!janet_checktype(fn, JANET_FUNCTION)) {
        janet_dynprintf("err", stderr, "invalid bytecode image - expected function, got %v\n", fn);
        return 1;
    }
    JanetFunction *main_fn = janet_unwrap_function(fn);
    janet_arity(argc, main_fn->def->min_arity, main_fn->def->max_arity);

    JanetArray *args = janet_array(argc);
    for (int i = 0; i < argc; i++) {
        janet_array_push(args, janet_cstringv(argv[i]));
    }
    janet_table_put(rt.core, janet_ckeywordv("args"), janet_wrap_array(args));
    if (argc > 0) {
        janet_table_put(rt.core, janet_ckeywordv("executable"), janet_cstringv(argv[0]));
    }
    return run_main_fiber(rt, main_fn, argc, argc > 0 ? args->data : nullptr);
}

int run_main_fiber(Runtime &rt, JanetFunction *fn, int32_t argc, const Janet *argv) {
    janet_gcroot(janet_wrap_table(rt.core));
    janet_gcunlock(rt.gc_handle);

    JanetFiber *fiber = janet_fiber(fn, 64, argc, argv);
    fiber->env = rt.core;
    janet_gcroot(janet_wrap_fiber(fiber));
    janet_schedule(fiber, janet_wrap_nil());
    janet_loop();
    int status = static_cast<int>(janet_fiber_status(fiber));
    janet_deinit();
    return status;
}

} // namespace talvo
