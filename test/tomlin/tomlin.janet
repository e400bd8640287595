# tomlin against Python's tomllib: a generated corpus of valid documents must read
# to the same values and write back to TOML that tomllib reads to them again, and
# the invalid ones must be refused. Then the error texts, the writer's own rules,
# the nesting bound.
(import ../helper :prefix "")
(import tomlin)
(import spork/json)

(defn python [mode &opt input]
  (def r (run [] :argv ["python3" "test/tomlin/fixtures/corpus.py" mode] :path-search true
              :input input))
  (unless (zero? (r :status)) (error (string "corpus.py " mode ": " (r :err))))
  (r :out))

(defn pad [n width]
  (def t (string/format "%d" n))
  (string (string/repeat "0" (max 0 (- width (length t)))) t))

(defn time-text [v]
  # The digits of the fraction: its count is given only where they begin with 0.
  (def digits (if-let [f (v :secfracs)] (pad f (or (v :secfracs-digits) 1)) ""))
  (def six (string/slice (string digits "000000") 0 6))
  (string (pad (v :hour) 2) ":" (pad (v :mins) 2) ":" (pad (v :secs) 2) "." six))

(defn offset-text [o]
  (def minutes
    (if (= o "Z") 0
      (let [h (o :hour) negative (or (< h 0) (< (/ 1 h) 0))
            total (+ (* 60 (math/abs h)) (o :mins))]
        (if negative (- total) total))))
  (string (if (< minutes 0) "-" "+") (pad (div (math/abs minutes) 60) 2) ":"
          (pad (% (math/abs minutes) 60) 2)))

(defn float-text [x]
  (cond (nan? x) "nan" (= x math/inf) "inf" (= x math/-inf) "-inf"
        (string/format "%.17g" x)))

# A date or time table holds the keys of its parts and no others; the digit
# count only where the fraction's digits begin with 0, so it says more than
# the integer does.
(def date-keys {:year true :month true :day true :hour true :mins true :secs true
                :secfracs true :secfracs-digits true :offset true})

(defn check-date-keys [v]
  (each k (keys v)
    (unless (date-keys k) (errorf "a date table with the key %v" k)))
  (when-let [n (v :secfracs-digits)]
    (unless (or (zero? (v :secfracs)) (> n (length (string/format "%d" (v :secfracs)))))
      (errorf "a digit count where the digits do not begin with 0: %v" v))))

# tomlin's values in the neutral form that corpus.py compares.
(defn neutral [v]
  (when (and (table? v) (or (number? (get v :year)) (number? (get v :hour))))
    (check-date-keys v))
  (cond
    (= (type v) :core/s64) ["int" (string v)]
    (number? v) ["float" (float-text v)]
    (string? v) ["string" v]
    (boolean? v) ["bool" v]
    (and (table? v) (number? (get v :year)))
    (let [date (string (pad (v :year) 4) "-" (pad (v :month) 2) "-" (pad (v :day) 2))]
      (cond
        (nil? (v :hour)) ["date" date]
        (v :offset) ["datetime" (string date "T" (time-text v) (offset-text (v :offset)))]
        ["datetime-local" (string date "T" (time-text v))]))
    (and (table? v) (number? (get v :hour))) ["time" (time-text v)]
    (indexed? v) ["array" (map neutral v)]
    (dictionary? v) ["table" (tabseq [[k x] :pairs v] (string k) (neutral x))]
    (error (string "unexpected value " (type v)))))

(def corpus (json/decode (python "generate")))

(group "the corpus against tomllib"
  (def cases @[])
  (def unread @[])
  (each text (corpus "valid")
    (def [ok v] (protect (tomlin/toml->janet text)))
    (if ok
      (array/push cases {"doc" text "decoded" (neutral v) "encoded" (tomlin/janet->toml v)})
      (array/push unread [text v])))
  (is= @[] unread "every valid document reads")
  (is (> (length cases) 300) "the corpus is there")
  (def problems (json/decode (python "check" (json/encode cases))))
  (is= @[] problems "same values as tomllib, and written back to the same")
  (def accepted
    (seq [text :in (corpus "invalid") :when (first (protect (tomlin/toml->janet text)))] text))
  (is= @[] accepted "every document that tomllib refuses is refused"))

