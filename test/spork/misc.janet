(import ../helper :prefix "")
(import spork/misc)

(group "text"
  (is= "a\n  b\nc" (misc/dedent "    a\n      b\n    c"))
  (is= "\nx\ny" (misc/dedent "\n  x\n" "  y"))
  (is= "b" (misc/trim-prefix "a" "ab"))
  (is= "ab" (misc/trim-prefix "x" "ab"))
  (is= "a" (misc/trim-suffix "b" "ab"))
  (each-case [["ff" 16 255] ["-101" 2 -5] ["z" 36 35] ["42" nil 42]]
    (fn [[s base want]] (is= want (misc/string->int s base) s)))
  (each-case ["1.5" "0x10" "" "-" "12a" "2"]
    (fn [s] (raises |(misc/string->int s (if (= s "2") 2 10)) nil s)))
  (each-case [[255 16 "ff"] [-5 2 "-101"] [0 nil "0"] [35 36 "z"]]
    (fn [[n base want]] (is= want (misc/int->string n base) (string n)))))

(group "tables"
  (is= @{"a" 1 "b" @{"c" 2}} (misc/map-keys string {:a 1 :b {:c 2}}))
  (is= @{"b" {:c 2}} (misc/map-keys-flat string {:b {:c 2}}))
  (is= @{:a 2} (misc/map-vals inc {:a 1}))
  (is= @{:a 1} (misc/select-keys {:a 1 :b 2} [:a :z]))
  (is= @{:b 2} (misc/table-filter (fn [k v] (even? v)) {:a 1 :b 2}))
  (is= 3 (misc/gett {:a {:b [1 2 3]}} :a :b 2))
  (def t (misc/make @{:p 1} :x 2))
  (is= [2 1] [(t :x) (t :p)]))

(group "macros"
  (var a 1)
  (var b 2)
  (misc/set* [a b] [b a])
  (is= [2 1] [a b])
  (is= 6 (misc/cond-> 1 true (+ 2) false (* 10) true (* 2)))
  (is= @[1 2] (misc/cond->> [2] true (array/concat @[1])))
  (is= 3 (misc/do-var x 1 (+= x 2)))
  (is= @"hi\n" (misc/capout (print "hi")))
  (is= @"e\n" (misc/caperr (eprint "e")))
  (var n 0)
  (misc/until (= n 3) (++ n))
  (is= 3 n)
  (def out @"")
  (with-dyns [:trace out] (misc/log :trace "x=%d" 5) (misc/log :nothing "y"))
  (is= @"x=5\n" out))

(misc/vars p 1 q 2)
(misc/defs r 3)

(group "sorting"
  (is= [3 3] [(+ p q) r] "vars and defs bind in the current scope")
  (each-case [[0 0] [1 0] [2 1] [3 1] [4 3] [9 4]]
    (fn [[x want]] (is= want (misc/binary-search x [1 3 3 5]) (string x))))
  (is= 2 (misc/binary-search 2 [5 3 1] >))
  (is= 1 (misc/binary-search-by {:k 2} [{:k 1} {:k 3}] |($ :k)))
  (is= @[1 2 3 4 5] (misc/insert-sorted @[1 3 5] < 4 2))
  (is= @[[1] [2] [3]] (misc/insert-sorted-by @[[1] [3]] first [2]))
  (is= @[1 2 3 4 5] (misc/merge-sorted [1 4 5] [2 3]))
  (is= @[{:k 1} {:k 2}] (misc/merge-sorted-by [{:k 2}] [{:k 1}] |($ :k)))
  (def arr (range 50))
  (is= (range 50) (sorted (misc/randomize-array (array ;arr))))
  (is= [2 3 1] [(misc/second [1 2 3]) (misc/third [1 2 3]) (misc/antepenultimate [1 2 3])])
  (is= 2 (misc/int/ 7 3))
  (is= -2 (misc/int/ -7 3)))

(group "walks, ids and frames"
  (def leaves @[])
  (def cyclic @{:a 1})
  (put cyclic :self cyclic)
  (misc/dfs [1 [2 {:x 3}]] |(array/push leaves $))
  (is= @[1 2 3] leaves)
  (misc/dfs cyclic |(array/push leaves $) nil nil nil @{})
  (is= @[1 2 3 1] leaves "seen stops a cycle")
  (def id (misc/make-id "u-"))
  (is (peg/match ~(* "u-" (20 (range "09" "af")) -1) id) id)
  (is (not= id (misc/make-id "u-")))
  (def frame @[@{:d "mon" :k :a :v 1} @{:d "mon" :k :b :v 2} @{:d "tue" :k :a :v 3} @{:d "mon" :k :a :v 4}])
  (is= @[@{:d "mon" :a 5 :b 2} @{:d "tue" :a 3}] (misc/pivot frame :d :k :v + 0))
  (is= @[@{:d "mon" :a 4 :b 2} @{:d "tue" :a 3}] (misc/pivot frame :d :k :v))
  (misc/column-combine frame :s [:k :v] |(string $0 $1) true)
  (is= @{:d "mon" :s "a1"} (first frame)))

(group "tables of text"
  (is= (string "╭────┬──╮\n"
               "│name│ n│\n"
               "╞════╪══╡\n"
               "│  ab│ 1│\n"
               "│   c│22│\n"
               "╰────┴──╯\n")
       (string (misc/format-table @"" [{:name "ab" :n 1} {:name "c" :n 22}] [:name :n]))
       "headings centred, cells right-aligned")
  (is= (string "╭─┬─────╮\n"
               "│N│  x  │\n"
               "╞═╪═════╡\n"
               "│ │<1:1>│\n"
               "╰─┴─────╯\n")
       (string (misc/format-table @"" [{:x 1}] [:n :x] {:n "N"} {:x (fn [v row] (string "<" v ":" (row :x) ">"))}))
       "header-map, and a column-map function of the value and the row")
  (is= (string "╭──┬─╮\n│ é│b│\n╞══╪═╡\n│好│1│\n╰──┴─╯\n")
       (string (misc/format-table nil [{"é" "好" :b 1}] ["é" :b]))
       "widths in columns, not bytes")
  (is= "╭─┬─╮\n│1│a│\n╞═╪═╡\n│x│y│\n╰─┴─╯\n"
       (string (misc/format-table @"" [{1 "x" :a "y"}])) "columns default to the sorted keys")
  (is= "╭─╮\n│a│\n╞═╡\n│1│\n╰─╯\n\n" (string (misc/capout (misc/print-table [{:a 1}]))) "print-table ends with an empty line"))

(done)
