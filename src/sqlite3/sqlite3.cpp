// The sqlite3 module: SQLite connections for Janet scripts.
//
// Every statement is prepared and its parameters bound through SQLite's binding
// calls; nothing a caller passes is ever pasted into SQL text. The work is done by
// helpers that finalize every statement they prepared, or give it back to the
// connection's cache reset and unbound, before they report an error, so the
// Janet-facing functions raise only once nothing is held.
#include "connection.h"
#include "common/error.h"
#include "common/module.h"

#include <janet.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace {

using talvo::sqlite::Connection;

void close_connection(Connection *c) {
    if (c->db != nullptr) {
        talvo::sqlite::cache_clear(c->cache);
        sqlite3_close_v2(c->db);
        c->db = nullptr;
    }
}

int connection_gc(void *p, size_t) {
    close_connection(static_cast<Connection *>(p));
    return 0;
}

int connection_get(void *p, Janet key, Janet *out);

const JanetAbstractType kConnectionType = {"sqlite3.connection", connection_gc, nullptr,
                                           connection_get, JANET_ATEND_GET};

Connection *get_connection(const Janet *argv, int32_t n) {
    auto *c = static_cast<Connection *>(janet_getabstract(argv, n, &kConnectionType));
    if (c->db == nullptr)
        janet_panic("database already closed");
    return c;
}

// Whole numbers up to 2^53 in magnitude are exact as Janet numbers; larger ones
// become int/s64 so that no digit is lost.
Janet wrap_int64(sqlite3_int64 v) {
    constexpr sqlite3_int64 kExact = sqlite3_int64{1} << 53;
    if (v >= -kExact && v <= kExact)
        return janet_wrap_number(static_cast<double>(v));
    return janet_wrap_s64(v);
}

bool bind_value(sqlite3 *db, sqlite3_stmt *stmt, int index, Janet value, talvo::ErrorText &err) {
    int rc = SQLITE_OK;
    switch (janet_type(value)) {
    case JANET_NIL:
        rc = sqlite3_bind_null(stmt, index);
        break;
    case JANET_BOOLEAN:
        rc = sqlite3_bind_int(stmt, index, janet_unwrap_boolean(value) ? 1 : 0);
        break;
    case JANET_NUMBER:
        rc = sqlite3_bind_double(stmt, index, janet_unwrap_number(value));
        break;
    case JANET_STRING:
    case JANET_KEYWORD:
    case JANET_SYMBOL: {
        const uint8_t *s = janet_unwrap_string(value);
        int32_t len = janet_string_length(s);
        if (std::memchr(s, 0, static_cast<size_t>(len)) != nullptr)
            return err.set("cannot have embedded nulls in text values");
        rc = sqlite3_bind_text(stmt, index, reinterpret_cast<const char *>(s), len,
                               SQLITE_TRANSIENT);
        break;
    }
    case JANET_BUFFER: {
        JanetBuffer *b = janet_unwrap_buffer(value);
        rc = sqlite3_bind_blob(stmt, index, b->data, b->count, SQLITE_TRANSIENT);
        break;
    }
    case JANET_ABSTRACT:
        // 64-bit integers bind exactly, so values read back as int/s64 round-trip.
        if (janet_is_int(value) == JANET_INT_S64) {
            rc = sqlite3_bind_int64(stmt, index, janet_unwrap_s64(value));
            break;
        }
        if (janet_is_int(value) == JANET_INT_U64) {
            uint64_t u = janet_unwrap_u64(value);
            if (u > static_cast<uint64_t>(INT64_MAX))
                return err.set("invalid sql value");
            rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
            break;
        }
        return err.set("invalid sql value");
    default:
        return err.set("invalid sql value");
    }
    if (rc != SQLITE_OK)
        return err.set("%s", sqlite3_errmsg(db));
    return true;
}

