// Runs the image build script with the same runtime start-up as the executable, so
// that the script sees the very native module tables and lookup table that the
// executable will resolve the image against.
//
// Usage: talvo-image-builder tools/build-image.janet CONFIG OUTPUT
#include "startup.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s build-script args...\n", argv[0]);
        return 2;
    }
    talvo::Runtime rt;
    talvo::start(rt);
    janet_table_put(rt.core, janet_ckeywordv("talvo-natives"), janet_wrap_table(rt.natives));
    janet_table_put(rt.core, janet_ckeywordv("talvo-lookup"), janet_wrap_table(rt.lookup));
    JanetArray *script_args = janet_array(argc - 1);
    for (int i = 1; i < argc; i++) {
        janet_array_push(script_args, janet_cstringv(argv[i]));
    }
    janet_table_put(rt.core, janet_ckeywordv("executable"), janet_cstringv(argv[0]));
    Janet cli = janet_table_get(rt.core, janet_csymbolv("cli-main"));
    Janet fn = janet_table_get(janet_unwrap_table(cli), janet_ckeywordv("value"));
    Janet arg = janet_wrap_array(script_args);
    return talvo::run_main_fiber(rt, janet_unwrap_function(fn), 1, &arg);
}
