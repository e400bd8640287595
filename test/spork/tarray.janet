(import ../helper :prefix "")
(import spork/tarray)

(defn elems [ta] (tarray/slice ta))

(group "elements keep the type's width and sign"
  (each-case [[:uint8 300 44] [:uint8 -1 255] [:uint8 2.9 2] [:uint8 -2.9 254]
              [:int8 255 -1] [:int8 -129 127] [:uint16 65537 1] [:int16 40000 -25536]
              [:uint32 -1 4294967295] [:int32 2147483648 -2147483648]
              [:int32 1e20 1661992960] [:uint8 math/nan 0] [:uint8 math/inf 0]
              [:float64 0.1 0.1] [:float32 0.5 0.5] [:float32 1e300 math/inf]]
    (fn [[type value want]]
      (def a (tarray/new type 1))
      (put a 0 value)
      (is= want (in a 0) (string/format "%v <- %v" type value))))
  (def u (tarray/new :uint64 1))
  (put u 0 (int/u64 "18446744073709551615"))
  (is= (int/u64 "18446744073709551615") (in u 0) "uint64 holds its largest value")
  (def s (tarray/new :int64 1))
  (put s 0 -5)
  (is= (int/s64 -5) (in s 0) "int64 from a number")
  (def f (tarray/new :float64 1))
  (raises |(put f 0 "x") "expected number value, got \"x\"")
  (raises |(put f 1 1) "index out of bounds")
  (is= nil (get f 1) "reading past the end gives nil"))

(group "new: where the bytes come from"
  (def fresh (tarray/new :uint16 3))
  (is= @[0 0 0] (elems fresh) "new bytes are zero")
  (is= 6 (tarray/length (tarray/buffer fresh)))
  (def stepped (tarray/new :uint8 3 2 1 "abcdef"))
  (is= @[98 100 102] (elems stepped) "stride and byte offset into a string")
  (def src @"\x01\x02")
  (def copied (tarray/new :uint8 2 1 0 src))
  (put copied 0 9)
  (buffer/push src "\x03")
  (put src 1 7)
  (is= @"\x01\x07\x03" src "writes to the array leave the buffer alone")
  (is= @[9 2] (elems copied) "later changes to the buffer do not show")
  (def buf (tarray/buffer 4))
  (def whole (tarray/new :uint32 1 1 0 buf))
  (def bytes (tarray/new :uint8 2 1 2 buf))
  (put bytes 1 1)
  (is= 16777216 (in whole 0) "a ta/buffer is shared; offset counts bytes")
  (def base (tarray/new :uint16 4))
  (def tail (tarray/new :uint16 2 1 2 base))
  (put tail 0 5)
  (is= @[0 0 5 0] (elems base) "a typed array is shared; offset counts its elements")
  (is= 4 (get (tarray/properties tail) :byte-offset))
  (def every-other (tarray/new :uint8 2 1 0 (tarray/new :uint8 2 2 0 "abcd")))
  (is= @[97 99] (elems every-other) "strides multiply"))

(group "new: bad buffer size"
  (each-case [["past the end of a string" |(tarray/new :uint8 5 1 0 "abcd")]
              ["offset and elements past the end" |(tarray/new :uint16 2 1 1 "abcd")]
              ["stride past the end" |(tarray/new :uint8 2 4 0 "abcd")]
              ["past a ta/buffer" |(tarray/new :uint32 2 1 0 (tarray/buffer 7))]
              ["past a typed array" |(tarray/new :uint8 3 1 2 (tarray/new :uint8 4))]
              ["stride times size overflows" |(tarray/new :uint8 4096 (math/pow 2 52) 0 "ab")]
              # A typed array that starts past the first byte of its buffer has no
              # right start, whatever the offset.
              ["typed array not at byte 0" |(tarray/new :uint8 1 1 0 (tarray/new :uint8 2 1 2 "abcd"))]
              ["same, with an offset" |(tarray/new :uint8 1 1 3 (tarray/new :uint8 2 1 2 "abcd"))]]
    (fn [[what f]] (raises f "bad buffer size" what)))
  (is= @[99 100] (elems (tarray/new :uint8 2 1 2 "abcd")) "exactly to the end fits")
  (is= @[100] (elems (tarray/new :uint8 1 1 3 (tarray/new :uint8 4 1 0 "abcd")))
       "an offset into a typed array that starts at byte 0")
  (raises |(tarray/new :float64 (math/pow 2 52)) nil "an impossible allocation is an error"))

(group "new: argument errors"
  (raises |(tarray/new :uint7 1) "invalid typed array type :uint7")
  (raises |(tarray/new :uint8 0) "stride and size should be > 0")
  (raises |(tarray/new :uint8 1 0) "stride and size should be > 0")
  (raises |(tarray/new :uint8 1 1 0 @{}) ~(* "bad slot #4, expected ta/view|ta/buffer, got <table"))
  (raises |(tarray/new :uint8 -1) ~(* "bad slot #1")))

(group "properties, length and buffer"
  (def a (tarray/new :int16 3 2 2))
  (def props (tarray/properties a))
  (is= {:size 3 :byte-offset 2 :stride 2 :type :int16 :type-size 2 :buffer (tarray/buffer a)} props)
  (is= 3 (tarray/length a))
  (is= 12 (tarray/length (tarray/buffer a)) "offset plus the stepped elements")
  (is (= (tarray/buffer a) (tarray/buffer a)) "the same ta/buffer each time")
  (is= {:size 5 :big-endian false} (tarray/properties (tarray/buffer 5)))
  (is= 0 (tarray/length (tarray/buffer 0)))
  (raises |(tarray/length "abc") "expected ta/view or ta/buffer, got \"abc\"")
  (is= 3 (:length a) "methods on the array")
  (is= @[0 0 0] (seq [x :in a] x) "each walks the elements"))

