// The yaml module's reader and writer, apart from its Janet surface. Neither
// raises for a failure of its own: each reports it in the error text, after
// releasing libyaml, and the binding raises it with the "yaml: " prefix.
#pragma once

#include "common/error.h"
#include "common/sink.h"

#include <janet.h>

#include <cstddef>
#include <cstdint>

namespace talvo::yaml {

// Nesting deeper than this is an error, in both directions.
inline constexpr int kMaxDepth = 512;

struct DecodeOptions {
    bool keywords = false; // string keys become keywords
    bool nils = false;     // null becomes nil, and a null value leaves its key out
    bool ordered = false;  // mappings become omaps
};

// Decodes the YAML stream src[0, length): one document into *result, or with
// all an array of every document. Returns 1, or 0 with err set, or -1 with
// *result the payload of a Janet error raised below (an omap that cannot grow).
int decode(const uint8_t *src, size_t length, const DecodeOptions &opts, bool all, Janet *result,
           ErrorText &err);

// Encodes x as one YAML document onto out, indented by indent spaces (2 to 9).
// Returns false with err set, or with *overflow when the text would not fit a
// Janet buffer.
bool encode(Janet x, int indent, JanetBuffer *out, bool *overflow, ErrorText &err);

} // namespace talvo::yaml
