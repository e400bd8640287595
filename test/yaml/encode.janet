(import ../helper :prefix "")
(import yaml)
(import omap)
(import ./_corpus :prefix "")

(defn text [x &opt opts] (string (yaml/encode x opts)))

(group "mappings"
  (is= "retries: 3\n" (text @{"retries" 3}))
  (def t @{})
  (each k ["m" "b" "z" "a" "q"] (put t k 1))
  (is= "a: 1\nb: 1\nm: 1\nq: 1\nz: 1\n" (text t) "tables in key order")
  (is= "a: 2\nb: 1\n" (text {:b 1 :a 2}) "structs too")
  (is= "b: 1\na: 2\n" (text (omap-of "b" 1 "a" 2)) "omaps in their own order")
  (is= "z: 1\nb: 2\n" (text (omap/new :z 1 :b 2)) "omaps of the omap module too")
  (is (omap/omap? (omap-of)) "one omap type for both modules")
  (is= "10: 1\n9: 2\na: 3\n" (text @{10 1 9 2 "a" 3}) "keys sort by text, not value")
  (is= "1: num\n'1': str\n" (text @{"1" "str" 1 "num"}) "the number before the string")
  (each-case [@{"a" 1 :a 2} @{"abc" 1 @"abc" 2} @{'x 1 "x" 2} (omap-of "a" 1 :a 2)]
    (fn [v] (raises |(yaml/encode v) "yaml: two keys of the mapping encode to the same text")))
  (is= "{}\n" (text @{}))
  (is= "[]\n" (text @[]))
  (is= "a:\n  b:\n  - 1\n" (text @{"a" @{"b" [1]}}))
  (is= "a:\n    b:\n    - 1\n" (text @{"a" @{"b" [1]}} {:indent 4}) ":indent")
  (def with-proto (table/setproto @{"own" 1} @{"inherited" 2}))
  (is= "own: 1\n" (text with-proto) "a table's prototype is not written"))

(group "scalar styles"
  (each-case ["" "yes" "No" "ON" "off" "y" "N" "<<" "~" "null" "True" "12" "-3" "1.5" "1e3"
              ".5" "0x1F" "0o17" ".inf" "-.INF" ".nan"]
    (fn [s] (is= (string "'" s "'\n") (text s) (string/format "%q single-quoted" s))))
  (each-case [["hello" "hello\n"] ["yes please" "yes please\n"] [:null "null\n"]
              [(symbol "null") "'null'\n"] [:kw "kw\n"] [@"buf" "buf\n"] ['sym "sym\n"]
              ["1_000" "1_000\n"] ["a\nb" "|-\n  a\n  b\n"] ["a\nb\n" "|\n  a\n  b\n"]
              ["- x" "'- x'\n"] ["tab\there" "\"tab\\there\"\n"] ["caf\u00e9" "caf\u00e9\n"]]
    (fn [[v want]] (is= want (text v) (string/format "%q" v))))
  (is= "? \"a\\nb\"\n: |-\n  c\n  d\n" (text @{"a\nb" "c\nd"}) "a key with a newline is double-quoted"))

(group "numbers, booleans and null"
  (def nz (/ -1 (yaml/decode ".inf")))
  (each-case [[3 "3"] [3.0 "3"] [nz "-0.0"] [0.1 "0.1"] [1e300 "1.0e+300"]
              [9007199254740992 "9007199254740992"] [(yaml/decode ".nan") ".nan"]
              [(- math/inf) "-.inf"] [-12 "-12"] [1e-7 "1.0e-07"] [5e-324 "5.0e-324"] [1.5e-7 "1.5e-07"]
              [1e16 "1.0e+16"] [nil "null"] [false "false"] [true "true"]]
    (fn [[v want]] (is= (string want "\n") (text v) want))))

(defn nested-arrays [n] (var v "x") (repeat n (set v @[v])) v)

(group "refusals"
  (def self @{})
  (put self :self self)
  (raises |(yaml/encode self) "yaml: nesting is deeper than 512 levels")
  (is (string/has-suffix? "- x\n" (text (nested-arrays 512))) "a scalar inside 512 arrays")
  (raises |(yaml/encode (nested-arrays 513)) "yaml: nesting is deeper than 512 levels")
  (each-case [[(fn [] 1) "function"] [print "cfunction"] [(fiber/new (fn [])) "fiber"]
              [(os/clock :cputime) nil] [stdout "abstract"]]
    (fn [[v name]]
      (when name
        (raises |(yaml/encode @{"k" [v]}) (string "yaml: cannot encode a " name) name))))
  (each-case [[[1] "tuple"] [@[1] "array"] [@{} "table"] [{} "struct"] [(omap-of) "abstract"]]
    (fn [[k name]]
      (raises |(yaml/encode @{k 1}) (string "yaml: cannot use a " name " as a mapping key") name)))
  (each-case [(string/from-bytes 0xff) @{(string/from-bytes 0xc3) 1} ["ok" "\xe2\x82"]]
    (fn [v] (raises |(yaml/encode v) "yaml: cannot encode a string that is not valid UTF-8")))
  (each-case [{:indent 1} {:indent 10} {:indent 2.5} {:indent "4"}]
    (fn [o] (raises |(yaml/encode 1 o) "yaml: :indent must be an integer from 2 to 9" (string/format "%q" o))))
  (each-case [[1] "x" 3]
    (fn [o] (raises |(yaml/encode 1 o) "yaml: opts must be a table or a struct")))
  (is= "a:\n  b: 1\n" (text @{"a" @{"b" 1}} {:indent nil}) ":indent nil is 2")
  (is= "1\n" (text 1 nil) "opts nil")
  (is= "1\n" (text 1 (table/setproto @{} @{:indent 1})) "opts are read from their own slots"))

(group "output stays below Janet's largest buffer"
  # 2^40 leaves through shared arrays: the writer must refuse quickly instead of
  # filling memory or failing inside libyaml's write callback.
  (def script
    ``(import yaml)
    (var x "x") (repeat 40 (set x @[x x]))
    (def [ok err] (protect (yaml/encode x)))
    (def hwm (last (peg/match '(* (thru "VmHWM:") :s* (<- :d+)) (slurp "/proc/self/status"))))
    (print err) (print hwm)``)
  (def r (talvo "-e" script))
  (def [msg peak] (string/split "\n" (r :out)))
  (is= "yaml: the output is too large for a Janet buffer" msg)
  (is (< (scan-number peak) 1000000) (string "peak memory " peak " kB")))

(group "encode then decode gives the value back"
  (each-case corpus
    (fn [v]
      (def back (yaml/decode (yaml/encode v)))
      (is= (canon v) (canon back) (string/format "%.30q" v))))
  (def omaps (corpus 1))
  (is= (canon omaps true) (canon (yaml/decode (yaml/encode omaps) false false true) true)
       "omaps read back ordered keep their order")
  (def nz (/ -1 math/inf))
  (is= [:n "-0"] (get-in (canon (yaml/decode (yaml/encode [nz]))) [1]) "negative zero")
  (is (nan? (first (yaml/decode (yaml/encode [(/ 0 0)])))) "NaN")
  (each-case [[@{"k" :null} @{"k" :null}] [@{"k" nil} @{}] [[nil] @[:null]]]
    (fn [[v want]] (is= want (yaml/decode (yaml/encode v))))))

(group "random strings survive the trip"
  # Pieces chosen to hit libyaml's style decisions: indicators, breaks of every
  # kind, spaces at the ends, quotes, control and non-ASCII characters.
  (def pieces [" " "  " "\n" "\r" "\t" "a" "#" ":" "- " "-" "?" "'" "\"" "\\" "," "[" "]" "{"
               "}" "&" "*" "!" "|" ">" "%" "@" "`" "\u00e9" "\u2028" "\u0085" "\0" "\x01" "1"
               "." "e" "~" "null" "yes" "<<" "---" "..." "\xEF\xBB\xBF" "\u00a0"])
  (def rng (math/rng 42))
  (def failures @[])
  (for i 0 5000
    (def s (string ;(seq [_ :range [0 (math/rng-int rng 12)]]
                      (pieces (math/rng-int rng (length pieces))))))
    (def v @{"value" s s 1 "items" @[s @[s] @{"k" s}]})
    (each opts [nil {:indent 5}]
      (def [ok back] (protect (yaml/decode (yaml/encode v opts))))
      (unless (and ok (deep= back v)) (array/push failures s))))
  (is= @[] (array/slice failures 0 (min 5 (length failures))) "strings that came back different"))

(done)
