# jsec/crypto keys and signatures, with the openssl command on the other side.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/crypto)

# The scratch directory goes whatever happens below.
(defer (cleanup)
  (def message "a message\0with a NUL and \xff bytes")
  (def message-file (put-file "message.bin" message))

  (defn tampered
    "The bytes with byte i flipped."
    [bytes i]
    (def b (buffer bytes))
    (put b i (bxor (b i) 1))
    (string b))

  (defn fresh-name [stem] (string stem "-" (hex (crypto/random-bytes 4))))

  (group "generated keys load in openssl pkey and describe themselves"
    (each-case [[:rsa nil {:type :rsa :bits 2048}]
                [:rsa 1024 {:type :rsa :bits 1024}]
                [:ed25519 256 {:type :ed25519}] # bits go with RSA only
                [:x25519 nil {:type :x25519}]
                [:ec-p256 nil {:type :ec :bits 256 :curve :p-256}]
                [:p384 nil {:type :ec :bits 384 :curve :p-384}]
                [:ec-p521 nil {:type :ec :bits 521 :curve :p-521}]]
      (fn [[alg bits want]]
        (def pem (crypto/generate-key alg bits))
        (is (string/has-prefix? "-----BEGIN PRIVATE KEY-----\n" pem) (string alg " is PKCS#8"))
        (def f (put-file (fresh-name "gen") pem))
        (is= (openssl! "pkey" "-in" f "-pubout") (crypto/export-public-key pem)
             (string alg ": openssl derives the same public key"))
        (def info (crypto/key-info pem))
        (eachp [k v] want (is= v (info k) (string alg " " k)))
        (is= false (info :encrypted) (string alg " not encrypted"))
        (is= (info :type) ((crypto/key-info (crypto/export-public-key pem)) :type)
             (string alg " public key info"))))
    (each-case [[|(crypto/generate-key :dsa) "[CRYPTO:CONFIG] unknown key algorithm: dsa"]
                [|(crypto/generate-key :rsa 512) "[CRYPTO:PARAM] bits must be an integer from 1024 to 16384, got 512"]
                [|(crypto/generate-key "rsa") "[CRYPTO:PARAM] algorithm must be a keyword, got string"]]
      (fn [[f want]] (raises f want want))))

  # Keys made by openssl, in the forms it writes.
  (def peer-keys
    [["rsa pkcs8" ["genpkey" "-algorithm" "rsa" "-pkeyopt" "rsa_keygen_bits:2048"] {:type :rsa :bits 2048}]
     ["ec pkcs8" ["genpkey" "-algorithm" "ec" "-pkeyopt" "ec_paramgen_curve:P-256"] {:type :ec :curve :p-256}]
     ["secp256k1" ["genpkey" "-algorithm" "ec" "-pkeyopt" "ec_paramgen_curve:secp256k1"] {:type :ec :curve :secp256k1 :bits 256}]
     ["ed25519" ["genpkey" "-algorithm" "ed25519"] {:type :ed25519}]
     ["ed448" ["genpkey" "-algorithm" "ed448"] {:type :ed448}]
     ["x448" ["genpkey" "-algorithm" "x448"] {:type :x448}]])

  (def peer-files @{})
  (group "openssl's keys load, in PKCS#8 and traditional PEM"
    (each-case peer-keys
      (fn [[name args want]]
        (def f (path (fresh-name "peer")))
        (openssl! ;args "-out" f)
        (put peer-files name f)
        (def pem (slurp f))
        (def info (crypto/key-info pem))
        (eachp [k v] want (is= v (info k) (string name " " k)))
        (is= (openssl! "pkey" "-in" f) (crypto/load-key pem) (string name " load-key"))
        (def pub (openssl! "pkey" "-in" f "-pubout"))
        (is= pub (crypto/export-public-key pem) (string name " public key"))
        (is= (info :type) ((crypto/key-info pub) :type) (string name " public key info"))))
    (each-case [["rsa pkcs8" "-----BEGIN RSA PRIVATE KEY-----"]
                ["ec pkcs8" "-----BEGIN EC PRIVATE KEY-----"]]
      (fn [[name head]]
        (def trad (openssl! "pkey" "-in" (peer-files name) "-traditional"))
        (is (string/has-prefix? head trad) (string name " traditional form made"))
        (is= (openssl! "pkey" "-in" (peer-files name)) (crypto/load-key trad)
             (string name " traditional form loads")))))

  (group "encrypted keys: openssl's load with the password, talvo's load in openssl"
    (def plain (slurp (peer-files "ec pkcs8")))
    (def want (crypto/load-key plain))
    (each-case [["pkcs8" ["-aes256"]] ["traditional" ["-aes256" "-traditional"]]]
      (fn [[name args]]
        (def enc (openssl! "pkey" "-in" (peer-files "ec pkcs8") ;args "-passout" "pass:s3cret"))
        (is= true ((crypto/key-info enc) :encrypted) (string name " key-info says encrypted"))
        (is= :unknown ((crypto/key-info enc) :type) (string name " type unknown without password"))
        (is= want (crypto/load-key enc "s3cret") (string name " decrypts"))
        (is= want (crypto/load-key (buffer enc) (buffer "s3cret")) (string name " buffers"))
        (raises |(crypto/load-key enc) "[CRYPTO:PARAM] private key is encrypted: a password is required"
                (string name " without password"))
        (raises |(crypto/load-key enc "wrong") "[CRYPTO:PARAM] could not decrypt private key: wrong password"
                (string name " wrong password"))
        (raises |(crypto/sign enc "x") "[CRYPTO:PARAM] private key is encrypted: a password is required"
                (string name " sign never prompts"))))
    (each-case [nil :aes-256-cbc :aes-128-cbc :des-ede3-cbc]
      (fn [cipher]
        (def enc (crypto/export-key plain {:password "pass phrase" :cipher cipher}))
        (is (string/has-prefix? "-----BEGIN ENCRYPTED PRIVATE KEY-----" enc) (string cipher " encrypted"))
        (is= want (openssl! "pkey" "-in" (put-file (fresh-name "enc") enc) "-passin" "pass:pass phrase")
             (string cipher ": openssl decrypts"))))
    (is= want (crypto/export-key plain) "without a password: plain PKCS#8")
    (each-case [[|(crypto/export-key plain {:password "p" :cipher :rc4}) "[CRYPTO:CONFIG] unknown cipher: :rc4"]
                [|(crypto/export-key plain {:pasword "p"}) "[CRYPTO:PARAM] jsec/crypto: unknown option :pasword"]
                [|(crypto/export-key plain {:password ""}) "[CRYPTO:PARAM] password must not be empty"]
                [|(crypto/export-key plain {:cipher :aes-128-cbc}) "[CRYPTO:PARAM] :cipher encrypts with a :password: give one"]
                [|(crypto/export-key plain {:password 12}) "[CRYPTO:PARAM] password must be a string or a buffer, got number"]
                [|(crypto/export-key plain [:password "p"]) "[CRYPTO:PARAM] jsec/crypto: opts must be a table or a struct"]]
      (fn [[f want]] (raises f want want))))

  (group "convert-key and convert-cert agree with openssl"
    (each-case ["rsa pkcs8" "ec pkcs8" "ed25519"]
      (fn [name]
        (def f (peer-files name))
        (def pem (slurp f))
        (def trad (if (= name "ed25519") [] ["-traditional"]))
        (is= (openssl! "pkey" "-in" f) (crypto/convert-key pem :pem) (string name " :pem is PKCS#8"))
        (is= (openssl! "pkey" "-in" f "-outform" "DER" ;trad) (crypto/convert-key pem :der) (string name " :der"))
        (is= (openssl! "pkey" "-in" f) (crypto/convert-key pem :pkcs8) (string name " :pkcs8"))
        # openssl pkey writes the traditional DER; pkcs8 -topk8 writes PKCS#8.
        (def der (openssl! "pkcs8" "-topk8" "-nocrypt" "-in" f "-outform" "DER"))
        (is= der (crypto/convert-key pem :pkcs8-der) (string name " :pkcs8-der"))
        (is= (openssl! "pkey" "-in" f) (crypto/convert-key der :pkcs8) (string name " from DER"))
        (def pub-der (openssl! "pkey" "-in" f "-pubout" "-outform" "DER"))
        (is= pub-der (crypto/convert-key (crypto/export-public-key pem) :der) (string name " public :der"))
        (is= (crypto/export-public-key pem) (crypto/convert-key pub-der :pem) (string name " public from DER"))))
    (def enc-der (openssl! "pkcs8" "-topk8" "-in" (peer-files "ec pkcs8") "-outform" "DER"
                           "-v2" "aes-256-cbc" "-passout" "pass:pw"))
    (def reenc (crypto/convert-key enc-der :pkcs8 {:password "pw"}))
    (is (string/has-prefix? "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" reenc)
        "encrypted PKCS#8 DER opened with the password, and encrypted again with it")
    (is= (string (slurp (peer-files "ec pkcs8"))) (crypto/load-key reenc "pw") "the same key")
    (raises |(crypto/convert-key enc-der :pkcs8) "[CRYPTO:PARAM] private key is encrypted: a password is required")
    (raises |(crypto/convert-key (slurp (peer-files "ec pkcs8")) :jwk) "[CRYPTO:CONFIG] unknown key format: :jwk")
    (def cert-file (path "conv-cert.pem"))
    (openssl! "req" "-x509" "-key" (peer-files "ec pkcs8") "-subj" "/CN=conv" "-days" "1" "-out" cert-file)
    (def cert-pem (slurp cert-file))
    (def cert-der (openssl! "x509" "-in" cert-file "-outform" "DER"))
    (is= cert-der (crypto/convert-cert cert-pem :der) "certificate to DER")
    (is= (openssl! "x509" "-in" cert-file) (crypto/convert-cert cert-der :pem) "certificate to PEM")
    (raises |(crypto/convert-cert cert-pem :p7) "[CRYPTO:CONFIG] unknown certificate format: :p7")
    (each-case [[cert-pem :pem] [cert-der :der] [(slurp (peer-files "ed25519")) :pem]
                [(crypto/convert-key (slurp (peer-files "ed25519")) :der) :der]]
      (fn [[data want]] (is= want (crypto/detect-format data) (string want))))
    (raises |(crypto/detect-format "") "[CRYPTO:PARSE] data is neither PEM nor DER")
    (raises |(crypto/detect-format "plain text") "[CRYPTO:PARSE] data is neither PEM nor DER"))

  (group "convert-key with :password writes an encrypted key that openssl opens with it alone"
    (each-case ["rsa pkcs8" "ec pkcs8" "ed25519"]
      (fn [name]
        (def f (peer-files name))
        (def plain (openssl! "pkey" "-in" f))
        (each-case [[:pkcs8 "PEM"] [:pem "PEM"] [:pkcs8-der "DER"]]
          (fn [[fmt form]]
            (def what (string name " " fmt))
            (def enc (crypto/convert-key (slurp f) fmt {:password "s3cret phrase"}))
            (if (= form "PEM")
              (is (string/has-prefix? "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" enc) (string what " is encrypted PEM"))
              (is (not (string/find "-----BEGIN" enc)) (string what " is DER")))
            (is (not (string/find (string/slice plain 28 60) enc)) (string what ": no plain key inside"))
            (def ef (put-file (fresh-name "enc") enc))
            (def open-with |(openssl "pkey" "-inform" form "-in" ef "-passin" $))
            (is= plain ((open-with "pass:s3cret phrase") :out) (string what ": openssl opens it with the password"))
            (is (not= 0 ((open-with "pass:wrong") :status)) (string what ": and refuses a wrong one"))
            (is (not= 0 ((open-with "pass:") :status)) (string what ": and an empty one"))
            (is (not= 0 ((openssl "pkey" "-inform" form "-in" ef) :status)) (string what ": and none"))
            (when (= form "DER")
              (def parsed (openssl! "asn1parse" "-inform" "DER" "-in" ef))
              (is (and (string/find "PBES2" parsed) (string/find "aes-256-cbc" parsed))
                  (string what ": PBES2 with AES-256-CBC")))
            (is= plain (crypto/load-key (crypto/convert-key enc :pem {:password "s3cret phrase"}) "s3cret phrase")
                 (string what ": reads back with the password"))))))
    (def ec (slurp (peer-files "ec pkcs8")))
    (def enc (crypto/convert-key ec :pkcs8 {:password "one"}))
    (raises |(crypto/convert-key enc :pkcs8) "[CRYPTO:PARAM] private key is encrypted: a password is required"
            "an encrypted input still needs its password")
    (raises |(crypto/convert-key enc :pkcs8 {:password "two"}) "[CRYPTO:PARAM] could not decrypt private key: wrong password")
    (each-case [[|(crypto/convert-key ec :der {:password "p"})
                 "[CRYPTO:PARAM] :der cannot be encrypted: use :pkcs8-der or :pkcs8 with a password"]
                [|(crypto/convert-key enc :der {:password "one"})
                 "[CRYPTO:PARAM] :der cannot be encrypted: use :pkcs8-der or :pkcs8 with a password"]
                [|(crypto/convert-key (crypto/export-public-key ec) :pem {:password "p"})
                 "[CRYPTO:PARAM] a public key is not encrypted: convert it without :password"]
                [|(crypto/convert-key ec :pkcs8 {:password ""}) "[CRYPTO:PARAM] password must not be empty"]
                [|(crypto/convert-key ec :pkcs8 {:password "p" :cipher :aes-128-cbc}) "[CRYPTO:PARAM] jsec/crypto: unknown option :cipher"]]
      (fn [[f want]] (raises f want want))))

  (group "convert-key round-trips in PKCS#8 PEM, as openssl writes it"
    (each-case ["rsa pkcs8" "ec pkcs8" "secp256k1" "ed25519" "ed448" "x448"]
      (fn [name]
        (def f (peer-files name))
        (def pem (string (slurp f)))
        (def der (crypto/convert-key pem :der))
        (is= pem (crypto/convert-key der :pem) (string name ": :der and back to :pem, byte for byte"))
        (is= pem (crypto/convert-key (crypto/convert-key pem :pkcs8-der) :pem) (string name ": :pkcs8-der and back"))
        (is= (openssl! "pkey" "-inform" "DER" "-in" (put-file (fresh-name "der") der)) (crypto/convert-key der :pem)
             (string name ": as openssl reads the DER"))))
    (each-case [:rsa :ec-p384 :ed25519 :x25519]
      (fn [alg]
        (def pem (crypto/generate-key alg))
        (is= pem (crypto/convert-key (crypto/convert-key pem :der) :pem) (string alg " generated: round trip"))))
    (def trad (openssl! "pkey" "-in" (peer-files "ec pkcs8") "-traditional"))
    (is= (string (slurp (peer-files "ec pkcs8"))) (crypto/convert-key trad :pem) "traditional PEM in, PKCS#8 PEM out"))

  # Signatures: what openssl signs verifies here, and the other way round.
  (def sign-cases
    [["ed25519" []] ["ed448" []] ["ec pkcs8" ["-digest" "sha256"]] ["secp256k1" ["-digest" "sha256"]]
     ["rsa pkcs8" ["-digest" "sha256"]]])

  (group "signatures interoperate with openssl pkeyutl"
    (each-case sign-cases
      (fn [[name digest]]
        (def key-file (peer-files name))
        (def priv (slurp key-file))
        (def pub (crypto/export-public-key priv))
        (def pub-file (put-file (fresh-name "pub") pub))
        (def peer-sig (openssl! "pkeyutl" "-sign" "-rawin" ;digest "-inkey" key-file "-in" message-file))
        (is (crypto/verify pub message peer-sig) (string name ": openssl's signature verifies"))
        (is (crypto/verify priv message peer-sig) (string name ": with the private key too"))
        (is (not (crypto/verify pub (tampered message 3) peer-sig)) (string name ": changed data"))
        (is (not (crypto/verify pub message (tampered peer-sig 10))) (string name ": changed signature"))
        (def sig (crypto/sign priv message))
        (def sig-file (put-file (fresh-name "sig") sig))
        (def verify-args ["pkeyutl" "-verify" "-rawin" ;digest "-pubin" "-inkey" pub-file "-in" message-file])
        (is= 0 ((openssl ;verify-args "-sigfile" sig-file) :status) (string name ": openssl verifies ours"))
        (def bad-file (put-file (fresh-name "bad") (tampered sig 5)))
        (is (not= 0 ((openssl ;verify-args "-sigfile" bad-file) :status))
            (string name ": openssl refuses a changed one"))))
    (def rsa (slurp (peer-files "rsa pkcs8")))
    (is= (openssl! "pkeyutl" "-sign" "-rawin" "-digest" "sha256" "-inkey" (peer-files "rsa pkcs8")
                   "-in" message-file)
         (crypto/sign rsa message) "RSA PKCS#1 v1.5 signatures are the same bytes")
    (def ed (crypto/generate-key :ed25519))
    (each-case ["" "\0" (string/repeat "x" 100000)]
      (fn [data] (is (crypto/verify ed data (crypto/sign ed data)) (string "length " (length data)))))
    (each-case ["" "short" (string/repeat "\xff" 300)]
      (fn [sig] (is= false (crypto/verify ed message sig) (string "malformed signature of " (length sig))))))

  (def garbage-pem "-----BEGIN PRIVATE KEY-----\nnot base64 at all!\n-----END PRIVATE KEY-----\n")
  (def truncated (string/slice (slurp (peer-files "rsa pkcs8")) 0 200))
  (group "hostile keys raise jsec errors, never crash"
    (each-case [[|(crypto/sign "" "x") "[CRYPTO:PARSE] key is not PEM"]
                [|(crypto/sign garbage-pem "x") "[CRYPTO:PARSE] could not parse private key"]
                [|(crypto/sign truncated "x") "[CRYPTO:PARSE] could not parse private key"]
                [|(crypto/load-key (crypto/export-public-key (slurp (peer-files "ed25519")))) "[CRYPTO:PARSE] could not parse private key"]
                [|(crypto/verify garbage-pem "x" "y") "[CRYPTO:PARSE] could not parse key"]
                [|(crypto/key-info "\x30\x82\xff\xff garbage") "[CRYPTO:PARSE] key is not PEM"]
                [|(crypto/export-public-key garbage-pem) "[CRYPTO:PARSE] could not parse key"]
                [|(crypto/convert-key "\x30\x03\x02\x01\x00" :pem) "[CRYPTO:PARSE] could not parse key"]
                [|(crypto/convert-key "" :pem) "[CRYPTO:PARSE] could not parse key"]
                [|(crypto/convert-cert "\x30\x00" :pem) "[CRYPTO:PARSE] could not parse certificate"]
                [|(crypto/convert-cert garbage-pem :der) "[CRYPTO:PARSE] could not parse certificate"]
                [|(crypto/sign (crypto/generate-key :x25519) "x") "[CRYPTO:PARAM] this key type cannot sign"]
                [|(crypto/sign (crypto/export-public-key (slurp (peer-files "ed25519"))) "x") "[CRYPTO:PARSE] could not parse private key"]
                [|(crypto/sign nil "x") "[CRYPTO:PARAM] key must be a string or a buffer, got nil"]
                [|(crypto/verify (slurp (peer-files "ed25519")) "x" 5) "[CRYPTO:PARAM] signature must be a string or a buffer, got number"]
                [|(crypto/load-key (slurp (peer-files "ed25519")) 5) "[CRYPTO:PARAM] password must be a string or a buffer, got number"]]
      (fn [[f want]] (raises f want want)))
    # Random bytes in a PEM frame, and random bytes alone: errors, whatever they hold.
    (for i 0 50
      (def junk (crypto/random-bytes (+ 1 (* 7 i))))
      (def framed (string "-----BEGIN PRIVATE KEY-----\n" (crypto/base64-encode junk)
                          "\n-----END PRIVATE KEY-----\n"))
      (def [ok1] (protect (crypto/convert-key junk :pem)))
      (def [ok2] (protect (crypto/key-info framed)))
      (is (and (not ok1) (not ok2)) (string "junk " i)))))

(done)
