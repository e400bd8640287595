// jsec/crypto: base64 of the standard and the URL-safe alphabet.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"

#include "common/base64.h"
#include "common/module.h"

#include <janet.h>

#include <cstdint>

namespace {

using namespace talvo::jsec::crypto;

// --- base64 -------------------------------------------------------------------

constexpr const char *kStd = talvo::base64::kStandard;
constexpr const char *kUrl = talvo::base64::kUrl;

// The caller chooses alphabet and padding together: one input byte becomes 4 characters with
// padding and 2 without.
Janet base64_encode(JanetByteView in, const char *alphabet, bool pad) {
    // This keeps the encoded length within int32_t. INT32_MAX / 4 * 3 is 1610612733, which encodes
    // to 2147483644 characters; one byte more would need another group of 4 and no longer fit.
    if (in.len > INT32_MAX / 4 * 3)
        janet_panic("[CRYPTO:PARAM] data is too long to encode");
    uint8_t *out =
        janet_string_begin(static_cast<int32_t>(talvo::base64::encoded_length(in.len, pad)));
    // The text is written straight into the new string's own memory, so janet_string_end, which
    // computes the hash, has to come after it.
    talvo::base64::encode(in.bytes, in.len, alphabet, pad, out);
    return janet_wrap_string(janet_string_end(out));
}

// Decodes base64 of the given alphabet. Padding, when present, must be what the
// length calls for; without it the length alone says how the data ends. Any other
// character (whitespace included) makes the input invalid.
bool base64_decode(JanetByteView in, const char *alphabet, Janet *out) {
    const talvo::base64::Digits digits(alphabet);
    int32_t len = in.len;
    // Padding is stripped only from a length divisible by 4, so "QQ==" drops to 2 digits and
    // "QUI=" to 3. "QQ=" keeps its '=', which then reaches decode as an ordinary character. A
    // multiple of 4 above zero is at least 4, so looking one character further back stays inside
    // the input.
    if (len % 4 == 0 && len > 0 && in.bytes[len - 1] == '=') {
        len--;
        if (in.bytes[len - 1] == '=')
            len--;
    }
    int64_t n = talvo::base64::decoded_length(len);
    // A negative length marks a digit count that no data encodes to. It has to be caught before
    // the value is used as an allocation size.
    if (n < 0)
        return false;
    uint8_t *bytes = janet_string_begin(static_cast<int32_t>(n));
    // On failure the unfinished string is simply dropped for the garbage collector, and *out is
    // left unset.
    if (!talvo::base64::decode(in.bytes, len, digits, bytes))
        return false;
    *out = janet_wrap_string(janet_string_end(bytes));
    return true;
}

// Turns the false of base64_decode into a raised error, for both alphabets.
Janet base64_decode_arg(const Janet *argv, const char *alphabet) {
    JanetByteView in = talvo::jsec::bytes_arg(argv, 0, kTag, "data");
    Janet out;
    if (!base64_decode(in, alphabet, &out))
        janet_panic("[CRYPTO:PARSE] invalid base64 data");
    return out;
}

TALVO_FN(cfun_jsec_crypto_base64_encode, "(crypto/base64-encode data)",
         "`data` in base64 with the standard alphabet, padded, on one line.") {
    janet_fixarity(argc, 1);
    return base64_encode(talvo::jsec::bytes_arg(argv, 0, kTag, "data"), kStd, true);
}

TALVO_FN(cfun_jsec_crypto_base64_decode, "(crypto/base64-decode data)",
         "The bytes of standard base64 text, as a string. Padding may be left out; any "
         "character outside the alphabet, whitespace included, is an error.") {
    janet_fixarity(argc, 1);
    return base64_decode_arg(argv, kStd);
}

TALVO_FN(cfun_jsec_crypto_base64url_encode, "(crypto/base64url-encode data)",
         "`data` in base64 with the URL-safe alphabet (- and _), without padding.") {
    janet_fixarity(argc, 1);
    return base64_encode(talvo::jsec::bytes_arg(argv, 0, kTag, "data"), kUrl, false);
}

TALVO_FN(cfun_jsec_crypto_base64url_decode, "(crypto/base64url-decode data)",
         "The bytes of URL-safe base64 text, padded or not, as a string.") {
    janet_fixarity(argc, 1);
    return base64_decode_arg(argv, kUrl);
}

} // namespace

void jsec_crypto_register_base64(JanetTable *env) {
    // The JANET_REG_END entry must stay last, because janet_cfuns_ext walks the array until it
    // meets it.
    const JanetRegExt regs[] = {
        TALVO_REG("base64-encode", cfun_jsec_crypto_base64_encode),
        TALVO_REG("base64-decode", cfun_jsec_crypto_base64_decode),
        TALVO_REG("base64url-encode", cfun_jsec_crypto_base64url_encode),
        TALVO_REG("base64url-decode", cfun_jsec_crypto_base64url_decode),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
