# PEM blocks may carry encryption headers. Reading them must never stop to ask
# for a pass phrase on the terminal: run on a real terminal (script gives the
# child one), every read ends with a jsec error and no prompt.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/cert)
(import jsec/crypto)

(defn with-headers
  "The PEM text with encryption headers after its BEGIN line."
  [pem]
  (def [begin rest] (string/split "\n" pem 0 2))
  (string begin "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" rest))

(defer (cleanup)
  (def {:cert c :key k} (cert/generate-self-signed-cert {:key-type :ec-p256}))
  (def hostile
    {"cert" (with-headers c)
     "key" (with-headers k)
     "pub" (with-headers (crypto/export-public-key k))})
  (eachp [name text] hostile (put-file (string name ".pem") text))
  (def child (put-file "child.janet" (string/format ``
(import jsec/cert)
(import jsec/crypto)
(def dir %j)
(defn attempt [f] (print "=> " (last (protect (f)))))
(attempt |(cert/parse (slurp (string dir "/cert.pem"))))
(attempt |(cert/verify-chain %j {:trusted (slurp (string dir "/cert.pem"))}))
(attempt |(cert/verify-chain %j {:crl (slurp (string dir "/cert.pem"))}))
(attempt |((crypto/key-info (slurp (string dir "/pub.pem"))) :encrypted))
(attempt |(crypto/verify (slurp (string dir "/pub.pem")) "x" "y"))
(attempt |(crypto/sign (slurp (string dir "/key.pem")) "x"))
(print "done")
`` (path "") c c)))
  # A read that asked would wait for an answer: timeout ends that as a failure.
  (def r (run nil :argv ["timeout" "20" "script" "-qec" (string (executable) " " child) "/dev/null"] :path-search true))
  (def out (string/replace-all "\r" "" (r :out)))
  (is (not (string/find "pass phrase" out)) "no prompt")
  (is= ["=> [CERT:PARSE] could not parse certificate"
        "=> [CERT:PARSE] could not parse certificate in trusted"
        "=> [CERT:PARSE] could not parse CRL"
        "=> true"
        "=> [CRYPTO:PARAM] private key is encrypted: a password is required"
        "=> [CRYPTO:PARAM] private key is encrypted: a password is required"
        "done"]
       (tuple ;(filter |(not (empty? $)) (string/split "\n" out))) out))

(done)
