// The omap abstract type: storage, hash index and the methods Janet calls.
#include "omap/omap.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

thread_local int32_t omap_depth = 0;

bool bad_key(Janet key) {
    return janet_checktype(key, JANET_NIL) ||
           (janet_checktype(key, JANET_NUMBER) && std::isnan(janet_unwrap_number(key)));
}

// Probes the index for key. Returns the slot where the probe ended (the slot that
// names the key, or the empty slot a new entry for it would take) and sets
// *entry to the entry number, or -1 when the key is absent. Returns -1 with
// *entry -1 when the map has no index.
int32_t omap_find(const Omap *m, Janet key, int32_t *entry) {
    *entry = -1;
    if (m->slots == nullptr)
        return -1;
    uint32_t mask = static_cast<uint32_t>(m->mask);
    uint32_t s = static_cast<uint32_t>(janet_hash(key)) & mask;
    for (;;) {
        int32_t e = m->slots[s];
        if (e < 0)
            return static_cast<int32_t>(s);
        if (janet_equals(m->entries[e].key, key)) {
            *entry = e;
            return static_cast<int32_t>(s);
        }
        s = (s + 1) & mask;
    }
}

int32_t round_up_pow2(int32_t n) {
    int64_t c = 8;
    while (c < n)
        c <<= 1;
    return c > INT32_MAX ? INT32_MAX : static_cast<int32_t>(c);
}

// --- methods ----------------------------------------------------------------------

int omap_gc(void *p, size_t) {
    Omap *m = static_cast<Omap *>(p);
    std::free(m->entries);
    std::free(m->slots);
    m->entries = nullptr;
    m->slots = nullptr;
    return 0;
}

int omap_gcmark(void *p, size_t) {
    Omap *m = static_cast<Omap *>(p);
    for (int32_t i = 0; i < m->used; i++) {
        janet_mark(m->entries[i].key);
        janet_mark(m->entries[i].value);
    }
    return 0;
}

int omap_getter(void *p, Janet key, Janet *out) {
    *out = omap_get(static_cast<Omap *>(p), key);
    return 1;
}

void omap_putter(void *p, Janet key, Janet value) {
    omap_put(static_cast<Omap *>(p), key, value);
}

void omap_marshal(void *p, JanetMarshalContext *ctx) {
    Omap *m = static_cast<Omap *>(p);
    janet_marshal_abstract(ctx, p);
    janet_marshal_int(ctx, m->live);
    for (int32_t i = 0; i < m->used; i++) {
        if (!omap_live(&m->entries[i]))
            continue;
        janet_marshal_janet(ctx, m->entries[i].key);
        janet_marshal_janet(ctx, m->entries[i].value);
    }
}

void *omap_unmarshal(JanetMarshalContext *ctx) {
    int32_t count = janet_unmarshal_int(ctx);
    if (count < 0)
        janet_panic("omap: invalid entry count");
    Omap *m = static_cast<Omap *>(janet_unmarshal_abstract(ctx, sizeof(Omap)));
    std::memset(m, 0, sizeof(Omap));
    for (int32_t i = 0; i < count; i++) {
        Janet key = janet_unmarshal_janet(ctx);
        Janet value = janet_unmarshal_janet(ctx);
        omap_put(m, key, value);
    }
    return m;
}

struct PrintJob {
    Omap *m;
    JanetBuffer *buf;
};

void omap_print(void *arg) {
    PrintJob *job = static_cast<PrintJob *>(arg);
    omap_depth_enter("print");
    janet_buffer_push_u8(job->buf, '{');
    bool first = true;
    // Describing a value runs no Janet code, so the map cannot change meanwhile.
    for (int32_t i = 0; i < job->m->used; i++) {
        const JanetKV *kv = &job->m->entries[i];
        if (!omap_live(kv))
            continue;
        if (!first)
            janet_buffer_push_u8(job->buf, ' ');
        first = false;
        janet_description_b(job->buf, kv->key);
        janet_buffer_push_u8(job->buf, ' ');
        janet_description_b(job->buf, kv->value);
    }
    janet_buffer_push_u8(job->buf, '}');
    omap_depth_leave();
}

void omap_tostring(void *p, JanetBuffer *buf) {
    PrintJob job{static_cast<Omap *>(p), buf};
    omap_depth_guard(omap_print, &job);
}

Janet omap_next(void *p, Janet key) {
    Omap *m = static_cast<Omap *>(p);
    int32_t start = 0;
    if (!janet_checktype(key, JANET_NIL)) {
        int32_t e;
        omap_find(m, key, &e);
        if (e < 0)
            janet_panicf("key %v not found in omap", key);
        start = e + 1;
    }
    for (int32_t i = start; i < m->used; i++) {
        if (omap_live(&m->entries[i]))
            return m->entries[i].key;
    }
    return janet_wrap_nil();
}

Janet omap_call(void *p, int32_t argc, Janet *argv) {
    janet_arity(argc, 1, 2);
    Janet v = omap_get(static_cast<Omap *>(p), argv[0]);
    if (argc == 2 && janet_checktype(v, JANET_NIL))
        return argv[1];
    return v;
}

size_t omap_length(void *p, size_t) {
    return static_cast<size_t>(static_cast<Omap *>(p)->live);
}

const JanetAbstractType kOmapType = {
    "omap",      omap_gc,      omap_gcmark,    omap_getter,
    omap_putter, omap_marshal, omap_unmarshal, omap_tostring,
    nullptr, // compare: identity
    nullptr, // hash: identity
    omap_next,   omap_call,    omap_length,
    nullptr, // bytes
    nullptr, // gcperthread
};

} // namespace

