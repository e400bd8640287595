// The jsec/ca module: a certificate authority held in memory. It makes its own
// root (or takes an existing CA certificate and key), issues intermediates and
// end-entity certificates with sequential serials, signs requests, keeps a
// revocation list, writes CRLs and answers OCSP requests.
#include "jsec/ca/ca.h"

#include <janet.h>

extern "C" void janet_module_entry_jsec_47_ca(JanetTable *env) {
    janet_register_abstract_type(&talvo::jsec::ca::kCaType);
    jsec_ca_register_make(env);
    jsec_ca_register_state(env);
    jsec_ca_register_crl(env);
    jsec_ca_register_ocsp(env);
}
