# spork-https over TLS on loopback with a CA and server certificate made here by
# openssl: curl against talvo's HTTPS server, talvo's client against Python's
# ssl-wrapped http.server and against talvo's own server. Skipped when this build
# carries no jsec/tls.
(import ../helper :prefix "")
(import ../spork/_http :prefix "")
(import spork/http)

(unless (first (protect (require "jsec/tls")))
  (print "skipped: jsec/tls is not in this build")
  (done))

(import spork-https :as https)

(def dir (temp-dir))
(defn at [name] (string dir "/" name))

(defn openssl [& args]
  (def r (run args :argv ["openssl" ;args] :path-search true))
  (unless (zero? (r :status)) (errorf "openssl %j: %s" args (r :err))))

(defn make-certs []
  (def ec ["-newkey" "ec" "-pkeyopt" "ec_paramgen_curve:prime256v1" "-nodes"])
  (openssl "req" "-x509" ;ec "-keyout" (at "ca.key") "-out" (at "ca.pem") "-days" "2"
           "-subj" "/CN=talvo test CA")
  (openssl "req" ;ec "-keyout" (at "server.key") "-out" (at "server.csr") "-subj" "/CN=localhost")
  (spit (at "ext.cnf") "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
  (openssl "x509" "-req" "-in" (at "server.csr") "-CA" (at "ca.pem") "-CAkey" (at "ca.key")
           "-CAcreateserial" "-out" (at "server.pem") "-days" "2" "-extfile" (at "ext.cnf")))

(def sizes {"empty" 0 "one" 1 "sixty-four-k" 65536 "fifty-m" (* 50 1024 1024)})
(def names (sorted (keys sizes)))

(defn curl [& args]
  (run [] :argv ["curl" "-sS" ;args] :path-search true))

(defn serve-files [req]
  (def name (string/slice (req :route) 1))
  (cond
    (= name "upload") (let [body (http/read-body req)]
                        (spit (at "up") body)
                        {:status 201 :body (string (length body))})
    (= name "to-http") {:status 302 :headers {"Location" "http://127.0.0.1:9/"}}
    (= name "hop") {:status 302 :headers {"Location" "/one"}}
    (has-key? sizes name) {:status 200 :body (slurp (at name))}
    {:status 404 :body "Not Found"}))

(defer (rm-tree dir)
  (make-certs)
  (each name names (spit (at name) (random-bytes (sizes name))))
  (def server-opts {:cert (at "server.pem") :key (at "server.key")})
  (def trust {:tls-opts {:security {:ca-file (at "ca.pem")}}})

  (group "curl against talvo's HTTPS server"
    (def s (https/server serve-files "127.0.0.1" 0 server-opts))
    (defer (:close s)
      (def base (string "https://127.0.0.1:" (port-of s)))
      (each name names
        (def r (curl "--cacert" (at "ca.pem") "-o" (at (string "curl-" name)) (string base "/" name)))
        (is= 0 (r :status) (r :err))
        (is= (sha256 (at name)) (sha256 (at (string "curl-" name))) (string "download " name)))
      (def r (curl "--cacert" (at "ca.pem") "--data-binary" (string "@" (at "fifty-m")) (string base "/upload")))
      (is= [(string (sizes "fifty-m")) (sha256 (at "fifty-m"))] [(r :out) (sha256 (at "up"))] "a 50 MB upload")
      (def r (curl "--cacert" (at "ca.pem") "-v" "-o" "/dev/null" "-o" "/dev/null"
                   (string base "/one") (string base "/empty")))
      (is (string/find "Re-using existing connection" (r :err)) "keep-alive over TLS")
      (is= 60 ((curl "-o" "/dev/null" (string base "/one")) :status) "curl without the CA refuses the server")))

  (group "talvo's client against talvo's HTTPS server"
    (def s (https/server serve-files "127.0.0.1" 0 server-opts))
    (defer (:close s)
      (def base (string "https://127.0.0.1:" (port-of s)))
      (each name names
        (def r (https/get (string base "/" name) ;(kvs trust)))
        (is (= (string (slurp (at name))) (string (r :body))) (string "GET " name)))
      (def r (https/post (string base "/upload") :body (slurp (at "sixty-four-k")) ;(kvs trust)))
      (is= [201 "65536"] [(r :status) (string (r :body))] "POST")
      (is= 1 (length ((https/get (string base "/hop") ;(kvs trust)) :body)) "a redirect over TLS")
      (raises |(https/get (string base "/to-http") ;(kvs trust))
              "refusing a redirect from https to http: http://127.0.0.1:9/")
      (https/download (string base "/fifty-m") (at "dl") ;(kvs trust))
      (is= (sha256 (at "fifty-m")) (sha256 (at "dl")) "a download over TLS")
      (raises |(https/get (string base "/one")) nil "no trust in the test CA: verification fails")
      (raises |(https/get (string base "/one") :tls-opts {:security {:ca-file (at "ca.pem")}
                                                          :verify-hostname "other.example"})
              nil "a name the certificate does not hold")
      (is= 200 ((https/get (string base "/one") ;(kvs trust)) :status)
           "trust given again after the refusals: each set of options keeps its own")
      (raises |(http/request "GET" (string base "/one")) (string "https needs a TLS stream factory: " base "/one"))))

  (group "talvo's client against Python's ssl-wrapped http.server"
    (def port (free-port))
    (def py (spawn ["python3" "test/spork-https/fixtures/https_server.py" dir (string port)
                    (at "server.pem") (at "server.key")]
                   {:out (file/open "/dev/null" :w) :err (file/open "/dev/null" :w)}))
    (defer (stop py)
      (wait-port port)
      (each name names
        (def r (https/get (string "https://localhost:" port "/" name) ;(kvs trust)))
        (spit (at (string "py-" name)) (or (r :body) ""))
        (is= [200 (sha256 (at name))] [(r :status) (sha256 (at (string "py-" name)))] name)))))

(done)
