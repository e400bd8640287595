// md4c/to-html against md4c's own C API: for a corpus of Markdown and a range of
// options, the binding must give exactly what md_html gives with the same flags.
#include "janet_env.h"
#include "md4c/render.h"

#include <md4c-html.h>
#include <md4c.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" void janet_module_entry_md4c(JanetTable *env);

namespace {

using talvo::testing::JanetEnv;

std::string direct(const std::string &md, unsigned parser_flags, unsigned renderer_flags) {
    std::string out;
    int rc = md_html(
        md.data(), static_cast<MD_SIZE>(md.size()),
        [](const MD_CHAR *text, MD_SIZE size, void *ud) {
            static_cast<std::string *>(ud)->append(text, size);
        },
        &out, parser_flags, renderer_flags | MD_HTML_FLAG_SKIP_UTF8_BOM);
    EXPECT_EQ(rc, 0);
    return out;
}

struct Options {
    const char *opts; // Janet source for the opts argument
    unsigned parser;
    unsigned renderer;
};

const Options kOptions[] = {
    {"nil", 0, 0},
    {"{}", 0, 0},
    {"{:github true}", MD_DIALECT_GITHUB, 0},
    {"{:tables true}", MD_FLAG_TABLES, 0},
    {"{:strikethrough true}", MD_FLAG_STRIKETHROUGH, 0},
    {"{:tasklists true}", MD_FLAG_TASKLISTS, 0},
    {"{:autolinks true}", MD_FLAG_PERMISSIVEAUTOLINKS, 0},
    {"{:underline true}", MD_FLAG_UNDERLINE, 0},
    {"{:latex-math true}", MD_FLAG_LATEXMATHSPANS, 0},
    {"{:wikilinks true}", MD_FLAG_WIKILINKS, 0},
    {"{:no-html true}", MD_FLAG_NOHTML, 0},
    {"{:no-indented-code true}", MD_FLAG_NOINDENTEDCODEBLOCKS, 0},
    {"{:hard-breaks true}", MD_FLAG_HARD_SOFT_BREAKS, 0},
    {"{:collapse-whitespace true}", MD_FLAG_COLLAPSEWHITESPACE, 0},
    {"{:permissive-atx-headers true}", MD_FLAG_PERMISSIVEATXHEADERS, 0},
    {"{:xhtml true}", 0, MD_HTML_FLAG_XHTML},
    {"{:verbatim-entities true}", 0, MD_HTML_FLAG_VERBATIM_ENTITIES},
    {"@{:github true :tables false :autolinks false :xhtml 1}",
     MD_DIALECT_GITHUB & ~(MD_FLAG_TABLES | MD_FLAG_PERMISSIVEAUTOLINKS), MD_HTML_FLAG_XHTML},
    {"{:github true :underline true :wikilinks true :latex-math true :no-html true "
     ":hard-breaks true :verbatim-entities true}",
     MD_DIALECT_GITHUB | MD_FLAG_UNDERLINE | MD_FLAG_WIKILINKS | MD_FLAG_LATEXMATHSPANS |
         MD_FLAG_NOHTML | MD_FLAG_HARD_SOFT_BREAKS,
     MD_HTML_FLAG_VERBATIM_ENTITIES},
    {"{:collapse-whitespace true :permissive-atx-headers true :no-indented-code true "
     ":xhtml true :verbatim-entities false}",
     MD_FLAG_COLLAPSEWHITESPACE | MD_FLAG_PERMISSIVEATXHEADERS | MD_FLAG_NOINDENTEDCODEBLOCKS,
     MD_HTML_FLAG_XHTML},
};

std::vector<std::pair<std::string, std::string>> corpus() {
    std::vector<std::pair<std::string, std::string>> docs;
    for (const auto &entry : std::filesystem::directory_iterator("test/unit/fixtures/md4c")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        docs.emplace_back(entry.path().filename().string(), ss.str());
    }
    EXPECT_GE(docs.size(), 3u) << "the corpus is read from the top of the tree";
    // Bytes that are awkward to keep in a fixture file.
    using namespace std::string_literals;
    docs.emplace_back("bom", "\xEF\xBB\xBF# Title\n\ntext\n"s);
    docs.emplace_back("late-bom", "text \xEF\xBB\xBF here\n"s);
    docs.emplace_back("nul", "a\0b\n\n`\0`\n\n[x\0](y\0)\n"s);
    docs.emplace_back("crlf", "# H\r\n\r\npara\r\nline\r\n\r\n- a\r\n- b\r\n"s);
    docs.emplace_back("cr-only", "one\rtwo\r\rthree"s);
    docs.emplace_back("bad-utf8", "\xC3\x28 \xFF\xFE *\xE2\x82* [\x80](\xF0\x9F)\n"s);
    docs.emplace_back("empty", ""s);
    std::string wide = "|";
    std::string rule = "|";
    std::string row = "|";
    for (int i = 0; i < 300; i++) {
        wide += "h" + std::to_string(i) + "|";
        rule += (i % 3 == 0 ? ":-:" : "-") + std::string("|");
        row += "c|";
    }
    docs.emplace_back("wide-table", wide + "\n" + rule + "\n" + row + "\n");
    docs.emplace_back("deep-quotes", std::string(2000, '>') + " deep\n");
    docs.emplace_back("deep-lists", [] {
        std::string s;
        for (int i = 0; i < 200; i++) {
            s += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- item\n";
        }
        return s;
    }());
    docs.emplace_back("many-delims", std::string(5000, '*') + "a" + std::string(3000, '_') +
                                         std::string(2000, '[') + std::string(2000, '`'));
    return docs;
}

TEST(Md4c, CorpusRendersAsTheCApiDoes) {
    JanetEnv rt(janet_module_entry_md4c);
    Janet fn = rt.eval("(fn [md opts] (to-html md opts))");
    auto docs = corpus();
    for (const Options &o : kOptions) {
        Janet opts = rt.eval(o.opts);
        for (const auto &[name, md] : docs) {
            Janet args[2] = {janet_stringv(reinterpret_cast<const uint8_t *>(md.data()),
                                           static_cast<int32_t>(md.size())),
                             opts};
            Janet out;
            ASSERT_TRUE(rt.call(fn, 2, args, &out))
                << name << " " << o.opts << ": " << JanetEnv::text(out);
            ASSERT_TRUE(janet_checktype(out, JANET_STRING));
            EXPECT_EQ(JanetEnv::text(out), direct(md, o.parser, o.renderer))
                << name << " with " << o.opts;
        }
    }
}

TEST(Md4c, OutputStopsAtTheLimitAndDropsEverythingAfter) {
    JanetEnv rt(janet_module_entry_md4c);
    std::string md;
    for (int i = 0; i < 50; i++) {
        md += "para " + std::to_string(i) + "\n\n";
    }
    std::string want = direct(md, 0, 0);
    auto render = [&](std::size_t limit) {
        talvo::Sink out{janet_buffer(16), limit};
        auto status = talvo::md4c::render(reinterpret_cast<const uint8_t *>(md.data()), md.size(),
                                          0, MD_HTML_FLAG_SKIP_UTF8_BOM, out);
        return std::make_pair(status, out);
    };
    // The output must stay below the limit: one byte more room is enough.
    auto [ok_status, ok] = render(want.size() + 1);
    EXPECT_EQ(ok_status, talvo::md4c::RenderStatus::ok);
    EXPECT_EQ(JanetEnv::text(janet_wrap_buffer(ok.buffer)), want);

    auto [full_status, full] = render(want.size());
    EXPECT_EQ(full_status, talvo::md4c::RenderStatus::overflow);
    EXPECT_TRUE(full.overflow);

    // Once a piece is refused, later small pieces that would fit are dropped too.
    auto [mid_status, mid] = render(want.size() / 2);
    EXPECT_EQ(mid_status, talvo::md4c::RenderStatus::overflow);
    std::string kept = JanetEnv::text(janet_wrap_buffer(mid.buffer));
    EXPECT_LT(kept.size(), want.size() / 2);
    EXPECT_EQ(want.compare(0, kept.size(), kept), 0) << "only a prefix is kept";
}

TEST(Md4c, InitialCapacityStaysWithinAJanetBuffer) {
    EXPECT_EQ(talvo::md4c::initial_capacity(0), 16);
    EXPECT_EQ(talvo::md4c::initial_capacity(100), 141);
    // Janet's largest string: n + n/4 + 16 overflows an int32 here.
    EXPECT_EQ(talvo::md4c::initial_capacity(INT32_MAX), INT32_MAX);
    EXPECT_EQ(talvo::md4c::initial_capacity(1717986920), INT32_MAX);
}

} // namespace
