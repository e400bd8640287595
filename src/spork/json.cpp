// spork/json: JSON decoding into tables and encoding of Janet values.
//
// The decoder is the reader that json-omap uses, building tables. The encoder
// writes compact JSON, or laid out with a tab and newline sequence; every string
// is checked to be UTF-8 and written in ASCII, with \u escapes for control bytes
// and for everything above 0x7F (surrogate pairs above the basic plane).
#include "common/module.h"
#include "common/number.h"
#include "common/utf8.h"
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Walks a Janet value recursively and appends its JSON text to one buffer; decoding is handed to
// the shared reader. json/encode gathers the layout arguments and the target buffer in an Encoder,
// then encode_one dispatches on the type and calls itself for elements, keys and values. Failures
// come back as a message, nullptr meaning success, and travel up until json/encode raises them;
// text written before the failure stays in the buffer. The limit here bounds the recursion, so a
// table that contains itself ends in an error.
constexpr int kMaxDepth = 1024;

// The layout pointers are borrowed from Janet values and must stay put while encoding runs. They
// are counted, not terminated, and a length of 0 leaves that part of the layout out.
struct Encoder {
    JanetBuffer *buf;
    const uint8_t *tab;
    int32_t tablen;
    const uint8_t *nl;
    int32_t nllen;
};

// Growth can move the data, so the returned write position is good only until the next push. The
// caller has to add the bytes it wrote to count itself.
inline uint8_t *room(JanetBuffer *b, int32_t n) {
    janet_buffer_extra(b, n);
    return b->data + b->count;
}

// Line break and indentation are independent: without a tab the text still breaks, unindented, and
// with an empty newline only the tabs are written.
void newline(Encoder &e, int level) {
    if (e.nllen)
        janet_buffer_push_bytes(e.buf, e.nl, e.nllen);
    if (!e.tablen)
        return;
    for (int i = 0; i < level; i++)
        janet_buffer_push_bytes(e.buf, e.tab, e.tablen);
}

const char *encode_number(Encoder &e, double d) {
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(d))
        return "number is not finite";
    char *out = reinterpret_cast<char *>(room(e.buf, 32));
    // Integers that a double holds exactly are written as plain digits; anything
    // else in the shortest form that reads back as the same double.
    std::size_t n;
    // The bound is 2^53; whole numbers below it fit int64_t, so 3.0 becomes 3. Negative zero takes
    // the other branch, because the integer cast would drop its sign.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d)))
        n = static_cast<std::size_t>(std::to_chars(out, out + 32, static_cast<int64_t>(d)).ptr -
                                     out);
    else
        n = talvo::format_double(d, out);
    e.buf->count += static_cast<int32_t>(n);
    return nullptr;
}

constexpr char kHex[] = "0123456789ABCDEF";

inline uint8_t *put_u(uint8_t *o, uint32_t unit) {
    o[0] = '\\';
    o[1] = 'u';
    o[2] = static_cast<uint8_t>(kHex[(unit >> 12) & 0xF]);
    o[3] = static_cast<uint8_t>(kHex[(unit >> 8) & 0xF]);
    o[4] = static_cast<uint8_t>(kHex[(unit >> 4) & 0xF]);
    o[5] = static_cast<uint8_t>(kHex[unit & 0xF]);
    return o + 6;
}

