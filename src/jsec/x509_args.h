// Reading the X.509 options of the jsec modules: subject alternative names and
// subject fields, checked by the engine (x509_util.h) and raised here as
// "[<TAG>:PARAM] ..." argument errors, so call them before holding anything.
#pragma once

#include "jsec/x509_util.h"

#include <janet.h>

namespace talvo::jsec {

// A subject alternative name list as check_san_list takes it.
inline void check_san_arg(Janet value, const char *tag, bool bare = false) {
    SanCheck c = check_san_list(value, bare);
    switch (c.problem) {
    case SanProblem::none:
        return;
    case SanProblem::not_a_list:
        janet_panicf("[%s:PARAM] san must be an array of strings such as \"DNS:example.com\", "
                     "got %t",
                     tag, c.item);
    case SanProblem::bad_entry:
        janet_panicf("[%s:PARAM] san entry must be DNS:, IP:, EMAIL: or URI: and a value, got %v",
                     tag, c.item);
    case SanProblem::bad_address:
        janet_panicf("[%s:PARAM] san entry is not an IP address: %v", tag, c.item);
    case SanProblem::not_printable:
        janet_panicf("[%s:PARAM] san entry must be printable ASCII without spaces, got %v", tag,
                     c.item);
    }
}

// A subject field option: nil, or a non-empty string without NUL bytes.
inline void check_name_arg(Janet value, const char *tag, const char *what) {
    if (!name_value_ok(value))
        janet_panicf("[%s:PARAM] %s must be a non-empty string without NUL bytes", tag, what);
}

} // namespace talvo::jsec
