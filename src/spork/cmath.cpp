// spork/cmath: modular arithmetic on 64-bit integers without overflow.
//
// Arguments are numbers (integers) or int/s64 and int/u64 boxes; results take the
// type of the modulus, so a u64 modulus gives u64 results. Products are formed in
// 128 bits.
#include "common/module.h"

#include <janet.h>

#include <cmath>
#include <cstdint>

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// An integer argument, in 128 bits.
i128 get_int(const Janet *argv, int32_t n) {
    Janet x = argv[n];
    switch (janet_is_int(x)) {
    case JANET_INT_S64:
        return janet_unwrap_s64(x);
    case JANET_INT_U64:
        return static_cast<i128>(janet_unwrap_u64(x));
    default:
        break;
    }
    if (!janet_checktype(x, JANET_NUMBER))
        janet_panicf("cmath: expected an integer, int/s64 or int/u64, got %v", x);
    double d = janet_unwrap_number(x);
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d))
        janet_panicf("cmath: expected an integer, got %v", x);
    return static_cast<i128>(static_cast<int64_t>(d));
}

// The modulus: a positive integer.
uint64_t get_modulus(const Janet *argv, int32_t n) {
    i128 m = get_int(argv, n);
    if (m <= 0)
        janet_panicf("cmath: modulus must be positive, got %v", argv[n]);
    return static_cast<uint64_t>(m);
}

uint64_t reduce(i128 a, uint64_t m) {
    i128 r = a % static_cast<i128>(m);
    if (r < 0)
        r += m;
    return static_cast<uint64_t>(r);
}

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) {
    return static_cast<uint64_t>(static_cast<u128>(a) * b % m);
}

uint64_t powmod(uint64_t base, u128 exp, uint64_t m) {
    uint64_t result = 1 % m;
    base %= m;
    while (exp > 0) {
        if (exp & 1)
            result = mulmod(result, base, m);
        base = mulmod(base, base, m);
        exp >>= 1;
    }
    return result;
}

// The inverse of a modulo m, or false when a and m share a factor.
bool invmod(uint64_t a, uint64_t m, uint64_t *out) {
    i128 r0 = m, r1 = a % m, t0 = 0, t1 = 1;
    while (r1 != 0) {
        i128 q = r0 / r1;
        i128 r2 = r0 - q * r1;
        r0 = r1;
        r1 = r2;
        i128 t2 = t0 - q * t1;
        t0 = t1;
        t1 = t2;
    }
    if (r0 != 1)
        return m == 1 ? (*out = 0, true) : false;
    *out = reduce(t0, m);
    return true;
}

// A result in the type of the modulus argument.
Janet wrap_like(Janet modulus, uint64_t v) {
    switch (janet_is_int(modulus)) {
    case JANET_INT_S64:
        return janet_wrap_s64(static_cast<int64_t>(v));
    case JANET_INT_U64:
        return janet_wrap_u64(v);
    default:
        return janet_wrap_number(static_cast<double>(v));
    }
}

} // namespace

TALVO_FN(cfun_spork_cmath_jacobi, "(cmath/jacobi a m)",
         "The Jacobi symbol (a/m), -1, 0 or 1, for an odd positive `m`.") {
    janet_fixarity(argc, 2);
    i128 a0 = get_int(argv, 0);
    uint64_t m = get_modulus(argv, 1);
    if ((m & 1) == 0)
        janet_panicf("cmath: jacobi needs an odd modulus, got %v", argv[1]);
    uint64_t a = reduce(a0, m), n = m;
    int result = 1;
    while (a != 0) {
        while ((a & 1) == 0) {
            a >>= 1;
            uint64_t r = n & 7;
            if (r == 3 || r == 5)
                result = -result;
        }
        uint64_t t = a;
        a = n;
        n = t;
        if ((a & 3) == 3 && (n & 3) == 3)
            result = -result;
        a %= n;
    }
    return janet_wrap_integer(n == 1 ? result : 0);
}

TALVO_FN(cfun_spork_cmath_invmod, "(cmath/invmod a m)",
         "The inverse of `a` modulo `m`, in the type of `m`, or NaN when there is none "
         "(when `a` and `m` share a factor).") {
    janet_fixarity(argc, 2);
    i128 a = get_int(argv, 0);
    uint64_t m = get_modulus(argv, 1);
    uint64_t inv = 0;
    if (!invmod(reduce(a, m), m, &inv))
        return janet_wrap_number(NAN);
    return wrap_like(argv[1], inv);
}

TALVO_FN(cfun_spork_cmath_mulmod, "(cmath/mulmod a b m)",
         "`a` times `b` modulo `m`, in the type of `m`, computed without overflow.") {
    janet_fixarity(argc, 3);
    i128 a = get_int(argv, 0);
    i128 b = get_int(argv, 1);
    uint64_t m = get_modulus(argv, 2);
    return wrap_like(argv[2], mulmod(reduce(a, m), reduce(b, m), m));
}

TALVO_FN(cfun_spork_cmath_powmod, "(cmath/powmod a b m)",
         "`a` to the power `b` modulo `m`, in the type of `m`. A negative `b` raises the "
         "inverse of `a`, and gives NaN when `a` has no inverse.") {
    janet_fixarity(argc, 3);
    i128 a = get_int(argv, 0);
    i128 b = get_int(argv, 1);
    uint64_t m = get_modulus(argv, 2);
    uint64_t base = reduce(a, m);
    if (b < 0) {
        if (!invmod(base, m, &base))
            return janet_wrap_number(NAN);
        b = -b;
    }
    return wrap_like(argv[2], powmod(base, static_cast<u128>(b), m));
}

extern "C" void janet_module_entry_spork_47_cmath(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("jacobi", cfun_spork_cmath_jacobi),
        TALVO_REG("invmod", cfun_spork_cmath_invmod),
        TALVO_REG("mulmod", cfun_spork_cmath_mulmod),
        TALVO_REG("powmod", cfun_spork_cmath_powmod),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "cmath", regs);
}