// The placeholder index that a dictionary key names, or 0 when it names none.
int key_index(sqlite3_stmt *stmt, Janet key) {
    int count = sqlite3_bind_parameter_count(stmt);
    switch (janet_type(key)) {
    case JANET_KEYWORD: {
        const uint8_t *k = janet_unwrap_keyword(key);
        int32_t len = janet_string_length(k);
        if (std::memchr(k, 0, static_cast<size_t>(len)) != nullptr || len > 1000)
            return 0;
        char name[1024];
        name[0] = ':';
        std::memcpy(name + 1, k, static_cast<size_t>(len));
        name[len + 1] = '\0';
        return sqlite3_bind_parameter_index(stmt, name);
    }
    case JANET_STRING:
    case JANET_SYMBOL: {
        const uint8_t *k = janet_unwrap_string(key);
        if (std::memchr(k, 0, static_cast<size_t>(janet_string_length(k))) != nullptr)
            return 0;
        return sqlite3_bind_parameter_index(stmt, reinterpret_cast<const char *>(k));
    }
    case JANET_NUMBER: {
        double d = janet_unwrap_number(key);
        if (d >= 1 && d <= count && d == static_cast<double>(static_cast<int>(d)))
            return static_cast<int>(d);
        return 0;
    }
    default:
        return 0;
    }
}

bool bind_params(sqlite3 *db, sqlite3_stmt *stmt, Janet params, talvo::ErrorText &err) {
    const Janet *items = nullptr;
    int32_t len = 0;
    const JanetKV *kvs = nullptr;
    int32_t cap = 0;
    if (janet_indexed_view(params, &items, &len)) {
        // One element too many is left to SQLite, which refuses it as out of range.
        if (len > sqlite3_bind_parameter_count(stmt) + 1)
            return err.set("invalid index in sql parameters");
        for (int32_t i = 0; i < len; i++) {
            if (!bind_value(db, stmt, i + 1, items[i], err))
                return false;
        }
        return true;
    }
    if (janet_dictionary_view(params, &kvs, &len, &cap)) {
        for (int32_t i = 0; i < cap; i++) {
            if (janet_checktype(kvs[i].key, JANET_NIL))
                continue;
            int index = key_index(stmt, kvs[i].key);
            if (index == 0)
                return err.set("invalid index in sql parameters");
            if (!bind_value(db, stmt, index, kvs[i].value, err))
                return false;
        }
        return true;
    }
    return err.set("invalid type for sql parameters");
}

Janet column_value(sqlite3_stmt *stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return wrap_int64(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
        return janet_wrap_number(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
        const unsigned char *t = sqlite3_column_text(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        return janet_stringv(t, n);
    }
    case SQLITE_BLOB: {
        const void *b = sqlite3_column_blob(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        JanetBuffer *buf = janet_buffer(n);
        if (n > 0)
            janet_buffer_push_bytes(buf, static_cast<const uint8_t *>(b), n);
        return janet_wrap_buffer(buf);
    }
    default:
        return janet_wrap_nil();
    }
}

Janet column_key(sqlite3_stmt *stmt, int i) {
    const char *name = sqlite3_column_name(stmt, i);
    return janet_ckeywordv(name != nullptr ? name : "");
}

// What to keep of the statements' results.
enum class Shape { last_rows, every_rows, last_columns };

// Collects one statement's results: rows as structs keyed by column keyword (a NULL
// leaves its key out), or one array of values per column.
bool step_all(sqlite3 *db, sqlite3_stmt *stmt, Shape shape, Janet *result, talvo::ErrorText &err) {
    // Columns are counted after the first step: a kept statement whose table
    // changed since it was prepared is prepared again by that step, and may then
    // have other columns.
    int rc = sqlite3_step(stmt);
    int ncols = sqlite3_column_count(stmt);
    JanetArray *rows = nullptr;
    JanetTable *columns = nullptr;
    JanetArray **column_arrays = nullptr;
    if (shape == Shape::last_columns) {
        columns = janet_table(ncols);
        column_arrays = static_cast<JanetArray **>(
            janet_smalloc(sizeof(JanetArray *) * static_cast<size_t>(ncols + 1)));
        for (int i = 0; i < ncols; i++) {
            column_arrays[i] = janet_array(0);
            janet_table_put(columns, column_key(stmt, i), janet_wrap_array(column_arrays[i]));
        }
    } else {
        rows = janet_array(0);
    }
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
        if (columns != nullptr) {
            for (int i = 0; i < ncols; i++)
                janet_array_push(column_arrays[i], column_value(stmt, i));
            continue;
        }
        JanetTable *row = janet_table(ncols);
        for (int i = 0; i < ncols; i++) {
            Janet v = column_value(stmt, i);
            if (!janet_checktype(v, JANET_NIL))
                janet_table_put(row, column_key(stmt, i), v);
        }
        janet_array_push(rows, janet_wrap_struct(janet_table_to_struct(row)));
    }
    if (column_arrays != nullptr) {
        // A repeated column name keeps the array put last, as rows keep its value.
        for (int i = 0; i < ncols; i++)
            janet_table_put(columns, column_key(stmt, i), janet_wrap_array(column_arrays[i]));
        janet_sfree(column_arrays);
    }
    if (rc != SQLITE_DONE)
        return err.set("%s", sqlite3_errmsg(db));
    *result = columns != nullptr ? janet_wrap_table(columns) : janet_wrap_array(rows);
    return true;
}

bool only_space(const char *p, const char *end) {
    for (; p < end; p++) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v')
            return false;
    }
    return true;
}

