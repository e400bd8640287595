// jsec/crypto: EC point arithmetic.
#include "jsec/crypto/crypto.h"
#include "jsec/ssl_error.h"
#include "jsec/x509_util.h"

#include "common/module.h"

#include <janet.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using talvo::ErrorText;
using talvo::jsec::Bytes;
using talvo::jsec::ssl_error_text;
using namespace talvo::jsec::crypto;

// --- EC point arithmetic ---------------------------------------------------------

using Group = std::unique_ptr<EC_GROUP, talvo::jsec::Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, talvo::jsec::Deleter<EC_POINT_free>>;
using BnCtx = std::unique_ptr<BN_CTX, talvo::jsec::Deleter<BN_CTX_free>>;
using SecretBn = std::unique_ptr<BIGNUM, talvo::jsec::Deleter<BN_clear_free>>;
using talvo::jsec::Bignum;

// A curve given as :p-256, :p-384, :p-521 or :secp256k1, or by an OpenSSL name
// (prime256v1, secp384r1, P-256 ...) as a keyword or string.
int curve_arg(const Janet *argv, int32_t n) {
    // Raises directly, so callers use it before they hold any OpenSSL object: the jump would skip
    // the destructors.
    if (!janet_checktypes(argv[n], JANET_TFLAG_KEYWORD | JANET_TFLAG_STRING))
        janet_panicf("[CRYPTO:PARAM] curve must be a keyword or a string, got %t", argv[n]);
    // Keywords and strings have the same layout in Janet, so one unwrap serves both.
    const char *name = reinterpret_cast<const char *>(janet_unwrap_string(argv[n]));
    std::string_view v(name);
    // The three lower-case names are matched by hand. Others go to OpenSSL, first as a NIST name
    // such as P-256, then as a short name, which is how secp256k1 is found. That lookup is made
    // only if the text has no zero byte inside, where a C string would end early.
    int nid = NID_undef;
    if (v == "p-256")
        nid = NID_X9_62_prime256v1;
    else if (v == "p-384")
        nid = NID_secp384r1;
    else if (v == "p-521")
        nid = NID_secp521r1;
    else if (std::strlen(name) ==
             static_cast<size_t>(janet_string_length(janet_unwrap_string(argv[n]))))
        nid = EC_curve_nist2nid(name) != NID_undef ? EC_curve_nist2nid(name) : OBJ_sn2nid(name);
    // OpenSSL's short names cover more than curves: SHA256 has a number too and passes this test.
    // open_curve then refuses it, as no group can be made from it.
    if (nid == NID_undef) {
        talvo::jsec::ssl_error_clear();
        janet_panicf("[CRYPTO:CONFIG] unknown curve: %v", argv[n]);
    }
    return nid;
}

// What every operation on a curve needs: the group, scratch space for big-number work, and two
// byte widths. Coordinates are written with field_bytes and scalars with order_bytes. The two can
// differ: secp160r1 has a 160-bit field, 20 bytes, but a 161-bit order, 21 bytes.
struct Curve {
    Group group;
    BnCtx ctx;
    int field_bytes = 0;
    int order_bytes = 0;
};

// Must succeed before any other helper uses the Curve, since they take its group and ctx without
// testing them.
bool open_curve(int nid, Curve &c, ErrorText &err) {
    c.group.reset(EC_GROUP_new_by_curve_name(nid));
    c.ctx.reset(BN_CTX_new());
    if (!c.group || !c.ctx) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:CONFIG] unknown curve");
    }
    // Bits rounded up to whole bytes: for P-521, (521 + 7) / 8 = 66, where plain division would
    // give 65 and lose the top bit.
    c.field_bytes = (EC_GROUP_get_degree(c.group.get()) + 7) / 8;
    c.order_bytes = (EC_GROUP_order_bits(c.group.get()) + 7) / 8;
    return true;
}

