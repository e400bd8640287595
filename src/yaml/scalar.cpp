// Plain-scalar resolution (YAML 1.2 core schema) and number text for the yaml
// module. Numbers are read and written without the C library's locale: a script may
// call os/setlocale, and "1.5" must stay 1.5 whatever it chose.
#include "yaml/scalar.h"
#include "common/ascii.h"
#include "common/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace talvo::yaml {

namespace {

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool equals(const uint8_t *text, size_t len, const char *word) {
    size_t n = std::strlen(word);
    return len == n && std::memcmp(text, word, n) == 0;
}

// 0x and 0o literals: the value accumulated in double precision, as written.
ScalarClass resolve_radix(const uint8_t *t, size_t len, int base, double *number) {
    double value = 0;
    for (size_t i = 2; i < len; i++) {
        int digit = base == 16 ? talvo::hex_digit_value(t[i])
                               : (t[i] >= '0' && t[i] <= '7' ? t[i] - '0' : -1);
        if (digit < 0)
            return ScalarClass::String;
        value = value * base + digit;
    }
    if (number)
        *number = value;
    return ScalarClass::Integer;
}

// Decimal integers and floats: sign? D1 ("." D2)? ([eE] sign? digit+)?
ScalarClass resolve_decimal(const uint8_t *t, size_t len, double *number) {
    size_t i = 0;
    if (i < len && (t[i] == '+' || t[i] == '-'))
        i++;
    size_t d1 = i;
    while (i < len && is_digit(t[i]))
        i++;
    size_t d1_len = i - d1;
    bool fraction = false, exponent = false;
    size_t d2_len = 0;
    if (i < len && t[i] == '.') {
        fraction = true;
        size_t d2 = ++i;
        while (i < len && is_digit(t[i]))
            i++;
        d2_len = i - d2;
    }
    if (i < len && (t[i] == 'e' || t[i] == 'E')) {
        exponent = true;
        i++;
        if (i < len && (t[i] == '+' || t[i] == '-'))
            i++;
        size_t digits = i;
        while (i < len && is_digit(t[i]))
            i++;
        if (i == digits)
            return ScalarClass::String;
    }
    if (i != len || (d1_len == 0 && d2_len == 0))
        return ScalarClass::String;
    if (!fraction && !exponent) {
        if (number) {
            double value;
            if (d1_len <= 19) {
                // Exact in 64 bits, so one rounding to double: what strtod gives.
                uint64_t n = 0;
                for (size_t k = d1; k < len; k++)
                    n = n * 10 + (t[k] - '0');
                value = static_cast<double>(n);
                if (t[0] == '-')
                    value = -value;
            } else {
                value = parse_double(t, len);
            }
            *number = value == 0 ? 0.0 : value; // -0 is plain zero
        }
        return ScalarClass::Integer;
    }
    if (number)
        *number = parse_double(t, len);
    return ScalarClass::Float;
}

} // namespace

bool is_one_of(const uint8_t *text, size_t len, const char *a, const char *b, const char *c) {
    return equals(text, len, a) || equals(text, len, b) || equals(text, len, c);
}

ScalarClass resolve_plain_scalar(const uint8_t *t, size_t len, double *number) {
    if (len == 0)
        return ScalarClass::Null;
    switch (t[0]) {
    case '~':
        return len == 1 ? ScalarClass::Null : ScalarClass::String;
    case 'n':
    case 'N':
        return is_one_of(t, len, "null", "Null", "NULL") ? ScalarClass::Null : ScalarClass::String;
    case 't':
    case 'T':
        return is_one_of(t, len, "true", "True", "TRUE") ? ScalarClass::True : ScalarClass::String;
    case 'f':
    case 'F':
        return is_one_of(t, len, "false", "False", "FALSE") ? ScalarClass::False
                                                            : ScalarClass::String;
    case '.':
        if (is_one_of(t, len, ".nan", ".NaN", ".NAN")) {
            if (number)
                *number = std::nan("");
            return ScalarClass::Float;
        }
        if (is_one_of(t, len, ".inf", ".Inf", ".INF")) {
            if (number)
                *number = INFINITY;
            return ScalarClass::Float;
        }
        return resolve_decimal(t, len, number);
    case '+':
    case '-':
        if (is_one_of(t + 1, len - 1, ".inf", ".Inf", ".INF")) {
            if (number)
                *number = t[0] == '-' ? -INFINITY : INFINITY;
            return ScalarClass::Float;
        }
        return resolve_decimal(t, len, number);
    case '0':
        if (len >= 3 && t[1] == 'x')
            return resolve_radix(t, len, 16, number);
        if (len >= 3 && t[1] == 'o')
            return resolve_radix(t, len, 8, number);
        return resolve_decimal(t, len, number);
    default:
        if (is_digit(t[0]))
            return resolve_decimal(t, len, number);
        return ScalarClass::String;
    }
}

double parse_double(const uint8_t *text, size_t len) {
    const char *first = reinterpret_cast<const char *>(text);
    const char *last = first + len;
    if (first < last && *first == '+')
        first++;
    // Infinity on overflow, zero or a subnormal on underflow, as strtod gives.
    double value = 0;
    talvo::parse_double(first, static_cast<size_t>(last - first), &value);
    return value;
}

namespace {

// YAML 1.1 readers (PyYAML among them) take a float only with a "." in it, so
// 1e-07 would read there as a string: write 1.0e-07, which the core schema reads as
// the same number.
size_t with_fraction(char *text, size_t n) {
    char *e = static_cast<char *>(std::memchr(text, 'e', n));
    if (!e || std::memchr(text, '.', n))
        return n;
    std::memmove(e + 2, e, static_cast<size_t>(text + n - e));
    e[0] = '.';
    e[1] = '0';
    return n + 2;
}

} // namespace

size_t format_number(double x, char out[kNumberTextSize]) {
    auto put = [&](const char *s) {
        size_t n = std::strlen(s);
        std::memcpy(out, s, n);
        return n;
    };
    if (std::isnan(x))
        return put(".nan");
    if (std::isinf(x))
        return put(x < 0 ? "-.inf" : ".inf");
    if (x == 0 && std::signbit(x))
        return put("-0.0");
    char *end = out + kNumberTextSize - 1;
    if (x == std::floor(x) && std::fabs(x) < 9007199254740992.0)
        return static_cast<size_t>(std::to_chars(out, end, static_cast<long long>(x)).ptr - out);
    // The shortest form that reads back gives the least precision worth trying.
    auto shortest = std::to_chars(out, end, x, std::chars_format::scientific);
    int digits = 0;
    for (char *p = out; p < shortest.ptr && *p != 'e'; p++)
        digits += (*p >= '0' && *p <= '9');
    for (int precision = digits < 1 ? 1 : digits; precision <= 17; precision++) {
        auto r = std::to_chars(out, end, x, std::chars_format::general, precision);
        size_t n = static_cast<size_t>(r.ptr - out);
        if (parse_double(reinterpret_cast<const uint8_t *>(out), n) == x || precision == 17)
            return with_fraction(out, n);
    }
    return 0; // not reached: precision 17 always returns
}

} // namespace talvo::yaml
