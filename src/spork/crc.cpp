// spork/crc: table-driven CRCs of 8, 16 and 32 bits, with the catalogued variants.
//
// A variant is a callable object. Reflected variants shift right over a reflected
// register, the others shift left; each keeps a 256-entry table made once.
#include "common/module.h"

#include <janet.h>

#include <cstdint>
#include <cstdio>

namespace {

struct Variant {
    uint32_t table[256];
    uint32_t init; // the register before the first byte, as the variant stores it
    uint32_t xorout;
    uint32_t mask;
    int32_t width;
    bool reflect;
};

uint32_t reflect_bits(uint32_t v, int32_t width) {
    uint32_t r = 0;
    for (int32_t i = 0; i < width; i++) {
        r = (r << 1) | (v & 1);
        v >>= 1;
    }
    return r;
}

void variant_init(Variant *v, int32_t width, uint32_t poly, uint32_t init, bool reflect,
                  uint32_t xorout) {
    v->width = width;
    v->mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    v->reflect = reflect;
    v->xorout = xorout & v->mask;
    poly &= v->mask;
    v->init = reflect ? reflect_bits(init & v->mask, width) : (init & v->mask);
    if (reflect) {
        uint32_t rpoly = reflect_bits(poly, width);
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t r = b;
            for (int k = 0; k < 8; k++)
                r = (r & 1) ? (r >> 1) ^ rpoly : r >> 1;
            v->table[b] = r & v->mask;
        }
    } else {
        uint32_t top = 1u << (width - 1);
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t r = width >= 8 ? b << (width - 8) : b;
            for (int k = 0; k < 8; k++)
                r = (r & top) ? (r << 1) ^ poly : r << 1;
            v->table[b] = r & v->mask;
        }
    }
}

uint32_t variant_run(const Variant *v, uint32_t reg, const uint8_t *p, int32_t n) {
    if (v->reflect) {
        for (int32_t i = 0; i < n; i++)
            reg = (reg >> 8) ^ v->table[(reg ^ p[i]) & 0xFF];
    } else {
        int32_t shift = v->width - 8;
        for (int32_t i = 0; i < n; i++)
            reg = ((reg << 8) ^ v->table[((reg >> shift) ^ p[i]) & 0xFF]) & v->mask;
    }
    return reg;
}

uint32_t get_u32(const Janet *argv, int32_t n, uint32_t mask, const char *what) {
    double d = janet_getnumber(argv, n);
    if (!(d >= 0 && d <= static_cast<double>(mask)) || d != static_cast<uint32_t>(d)) {
        char top[16];
        std::snprintf(top, sizeof top, "%u", static_cast<unsigned>(mask));
        janet_panicf("crc: %s must be an integer from 0 to %s, got %v", what, top, argv[n]);
    }
    return static_cast<uint32_t>(d);
}

Janet variant_call(void *p, int32_t argc, Janet *argv);

void variant_tostring(void *p, JanetBuffer *buf) {
    const auto *v = static_cast<const Variant *>(p);
    char text[32];
    std::snprintf(text, sizeof text, "crc%d", static_cast<int>(v->width));
    janet_buffer_push_cstring(buf, text);
}

const JanetAbstractType variant_type = {
    "crc/variant",    nullptr, nullptr, nullptr, nullptr,      nullptr,         nullptr,
    variant_tostring, nullptr, nullptr, nullptr, variant_call, JANET_ATEND_CALL};

Janet variant_call(void *p, int32_t argc, Janet *argv) {
    const auto *v = static_cast<const Variant *>(p);
    janet_arity(argc, 1, 4);
    JanetByteView bytes = janet_getbytes(argv, 0);
    int32_t start = janet_getstartrange(argv, argc, 1, bytes.len);
    int32_t end = janet_getendrange(argv, argc, 2, bytes.len);
    uint32_t reg = v->init;
    if (argc > 3 && !janet_checktype(argv[3], JANET_NIL)) {
        // An earlier result: undo its final xor to continue from its register.
        reg = get_u32(argv, 3, v->mask, "init") ^ v->xorout;
    }
    if (end > start)
        reg = variant_run(v, reg, bytes.bytes + start, end - start);
    return janet_wrap_number(static_cast<double>((reg ^ v->xorout) & v->mask));
}

