(import ../helper :prefix "")
(import pcre2)

# Where each match starts and ends, in bytes, read back through split: the
# pieces between matches and the matches themselves tile the subject.
(defn spans [re subject &opt opts]
  (def pieces (pcre2/split re subject opts))
  (def found (pcre2/find-all re subject opts))
  (var at (or (get opts :start) 0))
  (tuple/slice (seq [i :range [0 (length found)]]
    (+= at (length (pieces i)))
    (def m ((found i) 0))
    (def span [at (+ at (length m))])
    (+= at (length m))
    span)))

(group "version"
  (is= "10.49" (pcre2/version))
  (is (string? (pcre2/version))))

(group "match structs"
  (is= {0 "xa" 1 "a"} (pcre2/match "x(a)(b)?(?<n>c)?" "zxa")
       "groups that took no part have neither number nor name")
  (is= {0 "ab" 1 "a" 2 "b" :first "a" :second "b"}
       (pcre2/match "(?<first>a)(?<second>b)" "xab"))
  (is= {0 "b" 2 "b"} (pcre2/match "(a)|(b)" "b") "an unset group below a set one")
  (is= nil (pcre2/match "z" "abc"))
  (is= {0 "a\0b"} (pcre2/match "a\0b" "xa\0b") "zero bytes in pattern and subject")
  (is= {0 "bc"} (pcre2/match :bc @"abc") "keyword pattern, buffer subject")
  (is= {0 ""} (pcre2/match "" "")))

(group "duplicate names"
  (def re (pcre2/compile "(?J)(?<n>a)|(?<n>b)"))
  (is= {0 "a" 1 "a" :n "a"} (pcre2/match re "a") "the first group took part")
  (is= {0 "b" 2 "b" :n "b"} (pcre2/match re "b") "the second group took part")
  (is= {0 "ab" 1 "a" 2 "b" :n "b"} (pcre2/match "(?J)(?<n>a)(?<n>b)" "ab")
       "both took part: the later group wins")
  (is= "[b]" (pcre2/replace re "b" "[${n}]")))

(group "compile flags"
  (each-case [["abc" "xABC" {:caseless true} {0 "ABC"}]
              ["abc" "xABC" {:caseless false} nil]
              ["^b" "a\nb" {:multiline true} {0 "b"}]
              ["^b" "a\nb" {} nil]
              ["a.b" "a\nb" {:dotall true} {0 "a\nb"}]
              ["a b # comment" "ab" {:extended true} {0 "ab"}]
              ["a+" "aaa" {:ungreedy true} {0 "a"}]
              ["b" "ab" {:anchored true} nil]
              ["\\d+" "x\u0661\u0662" {:ucp true} {0 "\u0661\u0662"}]
              ["\\d+" "x\u0661\u0662" {} nil]
              ["." "\u00e9" {} {0 "\u00e9"}]
              ["." "\u00e9" {:utf false} {0 "\xc3"}]]
    (fn [[pat subject opts want]]
      (def what (string/format "%q %q" pat opts))
      (is= want (pcre2/match pat subject opts) what)
      (is= want (pcre2/match (pcre2/compile pat opts) subject) (string "compiled " what))))
  (is= {0 "A"} (pcre2/match "a" "A" @{:caseless true :unknown-key 1}) "other keys are ignored")
  (is= nil (pcre2/match "a" "A" (table/setproto @{} @{:caseless true}))
       "a table's prototype is not consulted")
  (is= {0 "A"} (pcre2/match (pcre2/compile "a" {:caseless true :start 5 :max 2}) "A")
       "compile takes and ignores the matching keys"))

