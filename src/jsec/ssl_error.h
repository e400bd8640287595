// OpenSSL's error queue as the text of a jsec error.
#pragma once

#include "common/error.h"

namespace talvo::jsec {

// Sets err to "<prefix>: <reason>", the reason being that of the oldest error on
// this thread's OpenSSL error queue ("unknown error" when the queue is empty),
// empties the queue and returns false, so a helper can end with
// `return ssl_error_text(err, "[CRYPTO:SSL] signing failed");`.
bool ssl_error_text(ErrorText &err, const char *prefix);

// Raises that same text at once, for a binding that holds nothing when OpenSSL fails.
[[noreturn]] void raise_ssl_error(const char *prefix);

// Empties the error queue after an expected failure (a signature that does not
// verify, a format that was tried and did not fit), so that it is not reported
// by a later, unrelated error.
void ssl_error_clear();

} // namespace talvo::jsec
