// The ordered map: an abstract Janet value of type "omap" whose entries keep
// insertion order, with an open-addressing hash index beside them.
//
// Shared by every native module that makes or reads omaps (omap, json-omap,
// yaml). The type is looked up by name before use and registered only when no
// type named "omap" exists yet, so there is one omap type per Janet VM whatever
// order the modules are registered in.
//
// Walking a map in order: entries[0 .. used-1], skipping those that are not
// omap_live; `live` is how many you will meet.
#pragma once

#include <janet.h>

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Omap {
    JanetKV *entries; // capacity elements, insertion order; 0..used-1 in use
    int32_t *slots;   // 2 * capacity slots: -1 empty, else an entry number
    int32_t used;     // entries in use, tombstones included
    int32_t live;     // entries whose value is not nil: the length
    int32_t capacity; // 0 without storage, else a power of two >= 8
    int32_t mask;     // slots - 1 (0 while slots is null)
} Omap;

// Largest capacity a map can reach; rebuilds refuse anything beyond
// OMAP_MAX_ENTRIES.
#define OMAP_MAX_CAPACITY 0x10000000
#define OMAP_MAX_ENTRIES 0x1FFFFFFF
// Nesting limit of printing and content comparison.
#define OMAP_MAX_DEPTH 1024

// The registered omap type, registering this build's definition when no type
// named "omap" is registered in the current VM.
const JanetAbstractType *omap_get_type(void);

// A new empty omap with storage for at least `hint` entries (none when hint <= 0).
Omap *omap_create(int32_t hint);

// A new empty omap of the given type (from omap_get_type) with no storage: for
// readers that make many maps and look the type up once.
Omap *omap_create_of(const JanetAbstractType *type);

// Appends, updates in place, or (value nil) deletes. Raises for a nil or NaN key.
void omap_put(Omap *m, Janet key, Janet value);

// The value stored under key, or nil.
Janet omap_get(const Omap *m, Janet key);

// Drops tombstones, grows storage to at least n entries, rebuilds the index.
// Raises "omap: too many entries" without changing the map.
void omap_rehash(Omap *m, int32_t n);

// True when x is an omap of the registered type.
bool omap_is(Janet x);

// The omap payload of x, or NULL when x is not an omap.
Omap *omap_unwrap(Janet x);

static inline bool omap_live(const JanetKV *entry) {
    return !janet_checktype(entry->value, JANET_NIL);
}

static inline Janet omap_wrap(Omap *m) {
    return janet_wrap_abstract(m);
}

// Per-thread nesting count shared by printing and comparison. omap_depth_enter
// raises "omap: nested too deeply to <what>" (and resets the count) past the
// limit; omap_depth_leave undoes one step. Code that enters at depth 0 must make
// sure the count is back at 0 when any error leaves it: omap_depth_guard does
// that for a callback.
void omap_depth_enter(const char *what);
void omap_depth_leave(void);
int32_t omap_depth_get(void);
void omap_depth_reset(void);
// Runs fn(arg); when the count was 0 on entry, any error that escapes fn resets
// it to 0 before passing on unchanged.
void omap_depth_guard(void (*fn)(void *), void *arg);

#ifdef __cplusplus
}
#endif
