# jsec/crypto: authenticated and CBC encryption, key agreement, HKDF, PBKDF2 and
# RSA encryption, checked against the openssl command, Python's cryptography
# package (when installed) and published test vectors.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/crypto)

(defn unhex [s]
  (def b @"")
  (loop [i :range [0 (length s) 2]]
    (buffer/push-byte b (scan-number (string/slice s i (+ i 2)) 16)))
  (string b))

(defn flip
  "The bytes with one bit of byte i flipped."
  [bytes i]
  (def b (buffer bytes))
  (put b i (bxor (b i) 0x10))
  b)

(defn python
  "Runs Python code with args; its standard output, or nil when it fails."
  [code & args]
  (def r (run nil :argv ["python3" "-c" code ;args] :path-search true))
  (when (zero? (r :status)) (r :out)))

(def have-pyca (python "import cryptography"))

(defer (cleanup)
  (def key32 (string/repeat "\x01\x02\xfe\0" 8))
  (def key16 (string/slice key32 0 16))
  (def nonce (string "\0\xff" (string/repeat "n" 10)))
  (def text (string "plain\0text\xff\r\n" (string/repeat "abcdefghij" 50)))

  (group "AES-GCM known answers (GCM specification test cases 2 and 4)"
    (def r (crypto/encrypt :aes-128-gcm (string/repeat "\0" 16) (string/repeat "\0" 12)
                           (string/repeat "\0" 16)))
    (is= "0388dace60b6a392f328c2b971b2fe78" (hex (r :ciphertext)) "case 2 ciphertext")
    (is= "ab6e47d42cec13bdf53a67b21257bddf" (hex (r :tag)) "case 2 tag")
    (def k (unhex "feffe9928665731c6d6a8f9467308308"))
    (def iv (unhex "cafebabefacedbaddecaf888"))
    (def pt (unhex (string "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39")))
    (def aad (unhex "feedfacedeadbeeffeedfacedeadbeefabaddad2"))
    (def r4 (crypto/encrypt :aes-128-gcm k iv pt aad))
    (is= (string "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                 "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091")
         (hex (r4 :ciphertext)) "case 4 ciphertext")
    (is= "5bc94fbc3221a5db94fae95ae7121a47" (hex (r4 :tag)) "case 4 tag")
    (is= pt (string (crypto/decrypt :aes-128-gcm k iv (r4 :ciphertext) (r4 :tag) aad))
         "case 4 decrypts"))

  (group "ChaCha20-Poly1305 known answer (RFC 8439 section 2.8.2)"
    (def k (unhex "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"))
    (def iv (unhex "070000004041424344454647"))
    (def aad (unhex "50515253c0c1c2c3c4c5c6c7"))
    (def pt "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.")
    (def r (crypto/encrypt :chacha20-poly1305 k iv pt aad))
    (is= "d31a8d34648e60db7b86afbc53ef7ec2" (hex (slice (r :ciphertext) 0 16)) "ciphertext")
    (is= "1ae10b594f09e26a7e902ecbd0600691" (hex (r :tag)) "tag"))

  (group "AEAD round trips and the result's shape"
    (each-case [[:aes-128-gcm key16] [:aes-256-gcm key32] [:chacha20-poly1305 key32]]
      (fn [[alg key]]
        (def r (crypto/encrypt alg key nonce text "header"))
        (is (and (buffer? (r :ciphertext)) (buffer? (r :tag))) (string alg " buffers"))
        (is= (length text) (length (r :ciphertext)) (string alg " length"))
        (is= @"" (crypto/decrypt alg key nonce (get (crypto/encrypt alg key nonce "") :ciphertext)
                                 (get (crypto/encrypt alg key nonce "") :tag))
             (string alg " empty plaintext"))
        (is= (buffer text) (crypto/decrypt alg key nonce (r :ciphertext) (r :tag) "header")
             (string alg " round trip")))))

  (group "one flipped bit anywhere makes decryption fail, with nothing returned"
    (def mismatch "[CRYPTO:CONFIG] decryption failed: authentication tag mismatch")
    (each-case [[:aes-256-gcm key32] [:chacha20-poly1305 key32]]
      (fn [[alg key]]
        (def {:ciphertext ct :tag tag} (crypto/encrypt alg key nonce text "header"))
        (each-case [[|(crypto/decrypt alg key nonce (flip ct 0) tag "header") "first ciphertext byte"]
                    [|(crypto/decrypt alg key nonce (flip ct (dec (length ct))) tag "header") "last ciphertext byte"]
                    [|(crypto/decrypt alg key nonce ct (flip tag 15) "header") "tag"]
                    [|(crypto/decrypt alg key nonce ct tag (flip "header" 3)) "aad"]
                    [|(crypto/decrypt alg key nonce ct tag) "aad left out"]
                    [|(crypto/decrypt alg key (flip nonce 11) ct tag "header") "nonce"]
                    [|(crypto/decrypt alg (flip key 0) nonce ct tag "header") "key"]]
          (fn [[f what]] (raises f mismatch (string alg ": " what)))))))

  (group "AES-GCM and ChaCha20-Poly1305 agree with Python's cryptography"
    (if (not have-pyca)
      (print "skipped: Python's cryptography package is not installed")
      (each-case [[:aes-256-gcm "AESGCM"] [:chacha20-poly1305 "ChaCha20Poly1305"]]
        (fn [[alg cls]]
          (def code (string "import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import " cls "\n"
                            "k,n,p,a=(bytes.fromhex(x) for x in sys.argv[1:5])\n"
                            "c=" cls "(k)\n"
                            "ct=c.encrypt(n,p,a)\nprint(ct.hex())\n"
                            "print(c.decrypt(n,bytes.fromhex(sys.argv[5]),a).hex())"))
          (def mine (crypto/encrypt alg key32 nonce text "header"))
          (def out (python code (hex key32) (hex nonce) (hex text) (hex "header")
                           (hex (string (mine :ciphertext) (mine :tag)))))
          (def [theirs back] (string/split "\n" (string/trim out)))
          (is= theirs (hex (string (mine :ciphertext) (mine :tag))) (string alg " same bytes"))
          (is= (hex text) back (string alg " Python opens ours"))))))

  (group "AES-CBC agrees with openssl enc"
    (def iv (string/repeat "\x0f" 16))
    (def in-file (put-file "cbc.txt" text))
    (each-case [[:aes-128-cbc "-aes-128-cbc" key16] [:aes-256-cbc "-aes-256-cbc" key32]]
      (fn [[alg flag key]]
        (def r (crypto/encrypt alg key iv text))
        (is= nil (r :tag) (string alg " has no tag"))
        (is= (openssl! "enc" flag "-K" (hex key) "-iv" (hex iv) "-in" in-file)
             (string (r :ciphertext)) (string alg " encrypt"))
        (def ct-file (put-file "cbc.bin" (openssl! "enc" flag "-K" (hex key) "-iv" (hex iv) "-in" in-file)))
        (is= (buffer text) (crypto/decrypt alg key iv (slurp ct-file) nil) (string alg " decrypt"))))
    (def r (crypto/encrypt :aes-256-cbc key32 iv ""))
    (is= 16 (length (r :ciphertext)) "empty input is one block of padding")
    (raises |(crypto/decrypt :aes-256-cbc (flip key32 0) iv (r :ciphertext) nil)
            "[CRYPTO:CONFIG] decryption failed: bad padding or wrong key" "wrong key"))

  (group "nonces and cipher descriptions"
    (each-case [[:aes-128-gcm 16 12 16 true] [:aes-256-gcm 32 12 16 true]
                [:chacha20-poly1305 32 12 16 true] [:aes-128-cbc 16 16 0 false]
                [:aes-256-cbc 32 16 0 false]]
      (fn [[alg k n t aead]]
        (is= {:name (string alg) :key-length k :nonce-length n :tag-length t :aead aead}
             (crypto/cipher-info alg) (string alg))
        (def nn (crypto/generate-nonce alg))
        (is (and (buffer? nn) (= n (length nn))) (string alg " nonce"))))
    (is (not= (crypto/generate-nonce :aes-256-gcm) (crypto/generate-nonce :aes-256-gcm))
        "nonces differ"))

  (group "encryption arguments are checked"
    (each-case [[|(crypto/encrypt :aes-256-gcm key16 nonce "x") "[CRYPTO:PARAM] key must be 32 bytes for aes-256-gcm, got 16"]
                [|(crypto/encrypt :aes-128-gcm key16 "short" "x") "[CRYPTO:PARAM] nonce must be 12 bytes for aes-128-gcm, got 5"]
                [|(crypto/encrypt :aes-256-cbc key32 nonce "x") "[CRYPTO:PARAM] nonce must be 16 bytes for aes-256-cbc, got 12"]
                [|(crypto/encrypt :aes-256-cbc key32 (string/repeat "i" 16) "x" "aad") "[CRYPTO:PARAM] aes-256-cbc takes no aad"]
                [|(crypto/decrypt :aes-256-gcm key32 nonce "x" nil) "[CRYPTO:PARAM] aes-256-gcm needs a tag"]
                [|(crypto/decrypt :aes-256-gcm key32 nonce "x" "short tag") "[CRYPTO:PARAM] tag must be 16 bytes for aes-256-gcm, got 9"]
                [|(crypto/decrypt :aes-256-cbc key32 (string/repeat "i" 16) "x" "tag") "[CRYPTO:PARAM] aes-256-cbc takes no tag and no aad"]
                [|(crypto/encrypt :des key32 nonce "x") "[CRYPTO:CONFIG] unknown cipher: :des"]
                [|(crypto/generate-nonce :rc4) "[CRYPTO:CONFIG] unknown cipher: :rc4"]]
      (fn [[f want]] (raises f want want))))

  (group "key agreement agrees with openssl pkeyutl -derive"
    (each-case [:x25519 :ec-p256 :ec-p384]
      (fn [alg]
        (def a (crypto/generate-key alg))
        (def b (crypto/generate-key alg))
        (def b-pub (crypto/export-public-key b))
        (def mine (crypto/ecdh-derive a b-pub))
        (is= (openssl! "pkeyutl" "-derive" "-inkey" (put-file "a.pem" a)
                       "-peerkey" (put-file "b-pub.pem" b-pub))
             mine (string alg " same secret"))
        (is= mine (crypto/ecdh-derive b (crypto/export-public-key a)) (string alg " both ways")))))

  (group "key agreement refuses keys that do not fit"
    (def x (crypto/generate-key :x25519))
    (def p256 (crypto/generate-key :ec-p256))
    (each-case [[|(crypto/ecdh-derive x (crypto/export-public-key p256)) "[CRYPTO:PARAM] peer key is not of the same type and curve"]
                [|(crypto/ecdh-derive p256 (crypto/export-public-key (crypto/generate-key :ec-p384))) "[CRYPTO:PARAM] peer key is not of the same type and curve"]
                [|(crypto/ecdh-derive (crypto/generate-key :ed25519) (crypto/export-public-key x)) "[CRYPTO:PARAM] key agreement needs an X25519, X448 or EC key"]
                [|(crypto/ecdh-derive (crypto/export-public-key x) (crypto/export-public-key x)) "[CRYPTO:PARSE] could not parse private key"]]
      (fn [[f want]] (raises f want want))))

  (group "HKDF agrees with openssl kdf"
    (each-case [[:sha256 "SHA256" "input key" "salt\0" "info" 42]
                [:sha512 "SHA512" "\xff\0ikm" "" "" 64]
                [:sha256 "SHA256" "k" "s" "i" 8160]] # 255 blocks, the most there is
      (fn [[alg name ikm salt info len]]
        (def want (openssl! "kdf" "-binary" "-keylen" (string len) "-kdfopt" (string "digest:" name)
                            "-kdfopt" (string "hexkey:" (hex ikm))
                            ;(if (empty? salt) [] ["-kdfopt" (string "hexsalt:" (hex salt))])
                            ;(if (empty? info) [] ["-kdfopt" (string "hexinfo:" (hex info))])
                            "HKDF"))
        (is= want (crypto/hkdf alg ikm (if (empty? salt) nil salt) (if (empty? info) nil info) len)
             (string name " " len))))
    # RFC 5869 test case 1.
    (is= "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"
         (hex (crypto/hkdf :sha256 (string/repeat "\x0b" 22) (unhex "000102030405060708090a0b0c")
                           (unhex "f0f1f2f3f4f5f6f7f8f9") 42)) "RFC 5869 case 1")
    (raises |(crypto/hkdf :sha256 "k" nil nil 8161)
            "[CRYPTO:PARAM] HKDF length must be at most 8160 bytes for sha256" "too long for the digest")
    (raises |(crypto/hkdf :sha256 "k" nil nil 0) ~(* "[CRYPTO:PARAM] length must be an integer from 1 to 16320") "zero length"))

  (group "PBKDF2 agrees with openssl kdf"
    (each-case [[:sha256 "SHA256" "password" "salt" 1000 32]
                [:sha1 "SHA1" "p\0ss" "NaCl" 1 20]
                [:sha512 "SHA512" "" "s" 3 1024]]
      (fn [[alg name pass salt iter len]]
        (def want (openssl! "kdf" "-binary" "-keylen" (string len) "-kdfopt" (string "digest:" name)
                            "-kdfopt" (string "hexpass:" (hex pass)) "-kdfopt" (string "hexsalt:" (hex salt))
                            "-kdfopt" (string "iter:" iter) "PBKDF2"))
        (is= want (crypto/pbkdf2 alg pass salt iter len) (string name " " iter " rounds"))))
    (each-case [[|(crypto/pbkdf2 :sha256 "p" "s" 0 32) "iterations"]
                [|(crypto/pbkdf2 :sha256 "p" "s" 1 1025) "length"]]
      (fn [[f what]] (raises f ~(* "[CRYPTO:PARAM] " ,what " must be an integer") what)))
    (raises |(crypto/pbkdf2 :nope "p" "s" 1 8) "[CRYPTO:CONFIG] unknown digest algorithm: nope"))

  (group "RSA encryption agrees with openssl pkeyutl"
    (def priv (crypto/generate-key :rsa))
    (def pub (crypto/export-public-key priv))
    (def priv-file (put-file "rsa.pem" priv))
    (def pub-file (put-file "rsa-pub.pem" pub))
    (def secret "a session key\0\xff")
    (def secret-file (put-file "secret.bin" secret))
    (each-case [[:oaep-sha256 ["-pkeyopt" "rsa_padding_mode:oaep" "-pkeyopt" "rsa_oaep_md:sha256" "-pkeyopt" "rsa_mgf1_md:sha256"]]
                [:oaep-sha1 ["-pkeyopt" "rsa_padding_mode:oaep"]]
                [:oaep-sha512 ["-pkeyopt" "rsa_padding_mode:oaep" "-pkeyopt" "rsa_oaep_md:sha512" "-pkeyopt" "rsa_mgf1_md:sha512"]]
                [:pkcs1 ["-pkeyopt" "rsa_padding_mode:pkcs1"]]]
      (fn [[padding flags]]
        (def ct (crypto/rsa-encrypt pub secret {:padding padding}))
        (is= secret (openssl! "pkeyutl" "-decrypt" "-inkey" priv-file "-in" (put-file "ct.bin" ct) ;flags)
             (string padding ": openssl opens ours"))
        (def theirs (openssl! "pkeyutl" "-encrypt" "-pubin" "-inkey" pub-file "-in" secret-file ;flags))
        (is= secret (crypto/rsa-decrypt priv theirs {:padding padding})
             (string padding ": we open openssl's"))))
    (is= secret (crypto/rsa-decrypt priv (crypto/rsa-encrypt priv secret)) "default padding, private key as input")
    (each-case [[nil 190] [{:padding :oaep-sha1} 214] [{:padding :oaep-sha512} 126] [{:padding :pkcs1} 245]]
      (fn [[opts n]]
        (is= n (crypto/rsa-max-plaintext pub opts) (string/format "limit %q" opts))
        (is (crypto/rsa-encrypt pub (string/repeat "x" n) opts) (string/format "%q: the limit fits" opts))
        (raises |(crypto/rsa-encrypt pub (string/repeat "x" (inc n)) opts)
                (string "[CRYPTO:PARAM] plaintext is too long for this key and padding: at most " n " bytes")
                (string/format "%q: one byte more" opts))))
    (def ct (crypto/rsa-encrypt pub secret))
    # The wrong padding is tried with OAEP reading a PKCS#1 v1.5 text: the other
    # way round, a decryption now and then finds a block that looks padded.
    (def ct-pkcs1 (crypto/rsa-encrypt pub secret {:padding :pkcs1}))
    (each-case [[|(crypto/rsa-decrypt priv ct-pkcs1) "[CRYPTO:CONFIG] RSA decryption failed"]
                [|(crypto/rsa-decrypt priv (flip ct 5)) "[CRYPTO:CONFIG] RSA decryption failed"]
                [|(crypto/rsa-decrypt pub ct) "[CRYPTO:PARSE] could not parse private key"]
                [|(crypto/rsa-encrypt (crypto/generate-key :ec-p256) "x") "[CRYPTO:PARAM] key is not an RSA key"]
                [|(crypto/rsa-encrypt pub "x" {:padding :oaep-md5}) "[CRYPTO:CONFIG] unknown padding: :oaep-md5"]
                [|(crypto/rsa-encrypt pub "x" {:pad :pkcs1}) "[CRYPTO:PARAM] jsec/crypto: unknown option :pad"]]
      (fn [[f want]] (raises f want want)))))

(done)
