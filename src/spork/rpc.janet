# spork/rpc: remote procedure calls over TCP. A server offers a table of
# functions; a client calls them by name. Every frame is a spork/msg message.
# After the client's name the server sends the list of function names; each
# call is the marshalled [nonce name args] and each reply [nonce ok? result].
#
# Only plain data crosses the connection: a message that unmarshals to a
# function, fiber or other non-data value is refused, so a peer cannot hand
# code to the other side.

(import spork/msg)
(import spork/ev-utils)

(def default-host "The host an RPC server listens on and a client connects to by default." "127.0.0.1")
(def default-port "The port an RPC server listens on and a client connects to by default." "9366")

(def- data-abstracts {"core/s64" true "core/u64" true})

(defn- plain-data?
  [x &opt depth]
  (default depth 0)
  (when (< depth 200)
    (case (type x)
      :nil true :boolean true :number true :string true :buffer true
      :keyword true :symbol true
      :array (all |(plain-data? $ (inc depth)) x)
      :tuple (all |(plain-data? $ (inc depth)) x)
      :struct (and (all |(plain-data? $ (inc depth)) (kvs x))
                   (or (nil? (struct/getproto x)) (plain-data? (struct/getproto x) (inc depth))))
      :table (and (all |(plain-data? $ (inc depth)) (kvs x))
                  (or (nil? (table/getproto x)) (plain-data? (table/getproto x) (inc depth))))
      :core/s64 true
      :core/u64 true
      false)))

(defn- unpack-data [bytes]
  (def [ok v] (protect (unmarshal bytes)))
  (unless (and ok (plain-data? v))
    (error "rpc: refused a message that is not plain data"))
  v)

(defn- pack [x] (marshal x))

(defn- serve-connection
  [functions names stream workers]
  (def recv-frame (msg/make-recv stream))
  # A connection reset ends the connection like a clean close.
  (defn recv [] (let [[ok v] (protect (recv-frame))] (when ok v)))
  (def send (msg/make-send stream))
  (def send-lock (ev/lock))
  (defn reply [x]
    (def frame (let [[ok bytes] (protect (pack x))]
                 (if ok bytes (pack [(in x 0) false (string "rpc: cannot send the result: " bytes)]))))
    # A peer that has gone away gets no answer; the read loop then ends.
    (protect (ev/with-lock send-lock (send frame))))
  (defer (:close stream)
    (when (recv)
      (reply names)
      (def queue (ev/chan workers))
      (defn worker [_]
        (while (def call (ev/take queue))
          (def [nonce name args] call)
          (def f (get functions name))
          (def [ok result]
            (if (function? f)
              (protect (f functions ;args))
              [false (string/format "rpc: no function %v" name)]))
          (reply [nonce ok result])))
      (def nurse (ev-utils/nursery))
      (repeat workers (ev-utils/go-nursery nurse worker))
      (defer (ev/chan-close queue)
        (forever
          (def frame (recv))
          (unless frame (break))
          (def [ok call] (protect (unpack-data frame)))
          (unless (and ok (indexed? call) (= 3 (length call)) (indexed? (in call 2)))
            (break))
          (ev/give queue call)))
      (ev-utils/join-nursery nurse))))

(defn server
  ``Starts an RPC server on host and port (default 127.0.0.1:9366) offering the
  functions of the table functions, each called as (f functions & args).
  workers-per-connection (default 1) calls of one connection may run at once.
  Returns the server stream; closing it stops the server.``
  [functions &opt host port workers-per-connection]
  (default host default-host)
  (default port default-port)
  (default workers-per-connection 1)
  (def names (sorted (filter keyword? (keys functions))))
  (def listener (net/listen host port))
  # Accepts until the listener is closed; closing it is how the server stops,
  # not an error to report.
  (ev/go (fn []
           (while (def conn (let [[ok c] (protect (net/accept listener))] (when ok c)))
             (ev/go (fn [c] (serve-connection functions names c workers-per-connection)) conn))))
  listener)

(defn client
  ``Connects to the RPC server at host and port (default 127.0.0.1:9366),
  announcing name. Returns a table with a method for each function the server
  offers, called (:name client & args); an error on the server is raised again
  here. (:close client) closes the connection.``
  [&opt host port name]
  (default host default-host)
  (default port default-port)
  (default name (string "rpc-client-" (os/getpid)))
  (def stream (net/connect host port))
  (def send (msg/make-send stream))
  (def recv (msg/make-recv stream))
  (send name)
  (def names-frame (recv))
  (unless names-frame
    (:close stream)
    (error "rpc: the server closed the connection"))
  (def names (unpack-data names-frame))
  (def lock (ev/lock))
  (var nonce 0)
  (defn call [fname args]
    (ev/with-lock lock
      (++ nonce)
      (def mine nonce)
      (send (pack [mine fname args]))
      (var answer nil)
      (while (nil? answer)
        (def frame (recv))
        (unless frame (error "rpc: the server closed the connection"))
        (def reply (unpack-data frame))
        (when (and (indexed? reply) (= mine (get reply 0)))
          (set answer reply)))
      (def [_ ok result] answer)
      (if ok result (error result))))
  (def c @{:close (fn [self] (:close stream) nil)})
  (each fname names
    (unless (= fname :close)
      (put c fname (fn [self & args] (call fname args)))))
  c)