(group "slice"
  (def a (tarray/new :uint8 4 1 0 "\x01\x02\x03\x04"))
  (each-case [[[] @[1 2 3 4]] [[1] @[2 3 4]] [[1 3] @[2 3]] [[-2] @[4]] [[-3] @[3 4]] [[0 -2] @[1 2 3]]
              [[3 1] @[]] [[4] @[]]]
    (fn [[args want]] (is= want (tarray/slice a ;args) (string/format "%j" args))))
  (raises |(tarray/slice a 5) ~(* "start index 5 out of range")))

(group "copy-bytes and swap-bytes"
  (def a (tarray/new :uint8 5 1 0 "\x01\x02\x03\x04\x05"))
  (tarray/copy-bytes a 0 a 1 3)
  (is= @[1 1 2 3 5] (elems a) "overlapping copy forward keeps the source bytes")
  (tarray/copy-bytes a 1 a 0 3)
  (is= @[1 2 3 3 5] (elems a) "and backward")
  (def b (tarray/new :uint8 2))
  (tarray/copy-bytes a 4 b 1)
  (is= @[0 5] (elems b) "count defaults to 1")
  (tarray/copy-bytes a 0 b 0 0)
  (is= @[0 5] (elems b) "count 0 copies nothing")
  (tarray/swap-bytes a 0 b 0 2)
  (is= @[0 5 3 3 5] (elems a))
  (is= @[1 2] (elems b))
  (def wide (tarray/new :uint16 2 1 0 "\x01\x02\x03\x04"))
  (def narrow (tarray/new :uint8 4))
  (tarray/copy-bytes wide 1 narrow 2)
  (is= @[0 0 3 4] (elems narrow) "an element moves as its bytes")
  (raises |(tarray/copy-bytes a 3 b 0 3) "typed array copy out of bounds")
  (raises |(tarray/copy-bytes a 0 b 1 2) "typed array copy out of bounds")
  (raises |(tarray/swap-bytes a 0 b 0 3) "typed array swap out of bounds")
  (raises |(tarray/copy-bytes a (math/pow 2 52) b 0) "typed array copy out of bounds"))

(group "marshal"
  (def base (tarray/new :uint8 4 1 0 "\x01\x02\x03\x04"))
  (def view (tarray/new :uint8 2 1 2 base))
  (def [v2 b2] (unmarshal (marshal [view base])))
  (is= @[3 4] (elems v2) "elements survive")
  (is= 2 (get (tarray/properties v2) :byte-offset))
  (put v2 0 9)
  (is= @[1 2 9 4] (elems b2) "a shared buffer stays shared")
  (is= @[3 4] (elems view) "the copy is apart from the original")
  (each-case [["bytes cut short" @"\xD9\xCF\tta/buffer\x05\0\0\0\0"]
              ["huge size" @"\xD9\xCF\tta/buffer\xFF\0\0"]
              ["view past its buffer" @"\xD9\xCF\ata/view\x09\x01\0\0\xD9\xCF\tta/buffer\x02\0\0\0"]
              ["bad element type" @"\xD9\xCF\ata/view\x01\x01\x63\0\xD9\xCF\tta/buffer\x02\0\0\0"]
              ["buffer that is no ta/buffer" @"\xD9\xCF\ata/view\x01\x01\0\0\x05"]]
    (fn [[what bytes]] (raises |(unmarshal bytes) nil what))))

(group "the overlay's tarray/new"
  (def binding (get module/cache "spork/tarray"))
  (def new-binding (get binding 'new))
  (is (cfunction? (new-binding :value)) "spork's own function")
  (is= 7 (get-in new-binding [:source-map 1]) "defined on line 7 of the overlay")
  (is (string/has-suffix? "overlay-spork-tarray.janet" (get-in new-binding [:source-map 0])))
  (is= (string/join
         ["(tarray/new type size &opt stride offset tarray|buffer)"
          ""
          "Create a typed array of size elements of type: :uint8, :int8, :uint16,"
          ":int16, :uint32, :int32, :uint64, :int64, :float32 or :float64. stride"
          "(default 1) takes every stride-th element. Numbers are in the host's byte"
          "order, little-endian on every talvo target."
          ""
          "The last argument gives the bytes:"
          ""
          "- none: new zeroed bytes."
          "- a buffer or string, such as one from slurp: its bytes are copied, so"
          "  writes to the array do not change it and later changes to it do not show."
          "  offset counts bytes into it."
          "- a ta/buffer (from tarray/buffer): shared; offset counts bytes."
          "- a typed array: its bytes are shared, and offset counts elements of its"
          "  type. This is only right when that array starts at the first byte of its"
          "  ta/buffer; otherwise spork computes a wrong start and raises"
          "  \"bad buffer size\"."
          ""
          "Raises \"bad buffer size\" when offset plus the elements run past the bytes."]
         "\n")
       (new-binding :doc) "docstring")
  (is= ["buffer" "copy-bytes" "length" "new" "properties" "slice" "swap-bytes"]
       (tuple ;(sort (map string (filter symbol? (keys binding))))) "seven bindings")
  (each name ['buffer 'copy-bytes 'length 'properties 'slice 'swap-bytes]
    (is= "src/spork/tarray.cpp" (get-in binding [name :source-map 0]) (string name " is native")))
  (def r (talvo "-e" "(import spork/tarray) (doc tarray/new)"))
  (is (string/find "otherwise spork computes a wrong" (r :out)) "(doc tarray/new) shows it"))

(done)
