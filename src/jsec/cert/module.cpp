// The jsec/cert module: self-signed certificates, parsing, fingerprints and
// chain verification, over OpenSSL. Certificates are read as PEM or DER and
// written as PEM.
#include "jsec/cert/cert.h"

#include <janet.h>

extern "C" void janet_module_entry_jsec_47_cert(JanetTable *env) {
    jsec_cert_register_make(env);
    jsec_cert_register_parse(env);
    jsec_cert_register_verify(env);
}
