// The yaml module: YAML text to Janet values and back, over libyaml's event parser
// and emitter.
//
// Reading builds each value as libyaml's events arrive. Everything below the
// Janet-facing functions reports failure as a 0 result with the message in the
// call's error buffer, so that the parser or emitter is always released before
// the error is raised.
#include <janet.h>
#include <yaml.h>

#include "omap/omap.h"
#include "yaml/scalar.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using talvo::yaml::ScalarClass;

namespace {

constexpr int ERR_LEN = 512;
constexpr int kMaxDepth = 512;
constexpr int32_t kMaxAliasNodes = 1000000;
constexpr const char kCoreTag[] = "tag:yaml.org,2002:";
constexpr size_t kCoreTagLen = sizeof kCoreTag - 1;

bool is_mapping_value(Janet v) {
    return janet_checktype(v, JANET_TABLE) || omap_is(v);
}

// ---------------------------------------------------------------------------
// Reading

struct Dec {
    yaml_parser_t parser;
    JanetTable *anchors; // anchor name -> [value]
    int keywords, nils, ordered;
    int32_t nodes; // values made by alias expansion in this call
    Janet null;    // what a null scalar becomes
    // With nils, a null value leaves its key out of the mapping, yet the key still
    // takes precedence when that mapping is merged into another. This remembers,
    // for each such mapping, the table of those keys.
    JanetTable *null_keys;
    const JanetAbstractType *omap_type; // looked up once, with ordered
    char err[ERR_LEN];
};

int next_event(Dec *d, yaml_event_t *ev) {
    if (yaml_parser_parse(&d->parser, ev))
        return 1;
    const yaml_parser_t &p = d->parser;
    const char *problem = p.problem ? p.problem : "invalid YAML";
    if (p.error == YAML_READER_ERROR)
        snprintf(d->err, ERR_LEN, "%s at byte offset %zu", problem, p.problem_offset);
    else if (p.context)
        snprintf(d->err, ERR_LEN, "%s at line %zu, column %zu (%s at line %zu)", problem,
                 p.problem_mark.line + 1, p.problem_mark.column + 1, p.context,
                 p.context_mark.line + 1);
    else
        snprintf(d->err, ERR_LEN, "%s at line %zu, column %zu", problem, p.problem_mark.line + 1,
                 p.problem_mark.column + 1);
    return 0;
}

__attribute__((format(printf, 3, 4))) int error_at(Dec *d, const yaml_mark_t &at, const char *fmt,
                                                   ...) {
    char message[448];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    snprintf(d->err, ERR_LEN, "%s at line %zu, column %zu", message, at.line + 1, at.column + 1);
    return 0;
}

int decode_node(Dec *d, yaml_event_t *ev, int depth, Janet *out);

int nesting_error(Dec *d, const yaml_mark_t &at) {
    return error_at(d, at, "nesting is deeper than %d levels", kMaxDepth);
}

int make_string(Dec *d, const yaml_event_t *ev, Janet *out) {
    const auto &s = ev->data.scalar;
    if (s.length > INT32_MAX)
        return error_at(d, ev->start_mark, "scalar is too large for a Janet string");
    *out = janet_stringv(s.value, static_cast<int32_t>(s.length));
    return 1;
}

// The value of a scalar of the given class. An integer beyond the double range
// is refused rather than turned into infinity.
int class_value(Dec *d, const yaml_event_t *ev, ScalarClass cls, double number, Janet *out) {
    switch (cls) {
    case ScalarClass::Null:
        *out = d->null;
        return 1;
    case ScalarClass::True:
        *out = janet_wrap_true();
        return 1;
    case ScalarClass::False:
        *out = janet_wrap_false();
        return 1;
    case ScalarClass::Integer:
        if (std::isinf(number))
            return error_at(d, ev->start_mark, "integer is too large for a number");
        *out = janet_wrap_number(number);
        return 1;
    case ScalarClass::Float:
        *out = janet_wrap_number(number);
        return 1;
    case ScalarClass::String:
        break;
    }
    return make_string(d, ev, out);
}

int decode_scalar(Dec *d, const yaml_event_t *ev, Janet *out) {
    const auto &s = ev->data.scalar;
    const char *tag = reinterpret_cast<const char *>(s.tag);
    double number = 0;
    if (!tag) {
        if (s.style != YAML_PLAIN_SCALAR_STYLE)
            return make_string(d, ev, out);
        ScalarClass cls = talvo::yaml::resolve_plain_scalar(s.value, s.length, &number);
        return class_value(d, ev, cls, number, out);
    }
    if (std::strcmp(tag, "!") == 0)
        return make_string(d, ev, out);
    if (std::strncmp(tag, kCoreTag, kCoreTagLen) == 0) {
        const char *name = tag + kCoreTagLen;
        if (std::strcmp(name, "str") == 0)
            return make_string(d, ev, out);
        if (std::strcmp(name, "map") == 0 || std::strcmp(name, "seq") == 0)
            return error_at(d, ev->start_mark, "tag !!%s does not fit a scalar", name);
        bool is_null = std::strcmp(name, "null") == 0, is_bool = std::strcmp(name, "bool") == 0,
             is_int = std::strcmp(name, "int") == 0, is_float = std::strcmp(name, "float") == 0;
        if (is_null || is_bool || is_int || is_float) {
            ScalarClass cls = talvo::yaml::resolve_plain_scalar(s.value, s.length, &number);
            bool fits = is_null   ? cls == ScalarClass::Null
                        : is_bool ? cls == ScalarClass::True || cls == ScalarClass::False
                        : is_int  ? cls == ScalarClass::Integer
                                  : cls == ScalarClass::Integer || cls == ScalarClass::Float;
            if (!fits)
                return error_at(d, ev->start_mark, "cannot read \"%s\" as !!%s",
                                reinterpret_cast<const char *>(s.value), name);
            return class_value(d, ev, cls, number, out);
        }
    }
    return error_at(d, ev->start_mark, "unsupported tag \"%s\"", tag);
}

int check_collection_tag(Dec *d, const yaml_mark_t &at, const yaml_char_t *raw, const char *kind) {
    const char *tag = reinterpret_cast<const char *>(raw);
    if (!tag || std::strcmp(tag, "!") == 0)
        return 1;
    if (std::strncmp(tag, kCoreTag, kCoreTagLen) == 0) {
        const char *name = tag + kCoreTagLen;
        if (std::strcmp(name, kind) == 0)
            return 1;
        static const char *const others[] = {"str", "int", "float", "bool", "null", "map", "seq"};
        for (const char *other : others)
            if (std::strcmp(name, other) == 0)
                return error_at(d, at, "tag !!%s does not fit a %s", name,
                                std::strcmp(kind, "seq") == 0 ? "sequence" : "mapping");
    }
    return error_at(d, at, "unsupported tag \"%s\"", tag);
}

// A copy of an anchored value for one alias. Keys are shared; every value made
// counts against the call's alias budget.
int expand_alias(Dec *d, Janet value, int depth, const yaml_mark_t &at, Janet *out) {
    int32_t made = d->nodes++;
    if (made >= kMaxAliasNodes)
        return error_at(d, at, "aliases expand to more than %d nodes", kMaxAliasNodes);
    if (depth > kMaxDepth)
        return nesting_error(d, at);
    if (janet_checktype(value, JANET_TABLE)) {
        JanetTable *src = janet_unwrap_table(value);
        JanetTable *copy = janet_table(src->count);
        for (int32_t i = 0; i < src->capacity; i++) {
            const JanetKV &kv = src->data[i];
            if (janet_checktype(kv.key, JANET_NIL))
                continue;
            Janet v;
            if (!expand_alias(d, kv.value, depth + 1, at, &v))
                return 0;
            janet_table_put(copy, kv.key, v);
        }
        *out = janet_wrap_table(copy);
    } else if (janet_checktype(value, JANET_ARRAY)) {
        JanetArray *src = janet_unwrap_array(value);
        JanetArray *copy = janet_array(src->count);
        for (int32_t i = 0; i < src->count; i++) {
            Janet v;
            if (!expand_alias(d, src->data[i], depth + 1, at, &v))
                return 0;
            copy->data[copy->count++] = v;
        }
        *out = janet_wrap_array(copy);
    } else if (Omap *src = omap_unwrap(value)) {
        Omap *copy = omap_create(src->live);
        for (int32_t i = 0; i < src->used; i++) {
            const JanetKV &kv = src->entries[i];
            if (!omap_live(&kv))
                continue;
            Janet v;
            if (!expand_alias(d, kv.value, depth + 1, at, &v))
                return 0;
            omap_put(copy, kv.key, v);
        }
        *out = omap_wrap(copy);
    } else {
        *out = value; // immutable
        return 1;
    }
    if (d->null_keys) {
        Janet keys = janet_table_rawget(d->null_keys, value);
        if (!janet_checktype(keys, JANET_NIL))
            janet_table_put(d->null_keys, *out, keys);
    }
    return 1;
}

int decode_sequence(Dec *d, int depth, Janet *out) {
    JanetArray *array = janet_array(0);
    for (;;) {
        yaml_event_t item;
        if (!next_event(d, &item))
            return 0;
        if (item.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&item);
            break;
        }
        Janet v;
        if (!decode_node(d, &item, depth + 1, &v))
            return 0;
        janet_array_push(array, v);
    }
    *out = janet_wrap_array(array);
    return 1;
}

