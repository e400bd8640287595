// The yaml module's reader: YAML text to Janet values over libyaml's event parser.
//
// Each value is built as libyaml's events arrive. Everything here reports failure
// as a 0 result with the message in the call's error text, so that the parser is
// always released before the error is raised.
#include "yaml/codec.h"
#include "yaml/scalar.h"
#include "omap/omap.h"

#include <yaml.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace talvo::yaml {
namespace {

// The count covers a whole decode call, so decode-all shares it between documents. It bounds
// nested aliases: ten lists that each hold ten aliases to the one before would otherwise grow
// tenfold per level.
constexpr int32_t kMaxAliasNodes = 1000000;
constexpr const char kCoreTag[] = "tag:yaml.org,2002:";
// Leaves out the terminating NUL, so strncmp over this length tests for the prefix alone and tag +
// kCoreTagLen points at the short name, such as "int" for !!int.
constexpr size_t kCoreTagLen = sizeof kCoreTag - 1;

// Tables and omaps are the two forms a decoded mapping can take. Merge sources must pass this
// test, and keys must fail it.
bool is_mapping_value(Janet v) {
    return janet_checktype(v, JANET_TABLE) || omap_is(v);
}

// State of one decode call, passed to every function below. The anchors are cleared at each
// document, while the alias count and null_keys last for the whole call.
struct Dec {
    ErrorText &err;
    yaml_parser_t parser{};
    // The value sits in a one-element tuple because storing a bare nil in a Janet table removes
    // the key. Under nils an anchored null would then be reported as an unknown anchor.
    JanetTable *anchors = nullptr; // anchor name -> [value]
    int keywords = 0, nils = 0, ordered = 0;
    int32_t nodes = 0;             // values made by alias expansion in this call
    // Either nil or the keyword :null, chosen once in decode. An empty stream yields it too.
    Janet null = janet_wrap_nil(); // what a null scalar becomes
    // With nils, a null value leaves its key out of the mapping, yet the key still
    // takes precedence when that mapping is merged into another. This remembers,
    // for each such mapping, the table of those keys.
    JanetTable *null_keys = nullptr;
    const JanetAbstractType *omap_type = nullptr; // looked up once, with ordered
};

// Pulls one event from libyaml. After a 1 the caller owns the event and must delete it or hand it
// to decode_node; after a 0 there is nothing to delete and the error text is already set.
int next_event(Dec *d, yaml_event_t *ev) {
    if (yaml_parser_parse(&d->parser, ev))
        return 1;
    // libyaml counts lines and columns from zero, hence the + 1 below. A reader error concerns the
    // raw bytes rather than parsed text, so it is reported by byte offset.
    const yaml_parser_t &p = d->parser;
    const char *problem = p.problem ? p.problem : "invalid YAML";
    if (p.error == YAML_READER_ERROR)
        d->err.set("%s at byte offset %zu", problem, p.problem_offset);
    else if (p.context)
        d->err.set("%s at line %zu, column %zu (%s at line %zu)", problem, p.problem_mark.line + 1,
                   p.problem_mark.column + 1, p.context, p.context_mark.line + 1);
    else
        d->err.set("%s at line %zu, column %zu", problem, p.problem_mark.line + 1,
                   p.problem_mark.column + 1);
    return 0;
}

// Always returns 0, so a caller can fail with a single return statement. The format attribute lets
// the compiler check the arguments against fmt.
__attribute__((format(printf, 3, 4))) int error_at(Dec *d, const yaml_mark_t &at, const char *fmt,
                                                   ...) {
    char message[448];
    va_list args;
    va_start(args, fmt);
    // A long scalar or tag quoted in the message is cut to fit the buffer. The position is
    // appended afterwards, so the cut does not remove it.
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    d->err.set("%s at line %zu, column %zu", message, at.line + 1, at.column + 1);
    return 0;
}

int decode_node(Dec *d, yaml_event_t *ev, int depth, Janet *out);

int nesting_error(Dec *d, const yaml_mark_t &at) {
    return error_at(d, at, "nesting is deeper than %d levels", kMaxDepth);
}

int make_string(Dec *d, const yaml_event_t *ev, Janet *out) {
    const auto &s = ev->data.scalar;
    // libyaml's length is a size_t and a Janet string's is an int32_t, so this test must come
    // before the narrowing cast below.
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
        // Only overflowing digits get here as infinity, because .inf resolves to Float. A 1
        // followed by 400 zeros is refused, while 1e400 is a Float and becomes infinity.
        if (std::isinf(number))
            return error_at(d, ev->start_mark, "integer is too large for a number");
        *out = janet_wrap_number(number);
        return 1;
    case ScalarClass::Float:
        *out = janet_wrap_number(number);
        return 1;
    case ScalarClass::String:
        // Text that matches no other class keeps its exact characters and is built by make_string
        // below.
        break;
    }
    return make_string(d, ev, out);
}

