# spork/http against real peers on loopback: the client fetches from Python's
# http.server, and curl talks to talvo's server; bodies compared by SHA-256.
(import ../helper :prefix "")
(import ./_http :prefix "")
(import spork/http)

(def dir (temp-dir))
(def sizes {"empty" 0 "one" 1 "sixty-four-k" 65536 "fifty-m" (* 50 1024 1024)})
(def names (sorted (keys sizes)))
(each name names
  (spit (string dir "/" name) (random-bytes (sizes name))))
(os/mkdir (string dir "/out"))

(defer (rm-tree dir)
  (group "the client against Python's http.server"
    (def port (free-port))
    (def py (spawn ["python3" "-m" "http.server" "--bind" "127.0.0.1" "--directory" dir (string port)]
                   {:out (file/open "/dev/null" :w) :err (file/open "/dev/null" :w)}))
    (defer (stop py)
      (wait-port port)
      (each name names
        (def r (http/request "GET" (string "http://127.0.0.1:" port "/" name)))
        (def out (string dir "/out/py-" name))
        (spit out (or (r :body) ""))
        (is= [200 (sha256 (string dir "/" name))] [(r :status) (sha256 out)] name))
      (is= 404 ((http/request "GET" (string "http://127.0.0.1:" port "/missing")) :status))))

  (defn serve [req]
    (def route (req :route))
    (cond
      (= route "/upload")
      (let [body (http/read-body req)]
        (spit (string dir "/out/up-" (get-in req [:query "name"])) body)
        {:status 201 :body (string (length body))})
      (= route "/chunked")
      {:status 200 :body (seq [i :range [0 1000]] (string i ","))}
      (let [p (string dir route)]
        (if (and (has-key? sizes (string/slice route 1)) (os/stat p))
          {:status 200 :headers {"Content-Type" "application/octet-stream"} :body (slurp p)}
          {:status 404 :body "Not Found"}))))

  (defn curl [& args]
    (run ["curl" "-sS" ;args] :argv ["curl" "-sS" ;args] :path-search true))

  (group "curl against talvo's server"
    (with-server [s http/server serve]
      (def base (string "http://127.0.0.1:" port))
      (each name names
        (def out (string dir "/out/curl-" name))
        (def r (curl "-o" out (string base "/" name)))
        (is= 0 (r :status) (r :err))
        (is= (sha256 (string dir "/" name)) (sha256 out) (string "download " name))
        (def r (curl "--data-binary" (string "@" dir "/" name) (string base "/upload?name=" name)))
        (is= (string (sizes name)) (r :out) (string "upload " name))
        (is= (sha256 (string dir "/" name)) (sha256 (string dir "/out/up-" name)) (string "upload " name)))
      (def r (curl "-H" "Transfer-Encoding: chunked" "--data-binary" (string "@" dir "/sixty-four-k")
                   (string base "/upload?name=chunked")))
      (is= "65536" (r :out) "a chunked upload")
      (is= (sha256 (string dir "/sixty-four-k")) (sha256 (string dir "/out/up-chunked")))
      (def r (curl (string base "/chunked")))
      (is= (string/join (seq [i :range [0 1000]] (string i ",")) "") (r :out) "a chunked download")
      (def r (curl "-v" "-o" "/dev/null" "-o" "/dev/null" (string base "/one") (string base "/empty")))
      (is (string/find "Re-using existing connection" (r :err)) "curl reuses the connection")
      (def r (curl "-o" "/dev/null" "-w" "%{http_code}" (string base "/nope")))
      (is= "404" (r :out)))))

(done)
