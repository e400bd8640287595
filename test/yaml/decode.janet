(import ../helper :prefix "")
(import yaml)

(defn nils [src] (yaml/decode src false true))
(defn ordered [src] (yaml/decode src false false true))
(defn neg-zero? [x] (and (= x 0) (< (/ 1 x) 0)))

(group "empty streams and documents"
  (each-case ["" "# only a comment\n" "\n\n"]
    (fn [src]
      (is= :null (yaml/decode src) (string/format "%q is null" src))
      (is= nil (nils src) (string/format "%q is nil with nils" src))
      (is= @[] (yaml/decode-all src) (string/format "%q has no documents" src))))
  (is= :null (yaml/decode "---") "--- alone is one null document")
  (is= @[:null] (yaml/decode-all "---"))
  (raises |(yaml/decode "a: 1\n---\nb: 2")
          "yaml: the stream has more than one document, use yaml/decode-all at line 2, column 1")
  (is= @[@{"a" 1} @{"b" 2}] (yaml/decode-all "a: 1\n---\nb: 2"))
  (is= @{"a" 1} (yaml/decode @"a: 1") "a buffer reads like a string")
  (is= "x" (yaml/decode :x) "so does a keyword"))

(group "plain scalars follow the core schema"
  (each-case [["yes" "yes"] ["no" "no"] ["on" "on"] ["off" "off"] ["y" "y"] ["n" "n"]
              ["True" true] ["FALSE" false] ["tRUE" "tRUE"] ["Null" :null] ["~" :null]
              ["0x1F" 31] ["0o17" 15] ["0X1F" "0X1F"] ["+0x1F" "+0x1F"] ["0o8" "0o8"]
              ["0x" "0x"] ["1_000" "1_000"] ["012" 12] ["-0" 0] ["1." 1] [".5" 0.5]
              ["1e3" 1000] ["-1.5E-2" -0.015] ["." "."] ["+.inf" math/inf] ["-.Inf" (- math/inf)] ["-.nan" "-.nan"] ["1.5.2" "1.5.2"]
              ["9007199254740993" 9007199254740992]]
    (fn [[src want]] (is= want (yaml/decode src) src)))
  (is (nan? (yaml/decode ".NaN")) ".NaN is a NaN number")
  (is (neg-zero? (yaml/decode "-0.0")) "-0.0 keeps its sign")
  (is (not (neg-zero? (yaml/decode "-0"))) "the integer -0 is plain zero"))

(group "quoted, block and tagged scalars"
  (each-case [["'12'" "12"] ["\"12\"" "12"] ["'true'" "true"] ["|\n  12\n" "12\n"]
              ["!!int '12'" 12] ["!!float 3" 3] ["!!float '1.5'" 1.5] ["!!str 12" "12"]
              ["! 12" "12"] ["!!null ''" :null] ["!!bool \"True\"" true]
              ["\"a\\0b\"" "a\0b"] ["!!map {a: 1}" @{"a" 1}] ["!!seq [1]" @[1]]
              ["! [1]" @[1]]]
    (fn [[src want]] (is= want (yaml/decode src) src))))

(group "tags that do not fit"
  (each-case [["!!int 1.5" "yaml: cannot read \"1.5\" as !!int at line 1, column 1"]
              ["!!bool yes" "yaml: cannot read \"yes\" as !!bool at line 1, column 1"]
              ["!!null 0" "yaml: cannot read \"0\" as !!null at line 1, column 1"]
              ["a: !!timestamp 2001-12-14"
               "yaml: unsupported tag \"tag:yaml.org,2002:timestamp\" at line 1, column 4"]
              ["!x 1" "yaml: unsupported tag \"!x\" at line 1, column 1"]
              ["!!str [a]" "yaml: tag !!str does not fit a sequence at line 1, column 1"]
              ["!!seq {a: 1}" "yaml: tag !!seq does not fit a mapping at line 1, column 1"]
              ["!!map x" "yaml: tag !!map does not fit a scalar at line 1, column 1"]
              ["!!binary [1]" "yaml: unsupported tag \"tag:yaml.org,2002:binary\" at line 1, column 1"]]
    (fn [[src msg]] (raises |(yaml/decode src) msg src))))

