// The bound of jsec's cache of parsed keys: how many it holds, which one goes
// when it is full, when an unused key is dropped, and that a key handed out
// stays whole after the cache has let it go.
#include "jsec/key_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

namespace kc = talvo::jsec::key_cache;

double fake_now = 1000;
double fake_clock() {
    return fake_now;
}

class KeyCache : public testing::Test {
  protected:
    void SetUp() override {
        kc::set_clock(fake_clock);
        // Whatever an earlier test left goes once it is idle long enough.
        fake_now += 2 * kc::kIdleSeconds;
        kc::find(text("nothing"), &is_private);
        ASSERT_EQ(0u, kc::size());
    }
    void TearDown() override {
        fake_now += 2 * kc::kIdleSeconds;
        kc::find(text("nothing"), &is_private);
        kc::set_clock(nullptr);
        for (EVP_PKEY *k : keys)
            EVP_PKEY_free(k);
    }

    talvo::jsec::Bytes text(const std::string &s) {
        texts.push_back(s);
        const std::string &kept = texts.back();
        return {reinterpret_cast<const unsigned char *>(kept.data()), kept.size()};
    }
    EVP_PKEY *new_key() {
        EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        keys.push_back(k);
        return k;
    }

    bool is_private = false;
    std::vector<std::string> texts{};
    std::vector<EVP_PKEY *> keys{};
};

TEST_F(KeyCache, HoldsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
    std::vector<EVP_PKEY *> made;
    for (std::size_t i = 0; i < kc::kCapacity; i++) {
        made.push_back(new_key());
        kc::keep(text("key " + std::to_string(i)), made.back(), true);
        fake_now += 1;
    }
    EXPECT_EQ(kc::kCapacity, kc::size());
    // Key 0 is used, so key 1 is now the least recently used.
    EVP_PKEY *got = kc::find(text("key 0"), &is_private);
    ASSERT_EQ(made[0], got);
    EXPECT_TRUE(is_private);
    EVP_PKEY_free(got);
    fake_now += 1;
    kc::keep(text("one more"), new_key(), false);
    EXPECT_EQ(kc::kCapacity, kc::size());
    EXPECT_EQ(nullptr, kc::find(text("key 1"), &is_private));
    got = kc::find(text("key 0"), &is_private);
    EXPECT_EQ(made[0], got);
    EVP_PKEY_free(got);
    got = kc::find(text("one more"), &is_private);
    EXPECT_NE(nullptr, got);
    EXPECT_FALSE(is_private);
    EVP_PKEY_free(got);
}

TEST_F(KeyCache, DropsAKeyUnusedForItsIdleTime) {
    double start = fake_now;
    kc::keep(text("a"), new_key(), true);
    fake_now = start + 200;
    kc::keep(text("b"), new_key(), true);
    fake_now = start + kc::kIdleSeconds - 1;
    EVP_PKEY *got = kc::find(text("a"), &is_private);
    EXPECT_NE(nullptr, got) << "a is not yet idle for long enough";
    EVP_PKEY_free(got);
    // a was used just now, b at start + 200: b goes first.
    fake_now = start + 200 + kc::kIdleSeconds + 1;
    EXPECT_EQ(nullptr, kc::find(text("b"), &is_private));
    EXPECT_EQ(1u, kc::size());
    got = kc::find(text("a"), &is_private);
    EXPECT_NE(nullptr, got);
    EVP_PKEY_free(got);
    fake_now += kc::kIdleSeconds + 1;
    EXPECT_EQ(nullptr, kc::find(text("a"), &is_private));
    EXPECT_EQ(0u, kc::size());
}

TEST_F(KeyCache, MatchesExactBytesOnly) {
    kc::keep(text("-----BEGIN PRIVATE KEY-----\nabc\n"), new_key(), true);
    EXPECT_EQ(nullptr, kc::find(text("-----BEGIN PRIVATE KEY-----\nabd\n"), &is_private));
    EXPECT_EQ(nullptr, kc::find(text("-----BEGIN PRIVATE KEY-----\nabc"), &is_private));
    EXPECT_EQ(nullptr, kc::find(text("-----BEGIN PRIVATE KEY-----\nabc\n\n"), &is_private));
    EVP_PKEY *got = kc::find(text("-----BEGIN PRIVATE KEY-----\nabc\n"), &is_private);
    EXPECT_NE(nullptr, got);
    EVP_PKEY_free(got);
    // Keeping the same text again keeps one entry.
    kc::keep(text("-----BEGIN PRIVATE KEY-----\nabc\n"), new_key(), true);
    EXPECT_EQ(1u, kc::size());
}

TEST_F(KeyCache, KeepsNoEmptyOrOverlongText) {
    kc::keep(text(""), new_key(), true);
    kc::keep(text(std::string(kc::kMaxText + 1, 'x')), new_key(), true);
    EXPECT_EQ(0u, kc::size());
}

TEST_F(KeyCache, AKeyHandedOutOutlivesItsEviction) {
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    kc::keep(text("mine"), k, true);
    EVP_PKEY_free(k); // the cache holds the only reference now
    EVP_PKEY *got = kc::find(text("mine"), &is_private);
    ASSERT_NE(nullptr, got);
    fake_now += kc::kIdleSeconds + 1;
    EXPECT_EQ(nullptr, kc::find(text("mine"), &is_private));
    // Still usable: the reference handed out keeps it.
    EXPECT_EQ(EVP_PKEY_ED25519, EVP_PKEY_get_base_id(got));
    unsigned char pub[32];
    size_t len = sizeof pub;
    EXPECT_EQ(1, EVP_PKEY_get_raw_public_key(got, pub, &len));
    EVP_PKEY_free(got);
}

} // namespace