(group "option errors"
  (def re (pcre2/compile "a"))
  (each-case [[[re "a" {:caseless false}] "pcre2: compile options only apply to a pattern string; pass them to pcre2/compile"]
              [[re "a" {:utf true}] "pcre2: compile options only apply to a pattern string; pass them to pcre2/compile"]
              [["a" "a" [:caseless true]] "pcre2: opts must be a table or a struct"]
              [["a" "a" {:match-limit 0}] "pcre2: :match-limit must be a positive integer"]
              [["a" "a" {:depth-limit 1.5}] "pcre2: :depth-limit must be a positive integer"]
              [["a" "a" {:heap-limit "8"}] "pcre2: :heap-limit must be a positive integer"]
              [["a" "a" {:match-limit 2147483648}] "pcre2: :match-limit must be a positive integer"]
              [["a" "a" {:start -1}] "pcre2: :start must be a non-negative integer"]
              [["a" "a" {:max -1}] "pcre2: :max must be a non-negative integer"]
              [["a" "a" {:start 2}] "pcre2: :start is past the end of the subject"]]
    (fn [[args want]]
      (raises (fn [] (pcre2/match ;args)) want (string/format "match %q" want))
      (raises (fn [] (pcre2/find-all ;args)) want (string/format "find-all %q" want))
      (raises (fn [] (pcre2/split ;args)) want (string/format "split %q" want))
      (def [r s o] args)
      (raises (fn [] (pcre2/replace r s "x" o)) want (string/format "replace %q" want))))
  (raises (fn [] (pcre2/split "a" "a" {:max 1.5})) "pcre2: :max must be a non-negative integer"
          ":max is checked by every function")
  (is= @["b" "b"] (pcre2/split re "bab" {:caseless nil}) "a nil compile key is not given")
  (raises (fn [] (pcre2/compile "a" 7)) "pcre2: opts must be a table or a struct")
  (raises (fn [] (pcre2/compile "a(" {})) "pcre2: missing closing parenthesis at offset 2 of the pattern")
  (raises (fn [] (pcre2/match "x{2,1}" "")) "pcre2: numbers out of order in {} quantifier at offset 5 of the pattern"))

(group "empty matches advance by one character"
  (is= [[0 0] [1 1] [2 2] [3 3]] (spans "" "abc"))
  (is= @["" "a" "b" "c" ""] (pcre2/split "" "abc"))
  (is= [[0 0] [1 4] [4 4]] (spans "a*" "baaa") "an empty run, the run, an empty run")
  (is= @[{0 ""} {0 "aaa"} {0 ""}] (pcre2/find-all "a*" "baaa"))
  (def text "\u00e9\u20ac\U01F600\r\n")
  (is= [[0 0] [2 2] [5 5] [9 9] [10 10] [11 11]] (spans "" text) "over multi-byte text and CRLF")
  (is= @["" "\u00e9" "\u20ac" "\U01F600" "\r" "\n" ""] (pcre2/split "" text))
  (is= [[0 0] [1 1] [2 2]] (spans "" "\u00e9" {:utf false}) "byte mode steps one byte")
  (is= [[0 0] [2 2]] (spans "(*UTF)" "\u00e9" {:utf false})
       "a pattern that turns UTF on itself is stepped by characters")
  (is= "-\u00e9-\r-\n-" (pcre2/replace-all "" "\u00e9\r\n" "-"))
  (is= [[0 1] [1 1] [2 3] [3 3]] (spans "x?" "xyx")))

(group "find-all and split see the matches that replace-all replaces"
  # The replacement count, read from how much longer a two-byte replacement
  # makes the output than an empty one.
  (defn replacements [re subject opts]
    (/ (- (length (pcre2/replace-all re subject "<>" opts))
          (length (pcre2/replace-all re subject "" opts)))
       2))
  (each-case
    [["" "abc" {} 4]
     ["(*CRLF)" "a\r\nb" {} 4]
     ["(*ANYCRLF)" "\r\n\r\n" {} 3]
     ["(*ANY)" "x\r\n" {} 3]
     ["(*LF)" "\r\n" {} 3]
     ["" "xyz" {:anchored true} 1]
     ["\\G" "xyz" {} 1]
     ["\\Gx" "xxyx" {} 2]
     ["a|(*COMMIT)" "\r\n\r\n" {} 1]
     ["x*" "axxxa" {} 4]
     ["" "\u00e9\u20ac" {} 3]
     ["" "\u00e9" {:utf false} 3]
     ["" "abc" {:start 1} 3]]
    (fn [[re subject opts want]]
      (def what (string/format "%q over %q %q" re subject opts))
      (is= want (length (pcre2/find-all re subject opts)) what)
      (is= want (replacements re subject opts) what)
      (is= (+ want 1) (length (pcre2/split re subject opts)) what)))
  (is= @["" "a" "\r\n" "b" ""] (pcre2/split "(*CRLF)" "a\r\nb") "a CRLF pair is one step")
  (is= @["" "xyz"] (pcre2/split "\\G" "xyz")))

