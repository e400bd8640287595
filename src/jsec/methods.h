// The get and next hooks of an abstract type whose keys are its methods.
#pragma once

#include <janet.h>

namespace talvo::jsec {

template <const JanetMethod *Methods> int method_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), Methods, out);
}

template <const JanetMethod *Methods> Janet method_next(void *, Janet key) {
    return janet_nextmethod(Methods, key);
}

} // namespace talvo::jsec
