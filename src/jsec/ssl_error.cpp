/*
 * Turns the oldest queued OpenSSL error into message text and empties the queue, either filling an
 * ErrorText or raising it.
 */
#include "jsec/ssl_error.h"

#include <openssl/err.h>

namespace talvo::jsec {

bool ssl_error_text(ErrorText &err, const char *prefix) {
    unsigned long code = ERR_get_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    char fallback[64];
    if (reason == nullptr) {
        if (code == 0) {
            reason = "unknown error";
        } else {
            // A code without a reason string is given as OpenSSL's generic text, cut to this
            // buffer.
            ERR_error_string_n(code, fallback, sizeof fallback);
            reason = fallback;
        }
    }
    err.set("%s: %s", prefix, reason);
    ERR_clear_error();
    return false;
}

void raise_ssl_error(const char *prefix) {
    ErrorText err;
    ssl_error_text(err, prefix);
    raise(err);
}

void ssl_error_clear() {
    ERR_clear_error();
}

} // namespace talvo::jsec