(group ":start"
  (is= {0 "b"} (pcre2/match "b" "abab" {:start 2}))
  (is= nil (pcre2/match "a" "abab" {:start 4}) "at the end: the empty tail is searched")
  (is= {0 ""} (pcre2/match "" "ab" {:start 2}))
  (is= @["bb" ""] (pcre2/split "a" "abba" {:start 1}) "text before :start is in no piece")
  (is= [[2 3]] (spans "a" "abab" {:start 1}))
  (is= "a-b-c" (pcre2/replace-all "b" "a-b-b" "c" {:start 3})
       "replace copies the subject before :start unchanged")
  (each-case [[pcre2/match] [pcre2/find-all] [pcre2/split]]
    (fn [[f]]
      (raises (fn [] (f "." "\u00e9x" {:start 1})) "pcre2: bad offset into UTF string"
              (string/format "%q inside a character" f))))
  (raises (fn [] (pcre2/replace "." "\u00e9x" "y" {:start 1})) "pcre2: bad offset into UTF string")
  (is= {0 "\xa9"} (pcre2/match "." "\u00e9x" {:start 1 :utf false}) "any byte offset in byte mode"))

(group "invalid UTF-8"
  (def bad "a\xffb")
  (each-case [[pcre2/match] [pcre2/find-all] [pcre2/split]]
    (fn [[f]]
      (raises (fn [] (f "b" bad)) "pcre2: UTF-8 error: illegal byte (0xfe or 0xff)"
              (string/format "%q" f))))
  (raises (fn [] (pcre2/replace-all "b" bad "c")) "pcre2: UTF-8 error: illegal byte (0xfe or 0xff)")
  (raises (fn [] (pcre2/match "b" "a\xc3")) "pcre2: UTF-8 error: 1 byte missing at end")
  (is= "a\xffc" (pcre2/replace-all "b" bad "c" {:utf false})))

# \C matches one code unit, so in UTF mode it could stop inside a character,
# and the searches after a match skip the UTF check.
(group "\\C is refused in UTF mode"
  (def want "pcre2: using \\C is disabled by the application at offset 2 of the pattern")
  (raises (fn [] (pcre2/compile "\\C")) want)
  (raises (fn [] (pcre2/find-all "\\C" "\u00e9\u00e9")) want)
  (raises (fn [] (pcre2/compile "(*UTF)\\C" {:utf false}))
          "pcre2: using \\C is disabled by the application at offset 8 of the pattern")
  (is= @[{0 "\xc3"} {0 "\xa9"}] (pcre2/find-all "\\C" "\u00e9" {:utf false}) "byte mode keeps it"))

(group "split"
  (is= @["" "a" "b" ""] (pcre2/split "," ",a,b,"))
  (is= @["a,b,c"] (pcre2/split ";" "a,b,c"))
  (is= @[""] (pcre2/split "," ""))
  (is= @["a" "b,c"] (pcre2/split "," "a,b,c" {:max 1}))
  (is= @["a" "b" "c"] (pcre2/split "," "a,b,c" {:max 0}))
  (is= @["a" "b" "c"] (pcre2/split "," "a,b,c" {:max 5}))
  (is= @["a" "b"] (pcre2/split "(,)" "a,b") "groups play no part")
  (is= @["" "bc"] (pcre2/split "" "abc" {:max 1 :start 1})))

