# DTLS over UDP on 127.0.0.1: talvo's client and server against each other and
# against the openssl command, verification, many peers on one server socket, the
# cookie exchange and retransmission after a lost datagram.

(import ../helper :prefix "")
(import ./_pki :as pki)
(import jsec/dtls-stream :as dtls)
(import jsec/tls)

(def p (pki/make))
(os/setenv "SSL_CERT_FILE" (p :ca))

(defn server-opts [name]
  {:cert (get-in p [name :cert]) :key (get-in p [name :key])})

(defn echo-server
  ``A talvo DTLS server with the certificate `name` that sends every datagram back
  to its sender, with (f addr data) applied when given. Returns the server.``
  [name &opt f]
  (def srv (dtls/listen "127.0.0.1" 0 (server-opts name)))
  (ev/spawn
    (def buf @"")
    (protect
      (forever
        (buffer/clear buf)
        (def addr (:recv-from srv 65536 buf))
        (:send-to srv addr (if f (f addr buf) buf)))))
  srv)

(defn port-of [srv] (get (:localname srv) 1))

(defn message
  "The i-th test datagram: 1 to 1500 bytes of every byte value, and a few of 16384."
  [i]
  (def n (if (= 249 (% i 250)) 16384 (+ 1 (% (* i 37) 1500))))
  (def b (buffer/new n))
  (for j 0 n (buffer/push-byte b (% (+ i j) 256)))
  (string b))

(defn exchange
  "Sends count datagrams over client c, each answered before the next; returns the mismatches."
  [c count &opt want-of]
  (var bad 0)
  (for i 0 count
    (def msg (message i))
    (:write c msg)
    (def got (:read c 65536 nil 5))
    (unless (= (string got) ((or want-of identity) msg)) (++ bad)))
  bad)

(defn udp-port
  "A UDP port on 127.0.0.1 that was free a moment ago."
  []
  (def s (net/listen "127.0.0.1" 0 :datagram))
  (def [_ port] (net/localname s))
  (:close s)
  port)

(defn spawn-openssl
  "Runs an openssl command line under timeout(1) in a shell, with pipes."
  [line]
  (os/spawn ["sh" "-c" (string "cd '" (p :dir) "' && exec timeout 60 " line)] :p
            {:in :pipe :out :pipe :err :pipe}))

(defn connect-retrying
  "Connects until the peer answers (it may still be starting), for up to 5 seconds."
  [port opts]
  (var c nil)
  (for i 0 100
    (def [ok v] (protect (dtls/connect "127.0.0.1" port opts)))
    (when ok (set c v) (break))
    (ev/sleep 0.05))
  (or c (error "the DTLS server did not answer")))

