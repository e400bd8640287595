// The prepared statements a connection keeps (see connection.h).
#include "connection.h"

#include <cstdlib>
#include <cstring>

namespace talvo::sqlite {
namespace {

uint64_t hash_of(const char *sql, int32_t length) {
    // FNV-1a: the key is compared in full on a match, so this only has to
    // tell most different texts apart cheaply.
    uint64_t h = 14695981039346656037ull;
    for (int32_t i = 0; i < length; i++) {
        h ^= static_cast<unsigned char>(sql[i]);
        h *= 1099511628211ull;
    }
    return h;
}

void drop(StatementCache &cache, int i) {
    sqlite3_finalize(cache.entries[i].stmt);
    std::free(cache.entries[i].sql);
    cache.entries[i] = cache.entries[cache.count - 1];
    cache.count--;
}

} // namespace

sqlite3_stmt *cache_take(StatementCache &cache, const char *sql, int32_t length) {
    uint64_t h = hash_of(sql, length);
    for (int i = 0; i < cache.count; i++) {
        CachedStatement &e = cache.entries[i];
        if (e.hash == h && e.length == length &&
            std::memcmp(e.sql, sql, static_cast<size_t>(length)) == 0) {
            sqlite3_stmt *stmt = e.stmt;
            std::free(e.sql);
            cache.entries[i] = cache.entries[cache.count - 1];
            cache.count--;
            return stmt;
        }
    }
    return nullptr;
}

void cache_give(StatementCache &cache, const char *sql, int32_t length, sqlite3_stmt *stmt) {
    // After a failed step reset reports that failure again; the statement is
    // fine to run once more all the same.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    char *key = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (key == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    std::memcpy(key, sql, static_cast<size_t>(length));
    key[length] = '\0';
    if (cache.count == kStatementCacheSize) {
        int oldest = 0;
        for (int i = 1; i < cache.count; i++) {
            if (cache.entries[i].last_use < cache.entries[oldest].last_use)
                oldest = i;
        }
        drop(cache, oldest);
    }
    cache.entries[cache.count++] = {key, length, hash_of(sql, length), ++cache.clock, stmt};
}

void cache_clear(StatementCache &cache) {
    while (cache.count > 0)
        drop(cache, cache.count - 1);
}

} // namespace talvo::sqlite