(group "replace"
  (def re (pcre2/compile "(?<d>\\d)"))
  (each-case [[pcre2/replace "a1b2" "[$0]" "a[1]b2"]
              [pcre2/replace-all "a1b2" "[$0]" "a[1]b[2]"]
              [pcre2/replace-all "a1b2" "<${d}$1${1}>" "a<111>b<222>"]
              [pcre2/replace-all "a1b2" "$$" "a$b$"]
              [pcre2/replace "xyz" "[$0]" "xyz"]
              [pcre2/replace-all "" "[$0]" ""]]
    (fn [[f subject rep want]]
      (is= want (f re subject rep) (string/format "%q %q" subject rep))))
  (is= "a<>c" (pcre2/replace "(x)?b" "abc" "<$1>") "an unset group inserts nothing")
  (is= "a\0c" (pcre2/replace "b" "abc" "\0") "a replacement with a zero byte")
  (is (string? (pcre2/replace-all re @"1" @"x")) "the result is a string")
  (raises (fn [] (pcre2/replace "a" "aaa" "${99}")) "pcre2: unknown substring")
  (raises (fn [] (pcre2/replace-all "(a)" "aaa" "$2")) "pcre2: unknown substring")
  (raises (fn [] (pcre2/replace "a" "a" "${nope}")) "pcre2: unknown substring")
  (raises (fn [] (pcre2/replace "a" "a" "$")) "pcre2: invalid replacement string"))

(group "long replacement output"
  (def subject (string/repeat "ab" 200))
  (def out (pcre2/replace-all "a" subject "0123456789"))
  (is= (+ 400 (* 200 9)) (length out) "far more than 256 bytes over the subject")
  (is= (string/repeat "0123456789b" 200) out)
  (def one (pcre2/replace "^" "x" (string/repeat "y" 1000)))
  (is= (string (string/repeat "y" 1000) "x") one "one long replacement"))

(group "limits"
  (def re (pcre2/compile "(a+)+$"))
  (def long (string (string/repeat "a" 40) "b"))
  (def short (string (string/repeat "a" 16) "b"))
  (def match-limit "pcre2: match limit exceeded; raise :match-limit if this pattern needs more work")
  (raises (fn [] (pcre2/match re long)) match-limit "the default limit stops a runaway match")
  (raises (fn [] (pcre2/find-all re short {:match-limit 1000})) match-limit)
  (raises (fn [] (pcre2/replace re short "x" {:match-limit 1000})) match-limit)
  (raises (fn [] (pcre2/split re short {:match-limit 1000})) match-limit)
  # Each search gets the limits afresh: a runaway search part way through a
  # global call still ends it with the error.
  (def runs (string (string/repeat (string (string/repeat "a" 12) "b") 3) (string/repeat "a" 40)))
  (raises (fn [] (pcre2/find-all "(a+)+c|b" runs)) match-limit)
  (raises (fn [] (pcre2/replace-all "(a+)+c|b" runs "x")) match-limit)
  (is= nil (pcre2/match re short {:match-limit 100000000}) "the regex works again with more")
  (is= @[{0 "aaaa" 1 "aaaa"}] (pcre2/find-all re "aaaa" {:match-limit 1000}))
  (def deep (string/repeat "ab" 2000))
  (raises (fn [] (pcre2/match "^(.)*(*F)" deep {:depth-limit 10}))
          "pcre2: backtracking depth limit exceeded; raise :depth-limit if this pattern needs more")
  (raises (fn [] (pcre2/split "^(.)*(*F)" deep {:heap-limit 1}))
          "pcre2: heap limit exceeded; raise :heap-limit (KiB) if this pattern needs more")
  (is= nil (pcre2/match "^(.)*(*F)" deep) "the defaults are enough for it"))

(group "regex values"
  (def re (pcre2/compile "b"))
  (is (string/has-prefix? "<pcre2/regex 0x" (string re)) "the default abstract form")
  (is= (= re re) true)
  (is (not= re (pcre2/compile "b")) "compared by identity")
  (raises (fn [] (marshal re)))
  (is= {0 "b"} (pcre2/match re "abc"))
  (gccollect)
  (is= @[{0 "b"} {0 "b"}] (pcre2/find-all re "bab") "usable after a collection"))

(done)
