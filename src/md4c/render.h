// The md4c binding's rendering core, apart from its Janet surface so that the
// output cap and the buffer sizing can be checked without gigabytes of input.
#pragma once

#include <janet.h>

#include <cstddef>
#include <cstdint>

namespace talvo::md4c {

// Janet's strings hold at most INT32_MAX bytes: output must stay below 2^31.
inline constexpr std::size_t kOutputLimit = std::size_t{1} << 31;

// The collecting sink handed to md_html: the buffer, the overflow flag and the
// limit that the buffer's length must stay below.
struct Out {
    JanetBuffer *buffer;
    bool overflow;
    std::size_t limit;
};

enum class RenderStatus { ok, overflow, failed };

// n + n/4 + 16 for an input of n bytes, kept within what a Janet buffer can be
// asked for.
int32_t initial_capacity(std::size_t n);

// Renders input through md_html into out. Never raises: the caller turns the
// status into an error once nothing else needs releasing.
RenderStatus render(const uint8_t *input, std::size_t length, unsigned parser_flags,
                    unsigned renderer_flags, Out &out);

} // namespace talvo::md4c