struct Named {
    const char *name;
    int32_t width;
    uint32_t poly, init;
    bool reflect;
    uint32_t xorout;
};

// The catalogued variants, by the names crccalc.com gives them, lower case and
// with the hyphen after "crc" dropped; I-CODE is spelt "icode", as scripts for
// the library name it, and "i-code" stays as an alias. XMODEM has the
// catalogue's final xor of 0 (check value 0x31C3 for "123456789").
constexpr Named kNamed[] = {
    {"crc8", 8, 0x07, 0x00, false, 0x00},
    {"crc8/cdma2000", 8, 0x9B, 0xFF, false, 0x00},
    {"crc8/darc", 8, 0x39, 0x00, true, 0x00},
    {"crc8/dvb-s2", 8, 0xD5, 0x00, false, 0x00},
    {"crc8/ebu", 8, 0x1D, 0xFF, true, 0x00},
    {"crc8/icode", 8, 0x1D, 0xFD, false, 0x00},
    {"crc8/i-code", 8, 0x1D, 0xFD, false, 0x00},
    {"crc8/itu", 8, 0x07, 0x00, false, 0x55},
    {"crc8/maxim", 8, 0x31, 0x00, true, 0x00},
    {"crc8/rohc", 8, 0x07, 0xFF, true, 0x00},
    {"crc8/wcdma", 8, 0x9B, 0x00, true, 0x00},
    {"crc16/ccitt-false", 16, 0x1021, 0xFFFF, false, 0x0000},
    {"crc16/arc", 16, 0x8005, 0x0000, true, 0x0000},
    {"crc16/aug-ccitt", 16, 0x1021, 0x1D0F, false, 0x0000},
    {"crc16/buypass", 16, 0x8005, 0x0000, false, 0x0000},
    {"crc16/cdma2000", 16, 0xC867, 0xFFFF, false, 0x0000},
    {"crc16/dds-110", 16, 0x8005, 0x800D, false, 0x0000},
    {"crc16/dect-r", 16, 0x0589, 0x0000, false, 0x0001},
    {"crc16/dect-x", 16, 0x0589, 0x0000, false, 0x0000},
    {"crc16/dnp", 16, 0x3D65, 0x0000, true, 0xFFFF},
    {"crc16/en-13757", 16, 0x3D65, 0x0000, false, 0xFFFF},
    {"crc16/genibus", 16, 0x1021, 0xFFFF, false, 0xFFFF},
    {"crc16/maxim", 16, 0x8005, 0x0000, true, 0xFFFF},
    {"crc16/mcrf4xx", 16, 0x1021, 0xFFFF, true, 0x0000},
    {"crc16/riello", 16, 0x1021, 0xB2AA, true, 0x0000},
    {"crc16/t10-dif", 16, 0x8BB7, 0x0000, false, 0x0000},
    {"crc16/teledisk", 16, 0xA097, 0x0000, false, 0x0000},
    {"crc16/tms37157", 16, 0x1021, 0x89EC, true, 0x0000},
    {"crc16/usb", 16, 0x8005, 0xFFFF, true, 0xFFFF},
    {"crc-a", 16, 0x1021, 0xC6C6, true, 0x0000},
    {"crc16/kermit", 16, 0x1021, 0x0000, true, 0x0000},
    {"crc16/modbus", 16, 0x8005, 0xFFFF, true, 0x0000},
    {"crc16/x-25", 16, 0x1021, 0xFFFF, true, 0xFFFF},
    {"crc16/xmodem", 16, 0x1021, 0x0000, false, 0x0000},
    {"crc32", 32, 0x04C11DB7, 0xFFFFFFFF, true, 0xFFFFFFFF},
    {"crc32/bzip2", 32, 0x04C11DB7, 0xFFFFFFFF, false, 0xFFFFFFFF},
    {"crc32c", 32, 0x1EDC6F41, 0xFFFFFFFF, true, 0xFFFFFFFF},
    {"crc32d", 32, 0xA833982B, 0xFFFFFFFF, true, 0xFFFFFFFF},
    {"crc32/mpeg-2", 32, 0x04C11DB7, 0xFFFFFFFF, false, 0x00000000},
    {"crc32/posix", 32, 0x04C11DB7, 0x00000000, false, 0xFFFFFFFF},
    {"crc32q", 32, 0x814141AB, 0x00000000, false, 0x00000000},
    {"crc32/jamcrc", 32, 0x04C11DB7, 0xFFFFFFFF, true, 0x00000000},
    {"crc32/xfer", 32, 0x000000AF, 0x00000000, false, 0x00000000},
};

