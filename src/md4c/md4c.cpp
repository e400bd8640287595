// md4c: Markdown to an HTML fragment through md4c's HTML renderer.
#include "render.h"
#include "common/module.h"
#include "common/options.h"

#include <md4c-html.h>
#include <md4c.h>

#include <array>

namespace talvo::md4c {
namespace {

// md4c.h carries no version macro; the build takes it from md4c's pkg-config file.
constexpr const char *kLinkedVersion = TALVO_MD4C_VERSION;

constexpr unsigned parse_number(const char *&p) {
    unsigned n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<unsigned>(*p - '0');
        p++;
    }
    if (*p == '.') {
        p++;
    }
    return n;
}

constexpr bool linked_at_least(unsigned major, unsigned minor) {
    const char *p = kLinkedVersion;
    unsigned ma = parse_number(p);
    unsigned mi = parse_number(p);
    return ma > major || (ma == major && mi >= minor);
}

// The extensions that md4c 0.6.0 added: spoilers, superscripts, subscripts,
// admonitions, footnotes, highlight and insert. An older md4c ignores these bits
// without a word, so asking for one of them there must be refused instead.
constexpr unsigned kFlags060 =
    0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x200000 | 0x800000;

constexpr unsigned kKnownFlags =
    MD_FLAG_COLLAPSEWHITESPACE | MD_FLAG_PERMISSIVEATXHEADERS | MD_FLAG_PERMISSIVEURLAUTOLINKS |
    MD_FLAG_PERMISSIVEEMAILAUTOLINKS | MD_FLAG_NOINDENTEDCODEBLOCKS | MD_FLAG_NOHTMLBLOCKS |
    MD_FLAG_NOHTMLSPANS | MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEWWWAUTOLINKS |
    MD_FLAG_TASKLISTS | MD_FLAG_LATEXMATHSPANS | MD_FLAG_WIKILINKS | MD_FLAG_UNDERLINE |
    MD_FLAG_HARD_SOFT_BREAKS | (linked_at_least(0, 6) ? kFlags060 : 0u);

struct Option {
    const char *name;
    unsigned bits;
    // A dialect gives what the linked md4c's dialect has; a single extension that
    // the linked md4c lacks is an error.
    bool dialect;
};

// Applied in this order, so that an extension given false after :github is taken
// out of the dialect.
constexpr Option kOptions[] = {
    {"github", 0x180F0C, true},          {"tables", 0x100, false},
    {"strikethrough", 0x200, false},     {"tasklists", 0x800, false},
    {"footnotes", 0x100000, false},      {"admonitions", 0x80000, false},
    {"autolinks", 0x40C, false},         {"underline", 0x4000, false},
    {"latex-math", 0x1000, false},       {"wikilinks", 0x2000, false},
    {"spoilers", 0x10000, false},        {"superscripts", 0x20000, false},
    {"subscripts", 0x40000, false},      {"highlight", 0x200000, false},
    {"insert", 0x800000, false},         {"no-html", 0x60, false},
    {"no-indented-code", 0x10, false},   {"hard-breaks", 0x8000, false},
    {"collapse-whitespace", 0x1, false}, {"permissive-atx-headers", 0x2, false},
};
constexpr int kOptionCount = static_cast<int>(std::size(kOptions));
constexpr int kXhtml = kOptionCount;
constexpr int kVerbatimEntities = kOptionCount + 1;
constexpr int kKeywordCount = kOptionCount + 2;

static_assert((0x180F0C & kKnownFlags) == (MD_DIALECT_GITHUB | (0x180000 & kKnownFlags)),
              "the :github row must hold the linked md4c's GitHub dialect");

// Every key opts may hold, in the order of kOptions, then the renderer's two.
constexpr auto kKeys = [] {
    std::array<const char *, kKeywordCount> keys{};
    for (int i = 0; i < kOptionCount; i++)
        keys[i] = kOptions[i].name;
    keys[kXhtml] = "xhtml";
    keys[kVerbatimEntities] = "verbatim-entities";
    return keys;
}();

void put_output(const MD_CHAR *text, MD_SIZE size, void *userdata) {
    // Past the limit later pieces are dropped too; the caller reports the overflow.
    static_cast<Sink *>(userdata)->append(text, size);
}

struct Flags {
    unsigned parser = 0;
    unsigned renderer = MD_HTML_FLAG_SKIP_UTF8_BOM;
};

// Reads opts from its own slots (never a table's prototype). Raises on a bad
// option; nothing is held yet.
Flags read_opts(int32_t argc, Janet *argv) {
    Flags flags;
    // Every key is checked before any flag is applied.
    std::array<Janet, kKeywordCount> given;
    if (!read_options(argc, argv, 1, "md4c", kKeys, given.data(), OtherKeys::refuse)) {
        return flags;
    }
    for (int i = 0; i < kOptionCount; i++) {
        const Option &opt = kOptions[i];
        Janet v = given[i];
        if (janet_checktype(v, JANET_NIL)) {
            continue;
        }
        if (janet_checktype(v, JANET_BOOLEAN) && !janet_unwrap_boolean(v)) {
            flags.parser &= ~opt.bits;
            continue;
        }
        if (opt.dialect) {
            flags.parser |= opt.bits & kKnownFlags;
        } else if ((opt.bits & ~kKnownFlags) != 0) {
            janet_panicf("md4c: option :%s is not supported by the linked md4c %s", opt.name,
                         kLinkedVersion);
        } else {
            flags.parser |= opt.bits;
        }
    }
    if (option_on(given[kXhtml])) {
        flags.renderer |= MD_HTML_FLAG_XHTML;
    }
    if (option_on(given[kVerbatimEntities])) {
        flags.renderer |= MD_HTML_FLAG_VERBATIM_ENTITIES;
    }
    return flags;
}

} // namespace

