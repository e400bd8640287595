// spork/base64: the standard alphabet with "=" padding.
#include "common/base64.h"
#include "common/module.h"

#include <janet.h>

#include <cstdint>

TALVO_FN(cfun_spork_base64_encode, "(base64/encode s)",
         "Encode string `s` as base64 (standard alphabet, \"=\" padding) and return the "
         "encoded string.") {
    janet_fixarity(argc, 1);
    const uint8_t *in = janet_getstring(argv, 0);
    int64_t n = janet_string_length(in);
    int64_t outlen = talvo::base64::encoded_length(n, true);
    if (outlen > INT32_MAX)
        janet_panic("base64: input too large");
    uint8_t *out = janet_string_begin(static_cast<int32_t>(outlen));
    talvo::base64::encode(in, n, talvo::base64::kStandard, true, out);
    return janet_wrap_string(janet_string_end(out));
}

TALVO_FN(cfun_spork_base64_decode, "(base64/decode s)",
         "Decode base64 string `s` (standard alphabet, \"=\" padding) and return the "
         "decoded bytes as a string. The length must be a multiple of 4, and padding "
         "may only end the text.") {
    static const talvo::base64::Digits digits(talvo::base64::kStandard);
    janet_fixarity(argc, 1);
    JanetByteView in = janet_getbytes(argv, 0);
    int32_t n = in.len;
    if (n % 4 != 0)
        janet_panicf("Wrong length: %d", n);
    int32_t pad = 0;
    if (n > 0 && in.bytes[n - 1] == '=')
        pad = (n > 1 && in.bytes[n - 2] == '=') ? 2 : 1;
    // Checked in full before anything is allocated, so bad input costs nothing.
    for (int32_t i = 0; i < n - pad; i++) {
        if (digits.value[in.bytes[i]] < 0)
            janet_panicf("Wrong character: %c", static_cast<int>(in.bytes[i]));
    }
    uint8_t *out = janet_string_begin(static_cast<int32_t>(talvo::base64::decoded_length(n - pad)));
    talvo::base64::decode(in.bytes, n - pad, digits, out);
    return janet_wrap_string(janet_string_end(out));
}

extern "C" void janet_module_entry_spork_47_base64(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("encode", cfun_spork_base64_encode),
        TALVO_REG("decode", cfun_spork_base64_decode),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "base64", regs);
}
