# The values that the yaml round-trip and peer tests write and read back, and
# how they compare once read.
(import yaml)

(defn omap-of
  "An omap with the given pairs in order, made by the reader."
  [& kvs]
  (def m (yaml/decode "{}" false false true))
  (each [k v] (partition 2 kvs) (put m k v))
  m)

(defn canon
  ``A value as the reader gives it back: structs become tables, tuples arrays,
  keywords, symbols and buffers strings, nil :null; numbers compare by their exact
  text, so -0.0 differs from 0. Mappings compare as sets of entries, or with
  ordered, omaps as lists of entries in their order.``
  [v &opt ordered]
  (defn entries [m] (map (fn [[k x]] [(canon k ordered) (canon x ordered)]) (pairs m)))
  (cond
    (number? v) [:n (string/format "%.17g" v)]
    (nil? v) :null
    (= v :null) :null
    (bytes? v) [:s (string v)]
    (indexed? v) [:seq ;(map |(canon $ ordered) v)]
    (and ordered (= :omap (type v))) [:omap ;(entries v)]
    (or (dictionary? v) (= :omap (type v))) [:map ;(sort (entries v))]
    v))

(def long-key (string/repeat "k" 140))
(def corpus
  [@{"nested" @{"deeper" @{"list" @[1 @[2 3] @{"x" "y"}]}}}
   (omap-of "z" 1 "a" (omap-of "q" 1 "b" 2) "m" @[(omap-of "y" 1 "x" 2)])
   [1 "two" [3 [4]] {:five 5}]
   @["12" "-3" "1.5" "1e3" ".5" "0x1F" "0o17" "+1" "012" ".inf" "-.Inf" ".nan" "1_000"]
   @["true" "False" "yes" "No" "on" "OFF" "y" "N" "null" "Null" "~" "" "<<"]
   @{"<<" 1 "" 2 "~" 3 "null" 4 "true" 5}
   @[" lead" "trail " "  both  " "- x" "#x" "x #y" "a: b" "? q" "[x]" "{x}" "&a" "*a" "!t" "|" ">"
     "%x" "@x" "`x" "'" "\"" "\\" "---" "..." "--- x"]
   @["one\ntwo" "one\ntwo\n" "one\ntwo\n\n" "\nlead" "\n" "\n\n" "trailing \nspaces  \n"
     "cr\r\nlf" "\r" "tab\tin" "a\n b\n  c" "  indented\nfirst"]
   @{long-key "long key" (string long-key "\nwith newline") 1}
   @[0.1 1e-7 5e-324 -1.5e-300 1e300 9007199254740994 -9007199254740992 123456.789 (/ 1 3)
     (- math/inf) math/inf 0 (* -1 0) 42 -7]
   @[true false nil :null]
   @{1 "one" 2.5 "two and a half" true "yes" false "no" :null "null key"}
   @["caf\u00e9" "\u2028" "\u0085" "\u00a0x" "\0nul" "\x01ctl" "\U01F600" "\xEF\xBB\xBFbom"]
   "a scalar document"
   42])


# Strings that a YAML 1.1 reader such as PyYAML resolves differently from the core
# schema, in either direction (PyYAML writes 1e3 and 0o17 unquoted and reads 1_000
# as a number): they cannot make the trip between the two.
(def schema-differences ["1e3" "0o17" "1_000"])
