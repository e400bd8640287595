// The substitution's size handling, with a small output cap in place of the
// 2 GiB that a Janet string can hold.
#include "pcre2/pcre2_core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using talvo::pcre2mod::compile_pattern;
using talvo::pcre2mod::SubstResult;

struct Compiled {
    pcre2_code *code = nullptr;
    pcre2_match_data *md = nullptr;
    explicit Compiled(const std::string &pattern) {
        talvo::ErrorText err;
        code = compile_pattern(reinterpret_cast<const uint8_t *>(pattern.data()), pattern.size(),
                               PCRE2_UTF, err);
        if (code)
            md = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    ~Compiled() {
        pcre2_match_data_free(md);
        pcre2_code_free(code);
    }
};

// Runs a global substitution with the given cap; returns the output or the error.
std::string run(const std::string &pattern, const std::string &subject, const std::string &rep,
                std::size_t cap, bool *ok) {
    Compiled c(pattern);
    EXPECT_NE(c.code, nullptr);
    SubstResult r;
    talvo::ErrorText err;
    int rc = talvo::pcre2mod::substitute(
        c.code, c.md, nullptr, reinterpret_cast<const uint8_t *>(subject.data()), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL, reinterpret_cast<const uint8_t *>(rep.data()), rep.size(), cap, &r,
        err);
    *ok = rc == 0;
    if (rc != 0) {
        EXPECT_EQ(r.bytes, nullptr);
        return err.c_str();
    }
    std::string out(reinterpret_cast<char *>(r.bytes), r.length);
    std::free(r.bytes);
    return out;
}

TEST(Pcre2Substitute, OutputUpToTheCapIsKept) {
    bool ok = false;
    // 300 bytes more than the subject: past the first room, done on the retry.
    std::string out = run("a", "a", std::string(301, 'x'), 301, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, std::string(301, 'x'));
    out = run("b", "abc", "xy", 4, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "axyc");
}

TEST(Pcre2Substitute, OutputPastTheCapFailsInsteadOfBeingCut) {
    const std::string too_long = "pcre2: the result would be too long for a string";
    bool ok = true;
    // Needs the retry: PCRE2 reports the size it wants.
    EXPECT_EQ(run("a", "a", std::string(301, 'x'), 300, &ok), too_long);
    EXPECT_FALSE(ok);
    // Fits the first room, but not the cap.
    ok = true;
    EXPECT_EQ(run("b", "abc", "xy", 3, &ok), too_long);
    EXPECT_FALSE(ok);
}

} // namespace
