# jsec/ca: a CA, its intermediates and the certificates, CRLs and OCSP responses
# it makes, each checked by the openssl command.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/ca)
(import jsec/cert)
(import jsec/crypto)

(defn verify
  "Runs openssl verify; returns [status output]."
  [& args]
  (def r (openssl "verify" ;args))
  [(r :status) (string (r :out) (r :err))])

(defer (cleanup)
  (def root (ca/generate {:common-name "Talvo Root" :organization "Talvo" :key-type :ec-p256
                          :track-issued true}))
  (def inter (ca/generate-intermediate root {:key-type :ec-p256 :serial 100}))
  (def root-file (put-file "root.pem" (ca/get-cert root)))
  (def inter-file (put-file "inter.pem" (ca/get-cert inter)))
  (def chain-file (put-file "chain.pem" (string (ca/get-cert inter) (ca/get-cert root))))
  (def leaf (ca/issue inter {:common-name "127.0.0.1" :key-type :ec-p256}))
  (def leaf-file (put-file "leaf.pem" (leaf :cert)))

  (group "a root, an intermediate and a leaf that openssl verify accepts"
    (def [status out] (verify "-CAfile" root-file "-untrusted" inter-file "-purpose" "sslserver" leaf-file))
    (is= 0 status out)
    (def r (cert/parse (ca/get-cert root)))
    (def i (cert/parse (ca/get-cert inter)))
    (def l (cert/parse (leaf :cert)))
    (is= ["Talvo Root" "Talvo" true nil] [(get-in r [:subject :cn]) (get-in r [:subject :o]) (r :is-ca) (r :path-length)] "root")
    (is= ["Intermediate CA" "Talvo Root" true 0 "01"]
         [(get-in i [:subject :cn]) (get-in i [:issuer :cn]) (i :is-ca) (i :path-length) (i :serial)] "intermediate")
    (is= [false @["IP:127.0.0.1"] "64" @[:server-auth :client-auth] @[:digital-signature]]
         [(l :is-ca) (l :san) (l :serial) (l :ext-key-usage) (l :key-usage)] "leaf")
    (is= (crypto/export-public-key (leaf :key)) (openssl! "x509" "-in" leaf-file "-noout" "-pubkey") "leaf key")
    # An intermediate with path length 0 may not issue CAs below it.
    (raises |(ca/generate-intermediate inter {:key-type :ec-p256})
            "[CA:PARAM] the parent CA's path length allows no intermediate below it")
    (def mid (ca/generate-intermediate root {:common-name "Mid" :key-type :ec-p256 :path-length 1}))
    (def sub (ca/generate-intermediate mid {:common-name "Sub CA" :key-type :ec-p256}))
    (def sub-leaf (ca/issue sub {:key-type :ec-p256}))
    (def [status3 out3] (verify "-CAfile" root-file "-untrusted"
                                (put-file "mid.pem" (string (ca/get-cert sub) (ca/get-cert mid)))
                                (put-file "mid-leaf.pem" (sub-leaf :cert))))
    (is= 0 status3 (string "two intermediates under path length 1: " out3)))

  (group "serials and tracking"
    (is= [(int/s64 3) (int/s64 101)] [(ca/get-serial root) (:get-serial inter)] "next serials, as int/s64")
    (is (ca/is-tracking root) "root tracks")
    (is (not (:is-tracking inter)) "intermediate does not")
    (is= nil (ca/get-issued inter) "nothing kept: nil")
    (is= @["01" "02"] (map |((cert/parse $) :serial) (ca/get-issued root))
         "the intermediates are recorded, as PEM texts")
    (is= (ca/get-cert inter) (get (ca/get-issued root) 0) "with its certificate")
    (ca/set-serial inter 5000)
    (is= "1388" ((cert/parse ((ca/issue inter {:key-type :ec-p256}) :cert)) :serial) "set-serial")
    (is= (int/s64 5001) (ca/get-serial inter) "counts on")
    (each-case [[|(ca/set-serial inter 0) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got 0"]
                [|(ca/set-serial inter 1.5) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got 1.5"]
                [|(ca/generate {:bogus 1}) "[CA:PARAM] jsec/ca: unknown option :bogus"]
                [|(ca/issue inter {:san ["DNS:"]}) "[CA:PARAM] san entry must be DNS:, IP:, EMAIL: or URI: and a value, got \"DNS:\""]
                [|(ca/issue inter {:ext-key-usage [:flying]}) "[CA:PARAM] unknown extended key usage: :flying"]
                [|(ca/get-cert "ca") "[CA:PARAM] expected a jsec/ca, got string"]]
      (fn [[f want]] (raises f want want))))

  (group "signing requests"
    (def key-file (path "req-key.pem"))
    (openssl! "genpkey" "-algorithm" "EC" "-pkeyopt" "ec_paramgen_curve:P-256" "-out" key-file)
    # The request asks to be a CA; the CA decides otherwise.
    (def csr (openssl! "req" "-new" "-key" key-file "-subj" "/CN=svc.example/O=Svc"
                       "-addext" "subjectAltName=DNS:svc.example,IP:127.0.0.1"
                       "-addext" "basicConstraints=critical,CA:TRUE"
                       "-addext" "keyUsage=keyCertSign"))
    (def pem (ca/sign inter csr {:days-valid 30 :ext-key-usage [:server-auth]}))
    (def p (cert/parse pem))
    (is= [{:cn "svc.example" :o "Svc" :dn "CN = svc.example, O = Svc"} false
          @["DNS:svc.example" "IP:127.0.0.1"] @[:server-auth] @[:digital-signature]]
         [(freeze (p :subject)) (p :is-ca) (p :san) (p :ext-key-usage) (p :key-usage)]
         "subject and names kept, CA and key usage not")
    (is (< 29.9 (/ (- (p :not-after) (p :not-before)) 86400) 30.1) "days-valid")
    (def [status out] (verify "-CAfile" root-file "-untrusted" inter-file "-purpose" "sslserver"
                              (put-file "svc.pem" pem)))
    (is= 0 status out)
    (is= @[] ((cert/parse (ca/sign inter csr {:ext-key-usage []})) :ext-key-usage) "no extended key usage")
    (is= @["DNS:other.example"]
         ((cert/parse (:sign-csr inter csr {:san ["DNS:other.example"]})) :san) ":san replaces the request's")
    (def mine (crypto/generate-csr (crypto/generate-key :ed25519) {:common-name "ed"}))
    (is= "ed" (get-in (cert/parse (ca/sign inter mine)) [:subject :cn]) "talvo's own Ed25519 request")
    (def der (buffer (crypto/base64-decode (string/join (slice (string/split "\n" (string/trim csr)) 1 -2)))))
    (put der (string/find "svc.example" der) (chr "S"))
    (raises |(ca/sign inter der) "[CA:VERIFY] the request's signature does not verify" "tampered request")
    (raises |(ca/sign inter "junk") "[CA:PARSE] could not parse certificate request" "junk"))

  (group "a CA over an existing certificate and key"
    (def self (cert/generate-self-signed-cert {:common-name "Own CA" :key-type :ec-p256}))
    (def own (ca/create (self :cert) (self :key) {:serial 7 :track-issued true}))
    (def issued (ca/issue own {:common-name "host.test" :key-type :ed25519}))
    (is= "07" ((cert/parse (issued :cert)) :serial) "first serial")
    (def [status out] (verify "-CAfile" (put-file "own.pem" (self :cert)) (put-file "own-leaf.pem" (issued :cert))))
    (is= 0 status out)
    (def other (cert/generate-self-signed-cert {:key-type :ec-p256}))
    (each-case [[|(ca/create (self :cert) (other :key)) "[CA:PARAM] private key does not match the certificate"]
                [|(ca/create (leaf :cert) (leaf :key)) "[CA:PARAM] certificate is not a CA certificate"]]
      (fn [[f want]] (raises f want want))))

  (group "revocation and CRLs"
    (def keep (ca/issue inter {:common-name "keep" :key-type :ec-p256}))
    (def gone (ca/issue inter {:common-name "gone" :key-type :ec-p256}))
    (def gone-serial ((cert/parse (gone :cert)) :serial))
    (ca/revoke inter gone-serial :key-compromise)
    (:revoke inter 100)
    (:revoke inter 100 :superseded) # a second revocation changes nothing
    (is= @[[(int/s64 (scan-number gone-serial 16)) :key-compromise] [(int/s64 100) :unspecified]]
         (map |[($ :serial) ($ :reason)] (ca/get-revoked inter)) "revocations")
    (def crl (ca/crl inter))
    (def crl-file (put-file "crl.pem" crl))
    (def text (openssl! "crl" "-in" crl-file "-noout" "-text" "-CAfile" inter-file))
    (is (string/find "Key Compromise" text) "reason in the CRL")
    (is (string/find "X509v3 CRL Number: \n                1\n" text) "first CRL number")
    (def [good _] (verify "-crl_check" "-CRLfile" crl-file "-CAfile" chain-file
                          (put-file "keep.pem" (keep :cert))))
    (is= 0 good "an unrevoked certificate passes -crl_check")
    (def [bad out] (verify "-crl_check" "-CRLfile" crl-file "-CAfile" chain-file
                           (put-file "gone.pem" (gone :cert))))
    (is (and (not= 0 bad) (string/find "certificate revoked" out)) "a revoked one fails")
    (is= 0 ((openssl "crl" "-in" crl-file "-noout" "-CAfile" inter-file) :status) "CRL signature verifies")
    (is (string/find "X509v3 CRL Number: \n                2\n"
                     (openssl! "crl" "-in" (put-file "crl2.pem" (:generate-crl inter {:days-valid 2})) "-noout" "-text"))
        "CRL numbers go up")
    (is= false (get (cert/verify-chain (gone :cert) {:chain [(ca/get-cert inter)] :trusted [(ca/get-cert root)]
                                                     :check-crl true :crl [crl (ca/crl root)]}) :valid)
         "cert/verify-chain agrees")
    (each-case [[|(ca/revoke inter "xyz") "[CA:PARAM] serial must be 1 to 40 hex digits, got \"xyz\""]
                [|(ca/revoke inter 3 :bored) "[CA:PARAM] unknown revocation reason: :bored"]]
      (fn [[f want]] (raises f want want))))

  (group "serials are int/s64 wherever they come back, up to 2^63-1"
    (def c (ca/generate {:key-type :ec-p256 :serial 100 :track-issued true}))
    (is= (int/s64 100) (:get-serial c) ":serial 100")
    (is= (int/s64 7) (:get-serial (ca/generate {:key-type :ec-p256 :serial (int/s64 7)})) ":serial as int/s64")
    (is= (int/s64 9) (:get-serial (ca/generate {:key-type :ec-p256 :serial (int/u64 9)})) ":serial as int/u64")
    (:issue c {:key-type :ec-p256})
    (def big (int/s64 "4611686018427387904")) # 2^62, past what a number holds exactly
    (:set-serial c big)
    (def issued (:issue c {:key-type :ec-p256}))
    (def f (put-file "big-serial.pem" (issued :cert)))
    (is= "serial=4000000000000000\n" (openssl! "x509" "-in" f "-noout" "-serial") "openssl reads the serial")
    (is= "4000000000000000" ((cert/parse (issued :cert)) :serial) "cert/parse too")
    (is= (+ big 1) (:get-serial c) "counts on past 2^53")
    (is= @["64" "4000000000000000"] (map |((cert/parse $) :serial) (:get-issued c)) "issued serials")
    (:revoke c big :superseded)
    (:revoke c "4000000000000000" :key-compromise) # the same serial in hex: nothing new
    (:revoke c "0123456789ABCDEF0123" :key-compromise)
    (is= @[big "0123456789ABCDEF0123"] (map |($ :serial) (:get-revoked c))
         "revoked serials: int/s64, hex past 63 bits")
    (is= (int/s64 "4611686018427387905") (- (:get-serial c) 0) "arithmetic on the serial")
    (def crl-text (openssl! "crl" "-in" (put-file "big.crl" (:generate-crl c)) "-noout" "-text"))
    (is (and (string/find "4000000000000000" crl-text) (string/find "0123456789ABCDEF0123" crl-text))
        "the CRL lists both")
    (def req (path "big-req.der"))
    (openssl! "ocsp" "-issuer" (put-file "big-ca.pem" (:get-cert c)) "-cert" f "-reqout" req)
    (is= big (get-in (ca/parse-ocsp-request (slurp req)) [:requests 0 :serial]) "OCSP request serial")
    (:set-serial c (int/s64 "9223372036854775807"))
    (def last-one (:issue c {:key-type :ec-p256}))
    (is= "7FFFFFFFFFFFFFFF" ((cert/parse (last-one :cert)) :serial) "the last serial")
    (raises |(:issue c {:key-type :ec-p256}) "[CA:RESOURCE] the serial numbers are used up")
    (is= (int/u64 "9223372036854775808") (:get-serial c) "past the last")
    (each-case [[|(:set-serial c (int/s64 0)) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got <core/s64 0>"]
                [|(:set-serial c (int/s64 -5)) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got <core/s64 -5>"]
                [|(:set-serial c (int/u64 "9223372036854775808")) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got <core/u64 9223372036854775808>"]
                [|(ca/generate {:serial "12"}) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got \"12\""]
                [|(:revoke c (int/s64 0)) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got <core/s64 0>"]]
      (fn [[f want]] (raises f want want)))
    (is= nil (:get-issued (ca/generate {:key-type :ec-p256 :track-issued false})) "not tracking: nil")
    (is= @[] (:get-issued (ca/generate {:key-type :ec-p256 :track-issued true})) "tracking, nothing yet: empty"))

  (group "the key types and usages upstream scripts name"
    (each-case [[nil {:type :rsa :bits 2048}] [:rsa-2048 {:type :rsa :bits 2048}] [:rsa-3072 {:type :rsa :bits 3072}]
                [:ec {:type :ec :bits 256 :curve :p-256}]]
      (fn [[kt want]]
        (def c (ca/generate {:key-type kt}))
        (def pk ((cert/parse (:get-cert c)) :public-key))
        (eachp [k v] want (is= v (pk k) (string kt " " k)))
        (def leaf ((cert/parse ((:issue c {:key-type kt}) :cert)) :public-key))
        (eachp [k v] want (is= v (leaf k) (string kt " issued " k)))))
    (is= 2048 (get-in (cert/parse ((ca/issue inter {:key-type :rsa-2048 :bits 2048}) :cert)) [:public-key :bits])
         ":bits that agree")
    (raises |(ca/generate {:key-type :rsa-2048 :bits 4096})
            "[CA:PARAM] key-type :rsa-2048 sets the size: leave out bits or give 2048, got 4096")
    (raises |(ca/generate {:key-type :rsa-1024}) "[CA:CONFIG] unknown key algorithm: rsa-1024")
    (each-case [["serverAuth" @[:server-auth] "sslserver" "sslclient"]
                ["clientAuth" @[:client-auth] "sslclient" "sslserver"]
                [" serverAuth , clientAuth " @[:server-auth :client-auth] "sslclient" nil]]
      (fn [[eku want ok-purpose bad-purpose]]
        (def l (ca/issue inter {:common-name "eku.test" :key-type :ec-p256 :extended-key-usage eku}))
        (is= want ((cert/parse (l :cert)) :ext-key-usage) (string eku " in the certificate"))
        (def lf (put-file "eku-leaf.pem" (l :cert)))
        (def [ok out] (verify "-CAfile" root-file "-untrusted" inter-file "-purpose" ok-purpose lf))
        (is= 0 ok (string eku ": openssl verify -purpose " ok-purpose ": " out))
        (when bad-purpose
          (is (not= 0 (first (verify "-CAfile" root-file "-untrusted" inter-file "-purpose" bad-purpose lf)))
              (string eku ": not for " bad-purpose)))))
    (def crit (ca/issue inter {:key-type :ec-p256 :extended-key-usage "critical,codeSigning"
                               :key-usage "digitalSignature,nonRepudiation"}))
    (def text (openssl! "x509" "-in" (put-file "crit.pem" (crit :cert)) "-noout" "-text"))
    (is (string/find "X509v3 Extended Key Usage: critical\n                Code Signing" text) "critical EKU")
    (is= @[:digital-signature :non-repudiation] ((cert/parse (crit :cert)) :key-usage) "key usage as asked")
    (is= @[:code-signing] ((cert/parse ((ca/issue inter {:key-type :ec-p256 :extended-key-usage :codeSigning}) :cert))
                          :ext-key-usage) "a keyword of OpenSSL's name")
    (each-case [[|(ca/issue inter {:extended-key-usage "serverAuth,flying"}) "[CA:PARAM] unknown extended key usage: \"flying\""]
                [|(ca/issue inter {:extended-key-usage "serverAuth" :ext-key-usage [:server-auth]})
                 "[CA:PARAM] give ext-key-usage or extended-key-usage, not both"]
                [|(ca/issue inter {:extended-key-usage 3}) "[CA:PARAM] extended-key-usage must be a string such as \"serverAuth,clientAuth\", got number"]
                [|(ca/issue inter {:key-usage "keyCertSign,signAll"}) "[CA:PARAM] unknown key usage: \"signAll\""]
                [|(ca/issue inter {:key-usage ""}) "[CA:PARAM] key-usage must name at least one usage"]
                [|(ca/issue inter {:basic-constraints "CA:TRUE"}) "[CA:PARAM] jsec/ca: unknown option :basic-constraints"]]
      (fn [[f want]] (raises f want want))))

  (group "ca/sign makes an intermediate when the caller says so, never when the request does"
    (def key-file (path "sub-key.pem"))
    (openssl! "genpkey" "-algorithm" "EC" "-pkeyopt" "ec_paramgen_curve:P-256" "-out" key-file)
    (def plain-csr (openssl! "req" "-new" "-key" key-file "-subj" "/CN=Signed Sub CA"))
    (def mid (ca/generate-intermediate root {:common-name "Mid for sign" :key-type :ec-p256 :path-length 1}))
    (def mid-file (put-file "mid-sign.pem" (ca/get-cert mid)))
    (def sub-pem (ca/sign mid plain-csr {:basic-constraints "critical,CA:TRUE,pathlen:0"
                                         :key-usage "keyCertSign,cRLSign"}))
    (def p (cert/parse sub-pem))
    (is= [true 0 @[:key-cert-sign :crl-sign] @[]] [(p :is-ca) (p :path-length) (p :key-usage) (p :ext-key-usage)]
         "a CA with the caller's constraints and usages, no extended usages")
    (def sub (ca/create sub-pem (slurp key-file)))
    (def sub-leaf (ca/issue sub {:common-name "below.test" :key-type :ec-p256}))
    (def [status out] (verify "-CAfile" root-file "-untrusted" (put-file "sub-chain.pem" (string sub-pem (ca/get-cert mid)))
                              "-purpose" "sslserver" (put-file "sub-leaf.pem" (sub-leaf :cert))))
    (is= 0 status (string "openssl verifies a leaf below it: " out))
    (is= [true nil @[:digital-signature :key-cert-sign :crl-sign]]
         (let [q (cert/parse (ca/sign mid plain-csr {:basic-constraints "CA:TRUE"}))]
           [(q :is-ca) (q :path-length) (q :key-usage)])
         "CA:TRUE alone: no path length, the CA key usages")
    (def asks (openssl! "req" "-new" "-key" key-file "-subj" "/CN=asks"
                        "-addext" "basicConstraints=critical,CA:TRUE,pathlen:5"
                        "-addext" "keyUsage=critical,keyCertSign"
                        "-addext" "extendedKeyUsage=codeSigning"
                        "-addext" "subjectAltName=DNS:asks.test"))
    (def q (cert/parse (ca/sign mid asks)))
    (is= [false @[:digital-signature] @[:server-auth :client-auth] @["DNS:asks.test"]]
         [(q :is-ca) (q :key-usage) (q :ext-key-usage) (q :san)] "what the request asks for is not taken, but its SANs are")
    (def q2 (cert/parse (ca/sign mid asks {:basic-constraints "CA:TRUE,pathlen:0"})))
    (is= [true 0 @["DNS:asks.test"]] [(q2 :is-ca) (q2 :path-length) (q2 :san)] "the caller's constraints, not the request's pathlen 5")
    (is= [false nil] (let [q3 (cert/parse (ca/sign mid asks {:basic-constraints "CA:FALSE"}))] [(q3 :is-ca) (q3 :path-length)])
         "CA:FALSE")
    (raises |(ca/sign sub plain-csr {:basic-constraints "CA:TRUE"})
            "[CA:PARAM] the parent CA's path length allows no intermediate below it" "pathlen 0 above")
    (each-case [["CA:maybe"] ["pathlen:1"] ["CA:TRUE,CA:FALSE"] ["CA:TRUE,pathlen:x"] ["CA:TRUE,pathlen:101"] ["CA:TRUE,keyid"]]
      (fn [[bc]]
        (raises |(ca/sign mid plain-csr {:basic-constraints bc})
                (string "[CA:PARAM] basic-constraints must be \"CA:TRUE\" or \"CA:FALSE\", with \"pathlen:N\" (0 to 100) and \"critical\" allowed, got \"" bc "\"")
                bc)))
    (raises |(ca/sign mid plain-csr {:basic-constraints "CA:FALSE,pathlen:1"})
            "[CA:PARAM] basic-constraints: pathlen goes with CA:TRUE only")
    (raises |(ca/sign mid plain-csr {:copy-extensions true}) "[CA:PARAM] jsec/ca: unknown option :copy-extensions"
            "the request's extensions are never copied"))

  (group "a CRL with revocations of its own"
    (def c (ca/generate {:key-type :ec-p256}))
    (:revoke c 5 :key-compromise)
    (def crl (:generate-crl c {:revoked [{:serial 999 :reason :unspecified}
                                         {:serial (int/s64 5) :reason :superseded}
                                         {:serial "0A" :reason :affiliation-changed :revoked-at 1700000000}
                                         {:serial 999}]}))
    (def text (openssl! "crl" "-in" (put-file "extra.crl" crl) "-noout" "-text"))
    (is= 3 (length (string/find-all "Serial Number:" text)) "each serial once")
    (is (string/find "Serial Number: 03E7" text) "999 listed")
    (is (string/find "Serial Number: 0A\n        Revocation Date: Nov 14 22:13:20 2023 GMT" text) ":revoked-at")
    (is (string/find "Serial Number: 05\n        Revocation Date: " text) "5 listed")
    (is (and (string/find "Key Compromise" text) (not (string/find "Superseded" text)))
        "the CA's own revocation of 5 wins")
    (is (string/find "Affiliation Changed" text) "reason of an extra one")
    (is= @[(int/s64 5)] (map |($ :serial) (:get-revoked c)) "the CA's list is not changed")
    (is= 0 ((openssl "crl" "-in" (put-file "extra.crl" crl) "-noout" "-CAfile" (put-file "extra-ca.pem" (:get-cert c))) :status)
         "signature verifies")
    (each-case [[|(ca/crl c {:revoked [{:reason :superseded}]}) "[CA:PARAM] a revoked entry needs a :serial, got {:reason :superseded}"]
                [|(ca/crl c {:revoked [7]}) "[CA:PARAM] revoked must be an array of {:serial :reason}, got 7"]
                [|(ca/crl c {:revoked {:serial 7}}) "[CA:PARAM] revoked must be an array of {:serial :reason}, got struct"]
                [|(ca/crl c {:revoked [{:serial 7 :when 1}]}) "[CA:PARAM] jsec/ca: unknown option :when"]
                [|(ca/crl c {:revoked [{:serial 7 :reason :bored}]}) "[CA:PARAM] unknown revocation reason: :bored"]
                [|(ca/crl c {:revoked [{:serial 0}]}) "[CA:PARAM] serial must be an integer from 1 to 2^63-1, got 0"]]
      (fn [[f want]] (raises f want want))))

  (group "OCSP requests and responses with openssl ocsp"
    (def keep (ca/issue inter {:common-name "ocsp-keep" :key-type :ec-p256}))
    (def gone (ca/issue inter {:common-name "ocsp-gone" :key-type :ec-p256}))
    (def keep-file (put-file "ocsp-keep.pem" (keep :cert)))
    (def gone-file (put-file "ocsp-gone.pem" (gone :cert)))
    (ca/revoke inter ((cert/parse (gone :cert)) :serial) :cessation-of-operation)
    (def req-file (path "req.der"))
    (openssl! "ocsp" "-issuer" inter-file "-cert" keep-file "-cert" gone-file "-reqout" req-file)
    (def req (slurp req-file))
    (def parsed (ca/parse-ocsp-request req))
    (is= @[((cert/parse (keep :cert)) :serial) ((cert/parse (gone :cert)) :serial)]
         (map |(string/format "%X" ($ :serial)) (parsed :requests)) "serials asked about")
    (is= :sha1 (get-in parsed [:requests 0 :hash-algorithm]) "hash algorithm")
    (is (and (string? (parsed :nonce)) (pos? (length (parsed :nonce)))) "nonce")
    (is= parsed (:parse-ocsp-request inter req) "method form")
    # openssl checks the nonce against -reqin, and prints statuses for -cert.
    (defn check [status]
      (def resp-file (put-file "resp.der" (ca/create-ocsp-response inter req status)))
      (def nonce (openssl "ocsp" "-reqin" req-file "-respin" resp-file "-CAfile" chain-file))
      (is (and (zero? (nonce :status)) (string/find "Response verify OK" (nonce :err)))
          (string status ": signature and nonce verify: " (nonce :err)))
      (openssl "ocsp" "-respin" resp-file "-issuer" inter-file "-cert" keep-file
               "-cert" gone-file "-CAfile" chain-file "-no_nonce"))
    (def good (check :good))
    (is (string/find (string keep-file ": good") (good :out)) "good")
    (is (string/find (string gone-file ": good") (good :out)) "what the caller says goes")
    (def revoked (check :revoked))
    (is (string/find (string gone-file ": revoked") (revoked :out)) "revoked")
    (is (string/find "Reason: cessationOfOperation" (revoked :out)) "reason from the CA's list")
    (is (string/find "Reason: unspecified" (revoked :out)) "unlisted certificate: unspecified")
    # Certificate IDs hashed with SHA-256 are recognised as well.
    (def req256 (path "req256.der"))
    (openssl! "ocsp" "-sha256" "-issuer" inter-file "-cert" keep-file "-reqout" req256 "-no_nonce")
    (is= :sha256 (get-in (ca/parse-ocsp-request (slurp req256)) [:requests 0 :hash-algorithm]) "SHA-256 ID")
    (def r256 (openssl "ocsp" "-sha256" "-respin" (put-file "resp256.der" (ca/create-ocsp-response inter (slurp req256) :good))
                       "-issuer" inter-file "-cert" keep-file "-CAfile" chain-file "-no_nonce"))
    (is (string/find (string keep-file ": good") (r256 :out)) (string "SHA-256 ID answered: " (r256 :out) (r256 :err)))
    # A request about a certificate of some other CA gets "unknown".
    (def stranger (ca/generate {:common-name "Stranger" :key-type :ec-p256}))
    (def s-leaf (put-file "s-leaf.pem" ((ca/issue stranger {:key-type :ec-p256}) :cert)))
    (def s-ca (put-file "s-ca.pem" (ca/get-cert stranger)))
    (def s-req (path "s-req.der"))
    (openssl! "ocsp" "-issuer" s-ca "-cert" s-leaf "-reqout" s-req "-no_nonce")
    (def s-resp (put-file "s-resp.der" (ca/create-ocsp-response inter (slurp s-req) :good)))
    (def r (openssl "ocsp" "-respin" s-resp "-issuer" s-ca "-cert" s-leaf "-noverify"))
    (is (string/find ": unknown" (r :out)) (string "other CA's certificate: " (r :out)))
    (each-case [[|(ca/parse-ocsp-request "junk") "[CA:PARSE] could not parse OCSP request"]
                [|(ca/create-ocsp-response inter req :fine) "[CA:PARAM] status must be :good, :revoked or :unknown, got :fine"]]
      (fn [[f want]] (raises f want want)))))

(done)
