// spork/cmath: modular arithmetic on 64-bit integers without overflow.
//
// Arguments are numbers (integers) or int/s64 and int/u64 boxes; results take the
// type of the modulus, so a u64 modulus gives u64 results. Products are formed in
// 128 bits.
//
// Results follow Janet's `mod`: a negative modulus gives results in (m, 0], and a
// modulus of 0 leaves the plain product or power, which must then fit 64 bits.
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

// The modulus argument: its size |m| and whether it is negative.
struct Modulus {
    uint64_t n;
    bool negative;
};

Modulus get_modulus(const Janet *argv, int32_t n) {
    i128 m = get_int(argv, n);
    return m < 0 ? Modulus{static_cast<uint64_t>(-m), true}
                 : Modulus{static_cast<uint64_t>(m), false};
}

// r in [0, |m|) moved to Janet's `mod` range for the sign of m.
i128 signed_result(uint64_t r, Modulus m) {
    return m.negative && r != 0 ? static_cast<i128>(r) - static_cast<i128>(m.n)
                                : static_cast<i128>(r);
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

// Whether v fits the type of the modulus argument.
bool fits_like(Janet modulus, i128 v) {
    if (janet_is_int(modulus) == JANET_INT_U64)
        return v >= 0 && v <= static_cast<i128>(UINT64_MAX);
    return v >= INT64_MIN && v <= INT64_MAX;
}

// A result in the type of the modulus argument; v fits it (fits_like).
Janet wrap_like(Janet modulus, i128 v) {
    switch (janet_is_int(modulus)) {
    case JANET_INT_S64:
        return janet_wrap_s64(static_cast<int64_t>(v));
    case JANET_INT_U64:
        return janet_wrap_u64(static_cast<uint64_t>(v));
    default:
        return janet_wrap_number(static_cast<double>(static_cast<int64_t>(v)));
    }
}

// The exact product of a and b when a modulus of 0 asks for it, or false when it
// does not fit the modulus's type.
bool plain_product(i128 a, i128 b, Janet modulus, i128 *out) {
    return !__builtin_mul_overflow(a, b, out) && fits_like(modulus, *out);
}

// The exact power base^exp (exp >= 0), or false when it does not fit.
bool plain_power(i128 base, i128 exp, Janet modulus, i128 *out) {
    i128 result = 1;
    while (exp > 0) {
        if ((exp & 1) && !plain_product(result, base, modulus, &result))
            return false;
        exp >>= 1;
        // The last squaring is not needed, and may not fit.
        if (exp > 0 && !plain_product(base, base, modulus, &base))
            return false;
    }
    *out = result;
    return true;
}

} // namespace

TALVO_FN(cfun_spork_cmath_jacobi, "(cmath/jacobi a m)",
         "The Jacobi symbol (a/m), -1, 0 or 1, for an odd positive `m`.") {
    janet_fixarity(argc, 2);
    i128 a0 = get_int(argv, 0);
    Modulus mod = get_modulus(argv, 1);
    // The symbol is defined for odd positive moduli only.
    if (mod.negative || mod.n == 0)
        janet_panicf("cmath: jacobi needs a positive modulus, got %v", argv[1]);
    uint64_t m = mod.n;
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
         "(when `a` and `m` share a factor). A negative `m` gives a result in (m, 0], as "
         "`mod` does; modulo 0 only 1 and -1 have inverses.") {
    janet_fixarity(argc, 2);
    i128 a = get_int(argv, 0);
    Modulus m = get_modulus(argv, 1);
    if (m.n == 0)
        return a == 1 || a == -1 ? wrap_like(argv[1], a) : janet_wrap_number(NAN);
    uint64_t inv = 0;
    if (!invmod(reduce(a, m.n), m.n, &inv))
        return janet_wrap_number(NAN);
    return wrap_like(argv[1], signed_result(inv, m));
}

TALVO_FN(cfun_spork_cmath_mulmod, "(cmath/mulmod a b m)",
         "`a` times `b` modulo `m`, in the type of `m`, computed without overflow. A "
         "negative `m` gives a result in (m, 0], as `mod` does; an `m` of 0 gives the "
         "product itself, which must fit 64 bits.") {
    janet_fixarity(argc, 3);
    i128 a = get_int(argv, 0);
    i128 b = get_int(argv, 1);
    Modulus m = get_modulus(argv, 2);
    if (m.n == 0) {
        i128 p = 0;
        if (!plain_product(a, b, argv[2], &p))
            janet_panic("cmath: the product does not fit 64 bits");
        return wrap_like(argv[2], p);
    }
    return wrap_like(argv[2], signed_result(mulmod(reduce(a, m.n), reduce(b, m.n), m.n), m));
}

TALVO_FN(cfun_spork_cmath_powmod, "(cmath/powmod a b m)",
         "`a` to the power `b` modulo `m`, in the type of `m`. A negative `b` raises the "
         "inverse of `a`, and gives NaN when `a` has no inverse. A negative `m` gives a "
         "result in (m, 0], as `mod` does; an `m` of 0 gives the power itself, which "
         "must fit 64 bits.") {
    janet_fixarity(argc, 3);
    i128 a = get_int(argv, 0);
    i128 b = get_int(argv, 1);
    Modulus m = get_modulus(argv, 2);
    if (m.n == 0) {
        if (b < 0) {
            if (a != 1 && a != -1)
                return janet_wrap_number(NAN);
            b = -b;
        }
        i128 p = 0;
        if (!plain_power(a, b, argv[2], &p))
            janet_panic("cmath: the power does not fit 64 bits");
        return wrap_like(argv[2], p);
    }
    uint64_t base = reduce(a, m.n);
    if (b < 0) {
        if (!invmod(base, m.n, &base))
            return janet_wrap_number(NAN);
        b = -b;
    }
    return wrap_like(argv[2], signed_result(powmod(base, static_cast<u128>(b), m.n), m));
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
