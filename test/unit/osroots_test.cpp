// The roots export walk against an in-memory store: distrust, usage filtering, the
// PEM text, the count and the failures, with every store closed and every found
// certificate released.
#include "janet_env.h"
#include "osroots/store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using talvo::osroots::CertHandle;
using talvo::osroots::EncodedCert;
using talvo::osroots::KeyUsage;
using talvo::osroots::StoreHandle;

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kMoreData = 234;
constexpr const char *kServer = "1.3.6.1.5.5.7.3.1";
constexpr const char *kClient = "1.3.6.1.5.5.7.3.2";
constexpr const char *kCodeSigning = "1.3.6.1.5.5.7.3.3";

// How a certificate answers the enhanced-key-usage query.
enum class Usage {
    Unrecorded,  // neither extension nor property: the size query fails, not found
    Unreadable,  // the size query fails with another error
    SecondFails, // the size query works, reading the usage fails
    NoUse,       // an empty list with a recorded (empty) property
    AllUses,     // an empty list, nothing recorded
    Listed,      // the identifiers in `ids`
};

struct Cert {
    std::string der;
    Usage usage = Usage::Unrecorded;
    std::vector<std::string> ids;
};

class MemoryStore final : public talvo::osroots::Store {
  public:
    std::vector<Cert> root;
    std::set<std::string> disallowed; // DER of distrusted certificates
    bool root_opens = true;
    bool disallowed_opens = true;

    std::set<std::string> open_stores; // names currently open
    int found_live = 0;                // find_existing results not yet released

    StoreHandle *open(const char *name) override {
        std::string n = name;
        bool ok = n == "ROOT" ? root_opens : n == "Disallowed" ? disallowed_opens : false;
        if (!ok) {
            error_ = kAccessDenied;
            return nullptr;
        }
        open_stores.insert(n);
        return reinterpret_cast<StoreHandle *>(n == "ROOT" ? &root_tag_ : &disallowed_tag_);
    }
    const CertHandle *next(StoreHandle *store, const CertHandle *prev) override {
        EXPECT_EQ(store, reinterpret_cast<StoreHandle *>(&root_tag_));
        std::size_t i = prev == nullptr ? 0 : index_of(prev) + 1;
        return i < root.size() ? handle(i) : nullptr;
    }
    const CertHandle *find_existing(StoreHandle *store, const CertHandle *cert) override {
        EXPECT_EQ(store, reinterpret_cast<StoreHandle *>(&disallowed_tag_));
        if (disallowed.count(root[index_of(cert)].der) == 0) {
            return nullptr;
        }
        found_live++;
        return cert;
    }
    bool key_usage(const CertHandle *cert, KeyUsage *buf, std::uint32_t *size) override {
        const Cert &c = root[index_of(cert)];
        std::size_t strings = 0;
        for (const auto &id : c.ids) {
            strings += id.size() + 1;
        }
        std::size_t need = sizeof(KeyUsage) + c.ids.size() * sizeof(char *) + strings;
        if (c.usage == Usage::Unrecorded || c.usage == Usage::Unreadable) {
            error_ = c.usage == Usage::Unrecorded ? talvo::osroots::kNotFound : kAccessDenied;
            return false;
        }
        if (buf == nullptr) {
            *size = static_cast<std::uint32_t>(need);
            return true;
        }
        if (c.usage == Usage::SecondFails || *size < need) {
            error_ = kMoreData;
            return false;
        }
        // Lay the answer out as crypt32 does: the header, the pointer array, the strings.
        auto *ids = reinterpret_cast<char **>(buf + 1);
        char *text = reinterpret_cast<char *>(ids + c.ids.size());
        buf->count = static_cast<std::uint32_t>(c.ids.size());
        buf->ids = ids;
        for (std::size_t i = 0; i < c.ids.size(); i++) {
            ids[i] = text;
            std::memcpy(text, c.ids[i].c_str(), c.ids[i].size() + 1);
            text += c.ids[i].size() + 1;
        }
        error_ = c.usage == Usage::AllUses ? talvo::osroots::kNotFound : 0;
        return true;
    }
    void free_cert(const CertHandle *) override { found_live--; }
    void close(StoreHandle *store) override {
        open_stores.erase(store == reinterpret_cast<StoreHandle *>(&root_tag_) ? "ROOT"
                                                                               : "Disallowed");
    }
    std::uint32_t last_error() override { return error_; }
    EncodedCert encoded(const CertHandle *cert) override {
        const Cert &c = root[index_of(cert)];
        return {reinterpret_cast<const unsigned char *>(c.der.data()),
                static_cast<std::uint32_t>(c.der.size())};
    }

  private:
    char root_tag_ = 0;
    char disallowed_tag_ = 0;
    std::uint32_t error_ = 0;

    // Certificate handles are 1-based indexes, so that none is null.
    const CertHandle *handle(std::size_t i) const {
        return reinterpret_cast<const CertHandle *>(i + 1);
    }
    std::size_t index_of(const CertHandle *h) const {
        return reinterpret_cast<std::uintptr_t>(h) - 1;
    }
};

class OsRoots : public testing::Test {
  protected:
    void SetUp() override { rt_ = std::make_unique<talvo::testing::JanetEnv>(); }
    void TearDown() override { rt_.reset(); }
    std::unique_ptr<talvo::testing::JanetEnv> rt_;

    struct Outcome {
        bool ok;
        std::string text; // the PEM text, or the error
        std::int32_t count;
    };

