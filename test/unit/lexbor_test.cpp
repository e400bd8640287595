// What the lexbor binding holds of lexbor's memory: every call releases what it
// made, whether it succeeds or raises, and a document's memory goes with its last
// value. lexbor's allocator is swapped for a counting one to see it.
#include "janet_env.h"
#include "lexbor/sink.h"

#include <lexbor/core/lexbor.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" void janet_module_entry_lexbor(JanetTable *env);

namespace {

using talvo::testing::JanetEnv;

long live_blocks = 0;

void *count_malloc(size_t size) {
    void *p = std::malloc(size);
    live_blocks += p != nullptr;
    return p;
}
void *count_calloc(size_t n, size_t size) {
    void *p = std::calloc(n, size);
    live_blocks += p != nullptr;
    return p;
}
void *count_realloc(void *old, size_t size) {
    if (old != nullptr && size == 0) {
        std::free(old);
        live_blocks--;
        return nullptr;
    }
    void *p = std::realloc(old, size);
    live_blocks += old == nullptr && p != nullptr;
    return p;
}
void count_free(void *p) {
    if (p != nullptr) {
        live_blocks--;
        std::free(p);
    }
}

class Lexbor : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lexbor_memory_setup(count_malloc, count_realloc, count_calloc, count_free),
                  LXB_STATUS_OK);
    }
};

TEST_F(Lexbor, CallsReleaseWhatTheyMadeAndDocumentsGoWithTheirLastValue) {
    JanetEnv rt(janet_module_entry_lexbor);
    long without_doc = live_blocks;
    // A var, so that the functions below reach the document through it and
    // setting it to nil lets the document go.
    rt.eval("(var document (parse `<div id=a><p class=x>t</p><p>u</p></div>`)) nil");
    long with_doc = live_blocks;
    EXPECT_GT(with_doc, without_doc);

    struct Case {
        const char *code;
        bool raises;
    };
    const Case cases[] = {
        {"(select document `p, .x`)", false},
        {"(select-first document `div > p`)", false},
        {"(select document `p[`)", true},
        {"(select document `)))`)", true},
        {"(select document (string/repeat `:not(` 10000))", true},
        {"(select document (string (string/repeat `:not(` 500) `p` (string/repeat `)` 500)))",
         false},
        {"(text document)", false},
        {"(html document)", false},
        {"(inner-html (select-first document `div`))", false},
        {"(attrs (select-first document `p`))", false},
        {"(parse 42)", true},
    };
    for (const Case &c : cases) {
        Janet fn = rt.eval(std::string("(fn [] ") + c.code + ")");
        long before = live_blocks;
        Janet out;
        EXPECT_EQ(rt.call(fn, 0, nullptr, &out), !c.raises) << c.code;
        EXPECT_EQ(live_blocks, before) << c.code << " left lexbor memory behind";
    }

    // A node keeps the document; once both are garbage the document is freed.
    rt.eval("(var node (select-first document `p`)) (set document nil)");
    janet_collect();
    EXPECT_EQ(live_blocks, with_doc) << "the node no longer holds its document";
    rt.eval("(set node nil)");
    janet_collect();
    EXPECT_EQ(live_blocks, without_doc) << "the document was not freed";
}

TEST(LexborSink, StopsBelowTheLimitAndDropsEverythingAfter) {
    JanetEnv rt(janet_module_entry_lexbor);
    talvo::Sink out{janet_buffer(8), 10};
    auto put = [&](const char *s) {
        return talvo::lexbor::put_output(reinterpret_cast<const lxb_char_t *>(s),
                                         std::char_traits<char>::length(s), &out);
    };
    EXPECT_EQ(put("12345"), LXB_STATUS_OK);
    EXPECT_EQ(put("6789"), LXB_STATUS_OK);
    EXPECT_FALSE(out.overflow) << "nine bytes stay below ten";
    EXPECT_EQ(put("ab"), LXB_STATUS_OK) << "lexbor is never stopped";
    EXPECT_TRUE(out.overflow);
    EXPECT_EQ(put(""), LXB_STATUS_OK);
    EXPECT_EQ(JanetEnv::text(janet_wrap_buffer(out.buffer)), "123456789");
}

} // namespace
