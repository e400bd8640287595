(import ../helper :prefix "")
(import spork/rpc)
(import spork/msg)
(import spork/ev-utils)

(def functions
  @{:add (fn [self a b] (+ a b))
    :echo (fn [self x] x)
    :fail (fn [self] (error "no good"))
    :slow (fn [self t] (ev/sleep t) t)
    :names (fn [self] (sorted (keys self)))
    :code (fn [self] (fn [] :pwned))
    :lock (fn [self] (ev/lock))})

(def server (rpc/server functions "127.0.0.1" "0"))
(def [_ port] (net/localname server))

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
    (is= @[:add :code :echo :fail :lock :names :slow] (:names c) "the function table comes first")
    (raises |(:fail c) "no good")
    (is= 4 (:add c 2 2) "the connection survives an error")
    (raises |(:code c) "rpc: refused a message that is not plain data")
    (raises |(:lock c) '(* "rpc: cannot send the result: "))
    (:close c))

  (group "concurrent clients"
    (def results (array/new-filled 3))
    (ev-utils/pcall
      (fn [i]
        (def c (rpc/client "127.0.0.1" port))
        (put results i (:slow c (* 0.01 i)))
        (:close c))
      3)
    (is= @[0 0.01 0.02] results))

  (group "a peer cannot send code"
    (def conn (net/connect "127.0.0.1" port))
    (def [send recv] (msg/make-proto conn))
    (send "raw")
    (is= @[:add :code :echo :fail :lock :names :slow] (unmarshal (recv)))
    (send (marshal [1 :echo [(fn [] :pwned)]]))
    (is= nil (recv) "the server drops the connection")
    (:close conn)))

(done)
