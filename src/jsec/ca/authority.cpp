// jsec/ca: the CA object, its serials and its revocation list.
#include "jsec/ca/ca.h"
#include "jsec/ssl_error.h"

#include <janet.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

namespace talvo::jsec::ca {

namespace {

// Holds the state of a certificate authority and the forms its serials take. A Ca owns its OpenSSL
// certificate and key, freed here on collection, while its two arrays belong to Janet and stay
// alive through ca_mark. Serials are brought to one canonical Janet form, so that revoked_entry
// can find them by plain equality. The method table is shared by all threads of the process, and
// both its reader and its writer take methods_lock.
int ca_gc(void *p, size_t) {
    auto *ca = static_cast<Ca *>(p);
    X509_free(ca->cert);
    EVP_PKEY_free(ca->key);
    ca->cert = nullptr;
    ca->key = nullptr;
    return 0;
}

// The collector does not look inside an abstract value by itself: without these marks the arrays
// would be freed while the CA still points to them.
int ca_mark(void *p, size_t) {
    auto *ca = static_cast<Ca *>(p);
    if (ca->issued)
        janet_mark(janet_wrap_array(ca->issued));
    if (ca->revoked)
        janet_mark(janet_wrap_array(ca->revoked));
    return 0;
}

// The methods, added by the binding files as the module registers: the same
// ones whichever thread loads the module first, so a second load adds nothing.
constexpr std::size_t kMaxMethods = 16;
// One slot more than kMaxMethods, for the null entry at which janet_getmethod stops. Static
// storage starts zeroed, so the table is properly ended even before the first add_methods.
JanetMethod methods[kMaxMethods + 1];
std::size_t method_count = 0;
std::mutex methods_lock;

int ca_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    std::lock_guard<std::mutex> hold(methods_lock);
    return janet_getmethod(janet_unwrap_keyword(key), methods, out);
}

} // namespace

const JanetAbstractType kCaType = {"jsec/ca", ca_gc, ca_mark, ca_get, JANET_ATEND_GET};

// Compares by name, so a method already present keeps its first function. Once kMaxMethods are
// held, a new name is dropped silently; raise the limit along with the method list.
void add_methods(std::span<const JanetMethod> more) {
    std::lock_guard<std::mutex> hold(methods_lock);
    for (const JanetMethod &m : more) {
        bool known = false;
        for (std::size_t i = 0; i < method_count; i++)
            known = known || std::strcmp(methods[i].name, m.name) == 0;
        if (!known && method_count < kMaxMethods)
            methods[method_count++] = m;
    }
    // Rewritten under the same lock as the additions, so no lookup sees a table without its end.
    methods[method_count] = {nullptr, nullptr};
}

Ca *ca_arg(const Janet *argv, int32_t n) {
    auto *ca = static_cast<Ca *>(janet_checkabstract(argv[n], &kCaType));
    if (ca == nullptr)
        janet_panicf("[CA:PARAM] expected a jsec/ca, got %t", argv[n]);
    return ca;
}

Janet new_ca(Cert cert, Pkey key, uint64_t serial, bool tracking) {
    auto *ca = static_cast<Ca *>(janet_abstract(&kCaType, sizeof(Ca)));
    // release() hands both pointers to the object, and from here ca_gc is what frees them.
    ca->cert = cert.release();
    ca->key = key.release();
    ca->next_serial = serial;
    ca->crl_number = 1;
    ca->tracking = tracking;
    ca->issued = janet_array(0);
    ca->revoked = janet_array(0);
    return janet_wrap_abstract(ca);
}

// Builds the number from the top bit down: binary 101 goes 1, 2, 5. Zero also comes out as an
// int/s64. A value of 2^63 needs 64 bits and becomes the hex string "8000000000000000".
Janet serial_value(const BIGNUM *bn) {
    if (BN_num_bits(bn) <= 63 && !BN_is_negative(bn)) {
        uint64_t v = 0;
        for (int i = BN_num_bits(bn) - 1; i >= 0; i--)
            v = v * 2 + (BN_is_bit_set(bn, i) ? 1 : 0);
        return janet_wrap_s64(static_cast<int64_t>(v));
    }
    char *hex = BN_bn2hex(bn);
    Janet out = hex ? janet_cstringv(hex) : janet_wrap_nil();
    OPENSSL_free(hex);
    return out;
}

// The u64 case arises after record() has used serial 2^63-1 and stepped next_serial to 2^63.
Janet next_serial_value(const Ca *ca) {
    // Past the last serial (the serials used up) only an int/u64 holds it.
    if (ca->next_serial > kMaxSerial)
        return janet_wrap_u64(ca->next_serial);
    return janet_wrap_s64(static_cast<int64_t>(ca->next_serial));
}