// A mapping under construction: the result and the keys it holds besides its
// entries (those whose null value was left out under nils).
struct Building {
    JanetTable *table; // one of these two
    Omap *omap;
    JanetTable *null_seen;
};

bool has_key(const Building &m, Janet key) {
    Janet found = m.omap ? omap_get(m.omap, key) : janet_table_rawget(m.table, key);
    if (!janet_checktype(found, JANET_NIL))
        return true;
    return m.null_seen && !janet_checktype(janet_table_rawget(m.null_seen, key), JANET_NIL);
}

void store(Building &m, Janet key, Janet value) {
    if (janet_checktype(value, JANET_NIL)) {
        if (!m.null_seen)
            m.null_seen = janet_table(4);
        janet_table_put(m.null_seen, key, janet_wrap_true());
    } else if (m.omap) {
        omap_put(m.omap, key, value);
    } else {
        janet_table_put(m.table, key, value);
    }
}

// Merge sources in order: the mapping's own keys win, then earlier sources.
void apply_merges(Dec *d, Building &m, JanetArray *merges) {
    for (int32_t s = 0; s < merges->count; s++) {
        Janet source = merges->data[s];
        const JanetKV *entries;
        int32_t n;
        if (Omap *o = omap_unwrap(source)) {
            entries = o->entries;
            n = o->used;
        } else {
            entries = janet_unwrap_table(source)->data;
            n = janet_unwrap_table(source)->capacity;
        }
        for (int32_t i = 0; i < n; i++) {
            const JanetKV &kv = entries[i];
            if (janet_checktype(kv.key, JANET_NIL) || janet_checktype(kv.value, JANET_NIL))
                continue;
            if (!has_key(m, kv.key))
                store(m, kv.key, kv.value);
        }
        if (!d->null_keys)
            continue;
        Janet nulls = janet_table_rawget(d->null_keys, source);
        if (janet_checktype(nulls, JANET_NIL))
            continue;
        JanetTable *t = janet_unwrap_table(nulls);
        for (int32_t i = 0; i < t->capacity; i++)
            if (!janet_checktype(t->data[i].key, JANET_NIL) && !has_key(m, t->data[i].key))
                store(m, t->data[i].key, janet_wrap_nil());
    }
}

