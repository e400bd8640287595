# json/encode: the native encoder for values without omaps, and the overlay's
# own writer for values that hold one.
(import ../helper :prefix "")
(import spork/json)
(import omap)

(defn enc [& args] (string (json/encode ;args)))
(defn err-of [f]
  (def [ok e] (protect (f)))
  (if ok :no-error e))

(group "scalars"
  (each-case
    [[nil "null"] [true "true"] [false "false"] [:null "null"]
     [0 "0"] [-0 "-0"] [1 "1"] [-17 "-17"] [0.1 "0.1"] [1.5 "1.5"] [-2.25 "-2.25"]
     [1e300 "1e+300"] [1.5e-7 "1.5e-07"] [5e-324 "5e-324"]
     [9007199254740991 "9007199254740991"] [9007199254740992 "9007199254740992"]
     [1e21 "1e+21"] [(/ 1 3) "0.3333333333333333"]
     ["" `""`] ["abc" `"abc"`] [:kw `"kw"`] ['sym `"sym"`] [@"buf" `"buf"`]
     ["q\"b\\s/" `"q\"b\\s/"`]
     ["\0\x01\n\r\t\x1f\x7f" (string `"\u0000\u0001\u000A\u000D\u0009\u001F` "\x7f\"")]
     ["\xC3\xA9\xE2\x82\xAC" `"\u00E9\u20AC"`]
     ["\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF" `"\uD83D\uDE00\uDBFF\uDFFF"`]
     ["\xEF\xBF\xBF\xE0\xA0\x80\xC2\x80" `"\uFFFF\u0800\u0080"`]]
    (fn [[x want]] (is= want (enc x) (string/format "%j" x))))
  (each-case
    [math/inf math/-inf math/nan]
    (fn [x] (is= "encode error: number is not finite" (err-of |(enc x)) (string x))))
  (each-case
    ["\x80" "\xC0\x80" "\xC1\xBF" "\xE0\x80\x80" "\xED\xA0\x80" "\xED\xBF\xBF" "\xF0\x80\x80\x80"
     "\xF4\x90\x80\x80" "\xF5\x80\x80\x80" "\xFF" "a\xC3" "\xE2\x82" "\xE2\x28\xA1" "\xF0\x9F\x98"]
    (fn [x] (is= "encode error: string contains invalid utf-8" (err-of |(enc x))
                 (string/format "%j" x))))
  (is= "encode error: type not supported" (err-of |(enc print)))
  (is= "encode error: type not supported" (err-of |(enc (int/s64 1)))))

(group "numbers read back exactly"
  (def r (math/rng 7))
  (for i 0 2000
    (def x (case (% i 4)
             0 (* (math/rng-uniform r) (math/pow 10 (- (math/rng-int r 600) 300)))
             1 (- (math/rng-int r 2000000) 1000000)
             2 (/ (math/rng-int r 1000) (+ 1 (math/rng-int r 1000)))
             (- (* (math/rng-uniform r) 1e17))))
    (def back (json/decode (enc x)))
    (unless (= x back)
      (is= x back (string/format "%.17g" x)))))

(group "containers and layout"
  (each-case
    [[[@[] @{} [] {}] nil nil "[[],{},[],{}]"]
     [[1 [2 3]] "  " "\n" "[\n  1,\n  [\n    2,\n    3\n  ]\n]"]
     [{"a" [1]} "  " "\n" "{\n  \"a\": [\n    1\n  ]\n}"]
     [[1] "\t" nil "[\r\n\t1\r\n]"]
     [{"a" 1} "" "\n" "{\n\"a\":1\n}"]
     [[1 2] nil "\n" "[\n1,\n2\n]"]
     [[[] {}] "  " "\n" "[\n  [],\n  {}\n]"]]
    (fn [[x tab nl want]] (is= want (enc x tab nl) (string/format "%j %j" x tab))))
  (is= `{"k":1}` (enc @{:k 1}) "keyword keys")
  (is= `{"s":1}` (enc {'s 1}) "symbol keys")
  (is= `{"b":1}` (enc {@"b" 1}) "buffer keys")
  (is= `{"a":1}` (enc (table/setproto @{"a" 1} @{"p" 2})) "prototypes are not followed")
  (is= "encode error: object key must be a byte sequence" (err-of |(enc {1 2})))
  (is= "bad slot #1, expected byte sequence, got 1" (err-of |(enc [] 1)))
  (is= "bad slot #2, expected byte sequence, got 2" (err-of |(enc [] "" 2)))
  (is= "arity mismatch, expected at most 4, got 5" (err-of |(enc [] "" "" @"" 1))))

(group "the output buffer"
  (def b @"abc")
  (is (= b (json/encode [1] nil nil b)) "returns the given buffer")
  (is= "abc[1]" (string b))
  (def partial @"x")
  (is= "encode error: type not supported" (err-of |(json/encode [1 "two" print] nil nil partial)))
  (is= `x[1,"two",` (string partial) "what was written before the failure stays")
  # The buffer being written may also be a value inside x, or the layout: its
  # bytes move when it grows, so the encoder must not read them from the old place.
  (def big (buffer/new-filled 4000 (chr "x")))
  (def want (string big "[\"" big "[\"]"))
  (is= want (string (json/encode [big] nil nil big)) "a value that is the output buffer")
  (def tabbuf (buffer/new-filled 3000 (chr " ")))
  (def before (string tabbuf))
  (json/encode [[1]] tabbuf "\n" tabbuf)
  (is= (string before "[\n" before "[\n" before before "1\n" before "]\n]") (string tabbuf)
       "a tab that is the output buffer")
  # Reading the old bytes often goes unnoticed, as freed memory keeps them; under
  # valgrind, when the machine has it, it does not.
  (def valgrind (find |(os/stat (string $ "/valgrind"))
                      (string/split ":" (or (os/getenv "PATH") ""))))
  (when valgrind
    (def vg (run [] :argv [(string valgrind "/valgrind") "-q" "--error-exitcode=9" (executable)
                           "test/spork/fixtures/encode-into-itself.janet"]))
    (is= 0 (vg :status) "no invalid reads under valgrind")
    (is= "" (vg :err))
    (is= "16015 15009 15009 16028 48012\n" (vg :out))))

(group "nesting limit"
  (defn nest [n inner] (var v inner) (repeat n (set v @[v])) v)
  (is (enc (nest 1024 1)) "a scalar at depth 1024")
  (is= "encode error: recursed too deeply" (err-of |(enc (nest 1025 1))))
  (is (enc (nest 1024 @[])) "an empty array at depth 1024")
  (is= "encode error: recursed too deeply" (err-of |(enc (nest 1025 @[]))))
  (def self @[])
  (array/push self self)
  (is= "encode error: recursed too deeply" (err-of |(enc self)) "a value holding itself"))

(group "omaps: order, layout and the rollback"
  (is= `{"b":1,"a":2}` (enc (json/decode `{"b": 1, "a": 2}` false false true)))
  (is (table? (json/decode `{"b": 1, "a": 2}`)) "without ordered a table")
  (is= `{"z":1,"y":2}` (enc (omap/new :z 1 :y 2)))
  (is= "{\n  \"z\": 1,\n  \"y\": 2\n}" (enc (omap/new :z 1 :y 2) "  " "\n"))
  (is= "{}" (enc (omap/new)))
  (is= "{}" (enc (omap/new) "  "))
  (is= `{"a":[]}` (enc (omap/new "a" @[])))
  (is= "[\r\n  {\r\n    \"k\": 1\r\n  }\r\n]" (enc [(omap/new :k 1)] "  ") "CRLF with tab only")
  (is= "{\n\"k\":[\n1\n]\n}" (enc (omap/new :k [1]) "" "\n") "empty tab, newline given")
  (is= `{"k":1}` (enc (omap/new :k 1) nil nil) "nil tab and newline")
  (is= `{"s":1,"y":2,"b":3,"n2":null}` (enc (omap/new 's 1 :y 2 @"b" 3 "n" nil "n2" :null) nil)
       "keys of every byte type; a nil value is no entry")
  (def abc @"abc")
  (json/encode [1 (omap/new :b 2)] "" "" abc)
  (is= `abc[1,{"b":2}]` (string abc) "the failed native call's output is taken back")
  (def mixed @{:t [(omap/new :x @{:y (omap/new :q 1)})]})
  (is= `{"t":[{"x":{"y":{"q":1}}}]}` (enc mixed) "omaps below tables and tuples"))

(group "omaps: errors"
  (is= "encode error: object key must be a byte sequence" (err-of |(enc (omap/new 1 2))))
  (def out @"")
  (is= "encode error: type not supported" (err-of |(json/encode (omap/new :a 1 :f print) nil nil out)))
  (is= `{"a":1,"f":` (string out) "text before the failure stays")
  (is= "expected 1 to 4 arguments" (err-of |(enc (omap/new) "" "" @"" 1)))
  (is= "arity mismatch, expected at most 4, got 5" (err-of |(enc [] "" "" @"" 1)))
  (is= "bad slot #1, expected byte sequence, got false" (err-of |(enc (omap/new) false)))
  (is= "bad slot #2, expected byte sequence, got 7" (err-of |(enc (omap/new) "" 7)))
  (is= "encode error: number is not finite" (err-of |(enc (omap/new :n math/nan))))
  (is= "encode error: string contains invalid utf-8" (err-of |(enc (omap/new :s "\xff")))))

(group "omaps: nesting limits"
  (defn nest [n inner] (var v inner) (repeat n (set v @[v])) v)
  (is= `[{},` (string/slice (enc @[(omap/new) (nest 1023 @[])]) 0 4) "1024 levels beside an omap")
  (is= "encode error: recursed too deeply" (err-of |(enc @[(omap/new) (nest 1024 @[])])))
  (is (enc @[(omap/new) (nest 1023 1)]) "a scalar at depth 1024")
  (is= "encode error: recursed too deeply" (err-of |(enc @[(omap/new) (nest 1024 1)])))
  # An omap more than 1024 levels down is not looked for: the native error stands,
  # with what the native call wrote. One at 1024 is found: the native output is
  # taken back and the overlay's writer fails one level further down.
  (def b1 @"")
  (is= "encode error: recursed too deeply" (err-of |(json/encode (nest 1025 (omap/new)) nil nil b1)))
  (is= (string/repeat "[" 1025) (string b1) "native error, native output")
  (def b2 @"")
  (is= "encode error: recursed too deeply"
       (err-of |(json/encode (nest 1024 (omap/new :a 1)) nil nil b2)))
  (is= (string (string/repeat "[" 1024) "{") (string b2) "found at 1024, too deep to write"))

(group "searching for omaps in shared and self-holding containers"
  # Each level holds the level below twice: 2^60 paths to the bottom. A search
  # that visits every path never finishes.
  (var v (omap/new :a 1))
  (repeat 10 (set v @[v v]))
  (is= 1024 (length (string/find-all `{"a":1}` (enc v))) "shared containers with an omap at the bottom")
  (var w print)
  (repeat 60 (set w @[w w]))
  (def start (os/clock))
  (is= "encode error: type not supported" (err-of |(enc w)) "shared containers, no omap")
  (is (< (- (os/clock) start) 5) "the search does not take exponential time")
  (def self @[])
  (array/push self self self (omap/new))
  (is= "encode error: recursed too deeply" (err-of |(enc self)) "a self-holding array")
  (def twice @[])
  (array/push twice twice twice)
  (def start (os/clock))
  (is= "encode error: recursed too deeply" (err-of |(enc twice)) "holding itself twice, no omap")
  (is (< (- (os/clock) start) 5) "in reasonable time"))

(group "docstrings: one usage line, the one a script calls"
  (each-case [["json/decode" "(json/decode json-source &opt keywords nils ordered)"]
              ["json/encode" "(json/encode x &opt tab newline buf)"]]
    (fn [[name usage]]
      (def r (talvo "-e" (string "(import spork/json) (doc " name ")")))
      (def out (r :out))
      (is (string/find usage out) (string name ": its usage line"))
      (is= 1 (length (string/find-all (string "(" name " ") out)) (string name ": once"))
      (is (not (string/find "Signature" out)) (string name ": no second usage line")))))

(done)