(group "too large integers are refused with their position"
  (def long-decimal (string/repeat "9" 400))
  (each-case [long-decimal (string "0x" (string/repeat "f" 300))
              (string "0o" (string/repeat "7" 400)) (string "-" long-decimal)]
    (fn [digits]
      (raises |(yaml/decode (string "a: 1\nb: [x, " digits "]"))
              "yaml: integer is too large for a number at line 2, column 8"
              (string/slice digits 0 4))))
  (raises |(yaml/decode (string "!!int " long-decimal)) "yaml: integer is too large for a number at line 1, column 1")
  (is= math/inf (yaml/decode "1e400") "a float beyond the range is infinity"))

(group "mapping keys"
  (raises |(yaml/decode "a: 1\na: 2") "yaml: duplicate mapping key \"a\" at line 2, column 1")
  (raises |(yaml/decode "x:\n  1: a\n  1.0: b") "yaml: duplicate mapping key 1 at line 3, column 3")
  (raises |(yaml/decode "a: 1\n'a': 2" true) "yaml: duplicate mapping key :a at line 2, column 1")
  (raises |(yaml/decode "true: 1\nTrue: 2") "yaml: duplicate mapping key true at line 2, column 1")
  (raises |(yaml/decode "~: 1\nnull: 2") "yaml: duplicate mapping key :null at line 2, column 1")
  (raises |(nils "a: ~\na: 1") "yaml: duplicate mapping key \"a\" at line 2, column 1"
          "a key whose null value was left out still counts")
  (raises |(ordered "a: 1\nb: 2\na: 3") "yaml: duplicate mapping key \"a\" at line 3, column 1")
  (is= @{1 "a" "1" "b"} (yaml/decode "1: a\n'1': b"))
  (is= @{:a 1 1 2 true 3} (yaml/decode "a: 1\n1: 2\ntrue: 3" true) "only string keys become keywords")
  (is= @{:null "x"} (yaml/decode "~: x"))
  (each-case [["~: x" nils] [".nan: x" yaml/decode]]
    (fn [[src f]]
      (raises |(f src) "yaml: this mapping key cannot be used in a table at line 1, column 1" src)))
  (each-case [["[a]: x" 1] ["{a: 1}: x" 1] ["? - a\n: x" 3] ["a: &k [1]\n*k : x" 1]]
    (fn [[src column]]
      (raises |(yaml/decode src)
              (string/format "yaml: mapping keys must be scalars at line %d, column %d"
                             (if (string/find "*k" src) 2 1) column) src))))

(group "nils"
  (is= @{"b" 1} (nils "a: ~\nb: 1"))
  (is= @[nil 1] (nils "[~, 1]"))
  (is= @{"a" :null "b" 1} (yaml/decode "a: ~\nb: 1")))

(group "ordered mappings"
  (def m (ordered "z: 1\na: {y: 2, b: 3}\nm: [{q: 1, c: 2}]"))
  (is= :omap (type m))
  (is= @["z" "a" "m"] (keys m))
  (is= @["y" "b"] (keys (m "a")))
  (is= @["q" "c"] (keys (get-in m ["m" 0])))
  (is= @[:z :a :m] (keys (yaml/decode "z: 1\na: 2\nm: 3" true false true)))
  (is= @["b"] (keys (yaml/decode "a: ~\nb: 1" false true true)) "nils leaves the key out"))

