# jsec/cert: self-signed certificates, parsing and chain checks, with the openssl
# command making and checking certificates on the other side.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/cert)
(import jsec/crypto)

# The scratch directory goes whatever happens below.
(defer (cleanup)
  (defn text-of [pem name] (openssl! "x509" "-in" (put-file name pem) "-noout" "-text"))

  (defn after-eq
    "The part of an openssl output line after the first =, without the newline."
    [line]
    (string/trim (string/slice line (inc (string/find "=" line)))))

  (defn iso-seconds
    "Unix seconds of openssl's iso_8601 date (2027-01-25 11:53:31Z)."
    [text]
    (def [y mo d h mi s] (map scan-number (peg/match '(* (<- 4) "-" (<- 2) "-" (<- 2) " " (<- 2) ":" (<- 2) ":" (<- 2)) text)))
    (os/mktime {:year y :month (dec mo) :month-day (dec d) :hours h :minutes mi :seconds s}))

  (group "self-signed certificates pass openssl's checks"
    (each-case [[nil "sha256WithRSAEncryption" "Public-Key: (2048 bit)"]
                [:ec-p256 "ecdsa-with-SHA256" "NIST CURVE: P-256"]
                [:ec-p384 "ecdsa-with-SHA256" "NIST CURVE: P-384"]
                [:ec-p521 "ecdsa-with-SHA256" "NIST CURVE: P-521"]
                [:ed25519 "ED25519" "ED25519 Public-Key"]]
      (fn [[key-type sig-alg key-text]]
        (def {:cert pem :key key} (cert/generate-self-signed-cert (when key-type {:key-type key-type})))
        # Taken before the openssl runs below, which may be slow on a loaded machine.
        (def made (os/time))
        (def f (put-file (string "self-" key-type ".pem") pem))
        (def text (openssl! "x509" "-in" f "-noout" "-text"))
        (each want ["Subject: C = US, O = Test, CN = localhost" "Issuer: C = US, O = Test, CN = localhost"
                    (string "Signature Algorithm: " sig-alg) key-text
                    "X509v3 Basic Constraints: critical\n                CA:TRUE"
                    "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign"
                    "X509v3 Subject Alternative Name: \n                DNS:localhost\n"
                    "Version: 3 (0x2)"]
          (is (string/find want text) (string key-type ": " want)))
        (is= (string f ": OK\n") (openssl! "verify" "-CAfile" f f) (string key-type ": openssl verify"))
        (is= (openssl! "x509" "-in" f "-noout" "-pubkey") (crypto/export-public-key key)
             (string key-type ": the key is the certificate's"))
        (def info (cert/parse pem))
        (is= 365 (/ (- (info :not-after) (info :not-before)) 86400) (string key-type ": 365 days"))
        (is (<= (math/abs (- (info :not-before) made)) 5) (string key-type ": starts now"))))
    (def a (cert/generate-self-signed-cert {:key-type :ec-p256}))
    (def b (cert/generate-self-signed-cert {:key-type :ec-p256}))
    (is (not= ((cert/parse (a :cert)) :serial) ((cert/parse (b :cert)) :serial))
        "two certificates of the same names have different serials"))

  (group "self-signed :is-ca and :san, as openssl reads them"
    (def leaf (cert/generate-self-signed-cert {:common-name "leaf.test" :key-type :ec-p256 :is-ca false}))
    (def text (text-of (leaf :cert) "not-ca.pem"))
    (is (string/find "X509v3 Basic Constraints: critical\n                CA:FALSE" text) ":is-ca false: CA:FALSE")
    (is (string/find "X509v3 Key Usage: critical\n                Digital Signature\n" text) "a leaf's key usage")
    (is= [false @[:digital-signature]] (let [p (cert/parse (leaf :cert))] [(p :is-ca) (p :key-usage)]) "cert/parse agrees")
    (def rsa-leaf (cert/generate-self-signed-cert {:key-type :rsa :bits 1024 :is-ca false}))
    (is= @[:digital-signature :key-encipherment] ((cert/parse (rsa-leaf :cert)) :key-usage) "RSA: key encipherment too")
    (is ((cert/parse ((cert/generate-self-signed-cert {:key-type :ec-p256 :is-ca true}) :cert)) :is-ca) ":is-ca true")
    (def named (cert/generate-self-signed-cert {:common-name "test" :key-type :ec-p256
                                                :san ["example.com" "*.example.com" "192.168.1.1" "::1"
                                                      "DNS:x.test" "IP:10.0.0.1" "EMAIL:a@b.test" "URI:https://u.test/"]}))
    (is= @["DNS:example.com" "DNS:*.example.com" "IP:192.168.1.1" "IP:::1" "DNS:x.test" "IP:10.0.0.1"
           "EMAIL:a@b.test" "URI:https://u.test/"]
         ((cert/parse (named :cert)) :san) ":san replaces the common name's, bare names read as DNS: or IP:")
    (def f (put-file "named.pem" (named :cert)))
    (each-case [["-checkhost" "www.example.com" "does match"] ["-checkhost" "test" "does NOT match"]
                ["-checkip" "192.168.1.1" "does match"] ["-checkip" "::1" "does match"]]
      (fn [[flag value want]]
        (is (string/find want (openssl! "x509" "-in" f "-noout" flag value)) (string "openssl " flag " " value ": " want))))
    (is= [true] (let [r (cert/verify-chain (named :cert) {:trusted [(named :cert)] :hostname "a.example.com"})] [(r :valid)])
         "verify-chain matches a :san name")
    (is= @[] ((cert/parse ((cert/generate-self-signed-cert {:key-type :ec-p256 :san []}) :cert)) :san) ":san [] is none")
    (def key (crypto/generate-key :ed25519))
    (def from-key (cert/parse (cert/generate-self-signed-from-key key {:is-ca false :san ["k.test"]})))
    (is= [false @["DNS:k.test"]] [(from-key :is-ca) (from-key :san)] "from a key too")
    (each-case [[|(cert/generate-self-signed-cert {:san ["DNS:"]}) "[CERT:PARAM] san entry must be DNS:, IP:, EMAIL: or URI: and a value, got \"DNS:\""]
                [|(cert/generate-self-signed-cert {:san "example.com"}) "[CERT:PARAM] san must be an array of strings such as \"DNS:example.com\", got string"]
                [|(cert/generate-self-signed-cert {:san ["a b.test"]}) "[CERT:PARAM] san entry must be printable ASCII without spaces, got \"a b.test\""]
                [|(cert/generate-self-signed-cert {:is-ca false :bogus 1}) "[CERT:PARAM] jsec/cert: unknown option :bogus"]]
      (fn [[f want]] (raises f want want))))

  (group "self-signed options"
    (def key (crypto/generate-key :ec-p256))
    (each-case [[{:common-name "127.0.0.1"} ["IP:127.0.0.1"] "CN = 127.0.0.1"]
                [{:common-name "::1"} ["IP:::1"] "CN = ::1"]
                [{:common-name "api.example.test" :country "FI" :organization "Acme Oy"}
                 ["DNS:api.example.test"] "C = FI, O = Acme Oy, CN = api.example.test"]
                # A name that reads like configuration adds no names of its own.
                [{:common-name "a.test,DNS:evil.test"} ["DNS:a.test,DNS:evil.test"] "CN = \"a.test,DNS:evil.test\""]]
      (fn [[opts san dn]]
        (def pem (cert/generate-self-signed-from-key key opts))
        (def info (cert/parse pem))
        (is= san (tuple ;(info :san)) (string "san of " (opts :common-name)))
        (is (string/has-suffix? dn ((info :subject) :dn)) (string "dn of " (opts :common-name)))
        (def f (put-file "opts.pem" pem))
        (is (string/find (string "Subject: " ((info :subject) :dn)) (openssl! "x509" "-in" f "-noout" "-text"))
            (string "openssl reads the subject of " (opts :common-name)))))
    (def short (cert/parse (cert/generate-self-signed-from-key key {:days-valid 2})))
    (is= (* 2 86400) (- (short :not-after) (short :not-before)) "days-valid")
    (def rsa (cert/generate-self-signed-cert {:bits 1024 :common-name "small"}))
    (is= {:type :rsa :bits 1024} (table/to-struct ((cert/parse (rsa :cert)) :public-key)) ":bits")
    (each-case [[|(cert/generate-self-signed-cert {:key-type :x25519}) ~(* "[CERT:CONFIG] unknown key type")]
                [|(cert/generate-self-signed-cert {:key-type :dsa}) "[CERT:CONFIG] unknown key algorithm: dsa"]
                [|(cert/generate-self-signed-cert {:days-valid 0}) ~(* "[CERT:PARAM] days-valid must be an integer")]
                [|(cert/generate-self-signed-cert {:key-type :ed25519 :days-valid 3000000}) "[CERT:PARAM] days-valid reaches past the year 9999"]
                [|(cert/generate-self-signed-cert {:common-name ""}) "[CERT:PARAM] common-name must be a non-empty string without NUL bytes"]
                [|(cert/generate-self-signed-cert {:common-name "a\0b"}) "[CERT:PARAM] common-name must be a non-empty string without NUL bytes"]
                [|(cert/generate-self-signed-cert {:country "USA"}) ~(* "[CERT:SSL] could not make certificate: ")]
                [|(cert/generate-self-signed-cert {:comon-name "x"}) "[CERT:PARAM] jsec/cert: unknown option :comon-name"]
                [|(cert/generate-self-signed-from-key key {:key-type :rsa}) "[CERT:PARAM] jsec/cert: unknown option :key-type"]
                [|(cert/generate-self-signed-from-key (crypto/generate-key :x25519)) "[CERT:PARAM] this key type cannot sign a certificate"]
                [|(cert/generate-self-signed-from-key "junk") "[CERT:PARSE] key is not PEM"]]
      (fn [[f want]] (raises f want (string/format "%q" want)))))

  # A chain made by openssl: root -> intermediate -> leaf, and a second root.
  (def ext (put-file "ext.cnf" (string/join
    ["[inter]"
     "basicConstraints = critical,CA:TRUE,pathlen:0"
     "keyUsage = critical,keyCertSign,cRLSign"
     "[leaf]"
     "basicConstraints = CA:FALSE"
     "keyUsage = critical,digitalSignature"
     "extendedKeyUsage = serverAuth"
     "subjectAltName = DNS:leaf.test,IP:127.0.0.1,email:ops@leaf.test,URI:https://leaf.test/x"
     ""] "\n")))
  (defn new-key [name]
    (openssl! "genpkey" "-algorithm" "ec" "-pkeyopt" "ec_paramgen_curve:P-256" "-out" (path (string name ".key"))))
  (defn root [name cn]
    (new-key name)
    (openssl! "req" "-x509" "-key" (path (string name ".key")) "-subj" cn "-days" "30"
              "-out" (path (string name ".pem"))))
  (defn issue [name cn issuer serial section]
    (new-key name)
    (openssl! "req" "-new" "-key" (path (string name ".key")) "-subj" cn "-out" (path (string name ".csr")))
    (openssl! "x509" "-req" "-in" (path (string name ".csr")) "-CA" (path (string issuer ".pem"))
              "-CAkey" (path (string issuer ".key")) "-set_serial" serial "-days" "30"
              "-extfile" ext "-extensions" section "-out" (path (string name ".pem"))))
  (root "root" "/C=FI/ST=Uusimaa/L=Espoo/O=Acme Oy/OU=Ops/CN=Test Root/emailAddress=ca@acme.test")
  (root "other" "/CN=Other Root")
  (issue "inter" "/CN=Test Intermediate" "root" "2" "inter")
  (issue "leaf" "/CN=leaf.test" "inter" "0x0123456789abcdef01" "leaf")
  (def pem (tabseq [n :in ["root" "other" "inter" "leaf"]] n (string (slurp (path (string n ".pem"))))))

  (group "parse agrees with openssl x509"
    (each-case ["root" "leaf"]
      (fn [name]
        (def f (path (string name ".pem")))
        (def info (cert/parse (pem name)))
        (is= (after-eq (openssl! "x509" "-in" f "-noout" "-subject")) ((info :subject) :dn) (string name " subject"))
        (is= (after-eq (openssl! "x509" "-in" f "-noout" "-issuer")) ((info :issuer) :dn) (string name " issuer"))
        (is= (after-eq (openssl! "x509" "-in" f "-noout" "-serial")) (info :serial) (string name " serial"))
        (def [nb na] (string/split "\n" (openssl! "x509" "-in" f "-noout" "-dates" "-dateopt" "iso_8601")))
        (is= (iso-seconds (after-eq nb)) (info :not-before) (string name " not-before"))
        (is= (iso-seconds (after-eq na)) (info :not-after) (string name " not-after"))
        (each-case [[:sha256 "-sha256" :fingerprint-sha256] [:sha1 "-sha1" :fingerprint-sha1]
                    [:sha384 "-sha384" nil] [:sha512 "-sha512" nil]]
          (fn [[alg flag key]]
            (def want (after-eq (openssl! "x509" "-in" f "-noout" "-fingerprint" flag)))
            (is= want (cert/fingerprint (pem name) alg) (string name " fingerprint " alg))
            (when key (is= want (info key) (string name " " key)))))
        (is= (cert/fingerprint (pem name)) (cert/fingerprint (crypto/convert-cert (pem name) :der))
             (string name " DER input"))
        (is= (pem name) (info :pem) (string name " :pem"))))
    (def root (cert/parse (pem "root")))
    (is= {:cn "Test Root" :o "Acme Oy" :ou "Ops" :c "FI" :st "Uusimaa" :l "Espoo" :email "ca@acme.test"
          :dn "C = FI, ST = Uusimaa, L = Espoo, O = Acme Oy, OU = Ops, CN = Test Root, emailAddress = ca@acme.test"}
         (table/to-struct (root :subject)) "root subject fields")
    (is= true (root :is-ca) "root is a CA")
    (is= 3 (root :version) "version")
    (def inter (cert/parse (pem "inter")))
    (is= 0 (inter :path-length) "path length")
    (is= nil (root :path-length) "no path length")
    (is= [:key-cert-sign :crl-sign] (tuple ;(inter :key-usage)) "intermediate key usage")
    (def leaf (cert/parse (pem "leaf")))
    (is= "0123456789ABCDEF01" (leaf :serial) "long serial")
    (is= false (leaf :is-ca) "leaf is no CA")
    (is= ["DNS:leaf.test" "IP:127.0.0.1" "EMAIL:ops@leaf.test" "URI:https://leaf.test/x"]
         (tuple ;(leaf :san)) "subject alternative names")
    (is= [:digital-signature] (tuple ;(leaf :key-usage)) "key usage")
    (is= [:server-auth] (tuple ;(leaf :ext-key-usage)) "extended key usage")
    (is= {:type :ec :bits 256 :curve :p-256} (table/to-struct (leaf :public-key)) "public key")
    (is= "ecdsa-with-SHA256" (leaf :signature-algorithm) "signature algorithm")
    (is= {:cn "Test Intermediate" :dn "CN = Test Intermediate"} (table/to-struct (leaf :issuer)) "issuer"))

  (group "verify-signature"
    (is= true (cert/verify-signature (pem "leaf") (pem "inter")) "leaf by intermediate")
    (is= true (cert/verify-signature (pem "root") (pem "root")) "root by itself")
    (is= false (cert/verify-signature (pem "leaf") (pem "root")) "leaf not by root")
    (is= false (cert/verify-signature (pem "inter") (pem "other")) "not by the other root"))

  (group "verify-chain and build-chain"
    (def good {:chain (pem "inter") :trusted (pem "root")})
    (def r (cert/verify-chain (pem "leaf") good))
    (is= true (r :valid) "good chain")
    (is= [(pem "leaf") (pem "inter") (pem "root")] (tuple ;(r :chain)) "chain leaf first")
    (is= (tuple ;(r :chain)) (tuple ;(cert/build-chain (pem "leaf") [(pem "inter")] [(pem "root")])) "build-chain")
    (is= nil (cert/build-chain (pem "leaf") [(pem "inter")] [(pem "other")]) "build-chain without a path")
    (is= true ((cert/verify-chain (pem "leaf") {:chain [(pem "other") (pem "inter")]
                                                :trusted (string (pem "other") (pem "root"))}) :valid)
         "arrays and PEM bundles")
    (defn refused [opts]
      (def r (cert/verify-chain (pem "leaf") opts))
      [(r :valid) (r :error) (r :depth)])
    (each-case [[{:trusted (pem "root")} "unable to get local issuer certificate" 0]
                [{:chain (pem "inter") :trusted (pem "other")} "unable to get local issuer certificate" 1]
                [{:trusted (pem "inter")} "unable to get issuer certificate" 1]
                [(merge good {:hostname "other.test"}) "hostname mismatch" 0]
                [(merge good {:hostname "127.0.0.2"}) "IP address mismatch" 0]
                [(merge good {:purpose :client-auth}) "unsuitable certificate purpose" 0]
                [(merge good {:purpose :code-signing}) "unsuitable certificate purpose" 0]
                [(merge good {:time 86400}) "certificate is not yet valid" 2]
                [(merge good {:time (+ (os/time) (* 400 86400))}) "certificate has expired" 2]
                [(merge good {:check-crl true}) "unable to get certificate CRL" 0]]
      (fn [[opts err depth]] (is= [false err depth] (refused opts) err)))
    (each-case [{:hostname "leaf.test"} {:hostname "LEAF.test"} {:hostname "127.0.0.1"} {:purpose :server-auth}
                {:purpose :any} {:time (+ (os/time) 86400)}]
      (fn [opts] (is= true ((cert/verify-chain (pem "leaf") (merge good opts)) :valid) (string/format "%q" opts))))
    # A name in the subject's CN alone is not the host's name: only subjectAltName counts.
    (def cn-key (path "cn-only-key.pem"))
    (def cn-cert (path "cn-only.pem"))
    (openssl! "req" "-x509" "-newkey" "ec" "-pkeyopt" "ec_paramgen_curve:P-256" "-nodes"
              "-keyout" cn-key "-out" cn-cert "-days" "2" "-subj" "/CN=cn-only.test")
    (def cn-pem (slurp cn-cert))
    (is= true ((cert/verify-chain cn-pem {:trusted cn-pem}) :valid) "the CN-only certificate is sound")
    (is= [false "hostname mismatch"]
         (let [r (cert/verify-chain cn-pem {:trusted cn-pem :hostname "cn-only.test"})] [(r :valid) (r :error)])
         "a host name only in the CN is refused")
    # The system store knows none of these roots.
    (is= false ((cert/verify-chain (pem "leaf") {:chain (pem "inter")}) :valid) "system store")
    (def dir (path "hashed"))
    (os/mkdir dir)
    (spit (string dir "/root.pem") (pem "root"))
    (openssl! "rehash" dir)
    (is= true ((cert/verify-chain (pem "leaf") {:chain (pem "inter") :trusted-dir dir}) :valid) "trusted-dir"))

  (group "revocation lists"
    (def db (put-file "index.txt" ""))
    (def cnf (put-file "ca.cnf" (string "[ca]\ndefault_ca = d\n[d]\ndatabase = " db "\ncrlnumber = "
                                        (put-file "crlnumber" "01\n")
                                        "\ndefault_md = sha256\ndefault_crl_days = 30\n")))
    (def ca-args ["-config" cnf "-keyfile" (path "inter.key") "-cert" (path "inter.pem")])
    (def clean-crl (openssl! "ca" "-gencrl" ;ca-args))
    (openssl! "ca" "-revoke" (path "leaf.pem") ;ca-args)
    (def revoked-crl (openssl! "ca" "-gencrl" ;ca-args))
    (def base {:chain (pem "inter") :trusted (pem "root")})
    (is= true ((cert/verify-chain (pem "leaf") (merge base {:crl clean-crl})) :valid) "not revoked")
    (def r (cert/verify-chain (pem "leaf") (merge base {:crl revoked-crl})))
    (is= [false "certificate revoked" 0] [(r :valid) (r :error) (r :depth)] "revoked: a CRL is checked when given")
    (is= true ((cert/verify-chain (pem "leaf") (merge base {:crl revoked-crl :check-crl false})) :valid)
         "an explicit :check-crl false")
    (raises |(cert/verify-chain (pem "leaf") (merge base {:crl "junk"})) "[CERT:PARSE] could not parse CRL"))

  (group "hostile input raises jsec errors, never crashes"
    (def garbage "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
    (each-case [[|(cert/parse "") "[CERT:PARSE] could not parse certificate"]
                [|(cert/parse garbage) "[CERT:PARSE] could not parse certificate"]
                [|(cert/parse (string/slice (pem "leaf") 0 300)) "[CERT:PARSE] could not parse certificate"]
                [|(cert/parse "\x30\x82\x7f\xff\x30") "[CERT:PARSE] could not parse certificate"]
                [|(cert/parse 42) "[CERT:PARAM] certificate must be a string or a buffer, got number"]
                [|(cert/fingerprint (pem "leaf") :md5) "[CERT:CONFIG] unknown fingerprint algorithm: :md5"]
                [|(cert/fingerprint (pem "leaf") "sha256") "[CERT:PARAM] algorithm must be a keyword, got string"]
                [|(cert/verify-signature (pem "leaf") garbage) "[CERT:PARSE] could not parse certificate"]
                [|(cert/verify-chain garbage) "[CERT:PARSE] could not parse certificate"]
                [|(cert/verify-chain (pem "leaf") {:trusted 5}) "[CERT:PARAM] trusted must be a PEM string or an array of them, got number"]
                [|(cert/verify-chain (pem "leaf") {:trusted [(pem "root") 5]}) "[CERT:PARAM] trusted must hold only strings or buffers, got number"]
                [|(cert/verify-chain (pem "leaf") {:trusted garbage}) "[CERT:PARSE] could not parse certificate in trusted"]
                [|(cert/verify-chain (pem "leaf") {:chain ""}) "[CERT:PARSE] could not parse certificate in chain"]
                [|(cert/verify-chain (pem "leaf") {:purpose :nope}) "[CERT:CONFIG] unknown purpose: :nope"]
                [|(cert/verify-chain (pem "leaf") {:time "now"}) "[CERT:PARAM] time must be Unix seconds, got \"now\""]
                [|(cert/verify-chain (pem "leaf") {:time -1}) "[CERT:PARAM] time must be Unix seconds, got -1"]
                [|(cert/verify-chain (pem "leaf") {:hostname ""}) "[CERT:PARAM] hostname must be a non-empty string without NUL bytes"]
                [|(cert/verify-chain (pem "leaf") {:hostname "leaf.test\0.evil"}) "[CERT:PARAM] hostname must be a non-empty string without NUL bytes"]
                [|(cert/build-chain (pem "leaf") 5 nil) "[CERT:PARAM] intermediates must be a PEM string or an array of them, got number"]]
      (fn [[f want]] (raises f want want)))
    (def der (crypto/convert-cert (pem "leaf") :der))
    (for i 0 (length der)
      (def cut (string/slice der 0 i))
      (def [ok] (protect (cert/parse cut)))
      (unless (not ok) (is false (string "truncated DER of " i " bytes parsed"))))
    (for i 0 60
      (def junk (string "-----BEGIN CERTIFICATE-----\n" (crypto/base64-encode (crypto/random-bytes (+ 3 (* 11 i))))
                        "\n-----END CERTIFICATE-----\n"))
      (is (not (first (protect (cert/parse junk)))) (string "junk " i)))))

(done)