bool is_merge_key(const yaml_event_t &ev) {
    return ev.type == YAML_SCALAR_EVENT && !ev.data.scalar.tag &&
           ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && ev.data.scalar.length == 2 &&
           ev.data.scalar.value[0] == '<' && ev.data.scalar.value[1] == '<';
}

int add_merge_source(Dec *d, JanetArray **merges, Janet v, const yaml_mark_t &at) {
    bool ok = is_mapping_value(v);
    if (!ok && janet_checktype(v, JANET_ARRAY)) {
        JanetArray *a = janet_unwrap_array(v);
        ok = true;
        for (int32_t i = 0; i < a->count && ok; i++)
            ok = is_mapping_value(a->data[i]);
    }
    if (!ok)
        return error_at(d, at, "merge key needs a mapping or a sequence of mappings");
    if (!*merges)
        *merges = janet_array(2);
    if (janet_checktype(v, JANET_ARRAY)) {
        JanetArray *a = janet_unwrap_array(v);
        for (int32_t i = 0; i < a->count; i++)
            janet_array_push(*merges, a->data[i]);
    } else {
        janet_array_push(*merges, v);
    }
    return 1;
}

int decode_mapping(Dec *d, int depth, Janet *out) {
    Building m{};
    if (d->ordered)
        m.omap = omap_create_of(d->omap_type);
    else
        m.table = janet_table(0);
    JanetArray *merges = nullptr;
    for (;;) {
        yaml_event_t kev;
        if (!next_event(d, &kev))
            return 0;
        if (kev.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&kev);
            break;
        }
        yaml_mark_t at = kev.start_mark;
        yaml_event_t vev;
        Janet key, value;
        if (is_merge_key(kev)) {
            yaml_event_delete(&kev);
            if (!next_event(d, &vev) || !decode_node(d, &vev, depth + 1, &value) ||
                !add_merge_source(d, &merges, value, at))
                return 0;
            continue;
        }
        if (!decode_node(d, &kev, depth + 1, &key))
            return 0;
        if (janet_checktype(key, JANET_ARRAY) || is_mapping_value(key))
            return error_at(d, at, "mapping keys must be scalars");
        if (janet_checktype(key, JANET_NIL) ||
            (janet_checktype(key, JANET_NUMBER) && std::isnan(janet_unwrap_number(key))))
            return error_at(d, at, "this mapping key cannot be used in a table");
        if (d->keywords && janet_checktype(key, JANET_STRING)) {
            JanetString s = janet_unwrap_string(key);
            key = janet_keywordv(s, janet_string_length(s));
        }
        if (!next_event(d, &vev) || !decode_node(d, &vev, depth + 1, &value))
            return 0;
        if (has_key(m, key)) {
            JanetString text = janet_description(key);
            return error_at(d, at, "duplicate mapping key %.*s", janet_string_length(text),
                            reinterpret_cast<const char *>(text));
        }
        store(m, key, value);
    }
    if (merges)
        apply_merges(d, m, merges);
    *out = m.omap ? omap_wrap(m.omap) : janet_wrap_table(m.table);
    if (m.null_seen) {
        if (!d->null_keys)
            d->null_keys = janet_table(8);
        janet_table_put(d->null_keys, *out, janet_wrap_table(m.null_seen));
    }
    return 1;
}

