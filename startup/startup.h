// Start-up shared by the executable and the image builder: both must build the
// same core environment and the same lookup table, or references written into
// the program image would resolve to the wrong values at run time.
#pragma once

#include <janet.h>

#include <cstddef>
#include <string>
#include <vector>

namespace talvo {

inline constexpr const char *kBuildId = "talvo-e4b50456";

struct Runtime {
    JanetTable *core = nullptr;    // janet_core_env, with janet/build set
    JanetTable *lookup = nullptr;  // symbol -> value, core names and prefixed native names
    JanetTable *natives = nullptr; // module name (string) -> module table
    int gc_handle = 0;             // from janet_gclock; the caller unlocks
};

struct NativeModule {
    const char *name;
    void (*entry)(JanetTable *);
};

// The native modules compiled in, in bytewise order of their names (generated
// from the module entries the sources define; see cmake/natives.cmake).
extern const NativeModule kNativeModules[];
extern const std::size_t kNativeModuleCount;

// Initialises Janet and performs start-up up to native registration. The garbage
// collector is left locked; Runtime::gc_handle unlocks it.
void start(Runtime &rt);

// Number K of names[index]: its place in the bytewise-sorted list of the names.
int module_number(const char *const *names, std::size_t count, std::size_t index);

// Registry prefix of module number k: "_n", k in decimal, "_".
std::string registry_prefix(int k);

// Indices into names in the order the modules are registered: the bytewise order of
// their registry prefixes ("_n0_", "_n10_", ..., "_n19_", "_n1_", "_n20_", ...).
std::vector<std::size_t> registration_order(const char *const *names, std::size_t count);

// Runs a marshalled program image: unmarshal, check it is a function, set :args
// and :executable, run it on the main fiber under the event loop. Returns the
// exit status.
int run_image(Runtime &rt, const unsigned char *image, std::size_t length, int argc, char **argv);

// Roots the core environment, unlocks the collector, runs fn with argv on the main
// fiber under the event loop, shuts the runtime down and returns the fiber's status.
int run_main_fiber(Runtime &rt, JanetFunction *fn, int32_t argc, const Janet *argv);

} // namespace talvo
