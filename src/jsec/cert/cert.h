// What the binding files of jsec/cert share: the module's tag and name, reading
// a certificate, and the registration call of each file, which the module's
// entry (module.cpp) makes in the order listed here.
#pragma once

#include "common/error.h"
#include "jsec/args.h"
#include "jsec/material.h"

#include <janet.h>

namespace talvo::jsec::cert {

inline constexpr const char *kTag = "CERT";
inline constexpr const char *kModule = "jsec/cert";

inline Bytes data_arg(const Janet *argv, int32_t n, const char *what) {
    return bytes_of(bytes_arg(argv, n, kTag, what));
}

inline bool load(Bytes in, Cert &out, ErrorText &err) {
    return load_cert(in, out, err, kTag);
}

inline void put(JanetTable *t, const char *key, Janet value) {
    janet_table_put(t, janet_ckeywordv(key), value);
}

} // namespace talvo::jsec::cert

// The registrations of the module's files.
void jsec_cert_register_make(JanetTable *env);
void jsec_cert_register_parse(JanetTable *env);
void jsec_cert_register_verify(JanetTable *env);