int decode_kind(Dec *d, yaml_event_t *ev, int depth, Janet *out) {
    if (depth > kMaxDepth)
        return nesting_error(d, ev->start_mark);
    switch (ev->type) {
    case YAML_ALIAS_EVENT: {
        const char *name = reinterpret_cast<const char *>(ev->data.alias.anchor);
        Janet held = janet_table_rawget(d->anchors, janet_cstringv(name));
        if (janet_checktype(held, JANET_NIL))
            return error_at(d, ev->start_mark, "unknown anchor \"%s\"", name);
        return expand_alias(d, janet_unwrap_tuple(held)[0], depth, ev->start_mark, out);
    }
    case YAML_SCALAR_EVENT:
        return decode_scalar(d, ev, out);
    case YAML_SEQUENCE_START_EVENT:
        return check_collection_tag(d, ev->start_mark, ev->data.sequence_start.tag, "seq") &&
               decode_sequence(d, depth, out);
    case YAML_MAPPING_START_EVENT:
        return check_collection_tag(d, ev->start_mark, ev->data.mapping_start.tag, "map") &&
               decode_mapping(d, depth, out);
    default:
        return error_at(d, ev->start_mark, "unexpected YAML event");
    }
}

// Builds the node that ev starts, then registers its anchor: an alias inside its
// own anchored node finds an earlier node of that name, or none. Releases ev.
int decode_node(Dec *d, yaml_event_t *ev, int depth, Janet *out) {
    int ok = decode_kind(d, ev, depth, out);
    const yaml_char_t *anchor =
        ev->type == YAML_SCALAR_EVENT           ? ev->data.scalar.anchor
        : ev->type == YAML_SEQUENCE_START_EVENT ? ev->data.sequence_start.anchor
        : ev->type == YAML_MAPPING_START_EVENT  ? ev->data.mapping_start.anchor
                                                : nullptr;
    if (ok && anchor) {
        Janet held = janet_wrap_tuple(janet_tuple_n(out, 1));
        janet_table_put(d->anchors, janet_cstringv(reinterpret_cast<const char *>(anchor)), held);
    }
    yaml_event_delete(ev);
    return ok;
}

