# Growth of each parser's time with its input: every case is timed at size n and
# 4n (best of three) and the ratio printed. About 4 means linear; a case well above
# that grows faster than its input, and is either bounded by a documented limit
# (it then ends with an error before it gets slow) or is the library's own cost.
#
#   build/talvo bench/superlinear.janet [n-scale]
#
# Each case records its 4n/n ratio in the summary table. The goal of a linear case
# is 6 (4, with room for the collector and a busy machine); cases whose cost is
# documented as growing with the square of the input (README, "Costs on hostile
# input") have 20 (16, with the same room); a case held to a small size by a
# nesting limit takes microseconds, so its ratio is mostly noise, and has 20 too.

(import json-omap)
(import spork/json)
(import yaml)
(import gzip)
(import pcre2)
(import md4c)
(import lexbor)
(import omap)
(import tomlin)
(import spork/zip)
(import spork/http)
(import tar)
(import ./_summary)

(def scale (scan-number (get (dyn :args) 1 "1")))

(defn best-of-3 [f]
  (var best math/inf)
  (repeat 3
    (def t0 (os/clock :monotonic))
    (protect (f))
    (set best (min best (- (os/clock :monotonic) t0))))
  best)

(defn nest [open close n] (string (string/repeat open n) (string/repeat close n)))

# name, n, input maker, the work on one input
(def cases
  [["json: long array" 200000 |(string "[" (string/join (map string (range $)) ",") "]")
    json-omap/decode]
   ["json: deep nesting (limit 1024)" 250 |(nest "[" "]" $) json-omap/decode]
   ["json: long string" 1000000 |(string "\"" (string/repeat "a\\n" $) "\"") json/decode]
   ["json: many members" 100000
    |(string "{" (string/join (map |(string "\"k" $ "\":" $) (range $)) ",") "}")
    |(json/decode $ false false true)]
   ["yaml: long flow sequence" 100000 |(string "[" (string/join (map string (range $)) ",") "]")
    yaml/decode]
   ["yaml: deep nesting (limit 512)" 120 |(nest "[" "]" $) yaml/decode]
   ["yaml: many block lines" 50000 |(string/join (map |(string "k" $ ": v" $) (range $)) "\n")
    yaml/decode]
   ["yaml: aliases (limit 1,000,000 nodes)" 2000
    |(string "a: &a [1, 2, 3]\nb: [" (string/join (seq [_ :range [0 $]] "*a") ", ") "]\n")
    yaml/decode]
   ["gzip: decompress runs" 4000000 |(gzip/compress (string/repeat "a" $)) gzip/decompress]
   ["pcre2: many matches" 200000 |(string/repeat "ab " $) |(pcre2/find-all "\\w+" $)]
   ["pcre2: backtracking per line" 2000 |(string/repeat (string (string/repeat "a" 12) "b\n") $)
    |(pcre2/find-all "(a+)+c|b" $)]
   ["md4c: nested quotes" 20000 |(string (string/repeat ">" $) " x\n") md4c/to-html]
   # Indented nesting needs input that grows with the square of the depth, so
   # depth n and 4n are 16 times apart in bytes; markers on one line are not.
   ["md4c: nested lists (bytes grow as depth squared)" 2000
    |(string/join (seq [i :range [0 $]] (string (string/repeat "  " i) "- x")) "\n")
    md4c/to-html]
   ["md4c: nested lists on one line" 20000 |(string (string/repeat "- " $) "x\n") md4c/to-html]
   ["md4c: emphasis runs" 100000 |(string/repeat "*a _b " $) md4c/to-html]
   ["md4c: unclosed brackets" 100000 |(string/repeat "[a" $) md4c/to-html]
   ["lexbor: many siblings" 100000 |(string/repeat "<p>x</p>" $) lexbor/parse]
   ["lexbor: nested divs (the library's tree building)" 2000 |(nest "<div>" "</div>" $)
    lexbor/parse]
   ["lexbor: select over siblings" 20000 |(lexbor/parse (string/repeat "<p class=a>x</p>" $))
    |(lexbor/select $ "p.a:nth-child(2n+1)")]
   ["toml: long array" 100000 |(string "a = [" (string/repeat "1, " $) "]\n") tomlin/toml->janet]
   ["toml: long basic string" 100000 |(string "s = \"" (string/repeat "ab\\n\\u00e9" $) "\"\n")
    tomlin/toml->janet]
   ["toml: long multi-line literal" 100000 |(string "s = '''" (string/repeat "x''\n" $) "'''\n")
    tomlin/toml->janet]
   ["toml: many sections" 20000 |(string/repeat "[[t]]\nk = \"v\"\n" $) tomlin/toml->janet]
   ["toml: many comments" 100000 |(string/repeat "# comment\n" $) tomlin/toml->janet]
   ["toml: deep nesting (limit 512)" 120 |(string "a = " (nest "[" "]" $) "\n") tomlin/toml->janet]
   ["tar: list many entries" 2000
    |(let [dir (string (os/getenv "TMPDIR" "/tmp") "/talvo-superlinear-" (os/getpid) "-" $)]
       (os/mkdir dir)
       (for i 0 $ (spit (string dir "/f" i) "x"))
       (def archive (tar/create @"" ["."] {:dir dir}))
       (each f (os/dir dir) (os/rm (string dir "/" f)))
       (os/rmdir dir)
       archive)
    tar/list]
   ["zip: many entries" 5000
    |(let [w (zip/write-buffer)]
       (for i 0 $ (zip/add-bytes w (string "d/f" i) "x"))
       (string (zip/writer-finalize w)))
    |(let [r (zip/read-bytes $)]
       (for i 0 (zip/reader-count r) (zip/extract r i))
       (zip/locate-file r "none"))]
   ["http: chunked body of many chunks" 50000
    |(string "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             (string/repeat "3\r\nabc\r\n" $) "0\r\n\r\n")
    |(let [s $
           conn @{:at 0
                  :read (fn [self n buf &opt _]
                          (def at (self :at))
                          (when (< at (length s))
                            (def k (min n (- (length s) at)))
                            (put self :at (+ at k))
                            (buffer/push buf (string/slice s at (+ at k)))))
                  :chunk (fn [self n buf &opt _] (:read self n buf))}]
       (http/read-body (http/read-request conn @"")))]
   ["omap: build and marshal" 100000 |(range $)
    |(marshal (omap/from-pairs (map (fn [i] [i i]) $)))]])

(def square-goal
  {"json: deep nesting (limit 1024)" true
   "yaml: deep nesting (limit 512)" true
   "toml: deep nesting (limit 512)" true
   "md4c: nested lists (bytes grow as depth squared)" true
   "lexbor: nested divs (the library's tree building)" true
   "lexbor: select over siblings" true})

(print "case                                              n-time    4n-time  ratio")
(each [name n make work] cases
  (def n (math/round (* n scale)))
  (def small (make n))
  (def large (make (* 4 n)))
  (def t1 (best-of-3 |(work small)))
  (def t4 (best-of-3 |(work large)))
  (def goal (if (square-goal name) 20 6))
  (printf "%-48s %8.4fs %9.4fs %6.2f%s" name t1 t4 (/ t4 t1) (if (> (/ t4 t1) goal) "  <- grows faster" ""))
  (_summary/ratio (string "superlinear " name " (4n/n)") (/ t4 t1) goal))