int32_t initial_capacity(std::size_t n) {
    // Computed in 64 bits: for inputs near Janet's largest string, n + n/4 + 16
    // does not fit an int32.
    uint64_t want = static_cast<uint64_t>(n) + n / 4 + 16;
    return want > INT32_MAX ? INT32_MAX : static_cast<int32_t>(want);
}

RenderStatus render(const uint8_t *input, std::size_t length, unsigned parser_flags,
                    unsigned renderer_flags, Sink &out) {
    int rc = md_html(reinterpret_cast<const MD_CHAR *>(input), static_cast<MD_SIZE>(length),
                     put_output, &out, parser_flags, renderer_flags);
    if (out.overflow) {
        return RenderStatus::overflow;
    }
    return rc != 0 ? RenderStatus::failed : RenderStatus::ok;
}

namespace {

TALVO_FN(cfun_md4c_to_html, "(md4c/to-html markdown &opt opts)",
         "Renders a Markdown string or buffer to an HTML string: the body only, with no <html> "
         "or <head>. The default is plain CommonMark; opts is a table or struct of flags. "
         ":github turns on GitHub's dialect as the linked md4c has it (see md4c/version): "
         "tables, strikethrough, task lists and autolinks, and from md4c 0.6 on also "
         "admonitions and footnotes. Each extension can also be set on its own, or turned off "
         "after :github with false: :tables :strikethrough :tasklists :autolinks :underline "
         ":latex-math :wikilinks, and from md4c 0.6 on :footnotes :admonitions :spoilers "
         ":superscripts :subscripts :highlight :insert, which raise an error with an older "
         "md4c (this build links md4c " TALVO_MD4C_VERSION "). :no-html drops raw HTML from "
         "the input, :no-indented-code allows only fenced code, :hard-breaks makes every line "
         "break a <br>, :collapse-whitespace and :permissive-atx-headers relax the parse. For the "
         "output, :xhtml writes self-closing tags and :verbatim-entities keeps entities as "
         "written. Raw HTML in the input is passed through unless :no-html is set, so use it "
         "for untrusted text. Link and image URLs are not sanitised: a destination such as "
         "javascript: is written out even with :no-html. A leading UTF-8 byte order mark is "
         "skipped.") {
    janet_arity(argc, 1, 2);
    JanetByteView md = janet_getbytes(argv, 0);
    Flags flags = read_opts(argc, argv);
    auto length = static_cast<std::size_t>(md.len);
    Sink out{janet_buffer(initial_capacity(length))};
    switch (render(md.bytes, length, flags.parser, flags.renderer, out)) {
    case RenderStatus::overflow:
        janet_panic("md4c: the HTML output is too large for a Janet string");
    case RenderStatus::failed:
        janet_panic("md4c: the Markdown could not be parsed (out of memory)");
    case RenderStatus::ok:
        break;
    }
    return janet_wrap_string(janet_string(out.buffer->data, out.buffer->count));
}

TALVO_FN(cfun_md4c_version, "(md4c/version)",
         "Returns the version of the bundled md4c as a string of dotted numbers.") {
    janet_fixarity(argc, 0);
    return janet_cstringv(kLinkedVersion);
}

} // namespace
} // namespace talvo::md4c

extern "C" void janet_module_entry_md4c(JanetTable *env) {
    using namespace talvo::md4c;
    const JanetRegExt regs[] = {
        TALVO_REG("to-html", cfun_md4c_to_html),
        TALVO_REG("version", cfun_md4c_version),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "md4c", regs);
}