int decode_stream(Dec *d, int all, Janet *result) {
    yaml_event_t ev;
    if (!next_event(d, &ev))
        return 0;
    yaml_event_delete(&ev); // stream start
    JanetArray *docs = all ? janet_array(0) : nullptr;
    int done = 0;
    Janet value = janet_wrap_nil();
    for (;;) {
        if (!next_event(d, &ev))
            return 0;
        if (ev.type == YAML_STREAM_END_EVENT) {
            yaml_event_delete(&ev);
            break;
        }
        if (!all && done == 1) {
            error_at(d, ev.start_mark,
                     "the stream has more than one document, use yaml/decode-all");
            yaml_event_delete(&ev);
            return 0;
        }
        yaml_event_delete(&ev); // document start
        janet_table_clear(d->anchors);
        if (!next_event(d, &ev) || !decode_node(d, &ev, 0, &value))
            return 0;
        if (!next_event(d, &ev))
            return 0;
        yaml_event_delete(&ev); // document end
        if (docs)
            janet_array_push(docs, value);
        done++;
    }
    *result = docs ? janet_wrap_array(docs) : done ? value : d->null;
    return 1;
}

// Runs the stream with a guard: a Janet error from below (an omap that cannot
// grow) comes back as -1 with its payload, so that the caller can release the
// parser before passing it on.
int decode_guarded(Dec *d, int all, Janet *result) {
    JanetTryState state;
    int status;
    if (janet_try(&state) == JANET_SIGNAL_OK) {
        status = decode_stream(d, all, result);
    } else {
        *result = state.payload;
        status = -1;
    }
    janet_restore(&state);
    return status;
}

