# TLS speed: downloading from openssl s_server -WWW with talvo's client against
# curl doing the same, bulk transfer between talvo's client and server in one
# process, and sequential connections (handshake plus one small request).
#
#   build/talvo bench/tls.janet [MEGABYTES] [CONNECTIONS]   (run by bench/run)
(import ../test/jsec/_pki :as pki)
(import jsec/tls)

(def args (dyn :args))
(def megabytes (scan-number (get args 1 "64")))
(def connections (scan-number (get args 2 "200")))

(def p (pki/make))
(os/setenv "SSL_CERT_FILE" (p :ca))
(def size (math/floor (* megabytes 1024 1024)))
(def file (string (p :dir) "/data.bin"))
(spit file (string/repeat "0123456789abcdef" (div size 16)))

(defn timed [f]
  (def start (os/clock :monotonic))
  (f)
  (- (os/clock :monotonic) start))

(defn get-file [port name]
  (def s (tls/connect "127.0.0.1" port))
  (:write s (string "GET /" name " HTTP/1.0\r\n\r\n"))
  (def got (:read s :all))
  (:close s)
  got)

(def port (pki/free-port))
(def server (pki/server-in (p :dir) "-accept" (string "127.0.0.1:" port)
                           "-cert" (get-in p [:server :cert]) "-key" (get-in p [:server :key]) "-WWW"))
(defer (do (pki/kill server) (pki/remove p))
  (pki/wait-port port)
  (def t-talvo (timed |(get-file port "data.bin")))
  (def t-curl (timed |(os/execute ["curl" "-s" "-o" "/dev/null" "--cacert" (p :ca)
                                   (string "https://127.0.0.1:" port "/data.bin")] :p)))
  (printf "download %d MB from s_server: talvo %.3f s (%.0f MB/s), curl %.3f s; ratio %.2f"
          megabytes t-talvo (/ megabytes t-talvo) t-curl (/ t-talvo t-curl))

  (def echo-port (pki/free-port))
  (def piece (string/repeat "x" 65536))
  (def l (tls/server "127.0.0.1" echo-port
                     (fn [s] (while (:read s 65536)) (:close s)) (p :server)))
  (def t-bulk (timed (fn []
                       (def s (tls/connect "127.0.0.1" echo-port))
                       (repeat (div size 65536) (:write s piece))
                       (:close s))))
  (printf "talvo client to talvo server, %d MB: %.3f s (%.0f MB/s)" megabytes t-bulk (/ megabytes t-bulk))

  (def t-conn (timed |(repeat connections (get-file port "index.html"))))
  (printf "%d sequential connections to s_server: %.3f s (%.1f ms each)"
          connections t-conn (* 1000 (/ t-conn connections)))
  (:close l))
