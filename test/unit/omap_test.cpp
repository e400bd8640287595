// The omap storage and index: growth, tombstones, and refusals that must leave
// the map intact.
#include "janet_env.h"
#include "omap/omap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

extern "C" void janet_module_entry_omap(JanetTable *env);

namespace {

class OmapTest : public testing::Test {
  protected:
    void SetUp() override {
        rt_ = std::make_unique<talvo::testing::JanetEnv>(janet_module_entry_omap);
    }
    void TearDown() override { rt_.reset(); }

    // Runs f under a Janet try, returning the error text or "" when nothing raised.
    template <typename F> std::string raised(F f) {
        JanetTryState st;
        if (janet_try(&st) == JANET_SIGNAL_OK) {
            f();
            janet_restore(&st);
            return "";
        }
        janet_restore(&st);
        JanetString s = janet_to_string(st.payload);
        return std::string(reinterpret_cast<const char *>(s), janet_string_length(s));
    }

    std::unique_ptr<talvo::testing::JanetEnv> rt_;
};

Janet kw(const char *s) {
    return janet_ckeywordv(s);
}
Janet num(double d) {
    return janet_wrap_number(d);
}

std::string keys_of(const Omap *m) {
    std::string out;
    for (int32_t i = 0; i < m->used; i++) {
        if (!omap_live(&m->entries[i]))
            continue;
        JanetString s = janet_unwrap_keyword(m->entries[i].key);
        out.append(reinterpret_cast<const char *>(s), janet_string_length(s));
    }
    return out;
}

TEST_F(OmapTest, OneTypeRegisteredByName) {
    const JanetAbstractType *a = omap_get_type();
    EXPECT_EQ(a, omap_get_type());
    EXPECT_EQ(a, janet_get_abstract_type(janet_csymbolv("omap")));
    Omap *m = omap_create(0);
    EXPECT_TRUE(omap_is(omap_wrap(m)));
    EXPECT_FALSE(omap_is(janet_wrap_table(janet_table(0))));
    EXPECT_EQ(m->capacity, 0);
    EXPECT_EQ(m->entries, nullptr);
}

TEST_F(OmapTest, CreateSizesToAPowerOfTwo) {
    EXPECT_EQ(omap_create(1)->capacity, 8);
    EXPECT_EQ(omap_create(9)->capacity, 16);
    Omap *m = omap_create(100);
    EXPECT_EQ(m->capacity, 128);
    EXPECT_EQ(m->mask, 255);
}

TEST_F(OmapTest, PutKeepsPlacesAndDeletesInPlace) {
    Omap *m = omap_create(0);
    omap_put(m, kw("b"), num(1));
    omap_put(m, kw("a"), num(2));
    omap_put(m, kw("b"), num(3));
    EXPECT_EQ(keys_of(m), "ba");
    omap_put(m, kw("b"), janet_wrap_nil());
    EXPECT_EQ(m->live, 1);
    EXPECT_EQ(m->used, 2);
    EXPECT_TRUE(janet_checktype(omap_get(m, kw("b")), JANET_NIL));
    omap_put(m, kw("b"), num(4));
    EXPECT_EQ(keys_of(m), "ab");
    omap_put(m, kw("zz"), janet_wrap_nil());
    EXPECT_EQ(m->used, 3);
    Omap *empty = omap_create(0);
    omap_put(empty, kw("zz"), janet_wrap_nil());
    EXPECT_EQ(empty->entries, nullptr) << "deleting an absent key allocates nothing";
}

TEST_F(OmapTest, FullEntriesGrowOrDropTombstones) {
    const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (int live : {4, 3}) {
        Omap *m = omap_create(0);
        for (const char *n : names)
            omap_put(m, kw(n), num(1));
        for (int i = 0; i < 8 - live; i++)
            omap_put(m, kw(names[i]), janet_wrap_nil());
        omap_put(m, kw("i"), num(1));
        EXPECT_EQ(m->capacity, live >= 4 ? 16 : 8) << live;
        EXPECT_EQ(m->used, live + 1);
        EXPECT_EQ(m->live, live + 1);
        for (int i = 8 - live; i < 8; i++)
            EXPECT_EQ(janet_unwrap_number(omap_get(m, kw(names[i]))), 1);
    }
}

TEST_F(OmapTest, BadKeysRefusedEvenForDeletion) {
    Omap *m = omap_create(0);
    for (Janet k : {janet_wrap_nil(), num(NAN)}) {
        EXPECT_EQ(raised([&] { omap_put(m, k, num(1)); }), "omap: a key cannot be nil or nan");
        EXPECT_EQ(raised([&] { omap_put(m, k, janet_wrap_nil()); }),
                  "omap: a key cannot be nil or nan");
    }
    omap_put(m, kw("x"), num(NAN));
    EXPECT_TRUE(std::isnan(janet_unwrap_number(omap_get(m, kw("x")))));
}

TEST_F(OmapTest, RefusedRebuildLeavesTheMapIntact) {
    // A rebuild beyond the limit must refuse before compaction moves anything,
    // or the index would name entries that are no longer where it says.
    Omap *m = omap_create(0);
    const char *names[] = {"a", "b", "c", "d", "e"};
    for (const char *n : names)
        omap_put(m, kw(n), num(1));
    omap_put(m, kw("a"), janet_wrap_nil());
    omap_put(m, kw("c"), janet_wrap_nil());
    EXPECT_EQ(raised([&] { omap_rehash(m, OMAP_MAX_ENTRIES + 1); }), "omap: too many entries");
    EXPECT_EQ(m->used, 5);
    EXPECT_EQ(keys_of(m), "bde");
    for (const char *n : {"b", "d", "e"})
        EXPECT_EQ(janet_unwrap_number(omap_get(m, kw(n))), 1) << n;
    omap_put(m, kw("a"), num(2));
    EXPECT_EQ(keys_of(m), "bdea");
}

TEST_F(OmapTest, AnyErrorLeavesTheNestingCountAtZero) {
    // Printing can fail for reasons other than the nesting limit (a buffer that
    // cannot grow); the count must not stay raised after such an error.
    auto inner = [](void *) {
        omap_depth_enter("print");
        omap_depth_enter("print");
        janet_panic("buffer overflow");
    };
    EXPECT_EQ(raised([&] { omap_depth_guard(inner, nullptr); }), "buffer overflow");
    EXPECT_EQ(omap_depth_get(), 0);
    // Without the guard's reset the same failure would have left it at 2.
    EXPECT_EQ(raised([&] { inner(nullptr); }), "buffer overflow");
    EXPECT_EQ(omap_depth_get(), 2);
    omap_depth_reset();
}

TEST_F(OmapTest, PrintingRaisesAtTheLimitAndStartsAgain) {
    Omap *self = omap_create(0);
    omap_put(self, kw("me"), omap_wrap(self));
    JanetBuffer *b = janet_buffer(0);
    EXPECT_EQ(raised([&] { janet_description_b(b, omap_wrap(self)); }),
              "omap: nested too deeply to print");
    EXPECT_EQ(omap_depth_get(), 0);
}

} // namespace