(group "errors name the line and column"
  (each-case
    [["a = 1\na = 2\n" "existing value cannot be redefined at line 2, column 1: a"]
     ["[a]\nx = 1\n[a]\n" "tables must have unique key at line 3, column 1: a"]
     ["[[a]]\n[a]\n" "array table cannot be changed to standard table at line 2, column 1: a"]
     ["a = [1]\n[[a]]\n" "table cannot be appended to static array at line 2, column 1: a"]
     ["a = 1\n[a.b]\n" "existing values cannot be redefined in headings at line 2, column 1: a"]
     ["a = {b = 1}\na.c = 2\n" "existing value cannot be redefined as table at line 2, column 1: a"]
     ["s = \"é\\uD800\"\n" "invalid codepoint value: 55296 at line 1, column 7"]
     ["s = \"\\q\"\n" "input is not valid TOML at line 1, column 6: invalid escape sequence"]
     ["# é\n  x = 012\n" "input is not valid TOML at line 2, column 8: expected the end of the line"]
     ["x = 9223372036854775808\n" "integer out of range at line 1, column 5: 9223372036854775808"]
     ["x = [1,\n  2\n  3]\n" "input is not valid TOML at line 3, column 3: expected \",\" or \"]\" in an array"]
     ["x = 1\r\ny = \"a\r\n" "input is not valid TOML at line 2, column 7: newline in a string"]
     ["x = 1\ry = 2\n" "input is not valid TOML at line 1, column 6: a carriage return without a line feed"]
     ["x = 2001-02-29\n" "input is not valid TOML at line 1, column 5: invalid date"]
     ["a = \"x\"\nb = 'y'\nc = \"\\t\"\nd = \"z\x01\"\n"
      "input is not valid TOML at line 4, column 7: control character in a string"]
     ["x = \"\xff\"\n" "input is not valid TOML at line 1, column 6: input is not valid UTF-8"]
     ["x = \"\"\"abc" "input is not valid TOML at line 1, column 11: unterminated a multi-line string"]]
    (fn [[text want]] (raises |(tomlin/toml->janet text) want (string/format "%j" text)))))

(group "reading"
  (raises |(tomlin/toml->janet 42) "expected a string or buffer, got number")
  (def v (tomlin/toml->janet @"n = 0x7fff_ffff_ffff_ffff\nb = 0b1\ni = {a.b = 1, c = {d = 2}}\n"))
  (is= (int/s64 "9223372036854775807") (v :n) "hex integers are exact to 2^63-1")
  (is (struct? (v :i)) "an inline table is a struct")
  (is (table? (get-in v [:i :a])) "a dotted key inside it makes a table")
  (is (struct? (get-in v [:i :c])) "a nested inline table is a struct")
  (def o ((tomlin/toml->janet "t = 2000-01-01T00:00:00-00:30") :t))
  (is (and (zero? (get-in o [:offset :hour])) (< (/ 1 (get-in o [:offset :hour])) 0))
      "-00:30 keeps its sign on the hour"))

