// The yaml module's writer: Janet values to YAML text over libyaml's emitter.
//
// libyaml writes straight into the result buffer. Everything here reports failure
// as a 0 result with the message in the call's error text, so that the emitter is
// always released before the error is raised.
#include "yaml/codec.h"
#include "yaml/scalar.h"
#include "omap/omap.h"

#include <yaml.h>

#include <cstdlib>
#include <cstring>

namespace talvo::yaml {
namespace {

// Output size at which the writer first checks whether the whole text can fit at
// all, so that a value with much shared structure fails without writing it out.
constexpr uint64_t kSizeCheckAt = uint64_t{64} << 20;

struct Enc {
    ErrorText &err;
    Sink out; // stops short of 2^31 bytes, Janet's largest buffer
    Janet root;
    yaml_emitter_t em{};
    int size_checked = 0;
};

struct ScalarText {
    const uint8_t *text;
    size_t len;
    char buf[talvo::yaml::kNumberTextSize];
    yaml_scalar_style_t style;
};

struct KeyEntry {
    JanetKV kv;
    ScalarText key;
};

// A lower bound of the bytes the writer produces for v: every scalar writes at
// least its text, every sequence item "- ", every mapping entry ": ". Shared
// containers are counted once per place they occur but computed once (memo);
// a container met again while it is being counted adds nothing.
uint64_t least_output(Janet v, int depth, JanetTable *memo) {
    constexpr uint64_t kCap = uint64_t{1} << 62;
    auto add = [](uint64_t a, uint64_t b) { return a + b > kCap ? kCap : a + b; };
    const void *identity = nullptr;
    switch (janet_type(v)) {
    case JANET_NUMBER:
        return 1;
    case JANET_NIL:
    case JANET_BOOLEAN:
        return 4;
    case JANET_STRING:
    case JANET_SYMBOL:
    case JANET_KEYWORD:
    case JANET_BUFFER: {
        const uint8_t *bytes;
        int32_t len;
        janet_bytes_view(v, &bytes, &len);
        return static_cast<uint64_t>(len);
    }
    case JANET_ARRAY:
    case JANET_TUPLE:
    case JANET_TABLE:
    case JANET_STRUCT:
        identity = janet_unwrap_pointer(v);
        break;
    case JANET_ABSTRACT:
        if (!omap_is(v))
            return 0;
        identity = janet_unwrap_abstract(v);
        break;
    default:
        return 0;
    }
    if (depth > kMaxDepth)
        return 0;
    Janet key = janet_wrap_pointer(const_cast<void *>(identity));
    Janet known = janet_table_rawget(memo, key);
    if (janet_checktype(known, JANET_NUMBER)) {
        double n = janet_unwrap_number(known);
        return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    janet_table_put(memo, key, janet_wrap_number(-1));
    uint64_t total = 0;
    const Janet *items;
    int32_t len;
    if (janet_indexed_view(v, &items, &len)) {
        for (int32_t i = 0; i < len; i++)
            total = add(total, add(2, least_output(items[i], depth + 1, memo)));
    } else {
        const JanetKV *kvs = nullptr;
        int32_t count = 0, cap = 0;
        if (Omap *m = omap_unwrap(v)) {
            kvs = m->entries;
            cap = m->used;
        } else {
            janet_dictionary_view(v, &kvs, &count, &cap);
        }
        for (int32_t i = 0; i < cap; i++) {
            if (janet_checktype(kvs[i].key, JANET_NIL) || janet_checktype(kvs[i].value, JANET_NIL))
                continue;
            uint64_t entry = add(least_output(kvs[i].key, depth + 1, memo),
                                 least_output(kvs[i].value, depth + 1, memo));
            total = add(total, add(2, entry));
        }
    }
    if (total == 0)
        total = 2; // [] or {}
    janet_table_put(memo, key, janet_wrap_number(static_cast<double>(total)));
    return total;
}

int write_handler(void *data, unsigned char *bytes, size_t size) {
    Enc *e = static_cast<Enc *>(data);
    uint64_t after = static_cast<uint64_t>(e->out.buffer->count) + size;
    if (!e->size_checked && after > kSizeCheckAt) {
        e->size_checked = 1;
        if (least_output(e->root, 0, janet_table(64)) >= e->out.limit) {
            e->out.overflow = true;
            return 0;
        }
    }
    return e->out.append(bytes, size) ? 1 : 0; // 0 stops the emitter
}

int emit(Enc *e, yaml_event_t *ev) {
    if (yaml_emitter_emit(&e->em, ev))
        return 1;
    return e->err.set("%s", e->em.problem ? e->em.problem : "emitter error");
}

// The text and style of a scalar value or key; 0 for a value of no scalar kind.
int scalar_for_value(Janet v, int is_key, ScalarText *st) {
    st->style = YAML_PLAIN_SCALAR_STYLE;
    switch (janet_type(v)) {
    case JANET_NUMBER:
        st->len = talvo::yaml::format_number(janet_unwrap_number(v), st->buf);
        st->text = reinterpret_cast<const uint8_t *>(st->buf);
        return 1;
    case JANET_NIL:
        st->text = reinterpret_cast<const uint8_t *>("null");
        st->len = 4;
        return 1;
    case JANET_BOOLEAN: {
        bool t = janet_unwrap_boolean(v);
        st->text = reinterpret_cast<const uint8_t *>(t ? "true" : "false");
        st->len = t ? 4 : 5;
        return 1;
    }
    case JANET_STRING:
    case JANET_SYMBOL:
    case JANET_KEYWORD:
    case JANET_BUFFER:
        break;
    default:
        return 0;
    }
    int32_t len;
    janet_bytes_view(v, &st->text, &len);
    st->len = static_cast<size_t>(len);
    const uint8_t *t = st->text;
    if (janet_checktype(v, JANET_KEYWORD) && st->len == 4 && std::memcmp(t, "null", 4) == 0)
        return 1;
    if (talvo::yaml::resolve_plain_scalar(t, st->len, nullptr) != ScalarClass::String ||
        talvo::yaml::is_one_of(t, st->len, "yes", "Yes", "YES") ||
        talvo::yaml::is_one_of(t, st->len, "no", "No", "NO") ||
        talvo::yaml::is_one_of(t, st->len, "on", "On", "ON") ||
        talvo::yaml::is_one_of(t, st->len, "off", "Off", "OFF") ||
        (st->len == 1 && (t[0] == 'y' || t[0] == 'Y' || t[0] == 'n' || t[0] == 'N')) ||
        (st->len == 2 && t[0] == '<' && t[1] == '<'))
        st->style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    else if (std::memchr(t, '\n', st->len))
        st->style = is_key ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_LITERAL_SCALAR_STYLE;
    return 1;
}

int emit_scalar(Enc *e, const ScalarText &st) {
    yaml_event_t ev;
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, const_cast<yaml_char_t *>(st.text),
                                      static_cast<int>(st.len), 1, 1, st.style))
        return e->err.set("cannot encode a string that is not valid UTF-8");
    return emit(e, &ev);
}

int compare_keys(const void *pa, const void *pb) {
    const ScalarText &a = (*static_cast<const KeyEntry *const *>(pa))->key;
    const ScalarText &b = (*static_cast<const KeyEntry *const *>(pb))->key;
    size_t n = a.len < b.len ? a.len : b.len;
    int c = n ? std::memcmp(a.text, b.text, n) : 0;
    if (c)
        return c;
    if (a.len != b.len)
        return a.len < b.len ? -1 : 1;
    return static_cast<int>(a.style) - static_cast<int>(b.style);
}

int encode_node(Enc *e, Janet v, int depth);

int write_entries(Enc *e, KeyEntry *entries, KeyEntry **order, int32_t n, bool in_order,
                  int depth) {
    std::qsort(order, static_cast<size_t>(n), sizeof *order, compare_keys);
    for (int32_t i = 1; i < n; i++)
        if (compare_keys(&order[i - 1], &order[i]) == 0)
            return e->err.set("two keys of the mapping encode to the same text");
    yaml_event_t ev;
    yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    if (!emit(e, &ev))
        return 0;
    for (int32_t i = 0; i < n; i++) {
        const KeyEntry *k = in_order ? &entries[i] : order[i];
        if (!emit_scalar(e, k->key) || !encode_node(e, k->kv.value, depth + 1))
            return 0;
    }
    if (!yaml_mapping_end_event_initialize(&ev))
        return e->err.set("out of memory");
    return emit(e, &ev);
}

int encode_mapping(Enc *e, Janet v, int depth) {
    const JanetKV *kvs;
    int32_t count, cap;
    Omap *m = omap_unwrap(v);
    if (m) {
        kvs = m->entries;
        count = m->live;
        cap = m->used;
    } else {
        janet_dictionary_view(v, &kvs, &count, &cap);
    }
    size_t room = static_cast<size_t>(count) + 1;
    auto *entries = static_cast<KeyEntry *>(janet_smalloc(room * sizeof(KeyEntry)));
    auto *order = static_cast<KeyEntry **>(janet_smalloc(room * sizeof(KeyEntry *)));
    int32_t n = 0;
    int ok = 1;
    for (int32_t i = 0; i < cap && n < count; i++) {
        if (janet_checktype(kvs[i].key, JANET_NIL) || (m && !omap_live(&kvs[i])))
            continue;
        KeyEntry *k = &entries[n];
        k->kv = kvs[i];
        if (!scalar_for_value(k->kv.key, 1, &k->key)) {
            ok = e->err.set("cannot use a %s as a mapping key",
                            janet_type_names[janet_type(k->kv.key)]);
            break;
        }
        order[n++] = k;
    }
    if (ok)
        ok = write_entries(e, entries, order, n, m != nullptr, depth);
    janet_sfree(order);
    janet_sfree(entries);
    return ok;
}

int encode_node(Enc *e, Janet v, int depth) {
    if (depth > kMaxDepth)
        return e->err.set("nesting is deeper than %d levels", kMaxDepth);
    switch (janet_type(v)) {
    case JANET_TABLE:
    case JANET_STRUCT:
        return encode_mapping(e, v, depth);
    case JANET_ARRAY:
    case JANET_TUPLE: {
        const Janet *items;
        int32_t len;
        janet_indexed_view(v, &items, &len);
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        if (!emit(e, &ev))
            return 0;
        for (int32_t i = 0; i < len; i++)
            if (!encode_node(e, items[i], depth + 1))
                return 0;
        if (!yaml_sequence_end_event_initialize(&ev))
            return e->err.set("out of memory");
        return emit(e, &ev);
    }
    case JANET_ABSTRACT:
        if (omap_is(v))
            return encode_mapping(e, v, depth);
        break;
    default:
        break;
    }
    ScalarText st;
    if (!scalar_for_value(v, 0, &st))
        return e->err.set("cannot encode a %s", janet_type_names[janet_type(v)]);
    return emit_scalar(e, st);
}

int write_stream(Enc *e, Janet x) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!emit(e, &ev))
        return 0;
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!emit(e, &ev) || !encode_node(e, x, 0))
        return 0;
    yaml_document_end_event_initialize(&ev, 1);
    if (!emit(e, &ev))
        return 0;
    yaml_stream_end_event_initialize(&ev);
    return emit(e, &ev);
}

} // namespace

bool encode(Janet x, int indent, JanetBuffer *out, bool *overflow, ErrorText &err) {
    Enc e{err, Sink{out}, x};
    if (!yaml_emitter_initialize(&e.em))
        return err.set("out of memory");
    yaml_emitter_set_output(&e.em, write_handler, &e);
    yaml_emitter_set_unicode(&e.em, 1);
    yaml_emitter_set_width(&e.em, -1);
    yaml_emitter_set_indent(&e.em, indent);
    int ok = write_stream(&e, x);
    yaml_emitter_delete(&e.em);
    *overflow = e.out.overflow;
    return ok != 0;
}

} // namespace talvo::yaml
