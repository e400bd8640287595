# spork/base64, spork/crc, spork/utf8 and spork/cmath, checked against coreutils'
# base64 and Python where they have a peer.
(import ../helper :prefix "")
(import spork/base64)
(import spork/crc)
(import spork/utf8)
(import spork/cmath)

(defn peer [argv &opt input]
  (def r (run [] :argv argv :path-search true :input input))
  (unless (zero? (r :status)) (error (string (first argv) ": " (r :err))))
  (r :out))

(math/seedrandom 42)
(def samples
  (seq [n :in [0 1 2 3 4 5 57 58 59 60 1000 4097]]
    (string/from-bytes ;(seq [_ :range [0 n]] (math/floor (* 256 (math/random)))))))

(group "base64 agrees with coreutils both ways"
  (each s samples
    (def ours (base64/encode s))
    (is= (string/replace-all "\n" "" (peer ["base64" "-w0"] s)) ours
         (string "encode " (length s) " bytes"))
    (is= s (peer ["base64" "-d"] ours) (string "base64 -d reads " (length s) " bytes"))
    (is= s (base64/decode ours) (string "round trip " (length s) " bytes")))
  (is= "" (base64/decode ""))
  (raises |(base64/encode @"buffer") "bad slot #0, expected string, got @\"buffer\""))

(group "base64 rejects bad input"
  (each-case [["abc" "Wrong length: 3"]
              ["abcde" "Wrong length: 5"]
              ["ab!d" "Wrong character: !"]
              ["ab=d" "Wrong character: ="]
              ["====" "Wrong character: ="]
              ["a===" "Wrong character: ="]
              ["ab\0d" "Wrong character: \0"]
              ["YWJj\nZGVm" "Wrong length: 9"]]
    (fn [[input want]] (raises |(base64/decode input) want input))))

(group "every named CRC gives its catalogue check value for \"123456789\""
  (each-case
    [[:crc8 0xF4] [:crc8/cdma2000 0xDA] [:crc8/darc 0x15] [:crc8/dvb-s2 0xBC] [:crc8/ebu 0x97]
     [:crc8/icode 0x7E] [:crc8/i-code 0x7E] [:crc8/itu 0xA1] [:crc8/maxim 0xA1] [:crc8/rohc 0xD0]
     [:crc8/wcdma 0x25] [:crc16/ccitt-false 0x29B1] [:crc16/arc 0xBB3D]
     [:crc16/aug-ccitt 0xE5CC] [:crc16/buypass 0xFEE8] [:crc16/cdma2000 0x4C06]
     [:crc16/dds-110 0x9ECF] [:crc16/dect-r 0x007E] [:crc16/dect-x 0x007F]
     [:crc16/dnp 0xEA82] [:crc16/en-13757 0xC2B7] [:crc16/genibus 0xD64E]
     [:crc16/maxim 0x44C2] [:crc16/mcrf4xx 0x6F91] [:crc16/riello 0x63D0]
     [:crc16/t10-dif 0xD0DB] [:crc16/teledisk 0x0FB3] [:crc16/tms37157 0x26B1]
     [:crc16/usb 0xB4C8] [:crc-a 0xBF05] [:crc16/kermit 0x2189] [:crc16/modbus 0x4B37]
     [:crc16/x-25 0x906E] [:crc16/xmodem 0x31C3] [:crc32 0xCBF43926]
     [:crc32/bzip2 0xFC891918] [:crc32c 0xE3069283] [:crc32d 0x87315576]
     [:crc32/mpeg-2 0x0376E6E7] [:crc32/posix 0x765E7680] [:crc32q 0x3010BF7F]
     [:crc32/jamcrc 0x340BC6D9] [:crc32/xfer 0xBD0BE338]]
    (fn [[name want]]
      (is= want ((crc/named-variant name) "123456789") (string name))))
  (raises |(crc/named-variant :crc33) "crc: unknown variant :crc33"))

(group "CRC-32 agrees with Python's zlib.crc32"
  (def crc32 (crc/named-variant :crc32))
  (def theirs
    (map scan-number
         (string/split " " (string/trim (peer ["python3" "-c" ```
import sys, zlib
data = sys.stdin.buffer.read()
print(' '.join(str(zlib.crc32(data[:n])) for n in (0, 1, 57, 1000, len(data))))
```] (last samples))))))
  (def s (last samples))
  (is= theirs (map |(crc32 (string/slice s 0 $)) [0 1 57 1000 (length s)])))

