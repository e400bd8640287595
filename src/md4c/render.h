// The md4c binding's rendering core, apart from its Janet surface so that the
// output cap and the buffer sizing can be checked without gigabytes of input.
#pragma once

#include "common/sink.h"

#include <janet.h>

#include <cstddef>
#include <cstdint>

namespace talvo::md4c {

enum class RenderStatus { ok, overflow, failed };

// n + n/4 + 16 for an input of n bytes, kept within what a Janet buffer can be
// asked for.
int32_t initial_capacity(std::size_t n);

// Renders input through md_html into out, which drops the output past its limit. Never raises: the
// caller turns the status into an error once nothing else needs releasing.
RenderStatus render(const uint8_t *input, std::size_t length, unsigned parser_flags,
                    unsigned renderer_flags, Sink &out);

} // namespace talvo::md4c