Janet decode_impl(int32_t argc, Janet *argv, int all) {
    janet_arity(argc, 1, 4);
    JanetByteView src = janet_getbytes(argv, 0);
    Dec d;
    std::memset(&d, 0, sizeof d);
    d.keywords = argc > 1 && janet_truthy(argv[1]);
    d.nils = argc > 2 && janet_truthy(argv[2]);
    d.ordered = argc > 3 && janet_truthy(argv[3]);
    d.null = d.nils ? janet_wrap_nil() : janet_ckeywordv("null");
    d.anchors = janet_table(0);
    if (d.ordered)
        d.omap_type = omap_get_type();
    if (!yaml_parser_initialize(&d.parser))
        janet_panic("yaml: out of memory");
    yaml_parser_set_input_string(&d.parser, src.bytes, static_cast<size_t>(src.len));
    Janet result = janet_wrap_nil();
    int status = decode_guarded(&d, all, &result);
    yaml_parser_delete(&d.parser);
    if (status < 0)
        janet_panicv(result);
    if (status == 0) {
        char message[ERR_LEN + 8];
        snprintf(message, sizeof message, "yaml: %s", d.err);
        janet_panic(message);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Writing

// Output stops short of 2^31 bytes, Janet's largest buffer.
constexpr uint64_t kOutputLimit = uint64_t{1} << 31;
// Output size at which the writer first checks whether the whole text can fit at
// all, so that a value with much shared structure fails without writing it out.
constexpr uint64_t kSizeCheckAt = uint64_t{64} << 20;

struct Enc {
    yaml_emitter_t em;
    JanetBuffer *out;
    Janet root;
    int overflow;
    int size_checked;
    char err[ERR_LEN];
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

__attribute__((format(printf, 2, 3))) int set_error(Enc *e, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(e->err, ERR_LEN, fmt, args);
    va_end(args);
    return 0;
}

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
    uint64_t after = static_cast<uint64_t>(e->out->count) + size;
    if (!e->size_checked && after > kSizeCheckAt) {
        e->size_checked = 1;
        if (least_output(e->root, 0, janet_table(64)) >= kOutputLimit) {
            e->overflow = 1;
            return 0;
        }
    }
    if (after >= kOutputLimit) {
        e->overflow = 1;
        return 0; // stops the emitter
    }
    janet_buffer_push_bytes(e->out, bytes, static_cast<int32_t>(size));
    return 1;
}

int emit(Enc *e, yaml_event_t *ev) {
    if (yaml_emitter_emit(&e->em, ev))
        return 1;
    return set_error(e, "%s", e->em.problem ? e->em.problem : "emitter error");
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
        return set_error(e, "cannot encode a string that is not valid UTF-8");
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
            return set_error(e, "two keys of the mapping encode to the same text");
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
        return set_error(e, "out of memory");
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
            ok = set_error(e, "cannot use a %s as a mapping key",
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
        return set_error(e, "nesting is deeper than %d levels", kMaxDepth);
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
            return set_error(e, "out of memory");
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
        return set_error(e, "cannot encode a %s", janet_type_names[janet_type(v)]);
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

// ---------------------------------------------------------------------------
// Bindings

constexpr int32_t kDecodeLine = __LINE__ + 1;
Janet cfun_decode(int32_t argc, Janet *argv) {
    return decode_impl(argc, argv, 0);
}

constexpr int32_t kDecodeAllLine = __LINE__ + 1;
Janet cfun_decode_all(int32_t argc, Janet *argv) {
    return decode_impl(argc, argv, 1);
}

constexpr int32_t kEncodeLine = __LINE__ + 1;
Janet cfun_encode(int32_t argc, Janet *argv) {
    janet_arity(argc, 1, 2);
    int indent = 2;
    if (argc > 1 && !janet_checktype(argv[1], JANET_NIL)) {
        const JanetKV *kvs;
        int32_t len, cap;
        if (!janet_dictionary_view(argv[1], &kvs, &len, &cap))
            janet_panic("yaml: opts must be a table or a struct");
        Janet n = janet_dictionary_get(kvs, cap, janet_ckeywordv("indent"));
        if (!janet_checktype(n, JANET_NIL)) {
            if (!janet_checkint(n) || janet_unwrap_integer(n) < 2 || janet_unwrap_integer(n) > 9)
                janet_panic("yaml: :indent must be an integer from 2 to 9");
            indent = janet_unwrap_integer(n);
        }
    }
    JanetBuffer *out = janet_buffer(256);
    Enc e;
    std::memset(&e, 0, sizeof e);
    e.out = out;
    e.root = argv[0];
    if (!yaml_emitter_initialize(&e.em))
        janet_panic("yaml: out of memory");
    yaml_emitter_set_output(&e.em, write_handler, &e);
    yaml_emitter_set_unicode(&e.em, 1);
    yaml_emitter_set_width(&e.em, -1);
    yaml_emitter_set_indent(&e.em, indent);
    int ok = write_stream(&e, argv[0]);
    yaml_emitter_delete(&e.em);
    if (!ok) {
        char message[ERR_LEN + 8];
        snprintf(message, sizeof message, "yaml: %s",
                 e.overflow ? "the output is too large for a Janet buffer" : e.err);
        janet_panic(message);
    }
    return janet_wrap_buffer(out);
}

#define USAGE_DECODE "(yaml/decode src &opt keywords nils ordered)"
#define USAGE_DECODE_ALL "(yaml/decode-all src &opt keywords nils ordered)"
#define USAGE_ENCODE "(yaml/encode x &opt opts)"

const char kDecodeDoc[] = USAGE_DECODE
    "\n\n"
    "Returns a Janet value after parsing one YAML document. Mappings become tables and "
    "sequences become arrays. If keywords is truthy, string keys will be converted to "
    "keywords. Null becomes the keyword :null, as in spork/json; if nils is truthy it "
    "becomes nil instead, and a mapping entry whose value is null is then left out, because "
    "a table cannot hold nil. If ordered is truthy, mappings become ordered maps (see the "
    "omap module) that hold their keys in the order written, so that yaml/encode writes "
    "them back in that order; merged keys follow the mapping's own."
    "\n\n"
    "Plain scalars follow the YAML 1.2 Core schema: null (~, null, Null, NULL, or empty), "
    "true and false in three spellings (so yes, no, on and off stay strings), integers "
    "(decimal, 0o octal, 0x hex) and floats (1.5, 1e3, .inf, -.inf, .nan). Integers are "
    "Janet numbers, so those beyond 2^53 lose precision. Quoted and block scalars are "
    "always strings. The tags !!str, !!int, !!float, !!bool, !!null, !!map and !!seq are "
    "honoured; any other tag is an error."
    "\n\n"
    "Anchors and aliases work, and so does the << merge key, with a mapping or a sequence "
    "of mappings, where the mapping's own keys win and then earlier sources. Every alias is "
    "expanded into a copy, and an input whose aliases expand to more than 1,000,000 nodes "
    "in total is an error, as is nesting deeper than 512 levels. A duplicate key in a "
    "mapping is an error. A stream with more than one document is an error; use "
    "yaml/decode-all. An empty stream is null."
    "\n\n"
    "Errors carry libyaml's message with the line and column.";

const char kDecodeAllDoc[] = USAGE_DECODE_ALL
    "\n\n"
    "Returns an array with every document in the YAML stream src, each decoded as by "
    "yaml/decode, which also describes keywords, nils and ordered. Aliases are cut off at "
    "the same total of 1,000,000 expanded nodes for the whole stream. An empty stream "
    "gives an empty array.";

const char kEncodeDoc[] = USAGE_ENCODE
    "\n\n"
    "Encodes a Janet value as a YAML document (utf-8) and returns it in a new buffer. "
    "Tables and structs become block mappings with their keys sorted, so the same value "
    "always gives the same text. Ordered maps (see the omap module) become block mappings "
    "in their own order. Arrays and tuples become block sequences. Strings, buffers, "
    "keywords and symbols become strings, quoted when a reader would take them for "
    "something else (true, null, 1.5, ~, the empty string, and yes and no, which YAML 1.1 "
    "readers take for booleans) and as a literal block when they hold a newline. Numbers "
    "print without .0 when integral. Booleans print as true and false, and nil and :null "
    "as null. Any other value is an error."
    "\n\n"
    "opts is a table or struct. :indent sets the indentation, 2 to 9 spaces, 2 by default.";

} // namespace

extern "C" void janet_module_entry_yaml(JanetTable *env) {
    static const JanetRegExt regs[] = {
        {"decode", cfun_decode, kDecodeDoc, "src/yaml/yaml.cpp", kDecodeLine},
        {"decode-all", cfun_decode_all, kDecodeAllDoc, "src/yaml/yaml.cpp", kDecodeAllLine},
        {"encode", cfun_encode, kEncodeDoc, "src/yaml/yaml.cpp", kEncodeLine},
        JANET_REG_END,
    };
    omap_get_type();
    janet_cfuns_ext(env, "yaml", regs);
}