// Bytes that are written as they are.
inline bool plain(uint8_t c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

const char *encode_string(Encoder &e, const uint8_t *s, int32_t n) {
    JanetBuffer *b = e.buf;
    janet_buffer_push_u8(b, '"');
    int32_t i = 0;
    while (i < n) {
        int32_t run = i;
        while (i < n && plain(s[i]))
            i++;
        if (i > run)
            janet_buffer_push_bytes(b, s + run, i - run);
        if (i >= n)
            break;
        uint8_t c = s[i];
        // Twelve bytes cover the longest case, a surrogate pair of two six-byte escapes. Nothing
        // else is pushed before count moves at the end of the loop, so o stays valid.
        uint8_t *o = room(b, 12);
        uint8_t *start = o;
        if (c == '"' || c == '\\') {
            *o++ = '\\';
            *o++ = c;
            i++;
        } else if (c < 0x20) {
            o = put_u(o, c);
            i++;
        } else {
            uint32_t cp;
            int len = talvo::utf8_decode(s + i, static_cast<std::size_t>(n - i), &cp);
            if (len == 0)
                return "string contains invalid utf-8";
            if (cp < 0x10000) {
                o = put_u(o, cp);
            } else {
                // U+1F600 leaves 0xF600 here; its upper bits 0x3D give 0xD83D and its low ten bits
                // 0x200 give 0xDE00.
                cp -= 0x10000;
                o = put_u(o, 0xD800 + (cp >> 10));
                o = put_u(o, 0xDC00 + (cp & 0x3FF));
            }
            i += len;
        }
        b->count += static_cast<int32_t>(o - start);
    }
    janet_buffer_push_u8(b, '"');
    return nullptr;
}

// A byte sequence as a JSON string. The output buffer itself may be among the
// values: its bytes move when it grows, so they are copied first.
const char *encode_bytes(Encoder &e, Janet x) {
    JanetByteView v;
    janet_bytes_view(x, &v.bytes, &v.len);
    if (janet_checktype(x, JANET_BUFFER) && janet_unwrap_buffer(x) == e.buf) {
        // The copy holds what the output contains at this moment: encoding @[b] into an empty b
        // has already written [, so the result is ["["].
        JanetString copy = janet_string(v.bytes, v.len);
        return encode_string(e, copy, v.len);
    }
    return encode_string(e, v.bytes, v.len);
}

inline bool bytes_like(Janet x) {
    return janet_checktypes(x, JANET_TFLAG_BYTES);
}

const char *encode_one(Encoder &e, Janet x, int depth) {
    if (depth > kMaxDepth)
        return "recursed too deeply";
    switch (janet_type(x)) {
    case JANET_NIL:
        janet_buffer_push_bytes(e.buf, reinterpret_cast<const uint8_t *>("null"), 4);
        return nullptr;
    case JANET_BOOLEAN:
        if (janet_unwrap_boolean(x))
            janet_buffer_push_bytes(e.buf, reinterpret_cast<const uint8_t *>("true"), 4);
        else
            janet_buffer_push_bytes(e.buf, reinterpret_cast<const uint8_t *>("false"), 5);
        return nullptr;
    case JANET_NUMBER:
        return encode_number(e, janet_unwrap_number(x));
    case JANET_KEYWORD:
        if (janet_cstrcmp(janet_unwrap_keyword(x), "null") == 0) {
            janet_buffer_push_bytes(e.buf, reinterpret_cast<const uint8_t *>("null"), 4);
            return nullptr;
        }
        return encode_bytes(e, x);
    case JANET_STRING:
    case JANET_SYMBOL:
    case JANET_BUFFER:
        return encode_bytes(e, x);
    case JANET_ARRAY:
    case JANET_TUPLE: {
        const Janet *items;
        int32_t n;
        janet_indexed_view(x, &items, &n);
        janet_buffer_push_u8(e.buf, '[');
        for (int32_t i = 0; i < n; i++) {
            if (i)
                janet_buffer_push_u8(e.buf, ',');
            // A break goes before each item and, if there were items, before the closing bracket,
            // so an empty list stays []. For [1 2] with a tab, both items stand on their own
            // lines, one level in.
            newline(e, depth + 1);
            if (const char *err = encode_one(e, items[i], depth + 1))
                return err;
        }
        if (n)
            newline(e, depth);
        janet_buffer_push_u8(e.buf, ']');
        return nullptr;
    }
    case JANET_TABLE:
    case JANET_STRUCT: {
        const JanetKV *kvs;
        int32_t count, cap;
        janet_dictionary_view(x, &kvs, &count, &cap);
        janet_buffer_push_u8(e.buf, '{');
        // The view includes unused slots, so the slot index cannot tell whether a comma is due.
        // Entries come out in slot order, not sorted.
        bool first = true;
        for (int32_t i = 0; i < cap; i++) {
            if (janet_checktype(kvs[i].key, JANET_NIL))
                continue;
            if (!first)
                janet_buffer_push_u8(e.buf, ',');
            first = false;
            newline(e, depth + 1);
            // A number or other key that is not a byte sequence is refused rather than turned into
            // text.
            if (!bytes_like(kvs[i].key))
                return "object key must be a byte sequence";
            if (const char *err = encode_one(e, kvs[i].key, depth + 1))
                return err;
            // The space after the colon depends on the tab alone; a newline without a tab keeps
            // the compact colon.
            if (e.tablen)
                janet_buffer_push_bytes(e.buf, reinterpret_cast<const uint8_t *>(": "), 2);
            else
                janet_buffer_push_u8(e.buf, ':');
            if (const char *err = encode_one(e, kvs[i].value, depth + 1))
                return err;
        }
        if (!first)
            newline(e, depth);
        janet_buffer_push_u8(e.buf, '}');
        return nullptr;
    }
    default:
        return "type not supported";
    }
}

JanetByteView layout_arg(const Janet *argv, int32_t n) {
    JanetByteView v;
    if (!janet_bytes_view(argv[n], &v.bytes, &v.len))
        janet_panicf("bad slot #%d, expected byte sequence, got %v", n, argv[n]);
    return v;
}

TALVO_FN(cfun_spork_json_encode, "(json/encode x &opt tab newline buf)",
         "Encodes a janet value in JSON (utf-8). tab and newline are optional byte "
         "sequence which are used to format the output JSON. if buf is provided, the "
         "formated JSON is append to buf instead of a new buffer. Returns the modifed "
         "buffer.") {
    janet_arity(argc, 1, 4);
    Encoder e{nullptr, nullptr, 0, nullptr, 0};
    // Presence is what counts: an empty tab still selects the default line break below, though it
    // indents nothing.
    bool has_tab = argc > 1 && !janet_checktype(argv[1], JANET_NIL);
    if (has_tab) {
        JanetByteView tab = layout_arg(argv, 1);
        e.tab = tab.bytes;
        e.tablen = tab.len;
    }
    // Both nil and false count as absent here. An empty string is truthy and sets a length of 0,
    // which turns off the line break that a tab would bring.
    if (argc > 2 && janet_truthy(argv[2])) {
        JanetByteView nl = layout_arg(argv, 2);
        e.nl = nl.bytes;
        e.nllen = nl.len;
    } else if (has_tab) {
        e.nl = reinterpret_cast<const uint8_t *>("\r\n");
        e.nllen = 2;
    }
    // A buffer passed in keeps its content and the JSON goes after it; 10 is the starting capacity
    // of a new one.
    e.buf = janet_optbuffer(argv, argc, 3, 10);
    // The layout sequences may be the output buffer itself; keep them still.
    if (argc > 1 && janet_checktype(argv[1], JANET_BUFFER) && janet_unwrap_buffer(argv[1]) == e.buf)
        e.tab = janet_string(e.tab, e.tablen);
    // This has to happen after e.buf is chosen and before the first write, since growth of the
    // buffer could leave e.nl pointing at memory it no longer owns.
    if (argc > 2 && janet_checktype(argv[2], JANET_BUFFER) && janet_unwrap_buffer(argv[2]) == e.buf)
        e.nl = janet_string(e.nl, e.nllen);
    if (const char *err = encode_one(e, argv[0], 0))
        janet_panicf("encode error: %s", err);
    return janet_wrap_buffer(e.buf);
}

TALVO_FN(cfun_spork_json_decode, "(json/decode json-source &opt keywords nils)",
         "Returns a janet object after parsing JSON. If keywords is truthy, string keys "
         "will be converted to keywords. If nils is truthy, null will become nil instead "
         "of the keyword :null.") {
    // Nothing is checked here; the arguments go to the shared call as they came.
    return json_decode_call(argc, argv, false);
}

} // namespace

extern "C" void janet_module_entry_spork_47_json(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("decode", cfun_spork_json_decode),
        TALVO_REG("encode", cfun_spork_json_encode),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "json", regs);
}