(defer (pki/remove p)

  (group "talvo's client and server: 1000 datagrams each way, in order and intact"
    (def srv (echo-server :server))
    (defer (:close srv)
      (def c (dtls/connect "127.0.0.1" (port-of srv)))
      (defer (:close c)
        (is= "DTLSv1.2" (:version c))
        (is= 0 (exchange c 1000) "no datagram lost, changed or reordered")
        (is= ["127.0.0.1" (port-of srv)] (:peername c)))))

  (group "talvo's client against openssl s_server"
    (def port (udp-port))
    # s_server cannot echo over DTLS: its output is fed back to its input.
    (def server (spawn-openssl
                  (string "sh -c 'rm -f echo; mkfifo echo; exec openssl s_server -dtls1_2 -quiet"
                          " -accept 127.0.0.1:" port " -cert " (get-in p [:server :cert])
                          " -key " (get-in p [:server :key]) " <>echo >echo'")))
    (defer (pki/kill server)
      (def c (connect-retrying port {}))
      (defer (:close c)
        (var bad 0)
        (for i 0 1000
          (def line (string "datagram " i " " (string/repeat "x" (% i 300)) "\n"))
          (:write c line)
          (unless (= line (string (:read c 65536 nil 5))) (++ bad)))
        (is= 0 bad "1000 lines came back intact and in order"))))

  (group "openssl s_client against talvo's server"
    (def srv (echo-server :server))
    (defer (:close srv)
      (def client (spawn-openssl
                    (string "openssl s_client -dtls1_2 -quiet -no_ign_eof -verify_return_error"
                            " -CAfile " (p :ca) " -verify_hostname localhost"
                            " -connect 127.0.0.1:" (port-of srv))))
      (defer (pki/kill client)
        (def lines (seq [i :range [0 50]] (string "line " i "\n")))
        (def want (string/join lines))
        (def got @"")
        (ev/with-deadline 10
          (each line lines
            (ev/write (client :in) line)
            (def before (length got))
            (while (< (length got) (+ before (length line)))
              (ev/read (client :out) 4096 got))))
        (is= want (string got) "every line came back")
        (:close (client :in)))))

  (group "a server the client cannot verify is refused"
    (each-case
      [[:other "another CA" {} "certificate verify failed"]
       [:alt "a certificate for another host" {} "certificate verify failed"]
       [:server "a host name the certificate lacks" {:verify-hostname "elsewhere.test"}
        "certificate verify failed"]
       [:self "a self-signed certificate" {} "certificate verify failed"]]
      (fn [[name what opts text]]
        (def srv (echo-server name))
        (defer (:close srv)
          (raises |(dtls/connect "127.0.0.1" (port-of srv) opts)
                  ~(* "Handshake error: " (thru ,text)) what))))
    (def srv (echo-server :server))
    (defer (:close srv)
      (os/setenv "SSL_CERT_FILE" (string (p :dir) "/missing.pem"))
      (raises |(dtls/connect "127.0.0.1" (port-of srv)) ~(* "Handshake error: " (thru "verify failed"))
              "no CA trusts no server")
      (os/setenv "SSL_CERT_FILE" (p :ca))
      (def c (dtls/connect "127.0.0.1" (port-of srv) {:verify false :hostname "any.test"}))
      (defer (:close c)
        (is= "ok" (string (do (:write c "ok") (:read c 10 nil 5))) ":verify false accepts it"))))

  (group "a server asking for client certificates; resumed sessions"
    (def srv (dtls/listen "127.0.0.1" 0 (merge (server-opts :server) {:verify true :ca (p :ca)})))
    (ev/spawn (protect (forever (def b @"") (:send-to srv (:recv-from srv 65536 b) b))))
    (defer (:close srv)
      (raises |(dtls/connect "127.0.0.1" (port-of srv)) ~(* "Handshake error: " (thru "handshake failure"))
              "no client certificate, no session")
      (def c (dtls/connect "127.0.0.1" (port-of srv) (server-opts :client)))
      (is= 0 (exchange c 3) "a client certificate from the CA")
      (is= false (:session-reused? c))
      (def session (:session c))
      (:close c)
      (def again (dtls/connect "127.0.0.1" (port-of srv) (merge (server-opts :client) {:session session})))
      (defer (:close again)
        (is= true (:session-reused? again) "the session resumes")
        (is= "DTLSv1.2" (get (:connection-info again) :version))
        (is= 0 (exchange again 3)))))

  (group "several clients at once are kept apart by address"
    (def seen @{})
    (def srv (echo-server :server
                          (fn [addr data]
                            (put seen addr true)
                            (string (dtls/address-port addr) ":" data))))
    (defer (:close srv)
      (def clients (seq [i :range [0 8]] (dtls/connect "127.0.0.1" (port-of srv))))
      (defer (each c clients (:close c))
        (def done-ch (ev/chan (length clients)))
        (each c clients
          (ev/spawn
            (def mine (get (:localname c) 1))
            (ev/give done-ch (exchange c 100 |(string mine ":" $)))))
        (def results (seq [_ :in clients] (ev/with-deadline 20 (ev/take done-ch))))
        (is= (seq [_ :in clients] 0) results "each client got its own answers only")
        (is= 8 (length seen) "the server saw eight addresses")
        (is (all |(dtls/address? $) (keys seen))))
      (ev/sleep 0.1)
      (is (string/find "peers=0" (string srv)) "a client's close_notify ends its session")))

  (group "a client that starts over from the same address gets a new session"
    (def srv (echo-server :server))
    (defer (:close srv)
      (def local (udp-port))
      (defn session []
        (def u (net/connect "127.0.0.1" (port-of srv) :datagram "127.0.0.1" local))
        [u (dtls/upgrade u {:hostname "localhost"})])
      (def [u1 c1] (session))
      (is= 0 (exchange c1 3))
      # Gone without close_notify: the server still holds the old session.
      (:close c1 true)
      (:close u1)
      (def [u2 c2] (session))
      (defer (do (:close c2) (:close u2))
        (is= 0 (exchange c2 3) "the new handshake replaced the old session")
        (is (string/find "peers=1" (string srv))))))

  (group "a lost handshake datagram is sent again, and a cookie binds its address"
    # A relay between client and server that drops the server's first datagram
    # (the cookie request) and keeps what the client sent.
    (def srv (echo-server :server))
    (def relay (net/listen "127.0.0.1" 0 :datagram))
    (def upstream (net/connect "127.0.0.1" (port-of srv) :datagram))
    (def sent @[])
    (var client-addr nil)
    (var dropped 0)
    (def fibers
      [(ev/spawn (protect (forever
                            (def b @"")
                            (set client-addr (net/recv-from relay 65536 b))
                            (array/push sent (string b))
                            (net/write upstream b))))
       (ev/spawn (protect (forever
                            (def b (net/read upstream 65536))
                            (if (zero? dropped)
                              (++ dropped)
                              (net/send-to relay client-addr b)))))])
    (defer (do (:close srv) (:close relay) (:close upstream) (each f fibers (ev/cancel f "done")))
      (def c (dtls/connect "127.0.0.1" (get (net/localname relay) 1) {:handshake-timing true}))
      (defer (:close c)
        (is= 0 (exchange c 5) "the session works after the retransmission")
        (is (>= (:handshake-time c) 0.5) "the handshake waited for the retransmission timer")
        (is (string/find "peers=1" (string srv)))
        # The client's hello carrying the cookie, sent again from another address:
        # the server answers with a new cookie request and keeps no state for it.
        (def hello (find |(and (= 22 (get $ 0)) (= 1 (get $ 13))) (reverse sent)))
        (def spoof (net/connect "127.0.0.1" (port-of srv) :datagram))
        (defer (:close spoof)
          (net/write spoof hello)
          (def answer (ev/with-deadline 5 (net/read spoof 65536)))
          (is= [22 3] [(get answer 0) (get answer 13)] "a HelloVerifyRequest")
          (for i 0 50 (net/write spoof "junk that is no DTLS record"))
          (ev/sleep 0.1)
          (is (string/find "peers=1" (string srv)) "no session for the other address")))))

  (group "ends, errors and timeouts"
    (def srv (echo-server :server))
    (defer (:close srv)
      (def c (dtls/connect "127.0.0.1" (port-of srv)))
      (raises |(:write c "") "[DTLS:PARAM] a datagram must hold at least one byte")
      (raises |(:write c (string/repeat "x" 16385)) "[DTLS:PARAM] a datagram holds at most 16384 bytes")
      (raises |(:read c 10 nil 0.1) "timeout")
      (:write c "0123456789")
      (is= ["0123" "456789"] [(string (:read c 4 nil 5)) (string (:read c 100 nil 5))]
           "the rest of a long datagram comes with the next read")
      (:write c "abc")
      (:write c "defgh")
      (is= "abcdef" (string (:chunk c 6 nil 5)) "chunk gathers datagrams")
      (is= "gh" (string (:read c 100 nil 5)))
      (raises |(:send-to srv (dtls/address "127.0.0.1" 9) "x")
              "[DTLS:IO] no DTLS session with that address")
      (def result (ev/chan 1))
      (ev/spawn (ev/give result (protect (:read c 10))))
      (ev/sleep 0.05)
      (:close c)
      (is= [false "stream closed"] (ev/with-deadline 5 (ev/take result))
           "close cancels a waiting read")
      (raises |(:read c 10) "[DTLS:IO] connection is closed")
      (is= nil (:close c) "closing twice does nothing"))
    # The server's close sends close_notify: the client reads the end.
    (def srv (echo-server :server))
    (def c (dtls/connect "127.0.0.1" (port-of srv)))
    (defer (:close c)
      (:write c "one")
      (is= "one" (string (:read c 10 nil 5)))
      (:close srv)
      (is= nil (:read c 10 nil 5) "the peer's close_notify reads as the end"))
    (raises |(dtls/connect "127.0.0.1" (udp-port))
            "Handshake syscall error: Connection refused" "nothing listens on the port")
    (raises |(dtls/listen "127.0.0.1" 0 {:cert (get-in p [:server :cert])})
            "[TLS:PARAM] :cert and :key must be given together")
    (raises |(dtls/new-context {:security {:min-version :TLS1.3}})
            "[TLS:CFG] unknown DTLS version: TLS1.3")
    (raises |(dtls/connect "127.0.0.1" 9 {:context (tls/new-context)})
            ~(* "[DTLS:PARAM] :context must be a DTLS context")))

  (group "a second fiber waiting on a connection is refused"
    (def srv (echo-server :server))
    (defer (:close srv)
      (def c (dtls/connect "127.0.0.1" (port-of srv)))
      (defer (:close c)
        (def first (ev/chan 1))
        (ev/spawn (ev/give first (protect (:read c 100 nil 5))))
        (ev/sleep 0.05)
        (raises |(:read c 100 nil 1) "[DTLS:IO] another fiber is already waiting on this connection")
        (:write c "hello")
        (is= [true @"hello"] (ev/with-deadline 10 (ev/take first))
             "the fiber that waited first still gets its datagram")
        (raises |(:chunk c 2147483647 @"x" 1)
                "[DTLS:RESOURCE] the read would take the buffer past 2147483647 bytes")
        (:write c "again")
        (is= "again" (string (:read c 100 @"" 5)) "the connection reads on"))))

  (group "stalled handshakes from one address leave room for others"
    # 1024 source ports of 127.0.0.1 each return their cookie and then stay
    # silent. Each sends the hello of a real client once more, with the cookie
    # in it: message 1 of the handshake, record 1 of epoch 0.
    (def srv (echo-server :server))
    (def sockets @[])
    (defer (do (each u sockets (:close u)) (:close srv))
      (def early (dtls/connect "127.0.0.1" (port-of srv)))
      (is= 0 (exchange early 2) "a session that stands before the flood")
      (def capture (net/listen "127.0.0.1" 0 :datagram))
      (def hello @"")
      (def client (ev/spawn (protect (dtls/connect "127.0.0.1" (get (net/localname capture) 1)))))
      (ev/with-deadline 5 (net/recv-from capture 65536 hello))
      (ev/cancel client "captured")
      (:close capture)
      (defn be16 [n] (string/from-bytes (band (brshift n 8) 255) (band n 255)))
      (defn be24 [n] (string/from-bytes (band (brshift n 16) 255) (band (brshift n 8) 255) (band n 255)))
      (defn with-cookie [cookie]
        (def body (buffer/slice hello 25))
        (def at (+ 35 (get body 34)))
        (def new-body (string (buffer/slice body 0 at) (string/from-bytes (length cookie)) cookie
                              (buffer/slice body (+ at 1 (get body at)))))
        (string "\x16\xfe\xfd\0\0\0\0\0\0\0\x01" (be16 (+ 12 (length new-body)))
                "\x01" (be24 (length new-body)) (be16 1) (be24 0) (be24 (length new-body)) new-body))
      (ev/with-deadline 60
        (for i 0 1024
          (def u (net/connect "127.0.0.1" (port-of srv) :datagram))
          (array/push sockets u)
          (net/write u hello)
          (def answer (net/read u 65536))
          (def cookie (string/slice answer 28 (+ 28 (get answer 27))))
          (net/write u (with-cookie cookie))))
      (ev/sleep 0.2)
      (def peers (scan-number (last (peg/match ~(* (thru "peers=") (<- :d+)) (string srv)))))
      # The session before, and as many handshakes as one host may hold.
      (is= 17 peers "the flooding address holds no more than 16 handshakes")
      (def u (net/connect "127.0.0.1" (port-of srv) :datagram "127.0.0.2"))
      (def c (ev/with-deadline 10 (dtls/upgrade u {:hostname "localhost"})))
      (defer (:close c)
        (is= 0 (exchange c 3) "a client from 127.0.0.2 connects and is served"))
      (is= 0 (exchange early 2) "the session that stood before is still served")
      (:close early)))

  (group "jsec/tls offers DTLS with :datagram"
    (def srv (tls/listen "127.0.0.1" 0 (merge (server-opts :server) {:datagram true})))
    (ev/spawn (protect (forever (def b @"") (:send-to srv (:recv-from srv 65536 b) b))))
    (defer (:close srv)
      (def ctx (tls/new-context {:datagram true}))
      (def c (tls/connect "127.0.0.1" (port-of srv) {:datagram true :context ctx}))
      (defer (:close c)
        (is= 0 (exchange c 3))
        (def a (tls/address "127.0.0.1" 4433))
        (is (tls/address? a))
        (is= ["127.0.0.1" 4433] [(tls/address-host a) (tls/address-port a)])
        (is= a (tls/address "127.0.0.1" 4433) "addresses compare by value"))
      (def u (net/connect "127.0.0.1" (port-of srv) :datagram))
      (def w (tls/wrap u "localhost" {:datagram true}))
      (defer (:close w)
        (is= 0 (exchange w 3) "wrap runs DTLS over a connected UDP stream")))))

(done)
