// Reading the arguments of the jsec crypto and certificate functions. Each
// reader raises "[<TAG>:PARAM] ..." on a wrong value, so call them before
// holding anything that needs releasing.
#pragma once

#include "common/options.h"

#include <janet.h>

#include <cstdint>
#include <cstdio>
#include <span>

namespace talvo::jsec {

// Bytes given as a string or a buffer.
inline JanetByteView bytes_arg(const Janet *argv, int32_t n, const char *tag, const char *what) {
    if (!janet_checktypes(argv[n], JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        janet_panicf("[%s:PARAM] %s must be a string or a buffer, got %t", tag, what, argv[n]);
    JanetByteView view;
    janet_bytes_view(argv[n], &view.bytes, &view.len);
    return view;
}

// Like bytes_arg for a value that may be nil: false when it is nil.
inline bool opt_bytes(Janet value, JanetByteView *out, const char *tag, const char *what) {
    if (janet_checktype(value, JANET_NIL))
        return false;
    *out = bytes_arg(&value, 0, tag, what);
    return true;
}

// A keyword argument, as its name.
inline const uint8_t *keyword_arg(const Janet *argv, int32_t n, const char *tag, const char *what) {
    if (!janet_checktype(argv[n], JANET_KEYWORD))
        janet_panicf("[%s:PARAM] %s must be a keyword, got %t", tag, what, argv[n]);
    return janet_unwrap_keyword(argv[n]);
}

// An integer in [lo, hi]; `fallback` when the value is nil.
inline int32_t int_value(Janet value, int32_t fallback, int32_t lo, int32_t hi, const char *tag,
                         const char *what) {
    if (janet_checktype(value, JANET_NIL))
        return fallback;
    if (!janet_checktype(value, JANET_NUMBER))
        janet_panicf("[%s:PARAM] %s must be an integer from %d to %d, got %t", tag, what, lo, hi,
                     value);
    if (!janet_checkint(value) || janet_unwrap_integer(value) < lo ||
        janet_unwrap_integer(value) > hi)
        janet_panicf("[%s:PARAM] %s must be an integer from %d to %d, got %v", tag, what, lo, hi,
                     value);
    return janet_unwrap_integer(value);
}

inline int32_t opt_int_arg(const Janet *argv, int32_t argc, int32_t n, int32_t fallback, int32_t lo,
                           int32_t hi, const char *tag, const char *what) {
    return int_value(n < argc ? argv[n] : janet_wrap_nil(), fallback, lo, hi, tag, what);
}

// The RSA key size for a key algorithm keyword: 1024 to 16384 bits, 2048 by
// default. Other algorithms have a fixed size and ignore the value.
inline int32_t rsa_bits(Janet value, const uint8_t *alg, const char *tag) {
    if (janet_cstrcmp(alg, "rsa") != 0)
        return 0;
    return int_value(value, 2048, 1024, 16384, tag, "bits");
}

// An options table or struct with only the given keys; `module` names the
// module in the "unknown option" error.
inline void options_arg(int32_t argc, const Janet *argv, int32_t n, const char *tag,
                        const char *module, std::span<const char *const> keys, Janet *values) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[%s:PARAM] %s", tag, module);
    talvo::read_options(argc, argv, n, prefix, keys, values, talvo::OtherKeys::refuse);
}

} // namespace talvo::jsec