// A point given as {:x bytes :y bytes}, big-endian. Checked beforehand.
void check_point_arg(Janet value, const char *what) {
    // Raises on a bad shape, so that read_point and bn_of can later read the value without testing
    // it again. Whether the point lies on the curve is left to read_point.
    const JanetKV *kvs = nullptr;
    int32_t len = 0, cap = 0;
    if (!janet_dictionary_view(value, &kvs, &len, &cap))
        janet_panicf("[CRYPTO:PARAM] %s must be a table {:x bytes :y bytes}, got %t", what, value);
    for (const char *k : {"x", "y"}) {
        // A missing coordinate comes back as nil and fails the type test like any other wrong
        // value.
        Janet v = janet_dictionary_get(kvs, cap, janet_ckeywordv(k));
        if (!janet_checktypes(v, JANET_TFLAG_STRING | JANET_TFLAG_BUFFER))
            janet_panicf("[CRYPTO:PARAM] %s must have :%s as bytes", what, k);
    }
}

// Reads the bytes as an unsigned big-endian number, so leading zeros do not matter and empty bytes
// give 0. The value must be a string or buffer already checked, as the result of janet_bytes_view
// is ignored. A null result means that memory ran out.
Bignum bn_of(Janet bytes) {
    JanetByteView v;
    janet_bytes_view(bytes, &v.bytes, &v.len);
    return Bignum(BN_bin2bn(v.bytes, v.len, nullptr));
}

// Needs an open curve and a value that passed check_point_arg. On failure `out` may hold a point
// without valid coordinates, so callers stop there.
bool read_point(Curve &c, Janet value, Point &out, ErrorText &err) {
    const JanetKV *kvs = nullptr;
    int32_t len = 0, cap = 0;
    janet_dictionary_view(value, &kvs, &len, &cap);
    Bignum x = bn_of(janet_dictionary_get(kvs, cap, janet_ckeywordv("x")));
    Bignum y = bn_of(janet_dictionary_get(kvs, cap, janet_ckeywordv("y")));
    out.reset(EC_POINT_new(c.group.get()));
    if (!x || !y || !out)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    // Setting the coordinates checks that the point is on the curve: arithmetic
    // on a point off it can leak a secret scalar.
    if (EC_POINT_set_affine_coordinates(c.group.get(), out.get(), x.get(), y.get(), c.ctx.get()) !=
        1) {
        // The reason is reported in our own words, so OpenSSL's entry is dropped rather than left
        // for a later error to show.
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:PARAM] point is not on the curve");
    }
    return true;
}

// Writes exactly `width` bytes, with zeros in front: the number 1 at width 32 becomes 31 zero
// bytes and then 01. Without the padding, about one coordinate in 256 would come out shorter. The
// number must fit: coordinates go with field_bytes, scalars below the order with order_bytes.
Janet padded(const BIGNUM *bn, int width) {
    uint8_t *s = janet_string_begin(width);
    BN_bn2binpad(bn, s, width);
    return janet_wrap_string(janet_string_end(s));
}

