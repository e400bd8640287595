// lexbor's serialise callback over the shared capped sink, apart from the
// binding so that the cap can be checked without gigabytes of output.
#pragma once

#include "common/sink.h"

#include <lexbor/core/base.h>

namespace talvo::lexbor {

// Appends to the Sink at ctx while its buffer stays below the limit; past it
// every later piece is dropped. Always returns OK so that lexbor runs to its
// end; the caller reports the overflow.
lxb_status_t put_output(const lxb_char_t *data, size_t length, void *ctx);

} // namespace talvo::lexbor