# A date or time is a table with the keys of the parts present and nothing else,
# so code that tells the kinds apart by their keys keeps working; the count of
# fraction digits joins them only where the digits begin with 0, since only
# then does the integer lose them.
(group "date and time tables"
  (each-case
    [["1979-05-27" @{:year 1979 :month 5 :day 27}]
     ["07:32:00" @{:hour 7 :mins 32 :secs 0}]
     ["1979-05-27 07:32:00" @{:year 1979 :month 5 :day 27 :hour 7 :mins 32 :secs 0}]
     ["1979-05-27T07:32:00z" @{:year 1979 :month 5 :day 27 :hour 7 :mins 32 :secs 0 :offset "Z"}]
     ["1979-05-27t00:32:00.999999-07:00"
      @{:year 1979 :month 5 :day 27 :hour 0 :mins 32 :secs 0 :secfracs 999999
        :offset @{:hour -7 :mins 0}}]
     ["07:32:00.5" @{:hour 7 :mins 32 :secs 0 :secfracs 5}]
     ["07:32:00.50" @{:hour 7 :mins 32 :secs 0 :secfracs 50}]
     ["07:32:00.05" @{:hour 7 :mins 32 :secs 0 :secfracs 5 :secfracs-digits 2}]
     ["07:32:00.0" @{:hour 7 :mins 32 :secs 0 :secfracs 0 :secfracs-digits 1}]
     ["07:32:00.1234567890123456789" @{:hour 7 :mins 32 :secs 0 :secfracs 123456789012345}]
     ["07:32:00.0012345678901234567"
      @{:hour 7 :mins 32 :secs 0 :secfracs 1234567890123 :secfracs-digits 15}]]
    (fn [[text want]]
      (def got ((tomlin/toml->janet (string "t = " text)) :t))
      (is= want got text)
      # Written back, it reads as the same table, and a fraction keeps its
      # digits (cut to 15).
      (def written (tomlin/janet->toml {:t got}))
      (is= got ((tomlin/toml->janet written) :t) (string "written back: " text))
      (when-let [i (string/find "." text)]
        (def frac (string/slice text i (min (length text) (+ i 16))))
        (is (string/find frac written) (string "the fraction written back: " text))))))

# Reading and writing raise the collection interval while they work and put
# the caller's back before they return, whether they succeed or fail. (Janet
# raises it itself at a collection once the heap holds many blocks, so the
# document here is large in bytes but made of few values.)
(group "the collection interval is put back"
  (def row (string "[[row]]\ns = \"" (string/repeat "x" 30000) "\"\n"))
  (def big (string/repeat row 100))
  (def before (gcinterval))
  (gcsetinterval 2000000)
  (def v (tomlin/toml->janet big))
  (def after-read (gcinterval))
  (def after-error (try (tomlin/toml->janet (string big "oops")) ([_] (gcinterval))))
  (def text (tomlin/janet->toml v))
  (def after-write (gcinterval))
  (gcsetinterval before)
  (is= [2000000 2000000 2000000] [after-read after-error after-write])
  (is (deep= v (tomlin/toml->janet text)) "written back to the same value"))

