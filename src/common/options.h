// Reading an options argument: a table or struct of keyword keys, read from the
// value's own slots (a table's prototype is never consulted). Each module has its
// own list of known keys and says what happens to other keys.
//
//   constexpr const char *kKeys[] = {"indent"};
//   Janet given[1];
//   talvo::read_options(argc, argv, 1, "yaml", kKeys, given, talvo::OtherKeys::ignore);
//   if (!janet_checktype(given[0], JANET_NIL)) ...
//
// Raises (with "<module>: opts must be a table or a struct", or "<module>: unknown
// option :key" when other keys are refused), so call it before holding anything.
#pragma once

#include <janet.h>

#include <cstddef>
#include <cstring>
#include <span>

namespace talvo {

enum class OtherKeys { ignore, refuse };

// values[i] is the value under the keyword keys[i], or nil when it is absent (or
// argv[n] is absent or nil). Returns false when no options were given.
inline bool read_options(int32_t argc, const Janet *argv, int32_t n, const char *module,
                         std::span<const char *const> keys, Janet *values, OtherKeys other) {
    for (std::size_t i = 0; i < keys.size(); i++)
        values[i] = janet_wrap_nil();
    if (n >= argc || janet_checktype(argv[n], JANET_NIL))
        return false;
    const JanetKV *kvs = nullptr;
    int32_t len = 0, cap = 0;
    if (!janet_dictionary_view(argv[n], &kvs, &len, &cap))
        janet_panicf("%s: opts must be a table or a struct", module);
    if (other == OtherKeys::refuse) {
        for (int32_t i = 0; i < cap; i++) {
            if (janet_checktype(kvs[i].key, JANET_NIL))
                continue;
            bool known = false;
            if (janet_checktype(kvs[i].key, JANET_KEYWORD)) {
                // Compared with the length: janet_cstrcmp stops at a zero byte,
                // which would take :tables\0x for :tables.
                const uint8_t *kw = janet_unwrap_keyword(kvs[i].key);
                auto len = static_cast<std::size_t>(janet_string_length(kw));
                for (const char *k : keys) {
                    if (std::strlen(k) == len && std::memcmp(kw, k, len) == 0) {
                        known = true;
                        break;
                    }
                }
            }
            if (!known)
                janet_panicf("%s: unknown option %v", module, kvs[i].key);
        }
    }
    for (std::size_t i = 0; i < keys.size(); i++)
        values[i] = janet_dictionary_get(kvs, cap, janet_ckeywordv(keys[i]));
    return true;
}

// An option is on when given and neither nil nor false.
inline bool option_on(Janet v) {
    return janet_truthy(v);
}

} // namespace talvo
