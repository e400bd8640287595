// The sink that collects what lexbor serialises, capped below Janet's largest
// string.
#pragma once

#include <janet.h>
#include <lexbor/core/base.h>

#include <cstddef>

namespace talvo::lexbor {

inline constexpr std::size_t kOutputLimit = std::size_t{1} << 31;

struct Out {
    JanetBuffer *buffer;
    bool overflow;
    std::size_t limit;
};

// lexbor's serialise callback: appends while the buffer stays below out->limit,
// then sets the overflow flag and drops every later piece. Always returns OK so
// that lexbor runs to its end.
lxb_status_t put_output(const lxb_char_t *data, size_t length, void *ctx);

} // namespace talvo::lexbor