(def base "base: &b {x: 1, y: 2}\n")
(group "merge keys"
  (each-case ["c:\n  y: 3\n  <<: *b\n" "c:\n  <<: *b\n  y: 3\n"]
    (fn [src]
      (is= @{"x" 1 "y" 3} ((yaml/decode (string base src)) "c") "own keys win wherever << stands")
      (is= @["y" "x"] (keys ((ordered (string base src)) "c")) "merged keys follow the own")))
  (def ab "a: &a {k: a, p: 1}\nb: &b {k: b, q: 2}\n")
  (is= @{"k" "a" "p" 1 "q" 2} ((yaml/decode (string ab "c: {<<: [*a, *b]}")) "c")
       "earlier sources win")
  (is= @{"k" "b" "p" 1 "q" 2} ((yaml/decode (string ab "c: {<<: *b, <<: *a}")) "c")
       "several merge keys add up in order")
  (is= @{"k" "own" "p" 1} ((yaml/decode (string ab "c: {<<: {k: own, p: 1}}")) "c")
       "an inline mapping")
  (is= @["k" "q" "p"] (keys ((ordered (string ab "c: {k: c, <<: [*b, *a]}")) "c")))
  (is= @{"a" 1} ((yaml/decode "c:\n  <<: []\n  a: 1") "c") "an empty sequence adds nothing")
  (is= @{"<<" 5} ((yaml/decode "c:\n  '<<': 5") "c") "a quoted << is an ordinary key")
  (is= @{"<<" 5} ((yaml/decode "c: {!!str <<: 5}") "c") "so is a tagged one")
  (each-case ["c:\n  <<: 5" "c:\n  <<: [{a: 1}, 2]" "c:\n  <<: ~"]
    (fn [src]
      (raises |(yaml/decode src)
              "yaml: merge key needs a mapping or a sequence of mappings at line 2, column 3" src))))

(group "merge precedence does not depend on nils"
  # A null in an earlier source shadows a later source's value: with nils the key is
  # then absent, never taken from the later source.
  (def src (string "a: &a {k: ~, p: 1}\nb: &b {k: 2, q: 2}\n"
                   "c: {<<: [*a, *b]}\n"
                   "d: &d {<<: *a}\n"
                   "e: {<<: [*d, *b]}\n"
                   "f: {<<: [{k: ~}, *b]}\n"))
  (def plain (yaml/decode src))
  (is= @{"k" :null "p" 1 "q" 2} (plain "c"))
  (is= @{"k" :null "p" 1 "q" 2} (plain "e") "through a mapping that merged the null")
  (each-case [[(nils src) "table"] [(yaml/decode src false true true) "omap"]]
    (fn [[v kind]]
      (each [name p] [["c" 1] ["e" 1] ["f" nil]]
        (def m (v name))
        (is= nil (m "k") (string kind " " name ": k stays absent"))
        (is= [p 2] [(m "p") (m "q")] (string kind " " name ": other keys merge"))))))

(group "aliases are copies"
  (def v (yaml/decode "a: &x [1, {k: [2]}]\nb: *x\nc: *x"))
  (is= (v "a") (v "b") "equal contents")
  (is (not= (v "a") (v "b")) "a new array")
  (is (not= (get-in v ["a" 1]) (get-in v ["b" 1])) "nested tables copied too")
  (put-in v ["b" 1 "k" 0] 99)
  (is= @[1 @{"k" @[2]}] (v "c") "changing one copy leaves the others")
  (def o (ordered "a: &x {q: 1, b: 2}\nb: *x"))
  (is (not= (o "a") (o "b")))
  (is= @["q" "b"] (keys (o "b")) "an omap copy keeps the order")
  (is= @{"a" 5 "b" @[1 5]} (yaml/decode "a: &x 5\nb: &x [1, *x]")
       "an alias inside its own anchored node finds the earlier node")
  (is= @[1 2 2] (yaml/decode "[&x 1, &x 2, *x]") "a later anchor replaces an earlier one")
  (raises |(yaml/decode "a: &x [1, *x]") "yaml: unknown anchor \"x\" at line 1, column 11")
  (raises |(yaml/decode "a: *x\nb: &x 1") "yaml: unknown anchor \"x\" at line 1, column 4")
  (raises |(yaml/decode-all "a: &x 1\n---\nb: *x\n") "yaml: unknown anchor \"x\" at line 3, column 4"
          "anchors end with their document"))

