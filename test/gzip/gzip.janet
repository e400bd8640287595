(import ../helper :prefix "")
(import ./_data :prefix "")
(import gzip)

(def data (sample 300000))

(defn feed
  "Gives data to streaming object z in pieces of size n; returns all output."
  [z data n]
  (def out @"")
  (loop [i :range [0 (length data) n]]
    (gzip/update z (string/slice data i (min (length data) (+ i n))) out))
  (gzip/finish z out))

(group "round trips at every level"
  (each level (range 10)
    (def z (gzip/compress data level))
    (is= data (string (gzip/decompress z)) (string "level " level))
    (is= z (gzip/compress data level) (string "level " level " is deterministic"))
    (is= @"" (gzip/decompress (gzip/compress "" level)) (string "empty at level " level)))
  (is= (gzip/compress data) (gzip/compress data nil) "nil level")
  (is= (gzip/compress data 6) (gzip/compress data) "default level 6")
  (is (< (length (gzip/compress data 9)) (length (gzip/compress data 1)) (length data))
      "higher levels compress more")
  (is= (gzip/compress (buffer data)) (gzip/compress (keyword data)) "any byte sequence"))

(group "fixed header"
  (each-case [[6 "\x1F\x8B\x08\0\0\0\0\0\0\xFF"] [9 "\x1F\x8B\x08\0\0\0\0\0\x02\xFF"]
              [1 "\x1F\x8B\x08\0\0\0\0\0\x04\xFF"] [0 "\x1F\x8B\x08\0\0\0\0\0\0\xFF"]]
    (fn [[level header]]
      (is= header (string (buffer/slice (gzip/compress "abc" level) 0 10))
           (string "level " level)))))

(group "streaming compressor"
  (def c (gzip/compressor))
  (def head (gzip/update c ""))
  (is= "\x1F\x8B\x08\0\0\0\0\0\0\xFF" (string head) "an empty first update gives the header")
  (is= (gzip/compress "") (gzip/finish (gzip/compressor)) "finish alone gives a whole member")
  (def c2 (gzip/compressor 9))
  (def a (gzip/update c2 data))
  (def b (gzip/finish c2))
  (is= (gzip/compress data 9) (buffer a b) "one update and finish equal compress")
  (each level (range 10)
    (def small (string/slice data 0 70000))
    (is= (gzip/compress small level) (feed (gzip/compressor level) small 1)
         (string "one byte at a time, level " level)))
  (is= (gzip/compress data 0) (feed (gzip/compressor 0) data 4099) "odd pieces, level 0"))

(group "streaming decompressor"
  (def two (buffer (gzip/compress data 1) (gzip/compress "second" 9)))
  (def want (string data "second"))
  (each n [1 3 1000 65536 (length two)]
    (is= want (string (feed (gzip/decompressor) two n)) (string "pieces of " n)))
  (def d (gzip/decompressor))
  (is= @"" (gzip/update d "") "an empty piece gives nothing")
  (def into @"kept")
  (gzip/update d two)
  (is (= into (gzip/finish d into)) "finish returns into")
  (is= @"kept" into "and appends nothing")
  (def d2 (gzip/decompressor))
  (gzip/update d2 two)
  (is= @"" (gzip/finish d2) "a new empty buffer without into"))

