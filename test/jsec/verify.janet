# A client refuses servers it cannot verify, with a clear error, before any of
# its data is written; and what it trusts comes from SSL_CERT_FILE when a context
# is made, plus what the options add.

(import ../helper :prefix "")
(import ./_pki :as pki)
(import jsec/tls)

(def p (pki/make))
(os/setenv "SSL_CERT_FILE" (p :ca))

(defn serve
  ``Runs a talvo server with cert, calls (f port), and returns [result received]:
  what f returned and what the server's first read got (nil, or an error text).``
  [cert f]
  (def port (pki/free-port))
  (def got (ev/chan 1))
  (def server (tls/server "127.0.0.1" port
                          (fn [s]
                            (def [ok v] (protect (:read s 100)))
                            (ev/give got (if ok v (string "error: " v)))
                            (:close s))
                          cert))
  (defer (:close server)
    (def result (f port))
    (def received (ev/with-deadline 5 (ev/take got)))
    [result received]))

(defn attempt
  "Connects and writes a secret; returns the error text, or :ok."
  [port &opt opts host]
  (def [ok err] (protect
                  (def s (tls/connect (or host "127.0.0.1") port opts))
                  (defer (:close s) (:write s "secret"))))
  (if ok :ok err))

(defer (pki/remove p)

  (group "refused before anything is written"
    (each-case
      [["wrong host name" :server {:hostname "other.test"} "hostname mismatch"]
       ["expired certificate" :expired nil "certificate has expired"]
       ["self-signed certificate" :self nil "self-signed certificate"]
       ["certificate from another CA" :other nil "unable to get local issuer certificate"]]
      (fn [[what cert opts reason]]
        (def [err received] (serve (p cert) |(attempt $ opts)))
        (is (and (string? err) (string/has-prefix? "Handshake error: " err)
                 (string/find "certificate verify failed" err) (string/find reason err))
            (string what ": " err))
        (is (not (buffer? received)) (string what ": the server got no data")))))

  (group "no CA known: every server is refused"
    (each-case [nil (string (p :dir) "/missing.pem") (get-in p [:server :key])]
      (fn [ca-file]
        (os/setenv "SSL_CERT_FILE" ca-file)
        (def [err received] (serve (p :server) attempt))
        (os/setenv "SSL_CERT_FILE" (p :ca))
        (is (and (string? err) (string/find "unable to get local issuer certificate" err))
            (string/format "SSL_CERT_FILE %v: %v" ca-file err))
        (is (not (buffer? received))))))

  (group "accepted: the CA file, a context made before, pins and opt-outs"
    (is= [:ok @"secret"] (serve (p :server) attempt))
    (is= [:ok @"secret"] (serve (p :server) |(attempt $ nil "localhost")))
    (def ctx (tls/new-context))
    (os/setenv "SSL_CERT_FILE" nil)
    (is= [:ok @"secret"] (serve (p :server) |(attempt $ {:context ctx})) "CA read when made")
    (is= [:ok @"secret"] (serve (p :server) |(attempt $ {:security {:ca-file (p :ca)}})))
    (is= [:ok @"secret"] (serve (p :server) |(attempt $ {:security {:ca-file (slurp (p :ca))}})))
    (def self-pem (slurp (get-in p [:self :cert])))
    (is= [:ok @"secret"] (serve (p :self) |(attempt $ {:trusted-cert self-pem})))
    (def pinned (tls/new-context))
    (:trust-cert pinned self-pem)
    (is= [:ok @"secret"] (serve (p :self) |(attempt $ {:context pinned})))
    (is= [:ok @"secret"] (serve (p :self) |(attempt $ {:verify false})))
    (os/setenv "SSL_CERT_FILE" (p :ca)))

  (group "the CA file is read afresh when it changes"
    (def file (string (p :dir) "/changing.pem"))
    (os/setenv "SSL_CERT_FILE" file)
    (each-case [[(slurp (p :ca)) :ok] [(slurp (string (p :dir) "/other-ca.pem")) :refused]
                [(slurp (p :ca)) :ok]]
      (fn [[pem want]]
        (spit file pem)
        (def [result] (serve (p :server) attempt))
        (is= want (if (= result :ok) :ok :refused))))
    (os/setenv "SSL_CERT_FILE" (p :ca)))

  (group "bad certificate options raise in the caller"
    (raises |(tls/server "127.0.0.1" (pki/free-port) identity
                         {:cert (get-in p [:server :cert]) :key (get-in p [:other :key])})
            ~(* "[TLS:CONFIG] " (thru "mismatch")))
    (raises |(tls/new-context {:cert (get-in p [:server :cert])})
            "[TLS:PARAM] :cert and :key must be given together")
    (raises |(tls/new-context {:security {:min-version :TLS9}})
            "[TLS:CFG] unknown TLS version: TLS9")
    (raises |(tls/connect "127.0.0.1" 1 {:alpn ["" "h2"]}) "[TLS:PARAM] invalid ALPN protocols")
    (raises |(tls/connect "127.0.0.1" (pki/free-port)) "[TLS:SOCKET] could not connect: Connection refused")))

(done)
