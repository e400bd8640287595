#include "jsec/ssl_error.h"

#include <openssl/err.h>

namespace talvo::jsec {

bool ssl_error_text(talvo::ErrorText &err, const char *prefix) {
    unsigned long code = ERR_get_error();
    char text[256];
    if (code == 0) {
        std::snprintf(text, sizeof text, "unknown error");
    } else {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return err.set("%s: %s", prefix, text);
}

} // namespace talvo::jsec
