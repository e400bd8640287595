// The omap module: building ordered maps, reading them back as pairs, and
// comparing two by content. Everything else goes through the type's methods.
#include "omap/omap.h"
#include "common/module.h"

#include <cstring>

namespace {

Omap *get_omap(const Janet *argv, int32_t n) {
    Omap *m = omap_unwrap(argv[n]);
    if (m == nullptr)
        janet_panicf("bad slot #%d, expected omap, got %v", n, argv[n]);
    return m;
}

bool equal_values(Janet a, Janet b);

bool equal_omaps(const Omap *a, const Omap *b) {
    omap_depth_enter("compare");
    bool same = a->live == b->live;
    int32_t i = 0, j = 0;
    while (same) {
        while (i < a->used && !omap_live(&a->entries[i]))
            i++;
        while (j < b->used && !omap_live(&b->entries[j]))
            j++;
        if (i >= a->used || j >= b->used)
            break;
        same = janet_equals(a->entries[i].key, b->entries[j].key) &&
               equal_values(a->entries[i].value, b->entries[j].value);
        i++;
        j++;
    }
    omap_depth_leave();
    return same;
}

bool equal_values(Janet a, Janet b) {
    JanetType t = janet_type(a);
    if (t != janet_type(b))
        return false;
    switch (t) {
    case JANET_ABSTRACT: {
        if (janet_unwrap_abstract(a) == janet_unwrap_abstract(b))
            return true;
        Omap *x = omap_unwrap(a);
        Omap *y = omap_unwrap(b);
        if (x != nullptr && y != nullptr)
            return equal_omaps(x, y);
        return janet_equals(a, b);
    }
    case JANET_ARRAY:
    case JANET_TUPLE: {
        if (t == JANET_ARRAY ? janet_unwrap_array(a) == janet_unwrap_array(b)
                             : janet_unwrap_tuple(a) == janet_unwrap_tuple(b))
            return true;
        const Janet *xs, *ys;
        int32_t xn, yn;
        janet_indexed_view(a, &xs, &xn);
        janet_indexed_view(b, &ys, &yn);
        if (xn != yn)
            return false;
        omap_depth_enter("compare");
        bool same = true;
        for (int32_t i = 0; same && i < xn; i++)
            same = equal_values(xs[i], ys[i]);
        omap_depth_leave();
        return same;
    }
    case JANET_TABLE:
    case JANET_STRUCT: {
        if (t == JANET_TABLE ? janet_unwrap_table(a) == janet_unwrap_table(b)
                             : janet_unwrap_struct(a) == janet_unwrap_struct(b))
            return true;
        const JanetKV *xs, *ys;
        int32_t xn, xcap, yn, ycap;
        janet_dictionary_view(a, &xs, &xn, &xcap);
        janet_dictionary_view(b, &ys, &yn, &ycap);
        if (xn != yn)
            return false;
        omap_depth_enter("compare");
        bool same = true;
        for (int32_t i = 0; same && i < xcap; i++) {
            if (janet_checktype(xs[i].key, JANET_NIL))
                continue;
            same = equal_values(xs[i].value, janet_dictionary_get(ys, ycap, xs[i].key));
        }
        omap_depth_leave();
        return same;
    }
    case JANET_BUFFER: {
        JanetBuffer *x = janet_unwrap_buffer(a);
        JanetBuffer *y = janet_unwrap_buffer(b);
        return x == y || (x->count == y->count &&
                          (x->count == 0 ||
                           std::memcmp(x->data, y->data, static_cast<size_t>(x->count)) == 0));
    }
    default:
        return janet_equals(a, b);
    }
}

struct CompareJob {
    Janet a, b;
    bool result;
};

void compare_job(void *arg) {
    CompareJob *job = static_cast<CompareJob *>(arg);
    job->result = equal_values(job->a, job->b);
}

// --- functions ----------------------------------------------------------------

TALVO_FN(cfun_omap_new, "(omap/new & kvs)",
         "Returns a new ordered map holding the given keys and values, in the order given: "
         "(omap/new :b 1 :a 2) lists :b before :a. A key given twice keeps its first place, "
         "and a nil value leaves the key out.") {
    if (argc & 1)
        janet_panic("expected an even number of arguments");
    Omap *m = omap_create(argc / 2);
    for (int32_t i = 0; i < argc; i += 2)
        omap_put(m, argv[i], argv[i + 1]);
    return omap_wrap(m);
}

TALVO_FN(cfun_omap_from_pairs, "(omap/from-pairs pairs)",
         "Returns a new ordered map from an array or tuple of [key value] pairs, in that "
         "order, as (omap/from-pairs [[:b 1] [:a 2]]).") {
    janet_fixarity(argc, 1);
    JanetView pairs = janet_getindexed(argv, 0);
    Omap *m = omap_create(pairs.len);
    for (int32_t i = 0; i < pairs.len; i++) {
        const Janet *kv;
        int32_t n;
        Janet p = pairs.items[i];
        if (!(janet_checktype(p, JANET_ARRAY) || janet_checktype(p, JANET_TUPLE)) ||
            !janet_indexed_view(p, &kv, &n) || n != 2)
            janet_panicf("expected a [key value] pair, got %v", p);
        omap_put(m, kv[0], kv[1]);
    }
    return omap_wrap(m);
}

TALVO_FN(cfun_omap_pairs, "(omap/pairs m)",
         "Returns an array of [key value] tuples of the ordered map m, in its order. "
         "omap/from-pairs reads it back.") {
    janet_fixarity(argc, 1);
    Omap *m = get_omap(argv, 0);
    JanetArray *out = janet_array(m->live);
    for (int32_t i = 0; i < m->used; i++) {
        const JanetKV *e = &m->entries[i];
        if (!omap_live(e))
            continue;
        Janet *t = janet_tuple_begin(2);
        t[0] = e->key;
        t[1] = e->value;
        janet_array_push(out, janet_wrap_tuple(janet_tuple_end(t)));
    }
    return janet_wrap_array(out);
}

TALVO_FN(cfun_omap_omap_p, "(omap/omap? x)", "Returns true if x is an ordered map.") {
    janet_fixarity(argc, 1);
    return janet_wrap_boolean(omap_is(argv[0]));
}

TALVO_FN(cfun_omap_equal_p, "(omap/equal? a b)",
         "Returns true if the ordered maps a and b hold equal keys and values in the same "
         "order. Unlike `=`, which tells maps apart by identity, it compares by content, "
         "going into nested omaps, arrays, tuples, tables (not their prototypes), structs "
         "and buffers. Keys are compared as `=` compares them, as a lookup does. A map is "
         "equal to itself, but two different maps that hold themselves are too deeply "
         "nested to compare and raise an error.") {
    janet_fixarity(argc, 2);
    get_omap(argv, 0);
    get_omap(argv, 1);
    CompareJob job{argv[0], argv[1], false};
    omap_depth_guard(compare_job, &job);
    return janet_wrap_boolean(job.result);
}

} // namespace

extern "C" void janet_module_entry_omap(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("new", cfun_omap_new),        TALVO_REG("from-pairs", cfun_omap_from_pairs),
        TALVO_REG("pairs", cfun_omap_pairs),    TALVO_REG("omap?", cfun_omap_omap_p),
        TALVO_REG("equal?", cfun_omap_equal_p), JANET_REG_END,
    };
    janet_cfuns_ext(env, "omap", regs);
    omap_get_type();
}
