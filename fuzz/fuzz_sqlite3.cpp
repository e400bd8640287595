// sqlite3's parameter binding: the input makes a list of values (each piece's
// first byte says its kind) and picks one of a few fixed statements and a way of
// passing the values (an array, a table of keyword names, or of literal
// placeholder strings). Whatever a value holds, it is bound, never read as SQL:
// what goes into a row comes back out as the same value, and the table the
// statements use is never dropped or changed in shape. The SQL itself is fixed,
// so SQLite's own run time on hostile SQL is out of this target's scope.
#include "target.h"

TALVO_FUZZ_JANET(R"janet(
(import sqlite3)
(def db (sqlite3/open ":memory:"))
(sqlite3/eval db "create table t (id integer primary key, a, b, c)")
(def statements
  ["insert into t (a, b, c) values (?, ?, ?)"
   "insert into t (a, b, c) values (:a, :b, :c)"
   "select ?1 as x, ?2 as y, typeof(?3) as z"
   "select count(*) as n from t where a = ?"
   "select length(?1) as n, ?2 || ?3 as s"])
(defn value-of [piece]
  (if (empty? piece)
    nil
    (let [tag (in piece 0) body (string/slice piece 1)]
      (case (% tag 6)
        0 body
        1 (buffer body)
        2 (or (scan-number body) (length body))
        3 (keyword body)
        4 (odd? (length body))
        nil))))
(defn same? [bound got]
  (cond
    (nil? bound) (nil? got)
    (boolean? bound) (= got (if bound 1 0))
    (number? bound) (or (= bound got) (and (not= bound bound) (nil? got)))
    (buffer? bound) (and (buffer? got) (= (string bound) (string got)))
    (= (string bound) got)))
(fn [d]
  (def pick (if (empty? d) 0 (in d 0)))
  (def values (map value-of (string/split "\x01" (string/slice d (min 1 (length d))))))
  (def three (array/slice (array/concat @[] values [nil nil nil]) 0 3))
  (def sql (in statements (% pick (length statements))))
  (def params
    (case (% (brshift pick 3) 3)
      0 values
      1 {:a (in three 0) :b (in three 1) :c (in three 2)}
      {"?1" (in three 0) "?2" (in three 1) "?3" (in three 2)
       ":a" (in three 0) ":b" (in three 1) ":c" (in three 2)}))
  (def [ok err] (protect (sqlite3/eval db sql params)))
  (def shape (sqlite3/eval db "select name from pragma_table_info('t') order by cid"))
  (cond
    (not= 4 (length shape)) [:fault "the table changed shape"]
    (not ok) (string "refused " err)
    (and (string/has-prefix? "insert" sql) (dictionary? params) (nil? (params "?1")))
    (let [id (sqlite3/last-insert-rowid db)
          row (first (sqlite3/eval db "select a, b, c from t where id = ?" [id]))]
      (if (and (same? (in three 0) (get row :a)) (same? (in three 1) (get row :b))
               (same? (in three 2) (get row :c)))
        "stored"
        [:fault (string/format "a bound value came back changed: %q -> %q" three row)]))
    "ran")))janet")