// --- shared operations ------------------------------------------------------------

extern "C" const JanetAbstractType *omap_get_type(void) {
    Janet name = janet_csymbolv("omap");
    const JanetAbstractType *at = janet_get_abstract_type(name);
    if (at == nullptr) {
        janet_register_abstract_type(&kOmapType);
        at = &kOmapType;
    }
    return at;
}

extern "C" Omap *omap_create_of(const JanetAbstractType *type) {
    Omap *m = static_cast<Omap *>(janet_abstract(type, sizeof(Omap)));
    std::memset(m, 0, sizeof(Omap));
    return m;
}

extern "C" Omap *omap_create(int32_t hint) {
    Omap *m = omap_create_of(omap_get_type());
    if (hint > 0)
        omap_rehash(m, round_up_pow2(hint < OMAP_MAX_CAPACITY ? hint : OMAP_MAX_CAPACITY));
    return m;
}

extern "C" void omap_rehash(Omap *m, int32_t n) {
    // Decide the size, and refuse it, before anything moves: a refusal must leave
    // the entries and the index that names them exactly as they were.
    int32_t want = n > m->capacity ? n : m->capacity;
    if (want > OMAP_MAX_ENTRIES)
        janet_panic("omap: too many entries");
    int32_t c = want > 0 ? round_up_pow2(want) : 0;
    if (c > OMAP_MAX_ENTRIES)
        janet_panic("omap: too many entries");

    int32_t k = 0;
    for (int32_t i = 0; i < m->used; i++) {
        if (omap_live(&m->entries[i]))
            m->entries[k++] = m->entries[i];
    }
    m->used = k;

    if (c > m->capacity) {
        void *e = std::realloc(m->entries, static_cast<size_t>(c) * sizeof(JanetKV));
        if (e == nullptr) {
            JANET_OUT_OF_MEMORY;
        }
        janet_gcpressure(static_cast<size_t>(c - m->capacity) * sizeof(JanetKV));
        m->entries = static_cast<JanetKV *>(e);
        m->capacity = c;
    }
    c = m->capacity;
    if (c > 0 && (m->slots == nullptr || static_cast<int64_t>(m->mask) + 1 != 2 * int64_t{c})) {
        void *s = std::realloc(m->slots, static_cast<size_t>(c) * 2 * sizeof(int32_t));
        if (s == nullptr) {
            JANET_OUT_OF_MEMORY;
        }
        m->slots = static_cast<int32_t *>(s);
        m->mask = 2 * c - 1;
    }
    if (c == 0)
        return;
    std::memset(m->slots, 0xFF, static_cast<size_t>(c) * 2 * sizeof(int32_t));
    uint32_t mask = static_cast<uint32_t>(m->mask);
    for (int32_t i = 0; i < m->used; i++) {
        uint32_t s = static_cast<uint32_t>(janet_hash(m->entries[i].key)) & mask;
        while (m->slots[s] != -1)
            s = (s + 1) & mask;
        m->slots[s] = i;
    }
}

extern "C" void omap_put(Omap *m, Janet key, Janet value) {
    if (bad_key(key))
        janet_panic("omap: a key cannot be nil or nan");
    bool del = janet_checktype(value, JANET_NIL);
    int32_t e;
    int32_t slot = omap_find(m, key, &e);
    if (e >= 0 && omap_live(&m->entries[e])) {
        m->entries[e].value = value;
        if (del)
            m->live--;
        return;
    }
    if (del)
        return;
    if (m->used == m->capacity) {
        int32_t size = m->capacity == 0             ? 8
                       : m->live >= m->capacity / 2 ? m->capacity * 2
                                                    : m->capacity;
        omap_rehash(m, size);
        slot = omap_find(m, key, &e);
    }
    m->entries[m->used].key = key;
    m->entries[m->used].value = value;
    m->slots[slot] = m->used;
    m->used++;
    m->live++;
}

extern "C" Janet omap_get(const Omap *m, Janet key) {
    int32_t e;
    omap_find(m, key, &e);
    return e < 0 ? janet_wrap_nil() : m->entries[e].value;
}

extern "C" bool omap_is(Janet x) {
    return omap_unwrap(x) != nullptr;
}

extern "C" Omap *omap_unwrap(Janet x) {
    if (!janet_checktype(x, JANET_ABSTRACT))
        return nullptr;
    void *p = janet_unwrap_abstract(x);
    if (janet_abstract_type(p) != omap_get_type())
        return nullptr;
    return static_cast<Omap *>(p);
}

// --- nesting count ----------------------------------------------------------------

extern "C" void omap_depth_enter(const char *what) {
    int32_t d = omap_depth;
    omap_depth = d + 1;
    if (d >= OMAP_MAX_DEPTH) {
        omap_depth = 0;
        janet_panicf("omap: nested too deeply to %s", what);
    }
}

extern "C" void omap_depth_leave(void) {
    omap_depth--;
}

extern "C" int32_t omap_depth_get(void) {
    return omap_depth;
}

extern "C" void omap_depth_reset(void) {
    omap_depth = 0;
}

extern "C" void omap_depth_guard(void (*fn)(void *), void *arg) {
    if (omap_depth != 0) {
        fn(arg);
        return;
    }
    JanetTryState state;
    if (janet_try(&state) == JANET_SIGNAL_OK) {
        fn(arg);
        janet_restore(&state);
        return;
    }
    janet_restore(&state);
    omap_depth = 0;
    janet_panicv(state.payload);
}