(group "writing"
  (each-case
    # [value, the document written]
    [[{:a 1 :b 1.5 :c (* -1 0) :e math/-inf :f 1e300 :g (/ 1 3) :h 0.1 :i (math/pow 2 60)}
      "a = 1\nb = 1.5\nc = -0.0\ne = -inf\nf = 1e+300\ng = 0.3333333333333333\nh = 0.1\ni = 1.152921504606847e+18\n"]
     [{:n (int/s64 "-9223372036854775808") :u (int/u64 "9223372036854775807")}
      "n = -9223372036854775808\nu = 9223372036854775807\n"]
     [{"key with space" "\"q\" \\ \t\n\x01\x7f é" :bare-ok_1 true "" false}
      "\"\" = false\nbare-ok_1 = true\n\"key with space\" = \"\\\"q\\\" \\\\ \\t\\n\\u0001\\u007F é\"\n"]
     [{:arr [1 "x" [true] {:k 1}] :empty [] :t @{} :s {:x {:y 1}}}
      "arr = [1, \"x\", [true], { k = 1 }]\nempty = []\n\n[s]\n\n[s.x]\ny = 1\n\n[t]\n"]
     [{:aot [{:a 1 :sub {:b 2}} {:a 2}]}
      "[[aot]]\na = 1\n\n[aot.sub]\nb = 2\n\n[[aot]]\na = 2\n"]
     [{:d {:year 1979 :month 5 :day 27} :t {:hour 7 :mins 3 :secs 0 :secfracs 5 :secfracs-digits 3}
       :o {:year 1979 :month 5 :day 27 :hour 7 :mins 3 :secs 0 :offset {:hour -5 :mins 30}}
       :z {:year 1979 :month 5 :day 27 :hour 7 :mins 3 :secs 0 :offset "Z"}
       :notdate {:year 2000}}
      "d = 1979-05-27\no = 1979-05-27T07:03:00-05:30\nt = 07:03:00.005\nz = 1979-05-27T07:03:00Z\n\n[notdate]\nyear = 2000\n"]]
    (fn [[value text]]
      (is= text (tomlin/janet->toml value))
      (is= (tomlin/toml->janet text) (tomlin/toml->janet (tomlin/janet->toml (tomlin/toml->janet text)))
           (string "stable: " text))))
  (is= "n = nan\n" (tomlin/janet->toml {:n math/nan}))
  (each-case
    [[[1 2] "expected a table or struct, got tuple"]
     [{:a [1 nil]} "cannot encode a value of type nil as TOML"]
     [{:a print} "cannot encode a value of type cfunction as TOML"]
     [{:a "\xff"} "cannot encode a string that is not valid UTF-8 as TOML"]
     [{:a (int/u64 "9223372036854775808")} "cannot encode an integer above 2^63-1 as TOML"]
     [{1 2} "cannot encode a key of type number as TOML"]
     [{:d {:year 2001 :month 2 :day 29}} "cannot encode an invalid date as TOML"]
     [{:t {:hour 24 :mins 0 :secs 0}} "cannot encode an invalid time as TOML"]
     [{:t {:year 2001 :month 2 :day 28 :hour 1 :mins 0 :secs 0 :offset {:hour 1 :mins 60}}}
      "cannot encode an invalid time offset as TOML"]
     [{:t {:hour 1 :mins 2 :secs 3 :secfracs 1e16}}
      "cannot encode a fraction of a second of more than 15 digits as TOML"]
     [{:a 1 "a" 2} "cannot encode duplicate key a as TOML"]]
    (fn [[value want]] (raises |(tomlin/janet->toml value) want want))))

(group "nesting is bounded"
  (defn nested [n open close]
    (string "a = " (string/repeat open n) (if (= open "[") "" "1") (string/repeat close n) "\n"))
  (is (tomlin/toml->janet (nested 512 "[" "]")) "512 levels of arrays")
  (is (tomlin/toml->janet (nested 512 "{b = " "}")) "512 levels of inline tables")
  (raises |(tomlin/toml->janet (nested 513 "[" "]"))
          "input nests deeper than 512 levels at line 1, column 517")
  (raises |(tomlin/toml->janet (nested 100000 "[" "]"))
          "input nests deeper than 512 levels at line 1, column 517")
  (raises |(tomlin/toml->janet (nested 100000 "{b = " "}"))
          "input nests deeper than 512 levels at line 1, column 2565")
  (is (tomlin/toml->janet (string (string/join (map string (range 512)) ".") " = 1")) "512 key parts")
  (each text [(string (string/join (map string (range 513)) ".") " = 1")
              (string "x = 1\n[" (string/join (map string (range 100000)) ".") "]")]
    (raises |(tomlin/toml->janet text) ~(* "input nests deeper than 512 levels at line ")
            "a long dotted key"))
  (def cycle @{})
  (put cycle :self cycle)
  (raises |(tomlin/janet->toml cycle) "value nests deeper than 512 levels" "a cycle")
  (def deep-array (reduce (fn [acc _] @[acc]) @[] (range 600)))
  (raises |(tomlin/janet->toml {:a deep-array}) "value nests deeper than 512 levels" "deep array"))

(done)
