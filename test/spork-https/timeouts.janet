# spork-https against peers that stall: a TCP server that never begins the TLS
# handshake, Python ssl servers that go silent, loop on 100 Continue or stop
# part way through a body. Each call ends with a timeout error within its
# setting, and a download that fails leaves no file behind.
(import ../helper :prefix "")
(import ../spork/_http :prefix "")

(unless (first (protect (require "jsec/tls")))
  (print "skipped: jsec/tls is not in this build")
  (done))

(import spork-https :as https)

(def dir (temp-dir))
(defn at [name] (string dir "/" name))

(defn openssl [& args]
  (def r (run args :argv ["openssl" ;args] :path-search true))
  (unless (zero? (r :status)) (errorf "openssl %j: %s" args (r :err))))

(def peer ```
import socket, ssl, sys, threading, time
mode, cert, key = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(raw):
    try:
        if mode == "handshake":
            time.sleep(30)
            return
        c = ctx.wrap_socket(raw, server_side=True)
        c.recv(65536)
        if mode == "silent":
            time.sleep(30)
        elif mode == "continue":
            while True:
                c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        elif mode == "stall-body":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            time.sleep(30)
    except OSError:
        pass
    finally:
        raw.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
```)

(defn with-peer [mode f]
  (def p (os/spawn ["python3" "-c" peer mode (at "server.pem") (at "server.key")] :p
                   {:out :pipe :err (file/open "/dev/null" :w)}))
  (defer (stop p)
    (def line (ev/read (p :out) 64 @"" 10))
    (f (string "https://localhost:" (scan-number (string/trim line)) "/"))))

(defer (rm-tree dir)
  (def ec ["-newkey" "ec" "-pkeyopt" "ec_paramgen_curve:prime256v1" "-nodes"])
  (openssl "req" "-x509" ;ec "-keyout" (at "ca.key") "-out" (at "ca.pem") "-days" "2" "-subj" "/CN=talvo test CA")
  (openssl "req" ;ec "-keyout" (at "server.key") "-out" (at "server.csr") "-subj" "/CN=localhost")
  (spit (at "ext.cnf") "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
  (openssl "x509" "-req" "-in" (at "server.csr") "-CA" (at "ca.pem") "-CAkey" (at "ca.key")
           "-CAcreateserial" "-out" (at "server.pem") "-days" "2" "-extfile" (at "ext.cnf"))
  (def trust {:security {:ca-file (at "ca.pem")}})
  (def short [:handshake-timeout 0.4 :head-timeout 0.4 :body-timeout 0.4 :tls-opts trust])

  (group "each stall ends the call within its setting"
    (each-case [["handshake" "timed out after 0.4s in the TLS handshake with localhost:" 0.35 1.2]
                ["silent" "timed out after 0.4s waiting for the response head" 0.35 1.2]
                ["continue" "too many interim responses: more than 10" 0 0.8]
                ["stall-body" "timed out after 0.4s waiting for body data" 0.35 1.2]]
      (fn [[mode msg lo hi]]
        (with-peer mode
          (fn [url]
            (def [took r] (elapsed |(https/get url ;short)))
            (is (and (not (first r)) (string/has-prefix? msg (r 1))) (string mode ": " (r 1)))
            (is (<= lo took hi) (string mode " ends in time: " took)))))))

  (group "a download that stalls leaves no file"
    (os/mkdir (at "dl"))
    (with-peer "stall-body"
      (fn [url]
        (raises |(https/download url (at "dl/out") ;short) "timed out after 0.4s waiting for body data")
        (def st (https/open-stream url ;short))
        (is= "0123456789" (string (:read st 10)) "a stream gives what came")
        (raises |(:read st 10) "timed out after 0.4s waiting for body data" "then the timeout")
        (:close st)))
    (is= @[] (os/dir (at "dl")) "neither the file nor its temporary"))

  (group "the timeouts are options of every call"
    (each [opts msg] [[[:connect-timeout 0] "connect-timeout must be a positive number of seconds, got 0"]
                      [[:handshake-timeout -1] "handshake-timeout must be a positive number of seconds, got -1"]
                      [[:head-timeout :soon] "head-timeout must be a positive number of seconds, got :soon"]
                      [[:body-timeout "5"] "body-timeout must be a positive number of seconds, got \"5\""]]
      (raises |(https/get "https://localhost:1/" ;opts) msg msg))
    (with-peer "silent"
      (fn [url]
        (def [took r] (elapsed |(https/get url :tls-opts trust :head-timeout 0.3)))
        (is (< took 1) "one timeout given, the others left at their defaults")
        (def [took r] (elapsed |(ev/with-deadline 0.6 (https/get url :tls-opts trust :head-timeout math/inf))))
        (is= [false "deadline expired"] r "math/inf: no bound but the caller's own")))))

(done)
