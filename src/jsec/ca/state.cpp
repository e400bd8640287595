// jsec/ca: what a CA holds: its certificate, its next serial and what it issued.
#include "jsec/ca/ca.h"
#include "jsec/ssl_error.h"

#include "common/module.h"

#include <janet.h>

namespace {

using talvo::ErrorText;
using namespace talvo::jsec::ca;

TALVO_FN(cfun_jsec_ca_get_cert, "(ca/get-cert ca)", "The CA's own certificate, as PEM.") {
    janet_fixarity(argc, 1);
    Ca *ca = ca_arg(argv, 0);
    ErrorText err;
    Janet out;
    if (!talvo::jsec::cert_pem(ca->cert, &out, err, kTag))
        talvo::raise(err);
    return out;
}

// The value goes out as an int/s64 because a plain Janet number is a double, exact only up to
// 2^53, while a serial may be as large as 2^63-1.
TALVO_FN(cfun_jsec_ca_get_serial, "(ca/get-serial ca)",
         "The serial the CA gives the next certificate it issues, as an int/s64.") {
    janet_fixarity(argc, 1);
    return next_serial_value(ca_arg(argv, 0));
}

TALVO_FN(cfun_jsec_ca_set_serial, "(ca/set-serial ca n)",
         "Sets the serial of the next certificate issued (1 to 2^63-1, a number or an "
         "int/s64). Serials must not be used twice: move it forward only.") {
    janet_fixarity(argc, 2);
    Ca *ca = ca_arg(argv, 0);
    // The argument is converted before the field is written, so one that is refused leaves the old
    // serial in place. The new value isn't compared with the old one; keeping serials unique is up
    // to the caller.
    ca->next_serial = serial_int_arg(argv[1], "serial");
    return janet_wrap_nil();
}

TALVO_FN(cfun_jsec_ca_is_tracking, "(ca/is-tracking ca)",
         "Whether the CA keeps the certificates it issues (:track-issued).") {
    janet_fixarity(argc, 1);
    return janet_wrap_boolean(ca_arg(argv, 0)->tracking);
}

TALVO_FN(cfun_jsec_ca_get_issued, "(ca/get-issued ca)",
         "The certificates issued so far as an array of PEM texts, oldest first; nil "
         "unless the CA tracks them.") {
    janet_fixarity(argc, 1);
    Ca *ca = ca_arg(argv, 0);
    // Nil rather than an empty array, so that a caller can tell a CA that doesn't track from one
    // that has issued nothing yet.
    if (!ca->tracking)
        return janet_wrap_nil();
    // A new array on each call, so changing it doesn't touch the CA's own list. Each entry of that
    // list is unwrapped without a type check: whatever adds to it must store tables with the PEM
    // text under :cert.
    JanetArray *out = janet_array(ca->issued->count);
    for (int32_t i = 0; i < ca->issued->count; i++)
        janet_array_push(out, janet_table_get(janet_unwrap_table(ca->issued->data[i]),
                                              janet_ckeywordv("cert")));
    return janet_wrap_array(out);
}

// The same functions under the same names as in the registration below; a new function belongs in
// both lists.
const JanetMethod kMethods[] = {
    {"get-cert", cfun_jsec_ca_get_cert},
    {"get-serial", cfun_jsec_ca_get_serial},
    {"set-serial", cfun_jsec_ca_set_serial},
    {"is-tracking", cfun_jsec_ca_is_tracking},
    {"get-issued", cfun_jsec_ca_get_issued},
};

} // namespace

void jsec_ca_register_state(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("get-cert", cfun_jsec_ca_get_cert),
        TALVO_REG("get-serial", cfun_jsec_ca_get_serial),
        TALVO_REG("set-serial", cfun_jsec_ca_set_serial),
        TALVO_REG("is-tracking", cfun_jsec_ca_is_tracking),
        TALVO_REG("get-issued", cfun_jsec_ca_get_issued),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
    add_methods(kMethods);
}
