# The JSON reader, through both of its callers: json-omap/decode (objects as
# omaps) and spork/json's native decode (objects as tables). Both must accept
# the same texts and refuse the others with the same message at the same place.
(import ../helper :prefix "")
(import omap)
(import json-omap)
(import spork/json)

(def decoders [["json-omap" json-omap/decode] ["spork/json" json/decode]])

(defn err-of [f & args]
  (def [ok e] (protect (f ;args)))
  (if ok :no-error e))

(group "refusals: message and position, the same from both readers"
  (def deep (string (string/repeat "[" 1026) (string/repeat "]" 1026)))
  (each-case
    [["" 0 "unexpected end of source"]
     ["   " 3 "unexpected end of source"]
     ["[1, ]" 4 "unexpected character"]
     [`{"a":1, }` 8 "expected json string"]
     ["[1 2]" 3 "expected comma"]
     ["[1" 2 "expected comma"]
     ["[" 1 "unexpected end of source"]
     ["{" 1 "expected json string"]
     [`{"a"` 4 "expected colon"]
     [`{"a":` 5 "unexpected end of source"]
     [`{"a" 1}` 5 "expected colon"]
     [`{"a":1 "b":2}` 7 "expected comma"]
     [`{1:2}` 1 "expected json string"]
     [`"abc` 0 "unexpected character"]
     [`"a\nb` 1 "invalid character in string"]
     ["\"a\tb\"" 0 "unexpected character"]
     ["\"a\\n\tb\"" 1 "invalid character in string"]
     [`"\x"` 1 "unknown string escape"]
     [`"\` 1 "unknown string escape"]
     [`"\udc00"` 1 "unexpected utf-16 low surrogate"]
     [`"\ud800x"` 1 "expected utf-16 low surrogate pair"]
     [`"\ud800\n"` 1 "expected utf-16 low surrogate pair"]
     [`"\ud800\u0041"` 1 "expected utf-16 low surrogate pair"]
     [`"\ud800\u12"` 1 "invalid hex digit"]
     [`["\u12",1]` 2 "invalid hex digit"]
     [`"\u12` 1 "unexpected end of source"]
     [`"\u12g4"` 1 "invalid hex digit"]
     ["1.5.3" 3 "unexpected extra token"]
     ["truex" 4 "unexpected extra token"]
     ["trueish" 4 "unexpected extra token"]
     ["nul" 0 "bad identifier"]
     ["fals" 0 "bad identifier"]
     ["[tru]" 1 "bad identifier"]
     ["True" 0 "unexpected character"]
     ["-" 0 "bad number"]
     ["- 1" 0 "bad number"]
     ["-x" 0 "bad number"]
     ["+1" 0 "unexpected character"]
     [".5" 0 "unexpected character"]
     ["1e" 1 "unexpected extra token"]
     ["\f1" 0 "unexpected character"]
     ["1 2" 2 "unexpected extra token"]
     [deep 1025 "recursed too deeply"]
     [(string (string/repeat "[" 1025) "1" (string/repeat "]" 1025)) 1025 "recursed too deeply"]
     [(string (string/repeat "[" 1024) `{"a":1}` (string/repeat "]" 1024)) 1025
      "recursed too deeply"]
     [(string (string/repeat "[" 1024) "1,[2]" (string/repeat "]" 1024)) 1027
      "recursed too deeply"]]
    (fn [[src pos msg]]
      (def want (string "decode error at position " pos ": " msg))
      (each [name f] decoders
        (is= want (err-of f src) (string/format "%s %j" name src))
        (is= want (err-of f (buffer src)) (string/format "%s buffer %j" name src))))))

(group "accepted texts"
  (each-case
    [["[1,]" @[1]]
     ["[ 1 , 2 ]" @[1 2]]
     ["[]" @[]]
     [" \t\r\n[\n]\n" @[]]
     ["007" 7]
     ["1.5e3" 1500]
     ["1E-2" 0.01]
     ["-.5" -0.5]
     ["1." 1]
     ["0x1F" 31]
     ["-0x10" -16]
     ["1e400" math/inf]
     ["-1e400" math/-inf]
     ["-Infinity" math/-inf]
     ["9007199254740993" 9007199254740992]
     ["true" true]
     ["false" false]
     ["null" :null]
     [`"plain"` "plain"]
     [`"a\"b\\c\/d\b\f\n\r\t"` "a\"b\\c/d\b\f\n\r\t"]
     [`"\ud83d\ude00"` "\xF0\x9F\x98\x80"]
     [`"\u00e9\u0041\u20AC"` "\xC3\xA9A\xE2\x82\xAC"]
     [`"\u0000"` "\0"]
     ["\"\xff\xfe\"" "\xff\xfe"]
     ["[1]\0garbage" @[1]]
     [(string (string/repeat "[" 1025) (string/repeat "]" 1025)) nil]]
    (fn [[src want]]
      (each [name f] decoders
        (def [ok got] (protect (f src)))
        (is ok (string/format "%s reads %j" name src))
        (when (and ok want)
          (is= want got (string/format "%s %j" name src))))))
  (each [name f] decoders
    (is= math/-inf (/ 1 (f "-0")) (string name " -0 keeps its sign"))
    (is (nan? (f "-nan")) (string name " -nan"))))

(group "objects as omaps"
  (def m (json-omap/decode `{"b": 1, "a": 2}`))
  (is (omap/omap? m))
  (is= [["b" 1] ["a" 2]] (tuple ;(omap/pairs m)) "source order")
  (is= @[:b :a] (keys (json-omap/decode `{"b": 1, "a": 2}` true)) "keywords")
  (is= [["a" 1]] (tuple ;(omap/pairs (json-omap/decode `{"a":1,}`))) "trailing comma")
  (is= [["a" 3] ["b" 2]] (tuple ;(omap/pairs (json-omap/decode `{"a":1,"b":2,"a":3}`)))
       "a repeated key keeps its first place")
  (is= [["b" 2] ["a" 3]]
       (tuple ;(omap/pairs (json-omap/decode `{"a":1,"b":2,"a":null,"a":3}` false true)))
       "null under nils deletes; the key comes back at the end")
  (is= 0 (length (json-omap/decode `{"a":null}` false true)))
  (is= [["a" :null]] (tuple ;(omap/pairs (json-omap/decode `{"a":null}`))))
  (is= @[nil] (json-omap/decode "[null]" false true))
  (is= nil (json-omap/decode "null" nil true))
  (is= [["k\n" 1]] (tuple ;(omap/pairs (json-omap/decode `{"k\n":1}`))) "escaped key")
  (is= @[(keyword "k\n")] (keys (json-omap/decode `{"k\n":1}` true)) "escaped keyword key")
  (def nested (json-omap/decode `{"x":{"z":1,"y":[{"q":1,"p":2}]}}`))
  (is= @["q" "p"] (keys (get-in nested ["x" "y" 0])) "nested objects are omaps too")
  (def deepest (string (string/repeat "[" 1024) "{}" (string/repeat "]" 1024)))
  (is (omap/omap? (get-in (json-omap/decode deepest) (array/new-filled 1024 0)))
      "an empty object at depth 1024"))

(group "objects as tables"
  (def t (json/decode `{"b": 1, "a": 2}`))
  (is (table? t))
  (is= @{"b" 1 "a" 2} t)
  (is= @{:a 3 :b 2} (json/decode `{"a":1,"b":2,"a":3}` true))
  (is= @{} (json/decode `{"a":null}` false true)))

(group "arguments"
  (raises |(json-omap/decode) "arity mismatch, expected at least 1, got 0")
  (raises |(json-omap/decode "1" 1 1 1) "arity mismatch, expected at most 3, got 4")
  (each [name f] decoders
    (raises |(f 12) ~(* "bad slot #0, expected string, symbol, keyword or buffer"))
    (is= 1 (f (symbol "1")) (string name " a symbol source"))
    (is= @[] (f (keyword "[]")) (string name " a keyword source"))))

(group "a buffer source is left as it was"
  (each [name f] decoders
    (each src ["[1,2]" "[1,"]
      (def b (buffer src))
      (protect (f b))
      (is= src (string b) (string name " contents " src))
      (is= (length src) (length b) (string name " length " src)))))

(done)
