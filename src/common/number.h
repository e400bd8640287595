// Number conversion that never depends on the C locale: a script may call
// os/setlocale, and "1.5" must still read and print as 1.5.
#pragma once

#include <charconv>
#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <locale.h>
#include <system_error>

namespace talvo {

// The "C" locale, made once, for the few calls that need a locale_t.
inline locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Reads the decimal number text[0, length) as strtod does in the "C" locale.
// Returns false when the text is not entirely one number. Results out of range
// become +-inf or +-0 as strtod gives them.
inline bool parse_double(const char *text, std::size_t length, double *out) {
    auto [ptr, ec] = std::from_chars(text, text + length, *out);
    if (ec == std::errc() && ptr == text + length)
        return true;
    if (ec != std::errc::result_out_of_range)
        return false;
    // Out of range: strtod_l on a terminated copy gives the strtod result.
    char stack[128];
    char *copy = length < sizeof stack ? stack : static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr)
        return false;
    for (std::size_t i = 0; i < length; i++)
        copy[i] = text[i];
    copy[length] = '\0';
    char *end = nullptr;
    *out = strtod_l(copy, &end, c_locale());
    bool whole = end == copy + length;
    if (copy != stack)
        std::free(copy);
    return whole;
}

// Writes the shortest text that reads back as d (std::to_chars) into out, which
// holds at least 32 bytes, and returns its length.
inline std::size_t format_double(double d, char *out) {
    auto res = std::to_chars(out, out + 32, d);
    return static_cast<std::size_t>(res.ptr - out);
}

} // namespace talvo
