# DTLS speed: echoed datagrams (one in flight) between talvo's client and
# talvo's server and against openssl s_server, and sequential handshakes.
#
#   build/talvo bench/dtls.janet [DATAGRAMS] [CONNECTIONS]   (run by bench/run)
(import ../test/jsec/_pki :as pki)
(import jsec/dtls-stream :as dtls)

(def args (dyn :args))
(def datagrams (scan-number (get args 1 "20000")))
(def connections (scan-number (get args 2 "200")))

(def p (pki/make))
(os/setenv "SSL_CERT_FILE" (p :ca))
(def opts {:cert (get-in p [:server :cert]) :key (get-in p [:server :key])})
(def piece (string/repeat "x" 1000))

(defn timed [f]
  (def start (os/clock :monotonic))
  (f)
  (- (os/clock :monotonic) start))

(defn echo [c]
  (repeat datagrams
    (:write c piece)
    (:read c 65536 nil 5)))

(def srv (dtls/listen "127.0.0.1" 0 opts))
(def port (get (:localname srv) 1))
(ev/spawn (protect (forever (def b @"") (:send-to srv (:recv-from srv 65536 b) b))))

(def s-port (do (def u (net/listen "127.0.0.1" 0 :datagram)) (def [_ q] (net/localname u)) (:close u) q))
(def server
  (os/spawn ["sh" "-c" (string "cd '" (p :dir) "' && rm -f echo && mkfifo echo && exec timeout 120 "
                               "openssl s_server -dtls1_2 -quiet -accept 127.0.0.1:" s-port
                               " -cert server.pem -key server.key <>echo >echo")]
            :p {:in :pipe :out :pipe :err :pipe}))

(defer (do (:close srv) (pki/kill server) (pki/remove p))
  (def c (dtls/connect "127.0.0.1" port))
  (def t-talvo (timed |(echo c)))
  (:close c)
  (printf "%d echoed 1000-byte datagrams, talvo server: %.3f s (%.0f per second)"
          datagrams t-talvo (/ datagrams t-talvo))

  (var s nil)
  (for i 0 100
    (def [ok v] (protect (dtls/connect "127.0.0.1" s-port)))
    (when ok (set s v) (break))
    (ev/sleep 0.05))
  (def t-openssl (timed |(echo s)))
  (:close s)
  (printf "%d echoed 1000-byte datagrams, openssl s_server: %.3f s (%.0f per second)"
          datagrams t-openssl (/ datagrams t-openssl))

  (def t-conn (timed |(repeat connections (:close (dtls/connect "127.0.0.1" port)))))
  (printf "%d sequential handshakes with talvo's server: %.3f s (%.2f ms each)"
          connections t-conn (* 1000 (/ t-conn connections))))
