// What a sqlite3 connection leaves prepared. After every call, whether it ran or
// failed at any step, each statement still prepared on the database is one that
// the connection keeps for reuse, reset and with nothing bound; closing the
// connection finalizes those too. A statement left behind by an error path would
// hold its table locked and keep a closed connection's memory and file alive.
#include "janet_env.h"
#include "sqlite3/connection.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

extern "C" void janet_module_entry_sqlite3(JanetTable *env);

namespace {

using talvo::sqlite::Connection;
using talvo::testing::JanetEnv;

std::vector<sqlite3_stmt *> prepared(sqlite3 *db) {
    std::vector<sqlite3_stmt *> out;
    for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s != nullptr;
         s = sqlite3_next_stmt(db, s)) {
        out.push_back(s);
    }
    return out;
}

bool kept(const Connection *c, sqlite3_stmt *s) {
    for (int i = 0; i < c->cache.count; i++) {
        if (c->cache.entries[i].stmt == s)
            return true;
    }
    return false;
}

using namespace std::string_view_literals;

struct Call {
    std::string_view sql;
    const char *params; // Janet source, or null for none
    bool ok;
};

// Every way a call can end: each failure of preparing, binding and stepping, in
// a text of one statement (kept) and of several (finalized), first and again
// once the statement is kept.
constexpr Call kCalls[] = {
    {"create table t(id integer primary key, v)"sv, nullptr, true},
    {"insert into t values(?, ?)"sv, "[1 424242]", true},
    {"insert into t values(?, ?)"sv, "[1 424242]", false},     // UNIQUE, kept statement
    {"insert into t values(?, ?)"sv, "[424242 {}]", false},    // invalid sql value
    {"insert into t values(?, ?)"sv, "[2 424242 3 4]", false}, // invalid index
    {"insert into t values(?, ?)"sv, "\"x\"", false},          // invalid type
    {"insert into t values(?, ?)"sv, "[\"a\\0b\" 1]", false},  // embedded NUL in text
    {"select ? as x"sv, "[424242]", true},
    {"select ? as x"sv, "[424242 1]", false}, // SQLite's own range error
    {"select 1; selec 2"sv, nullptr, false},  // the second fails to prepare
    {"select 1; insert into t values(1, 424242); select 3"sv, nullptr, false},
    {"select ?; select ? + ?"sv, "[424242 {}]", false},
    {"select * from t where v = :v"sv, "{:v 424242 :w 1}", false},
    {"select * from nothing"sv, nullptr, false},
    {"select 1\0"sv, nullptr, false},
    {"alter table t add column w"sv, nullptr, true},
    {"insert into t values(?, ?)"sv, "[9 424242]", false}, // the kept one no longer fits t
    {"select * from t"sv, nullptr, true},
};

TEST(Sqlite3Statements, NothingButKeptStatementsAfterAnyCall) {
    JanetEnv env(janet_module_entry_sqlite3);
    Janet db = env.eval("(open \":memory:\")");
    auto *c = static_cast<Connection *>(janet_unwrap_abstract(db));
    // call takes a Janet function; eval here is the module's.
    Janet eval = env.eval("(fn [& args] (eval ;args))");
    for (const Call &call : kCalls) {
        std::string sql(call.sql);
        std::vector<Janet> argv = {db, janet_stringv(reinterpret_cast<const uint8_t *>(sql.data()),
                                                     static_cast<int32_t>(sql.size()))};
        if (call.params != nullptr)
            argv.push_back(env.eval(call.params));
        Janet out;
        EXPECT_EQ(call.ok, env.call(eval, static_cast<int32_t>(argv.size()), argv.data(), &out))
            << call.sql;
        std::vector<sqlite3_stmt *> left = prepared(c->db);
        EXPECT_EQ(left.size(), static_cast<size_t>(c->cache.count)) << call.sql;
        for (sqlite3_stmt *s : left) {
            EXPECT_TRUE(kept(c, s)) << call.sql << ": " << sqlite3_sql(s);
            EXPECT_FALSE(sqlite3_stmt_busy(s)) << call.sql << ": " << sqlite3_sql(s);
            char *expanded = sqlite3_expanded_sql(s);
            ASSERT_NE(expanded, nullptr);
            EXPECT_EQ(std::string(expanded).find("424242"), std::string::npos)
                << call.sql << ": still bound in " << expanded;
            sqlite3_free(expanded);
        }
    }
    EXPECT_GT(c->cache.count, 0);
}

TEST(Sqlite3Statements, CloseFinalizesEveryKeptStatement) {
    JanetEnv env(janet_module_entry_sqlite3);
    sqlite3_int64 before = sqlite3_memory_used();
    Janet db = env.eval("(def db (open \":memory:\"))"
                        "(eval db \"create table t(a)\")"
                        "(for i 0 200 (eval db (string \"insert into t values(\" i \")\")))"
                        "(protect (eval db \"insert into t values(?)\" [{}]))"
                        "db");
    auto *c = static_cast<Connection *>(janet_unwrap_abstract(db));
    EXPECT_EQ(c->cache.count, talvo::sqlite::kStatementCacheSize) << "the cache is bounded";
    EXPECT_EQ(prepared(c->db).size(), static_cast<size_t>(c->cache.count));
    env.eval("(close db)");
    EXPECT_EQ(c->db, nullptr);
    EXPECT_EQ(c->cache.count, 0);
    // A statement left unfinalized keeps the closed connection, and all it
    // allocated, alive.
    EXPECT_EQ(sqlite3_memory_used(), before);
}

} // namespace
