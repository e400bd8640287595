# jsec/crypto: digests, HMAC, random bytes and base64, checked against the
# openssl command where it has an answer.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/crypto)

# The scratch directory goes whatever happens below.
(defer (cleanup)
  # Bytes that a text-minded implementation would mangle: NUL, high bytes, CR LF.
  (def sample (string "abc\0\xff\xfe\r\n" (string/repeat "0123456789" 300)))
  (def sample-file (put-file "sample.bin" sample))

  (group "digests agree with openssl dgst"
    (each-case [[:sha256 "-sha256"] [:sha512 "-sha512"] [:sha1 "-sha1"] [:md5 "-md5"]
                [:sha3-256 "-sha3-256"] [:sha384 "-sha384"]]
      (fn [[alg flag]]
        (is= (openssl! "dgst" flag "-binary" sample-file) (crypto/digest alg sample) alg)))
    (is= (openssl! "dgst" "-sha256" "-binary" (put-file "empty.bin" ""))
         (crypto/digest :sha256 "") "empty input")
    (is= (crypto/digest :sha256 sample) (crypto/digest :sha256 (buffer sample)) "buffer input")
    (is (string? (crypto/digest :sha256 "x")) "result is a string"))

  (group "a digest in pieces is the digest of the whole"
    (def ctx (crypto/digest-begin :sha256))
    (var at 0)
    # Uneven pieces, an empty one among them.
    (each n [1 0 7 100 (- (length sample) 108)]
      (:update ctx (string/slice sample at (+ at n)))
      (+= at n))
    (is= (openssl! "dgst" "-sha256" "-binary" sample-file) (:finish ctx) "as openssl dgst")
    (raises |(:update ctx "more") "[CRYPTO:PARAM] digest context is closed" "spent once finished")
    (def closed (crypto/digest-begin :sha512))
    (:close closed)
    (:close closed)
    (raises |(:finish closed) "[CRYPTO:PARAM] digest context is closed" "closed twice, then refused")
    (raises |(crypto/digest-begin :no-such-digest) "[CRYPTO:CONFIG] unknown digest algorithm: no-such-digest"))

  (group "HMAC agrees with openssl mac"
    (each-case [[:sha256 "SHA256" "secret key"]
                [:sha512 "SHA512" "\0\x01\x02binary\xff"]
                [:sha256 "SHA256" (string/repeat "k" 200)]] # longer than the block
      (fn [[alg name key]]
        (def want (openssl! "mac" "-digest" name "-macopt" (string "hexkey:" (hex key))
                            "-binary" "-in" sample-file "HMAC"))
        (is= want (crypto/hmac alg key sample) (string name " key of " (length key)))))
    (is= "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"
         (hex (crypto/hmac :sha256 "" "abc")) "empty key"))

  (group "random bytes and challenges"
    (each-case [1 32 65536]
      (fn [n] (is= n (length (crypto/random-bytes n)) (string n " bytes"))))
    (is (not= (crypto/random-bytes 16) (crypto/random-bytes 16)) "two draws differ")
    (is= 16 (length (crypto/generate-challenge)) "default challenge")
    (is= 8 (length (crypto/generate-challenge 8)) "shortest challenge")
    (is= 64 (length (crypto/generate-challenge 64)) "longest challenge")
    (each-case [[|(crypto/random-bytes 0) "byte count"]
                [|(crypto/random-bytes 65537) "byte count"]
                [|(crypto/random-bytes 1.5) "byte count"]
                [|(crypto/random-bytes "8") "byte count"]
                [|(crypto/generate-challenge 7) "challenge length"]
                [|(crypto/generate-challenge 65) "challenge length"]]
      (fn [[f what]]
        (raises f ~(* "[CRYPTO:PARAM] " ,what " must be an integer from") what))))

  (group "base64"
    (each-case [["" "" ""]
                ["f" "Zg==" "Zg"]
                ["fo" "Zm8=" "Zm8"]
                ["foo" "Zm9v" "Zm9v"]
                ["\xfb\xff\xbf" "+/+/" "-_-_"]
                ["\0\0\0\0" "AAAAAA==" "AAAAAA"]]
      (fn [[raw std url]]
        (is= std (crypto/base64-encode raw) (string "encode " std))
        (is= url (crypto/base64url-encode raw) (string "url encode " url))
        (is= raw (crypto/base64-decode std) (string "decode " std))
        (is= raw (crypto/base64url-decode url) (string "url decode " url))
        nil))
    (is= "f" (crypto/base64url-decode "Zg==") "url decode takes padding too")
    (is= (openssl! "base64" "-A" "-in" sample-file) (crypto/base64-encode sample)
         "long input agrees with openssl base64 -A")
    (is= sample (crypto/base64-decode (crypto/base64-encode sample)) "round trip")
    (is= "fo" (crypto/base64-decode "Zm8") "padding may be left out")
    (each-case [["Zm8=\n" "trailing newline"] ["Zm 8=" "space"] ["Z" "one char"]
                ["Zm8==" "too much padding"] ["Z=m8" "padding inside"] ["Zm+/" "url only"]
                ["====" "padding alone"]]
      (fn [[bad what]]
        (def decode (if (= what "url only") crypto/base64url-decode crypto/base64-decode))
        (raises |(decode bad) "[CRYPTO:PARSE] invalid base64 data" what))))

  (group "hostile arguments raise jsec errors"
    (each-case [[|(crypto/digest :no-such-digest "x") "[CRYPTO:CONFIG] unknown digest algorithm: no-such-digest"]
                [|(crypto/hmac :nope "k" "x") "[CRYPTO:CONFIG] unknown digest algorithm: nope"]
                [|(crypto/hmac :shake128 "k" "x") "[CRYPTO:CONFIG] HMAC cannot use digest: shake128"]
                [|(crypto/digest "sha256" "x") "[CRYPTO:PARAM] algorithm must be a keyword, got string"]
                [|(crypto/digest :sha256 42) "[CRYPTO:PARAM] data must be a string or a buffer, got number"]
                [|(crypto/digest :sha256 :kw) "[CRYPTO:PARAM] data must be a string or a buffer, got keyword"]
                [|(crypto/hmac :sha256 nil "x") "[CRYPTO:PARAM] key must be a string or a buffer, got nil"]
                [|(crypto/base64-encode @{}) "[CRYPTO:PARAM] data must be a string or a buffer, got table"]]
      (fn [[f want]] (raises f want want)))
    (raises |(crypto/digest :sha256) nil "arity")))

(done)