// The common last step of multiplication, addition and decoding, and so the one place where a
// result at infinity is turned into an error.
bool point_table(Curve &c, const EC_POINT *p, Janet *out, ErrorText &err) {
    if (EC_POINT_is_at_infinity(c.group.get(), p) == 1)
        return err.set("[CRYPTO:PARAM] the point at infinity has no coordinates");
    Bignum x(BN_new()), y(BN_new());
    if (!x || !y ||
        EC_POINT_get_affine_coordinates(c.group.get(), p, x.get(), y.get(), c.ctx.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] could not read point");
    JanetTable *t = janet_table(2);
    janet_table_put(t, janet_ckeywordv("x"), padded(x.get(), c.field_bytes));
    janet_table_put(t, janet_ckeywordv("y"), padded(y.get(), c.field_bytes));
    *out = janet_wrap_table(t);
    return true;
}

bool ec_scalar(int nid, Janet *out, ErrorText &err) {
    Curve c;
    if (!open_curve(nid, c, err))
        return false;
    // Comes from OpenSSL's secure heap where one is set up, and SecretBn wipes the number when it
    // is freed.
    SecretBn k(BN_secure_new());
    const BIGNUM *order = EC_GROUP_get0_order(c.group.get());
    // A scalar in [1, order - 1].
    do {
        // The range call gives 0 to order - 1, so only 0 has to be drawn again; for real curve
        // orders that practically never happens. The allocation is tested here too, before k is
        // first used.
        if (!k || BN_priv_rand_range(k.get(), order) != 1)
            return ssl_error_text(err, "[CRYPTO:SSL] random scalar failed");
    } while (BN_is_zero(k.get()));
    *out = padded(k.get(), c.order_bytes);
    return true;
}

// The scalar is not limited to the order: with the generator, order + 1 gives the same point as 1.
// A scalar of 0 or a multiple of the order leads to infinity, which point_table refuses.
bool ec_mul(int nid, Bytes scalar, Janet point, Janet *out, ErrorText &err) {
    Curve c;
    if (!open_curve(nid, c, err))
        return false;
    SecretBn k(BN_secure_new());
    // Reads into the number already allocated instead of a new one, so the secret lands where it
    // will be wiped.
    if (!k || !BN_bin2bn(scalar.data, static_cast<int>(scalar.size), k.get()))
        return err.set("[CRYPTO:RESOURCE] out of memory");
    Point p, r(EC_POINT_new(c.group.get()));
    if (!r)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    // With nil, p stays null, and that is what selects the generator below. A given point must
    // pass the curve check before the scalar touches it.
    if (!janet_checktype(point, JANET_NIL) && !read_point(c, point, p, err))
        return false;
    // EC_POINT_mul adds two products, generator times its third argument and point times its
    // fifth. Each branch fills one product and leaves the other null, so the scalar's position
    // decides which point it multiplies.
    int ok = p ? EC_POINT_mul(c.group.get(), r.get(), nullptr, p.get(), k.get(), c.ctx.get())
               : EC_POINT_mul(c.group.get(), r.get(), k.get(), nullptr, nullptr, c.ctx.get());
    if (ok != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] point multiplication failed");
    return point_table(c, r.get(), out, err);
}

bool ec_add(int nid, Janet a, Janet b, Janet *out, ErrorText &err) {
    Curve c;
    Point p, q;
    // The order matters: read_point uses the group that open_curve makes, and || stops at the
    // first failure, whose message is kept.
    if (!open_curve(nid, c, err) || !read_point(c, a, p, err) || !read_point(c, b, q, err))
        return false;
    Point r(EC_POINT_new(c.group.get()));
    // Equal points are allowed and are doubled. A point and its negative sum to infinity, which
    // point_table reports as an error.
    if (!r || EC_POINT_add(c.group.get(), r.get(), p.get(), q.get(), c.ctx.get()) != 1)
        return ssl_error_text(err, "[CRYPTO:SSL] point addition failed");
    return point_table(c, r.get(), out, err);
}

bool ec_to_bytes(int nid, Janet point, bool compressed, Janet *out, ErrorText &err) {
    Curve c;
    Point p;
    if (!open_curve(nid, c, err) || !read_point(c, point, p, err))
        return false;
    point_conversion_form_t form =
        compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    // A call without a buffer only returns the length needed. On P-256 that is 1 + 32 + 32 = 65
    // bytes, or 1 + 32 = 33 compressed.
    size_t n = EC_POINT_point2oct(c.group.get(), p.get(), form, nullptr, 0, c.ctx.get());
    std::vector<unsigned char> buf(n);
    // A length of 0 means the first call failed and must be caught before the second, which has to
    // write exactly the length announced.
    if (n == 0 || EC_POINT_point2oct(c.group.get(), p.get(), form, buf.data(), n, c.ctx.get()) != n)
        return ssl_error_text(err, "[CRYPTO:SSL] could not encode point");
    *out = janet_stringv(buf.data(), static_cast<int32_t>(n));
    return true;
}

bool ec_from_bytes(int nid, Bytes in, Janet *out, ErrorText &err) {
    Curve c;
    if (!open_curve(nid, c, err))
        return false;
    Point p(EC_POINT_new(c.group.get()));
    if (!p)
        return err.set("[CRYPTO:RESOURCE] out of memory");
    // Decoding also checks that the point is on the curve. A single zero byte is the valid
    // encoding of infinity: it passes here and is refused by point_table.
    if (EC_POINT_oct2point(c.group.get(), p.get(), in.data, in.size, c.ctx.get()) != 1) {
        talvo::jsec::ssl_error_clear();
        return err.set("[CRYPTO:PARAM] bytes are not a point on the curve");
    }
    return point_table(c, p.get(), out, err);
}

TALVO_FN(cfun_jsec_crypto_ec_generate_scalar, "(crypto/ec-generate-scalar curve)",
         "A random scalar from 1 to the curve's order minus 1, as big-endian bytes as long as "
         "the order. `curve` is :p-256, :p-384, :p-521 or :secp256k1, or an OpenSSL curve "
         "name.") {
    janet_fixarity(argc, 1);
    int nid = curve_arg(argv, 0);
    return talvo::result_or_raise(ec_scalar, nid);
}

TALVO_FN(cfun_jsec_crypto_ec_point_mul, "(crypto/ec-point-mul curve scalar &opt point)",
         "`scalar` (big-endian bytes) times `point` ({:x bytes :y bytes}, the curve's "
         "generator when nil), as a table {:x :y} of big-endian coordinates as long as the "
         "field. Points off the curve and a result at infinity are errors.") {
    janet_arity(argc, 2, 3);
    int nid = curve_arg(argv, 0);
    Bytes scalar = data_arg(argv, 1, "scalar");
    // Leaving the point out and passing nil mean the same: multiply the generator.
    Janet point = argc > 2 ? argv[2] : janet_wrap_nil();
    if (!janet_checktype(point, JANET_NIL))
        check_point_arg(point, "point");
    return talvo::result_or_raise(ec_mul, nid, scalar, point);
}

TALVO_FN(cfun_jsec_crypto_ec_point_add, "(crypto/ec-point-add curve p1 p2)",
         "The sum of two points of the curve, as a table {:x :y}.") {
    janet_fixarity(argc, 3);
    int nid = curve_arg(argv, 0);
    check_point_arg(argv[1], "p1");
    check_point_arg(argv[2], "p2");
    return talvo::result_or_raise(ec_add, nid, argv[1], argv[2]);
}

TALVO_FN(cfun_jsec_crypto_ec_point_to_bytes, "(crypto/ec-point-to-bytes curve point &opt opts)",
         "A point in SEC1 encoding: uncompressed (04 x y), or compressed (02 or 03 and x) "
         "with :compressed true in `opts`.") {
    janet_arity(argc, 2, 3);
    int nid = curve_arg(argv, 0);
    check_point_arg(argv[1], "point");
    constexpr const char *kKeys[] = {"compressed"};
    Janet opt[1];
    talvo::jsec::options_arg(argc, argv, 2, kTag, kModule, kKeys, opt);
    // Only nil and false are false in Janet, so a :compressed of 0 still asks for the compressed
    // form.
    return talvo::result_or_raise(ec_to_bytes, nid, argv[1], janet_truthy(opt[0]));
}

TALVO_FN(cfun_jsec_crypto_ec_point_from_bytes, "(crypto/ec-point-from-bytes curve bytes)",
         "The point of a SEC1 encoding (compressed or not), as a table {:x :y}; bytes that "
         "are no point of the curve are an error.") {
    janet_fixarity(argc, 2);
    int nid = curve_arg(argv, 0);
    Bytes in = data_arg(argv, 1, "bytes");
    return talvo::result_or_raise(ec_from_bytes, nid, in);
}

} // namespace

void jsec_crypto_register_ec(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("ec-generate-scalar", cfun_jsec_crypto_ec_generate_scalar),
        TALVO_REG("ec-point-mul", cfun_jsec_crypto_ec_point_mul),
        TALVO_REG("ec-point-add", cfun_jsec_crypto_ec_point_add),
        TALVO_REG("ec-point-to-bytes", cfun_jsec_crypto_ec_point_to_bytes),
        TALVO_REG("ec-point-from-bytes", cfun_jsec_crypto_ec_point_from_bytes),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, kModule, regs);
}
