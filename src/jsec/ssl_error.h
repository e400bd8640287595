// OpenSSL's error queue as the text of a raised error.
#pragma once

#include "common/error.h"

namespace talvo::jsec {

// Sets err to prefix, ": " and the text of the earliest error on this thread's
// OpenSSL error queue ("unknown error" when the queue is empty), then empties
// the queue so that a later call does not report a stale error. Returns false.
bool ssl_error_text(talvo::ErrorText &err, const char *prefix);

} // namespace talvo::jsec
