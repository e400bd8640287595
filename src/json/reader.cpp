// The JSON reader that json-omap/decode and spork/json's decode share.
//
// The source ends at its first zero byte: every end test is a test for one, and
// a buffer source gets one written just past its end (its length unchanged).
#include "json/reader.h"
#include "common/ascii.h"
#include "common/number.h"
#include "common/utf8.h"
#include "omap/omap.h"

#include <charconv>

namespace {

constexpr int kMaxDepth = 1024;

struct Reader {
    const uint8_t *base;
    const uint8_t *end; // the zero byte that ends the source (or the first one)
    const uint8_t *p;
    bool keywords;
    bool nils;
    const JanetAbstractType *omap_type; // looked up once per call
    JanetBuffer *scratch;               // for strings that hold a backslash
};

inline bool is_white(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline void skipwhite(Reader &r) {
    while (is_white(*r.p))
        r.p++;
}

// Converts a number as the C library's strtod does in the "C" locale, starting
// on a '-' or a digit. Decimal forms take the fast locale-free path; hexadecimal
// forms and results out of range go to strtod_l with the "C" locale, which gives
// exactly what strtod gives there.
const char *read_number(Reader &r, Janet *out) {
    double d = 0;
    auto res = std::from_chars(reinterpret_cast<const char *>(r.p),
                               reinterpret_cast<const char *>(r.end), d);
    const uint8_t *stop = reinterpret_cast<const uint8_t *>(res.ptr);
    if (res.ec == std::errc::result_out_of_range ||
        (res.ec == std::errc() && (*stop == 'x' || *stop == 'X'))) {
        char *e = nullptr;
        d = strtod_l(reinterpret_cast<const char *>(r.p), &e, talvo::c_locale());
        stop = reinterpret_cast<const uint8_t *>(e);
    } else if (res.ec != std::errc()) {
        return "bad number";
    }
    if (stop == r.p)
        return "bad number";
    r.p = stop;
    *out = janet_wrap_number(d);
    return nullptr;
}

const char *read_hex4(const uint8_t *p, uint32_t *out) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        if (p[i] == 0)
            return "unexpected end of source";
        int h = talvo::hex_digit_value(p[i]);
        if (h < 0)
            return "invalid hex digit";
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    *out = v;
    return nullptr;
}

void push_utf8(JanetBuffer *b, uint32_t cp) {
    uint8_t u[4];
    int n = talvo::utf8_encode(cp, u);
    janet_buffer_push_bytes(b, u, n);
}

Janet make_string(const uint8_t *bytes, int32_t len, bool keyword) {
    return keyword ? janet_keywordv(bytes, len) : janet_stringv(bytes, len);
}

// Reads a string holding a backslash, from its first content byte to just past
// the closing quote. On failure the cursor stays on the first content byte.
const char *decode_escaped_string(Reader &r, Janet *out, bool keyword) {
    JanetBuffer *b = r.scratch;
    b->count = 0;
    const uint8_t *p = r.p;
    for (;;) {
        const uint8_t *run = p;
        while (*p >= 0x20 && *p != '"' && *p != '\\')
            p++;
        if (p > run)
            janet_buffer_push_bytes(b, run, static_cast<int32_t>(p - run));
        uint8_t c = *p;
        if (c == '"')
            break;
        if (c < 0x20)
            return "invalid character in string";
        // A backslash.
        p++;
        switch (*p) {
        case '"':
        case '\\':
        case '/':
            janet_buffer_push_u8(b, *p);
            p++;
            break;
        case 'b':
            janet_buffer_push_u8(b, 0x08);
            p++;
            break;
        case 'f':
            janet_buffer_push_u8(b, 0x0C);
            p++;
            break;
        case 'n':
            janet_buffer_push_u8(b, 0x0A);
            p++;
            break;
        case 'r':
            janet_buffer_push_u8(b, 0x0D);
            p++;
            break;
        case 't':
            janet_buffer_push_u8(b, 0x09);
            p++;
            break;
        case 'u': {
            uint32_t cp;
            if (const char *err = read_hex4(p + 1, &cp))
                return err;
            p += 5;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (p[0] != '\\' || p[1] != 'u')
                    return "expected utf-16 low surrogate pair";
                uint32_t lo;
                if (const char *err = read_hex4(p + 2, &lo))
                    return err;
                if (lo < 0xDC00 || lo > 0xDFFF)
                    return "expected utf-16 low surrogate pair";
                p += 6;
                cp = 0x10000 + (cp - 0xD800) * 0x400 + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return "unexpected utf-16 low surrogate";
            }
            push_utf8(b, cp);
            break;
        }
        default:
            return "unknown string escape";
        }
    }
    *out = make_string(b->data, b->count, keyword);
    r.p = p + 1;
    return nullptr;
}

// The cursor is on the opening quote.
const char *read_string(Reader &r, Janet *out, bool keyword) {
    const uint8_t *start = r.p + 1;
    const uint8_t *p = start;
    while (*p >= 0x20 && *p != '"' && *p != '\\')
        p++;
    if (*p == '"') {
        *out = make_string(start, static_cast<int32_t>(p - start), keyword);
        r.p = p + 1;
        return nullptr;
    }
    if (*p < 0x20)
        return "unexpected character";
    r.p = start;
    return decode_escaped_string(r, out, keyword);
}

