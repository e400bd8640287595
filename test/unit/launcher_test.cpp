// The launcher's module numbering and its refusal of an image that is not a function.
#include "startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The full set of native modules the finished program carries, in no special order.
const char *const kAllNames[] = {
    "spork/zip",   "gzip",        "omap",       "jsec/tls-stream",  "jsec/bio",      "md4c",
    "spork/json",  "jsec/ca",     "yaml",       "jsec/cert",        "spork/crc",     "osroots",
    "jsec/crypto", "json-omap",   "spork/utf8", "jsec/dtls-stream", "pcre2",         "lexbor",
    "sqlite3",     "spork/cmath", "jsec/utils", "spork/base64",     "spork/rawterm", "spork/tarray",
};
constexpr std::size_t kAll = sizeof kAllNames / sizeof kAllNames[0];

std::size_t index_of(const std::string &name) {
    for (std::size_t i = 0; i < kAll; i++) {
        if (name == kAllNames[i]) {
            return i;
        }
    }
    return kAll;
}

} // namespace

TEST(Launcher, ModuleNumbersAreTheBytewisePlaceOfTheName) {
    struct Case {
        const char *name;
        int k;
    } cases[] = {{"gzip", 0},           {"jsec/bio", 1},   {"jsec/dtls-stream", 5},
                 {"jsec/utils", 7},     {"json-omap", 8},  {"lexbor", 9},
                 {"osroots", 12},       {"pcre2", 13},     {"spork/base64", 14},
                 {"spork/rawterm", 18}, {"spork/zip", 21}, {"sqlite3", 22},
                 {"yaml", 23}};
    for (const auto &c : cases) {
        EXPECT_EQ(talvo::module_number(kAllNames, kAll, index_of(c.name)), c.k) << c.name;
    }
    EXPECT_EQ(talvo::registry_prefix(12), "_n12_");
}

TEST(Launcher, RegistrationFollowsTheBytewiseOrderOfPrefixes) {
    std::vector<std::string> prefixes;
    for (std::size_t i : talvo::registration_order(kAllNames, kAll)) {
        prefixes.push_back(talvo::registry_prefix(talvo::module_number(kAllNames, kAll, i)));
    }
    std::vector<std::string> want = {"_n0_",  "_n10_", "_n11_", "_n12_", "_n13_", "_n14_",
                                     "_n15_", "_n16_", "_n17_", "_n18_", "_n19_", "_n1_",
                                     "_n20_", "_n21_", "_n22_", "_n23_", "_n2_",  "_n3_",
                                     "_n4_",  "_n5_",  "_n6_",  "_n7_",  "_n8_",  "_n9_"};
    EXPECT_EQ(prefixes, want);
}

TEST(Launcher, RefusesAnImageThatIsNotAFunction) {
    talvo::Runtime rt;
    talvo::start(rt);
    JanetBuffer *buf = janet_buffer(16);
    janet_marshal(buf, janet_wrap_integer(42), nullptr, 0);
    char arg0[] = "talvo";
    char *argv[] = {arg0, nullptr};
    testing::internal::CaptureStderr();
    int status = talvo::run_image(rt, buf->data, static_cast<std::size_t>(buf->count), 1, argv);
    std::string err = testing::internal::GetCapturedStderr();
    // The launcher leaves the runtime as it is on this path (the process ends);
    // a test shares its process with others, so it shuts it down itself.
    janet_gcunlock(rt.gc_handle);
    janet_deinit();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "invalid bytecode image - expected function, got 42\n");
}
