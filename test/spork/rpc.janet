(import ../helper :prefix "")
(import spork/rpc)
(import spork/msg)
(import spork/ev-utils)

(def functions
  @{:add (fn [self a b] (+ a b))
    :echo (fn [self x] x)
    :fail (fn [self] (error "no good"))
    :fail-code (fn [self] (error @{:f (fn [] 1)}))
    :slow (fn [self t] (ev/sleep t) t)
    :names (fn [self] (sorted (keys self)))
    :code (fn [self] (fn [] :pwned))
    "text" (fn [self] :by-string)})

(def all-names @[:add :code :echo :fail :fail-code :names :slow "text"])

(defn port-of [listener] (get (net/localname listener) 1))

(def server (rpc/server functions "127.0.0.1" "0"))
(def port (port-of server))

# A stand-in server that speaks the wire by hand: it answers the client's name
# with the names, then runs (script send recv conn).
(defn fake-server [script]
  (def listener (net/listen "127.0.0.1" "0"))
  (ev/go (fn []
           (def conn (net/accept listener))
           (def [send recv] (msg/make-proto conn))
           (recv)
           (send (marshal [:f]))
           (script send recv conn)))
  listener)

(defer (:close server)
  (group "defaults bind to the loopback address"
    (is= "127.0.0.1" rpc/default-host)
    (is= "9366" rpc/default-port)
    (def s (rpc/server functions nil "0"))
    (is= "127.0.0.1" (first (net/localname s)))
    (:close s))

  (group "calls round trip"
    (def c (rpc/client "127.0.0.1" port "tester"))
    (is= 5 (:add c 2 3))
    (is= {:a @[1 "x" :k]} (:echo c {:a @[1 "x" :k]}))
    (is= (int/s64 7) (:echo c (int/s64 7)))
    (is= all-names (sort (:names c) |(< (string $0) (string $1))) "the function table comes first")
    (is= :by-string (:text c) "a name that is a string has a method too")
    (raises |(:fail c) "no good")
    (is= 4 (:add c 2 2) "the connection survives an error")
    (raises |(:code c) "rpc: refused to send a result that is not plain data")
    (raises |(:fail-code c) '(* "@{:f <function"))
    (raises |(:echo c (fn [] 1)) "rpc: refused to send arguments that are not plain data")
    (is= 6 (:add c 3 3) "refusals leave the connection open")
    (:close c)
    (raises |(:add c 1 1) "rpc: the client is closed"))

  (group "fibers calling through one client each get their answer"
    (def s4 (rpc/server functions "127.0.0.1" "0" 4))
    (each [what srv] [["one worker" server] ["four workers" s4]]
      (def c (rpc/client "127.0.0.1" (port-of srv)))
      (def got (ev/gather (:slow c 0.06) (:add c 1 2) (:slow c 0.02) (:echo c :e) (:slow c 0)))
      (is= @[0.06 3 0.02 :e 0] got what)
      (:close c))
    (:close s4))

  (group "concurrent clients"
    (def results (array/new-filled 3))
    (ev-utils/pcall
      (fn [i]
        (def c (rpc/client "127.0.0.1" port))
        (put results i (:slow c (* 0.01 i)))
        (:close c))
      3)
    (is= @[0 0.01 0.02] results))

  (group "a call cancelled while reading closes the client"
    (def c (rpc/client "127.0.0.1" port))
    (def [ok err] (protect (ev/with-deadline 0.05 (:slow c 1))))
    (is (not ok) "the deadline cancels the call")
    (raises |(:add c 1 1) "rpc: reading the reply failed: deadline expired" "later calls fail at once"))

  (group "a peer cannot send code"
    (def conn (net/connect "127.0.0.1" port))
    (def [send recv] (msg/make-proto conn))
    (send (marshal "raw"))
    (is= all-names (sort (unmarshal (recv)) |(< (string $0) (string $1))))
    (send (marshal [1 :echo [(fn [] :pwned)]]))
    (is= nil (recv) "the server drops the connection")
    (:close conn)
    (def fake (fake-server (fn [send recv conn]
                             (def [n] (unmarshal (recv)))
                             (send (marshal [n true (fn [] :pwned)])))))
    (def c (rpc/client "127.0.0.1" (port-of fake)))
    (raises |(:f c) "rpc: refused a message that is not plain data" "the client refuses it too")
    (raises |(:f c) "rpc: refused a message that is not plain data" "and is closed")
    (:close fake))

  (group "a message too long for a buffer is refused before it is read"
    # The server: a head announcing 4 GiB ends that connection only.
    (def conn (net/connect "127.0.0.1" port))
    (def [send recv] (msg/make-proto conn))
    (send (marshal "big"))
    (recv)
    (:write conn "\xFF\xFF\xFF\xFF")
    (is= nil (recv) "the server closes the connection")
    (:close conn)
    (def c (rpc/client "127.0.0.1" port))
    (is= 3 (:add c 1 2) "and answers the next client")
    (:close c)
    # The client: every call under way fails with the refusal, and the
    # fiber goes on working.
    (def fake (fake-server (fn [send recv conn] (recv) (recv) (:write conn "\x00\x00\x00\x80"))))
    (def c (rpc/client "127.0.0.1" (port-of fake)))
    (def outcomes (ev/gather (protect (:f c)) (protect (:f c))))
    (is= @[[false "rpc: a message of 2147483648 bytes is over the limit of 2147483647"]
           [false "rpc: a message of 2147483648 bytes is over the limit of 2147483647"]]
         outcomes)
    (ev/sleep 0)
    (def again (rpc/client "127.0.0.1" port))
    (is= 7 (:add again 3 4) "the same fiber reads from a stream again")
    (:close again)
    (:close fake)))

(done)
