// spork/base64: the standard alphabet with "=" padding.
#include "common/module.h"

#include <janet.h>

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 digit, or -1.
int digit_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

TALVO_FN(cfun_base64_encode, "(base64/encode s)",
         "Encode string `s` as base64 (standard alphabet, \"=\" padding) and return the "
         "encoded string.") {
    janet_fixarity(argc, 1);
    const uint8_t *in = janet_getstring(argv, 0);
    int64_t n = janet_string_length(in);
    int64_t outlen = (n + 2) / 3 * 4;
    if (outlen > INT32_MAX)
        janet_panic("base64: input too large");
    uint8_t *out = janet_string_begin(static_cast<int32_t>(outlen));
    int64_t o = 0, i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    if (i < n) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < n)
            v |= uint32_t{in[i + 1]} << 8;
        out[o++] = kAlphabet[v >> 18];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return janet_wrap_string(janet_string_end(out));
}

TALVO_FN(cfun_base64_decode, "(base64/decode s)",
         "Decode base64 string `s` (standard alphabet, \"=\" padding) and return the "
         "decoded bytes as a string. The length must be a multiple of 4, and padding "
         "may only end the text.") {
    janet_fixarity(argc, 1);
    JanetByteView in = janet_getbytes(argv, 0);
    int32_t n = in.len;
    if (n % 4 != 0)
        janet_panicf("Wrong length: %d", n);
    int32_t pad = 0;
    if (n > 0 && in.bytes[n - 1] == '=')
        pad = (n > 1 && in.bytes[n - 2] == '=') ? 2 : 1;
    int32_t outlen = n / 4 * 3 - pad;
    // Checked in full before anything is allocated, so bad input costs nothing.
    for (int32_t i = 0; i < n - pad; i++) {
        if (digit_value(in.bytes[i]) < 0)
            janet_panicf("Wrong character: %c", static_cast<int>(in.bytes[i]));
    }
    uint8_t *out = janet_string_begin(outlen);
    int32_t o = 0;
    for (int32_t i = 0; i < n; i += 4) {
        uint32_t v = 0;
        for (int32_t k = 0; k < 4; k++) {
            uint8_t c = in.bytes[i + k];
            v = (v << 6) | (i + k < n - pad ? static_cast<uint32_t>(digit_value(c)) : 0);
        }
        const uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v)};
        for (int32_t k = 0; k < 3 && o < outlen; k++)
            out[o++] = bytes[k];
    }
    return janet_wrap_string(janet_string_end(out));
}

extern "C" void janet_module_entry_spork_47_base64(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("encode", cfun_base64_encode),
        TALVO_REG("decode", cfun_base64_decode),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "base64", regs);
}
