// Base64 of either alphabet, shared by spork/base64 and jsec/crypto. The modules keep
// their own rules on padding and their own error texts; this is the arithmetic.
#pragma once

#include <cstdint>

namespace talvo::base64 {

inline constexpr char kStandard[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The length of n bytes encoded, with or without "=" padding.
constexpr int64_t encoded_length(int64_t n, bool pad) {
    int64_t rest = n % 3;
    return n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Writes encoded_length(n, pad) bytes to out.
inline void encode(const uint8_t *in, int64_t n, const char *alphabet, bool pad, uint8_t *out) {
    const uint8_t *p = in;
    for (int64_t i = 0; i + 3 <= n; i += 3, p += 3) {
        uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = alphabet[v & 63];
    }
    int64_t rest = n % 3;
    if (rest == 0)
        return;
    uint32_t v = uint32_t{p[0]} << 16;
    if (rest == 2)
        v |= uint32_t{p[1]} << 8;
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    if (rest == 2)
        *out++ = alphabet[(v >> 6) & 63];
    if (pad) {
        if (rest == 1)
            *out++ = '=';
        *out++ = '=';
    }
}

// The value of each byte in an alphabet, -1 for bytes outside it.
struct Digits {
    int8_t value[256];
    explicit Digits(const char *alphabet) {
        for (int8_t &v : value)
            v = -1;
        for (int i = 0; i < 64; i++)
            value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    }
};

// The bytes that `digits` base64 digits (no padding) stand for; -1 for a count
// that no input can have (one digit past a group of four).
constexpr int64_t decoded_length(int64_t digits) {
    int64_t rest = digits % 4;
    return rest == 1 ? -1 : digits / 4 * 3 + (rest ? rest - 1 : 0);
}

// Decodes n digits (padding already taken off) into out, which has room for
// decoded_length(n) bytes. Returns false at the first byte outside the alphabet.
inline bool decode(const uint8_t *in, int64_t n, const Digits &digits, uint8_t *out) {
    uint32_t acc = 0;
    int bits = 0;
    for (int64_t i = 0; i < n; i++) {
        int8_t v = digits.value[in[i]];
        if (v < 0)
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<uint8_t>(acc >> bits);
        }
    }
    return true;
}

} // namespace talvo::base64
