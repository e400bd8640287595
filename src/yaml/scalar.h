// Plain-scalar classes of the YAML 1.2 core schema and locale-free number text,
// shared by the yaml reader and writer. Nothing here touches Janet or libyaml,
// and nothing raises.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::yaml {

enum class ScalarClass { String, Null, True, False, Integer, Float };

// The class of a plain scalar's text. For Integer and Float the value is stored in
// *number when number is given. An Integer whose digits do not fit a double comes
// back as infinity: the reader refuses it, the writer only needs the class.
ScalarClass resolve_plain_scalar(const uint8_t *text, size_t len, double *number);

// True when the bytes equal one of the three texts.
bool is_one_of(const uint8_t *text, size_t len, const char *a, const char *b, const char *c);

// A decimal number's text (as validated by resolve_plain_scalar: optional sign,
// digits, optional fraction and exponent) to the nearest double, "." always being
// the decimal point; overflow gives infinity and underflow zero, as strtod does.
double parse_double(const uint8_t *text, size_t len);

// Room for the longest text format_number writes, with a NUL.
inline constexpr size_t kNumberTextSize = 40;

// The YAML text of a number into out (no NUL): .nan, .inf, -.inf, -0.0, the decimal
// integer below 2^53, else the shortest %g form that reads back as the same double.
// Returns the length.
size_t format_number(double x, char out[kNumberTextSize]);

} // namespace talvo::yaml
