/*
 * Keeps parsed keys in a small per-thread vector searched from end to end by exact text. A caller
 * tries find first and, on a miss, parses the text and hands the key to keep; both drop idle
 * entries before they search. The cache holds one reference per entry, apart from the caller's
 * own. The entries and the clock are thread_local, so no locking is needed.
 */
#include "jsec/key_cache.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace talvo::jsec::key_cache {

namespace {

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

thread_local Clock now_seconds = steady_seconds;

struct Entry {
    std::vector<unsigned char> text;
    EVP_PKEY *key = nullptr;
    bool is_private = false;
    double used = 0;
};

void wipe(Entry &e) {
    // Must precede clear, which leaves the bytes in memory.
    OPENSSL_cleanse(e.text.data(), e.text.size());
    e.text.clear();
    EVP_PKEY_free(e.key);
    e.key = nullptr;
}

// One thread's keys. The destructor runs when the thread ends, and for the main
// thread on exit, before OpenSSL's own clean-up.
struct Cache {
    std::vector<Entry> entries;

    Cache() { entries.reserve(kCapacity); }
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;
    ~Cache() {
        for (Entry &e : entries)
            wipe(e);
    }

    void drop(std::size_t i) {
        wipe(entries[i]);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void drop_idle(double now) {
        // Runs backwards, so an erase shifts only entries already checked. A key idle for exactly
        // 300 seconds stays.
        for (std::size_t i = entries.size(); i-- > 0;)
            if (now - entries[i].used > kIdleSeconds)
                drop(i);
    }
};

Cache &cache() {
    thread_local Cache c;
    return c;
}

bool same(const Entry &e, Bytes text) {
    return e.text.size() == text.size && std::memcmp(e.text.data(), text.data, text.size) == 0;
}

} // namespace

EVP_PKEY *find(Bytes text, bool *is_private) {
    Cache &c = cache();
    double now = now_seconds();
    c.drop_idle(now);
    for (Entry &e : c.entries) {
        // The caller must free the reference taken here. On a miss is_private is left unset.
        if (same(e, text) && EVP_PKEY_up_ref(e.key) == 1) {
            e.used = now;
            *is_private = e.is_private;
            return e.key;
        }
    }
    return nullptr;
}

void keep(Bytes text, EVP_PKEY *key, bool is_private) {
    if (text.size == 0 || text.size > kMaxText)
        return;
    Cache &c = cache();
    double now = now_seconds();
    c.drop_idle(now);
    // Duplicates are ruled out before eviction, so a known text never pushes out another key.
    for (const Entry &e : c.entries)
        if (same(e, text))
            return;
    if (c.entries.size() >= kCapacity) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < c.entries.size(); i++)
            if (c.entries[i].used < c.entries[oldest].used)
                oldest = i;
        c.drop(oldest);
    }
    if (EVP_PKEY_up_ref(key) != 1)
        return;
    Entry e;
    e.text.assign(text.data, text.data + text.size);
    e.key = key;
    e.is_private = is_private;
    e.used = now;
    c.entries.push_back(std::move(e));
}

std::size_t size() {
    return cache().entries.size();
}

void set_clock(Clock clock) {
    // Null restores the steady clock; only the calling thread is affected.
    now_seconds = clock ? clock : steady_seconds;
}

} // namespace talvo::jsec::key_cache
