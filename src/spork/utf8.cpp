// spork/utf8: one rune at a time, strictly (no overlong forms, no surrogates,
// nothing above U+10FFFF).
#include "common/module.h"
#include "common/utf8.h"

#include <janet.h>

#include <cstdint>

TALVO_FN(cfun_spork_utf8_decode_rune, "(utf8/decode-rune buf &opt start)",
         "Decode the UTF-8 rune at byte `start` (default 0) of `buf` and return "
         "`[codepoint width]`, width being its length in bytes. At or past the end, or "
         "on bytes that are not valid UTF-8, return `[nil 0]`.") {
    janet_arity(argc, 1, 2);
    JanetByteView view = janet_getbytes(argv, 0);
    int32_t start = janet_optinteger(argv, argc, 1, 0);
    if (start < 0)
        janet_panicf("utf8: start must not be negative, got %d", start);
    Janet pair[2] = {janet_wrap_nil(), janet_wrap_integer(0)};
    if (start < view.len) {
        uint32_t cp = 0;
        int width =
            talvo::utf8_decode(view.bytes + start, static_cast<std::size_t>(view.len - start), &cp);
        if (width > 0) {
            pair[0] = janet_wrap_integer(static_cast<int32_t>(cp));
            pair[1] = janet_wrap_integer(width);
        }
    }
    return janet_wrap_tuple(janet_tuple_n(pair, 2));
}

TALVO_FN(cfun_spork_utf8_encode_rune, "(utf8/encode-rune cp &opt buf)",
         "Append the UTF-8 bytes of code point `cp` to buffer `buf` (a new buffer by "
         "default) and return it. Code points above 0x10FFFF, negative ones and "
         "surrogates (0xD800 to 0xDFFF), which have no UTF-8 form, are errors.") {
    janet_arity(argc, 1, 2);
    double d = janet_getnumber(argv, 0);
    if (!(d >= 0 && d <= 0x10FFFF) || d != static_cast<double>(static_cast<int32_t>(d)) ||
        (d >= 0xD800 && d <= 0xDFFF))
        janet_panicf("utf8: not a code point: %v", argv[0]);
    JanetBuffer *buf = janet_optbuffer(argv, argc, 1, 4);
    uint8_t bytes[4];
    int n = talvo::utf8_encode(static_cast<uint32_t>(d), bytes);
    janet_buffer_push_bytes(buf, bytes, n);
    return janet_wrap_buffer(buf);
}

TALVO_FN(cfun_spork_utf8_prefix_to_width, "(utf8/prefix->width byte)",
         "The length in bytes (1 to 4) of the UTF-8 sequence that begins with `byte`, "
         "read from its high bits. A byte that cannot begin a sequence gives 1, so a "
         "scan moves on by one byte.") {
    janet_fixarity(argc, 1);
    int32_t b = janet_getinteger(argv, 0);
    if (b < 0 || b > 255)
        janet_panicf("utf8: expected a byte (0 to 255), got %d", b);
    int width = 1;
    if ((b & 0xE0) == 0xC0)
        width = 2;
    else if ((b & 0xF0) == 0xE0)
        width = 3;
    else if ((b & 0xF8) == 0xF0)
        width = 4;
    return janet_wrap_integer(width);
}

extern "C" void janet_module_entry_spork_47_utf8(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("decode-rune", cfun_spork_utf8_decode_rune),
        TALVO_REG("encode-rune", cfun_spork_utf8_encode_rune),
        TALVO_REG("prefix->width", cfun_spork_utf8_prefix_to_width),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "utf8", regs);
}
