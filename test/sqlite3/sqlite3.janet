# The sqlite3 module: binding rules, row shapes, errors, and files shared with the
# sqlite3 command.
(import ../helper :prefix "")
(import sqlite3)

(def tmp (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-sqlite3-" (os/getpid)))
(os/mkdir tmp)

(defn sqlite-cmd
  "Runs the sqlite3 command on file with sql on standard input."
  [file sql]
  (run [] :argv ["sqlite3" "-batch" file] :input sql :path-search true))

(defer (do (each f (os/dir tmp) (os/rm (string tmp "/" f))) (os/rmdir tmp))

  (group "values in and out"
    (def db (sqlite3/open ":memory:"))
    (sqlite3/eval db "create table t(i integer, s text, b blob, r real, n)")
    (sqlite3/eval db "insert into t values(?, ?, ?, ?, ?)" [42 "héllo" @"\0\xff" 1.5 nil])
    (is= @[{:i 42 :s "héllo" :b @"\0\xff" :r 1.5}] (sqlite3/eval db "select * from t")
         "a NULL leaves its key out; blobs are buffers")
    (each-case [[true 1] [false 0] [:kw "kw"] ['sym "sym"] [(int/s64 "9223372036854775807") (int/s64 "9223372036854775807")]]
      (fn [[in want]]
        (is= @[{:v want}] (sqlite3/eval db "select ? as v" [in]) (string/format "%q" in))))
    (is= @[] (sqlite3/eval db "select * from t where 0") "no rows")
    (is= @[{:x 2}] (sqlite3/eval db "select 1 as x; select 2 as x") "rows of the last statement")
    (is= @[{:a 2}] (sqlite3/eval db "select 1 as a, 2 as a") "repeated names collapse")
    (sqlite3/close db))

  (group "64-bit integers"
    (def db (sqlite3/open ":memory:"))
    (each-case [["2147483648" 2147483648]
                ["-2147483649" -2147483649]
                ["9007199254740992" 9007199254740992]
                ["9007199254740993" (int/s64 "9007199254740993")]
                ["-9223372036854775808" (int/s64 "-9223372036854775808")]]
      (fn [[text want]]
        (def [row] (sqlite3/eval db (string "select " text " as v")))
        (is (= want (row :v)) (string text " reads exactly"))))
    (sqlite3/eval db "create table big(v integer)")
    (sqlite3/eval db "insert into big values(?)" [(int/s64 "1234567890123456789")])
    (is= "1234567890123456789" (string ((first (sqlite3/eval db "select v from big")) :v))
         "int/s64 round-trips")
    (sqlite3/eval db "insert into big(rowid, v) values(9007199254740999, 0)")
    (is (= (int/s64 "9007199254740999") (sqlite3/last-insert-rowid db)) "large rowid")
    (sqlite3/close db))

  (group "parameters"
    (def db (sqlite3/open ":memory:"))
    (is= @[{:a 1 :b 2 :c 3 :d 4}]
         (sqlite3/eval db "select :a as a, $b as b, @c as c, ?4 as d" {:a 1 "$b" 2 '@c 3 4 4})
         "keyword, string, symbol and position keys")
    (is= @[{:a 1}] (sqlite3/eval db "select :a as a" {:a 1}) "struct")
    (is= @[{:a 1 :b 2}] (sqlite3/eval db "select ? as a, ? as b" @[1 2]) "array")
    (is= @[@[{:x 7}] @[{:y 7}]] (sqlite3/eval-many db "select ? as x; select ? as y" [7])
         "the same params bind to every statement")
    (each-case [[["select ?" [1 2 3]] "invalid index in sql parameters"]
                [["select ?" [1 2]] "column index out of range"]
                [["select :a" {:b 1}] "invalid index in sql parameters"]
                [["select ?" "x"] "invalid type for sql parameters"]
                [["select ?" [{}]] "invalid sql value"]
                [["select ?" ["a\0b"]] "cannot have embedded nulls in text values"]
                [["select 1\0" nil] "cannot have embedded NULL in sql statememts"]
                [["selec 1" nil] "near \"selec\": syntax error"]
                [["create table u(id primary key); insert into u values(1); insert into u values(1)" nil]
                 "UNIQUE constraint failed: u.id"]]
      (fn [[[sql params] want]]
        (raises |(sqlite3/eval db sql params) want sql)))
    (is= 19 (sqlite3/error-code db) "SQLITE_CONSTRAINT from the last failure")
    (sqlite3/eval db "select 1")
    (is= 0 (sqlite3/error-code db) "0 after a good call")
    (sqlite3/close db)
    (sqlite3/close db)
    (each f [|(sqlite3/eval db "select 1") |(:last-insert-rowid db) |(sqlite3/error-code db)]
      (raises f "database already closed")))

  (group "kept statements change nothing a script sees"
    (def db (sqlite3/open ":memory:"))
    (def ins "insert into t(id, v) values(?, ?)")
    (sqlite3/eval db "create table t(id integer primary key, v)")
    (sqlite3/eval db ins [1 "a"])
    (raises |(sqlite3/eval db ins [1 "b"]) "UNIQUE constraint failed: t.id")
    (is= 19 (sqlite3/error-code db))
    (raises |(sqlite3/eval db ins [{} "b"]) "invalid sql value" "a binding refused after a failure")
    (is= 0 (sqlite3/error-code db) "as after a fresh prepare")
    (sqlite3/eval db ins [2 "b"])
    (is= 0 (sqlite3/error-code db))
    (is= @[{:id 1 :v "a"} {:id 2 :v "b"}] (sqlite3/eval db "select * from t order by id")
         "the statement runs again after its failure, with nothing of the failed binding")
    # The same text once the table changed under it.
    (sqlite3/eval db "alter table t add column w default 7")
    (is= @[{:id 1 :v "a" :w 7} {:id 2 :v "b" :w 7}] (sqlite3/eval db "select * from t order by id")
         "select * sees the new column")
    (is= @{:id @[1 2] :v @["a" "b"] :w @[7 7]}
         (sqlite3/eval-to-dataframe db "select * from t order by id") "by column too")
    (sqlite3/eval db ins [3 "c"])
    (is= @[{:n 3}] (sqlite3/eval db "select count(*) as n from t"))
    (sqlite3/eval db "drop table t")
    (raises |(sqlite3/eval db "select * from t order by id") "no such table: t")
    (sqlite3/eval db "create table t(v)")
    (raises |(sqlite3/eval db ins [4 {}]) "table t has no column named id"
            "what preparing refuses comes before a binding's failure")
    (sqlite3/eval db "insert into t values(?)" ["d"])
    (is= @[{:v "d"}] (sqlite3/eval db "select * from t"))
    (sqlite3/close db))

  (group "close finalizes every kept statement"
    # A connection closed with a statement still prepared stays open, with its
    # file, until that statement is finalized.
    (def file (string tmp "/kept.db"))
    (defn fds [] (length (os/dir "/proc/self/fd")))
    (def before (fds))
    (def db (sqlite3/open file))
    (sqlite3/eval db "create table t(a)")
    (for i 0 300
      (sqlite3/eval db (string "select count(*) from t where a = " i)))
    (sqlite3/eval db "insert into t values(?)" [1])
    (protect (sqlite3/eval db "insert into t values(?)" [{}]))
    (is (> (fds) before) "the open file")
    (sqlite3/close db)
    (is= before (fds) "the file is closed"))

  (group "eval-many and eval-to-dataframe"
    (def db (sqlite3/open ":memory:"))
    (is= @[@[] @[] @[{:n 2}]]
         (:eval-many db "create table t(a, b); insert into t values(1, 'x'), (2, null); select count(*) as n from t")
         "one array of rows per statement")
    (is= @{:a @[1 2] :b @["x" nil]} (sqlite3/eval-to-dataframe db "select a, b from t order by a")
         "columns with nil for NULL")
    (is= @{:a @[]} (sqlite3/eval-to-dataframe db "select a from t where 0") "columns without rows"))

  (group "extensions are off until turned on"
    (def db (sqlite3/open ":memory:"))
    (is= false (sqlite3/allow-loading-extensions db))
    (raises |(sqlite3/load-extension db (string tmp "/none")) "not authorized")
    (is= true (:allow-loading-extensions db true))
    (raises |(sqlite3/load-extension db (string tmp "/none")) ~(* (thru "none") (to "cannot open")))
    (raises |(sqlite3/eval db "select load_extension('x')") "not authorized"
            "SQL text cannot load extensions even then")
    (is= false (sqlite3/allow-loading-extensions db false)))

  (group "open"
    (raises |(sqlite3/open (string tmp "/no/such/dir/db")) "unable to open database file")
    (raises |(sqlite3/open 1)))

  (group "the garbage collector closes connections"
    # Each open file connection holds a descriptor.
    (def file (string tmp "/gc.db"))
    (defn fds [] (length (os/dir "/proc/self/fd")))
    (def before (fds))
    (defn open-many []
      (def held (seq [_ :range [0 300]] (sqlite3/open file)))
      (each db held (sqlite3/eval db "select 1"))
      (fds))
    (is (>= (open-many) (+ before 300)) "open connections hold descriptors")
    (gccollect)
    (is (< (fds) (+ before 10)) "unreachable connections are closed"))

  (group "files shared with the sqlite3 command"
    (def file (string tmp "/shared.db"))
    (def evil "'); DROP TABLE t; --")
    (def db (sqlite3/open file))
    (sqlite3/eval db "create table t(id integer primary key, name text, big integer)")
    (sqlite3/eval db "insert into t(name, big) values(?, ?)" [evil (int/s64 "9007199254740993")])
    (sqlite3/eval db "insert into t(name, big) values(:n, 3)" {:n "plain"})
    (sqlite3/close db)
    (def r (sqlite-cmd file "select id, name, big, typeof(big) from t order by id;\n"))
    (is= 0 (r :status) (r :err))
    (is= (string "1|" evil "|9007199254740993|integer\n2|plain|3|integer\n") (r :out)
         "the injection text is stored as text")
    (is= 0 ((sqlite-cmd file "insert into t(name, big) values('from cli', 4611686018427387904); create table u(x blob); insert into u values(x'00ff');\n") :status))
    (def db (sqlite3/open file))
    (is= @[{:name "from cli" :big (int/s64 "4611686018427387904")}]
         (sqlite3/eval db "select name, big from t where id = 3"))
    (is= @[{:x @"\0\xff"}] (sqlite3/eval db "select x from u"))
    (sqlite3/close db)))

(done)