bool serial_integer(Janet v, uint64_t *out) {
    if (janet_checktype(v, JANET_NUMBER)) {
        double d = janet_unwrap_number(v);
        // 2^63 is the first double past the range.
        if (!(d >= 1 && d < 9223372036854775808.0) || d != std::floor(d))
            return false;
        *out = static_cast<uint64_t>(d);
        return true;
    }
    switch (janet_is_int(v)) {
    case JANET_INT_S64: {
        // A negative value is stored in *out as a huge unsigned one, so *out means something only
        // when the result is true.
        int64_t s = *static_cast<const int64_t *>(janet_unwrap_abstract(v));
        *out = static_cast<uint64_t>(s);
        return s >= 1;
    }
    case JANET_INT_U64:
        *out = *static_cast<const uint64_t *>(janet_unwrap_abstract(v));
        return *out >= 1 && *out <= kMaxSerial;
    default:
        return false;
    }
}

uint64_t serial_int_arg(Janet v, const char *what) {
    uint64_t serial = 0;
    if (!serial_integer(v, &serial))
        janet_panicf("[CA:PARAM] %s must be an integer from 1 to 2^63-1, got %v", what, v);
    return serial;
}

// The type decides the base: the number 10 is ten, the string "10" is sixteen. The strings "ff"
// and "00FF" and the number 255 all come back as int/s64 255, which lets them match in
// revoked_entry.
Janet serial_arg(Janet v) {
    if (janet_checktype(v, JANET_NUMBER) || janet_is_int(v) != JANET_INT_NONE)
        return janet_wrap_s64(static_cast<int64_t>(serial_int_arg(v, "serial")));
    if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
        janet_panicf("[CA:PARAM] serial must be an integer or a hex string, got %t", v);
    JanetByteView view;
    janet_bytes_view(v, &view.bytes, &view.len);
    if (view.len == 0 || view.len > 40)
        janet_panicf("[CA:PARAM] serial must be 1 to 40 hex digits, got %v", v);
    // Also stops NUL bytes, signs and spaces, so the C string made below has the full length of
    // the argument.
    for (int32_t i = 0; i < view.len; i++)
        if (!std::isxdigit(view.bytes[i]))
            janet_panicf("[CA:PARAM] serial must be 1 to 40 hex digits, got %v", v);
    char hex[41];
    std::memcpy(hex, view.bytes, static_cast<size_t>(view.len));
    hex[view.len] = '\0';
    BIGNUM *bn = nullptr;
    Janet out = janet_wrap_nil();
    if (BN_hex2bn(&bn, hex) > 0 && !BN_is_zero(bn))
        out = serial_value(bn);
    // Freed, and OpenSSL's error queue emptied, before the raise below, which jumps out of the
    // function.
    BN_free(bn);
    talvo::jsec::ssl_error_clear();
    if (janet_checktype(out, JANET_NIL))
        janet_panicf("[CA:PARAM] serial must be positive, got %v", v);
    return out;
}

// Takes only what serial_value gives: anything that is not an int/s64 is unwrapped as a string
// without a check.
bool serial_bn(Janet serial, Bignum &out) {
    out.reset(BN_new());
    if (!out)
        return false;
    if (janet_is_int(serial) == JANET_INT_S64)
        return BN_set_word(out.get(), static_cast<BN_ULONG>(
                                          *static_cast<const int64_t *>(janet_unwrap_abstract(serial)))) == 1;
    // BN_hex2bn fills a number it is given instead of making one, so `out` remains the owner.
    BIGNUM *bn = out.get();
    return BN_hex2bn(&bn, reinterpret_cast<const char *>(janet_unwrap_string(serial))) > 0;
}

// The index in kReasons is the code, so "superseded" gives 4. The empty slot 7 is skipped, since
// it has no name to compare.
int reason_code(Janet v) {
    if (janet_checktype(v, JANET_NIL))
        return 0;
    if (janet_checktype(v, JANET_KEYWORD))
        for (int i = 0; i < kReasonCount; i++)
            if (kReasons[i] && janet_cstrcmp(janet_unwrap_keyword(v), kReasons[i]) == 0)
                return i;
    janet_panicf("[CA:PARAM] unknown revocation reason: %v", v);
}

// A linear search that compares by value; `serial` must be in the form serial_arg returns, or an
// equal number in another form is missed.
Janet revoked_entry(Ca *ca, Janet serial) {
    for (int32_t i = 0; i < ca->revoked->count; i++) {
        Janet entry = ca->revoked->data[i];
        if (janet_equals(janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("serial")),
                         serial))
            return entry;
    }
    return janet_wrap_nil();
}

int entry_reason(Janet entry) {
    return reason_code(janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("reason")));
}

// Expects :revoked-at to be a plain Janet number; it is unwrapped without a check.
time_t entry_time(Janet entry) {
    return static_cast<time_t>(janet_unwrap_number(
        janet_table_get(janet_unwrap_table(entry), janet_ckeywordv("revoked-at"))));
}

} // namespace talvo::jsec::ca
