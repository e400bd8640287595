# spork/rpc: remote procedure calls over TCP. A server offers a table of
# functions; a client calls them by name. Every frame is a spork/msg message of
# marshalled data: the client's name, then the server's list of function names,
# then calls [nonce name args] and replies [nonce ok? result], matched by nonce,
# so that several calls may be under way on one connection at once.
#
# Only plain data crosses the connection: a message that unmarshals to a
# function, fiber or other non-data value is refused (and neither side sends
# one), so a peer cannot hand code to the other side.

(import spork/msg)
(import spork/ev-utils)

(def default-host "The host an RPC server listens on and a client connects to by default." "127.0.0.1")
(def default-port "The port an RPC server listens on and a client connects to by default." "9366")

# spork/msg's frame reader, which refuses an announced length before reading.
(def- read-frame (get-in (require "spork/msg") ['read-frame :value]))

# The longest message either side reads: the most a buffer holds.
(def- max-message 2147483647)

(defn- refuse-long [n]
  (errorf "rpc: a message of %d bytes is over the limit of %d" n max-message))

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

# A channel holding one token: taking it is entering, giving it back leaving.
# (ev/lock is a lock between threads; fibers of one thread all pass it.)
(defn- turn []
  (def c (ev/chan 1))
  (ev/give c true)
  c)

(defn- serve-connection
  [functions names stream workers]
  # A connection reset, or a message over the limit, ends the connection like
  # a clean close.
  (defn recv [] (let [[ok v] (protect (read-frame stream max-message refuse-long))] (when ok v)))
  (def send (msg/make-send stream))
  (def write-turn (turn))
  (defn reply [x]
    (ev/take write-turn)
    # A peer that has gone away gets no answer; the read loop then ends.
    (protect (send (marshal x)))
    (ev/give write-turn true))
  (defer (:close stream)
    (when (recv)
      (reply names)
      (def queue (ev/chan (* 8 workers)))
      (defn worker [_]
        (while (def call (ev/take queue))
          (def [nonce name args] call)
          (def f (get functions name))
          (def [ok result]
            (if (function? f)
              (protect (f functions ;args))
              [false (string "no function " name " supported")]))
          (reply
            (cond
              (plain-data? result) [nonce ok result]
              ok [nonce false "rpc: refused to send a result that is not plain data"]
              [nonce false (string/format "%q" result)]))))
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
  ``(server functions &opt host port workers-per-connection)

  Starts an RPC server on host and port (default 127.0.0.1:9366) offering the
  functions of the dictionary functions, each called as (f functions & args).
  workers-per-connection (default 1) calls of one connection may run at once;
  their replies go out as they finish. Only plain data is accepted and sent: a
  result that is not is answered with an error, and a call that is not, or a
  message of more than 2147483647 bytes, ends its connection. Returns the
  server stream; closing it stops the server.``
  [functions &opt host port workers-per-connection]
  (default host default-host)
  (default port default-port)
  (default workers-per-connection 1)
  (def names (filter plain-data? (keys functions)))
  (def listener (net/listen host port))
  # Accepts until the listener is closed; closing it is how the server stops,
  # not an error to report.
  (ev/go (fn []
           (while (def conn (let [[ok c] (protect (net/accept listener))] (when ok c)))
             (ev/go (fn [c] (serve-connection functions names c workers-per-connection)) conn))))
  listener)

(defn client
  ``(client &opt host port name)

  Connects to the RPC server at host and port (default 127.0.0.1:9366),
  announcing name (default "[host:port]"). Returns a table with a method for
  each function the server offers, called (:name client & args); an error on
  the server is raised again here. Fibers may call through one client at once:
  each gets its own answer. Arguments and results must be plain data (no
  functions, fibers or other abstract values but int/s64 and int/u64); a reply
  that is not, or a message of more than 2147483647 bytes, closes the
  connection and fails every call under way. (:close client) closes it.``
  [&opt host port name]
  (default host default-host)
  (default port default-port)
  (default name (string "[" host ":" port "]"))
  (def stream (net/connect host port))
  (def send (msg/make-send stream))
  (defn recv [] (read-frame stream max-message refuse-long))
  (def names
    (let [[ok frame] (protect (do (send (marshal name)) (recv)))]
      (unless (and ok frame)
        (:close stream)
        (error (if ok "rpc: the server closed the connection" frame)))
      (unpack-data frame)))

  # Each call waits on a channel of its own for its reply. Whichever waiting
  # call holds the read turn reads replies from the stream and hands each to
  # its call, until its own arrives; then another waiting call reads.
  (def pending @{})
  (def read-turn (turn))
  (def write-turn (turn))
  (var broken nil)
  (var nonce 0)

  (defn fail-all [err]
    (unless broken
      (set broken err)
      (protect (:close stream)))
    (eachp [n ch] pending
      (when (zero? (ev/count ch)) (ev/give ch [n false err])))
    (table/clear pending))

  (defn read-until [mine]
    (label done
      (forever
        (def [ok frame] (protect (recv)))
        (unless ok
          # The read failed or was cancelled part way: the stream is lost.
          (fail-all (if (string/has-prefix? "rpc: " (string frame))
                      frame
                      (string "rpc: reading the reply failed: " frame)))
          (return done))
        (unless frame (fail-all "rpc: the server closed the connection") (return done))
        (def [uok reply] (protect (unpack-data frame)))
        (unless (and uok (indexed? reply) (= 3 (length reply)))
          (fail-all (if uok "rpc: the server sent a reply that is not [nonce ok result]" reply))
          (return done))
        (def id (in reply 0))
        (when-let [ch (get pending id)]
          (put pending id nil)
          (ev/give ch reply))
        (when (= id mine) (return done)))))

  (defn call [fname args]
    (when broken (error broken))
    (unless (plain-data? args) (error "rpc: refused to send arguments that are not plain data"))
    (def mine (++ nonce))
    (def ch (ev/chan 1))
    (put pending mine ch)
    (ev/take write-turn)
    (def [wok werr] (protect (send (marshal [mine fname args]))))
    (ev/give write-turn true)
    (unless wok (fail-all (string "rpc: " werr)))
    (var reply nil)
    (while (nil? reply)
      (def [_ c v] (ev/select ch read-turn))
      (if (= c ch)
        (set reply v)
        (do
          (var finished false)
          (defer (do
                   # A call cancelled part way through a reply leaves the
                   # stream between frames unknown: nothing more can be read.
                   (unless finished (fail-all "rpc: a call was cancelled while reading"))
                   (ev/give read-turn true))
            (unless (pos? (ev/count ch)) (read-until mine))
            (set finished true))
          (set reply (ev/take ch)))))
    (def [_ ok result] reply)
    (if ok result (error result)))

  (def c @{:close (fn [self] (fail-all "rpc: the client is closed") nil)})
  (each fname names
    (def [ok k] (protect (keyword fname)))
    (when (and ok (not= k :close))
      (put c k (fn [self & args] (call fname args)))))
  c)