int decode_scalar(Dec *d, const yaml_event_t *ev, Janet *out) {
    const auto &s = ev->data.scalar;
    const char *tag = reinterpret_cast<const char *>(s.tag);
    double number = 0;
    // Without a tag the style decides: a plain 12 is resolved to a number, while a quoted "12"
    // stays a string.
    if (!tag) {
        if (s.style != YAML_PLAIN_SCALAR_STYLE)
            return make_string(d, ev, out);
        ScalarClass cls = talvo::yaml::resolve_plain_scalar(s.value, s.length, &number);
        return class_value(d, ev, cls, number, out);
    }
    // The bare "!" tag turns resolution off, so ! 12 gives the string "12".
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
        // An explicit tag overrides the style: !!int "12" gives 12 although it is quoted. The text
        // must still resolve to the class named, so !!bool yes is an error, since yes resolves to
        // String.
        if (is_null || is_bool || is_int || is_float) {
            ScalarClass cls = talvo::yaml::resolve_plain_scalar(s.value, s.length, &number);
            // !!float also takes an integer, so !!float 3 gives 3, but !!int does not take a
            // float, so !!int 3.0 is refused.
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
    // Reached by application tags and by core names not handled above, such as !!binary.
    return error_at(d, ev->start_mark, "unsupported tag \"%s\"", tag);
}

// Accepts a missing tag, "!" or the core tag that matches kind, which is "seq" or "map". It runs
// before any child is read, so a wrong tag fails at the start of the collection.
int check_collection_tag(Dec *d, const yaml_mark_t &at, const yaml_char_t *raw, const char *kind) {
    const char *tag = reinterpret_cast<const char *>(raw);
    if (!tag || std::strcmp(tag, "!") == 0)
        return 1;
    if (std::strncmp(tag, kCoreTag, kCoreTagLen) == 0) {
        const char *name = tag + kCoreTagLen;
        if (std::strcmp(name, kind) == 0)
            return 1;
        // Separates a known tag on the wrong kind of node from an unknown one: !!str on a sequence
        // "does not fit", while !!set is "unsupported".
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
    // Scalars count as well as collections. The test uses the count before the increment, so
    // exactly kMaxAliasNodes values are allowed and the next one fails.
    int32_t made = d->nodes++;
    if (made >= kMaxAliasNodes)
        return error_at(d, at, "aliases expand to more than %d nodes", kMaxAliasNodes);
    // Depth carries on from where the alias stands, not from its anchor. A value nested 300 deep,
    // aliased at depth 300, therefore exceeds the limit although each part is within it.
    if (depth > kMaxDepth)
        return nesting_error(d, at);
    if (janet_checktype(value, JANET_TABLE)) {
        JanetTable *src = janet_unwrap_table(value);
        JanetTable *copy = janet_table(src->count);
        // A table's data is an array of hash slots, so the walk runs over capacity rather than
        // count and skips slots with a nil key.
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
            // Writes straight into the array, which janet_array made with room for src->count
            // items. The count rises only once the child is complete.
            copy->data[copy->count++] = v;
        }
        *out = janet_wrap_array(copy);
    } else if (Omap *src = omap_unwrap(value)) {
        Omap *copy = omap_create(src->live);
        // used is the extent of the entries array and live the number to copy, so entries that
        // fail omap_live are passed over.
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
    // null_keys is looked up by the mapping itself, and the copy is a new one. Without its own
    // entry, <<: *base would lose the null keys of base. The key table can be shared because it is
    // not changed once registered.
    if (d->null_keys) {
        Janet keys = janet_table_rawget(d->null_keys, value);
        if (!janet_checktype(keys, JANET_NIL))
            janet_table_put(d->null_keys, *out, keys);
    }
    return 1;
}

// Called after the sequence start event has been read, and consumes everything up to and including
// the matching end event. decode_node releases each item event, even on failure.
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
        // Under nils a null item is pushed as nil rather than left out, so later items keep their
        // positions.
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

// True also for a key whose null value was left out. Both the duplicate check and merge precedence
// rely on this.
bool has_key(const Building &m, Janet key) {
    Janet found = m.omap ? omap_get(m.omap, key) : janet_table_rawget(m.table, key);
    if (!janet_checktype(found, JANET_NIL))
        return true;
    return m.null_seen && !janet_checktype(janet_table_rawget(m.null_seen, key), JANET_NIL);
}

void store(Building &m, Janet key, Janet value) {
    // A nil value arises only under nils. Putting it in the table would drop the key without
    // trace, so the key is noted in null_seen instead.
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
    // has_key guards each store, so the first source to supply a key keeps it. Under nils, <<:
    // [{a: null}, {a: 1}] gives no a at all: the first source records a as null, and that hides
    // the 1.
    for (int32_t s = 0; s < merges->count; s++) {
        Janet source = merges->data[s];
        const JanetKV *entries;
        int32_t n;
        if (Omap *o = omap_unwrap(source)) {
            entries = o->entries;
            n = o->used;
        } else {
            entries = janet_unwrap_table(source)->data;
            // capacity, not count: the loop below walks raw hash slots and skips the empty ones.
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
        // The source's null keys are not among its entries, so they need this second pass. Storing
        // them as nil puts them in m.null_seen, which passes them on if this mapping is itself
        // merged elsewhere.
        Janet nulls = janet_table_rawget(d->null_keys, source);
        if (janet_checktype(nulls, JANET_NIL))
            continue;
        JanetTable *t = janet_unwrap_table(nulls);
        for (int32_t i = 0; i < t->capacity; i++)
            if (!janet_checktype(t->data[i].key, JANET_NIL) && !has_key(m, t->data[i].key))
                store(m, t->data[i].key, janet_wrap_nil());
    }
}

// Only an untagged, plain << merges; a quoted "<<" is an ordinary key. The event type is tested
// first because ev.data is a union and its scalar member is valid only for a scalar event.
bool is_merge_key(const yaml_event_t &ev) {
    return ev.type == YAML_SCALAR_EVENT && !ev.data.scalar.tag &&
           ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && ev.data.scalar.length == 2 &&
           ev.data.scalar.value[0] == '<' && ev.data.scalar.value[1] == '<';
}

// Checks the whole value before adding any of it. Sequences are flattened one level, and an empty
// one is accepted and adds nothing. A second << in the same mapping appends to the same list
// instead of counting as a duplicate.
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
    // Exactly one of omap and table is set, and has_key and store pick their target by testing
    // omap.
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
        // Copied because kev is deleted before the errors below are reported, and deleting an
        // event clears its marks.
        yaml_mark_t at = kev.start_mark;
        yaml_event_t vev;
        Janet key, value;
        if (is_merge_key(kev)) {
            yaml_event_delete(&kev);
            // decode_node releases vev whether it succeeds or not, so a failure in this chain
            // leaves no event behind.
            if (!next_event(d, &vev) || !decode_node(d, &vev, depth + 1, &value) ||
                !add_merge_source(d, &merges, value, at))
                return 0;
            continue;
        }
        if (!decode_node(d, &kev, depth + 1, &key))
            return 0;
        if (janet_checktype(key, JANET_ARRAY) || is_mapping_value(key))
            return error_at(d, at, "mapping keys must be scalars");
        // Janet tables accept neither nil nor NaN as a key. A null key is nil only under nils;
        // otherwise it is :null and is allowed.
        if (janet_checktype(key, JANET_NIL) ||
            (janet_checktype(key, JANET_NUMBER) && std::isnan(janet_unwrap_number(key))))
            return error_at(d, at, "this mapping key cannot be used in a table");
        // Converted before the duplicate check, so keys are compared in their final form. With
        // keywords and without nils, null and "null" both become :null and collide.
        if (d->keywords && janet_checktype(key, JANET_STRING)) {
            JanetString s = janet_unwrap_string(key);
            key = janet_keywordv(s, janet_string_length(s));
        }
        if (!next_event(d, &vev) || !decode_node(d, &vev, depth + 1, &value))
            return 0;
        // Compares decoded values, not source text: 1 and 1.0 are the same number and so
        // duplicates. Merged keys are not in m yet, so a key may repeat one that a << supplies.
        if (has_key(m, key)) {
            JanetString text = janet_description(key);
            return error_at(d, at, "duplicate mapping key %.*s", janet_string_length(text),
                            reinterpret_cast<const char *>(text));
        }
        store(m, key, value);
    }
    // Waits until every own key is stored, so the place of << in the mapping does not matter: <<:
    // {a: 1, b: 2} followed by a: 3 gives a = 3 and b = 2.
    if (merges)
        apply_merges(d, m, merges);
    *out = m.omap ? omap_wrap(m.omap) : janet_wrap_table(m.table);
    // Registered after the merges, so the recorded set includes null keys inherited from the
    // sources.
    if (m.null_seen) {
        if (!d->null_keys)
            d->null_keys = janet_table(8);
        janet_table_put(d->null_keys, *out, janet_wrap_table(m.null_seen));
    }
    return 1;
}

int decode_kind(Dec *d, yaml_event_t *ev, int depth, Janet *out) {
    // The document's root is at depth 0, so depths 0 to kMaxDepth are accepted. The same test
    // stops this recursion before it can grow with the input.
    if (depth > kMaxDepth)
        return nesting_error(d, ev->start_mark);
    switch (ev->type) {
    case YAML_ALIAS_EVENT: {
        const char *name = reinterpret_cast<const char *>(ev->data.alias.anchor);
        Janet held = janet_table_rawget(d->anchors, janet_cstringv(name));
        if (janet_checktype(held, JANET_NIL))
            return error_at(d, ev->start_mark, "unknown anchor \"%s\"", name);
        // The result is a fresh copy, so changing one use of an anchor from Janet leaves the
        // others alone.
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
    // A later anchor of the same name replaces the earlier one, and aliases after it see the new
    // value.
    if (ok && anchor) {
        Janet held = janet_wrap_tuple(janet_tuple_n(out, 1));
        janet_table_put(d->anchors, janet_cstringv(reinterpret_cast<const char *>(anchor)), held);
    }
    // Must come last: the anchor name and the tag belong to the event and are freed with it.
    yaml_event_delete(ev);
    return ok;
}

// Reads the stream start, then for each document a start event, one root node and an end event,
// until the stream end. Even for a single document it reads on to the end, so a syntax error after
// that document fails the call.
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
        // Fails on the start of a second document, before decoding any of it.
        if (!all && done == 1) {
            error_at(d, ev.start_mark,
                     "the stream has more than one document, use yaml/decode-all");
            yaml_event_delete(&ev);
            return 0;
        }
        yaml_event_delete(&ev); // document start
        // Anchors are scoped to one document, so an alias cannot reach back into the previous one.
        // The alias budget is deliberately not reset here.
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
    // A Janet error raised inside decode_stream jumps back here and takes the other branch,
    // skipping the frames in between. janet_restore must run on both paths to put back the
    // previous handler.
    if (janet_try(&state) == JANET_SIGNAL_OK) {
        status = decode_stream(d, all, result);
    } else {
        *result = state.payload;
        status = -1;
    }
    janet_restore(&state);
    return status;
}

} // namespace

int decode(const uint8_t *src, size_t length, const DecodeOptions &opts, bool all, Janet *result,
           talvo::ErrorText &err) {
    Dec d{err};
    d.keywords = opts.keywords;
    d.nils = opts.nils;
    d.ordered = opts.ordered;
    d.null = d.nils ? janet_wrap_nil() : janet_ckeywordv("null");
    // Made before the guarded run, because decode_stream clears it at each document and
    // decode_node writes to it.
    d.anchors = janet_table(0);
    if (d.ordered)
        d.omap_type = omap_get_type();
    if (!yaml_parser_initialize(&d.parser))
        return err.set("out of memory");
    // libyaml reads from src in place without copying it, so the buffer must stay valid and
    // unmoved until the parser is deleted.
    yaml_parser_set_input_string(&d.parser, src, length);
    *result = janet_wrap_nil();
    int status = decode_guarded(&d, all, result);
    // Runs for all three statuses, which is why decode_guarded returns a Janet error as -1 instead
    // of letting it jump past this call.
    yaml_parser_delete(&d.parser);
    return status;
}

} // namespace talvo::yaml