// Compares the letters after the first one of a literal; the cursor stays on the
// first letter when they differ.
inline bool literal(Reader &r, const char *rest, int n) {
    for (int i = 0; i < n; i++) {
        if (r.p[1 + i] != static_cast<uint8_t>(rest[i]))
            return false;
    }
    r.p += n + 1;
    return true;
}

template <bool Ordered> const char *decode_one(Reader &r, Janet *out, int depth);

// After an element or a member: the closing bracket ends the container; a comma
// means another item, unless the closing bracket follows the comma at once.
// Returns 1 for another item, 0 when the container is closed, -1 for neither.
int after_item(Reader &r, uint8_t close) {
    skipwhite(r);
    if (*r.p == close) {
        r.p++;
        return 0;
    }
    if (*r.p != ',')
        return -1;
    r.p++;
    if (*r.p == close) {
        r.p++;
        return 0;
    }
    return 1;
}

template <bool Ordered> const char *read_array(Reader &r, Janet *out, int depth) {
    r.p++;
    JanetArray *a = janet_array(0);
    *out = janet_wrap_array(a);
    skipwhite(r);
    if (*r.p == ']') {
        r.p++;
        return nullptr;
    }
    for (;;) {
        Janet v;
        if (const char *err = decode_one<Ordered>(r, &v, depth + 1))
            return err;
        janet_array_push(a, v);
        if (int more = after_item(r, ']'); more <= 0)
            return more < 0 ? "expected comma" : nullptr;
    }
}

template <bool Ordered> const char *read_object(Reader &r, Janet *out, int depth) {
    r.p++;
    Omap *m = nullptr;
    JanetTable *t = nullptr;
    if constexpr (Ordered) {
        m = omap_create_of(r.omap_type);
        *out = omap_wrap(m);
    } else {
        t = janet_table(8);
        *out = janet_wrap_table(t);
    }
    skipwhite(r);
    if (*r.p == '}') {
        r.p++;
        return nullptr;
    }
    for (;;) {
        skipwhite(r);
        if (*r.p != '"')
            return "expected json string";
        // The key is a value one level down, and is refused there like any other.
        if (depth + 1 > kMaxDepth)
            return "recursed too deeply";
        Janet key, value;
        if (const char *err = read_string(r, &key, r.keywords))
            return err;
        skipwhite(r);
        if (*r.p != ':')
            return "expected colon";
        r.p++;
        if (const char *err = decode_one<Ordered>(r, &value, depth + 1))
            return err;
        if constexpr (Ordered)
            omap_put(m, key, value);
        else
            janet_table_put(t, key, value);
        if (int more = after_item(r, '}'); more <= 0)
            return more < 0 ? "expected comma" : nullptr;
    }
}

template <bool Ordered> const char *decode_one(Reader &r, Janet *out, int depth) {
    if (depth > kMaxDepth)
        return "recursed too deeply";
    skipwhite(r);
    switch (*r.p) {
    case 0:
        return "unexpected end of source";
    case '"':
        return read_string(r, out, false);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        return read_number(r, out);
    case 't':
        if (!literal(r, "rue", 3))
            return "bad identifier";
        *out = janet_wrap_true();
        return nullptr;
    case 'f':
        if (!literal(r, "alse", 4))
            return "bad identifier";
        *out = janet_wrap_false();
        return nullptr;
    case 'n':
        if (!literal(r, "ull", 3))
            return "bad identifier";
        *out = r.nils ? janet_wrap_nil() : janet_ckeywordv("null");
        return nullptr;
    case '[':
        return read_array<Ordered>(r, out, depth);
    case '{':
        return read_object<Ordered>(r, out, depth);
    default:
        return "unexpected character";
    }
}

} // namespace

const char *json_decode_bytes(const uint8_t *bytes, size_t len, bool keywords, bool nils,
                              bool ordered, Janet *out, size_t *pos) {
    Reader r{bytes, bytes + len, bytes, keywords, nils, nullptr, janet_buffer(0)};
    if (ordered)
        r.omap_type = omap_get_type();
    const char *err = ordered ? decode_one<true>(r, out, 0) : decode_one<false>(r, out, 0);
    if (err == nullptr) {
        skipwhite(r);
        if (*r.p != 0)
            err = "unexpected extra token";
    }
    *pos = static_cast<size_t>(r.p - r.base);
    return err;
}

Janet json_decode_call(int32_t argc, Janet *argv, bool ordered) {
    janet_arity(argc, 1, 3);
    JanetByteView src = janet_getbytes(argv, 0);
    if (janet_checktype(argv[0], JANET_BUFFER)) {
        JanetBuffer *b = janet_unwrap_buffer(argv[0]);
        janet_buffer_extra(b, 1);
        b->data[b->count] = 0;
        src.bytes = b->data;
    }
    bool keywords = argc > 1 && janet_truthy(argv[1]);
    bool nils = argc > 2 && janet_truthy(argv[2]);
    Janet out;
    size_t pos;
    const char *err = json_decode_bytes(src.bytes, static_cast<size_t>(src.len), keywords, nils,
                                        ordered, &out, &pos);
    if (err != nullptr)
        janet_panicf("decode error at position %d: %s", static_cast<int>(pos), err);
    return out;
}