(group "into"
  (def into @"prefix")
  (def got (gzip/compress "abc" 6 into))
  (is (= into got) "the same buffer is returned")
  (is= (buffer "prefix" (gzip/compress "abc")) into "appended after its contents")
  (def out @"x")
  (is= (buffer "x" data) (gzip/decompress (gzip/compress data) out) "decompress appends")
  (raises |(gzip/compress "abc" 6 "not a buffer") '(* "bad slot #2"))
  (raises |(gzip/decompress "abc" :kw) '(* "bad slot #1")))

(group "input and into the same buffer"
  # Large enough that growing the buffer moves its storage.
  (def b (buffer data))
  (gzip/compress b 6 b)
  (is= (buffer data (gzip/compress data)) b "compress")
  (def z (gzip/compress data))
  (def b2 (buffer z))
  (gzip/decompress b2 b2)
  (is= (buffer z data) b2 "decompress")
  (def c (gzip/compressor 0))
  (def b3 (buffer data))
  (gzip/update c b3 b3)
  (gzip/finish c b3)
  (is= (buffer data (gzip/compress data 0)) b3 "compressor update")
  (def d (gzip/decompressor))
  (def b4 (buffer z))
  (gzip/update d b4 b4)
  (gzip/finish d)
  (is= (buffer z data) b4 "decompressor update"))

(def good (gzip/compress "payload"))
(defn with-byte [s i byte] (def b (buffer s)) (put b i byte) b)

(group "decompress errors"
  (each-case
    [["" "gzip: no data"]
     ["\x1F" "gzip: the data is truncated"]
     ["x" "gzip: not gzip data"]
     ["\x1F\x8Bjunk" "gzip: unknown compression method 106"]
     [(with-byte good 2 0) "gzip: unknown compression method 0"]
     [(with-byte good 3 0x20) "gzip: reserved header flags are set"]
     [(with-byte good 10 0xFF) "gzip: the compressed data is corrupt"]
     [(with-byte good (- (length good) 8) 0) "gzip: CRC-32 mismatch, the data is corrupt"]
     [(with-byte good (- (length good) 1) 9) "gzip: length mismatch, the data is corrupt"]
     [(buffer good "\0") "gzip: trailing data after the last member"]
     [(buffer good "\x1F") "gzip: the data is truncated"]
     [(buffer good "\x1F\x00") "gzip: not gzip data"]
     [(buffer/slice good 0 (- (length good) 1)) "gzip: the data is truncated"]]
    (fn [[bytes err]] (raises |(gzip/decompress bytes) err)))
  (is= @"payloadpayload" (gzip/decompress (buffer good good)) "two members")
  (def into @"")
  (raises |(gzip/decompress (with-byte good (- (length good) 8) 0) into))
  (is= @"payload" into "output before the error stays"))

(group "levels and arguments"
  (each-case [[10 "gzip: level must be 0 to 9, got 10"]
              [-1 "gzip: level must be 0 to 9, got -1"]
              [0x7FFFFFFF "gzip: level must be 0 to 9, got 2147483647"]]
    (fn [[level err]]
      (raises |(gzip/compress "x" level) err)
      (raises |(gzip/compressor level) err)))
  (raises |(gzip/compress "x" 1.5) '(* "bad slot #1, expected 32 bit signed integer"))
  (raises |(gzip/compress "x" "6") '(* "bad slot #1"))
  (raises |(gzip/compress 42) '(* "bad slot #0"))
  (raises |(gzip/compress) '(* "arity mismatch"))
  (raises |(gzip/compress "x" 6 nil 1) '(* "arity mismatch"))
  (raises |(gzip/decompressor 1) '(* "arity mismatch"))
  (raises |(gzip/version 1) '(* "arity mismatch"))
  (raises |(gzip/update 42 "x") "gzip: expected a gzip/compressor or gzip/decompressor, got 42")
  (raises |(gzip/finish :kw) "gzip: expected a gzip/compressor or gzip/decompressor, got :kw")
  # The bytes are read before the object is looked at.
  (raises |(gzip/update (gzip/compressor) 42) '(* "bad slot #1"))
  (raises |(gzip/update 42 42) '(* "bad slot #1")))

(group "finished objects"
  (def c (gzip/compressor))
  (gzip/finish c)
  (raises |(gzip/finish c) "gzip: the compressor is already finished")
  (raises |(gzip/update c "x") "gzip: the compressor is already finished")
  (def d (gzip/decompressor))
  (gzip/update d good)
  (gzip/finish d)
  (raises |(gzip/finish d) "gzip: the decompressor is already finished")
  (raises |(gzip/update d good) "gzip: the decompressor is already finished")
  # A failed finish ends a decompressor all the same.
  (each-case [["" "gzip: no data"] [(buffer/slice good 0 4) "gzip: the data is truncated"]]
    (fn [[bytes err]]
      (def d (gzip/decompressor))
      (gzip/update d bytes)
      (raises |(gzip/finish d) err)
      (raises |(gzip/update d good) "gzip: the decompressor is already finished")
      (raises |(gzip/finish d) "gzip: the decompressor is already finished"))))

(group "a decompressor that failed stays failed"
  (def d (gzip/decompressor))
  (raises |(gzip/update d (buffer good "!")) "gzip: trailing data after the last member")
  (raises |(gzip/update d "\x1F\x8B") "gzip: trailing data after the last member")
  (raises |(gzip/finish d) "gzip: trailing data after the last member"))

(group "values"
  (is= :gzip/compressor (type (gzip/compressor)))
  (is= :gzip/decompressor (type (gzip/decompressor)))
  (is (string/has-prefix? "<gzip/compressor 0x" (string (gzip/compressor))) "default printing")
  (raises |(marshal (gzip/compressor)))
  (is (peg/match '(* :d+ "." :d+ "." :d+ -1) (gzip/version)) "version is dotted numbers"))

(group "docstrings"
  (each-case [['gzip/compress "(gzip/compress bytes &opt level into)"]
              ['gzip/decompress "(gzip/decompress bytes &opt into)"]
              ['gzip/compressor "(gzip/compressor &opt level)"]
              ['gzip/decompressor "(gzip/decompressor)"]
              ['gzip/update "(gzip/update z bytes &opt into)"]
              ['gzip/finish "(gzip/finish z &opt into)"]
              ['gzip/version "(gzip/version)"]]
    (fn [[sym usage]]
      (def binding (dyn sym))
      (is (string/has-prefix? (string usage "\n\n") (binding :doc)) usage)
      (is= "src/gzip/gzip.cpp" (first (binding :source-map)) (string sym " source")))))

(done)
