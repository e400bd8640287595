// The body of a fuzz target whose work is one Janet function of the input.
#pragma once

#include "harness.h"

#define TALVO_FUZZ_JANET(source)                                                                   \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {                 \
        static JanetFunction *f = talvo::fuzz::compile(source);                                    \
        talvo::fuzz::call_with_input(f, data, size);                                               \
        return 0;                                                                                  \
    }