// Runs every statement of sql in turn, each with params bound, and gives back what
// shape asks for. SQL text that is one statement is run by the connection's kept
// statement for it when there is one, and kept afterwards; every other statement
// is finalized before this returns.
bool run_sql(Connection *c, JanetByteView sql, Janet params, Shape shape, Janet *out,
             talvo::ErrorText &err) {
    if (std::memchr(sql.bytes, 0, static_cast<size_t>(sql.len)) != nullptr)
        return err.set("cannot have embedded NULL in sql statememts");
    sqlite3 *db = c->db;
    const char *text = reinterpret_cast<const char *>(sql.bytes);
    const char *tail = text;
    const char *end = tail + sql.len;
    JanetArray *every = shape == Shape::every_rows ? janet_array(0) : nullptr;
    Janet last = janet_wrap_nil();
    while (tail < end) {
        sqlite3_stmt *stmt = nullptr;
        const char *next = end;
        bool bound = false;
        if (tail == text &&
            (stmt = talvo::sqlite::cache_take(c->cache, text, sql.len)) != nullptr) {
            // Binding comes before the first step. When it fails, the text is
            // prepared afresh instead, so that what preparing would refuse (the
            // table changed under the statement) is what is reported, and
            // error-code reads as it would.
            bound = janet_checktype(params, JANET_NIL) || bind_params(db, stmt, params, err);
            if (!bound) {
                sqlite3_finalize(stmt);
                stmt = nullptr;
            }
        }
        bool keep = stmt != nullptr;
        if (stmt == nullptr) {
            if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt, &next) !=
                SQLITE_OK) {
                sqlite3_finalize(stmt);
                return err.set("%s", sqlite3_errmsg(db));
            }
            keep = stmt != nullptr && tail == text && only_space(next, end);
        }
        tail = next;
        if (stmt == nullptr) // only white space or a comment was left
            continue;
        Janet result;
        bool ok =
            (bound || janet_checktype(params, JANET_NIL) || bind_params(db, stmt, params, err)) &&
            step_all(db, stmt, shape, &result, err);
        if (keep)
            talvo::sqlite::cache_give(c->cache, text, sql.len, stmt);
        else
            sqlite3_finalize(stmt);
        if (!ok)
            return false;
        if (every != nullptr)
            janet_array_push(every, result);
        last = result;
    }
    if (every != nullptr) {
        *out = janet_wrap_array(every);
    } else if (janet_checktype(last, JANET_NIL)) {
        *out = shape == Shape::last_columns ? janet_wrap_table(janet_table(0))
                                            : janet_wrap_array(janet_array(0));
    } else {
        *out = last;
    }
    return true;
}

Janet eval_shape(int32_t argc, Janet *argv, Shape shape) {
    janet_arity(argc, 2, 3);
    Connection *c = get_connection(argv, 0);
    JanetByteView sql = janet_getbytes(argv, 1);
    Janet params = argc > 2 ? argv[2] : janet_wrap_nil();
    return talvo::result_or_raise(run_sql, c, sql, params, shape);
}

Janet wrap_connection(sqlite3 *db) {
    // Both the C call and the SQL function start off, whatever the library's default.
    sqlite3_enable_load_extension(db, 0);
    auto *c = static_cast<Connection *>(janet_abstract(&kConnectionType, sizeof(Connection)));
    std::memset(c, 0, sizeof(Connection));
    c->db = db;
    c->extensions = false;
    return janet_wrap_abstract(c);
}

