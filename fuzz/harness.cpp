#include "harness.h"

#include "startup.h"

#include <cstdio>
#include <cstdlib>

namespace talvo::fuzz {

namespace {

// For the targets that extract archives: a fresh box below a scratch directory
// of this process for each input, and a check that nothing appeared beside the
// destination inside it, nor beside the box.
const char kExtractHelpers[] = R"(
(defn rm-rf [p]
  (when-let [st (os/lstat p)]
    (if (= (st :mode) :directory)
      (do
        (os/chmod p 8r700)
        (each e (os/dir p) (rm-rf (string p "/" e)))
        (os/rmdir p))
      (os/rm p))))
(defn scratch-root [name]
  (def root (string "/tmp/talvo-fuzz-" name "-" (os/getpid)))
  (rm-rf root)
  (os/mkdir root)
  root)
(defn fresh-box [root]
  (def box (string root "/box"))
  (rm-rf box)
  (os/mkdir box)
  box)
(defn stray-files [root box]
  (def beside (filter |(not= $ "dest") (os/dir box)))
  (def around (filter |(not= $ "box") (os/dir root)))
  (when (or (next beside) (next around))
    [:fault (string "extraction wrote outside its directory: "
                    (string/join [;beside ;around] " "))]))
# An extraction's temporary files are named prefix, then sixteen hex digits; one
# left anywhere below dir is a fault.
(defn temp-files [dir prefix]
  (def temp-name (peg/compile ~(* ,prefix (16 (range "09" "af")) -1)))
  (var found nil)
  (defn walk [d]
    (each n (or (os/dir d) [])
      (def p (string d "/" n))
      (when (peg/match temp-name n) (set found p))
      (when (= :directory (os/lstat p :mode)) (walk p))))
  (when (os/lstat dir) (walk dir))
  (when found [:fault (string "a temporary file was left: " found)]))
)";

JanetTable *make_env() {
    static Runtime rt;
    start(rt);
    janet_gcunlock(rt.gc_handle);
    JanetTable *e = janet_table(0);
    e->proto = rt.core;
    janet_gcroot(janet_wrap_table(e));
    Janet cache = janet_table_get(rt.core, janet_csymbolv("module/cache"));
    JanetTable *module_cache =
        janet_unwrap_table(janet_table_get(janet_unwrap_table(cache), janet_ckeywordv("value")));
    for (int32_t i = 0; i < rt.natives->capacity; i++) {
        const JanetKV &kv = rt.natives->data[i];
        if (!janet_checktype(kv.key, JANET_NIL))
            janet_table_put(module_cache, kv.key, kv.value);
    }
    Janet out;
    // The Janet modules are imported from the tree, as the image builder finds them.
    const char *paths =
        "(array/insert module/paths 0 [\"" TALVO_SOURCE_DIR
        "/src/:all:.janet\" :source] [\"" TALVO_SOURCE_DIR "/src/:all:/init.janet\" :source])";
    if (janet_dostring(e, paths, "fuzz", &out) != 0)
        fault("cannot add the tree's Janet modules to module/paths");
    if (janet_dostring(e, kExtractHelpers, "fuzz", &out) != 0)
        fault("cannot define the extraction helpers");
    return e;
}

} // namespace

JanetTable *env() {
    static JanetTable *e = make_env();
    return e;
}

JanetFunction *compile(const char *source) {
    Janet out;
    if (janet_dostring(env(), source, "fuzz", &out) != 0 || !janet_checktype(out, JANET_FUNCTION))
        fault("the target's Janet code does not compile to a function");
    janet_gcroot(out);
    return janet_unwrap_function(out);
}

namespace {

// Janet itself is built without coverage instrumentation, so code written in
// Janet gives the fuzzer nothing to steer by. What a call ends with (its error
// message with the digits left out, or the string a target returns to describe
// its result) is counted here instead: a new outcome is a new feature.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t outcome_counters[8192];

void count_outcome(Janet v) {
    if (!janet_checktypes(v, JANET_TFLAG_BYTES))
        return;
    JanetByteView b;
    janet_bytes_view(v, &b.bytes, &b.len);
    uint32_t h = 2166136261u;
    for (int32_t i = 0; i < b.len && i < 256; i++) {
        if (b.bytes[i] >= '0' && b.bytes[i] <= '9')
            continue;
        h = (h ^ b.bytes[i]) * 16777619u;
    }
    uint8_t &c = outcome_counters[h % sizeof outcome_counters];
    if (c < 255)
        c++;
}

} // namespace

void call_with_input(JanetFunction *f, const uint8_t *data, std::size_t size) {
    Janet arg = janet_stringv(data, static_cast<int32_t>(size));
    Janet out;
    JanetFiber *fiber = nullptr;
    JanetSignal sig = janet_pcall(f, 1, &arg, &out, &fiber);
    // A call that waits on the event loop (a stream's :write, say) is run to
    // its end, as the executable's loop would run it.
    if (sig == JANET_SIGNAL_EVENT) {
        janet_gcroot(janet_wrap_fiber(fiber));
        janet_loop();
        janet_gcunroot(janet_wrap_fiber(fiber));
        sig = janet_fiber_status(fiber) == JANET_STATUS_DEAD ? JANET_SIGNAL_OK : JANET_SIGNAL_ERROR;
        out = fiber->last_value;
    }
    count_outcome(out);
    if (sig != JANET_SIGNAL_OK || !janet_checktype(out, JANET_TUPLE))
        return;
    const Janet *t = janet_unwrap_tuple(out);
    if (janet_tuple_length(t) == 2 && janet_keyeq(t[0], "fault"))
        fault(janet_checktype(t[1], JANET_STRING)
                  ? reinterpret_cast<const char *>(janet_unwrap_string(t[1]))
                  : "a wrong result");
}

void fault(const char *what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

} // namespace talvo::fuzz