Janet new_variant(int32_t width, uint32_t poly, uint32_t init, bool reflect, uint32_t xorout) {
    auto *v = static_cast<Variant *>(janet_abstract(&variant_type, sizeof(Variant)));
    variant_init(v, width, poly, init, reflect, xorout);
    return janet_wrap_abstract(v);
}

} // namespace

TALVO_FN(cfun_spork_crc_make_variant, "(crc/make-variant size poly &opt init reflect xorout)",
         "Make a CRC of `size` bits (8, 16 or 32) with polynomial `poly` (normal form, top "
         "bit left out), initial register `init` (default 0), input and output reflected "
         "when `reflect` is truthy, and final xor `xorout` (default 0). The result is "
         "called as `(v bytes &opt start end init)` and returns the CRC of the bytes "
         "from `start` to `end` as an integer. An `init` given to the call is an "
         "earlier result to continue from: `(v b 0 -1 (v a))` equals the CRC of `a` "
         "followed by `b`.") {
    janet_arity(argc, 2, 5);
    int32_t width = janet_getinteger(argv, 0);
    if (width != 8 && width != 16 && width != 32)
        janet_panicf("crc: size must be 8, 16 or 32, got %d", width);
    uint32_t mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    uint32_t poly = get_u32(argv, 1, mask, "poly");
    uint32_t init =
        argc > 2 && !janet_checktype(argv[2], JANET_NIL) ? get_u32(argv, 2, mask, "init") : 0;
    bool reflect = argc > 3 && janet_truthy(argv[3]);
    uint32_t xorout =
        argc > 4 && !janet_checktype(argv[4], JANET_NIL) ? get_u32(argv, 4, mask, "xorout") : 0;
    return new_variant(width, poly, init, reflect, xorout);
}

TALVO_FN(cfun_spork_crc_named_variant, "(crc/named-variant kw)",
         "The catalogued CRC named by keyword `kw`, such as `:crc32`, `:crc32c`, "
         "`:crc16/xmodem`, `:crc16/modbus` or `:crc8/maxim`, made as by "
         "`crc/make-variant`. An unknown name is an error.") {
    janet_fixarity(argc, 1);
    const uint8_t *kw = janet_getkeyword(argv, 0);
    for (const Named &n : kNamed) {
        if (janet_cstrcmp(kw, n.name) == 0)
            return new_variant(n.width, n.poly, n.init, n.reflect, n.xorout);
    }
    janet_panicf("crc: unknown variant %v", argv[0]);
}

extern "C" void janet_module_entry_spork_47_crc(JanetTable *env) {
    janet_register_abstract_type(&variant_type);
    const JanetRegExt regs[] = {
        TALVO_REG("make-variant", cfun_spork_crc_make_variant),
        TALVO_REG("named-variant", cfun_spork_crc_named_variant),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "crc", regs);
}
