// A connection of the sqlite3 module and the prepared statements it keeps.
//
// A script that runs the same SQL many times (an insert in a loop) would pay
// for parsing and planning it on every call. The connection keeps the statements
// of recent calls whose SQL text is one statement, keyed by that whole text, and
// reuses them: a kept statement is always reset and has no bindings, so reusing
// one gives exactly what preparing the text again would. SQLite prepares a kept
// statement again by itself when the schema changed under it.
//
// Everything here is plain data and never raises: a Connection is the payload
// of a Janet abstract value, whose memory Janet allocates and frees.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace talvo::sqlite {

// How many statements a connection keeps; the least recently used one goes
// first when another is kept.
constexpr int kStatementCacheSize = 128;

struct CachedStatement {
    char *sql; // a copy of the key, from std::malloc
    int32_t length;
    uint64_t hash;
    uint64_t last_use;
    sqlite3_stmt *stmt;
};

struct StatementCache {
    CachedStatement entries[kStatementCacheSize];
    int count;
    uint64_t clock;
};

struct Connection {
    sqlite3 *db;     // null once closed
    bool extensions; // whether load-extension is allowed
    StatementCache cache;
};

// Takes the statement kept for exactly this SQL text out of the cache, or
// returns null. The caller owns it until it gives it back or finalizes it.
sqlite3_stmt *cache_take(StatementCache &cache, const char *sql, int32_t length);

// Resets stmt, clears its bindings and keeps it for the SQL text, finalizing the
// least recently used statement when the cache is full (and stmt itself when
// the key cannot be copied). stmt must not be in the cache already.
void cache_give(StatementCache &cache, const char *sql, int32_t length, sqlite3_stmt *stmt);

// Finalizes every kept statement; the cache is empty afterwards.
void cache_clear(StatementCache &cache);

} // namespace talvo::sqlite
