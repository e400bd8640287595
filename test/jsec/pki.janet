# jsec/crypto: certificate requests, CMS, PKCS#12 and EC point arithmetic, each
# read and written by the openssl command as well.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/crypto)
(import jsec/cert)

(defn unhex [s]
  (def b @"")
  (loop [i :range [0 (length s) 2]]
    (buffer/push-byte b (scan-number (string/slice s i (+ i 2)) 16)))
  (string b))

(defer (cleanup)
  (def signer (cert/generate-self-signed-cert {:common-name "signer" :key-type :ec-p256}))
  (def signer-cert (put-file "signer.pem" (signer :cert)))
  (def signer-key (put-file "signer-key.pem" (signer :key)))
  (def other (cert/generate-self-signed-cert {:common-name "other" :key-type :ec-p256}))
  (def content (string "signed content\0\xff\r\n"))
  (def content-file (put-file "content.bin" content))

  (group "certificate requests pass openssl req -verify"
    (each-case [:rsa :ec-p256 :ed25519]
      (fn [alg]
        (def key (crypto/generate-key alg))
        (def csr (crypto/generate-csr key {:common-name "example.com" :country "FI" :state "Uusimaa"
                                           :locality "Espoo" :organization "Ex Oy"
                                           :organizational-unit "Ops" :email "ops@example.com"
                                           :san ["DNS:example.com" "IP:127.0.0.1" "IP:::1"
                                                 "EMAIL:ops@example.com" "URI:https://example.com/"]}))
        (def f (put-file "req.pem" csr))
        (def r (openssl "req" "-in" f "-verify" "-noout" "-text"))
        (is= 0 (r :status) (string alg " verifies"))
        (is (string/find "Certificate request self-signature verify OK" (r :err)) (string alg " says OK"))
        (each [part] [["C = FI, ST = Uusimaa, L = Espoo, O = Ex Oy, OU = Ops, CN = example.com, emailAddress = ops@example.com"]
                      ["DNS:example.com, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, email:ops@example.com, URI:https://example.com/"]]
          (is (string/find part (r :out)) (string alg ": " part)))
        (def parsed (crypto/parse-csr csr))
        (is= "example.com" (get-in parsed [:subject :cn]) (string alg " parse: cn"))
        (is= (get (crypto/key-info key) :type) (parsed :key-type) (string alg " parse: key type"))
        (is (parsed :signature-valid) (string alg " parse: signature")))))

  (group "requests: digest, openssl's own, tampering"
    (def key (crypto/generate-key :rsa))
    (def key-file (put-file "rsa.pem" key))
    (def csr (crypto/generate-csr key {:common-name "x" :digest :sha384}))
    (is (string/find "sha384WithRSAEncryption"
                     (openssl! "req" "-in" (put-file "r384.pem" csr) "-noout" "-text")) "digest used")
    (def theirs (openssl! "req" "-new" "-key" key-file "-subj" "/CN=theirs/O=Peer" "-outform" "DER"))
    (def p (crypto/parse-csr theirs))
    (is= {:cn "theirs" :o "Peer" :dn "CN = theirs, O = Peer"} (freeze (p :subject)) "openssl's DER request")
    (is= [:rsa 2048 true] [(p :key-type) (p :key-bits) (p :signature-valid)] "its key and signature")
    # Change one byte inside the subject: the signature no longer holds.
    (def der (buffer theirs))
    (def at (string/find "theirs" der))
    (put der at (chr "T"))
    (is= false ((crypto/parse-csr der) :signature-valid) "tampered subject"))

  (group "request arguments are checked"
    (def key (crypto/generate-key :ec-p256))
    (each-case [[|(crypto/generate-csr key {:san ["DNS:a,IP:1.2.3.4" "x"]}) "[CRYPTO:PARAM] san entry must be DNS:, IP:, EMAIL: or URI: and a value, got \"x\""]
                [|(crypto/generate-csr key {:san ["IP:999.1.1.1"]}) "[CRYPTO:PARAM] san entry is not an IP address: \"IP:999.1.1.1\""]
                [|(crypto/generate-csr key {:san ["DNS:caf\xc3\xa9.example"]}) "[CRYPTO:PARAM] san entry must be printable ASCII without spaces, got \"DNS:caf\\xC3\\xA9.example\""]
                [|(crypto/generate-csr key {:san ["DNS:a b"]}) "[CRYPTO:PARAM] san entry must be printable ASCII without spaces, got \"DNS:a b\""]
                [|(crypto/generate-csr key {:san "DNS:a"}) "[CRYPTO:PARAM] san must be an array of strings such as \"DNS:example.com\", got string"]
                [|(crypto/generate-csr key {:common-name "a\0b"}) "[CRYPTO:PARAM] common-name must be a non-empty string without NUL bytes"]
                [|(crypto/generate-csr key {:cn "a"}) "[CRYPTO:PARAM] jsec/crypto: unknown option :cn"]
                [|(crypto/generate-csr key {:digest :nope}) "[CRYPTO:CONFIG] unknown digest algorithm: nope"]
                [|(crypto/parse-csr "junk") "[CRYPTO:PARSE] could not parse certificate request"]]
      (fn [[f want]] (raises f want want)))
    # A comma in a DNS name stays inside that one name.
    (def csr (crypto/generate-csr key {:san ["DNS:a,IP:1.2.3.4"]}))
    (def text (openssl! "req" "-in" (put-file "comma.pem" csr) "-noout" "-text"))
    (is (and (string/find "DNS:a,IP:1.2.3.4" text) (not (string/find "IP Address" text)))
        "no name smuggled in"))

  (group "CMS signatures: talvo signs, openssl cms -verify checks"
    (def der (crypto/cms-sign (signer :cert) (signer :key) content))
    (def f (put-file "signed.der" der))
    (is= content (openssl! "cms" "-verify" "-binary" "-inform" "DER" "-in" f "-CAfile" signer-cert)
         "attached")
    (def detached (crypto/cms-sign (signer :cert) (signer :key) content {:detached true}))
    (is= 0 ((openssl "cms" "-verify" "-binary" "-inform" "DER" "-in" (put-file "det.der" detached)
                     "-content" content-file "-CAfile" signer-cert "-out" "/dev/null") :status)
         "detached")
    (is (< (length detached) (+ (length der) 0)) "detached leaves the content out")
    (def r (openssl "cms" "-verify" "-binary" "-inform" "DER" "-in" f "-CAfile"
                    (put-file "other.pem" (other :cert)) "-out" "/dev/null"))
    (is (not= 0 (r :status)) "openssl refuses it under another anchor")
    (raises |(crypto/cms-sign (signer :cert) (other :key) content)
            "[CRYPTO:PARAM] private key does not match the certificate" "mismatched key"))

  (group "CMS signatures: openssl signs, talvo checks"
    (def theirs (openssl! "cms" "-sign" "-binary" "-in" content-file "-signer" signer-cert
                          "-inkey" signer-key "-outform" "DER" "-nodetach"))
    (def ok (crypto/cms-verify theirs (signer :cert)))
    (is= [true content] [(ok :valid) (ok :content)] "valid, with the content")
    (is= [(signer :cert)] (tuple ;(ok :signers)) "signer")
    (def mine (crypto/cms-sign (signer :cert) (signer :key) content))
    (is (get (crypto/cms-verify mine [(other :cert) (signer :cert)]) :valid) "anchor in an array")
    (def bad (crypto/cms-verify theirs (other :cert)))
    (is= [false nil] [(bad :valid) (bad :content)] "untrusted signer: not valid, no content")
    (is (string? (bad :error)) "with a reason")
    (is= false (get (crypto/cms-verify theirs) :valid) "not in the system store either")
    (def det (openssl! "cms" "-sign" "-binary" "-in" content-file "-signer" signer-cert
                       "-inkey" signer-key "-outform" "DER"))
    (is (get (crypto/cms-verify det (signer :cert) content) :valid) "detached with its content")
    (is= false (get (crypto/cms-verify det (signer :cert) (string content "!")) :valid)
         "detached with other content")
    (def tampered (buffer mine))
    (def at (string/find "signed content" tampered))
    (put tampered at (chr "S"))
    (is= false (get (crypto/cms-verify tampered (signer :cert)) :valid) "changed content")
    (raises |(crypto/cms-verify "not cms") "[CRYPTO:PARSE] could not parse CMS data"))

  (group "CMS encryption both ways"
    (def rsa (cert/generate-self-signed-cert {:common-name "recipient"}))
    (def rsa-cert (put-file "rcpt.pem" (rsa :cert)))
    (def rsa-key (put-file "rcpt-key.pem" (rsa :key)))
    (each-case [nil :aes-128-cbc :aes-192-cbc :3des]
      (fn [cipher]
        (def der (crypto/cms-encrypt content (rsa :cert) (if cipher {:cipher cipher})))
        (is= content (openssl! "cms" "-decrypt" "-binary" "-inform" "DER" "-in" (put-file "env.der" der)
                               "-recip" rsa-cert "-inkey" rsa-key)
             (string "openssl opens ours, " (or cipher "default")))))
    (def theirs (openssl! "cms" "-encrypt" "-binary" "-aes256" "-in" content-file "-outform" "DER" rsa-cert))
    (is= content (crypto/cms-decrypt theirs (rsa :cert) (rsa :key)) "we open openssl's")
    (def two (crypto/cms-encrypt content [(rsa :cert) (signer :cert)]))
    (is= content (crypto/cms-decrypt two (signer :cert) (signer :key)) "second of two recipients (EC)")
    (def third (cert/generate-self-signed-cert {:common-name "third"}))
    (raises |(crypto/cms-decrypt two (third :cert) (third :key))
            ~(* "[CRYPTO:SSL] CMS decryption failed") "not a recipient"))

  (group "certificates-only CMS"
    (def der (crypto/cms-certs-only (string (signer :cert) (other :cert))))
    # A SET OF in DER is sorted by encoding, so the order is not kept.
    (is= (sorted [(signer :cert) (other :cert)]) (sorted (crypto/cms-get-certs der)) "both back")
    (def printed (openssl! "pkcs7" "-print_certs" "-inform" "DER" "-in" (put-file "certs.der" der)))
    (is (and (string/find "CN = signer\n" printed) (string/find "CN = other\n" printed))
        "openssl reads them")
    (def theirs (openssl! "crl2pkcs7" "-nocrl" "-certfile" signer-cert "-outform" "DER"))
    (is= [(signer :cert)] (tuple ;(crypto/cms-get-certs theirs)) "openssl's PKCS#7 bundle")
    (is= @[] (crypto/cms-get-certs (crypto/cms-encrypt "x" (signer :cert))) "enveloped data has none"))

  (group "PKCS#12 both ways"
    (def root (cert/generate-self-signed-cert {:common-name "chain root" :key-type :ec-p256}))
    (def p12 (crypto/create-pkcs12 (signer :cert) (signer :key)
                                   {:password "pw ä" :chain [(root :cert)] :friendly-name "my key"}))
    (def f (put-file "bundle.p12" p12))
    (def info (openssl "pkcs12" "-info" "-in" f "-passin" "pass:pw ä" "-nodes"))
    (is= 0 (info :status) "openssl pkcs12 -info opens it")
    (is (string/find "friendlyName: my key" (info :out)) "friendly name")
    (is (string/find "O = Test, CN = chain root" (info :out)) "chain")
    (is (string/find "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC" (info :err)) "modern encryption")
    (is (not= 0 ((openssl "pkcs12" "-info" "-in" f "-passin" "pass:wrong" "-nodes") :status))
        "openssl refuses a wrong password")
    (def back (crypto/parse-pkcs12 p12 "pw ä"))
    (is= [(signer :cert) "my key" [(root :cert)]] [(back :cert) (back :friendly-name) (tuple ;(back :chain))]
         "talvo reads its own")
    (is= (crypto/export-public-key (signer :key)) (crypto/export-public-key (back :key)) "the key")
    (def theirs (openssl! "pkcs12" "-export" "-in" signer-cert "-inkey" signer-key
                          "-name" "from openssl" "-passout" "pass:secret"))
    (def t (crypto/parse-pkcs12 theirs "secret"))
    (is= [(signer :cert) "from openssl" @[]] [(t :cert) (t :friendly-name) (t :chain)] "openssl's")
    (each-case [[|(crypto/parse-pkcs12 theirs "wrong") "[CRYPTO:PARAM] could not open PKCS#12: wrong password"]
                [|(crypto/parse-pkcs12 "junk" "x") "[CRYPTO:PARSE] could not parse PKCS#12"]
                [|(crypto/create-pkcs12 (signer :cert) (signer :key) {}) "[CRYPTO:PARAM] create-pkcs12 needs a non-empty :password"]
                [|(crypto/create-pkcs12 (signer :cert) (other :key) {:password "p"}) "[CRYPTO:PARAM] private key does not match the certificate"]]
      (fn [[f want]] (raises f want want))))

  (group "EC points"
    (def gx "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296")
    (def gy "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
    (def g (crypto/ec-point-mul :p-256 "\x01"))
    (is= [gx gy] [(hex (g :x)) (hex (g :y))] "1 times the generator of P-256")
    (is= g (crypto/ec-point-mul :prime256v1 "\x01") "OpenSSL curve names")
    (is= (crypto/ec-point-mul :p-256 "\x02") (crypto/ec-point-add :p-256 g g) "G + G = 2G")
    (each-case [:p-256 :p-384 :p-521 :secp256k1]
      (fn [curve]
        (def a (crypto/ec-generate-scalar curve))
        (def b (crypto/ec-generate-scalar curve))
        (is= (crypto/ec-point-mul curve a (crypto/ec-point-mul curve b))
             (crypto/ec-point-mul curve b (crypto/ec-point-mul curve a)) (string curve " a(bG) = b(aG)"))
        (def p (crypto/ec-point-mul curve a))
        (def full (crypto/ec-point-to-bytes curve p))
        (def short (crypto/ec-point-to-bytes curve p {:compressed true}))
        (is= [4 (+ 1 (* 2 (length (p :x))))] [(full 0) (length full)] (string curve " uncompressed"))
        (is= (+ 1 (length (p :x))) (length short) (string curve " compressed"))
        (is= p (crypto/ec-point-from-bytes curve full) (string curve " from uncompressed"))
        (is= p (crypto/ec-point-from-bytes curve short) (string curve " from compressed"))))
    # The public point of a key openssl made is its scalar times the generator.
    (def key-file (path "ec.pem"))
    (openssl! "genpkey" "-algorithm" "EC" "-pkeyopt" "ec_paramgen_curve:P-256" "-out" key-file)
    (def text (openssl! "pkey" "-in" key-file "-noout" "-text"))
    (def [priv pub] (peg/match ~{:hex (/ (% (some (+ (* (<- (2 :h)) (? ":")) (some :s)))) ,unhex)
                                 :main (* (thru "priv:") (some :s) :hex (thru "pub:") (some :s) :hex)}
                               text))
    (is= pub (crypto/ec-point-to-bytes :p-256 (crypto/ec-point-mul :p-256 priv)) "openssl's key pair")
    (def off {:x (g :x) :y (string (slice (g :y) 0 31) (string/from-bytes (bxor 1 (last (g :y)))))})
    (each-case [[|(crypto/ec-point-mul :p-256 "\x02" off) "[CRYPTO:PARAM] point is not on the curve"]
                [|(crypto/ec-point-add :p-256 g off) "[CRYPTO:PARAM] point is not on the curve"]
                [|(crypto/ec-point-from-bytes :p-256 (string "\x04" (g :x) (g :x))) "[CRYPTO:PARAM] bytes are not a point on the curve"]
                [|(crypto/ec-point-from-bytes :p-256 "\0") "[CRYPTO:PARAM] the point at infinity has no coordinates"]
                [|(crypto/ec-point-mul :p-256 "\0") "[CRYPTO:PARAM] the point at infinity has no coordinates"]
                [|(crypto/ec-point-mul :p-256 (unhex "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")) "[CRYPTO:PARAM] the point at infinity has no coordinates"]
                [|(crypto/ec-point-mul :p-255 "\x01") "[CRYPTO:CONFIG] unknown curve: :p-255"]
                [|(crypto/ec-point-mul :p-256 "\x01" {:x "1"}) "[CRYPTO:PARAM] point must have :y as bytes"]]
      (fn [[f want]] (raises f want want)))))

(done)
