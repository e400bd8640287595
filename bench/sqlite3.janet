# sqlite3: bound INSERTs in one transaction, one call per row, against Python's
# sqlite3 module doing the same in the same run (the same SQLite library). Each
# side times only its loop; runs alternate and the medians are compared.
#
#   build/talvo bench/sqlite3.janet [ROWS] [RUNS]   (run by bench/run)

(import ./_summary)

(def args (dyn :args))
(def rows (scan-number (get args 1 "200000")))
(def runs (scan-number (get args 2 "5")))
(def build (or (os/getenv "TALVO_BUILD_DIR") "build"))

(def janet-side
  ``(import sqlite3)
  (def db (sqlite3/open ":memory:"))
  (sqlite3/eval db "create table t(id integer primary key, name text, score real)")
  (def t0 (os/clock :monotonic))
  (sqlite3/eval db "begin")
  (for i 0 ROWS
    (sqlite3/eval db "insert into t(id, name, score) values(?, ?, ?)" [i "row name" 1.5]))
  (sqlite3/eval db "commit")
  (print (- (os/clock :monotonic) t0))``)

(def python-side
  ``import sqlite3, sys, time
n = int(sys.argv[1])
db = sqlite3.connect(":memory:", isolation_level=None)
db.execute("create table t(id integer primary key, name text, score real)")
t0 = time.monotonic()
db.execute("begin")
for i in range(n):
    db.execute("insert into t(id, name, score) values(?, ?, ?)", (i, "row name", 1.5))
db.execute("commit")
print(time.monotonic() - t0)``)

(defn timed [argv]
  (def p (os/spawn argv :p {:out :pipe}))
  (def out (ev/read (p :out) :all))
  (def status (os/proc-wait p))
  (os/proc-close p)
  (unless (= 0 status) (error (string/format "%j exited with %d" argv status)))
  (scan-number (string/trim (string out))))

(defn median [xs] (get (sorted xs) (div (length xs) 2)))

(def ours @[])
(def python @[])
(repeat runs
  (array/push ours (timed [(string build "/talvo") "-e" (string/replace "ROWS" (string rows) janet-side)]))
  (array/push python (timed ["python3" "-c" python-side (string rows)])))

(def ratio (/ (median ours) (median python)))
(printf "%d bound INSERTs in a transaction: talvo %.3f s, Python sqlite3 %.3f s, ratio %.2f (goal 1.2)"
        rows (median ours) (median python) ratio)
(_summary/ratio "sqlite3 200k bound INSERTs vs Python sqlite3" ratio 1.2)