(defn alias-doc
  "A document anchoring a 999-item sequence (1,000 nodes a copy) and aliasing it n
  times, then extra aliases of a scalar."
  [n &opt extra]
  (string "s: &s 1\nbase: &a [" (string/join (array/new-filled 999 "x") ", ") "]\n"
          "copies: [" (string/join (array/new-filled n "*a") ", ") "]\n"
          (if extra (string "more: [" (string/join (array/new-filled extra "*s") ", ") "]\n") "")))

(group "alias expansion is bounded per call"
  (def half (alias-doc 500))
  (def ok (yaml/decode-all (string half "---\n" half)))
  (is= 2 (length ok) "exactly 1,000,000 nodes over two documents")
  (is= 500 (length (get-in ok [1 "copies"])))
  (def over (string half "---\n" (alias-doc 500 1)))
  (raises |(yaml/decode-all over) "yaml: aliases expand to more than 1000000 nodes at line 8, column 8"
          "one more node in the second document")
  (is= 1000 (length ((yaml/decode (alias-doc 1000)) "copies")) "one document at the limit")
  (raises |(yaml/decode (alias-doc 1000 1)) "yaml: aliases expand to more than 1000000 nodes at line 4, column 8")
  (def laughs
    (string "a0: &a0 [x, x, x, x, x, x, x, x, x]\n"
            (string/join
              (seq [i :range [1 9]]
                (string/format "a%d: &a%d [%s]\n" i i
                               (string/join (array/new-filled 9 (string "*a" (dec i))) ", "))))))
  (raises |(yaml/decode laughs) "yaml: aliases expand to more than 1000000 nodes at line 7, column 10"
          "nine levels of nine aliases"))

(defn nested [n inner] (string (string/repeat "[" n) inner (string/repeat "]" n)))

(group "nesting is bounded at 512 levels"
  (is= :array (type (yaml/decode (nested 512 "x"))) "a scalar inside 512 sequences")
  (raises |(yaml/decode (nested 513 "x")) "yaml: nesting is deeper than 512 levels at line 1, column 514")
  (raises |(yaml/decode (string/repeat "- " 600)) '(* "yaml: nesting is deeper than 512 levels"))
  # The anchored value is 200 levels deep; its copy must fit where the alias stands.
  (def anchored (string "a: &d " (nested 200 "x") "\n"))
  (is= :table (type (yaml/decode (string anchored "b: " (nested 311 "*d")))) "copy ends at 512")
  (raises |(yaml/decode (string anchored "b: " (nested 312 "*d")))
          "yaml: nesting is deeper than 512 levels at line 2, column 316" "copy would reach 513"))

(group "libyaml errors"
  (raises |(yaml/decode "{a: 1")
          "yaml: did not find expected ',' or '}' at line 2, column 1 (while parsing a flow mapping at line 1)")
  (raises |(yaml/decode "a: b: c") "yaml: mapping values are not allowed in this context at line 1, column 5")
  (raises |(yaml/decode "a: \xff") "yaml: invalid leading UTF-8 octet at byte offset 3")
  (raises |(yaml/decode "a: \0") '(* "yaml: control characters are not allowed at byte offset 3"))
  (raises |(yaml/decode 42) '(* "bad slot #0")))

(defn rss-kb []
  (def line (find |(string/has-prefix? "VmRSS:" $) (string/split "\n" (slurp "/proc/self/status"))))
  (scan-number (first (peg/match '(* "VmRSS:" :s* (<- :d+)) line))))

(group "a failing call releases libyaml's state"
  (def bad (string (string/join (seq [i :range [0 2000]] (string "k" i ": v\n"))) "a: b: c\n"))
  (repeat 200 (protect (yaml/decode bad)))
  (gccollect)
  (def before (rss-kb))
  (repeat 1500
    (protect (yaml/decode bad))
    (protect (yaml/encode @{"a" @[1 2 print]})))
  (gccollect)
  (is (< (- (rss-kb) before) 40000) (string "memory grew by " (- (rss-kb) before) " kB")))

(done)
