/* A bare launcher on the same libjanet: core environment and cli-main, no image
   and no native modules. The start-up benchmark measures talvo against it. */
#include <janet.h>

int main(int argc, char **argv) {
    janet_init();
    JanetTable *env = janet_core_env(NULL);
    JanetArray *args = janet_array(argc);
    for (int i = 1; i < argc; i++) {
        janet_array_push(args, janet_cstringv(argv[i]));
    }
    janet_table_put(env, janet_ckeywordv("executable"), janet_cstringv(argv[0]));
    Janet cli = janet_table_get(env, janet_csymbolv("cli-main"));
    Janet fn = janet_table_get(janet_unwrap_table(cli), janet_ckeywordv("value"));
    Janet arg = janet_wrap_array(args);
    JanetFiber *fiber = janet_fiber(janet_unwrap_function(fn), 64, 1, &arg);
    fiber->env = env;
    janet_gcroot(janet_wrap_table(env));
    janet_gcroot(janet_wrap_fiber(fiber));
    janet_schedule(fiber, janet_wrap_nil());
    janet_loop();
    int status = (int)janet_fiber_status(fiber);
    janet_deinit();
    return status;
}
