# TLS against the openssl command: talvo's client against s_server, s_client
# against talvo's server, and a talvo child process that imports jsec/tls.

(import ../helper :prefix "")
(import ./_pki :as pki)
(import jsec/tls)
(import jsec/tls-stream)

(def p (pki/make))
(os/setenv "SSL_CERT_FILE" (p :ca))
(def dir (p :dir))
(def children @[])

(def sizes [0 1 65536 (* 3 1024 1024)])
(defn body-of [n] (string/slice (string/repeat "0123456789abcdefghijklmnopqrstuvwxyz\n" (inc (div n 37))) 0 n))
(each n sizes (spit (string dir "/body-" n) (body-of n)))

(defn get-file
  "GET /name from openssl s_server -WWW; returns the body."
  [port name &opt opts host]
  (def s (tls/connect (or host "127.0.0.1") port opts))
  (defer (:close s)
    (:write s (string "GET /" name " HTTP/1.0\r\n\r\n"))
    (def all (:read s :all))
    (def at (string/find "\r\n\r\n" all))
    (string/slice all (+ at 4))))

(defer (do (each c children (pki/kill c)) (pki/remove p))

  (def www-port (pki/free-port))
  (array/push children
              (pki/server-in dir "-accept" (string "127.0.0.1:" www-port)
                             "-cert" (get-in p [:server :cert]) "-key" (get-in p [:server :key])
                             "-WWW"))
  (pki/wait-port www-port)

  (group "talvo's client against openssl s_server: bodies arrive byte-exact"
    (each-case sizes
      (fn [n] (is= (body-of n) (get-file www-port (string "body-" n)) (string n " bytes")))))

  (group "the server's name and address both verify"
    (is= "" (get-file www-port "body-0" nil "localhost"))
    (is= "" (get-file www-port "body-0" {:hostname "localhost"})))

  # A talvo echo server: reads a length line, then that many bytes, and sends
  # them back before closing.
  (defn echo-handler [s]
    (defer (:close s)
      (def head @"")
      (while (not (string/find "\n" head))
        (unless (:read s 1 head) (break)))
      (def n (scan-number (string/trim head)))
      (def body (if (zero? n) @"" (:chunk s n)))
      (:write s body)))
  (def echo-port (pki/free-port))
  (def server (tls/server "127.0.0.1" echo-port echo-handler (p :server)))

  (group "openssl s_client against talvo's server: bodies come back byte-exact"
    (each-case sizes
      (fn [n]
        (def r (run [] :argv ["openssl" "s_client" "-quiet" "-verify_return_error"
                              "-CAfile" (p :ca) "-verify_hostname" "localhost"
                              "-connect" (string "127.0.0.1:" echo-port)]
                    :input (string n "\n" (body-of n)) :path-search true))
        (is= (body-of n) (r :out) (string n " bytes")))))

  (group "a talvo child imports jsec/tls with SSL_CERT_FILE at the test CA"
    (def script (string "(import jsec/tls) (def s (tls/connect \"localhost\" " www-port ")) "
                        "(:write s \"GET /body-1 HTTP/1.0\\r\\n\\r\\n\") "
                        "(def all (:read s :all)) (prin (last (string/split \"\\r\\n\\r\\n\" all)))"))
    (def ok (run ["-e" script] :env {"SSL_CERT_FILE" (p :ca)}))
    (is= 0 (ok :status) (ok :err))
    (is= "0" (ok :out))
    (def refused (run ["-e" script] :env {"SSL_CERT_FILE" (get-in p [:other :cert])}))
    (is= 1 (refused :status))
    (is (string/find "certificate verify failed" (refused :err)) (refused :err)))

  (group "SSLKEYLOGFILE: key-log lines appended, a new file private to its owner"
    (def log (string dir "/keys.log"))
    (def script (string "(import jsec/tls) (def s (tls/connect \"localhost\" " www-port ")) "
                        "(:write s \"GET /body-1 HTTP/1.0\\r\\n\\r\\n\") (:read s :all)"))
    (def first (run ["-e" script] :env {"SSL_CERT_FILE" (p :ca) "SSLKEYLOGFILE" log}))
    (is= 0 (first :status) (first :err))
    (is= 8r600 (os/stat log :int-permissions))
    (def lines (string/split "\n" (string/trimr (slurp log))))
    (is (some |(string/has-prefix? "CLIENT_TRAFFIC_SECRET_0 " $) lines) "a traffic secret is logged")
    (run ["-e" script] :env {"SSL_CERT_FILE" (p :ca) "SSLKEYLOGFILE" log})
    (def again (string/split "\n" (string/trimr (slurp log))))
    (is= (* 2 (length lines)) (length again) "a second run appends")
    (is= lines (array/slice again 0 (length lines)))
    (def plain (run ["-e" script] :env {"SSL_CERT_FILE" (p :ca) "SSLKEYLOGFILE" nil}))
    (is= 0 (plain :status))
    (def unopenable (run ["-e" script] :env {"SSL_CERT_FILE" (p :ca)
                                             "SSLKEYLOGFILE" (string dir "/no/such/dir/keys.log")}))
    (is= 0 (unopenable :status) "a key log that cannot be opened only warns")
    (is (string/find "cannot open SSLKEYLOGFILE" (unopenable :err)) (unopenable :err)))

  (group "a certificate naming its host only in the subject's CN is refused for it"
    # Signed by the test CA, CN=localhost, no subjectAltName: browsers and
    # Python's ssl refuse it for localhost, and so does talvo.
    (def key (string dir "/cn-only.key"))
    (def cert (string dir "/cn-only.pem"))
    (def sh |(let [r (run [] :argv ["openssl" ;$&] :path-search true)]
               (unless (zero? (r :status)) (error (r :err)))))
    (sh "genpkey" "-algorithm" "EC" "-pkeyopt" "ec_paramgen_curve:P-256" "-out" key)
    (sh "req" "-new" "-key" key "-subj" "/CN=localhost" "-out" (string dir "/cn-only.csr"))
    (sh "x509" "-req" "-in" (string dir "/cn-only.csr") "-CA" (p :ca) "-CAkey" (string dir "/ca.key")
        "-set_serial" "4242" "-days" "30" "-out" cert)
    (def port (pki/free-port))
    (def srv (pki/server-in dir "-accept" (string "127.0.0.1:" port) "-cert" cert "-key" key "-WWW"))
    (array/push children srv)
    (pki/wait-port port)
    (each-case [[nil "connect"] [{:hostname "localhost"} "connect with :hostname"]]
      (fn [[opts what]]
        (raises |(get-file port "body-1" opts "localhost")
                ~(* "Handshake error: " (thru "certificate verify failed (hostname mismatch)")) what)))
    (raises |(tls/wrap (net/connect "127.0.0.1" port) "localhost")
            ~(* "Handshake error: " (thru "hostname mismatch")) "wrap"))

  (group "a stapled OCSP response reaches openssl s_client -status"
    (def cert (get-in p [:server :cert]))
    (def sh |(run [] :argv ["openssl" ;$&] :path-search true))
    (def serial (last (string/split "=" (string/trim ((sh "x509" "-in" cert "-noout" "-serial") :out)))))
    (spit (string dir "/index.txt") (string "V\t301231000000Z\t\t" serial "\tunknown\t/CN=localhost\n"))
    (sh "ocsp" "-issuer" (p :ca) "-cert" cert "-no_nonce" "-reqout" (string dir "/req.der"))
    (sh "ocsp" "-index" (string dir "/index.txt") "-rsigner" (p :ca) "-rkey" (string dir "/ca.key")
        "-CA" (p :ca) "-reqin" (string dir "/req.der") "-respout" (string dir "/resp.der") "-ndays" "1")
    (def ctx (tls/new-context (merge (p :server) {:security @{:ocsp-stapling true}})))
    (tls-stream/set-ocsp-response ctx (slurp (string dir "/resp.der")))
    (def port (pki/free-port))
    (def l (tls/listen "127.0.0.1" port))
    (ev/go (fn [] (tls-stream/accept-loop l ctx (fn [s] (protect (:write s "ok")) (:close s)))))
    (def r (run [] :argv ["openssl" "s_client" "-status" "-CAfile" (p :ca)
                          "-connect" (string "127.0.0.1:" port)] :path-search true))
    (is (string/find "OCSP Response Status: successful" (r :out)) (r :out))
    (is (string/find "Cert Status: good" (r :out)))
    (:close l))

  (:close server))

(done)
