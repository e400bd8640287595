// The pcre2 module: Perl-style regular expressions over PCRE2 (8-bit code units).
//
// Every call that matches opens a context (match data, a match context with the
// call's limits, and a compiled pattern when it was given a pattern string) and
// releases all of it before it returns or raises. Janet-facing functions stay
// thin: the work is done by helpers that report failure through the context's
// error text, and janet_panic is only reached once nothing is left to free.

#include "pcre2/pcre2_core.h"
#include "common/module.h"
#include "common/options.h"
#include "common/sink.h"

#include <janet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace talvo::pcre2mod {

namespace {

// --- the regex type --------------------------------------------------------------

struct Regex {
    pcre2_code *code;
};

int regex_gc(void *data, std::size_t) {
    auto *re = static_cast<Regex *>(data);
    if (re->code) {
        pcre2_code_free(re->code);
        re->code = nullptr;
    }
    return 0;
}

const JanetAbstractType kRegexType = {"pcre2/regex", regex_gc, JANET_ATEND_GC};

// --- options -------------------------------------------------------------------

struct Opts {
    uint32_t flags = 0;
    int utf = 1;
    int compile_given = 0;
    int32_t match_limit = 10000000;
    int32_t depth_limit = 10000000;
    int32_t heap_limit = 65536; // KiB
    int32_t start = 0;
    int32_t max = 0;
};

// The option keys, in the order they are read; other keys are ignored. The
// first seven are the compile flags of kFlags.
constexpr const char *kOptionKeys[] = {
    "caseless", "multiline",   "dotall",      "extended",   "ungreedy", "anchored", "ucp",
    "utf",      "match-limit", "depth-limit", "heap-limit", "start",    "max"};
constexpr uint32_t kFlags[] = {PCRE2_CASELESS, PCRE2_MULTILINE, PCRE2_DOTALL, PCRE2_EXTENDED,
                               PCRE2_UNGREEDY, PCRE2_ANCHORED,  PCRE2_UCP};
enum OptionIndex : std::size_t {
    kUtf = std::size(kFlags),
    kMatchLimit,
    kDepthLimit,
    kHeapLimit,
    kStart,
    kMax,
    kOptionCount
};
static_assert(kOptionCount == std::size(kOptionKeys));

// Reads a limit or count; nil leaves *out alone. Panics (nothing is held yet).
void opt_int(const Janet *v, std::size_t i, int32_t min, const char *what, int32_t *out) {
    if (janet_checktype(v[i], JANET_NIL))
        return;
    if (!janet_checkint(v[i]) || janet_unwrap_integer(v[i]) < min)
        janet_panicf("pcre2: :%s must be %s", kOptionKeys[i], what);
    *out = janet_unwrap_integer(v[i]);
}

Opts read_opts(int32_t argc, const Janet *argv, int32_t n) {
    Opts o;
    Janet v[kOptionCount];
    if (!talvo::read_options(argc, argv, n, "pcre2", kOptionKeys, v, talvo::OtherKeys::ignore))
        return o;
    for (std::size_t i = 0; i < std::size(kFlags); i++) {
        if (!janet_checktype(v[i], JANET_NIL)) {
            o.compile_given = 1;
            if (janet_truthy(v[i]))
                o.flags |= kFlags[i];
        }
    }
    if (!janet_checktype(v[kUtf], JANET_NIL)) {
        o.compile_given = 1;
        o.utf = janet_truthy(v[kUtf]) ? 1 : 0;
    }
    opt_int(v, kMatchLimit, 1, "a positive integer", &o.match_limit);
    opt_int(v, kDepthLimit, 1, "a positive integer", &o.depth_limit);
    opt_int(v, kHeapLimit, 1, "a positive integer", &o.heap_limit);
    opt_int(v, kStart, 0, "a non-negative integer", &o.start);
    opt_int(v, kMax, 0, "a non-negative integer", &o.max);
    return o;
}

// --- the context of one call -----------------------------------------------------

// Keyword keys of the named groups, made once per call. Names that share a
// keyword (duplicate names) sit next to each other in PCRE2's sorted table.
struct Names {
    uint32_t count;
    uint32_t *groups;
    Janet *keys;
};

struct Ctx {
    pcre2_code *code;
    int owns_code;
    pcre2_match_context *mc;
    pcre2_match_data *md;
    int utf;
    Names names;
    ErrorText err;
};

void ctx_free(Ctx *c) {
    if (c->md)
        pcre2_match_data_free(c->md);
    if (c->mc)
        pcre2_match_context_free(c->mc);
    if (c->owns_code && c->code)
        pcre2_code_free(c->code);
    std::free(c->names.groups);
    std::free(c->names.keys);
    c->md = nullptr;
    c->mc = nullptr;
    c->code = nullptr;
    c->names = Names{};
}

[[noreturn]] void ctx_fail(Ctx *c) {
    ErrorText msg = c->err;
    ctx_free(c);
    talvo::raise(msg);
}

void set_error(Ctx *c, const char *text) {
    c->err.set("%s", text);
}

void set_pcre_error(Ctx *c, int code) {
    pcre_error_text(code, c->err);
}

int make_names(Ctx *c) {
    uint32_t count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(c->code, PCRE2_INFO_NAMECOUNT, &count);
    if (count == 0)
        return 0;
    pcre2_pattern_info(c->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(c->code, PCRE2_INFO_NAMETABLE, &table);
    c->names.groups = static_cast<uint32_t *>(std::malloc(count * sizeof(uint32_t)));
    c->names.keys = static_cast<Janet *>(std::malloc(count * sizeof(Janet)));
    if (!c->names.groups || !c->names.keys) {
        set_error(c, "pcre2: out of memory");
        return -1;
    }
    for (uint32_t i = 0; i < count; i++) {
        PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        c->names.groups[i] = (static_cast<uint32_t>(entry[0]) << 8) | entry[1];
        // No collection runs while a native function does not call back into
        // the VM, so the keywords need no other root for the rest of the call.
        c->names.keys[i] = janet_ckeywordv(reinterpret_cast<const char *>(entry + 2));
    }
    c->names.count = count;
    return 0;
}

// Opens the call's context from argument 0 (a regex or a pattern). Returns 0,
// or -1 with the context's error set and whatever was made already held in it.
int ctx_open(Ctx *c, const Janet *argv, const Opts &o) {
    *c = Ctx{};
    auto *re = static_cast<Regex *>(janet_checkabstract(argv[0], &kRegexType));
    if (re) {
        if (o.compile_given) {
            set_error(c, "pcre2: compile options only apply to a pattern string; pass them "
                         "to pcre2/compile");
            return -1;
        }
        c->code = re->code;
    } else {
        JanetByteView pat = janet_getbytes(argv, 0);
        c->code = compile_pattern(pat.bytes, static_cast<std::size_t>(pat.len),
                                  o.flags | (o.utf ? PCRE2_UTF : 0), c->err);
        if (!c->code)
            return -1;
        c->owns_code = 1;
    }
    uint32_t all = 0;
    pcre2_pattern_info(c->code, PCRE2_INFO_ALLOPTIONS, &all);
    c->utf = (all & PCRE2_UTF) ? 1 : 0;
    c->mc = pcre2_match_context_create(nullptr);
    c->md = pcre2_match_data_create_from_pattern(c->code, nullptr);
    if (!c->mc || !c->md) {
        set_error(c, "pcre2: out of memory");
        return -1;
    }
    pcre2_set_match_limit(c->mc, static_cast<uint32_t>(o.match_limit));
    pcre2_set_depth_limit(c->mc, static_cast<uint32_t>(o.depth_limit));
    pcre2_set_heap_limit(c->mc, static_cast<uint32_t>(o.heap_limit));
    return make_names(c);
}

// What every matching function starts with: its arguments (re, subject, the
// replacement when it takes one, then opts), read before anything is held, and
// the opened context with :start checked. Raises on failure.
struct Call {
    Opts o;
    JanetByteView subject;
    JanetByteView replacement;
    Ctx c;
};

void open_call(int32_t argc, Janet *argv, bool with_replacement, Call *call) {
    int32_t opts_at = with_replacement ? 3 : 2;
    janet_arity(argc, opts_at, opts_at + 1);
    call->o = read_opts(argc, argv, opts_at);
    call->subject = janet_getbytes(argv, 1);
    if (with_replacement)
        call->replacement = janet_getbytes(argv, 2);
    Ctx *c = &call->c;
    if (ctx_open(c, argv, call->o) < 0)
        ctx_fail(c);
    if (call->o.start > call->subject.len) {
        set_error(c, "pcre2: :start is past the end of the subject");
        ctx_fail(c);
    }
}

// --- match results ---------------------------------------------------------------

bool pair_set(const PCRE2_SIZE *ov, uint32_t i) {
    return ov[2 * i] != PCRE2_UNSET && ov[2 * i] <= ov[2 * i + 1];
}

Janet pair_string(const uint8_t *subject, const PCRE2_SIZE *ov, uint32_t i) {
    return janet_stringv(subject + ov[2 * i], static_cast<int32_t>(ov[2 * i + 1] - ov[2 * i]));
}

Janet capture_struct(const Ctx *c, const uint8_t *subject, const PCRE2_SIZE *ov, uint32_t pairs) {
    const Names &n = c->names;
    JanetKV *st = janet_struct_begin(static_cast<int32_t>(pairs + n.count));
    for (uint32_t i = 0; i < pairs; i++) {
        if (pair_set(ov, i))
            janet_struct_put(st, janet_wrap_number(i), pair_string(subject, ov, i));
    }
    // Of several groups under one name, the last one in the table that took
    // part wins; each name goes into the struct once.
    uint32_t i = 0;
    while (i < n.count) {
        uint32_t end = i + 1;
        while (end < n.count && janet_equals(n.keys[end], n.keys[i]))
            end++;
        for (uint32_t j = end; j > i; j--) {
            uint32_t g = n.groups[j - 1];
            if (g < pairs && pair_set(ov, g)) {
                janet_struct_put(st, n.keys[i], pair_string(subject, ov, g));
                break;
            }
        }
        i = end;
    }
    return janet_wrap_struct(janet_struct_end(st));
}

// --- global matching ---------------------------------------------------------------

// find-all and split see the matches that replace-all replaces: they are found
// by pcre2_substitute itself, which only reports each match to a callout and
// writes nothing (an empty replacement, replacement-only output). So the rules
// for moving on after an empty match (a CRLF pair is one step under the CRLF,
// ANY and ANYCRLF newline conventions; an anchored or \G search stops where the
// next one cannot start) are PCRE2's own, the same for every global function.
struct Matches {
    Ctx *ctx;
    const uint8_t *subject;
    JanetArray *out;
    bool pieces;      // split: push the text between matches, not the matches
    std::size_t prev; // split: where the piece after the last cut begins
    int32_t max;      // split: most cuts, 0 for no limit
    int32_t cuts;
};

int on_match(pcre2_substitute_callout_block *b, void *data) {
    auto *m = static_cast<Matches *>(data);
    const PCRE2_SIZE *ov = b->ovector;
    if (!m->pieces) {
        janet_array_push(m->out, capture_struct(m->ctx, m->subject, ov, b->oveccount));
        return 0;
    }
    janet_array_push(m->out,
                     janet_stringv(m->subject + m->prev, static_cast<int32_t>(ov[0] - m->prev)));
    m->prev = ov[1];
    m->cuts++;
    // A negative answer ends the search; the matches seen so far stand.
    return m->max > 0 && m->cuts >= m->max ? -1 : 0;
}

// Runs the search over the call's subject, reporting each match to on_match.
// Returns 0, or -1 with the context's error set.
int each_match(Call *call, Matches *m) {
    Ctx *c = &call->c;
    pcre2_set_substitute_callout(c->mc, on_match, m);
    uint8_t none[1];
    PCRE2_SIZE none_length = sizeof none;
    int rc =
        pcre2_substitute(c->code, call->subject.bytes, static_cast<std::size_t>(call->subject.len),
                         static_cast<std::size_t>(call->o.start),
                         PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY, c->md, c->mc,
                         nullptr, 0, none, &none_length);
    pcre2_set_substitute_callout(c->mc, nullptr, nullptr);
    if (rc < 0) {
        set_pcre_error(c, rc);
        return -1;
    }
    return 0;
}

// --- the functions -----------------------------------------------------------------

TALVO_FN(cfun_pcre2_compile, "(pcre2/compile pattern &opt opts)",
         "Compiles a Perl-style pattern to a regex that the other functions accept in place "
         "of a pattern string. Compile once when a pattern is used more than once.\n\n"
         "opts is a table or struct. Flags, each true or false: :caseless, :multiline, "
         ":dotall, :extended, :ungreedy, :anchored and :ucp (\\d, \\w and the like follow "
         "Unicode). :utf defaults to true, so the pattern and subjects are UTF-8 and a "
         "subject that is not valid UTF-8 is an error; pass :utf false to match bytes.") {
    janet_arity(argc, 1, 2);
    Opts o = read_opts(argc, argv, 1);
    JanetByteView pat = janet_getbytes(argv, 0);
    ErrorText err;
    pcre2_code *code = compile_pattern(pat.bytes, static_cast<std::size_t>(pat.len),
                                       o.flags | (o.utf ? PCRE2_UTF : 0), err);
    if (!code)
        talvo::raise(err);
    auto *re = static_cast<Regex *>(janet_abstract(&kRegexType, sizeof(Regex)));
    re->code = code;
    return janet_wrap_abstract(re);
}

TALVO_FN(cfun_pcre2_match, "(pcre2/match re subject &opt opts)",
         "Finds the first match of re (a compiled regex or a pattern string) in subject. "
         "Returns nil when there is none, otherwise a struct of the matched text: key 0 is "
         "the whole match, 1 and up are the groups, and a named group also has its name as "
         "a keyword key. A group that took no part in the match has no key.\n\n"
         "opts: :start, a byte offset to begin at (default 0), and the limits below. For a "
         "pattern string it also takes the compile options of pcre2/compile.\n\n"
         "Matching is bounded by counts, not time: :match-limit (default 10000000), "
         ":depth-limit (default 10000000) and :heap-limit in KiB (default 65536). A pattern "
         "that runs past one fails with an error naming it. The limits bound the search "
         "from each start position: PCRE2 counts afresh at every position it tries, so "
         "a call over n bytes may do up to n + 1 times the match limit's work (about "
         "0.2 s each at the default; (a+)+c|d over 176 bytes takes 1.6 s). pcre2/find-all, "
         "pcre2/split and pcre2/replace-all try each position about once over the whole "
         "subject, so the same bound holds for them.") {
    Call call;
    open_call(argc, argv, false, &call);
    Ctx *c = &call.c;
    int rc = pcre2_match(c->code, call.subject.bytes, static_cast<std::size_t>(call.subject.len),
                         static_cast<std::size_t>(call.o.start), 0, c->md, c->mc);
    Janet result = janet_wrap_nil();
    if (rc > 0) {
        result = capture_struct(c, call.subject.bytes, pcre2_get_ovector_pointer(c->md),
                                static_cast<uint32_t>(rc));
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        set_pcre_error(c, rc);
        ctx_fail(c);
    }
    ctx_free(c);
    return result;
}

TALVO_FN(cfun_pcre2_find_all, "(pcre2/find-all re subject &opt opts)",
         "Returns an array of every non-overlapping match of re in subject, each shaped as "
         "pcre2/match returns it: the matches that pcre2/replace-all replaces. Takes the "
         "same opts.") {
    Call call;
    open_call(argc, argv, false, &call);
    Matches m{&call.c, call.subject.bytes, janet_array(0), false, 0, 0, 0};
    if (each_match(&call, &m) < 0)
        ctx_fail(&call.c);
    ctx_free(&call.c);
    return janet_wrap_array(m.out);
}

Janet replace_common(int32_t argc, Janet *argv, uint32_t extra) {
    Call call;
    open_call(argc, argv, true, &call);
    Ctx *c = &call.c;
    SubstResult r;
    if (substitute(
            c->code, c->md, c->mc, call.subject.bytes, static_cast<std::size_t>(call.subject.len),
            static_cast<std::size_t>(call.o.start), extra, call.replacement.bytes,
            static_cast<std::size_t>(call.replacement.len), kOutputLimit - 1, &r, c->err) < 0)
        ctx_fail(c);
    ctx_free(c);
    Janet s = janet_stringv(r.bytes, static_cast<int32_t>(r.length));
    std::free(r.bytes);
    return s;
}

TALVO_FN(cfun_pcre2_replace, "(pcre2/replace re subject replacement &opt opts)",
         "Returns subject with the first match of re replaced. In replacement, $1 and ${1} "
         "insert a group, ${name} a named group, and $$ a literal $. A group that took no "
         "part in the match inserts nothing; a group that does not exist is an error. Takes "
         "the same opts as pcre2/match.") {
    return replace_common(argc, argv, 0);
}

TALVO_FN(cfun_pcre2_replace_all, "(pcre2/replace-all re subject replacement &opt opts)",
         "Like pcre2/replace, but replaces every non-overlapping match.") {
    return replace_common(argc, argv, PCRE2_SUBSTITUTE_GLOBAL);
}

TALVO_FN(cfun_pcre2_split, "(pcre2/split re subject &opt opts)",
         "Returns an array of the pieces of subject between the matches of re. A match at "
         "the start or end of subject gives an empty piece there, and an empty match splits "
         "between every character. :max, when given and above 0, cuts at most that many "
         "times, leaving the rest in the last piece. Takes the same opts as pcre2/match.") {
    Call call;
    open_call(argc, argv, false, &call);
    Matches m{&call.c,
              call.subject.bytes,
              janet_array(0),
              true,
              static_cast<std::size_t>(call.o.start),
              call.o.max,
              0};
    if (each_match(&call, &m) < 0)
        ctx_fail(&call.c);
    janet_array_push(
        m.out,
        janet_stringv(call.subject.bytes + m.prev,
                      static_cast<int32_t>(static_cast<std::size_t>(call.subject.len) - m.prev)));
    ctx_free(&call.c);
    return janet_wrap_array(m.out);
}

TALVO_FN(cfun_pcre2_version, "(pcre2/version)",
         "Returns the version of the bundled PCRE2 as a string of dotted numbers.") {
    janet_fixarity(argc, 0);
    (void)argv;
    // The linked library's own version, "10.49 2025-..." cut at the date.
    char buf[64] = {0};
    pcre2_config(PCRE2_CONFIG_VERSION, buf);
    std::size_t n = 0;
    while (buf[n] && buf[n] != ' ')
        n++;
    return janet_stringv(reinterpret_cast<const uint8_t *>(buf), static_cast<int32_t>(n));
}

} // namespace

// --- library helpers -------------------------------------------------------------

pcre2_code *compile_pattern(const uint8_t *pattern, std::size_t length, uint32_t flags,
                            ErrorText &err) {
    if (flags & PCRE2_UTF)
        flags |= PCRE2_NEVER_BACKSLASH_C;
    int code = 0;
    PCRE2_SIZE where = 0;
    pcre2_code *re = pcre2_compile(pattern, length, flags, &code, &where, nullptr);
    if (re && !(flags & PCRE2_NEVER_BACKSLASH_C)) {
        // (*UTF) in the pattern turns UTF mode on by itself: compile again so
        // that \C is refused there too.
        uint32_t all = 0;
        pcre2_pattern_info(re, PCRE2_INFO_ALLOPTIONS, &all);
        if (all & PCRE2_UTF) {
            pcre2_code_free(re);
            re = pcre2_compile(pattern, length, flags | PCRE2_NEVER_BACKSLASH_C, &code, &where,
                               nullptr);
        }
    }
    if (!re) {
        PCRE2_UCHAR msg[160];
        if (pcre2_get_error_message(code, msg, sizeof msg) == PCRE2_ERROR_BADDATA)
            std::snprintf(reinterpret_cast<char *>(msg), sizeof msg, "error %d", code);
        err.set("pcre2: %s at offset %zu of the pattern", reinterpret_cast<const char *>(msg),
                static_cast<std::size_t>(where));
    }
    return re;
}

void pcre_error_text(int code, ErrorText &err) {
    switch (code) {
    case PCRE2_ERROR_MATCHLIMIT:
        err.set("%s", "pcre2: match limit exceeded; raise :match-limit if this pattern needs "
                      "more work");
        return;
    case PCRE2_ERROR_DEPTHLIMIT:
        err.set("%s", "pcre2: backtracking depth limit exceeded; raise :depth-limit if this "
                      "pattern needs more");
        return;
    case PCRE2_ERROR_HEAPLIMIT:
        err.set("%s", "pcre2: heap limit exceeded; raise :heap-limit (KiB) if this pattern "
                      "needs more");
        return;
    default:
        break;
    }
    PCRE2_UCHAR msg[200];
    if (pcre2_get_error_message(code, msg, sizeof msg) == PCRE2_ERROR_BADDATA)
        std::snprintf(reinterpret_cast<char *>(msg), sizeof msg, "error %d", code);
    err.set("pcre2: %s", reinterpret_cast<const char *>(msg));
}

int substitute(pcre2_code *code, pcre2_match_data *md, pcre2_match_context *mc,
               const uint8_t *subject, std::size_t length, std::size_t start, uint32_t options,
               const uint8_t *replacement, std::size_t rlength, std::size_t max_length,
               SubstResult *out, ErrorText &err) {
    *out = SubstResult{};
    if (length > SIZE_MAX - 256) {
        err.set("%s", "pcre2: subject too long");
        return -1;
    }
    options |= PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    std::size_t room = length + 256;
    for (int attempt = 0;; attempt++) {
        auto *buf = static_cast<uint8_t *>(std::malloc(room));
        if (!buf) {
            err.set("%s", "pcre2: out of memory");
            return -1;
        }
        PCRE2_SIZE outlen = room;
        int rc = pcre2_substitute(code, subject, length, start, options, md, mc, replacement,
                                  rlength, buf, &outlen);
        if (rc >= 0) {
            if (outlen > max_length) {
                std::free(buf);
                break;
            }
            out->bytes = buf;
            out->length = outlen;
            return 0;
        }
        std::free(buf);
        if (rc != PCRE2_ERROR_NOMEMORY || attempt > 0) {
            pcre_error_text(rc, err);
            return -1;
        }
        // outlen is now the room needed, the terminating zero included.
        if (outlen == 0 || outlen - 1 > max_length)
            break;
        room = outlen;
    }
    err.set("%s", "pcre2: the result would be too long for a string");
    return -1;
}

} // namespace talvo::pcre2mod

extern "C" void janet_module_entry_pcre2(JanetTable *env) {
    using namespace talvo::pcre2mod;
    const JanetRegExt regs[] = {
        TALVO_REG("compile", cfun_pcre2_compile),         TALVO_REG("match", cfun_pcre2_match),
        TALVO_REG("find-all", cfun_pcre2_find_all),       TALVO_REG("replace", cfun_pcre2_replace),
        TALVO_REG("replace-all", cfun_pcre2_replace_all), TALVO_REG("split", cfun_pcre2_split),
        TALVO_REG("version", cfun_pcre2_version),         JANET_REG_END,
    };
    janet_cfuns_ext(env, "pcre2", regs);
}
