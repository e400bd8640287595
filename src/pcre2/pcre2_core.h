// Library-side helpers of the pcre2 module that do not touch Janet, shared with
// the unit tests.
#pragma once

#include "common/error.h"

#include <cstddef>
#include <cstdint>
#include <pcre2.h>

namespace talvo::pcre2mod {

// Compiles pattern with PCRE2's default compile context. A pattern in UTF mode,
// whether asked for or switched on by the pattern itself, is compiled with
// PCRE2_NEVER_BACKSLASH_C: \C could end a match inside a character, and the
// searches that follow skip the UTF check. Returns nullptr with the error text
// in err on failure.
pcre2_code *compile_pattern(const uint8_t *pattern, std::size_t length, uint32_t flags,
                            ErrorText &err);

// Writes the text of a PCRE2 error code (after "pcre2: ") into err, naming the
// option to raise for the three limit errors.
void pcre_error_text(int code, ErrorText &err);

// A substitution's output, owned by the caller (free with std::free).
struct SubstResult {
    uint8_t *bytes = nullptr;
    std::size_t length = 0;
};

// Runs pcre2_substitute from start with the given extra options (0 or
// PCRE2_SUBSTITUTE_GLOBAL), first into room for the subject's length plus 256
// bytes, then once more at the exact size PCRE2 asks for. An output longer than
// max_length fails instead of being cut. Returns 0, or -1 with err set.
int substitute(pcre2_code *code, pcre2_match_data *md, pcre2_match_context *mc,
               const uint8_t *subject, std::size_t length, std::size_t start, uint32_t options,
               const uint8_t *replacement, std::size_t rlength, std::size_t max_length,
               SubstResult *out, ErrorText &err);

} // namespace talvo::pcre2mod