(group "a variant's slice and continuation arguments"
  (def s "hello, world")
  (each name [:crc32 :crc16/modbus :crc8/maxim :crc32/bzip2 :crc16/x-25]
    (def v (crc/named-variant name))
    (is= (v "lo, wo") (v s 3 9) (string name " start and end"))
    (is= (v "world") (v s -6) (string name " a negative start counts from the end"))
    (is= (v s) (v s 5 -1 (v s 0 5)) (string name " continues from an earlier result")))
  (def custom (crc/make-variant 16 0x1021 0xFFFF))
  (is= 0x29B1 (custom "123456789") "make-variant without reflection")
  (def reflected (crc/make-variant 32 0x04C11DB7 0xFFFFFFFF true 0xFFFFFFFF))
  (is= 0xCBF43926 (reflected "123456789") "make-variant with reflection")
  (raises |(crc/make-variant 12 7) "crc: size must be 8, 16 or 32, got 12")
  (raises |(crc/make-variant 8 256) "crc: poly must be an integer from 0 to 255, got 256")
  (raises |((crc/named-variant :crc8) "x" 0 -1 300) "crc: init must be an integer from 0 to 255, got 300")
  (raises |((crc/named-variant :crc8) "abc" 5) '(* "start index 5 out of range")))

(group "utf8 runes"
  (each-case [["a" 0 [97 1]] ["\xC3\xA9" 0 [233 2]] ["x\xE2\x82\xAC" 1 [0x20AC 3]]
              ["\xF0\x9F\x98\x80" 0 [0x1F600 4]] ["" 0 [nil 0]] ["ab" 2 [nil 0]]
              ["ab" 9 [nil 0]] ["\xC3" 0 [nil 0]] ["\x80" 0 [nil 0]]
              ["\xC0\xAF" 0 [nil 0]] ["\xED\xA0\x80" 0 [nil 0]] ["\xF4\x90\x80\x80" 0 [nil 0]]]
    (fn [[s start want]] (is= want (utf8/decode-rune s start) (describe s))))
  (each cp [0 0x7F 0x80 0x7FF 0x800 0xFFFF 0x10000 0x10FFFF]
    (def b (utf8/encode-rune cp))
    (is= [cp (length b)] (utf8/decode-rune b) (string "round trip " cp))
    (is= (length b) (utf8/prefix->width (b 0))))
  (is= @"ab\xC3\xA9" (utf8/encode-rune 233 @"ab") "appends to buf")
  (each cp [0x110000 -1 0xD800 1.5]
    (raises |(utf8/encode-rune cp) (string "utf8: not a code point: " cp)))
  (is= @[1 1 2 3 4 1] (map utf8/prefix->width [0x41 0x80 0xC3 0xE2 0xF0 0xFF]))
  (raises |(utf8/prefix->width 256) "utf8: expected a byte (0 to 255), got 256"))

(group "cmath agrees with Python's pow"
  # Negative moduli as Python's (and Janet's mod) read them: results in (m, 0].
  (def cases [[3 200 1000003] [-7 13 97] [123456789 987654321 1000000007]
              [2 -1 7] [10 -3 17] [5 0 1] [0 5 13]
              [3 5 -7] [2 -1 -7] [-7 13 -97] [10 0 -7] [14 3 -7]])
  (def theirs
    (string/split " " (string/trim
      (peer ["python3" "-c" ```
import sys
cases = [[3, 200, 1000003], [-7, 13, 97], [123456789, 987654321, 1000000007],
         [2, -1, 7], [10, -3, 17], [5, 0, 1], [0, 5, 13],
         [3, 5, -7], [2, -1, -7], [-7, 13, -97], [10, 0, -7], [14, 3, -7]]
big = 2**64 - 59
print(' '.join([str(pow(a, b, m)) for a, b, m in cases] +
               [str(pow(2**63 + 5, 2**40 + 3, big)), str(pow(12345, -1, big)),
                str((2**63 + 11) * (2**62 + 7) % big)]))
```]))))
  (def ours
    [;(map (fn [[a b m]] (string (cmath/powmod a b m))) cases)
     (string (cmath/powmod (int/u64 "9223372036854775813") (+ (math/pow 2 40) 3)
                           (int/u64 "18446744073709551557")))
     (string (cmath/invmod 12345 (int/u64 "18446744073709551557")))
     (string (cmath/mulmod (int/u64 "9223372036854775819") (int/u64 "4611686018427387911")
                           (int/u64 "18446744073709551557")))])
  (is= (tuple ;theirs) ours))

(group "cmath results and edge cases"
  (is= :core/u64 (type (cmath/mulmod 3 4 (int/u64 7))) "u64 modulus gives u64")
  (is= :core/s64 (type (cmath/powmod 3 4 (int/s64 7))) "s64 modulus gives s64")
  (is= :number (type (cmath/invmod (int/u64 3) 7)) "number modulus gives a number")
  (is (nan? (cmath/invmod 6 9)) "no inverse: NaN")
  (is (nan? (cmath/powmod 6 -1 9)) "negative power without an inverse: NaN")
  (is= 5 (cmath/invmod 3 7))
  (is= 4 (cmath/mulmod -3 1 7) "negative arguments reduce into [0, m)")
  (each-case [[1001 9907 -1] [19 45 1] [8 21 -1] [5 21 1] [0 1 1] [3 9 0] [-1 7 -1] [2 15 1]]
    (fn [[a m want]] (is= want (cmath/jacobi a m) (string "jacobi " a " " m))))
  (raises |(cmath/jacobi 3 8) "cmath: jacobi needs an odd modulus, got 8")
  (is= [-2 (int/s64 -1) (int/s64 -3)] [(cmath/mulmod 3 4 -7) (cmath/mulmod -1 1 (int/s64 -2)) (cmath/invmod 2 (int/s64 -7))]
       "a negative modulus reduces as mod does")
  (is= [42 (int/s64 -27) (int/u64 "18446744073709551615") -1]
       [(cmath/mulmod 6 7 0) (cmath/powmod -3 3 (int/s64 0)) (cmath/mulmod (int/u64 "18446744073709551615") 1 (int/u64 0))
        (cmath/invmod -1 0)]
       "modulo 0: the product, the power, the inverse of -1")
  (is (nan? (cmath/invmod 2 0)) "modulo 0 only 1 and -1 have inverses")
  (raises |(cmath/mulmod (int/s64 "9223372036854775807") 2 0) "cmath: the product does not fit 64 bits")
  (raises |(cmath/powmod 2 64 0) "cmath: the power does not fit 64 bits")
  (raises |(cmath/jacobi 3 -7) "cmath: jacobi needs a positive modulus, got -7")
  (raises |(cmath/mulmod 1.5 2 7) "cmath: expected an integer, got 1.5")
  (raises |(cmath/mulmod "x" 2 7) "cmath: expected an integer, int/s64 or int/u64, got \"x\""))

(done)
