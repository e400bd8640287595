# Keys parsed once: jsec/crypto keeps the keys it has read by the exact bytes of
# their PEM text. These checks hold that nothing a script sees changes with it:
# errors, passwords, other spellings of the same key, text that changes, keys
# that leave the cache, and other threads.
(import ../helper :prefix "")
(import ./_peer :prefix "")
(import jsec/crypto)

(defer (cleanup)
  (def ed (crypto/generate-key :ed25519))
  (def ed-pub (crypto/export-public-key ed))
  (def msg "the same message")
  (def ed-sig (crypto/sign ed msg))

  (group "a key used again after errors gives what it gave before"
    (raises |(crypto/sign "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" msg)
            "[CRYPTO:PARSE] could not parse private key")
    (raises |(crypto/sign (crypto/generate-key :x25519) msg) "[CRYPTO:PARAM] this key type cannot sign")
    (raises |(crypto/verify ed msg 42) "[CRYPTO:PARAM] signature must be a string or a buffer, got number")
    (is= ed-sig (crypto/sign ed msg) "Ed25519 signs deterministically: the same signature")
    (is (crypto/verify ed-pub msg ed-sig) "and it verifies")
    (raises |(crypto/sign ed-pub msg) "[CRYPTO:PARSE] could not parse private key"
            "a public key read for verify does not sign")
    (raises |(crypto/load-key ed-pub) "[CRYPTO:PARSE] could not parse private key" "nor load as private")
    (is (crypto/verify ed-pub msg ed-sig) "and still verifies")
    (is= :ed25519 ((crypto/key-info ed-pub) :type) "key-info of the cached public key")
    # One character of the seed changed: the same length, another key.
    (def other (buffer ed))
    (put other 60 (if (= (other 60) (chr "A")) (chr "B") (chr "A")))
    (def other-sig (crypto/sign other msg))
    (is (not= ed-sig other-sig) "one byte changed is another key")
    (is (crypto/verify (crypto/export-public-key other) msg other-sig) "and signs as that key"))

  (group "an encrypted key is never kept as if opened"
    (def enc (crypto/export-key ed {:password "right"}))
    (raises |(crypto/load-key enc "wrong") "[CRYPTO:PARAM] could not decrypt private key: wrong password")
    (raises |(crypto/sign enc msg) "[CRYPTO:PARAM] private key is encrypted: a password is required")
    (is= ed (crypto/load-key enc "right") "the right password opens it")
    (raises |(crypto/sign enc msg) "[CRYPTO:PARAM] private key is encrypted: a password is required"
            "and after that it still needs the password")
    (raises |(crypto/load-key enc) "[CRYPTO:PARAM] private key is encrypted: a password is required")
    (raises |(crypto/load-key enc "wrong") "[CRYPTO:PARAM] could not decrypt private key: wrong password"
            "and a wrong password is still wrong")
    (is= {:type :unknown :encrypted true} (freeze (crypto/key-info enc)) "key-info still knows only that"))

  (group "other bytes of the same key read as that key"
    (def f (put-file "ec.pem" (crypto/generate-key :ec-p256)))
    (def pkcs8 (string (slurp f)))
    (def trad (openssl! "pkey" "-in" f "-traditional"))
    (def crlf (string/replace-all "\n" "\r\n" pkcs8))
    (def framed (string "a comment line\n" pkcs8 "trailing text\n"))
    (def pub (crypto/export-public-key pkcs8))
    (each-case [["PKCS#8" pkcs8] ["traditional" trad] ["CRLF" crlf] ["with text around" framed]
                ["a buffer" (buffer pkcs8)]]
      (fn [[name text]]
        (is= pub (crypto/export-public-key text) (string name ": the same public key"))
        (is (crypto/verify pub msg (crypto/sign text msg)) (string name ": signs for it"))
        (is= pkcs8 (crypto/load-key text) (string name ": loads as it")))))

  (group "a buffer whose bytes change is read anew"
    (def a (crypto/generate-key :ed25519))
    (def b (crypto/generate-key :ed25519))
    (def key (buffer a))
    (def sig-a (crypto/sign key msg))
    (buffer/clear key)
    (buffer/push key b)
    (def sig-b (crypto/sign key msg))
    (is (crypto/verify (crypto/export-public-key b) msg sig-b) "signed by the new key")
    (is (not= sig-a sig-b) "not by the old one")
    (buffer/clear key)
    (buffer/push key "not a key")
    (raises |(crypto/sign key msg) "[CRYPTO:PARSE] key is not PEM" "and junk is junk"))

  (group "keys past the cache's bound come back the same"
    (def keys (seq [_ :range [0 40]] (crypto/generate-key :ed25519)))
    (def sigs (map |(crypto/sign $ msg) keys))
    (each-case (range 40)
      (fn [i]
        (is= (sigs i) (crypto/sign (keys i) msg) (string "key " i " again"))
        (is (crypto/verify (crypto/export-public-key (keys i)) msg (sigs i)) (string "key " i " verifies"))))
    (is= ed-sig (crypto/sign ed msg) "the first key, long evicted"))

  (group "each thread reads its own keys"
    (def ch (ev/thread-chan 8))
    (for i 0 4
      (ev/thread (fn [] (ev/give ch (all |(= $ ed-sig) (seq [_ :range [0 50]] (crypto/sign ed msg))))) nil :n))
    (is (all identity (seq [_ :range [0 4]] (ev/take ch))) "four threads sign with the key at once")
    (is= ed-sig (crypto/sign ed msg) "and this thread still does")))

(done)
