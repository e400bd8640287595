// What every fuzz target shares: one Janet runtime started as the executable
// starts it (every native module registered), Janet functions compiled from
// source in that environment, and calls that treat a Janet error as the normal
// outcome of bad input. Anything else (a crash, a sanitizer report, a hang) is
// what the fuzzer looks for; a target that finds a wrong result calls fault().
#pragma once

#include <janet.h>

#include <cstddef>
#include <cstdint>

namespace talvo::fuzz {

// The environment the targets' code runs in: the core environment with every
// native module in module/cache and the Janet modules imported from the tree.
JanetTable *env();

// Compiles a Janet expression that evaluates to a function; the function stays
// rooted for the life of the process.
JanetFunction *compile(const char *source);

// Calls f with the input as one string argument. A Janet error is the normal
// outcome of bad input; its message, or a string f returns, counts as a feature
// for the fuzzer. A result [:fault "what"] stops the process with that message.
void call_with_input(JanetFunction *f, const uint8_t *data, std::size_t size);

[[noreturn]] void fault(const char *what);

} // namespace talvo::fuzz
