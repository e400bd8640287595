# talvo's TLS client against talvo's TLS server in one process: many connections
# at once, the stream methods, wrap, ALPN, sessions and what the collector frees.

(import ../helper :prefix "")
(import ./_pki :as pki)
(import jsec/tls)
(import jsec/tls-stream)

(def p (pki/make))
(os/setenv "SSL_CERT_FILE" (p :ca))
(def server-opts (p :server))

(defn read-line [s]
  (def buf @"")
  (while (not (string/find "\n" buf))
    (unless (:read s 1024 buf) (break)))
  buf)

(defn line-echo [s]
  (defer (:close s)
    (protect (:write s (read-line s)))))

(defn with-server
  "Runs (f port) with a talvo server calling handler, closing it afterwards."
  [handler f &opt opts]
  (def port (pki/free-port))
  (def server (tls/server "127.0.0.1" port handler (merge server-opts (or opts {}))))
  (defer (:close server) (f port)))

(defn open-fds []
  (length (os/dir "/proc/self/fd")))

(defer (pki/remove p)

  (group "100 concurrent clients complete while others never send"
    (with-server line-echo
      (fn [port]
        (def silent-tcp (net/connect "127.0.0.1" port))
        (def silent-tls (tls/connect "127.0.0.1" port))
        (def results (ev/chan 100))
        (ev/with-deadline 20
          (for i 0 100
            (ev/go (fn []
                     (def s (tls/connect "127.0.0.1" port))
                     (:write s (string "hello " i "\n"))
                     (ev/give results [i (string (read-line s))])
                     (:close s))))
          (def got (seq [_ :range [0 100]] (ev/take results)))
          (is= 100 (length got))
          (is (all (fn [[i line]] (= line (string "hello " i "\n"))) got) "every echo is right"))
        (:close silent-tcp)
        (:close silent-tls))))

  (group "bodies arrive byte-exact, both ways"
    (with-server
      (fn [s]
        (defer (:close s)
          (def head @"")
          (while (not (string/has-suffix? "\n" head)) (:read s 1 head))
          (def n (scan-number (string/trim head)))
          (:write s (if (zero? n) "" (:chunk s n)))))
      (fn [port]
        (each-case [0 1 65536 (* 3 1024 1024)]
          (fn [n]
            (def body (string/slice (string/repeat "0123456789abcdefghijklmnopqrstuvwxyz\n"
                                                   (inc (div n 37))) 0 n))
            (def s (tls/connect "127.0.0.1" port))
            (:write s (string n "\n"))
            (:write s body)
            (is= body (string (or (:read s :all) "")) (string n " bytes"))
            (:close s))))))

  (group "a writer the peer does not read from waits without holding up others"
    (def stalled (ev/chan 1))
    (with-server
      (fn [s]
        (def first (:read s 1))
        (if (= (string first) "E")
          (protect (:write s (read-line s)))
          (ev/take stalled))
        (:close s))
      (fn [port]
        (def w (tls/connect "127.0.0.1" port))
        (def writer (ev/go (fn [] (protect (:write w (string/repeat "w" (* 32 1024 1024)))))))
        (ev/sleep 0.1)
        (is (not= :dead (fiber/status writer)) "the write waits for the reader")
        (def e (tls/connect "127.0.0.1" port))
        (:write e "Echo\n")
        (is= @"cho\n" (ev/with-deadline 5 (read-line e)) "another connection is served meanwhile")
        (:close e)
        (:close w)
        (ev/sleep 0.01)
        (is= [false "stream closed"] (fiber/last-value writer) "close cancels the waiting writer")
        (ev/give stalled true))))

  (group "read, chunk and write"
    (with-server
      (fn [s]
        (defer (:close s)
          (def n (scan-number (string/trim (read-line s))))
          (for i 0 n (:write s (string/repeat "x" 1000)) (ev/sleep 0))))
      (fn [port]
        (def s (tls/connect "127.0.0.1" port))
        (:write s "5\n")
        (def first (:read s 10))
        (is (<= 1 (length first) 10) "read returns at most n bytes")
        (is= 2500 (length (:chunk s 2500)) "chunk waits for exactly n")
        (def buf @"pre")
        (is= buf (:chunk s 1000 buf) "chunk appends to the buffer given")
        (is= 1003 (length buf))
        (def rest (:read s :all))
        (is= (- 5000 10 2500 1000) (+ (length first) -10 (length rest)) ":all reads to the end")
        (is= nil (:read s 10) "nil at the end of the stream")
        (is= nil (:chunk s 10))
        (:close s))))

  (group "closing, timeouts and shutdown"
    (with-server
      (fn [s] (read-line s) (:close s))
      (fn [port]
        (def s (tls/connect "127.0.0.1" port))
        (raises |(:read s 10 nil 0.05) "timeout" "a read timeout passes")
        (raises |(:read s 10 nil -1) "[TLS:PARAM] timeout must not be negative")
        (def waiting (ev/go (fn [] (protect (:read s 10)))))
        (ev/sleep 0.05)
        (:close s)
        (is= [false "stream closed"] (ev/with-deadline 5 (fiber/last-value (do (ev/sleep 0.01) waiting)))
             "close cancels a waiting reader")
        (is= nil (:close s) "closing twice does nothing")
        (each-case [|(:read s 1) |(:write s "x") |(:chunk s 1)]
          (fn [f] (raises f "[TLS:IO] stream is closed")))
        (def t (tls/connect "127.0.0.1" port))
        (:write t "bye\n")
        (:shutdown t)
        (raises |(:write t "more") "[TLS:IO] connection is shutting down")
        (raises |(:shutdown t "now") ~(* "[TLS:PARAM] how must be a keyword or nil"))
        (:close t))))

  (group "a third fiber waiting on a stream is refused: the stream is busy"
    (with-server
      (fn [s] (read-line s) (ev/sleep 5) (:close s))
      (fn [port]
        (def s (tls/connect "127.0.0.1" port))
        (:write s "go\n")
        (def results (ev/chan 2))
        (def waiters (seq [_ :range [0 2]] (ev/go (fn [] (ev/give results (protect (:read s 1)))))))
        (ev/sleep 0.05)
        (raises |(:read s 1 nil 1) "[TLS:IO] stream is busy: other fibers are reading and writing")
        (:close s)
        (is= @[[false "stream closed"] [false "stream closed"]]
             (ev/with-deadline 5 (seq [_ :in waiters] (ev/take results)))
             "the two waiting readers are both cancelled by the close"))))

  (group "no read takes a buffer past 2^31-1 bytes; the fiber reads on afterwards"
    (with-server line-echo
      (fn [port]
        (def s (tls/connect "127.0.0.1" port))
        (def refusal "[TLS:RESOURCE] the read would take the buffer past 2147483647 bytes")
        (each-case [[|(:read s 2147483647 @"x" 1) "read"] [|(:chunk s 2147483647 @"x" 1) "chunk"]
                    [|(:chunk s 2147483000 (buffer/new-filled 1000) 1) "chunk into a full buffer"]]
          (fn [[f what]] (raises f refusal what)))
        (:write s "still here\n")
        (is= @"still here\n" (ev/with-deadline 5 (read-line s)))
        (:close s))))

  (group "an end without close_notify is an error, not the end of the data"
    (with-server
      (fn [s] (:write s "partial") (:close s :force))
      (fn [port]
        (def s (tls/connect "127.0.0.1" port))
        (is= @"partial" (:read s 100))
        (raises |(:read s 100) ~(* "Read error: " (thru "unexpected eof")))
        (:close s))))

  (group "wrap and upgrade over plain streams, both sides"
    (def listener (net/listen "127.0.0.1" 0))
    (def [_ port] (net/localname listener))
    (def served (ev/chan 1))
    (ev/go (fn []
             (def conn (net/accept listener))
             (def s (tls/wrap conn server-opts))
             (ev/give served (:version s))
             (:write s (read-line s))
             (:close s)))
    (def c (tls/upgrade (net/connect "127.0.0.1" port) "localhost"))
    (is= "TLSv1.3" (:version c) "wrap handshakes at once")
    (is= :ok (:key-update c))
    (:write c "ping\n")
    (is= @"ping\n" (read-line c))
    (is= "TLSv1.3" (ev/take served))
    (:close c)
    (ev/go (fn [] (def conn (net/accept listener)) (protect (tls/wrap conn server-opts)) (:close conn)))
    (raises |(tls/wrap (net/connect "127.0.0.1" port) "wrong.test")
            ~(* "Handshake error: " (thru "hostname mismatch")) "wrap raises a verify error")
    (raises |(tls/wrap (net/connect "127.0.0.1" port))
            ~(* "[TLS:PARAM] a host name is needed"))
    (:close listener))

  (group "ALPN: the server's order wins; no overlap, no protocol"
    (with-server line-echo
      (fn [port]
        (each-case [[["http/1.1" "h2"] "h2"] [["spdy/3"] nil] [nil nil]]
          (fn [[offer want]]
            (def s (tls/connect "127.0.0.1" port {:alpn offer}))
            (:write s "x\n")
            (read-line s)
            (is= want (get (:connection-info s) :alpn) (string/format "%j" offer))
            (:close s))))
      {:alpn ["h2" "http/1.1"]}))

  (group "connection details and session resumption"
    (with-server line-echo
      (fn [port]
        (def opts {:security {:max-version :TLS1.2} :handshake-timing true})
        (def s (tls/connect "127.0.0.1" port opts))
        (is= nil (:version s) "nothing before the handshake")
        (is= false (:session-reused? s))
        (:write s "x\n")
        (read-line s)
        (is= "TLSv1.2" (:version s))
        (raises |(:key-update s) "[TLS:SSL] key update needs a TLS 1.3 connection")
        (def info (:connection-info s))
        (is= ["TLSv1.2" true] [(info :version) (string? (info :cipher))])
        (is (number? (:handshake-time s)))
        (is= (:peername s) (tls-stream/peername s))
        (is= ["127.0.0.1" port] (:peername s))
        (def session (:session s))
        (:close s)
        (def again (tls/connect "127.0.0.1" port (merge opts {:session session})))
        (:write again "x\n")
        (read-line again)
        (is (:session-reused? again) "a saved session resumes")
        (raises |(:set-session again session)
                "[TLS:PARAM] a session can only be set on a client before the handshake")
        (raises |(:renegotiate again) "[TLS:SSL] renegotiation is disabled")
        (:close again))))

  (group "client certificates on a wrap server"
    (def listener (net/listen "127.0.0.1" 0))
    (def [_ port] (net/localname listener))
    (defn serve-once []
      (def out (ev/chan 1))
      (ev/go (fn []
               (def conn (net/accept listener))
               (def [ok s] (protect (tls/wrap conn (merge server-opts {:verify true :ca (p :ca)}))))
               (ev/give out ok)
               (when ok (:write s (read-line s)) (:close s))
               (unless ok (:close conn))))
      out)
    (def accepted (serve-once))
    (def c (tls/wrap (net/connect "127.0.0.1" port) "localhost" (p :client)))
    (:write c "hi\n")
    (is= @"hi\n" (read-line c))
    (is= true (ev/take accepted))
    (:close c)
    (def refused (serve-once))
    (protect (def c (tls/wrap (net/connect "127.0.0.1" port) "localhost"))
             (:write c "hi\n") (:read c 10))
    (is= false (ev/take refused) "a client without a certificate is refused")
    (:close listener))

  (group "SNI picks the certificate of the name asked for"
    (def ctx (tls/new-context (merge server-opts {:sni {"alt.test" (p :alt)}})))
    (def l (tls/listen "127.0.0.1" 0))
    (def [_ port] (tls-stream/localname l))
    (ev/go (fn [] (tls-stream/accept-loop l ctx line-echo)))
    (each-case ["alt.test" "localhost"]
      (fn [name]
        (def s (tls/connect "127.0.0.1" port {:hostname name}))
        (:write s "x\n")
        (is= @"x\n" (read-line s) name)
        (:close s)))
    (raises |(tls/accept l server-opts 0.05) "timeout" "an accept timeout passes")
    (:close l))

  (group "a stream only a waiting fiber holds survives collections"
    (with-server
      (fn [s] (ev/sleep 0.2) (:write s "late") (:close s))
      (fn [port]
        (def got (ev/chan 1))
        (ev/go (fn [] (ev/give got (:read (tls/connect "127.0.0.1" port) 100))))
        (for i 0 10 (ev/sleep 0.02) (gccollect))
        (is= @"late" (ev/with-deadline 5 (ev/take got))))))

  (group "unix sockets"
    (def path (string (p :dir) "/tls.sock"))
    (def server (tls/server :unix path line-echo server-opts))
    (def s (tls/connect :unix path))
    (:write s "over unix\n")
    (is= @"over unix\n" (read-line s))
    (:close s)
    (:close server))

  (group "the collector closes streams nobody closed"
    (with-server line-echo
      (fn [port]
        (gccollect)
        (def before (open-fds))
        (def held @[])
        (for i 0 30
          (def s (tls/connect "127.0.0.1" port))
          (:write s "x\n")
          (read-line s)
          (array/push held s))
        (is (>= (open-fds) (+ before 30)) "30 sockets open")
        (array/clear held)
        (gccollect)
        (ev/sleep 0.1)
        (gccollect)
        (is (< (open-fds) (+ before 5)) (string "sockets released: " (open-fds) " vs " before))))))

(done)