    Outcome run(MemoryStore &store) {
        talvo::ErrorText err;
        std::int32_t count = -1;
        JanetBuffer *out = talvo::osroots::export_roots(store, &count, err);
        EXPECT_TRUE(store.open_stores.empty()) << "a store was left open";
        EXPECT_EQ(store.found_live, 0) << "a found certificate was not released";
        if (out == nullptr) {
            return {false, err.c_str(), count};
        }
        return {true, std::string(reinterpret_cast<char *>(out->data), out->count), count};
    }
};

std::string pem(const std::string &der) {
    JanetBuffer *b = janet_buffer(0);
    talvo::osroots::append_pem(b, reinterpret_cast<const unsigned char *>(der.data()),
                               static_cast<std::uint32_t>(der.size()));
    return std::string(reinterpret_cast<char *>(b->data), b->count);
}

std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        n++;
    }
    return n;
}

TEST_F(OsRoots, KeepsRootsGoodForServersAndDropsTheRest) {
    MemoryStore store;
    store.root = {
        {"unrecorded", Usage::Unrecorded, {}},
        {"server-only", Usage::Listed, {kServer}},
        {"server-among-others", Usage::Listed, {kClient, kServer, kCodeSigning}},
        {"client-and-signing", Usage::Listed, {kClient, kCodeSigning}},
        {"server-prefix", Usage::Listed, {"1.3.6.1.5.5.7.3.10", "1.3.6.1.5.5.7.3"}},
        {"no-use", Usage::NoUse, {}},
        {"all-uses", Usage::AllUses, {}},
        {"unreadable", Usage::Unreadable, {}},
        {"second-fails", Usage::SecondFails, {kServer}},
        {"distrusted", Usage::Listed, {kServer}},
        {"distrusted-unrecorded", Usage::Unrecorded, {}},
    };
    store.disallowed = {"distrusted", "distrusted-unrecorded"};
    Outcome got = run(store);
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, pem("unrecorded") + pem("server-only") + pem("server-among-others") +
                            pem("all-uses"));
    EXPECT_EQ(got.count, 4);
}

TEST_F(OsRoots, WithoutTheDisallowedStoreNothingIsDistrusted) {
    MemoryStore store;
    store.root = {{"a", Usage::Unrecorded, {}}, {"b", Usage::Listed, {kServer}}};
    store.disallowed = {"a"};
    store.disallowed_opens = false;
    Outcome got = run(store);
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, pem("a") + pem("b"));
    EXPECT_EQ(got.count, 2);
}

TEST_F(OsRoots, DuplicatesAreWrittenAndCountedTwice) {
    MemoryStore store;
    store.root = {{"same", Usage::Unrecorded, {}}, {"same", Usage::Unrecorded, {}}};
    Outcome got = run(store);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(occurrences(got.text, "-----BEGIN CERTIFICATE-----\n"), 2u);
}

TEST_F(OsRoots, FailsWhenNoRootPasses) {
    for (bool empty : {true, false}) {
        MemoryStore store;
        if (!empty) {
            store.root = {{"x", Usage::Listed, {kClient}}, {"y", Usage::NoUse, {}}};
        }
        Outcome got = run(store);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.text, "windows store: no roots trusted for TLS servers");
    }
}

TEST_F(OsRoots, FailsWhenRootCannotBeOpened) {
    MemoryStore store;
    store.root = {{"a", Usage::Unrecorded, {}}};
    store.root_opens = false;
    Outcome got = run(store);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "windows store: cannot open ROOT (error 5)");
}

TEST_F(OsRoots, PemLinesAreSixtyFourColumnsOfBase64) {
    // 48 bytes fill exactly one line; the 49th starts a second one of 4 characters.
    std::string b49;
    for (int i = 0; i < 49; i++) {
        b49 += static_cast<char>(i * 5 + 251);
    }
    std::string b48 = b49.substr(0, 48);
    const std::string line = "+wAFCg8UGR4jKC0yNzxBRktQVVpfZGluc3h9goeMkZaboKWqr7S5vsPIzdLX3OHm\n";
    EXPECT_EQ(pem(b48), "-----BEGIN CERTIFICATE-----\n" + line + "-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem(b49),
              "-----BEGIN CERTIFICATE-----\n" + line + "6w==\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem(""), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem("ab"), "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----\n");
}

} // namespace

extern "C" void janet_module_entry_osroots(JanetTable *env);

namespace {

// The registered function as scripts would reach it: no arguments, nil here,
// where the roots live in files.
TEST_F(OsRoots, RegisteredExportTakesNoArgumentsAndGivesNilOffWindows) {
    JanetTable *env = janet_table(0);
    janet_module_entry_osroots(env);
    Janet binding = janet_table_get(env, janet_csymbolv("export"));
    ASSERT_TRUE(janet_checktype(binding, JANET_TABLE));
    Janet fn = janet_table_get(janet_unwrap_table(binding), janet_ckeywordv("value"));
    ASSERT_TRUE(janet_checktype(fn, JANET_CFUNCTION));
    JanetCFunction export_fn = janet_unwrap_cfunction(fn);
#ifndef _WIN32
    EXPECT_TRUE(janet_checktype(export_fn(0, nullptr), JANET_NIL));
#endif
    Janet arg = janet_wrap_integer(1);
    JanetTryState state;
    JanetSignal sig = janet_try(&state);
    if (sig == JANET_SIGNAL_OK) {
        export_fn(1, &arg);
    }
    janet_restore(&state);
    EXPECT_EQ(sig, JANET_SIGNAL_ERROR) << "an argument is refused";
}

} // namespace