bool open_memory(sqlite3 **out, talvo::ErrorText &err) {
    int rc = sqlite3_open_v2(":memory:", out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        return true;
    err.set("%s", *out != nullptr ? sqlite3_errmsg(*out) : sqlite3_errstr(rc));
    sqlite3_close_v2(*out);
    *out = nullptr;
    return false;
}

// A read-only database in memory over a copy of the bytes of a database file.
bool open_bytes(JanetByteView bytes, sqlite3 **out, talvo::ErrorText &err) {
    if (!open_memory(out, err))
        return false;
    auto n = static_cast<sqlite3_uint64>(bytes.len);
    auto *copy = static_cast<unsigned char *>(sqlite3_malloc64(n > 0 ? n : 1));
    if (copy == nullptr) {
        sqlite3_close_v2(*out);
        *out = nullptr;
        return err.set("out of memory");
    }
    if (n > 0)
        std::memcpy(copy, bytes.bytes, static_cast<size_t>(n));
    // SQLite owns the copy from here on, and frees it itself should this fail.
    int rc = sqlite3_deserialize(*out, "main", copy, static_cast<sqlite3_int64>(n),
                                 static_cast<sqlite3_int64>(n),
                                 SQLITE_DESERIALIZE_READONLY | SQLITE_DESERIALIZE_FREEONCLOSE);
    if (rc != SQLITE_OK) {
        err.set("%s", sqlite3_errmsg(*out));
        sqlite3_close_v2(*out);
        *out = nullptr;
        return false;
    }
    return true;
}

TALVO_FN(cfun_sqlite3_open, "(sqlite3/open path)",
         "Open the SQLite database file at `path`, created when missing, for reading and "
         "writing, and return the connection. `\":memory:\"` opens a new database in "
         "memory. Loading extensions is off until `sqlite3/allow-loading-extensions` "
         "turns it on.") {
    janet_fixarity(argc, 1);
    const char *path = janet_getcstring(argv, 0);
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        talvo::ErrorText err;
        err.set("%s", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        talvo::raise(err);
    }
    return wrap_connection(db);
}

// The help's search index is built into the program as the bytes of a database
// file, and opened with this at query time. It is no part of the module's
// interface: its binding is private, so importing sqlite3 leaves it out.
TALVO_FN(cfun_sqlite3_open_bytes, "(sqlite3/open-bytes bytes)",
         "Open a read-only database in memory that holds a copy of `bytes`, the content "
         "of an SQLite database file, and return the connection.") {
    janet_fixarity(argc, 1);
    JanetByteView bytes = janet_getbytes(argv, 0);
    sqlite3 *db = nullptr;
    talvo::ErrorText err;
    if (!open_bytes(bytes, &db, err))
        talvo::raise(err);
    return wrap_connection(db);
}

TALVO_FN(cfun_sqlite3_close, "(sqlite3/close db)",
         "Close the connection `db`, finalizing the statements it keeps prepared. Closing it "
         "again does nothing; a connection that is no longer reachable is closed by the "
         "garbage collector.") {
    janet_fixarity(argc, 1);
    close_connection(static_cast<Connection *>(janet_getabstract(argv, 0, &kConnectionType)));
    return janet_wrap_nil();
}

TALVO_FN(cfun_sqlite3_eval, "(sqlite3/eval db sql &opt params)",
         "Run the statements of `sql` on `db` and return the rows of the last one as an "
         "array of tables keyed by column name (structs with keyword keys; a NULL column "
         "is left out). `params`, bound to every statement and never spliced into the "
         "SQL, is a tuple or array for `?` placeholders, or a table or struct whose "
         "keyword keys name `:name` placeholders (string keys are matched as written, "
         "integer keys are positions). nil binds NULL, booleans 0 or 1, numbers REAL, "
         "strings, keywords and symbols TEXT, buffers BLOB, int/s64 and int/u64 INTEGER. "
         "INTEGER columns read as numbers, or as int/s64 beyond 2^53. When `sql` is one "
         "statement, the connection keeps it prepared for the next call with the same text "
         "(the last 128 such texts, reset and unbound between calls), as a change of the "
         "schema prepares it again.") {
    return eval_shape(argc, argv, Shape::last_rows);
}

TALVO_FN(cfun_sqlite3_eval_many, "(sqlite3/eval-many db sql &opt params)",
         "Run the statements of `sql` on `db` as `sqlite3/eval` does and return an array "
         "holding the rows of every statement, one array of rows per statement, in "
         "order.") {
    return eval_shape(argc, argv, Shape::every_rows);
}

TALVO_FN(cfun_sqlite3_eval_to_dataframe, "(sqlite3/eval-to-dataframe db sql &opt params)",
         "Run the statements of `sql` on `db` as `sqlite3/eval` does and return the "
         "result of the last one by column: a table from each column name (a keyword) to "
         "an array of that column's values, one per row, nil for NULL.") {
    return eval_shape(argc, argv, Shape::last_columns);
}

TALVO_FN(cfun_sqlite3_last_insert_rowid, "(sqlite3/last-insert-rowid db)",
         "The rowid of the row most recently inserted through `db`, 0 when none was: a "
         "number, or an int/s64 beyond 2^53.") {
    janet_fixarity(argc, 1);
    Connection *c = get_connection(argv, 0);
    return wrap_int64(sqlite3_last_insert_rowid(c->db));
}

TALVO_FN(cfun_sqlite3_error_code, "(sqlite3/error-code db)",
         "The SQLite result code of the most recent call on `db`: 0 when it succeeded.") {
    janet_fixarity(argc, 1);
    Connection *c = get_connection(argv, 0);
    return janet_wrap_integer(sqlite3_errcode(c->db));
}

TALVO_FN(cfun_sqlite3_allow_loading_extensions, "(sqlite3/allow-loading-extensions db &opt enable)",
         "Whether `sqlite3/load-extension` may load extensions into `db`; with a boolean "
         "`enable`, set it first. Off when a connection opens. The SQL function "
         "`load_extension()` stays off either way, so SQL text cannot load code.") {
    janet_arity(argc, 1, 2);
    Connection *c = get_connection(argv, 0);
    if (argc > 1 && !janet_checktype(argv[1], JANET_NIL)) {
        bool enable = janet_getboolean(argv, 1);
        int now = 0;
        if (sqlite3_db_config(c->db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, enable ? 1 : 0, &now) !=
            SQLITE_OK) {
            janet_panicf("%s", sqlite3_errmsg(c->db));
        }
        c->extensions = now != 0;
    }
    return janet_wrap_boolean(c->extensions);
}

TALVO_FN(cfun_sqlite3_load_extension, "(sqlite3/load-extension db file &opt entry-point)",
         "Load the SQLite extension in the shared library `file` into `db`, calling "
         "`entry-point` (SQLite's default name when omitted), and return `file`. Fails "
         "unless `sqlite3/allow-loading-extensions` turned loading on.") {
    janet_arity(argc, 2, 3);
    Connection *c = get_connection(argv, 0);
    const char *file = janet_getcstring(argv, 1);
    const char *entry = janet_optcstring(argv, argc, 2, nullptr);
    char *message = nullptr;
    if (sqlite3_load_extension(c->db, file, entry, &message) != SQLITE_OK) {
        talvo::ErrorText err;
        err.set("%s", message != nullptr ? message : sqlite3_errmsg(c->db));
        sqlite3_free(message);
        talvo::raise(err);
    }
    return argv[1];
}

const JanetMethod kConnectionMethods[] = {
    {"eval", cfun_sqlite3_eval},
    {"eval-many", cfun_sqlite3_eval_many},
    {"eval-to-dataframe", cfun_sqlite3_eval_to_dataframe},
    {"close", cfun_sqlite3_close},
    {"last-insert-rowid", cfun_sqlite3_last_insert_rowid},
    {"error-code", cfun_sqlite3_error_code},
    {"allow-loading-extensions", cfun_sqlite3_allow_loading_extensions},
    {"load-extension", cfun_sqlite3_load_extension},
    {nullptr, nullptr},
};

int connection_get(void *, Janet key, Janet *out) {
    if (!janet_checktype(key, JANET_KEYWORD))
        return 0;
    return janet_getmethod(janet_unwrap_keyword(key), kConnectionMethods, out);
}

} // namespace

extern "C" void janet_module_entry_sqlite3(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("open", cfun_sqlite3_open),
        TALVO_REG("close", cfun_sqlite3_close),
        TALVO_REG("eval", cfun_sqlite3_eval),
        TALVO_REG("eval-many", cfun_sqlite3_eval_many),
        TALVO_REG("eval-to-dataframe", cfun_sqlite3_eval_to_dataframe),
        TALVO_REG("last-insert-rowid", cfun_sqlite3_last_insert_rowid),
        TALVO_REG("error-code", cfun_sqlite3_error_code),
        TALVO_REG("allow-loading-extensions", cfun_sqlite3_allow_loading_extensions),
        TALVO_REG("load-extension", cfun_sqlite3_load_extension),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "sqlite3", regs);
    const JanetRegExt internal[] = {
        TALVO_REG("open-bytes", cfun_sqlite3_open_bytes),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "sqlite3", internal);
    Janet binding = janet_table_get(env, janet_csymbolv("open-bytes"));
    janet_table_put(janet_unwrap_table(binding), janet_ckeywordv("private"), janet_wrap_true());
}
