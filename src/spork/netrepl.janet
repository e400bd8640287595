# spork/netrepl: a Janet REPL served over TCP, and a terminal client for it.
# Every frame is a spork/msg message.
#
# Client to server: the first frame is the client's name, or 0xFF followed by
# a JDN struct of settings (:name, :auto-flush). Then each frame is source text
# for the REPL, except that a frame beginning 0xFF is code to evaluate at once,
# whose result comes back as JDN in one frame (completion and documentation
# lookups), and a frame beginning 0xFE is a command: :cancel drops the input
# read so far, [:source path] runs a file of the server's.
#
# Server to client: a frame beginning 0xFF is output to print; any other frame
# is the next prompt, with a leading 0xFE removed (it protects a prompt that
# would begin with 0xFF itself).
#
# A netrepl server runs whatever its clients send: it listens on the loopback
# address unless told otherwise.

(import spork/msg)
(import spork/getline)

(def default-host "The host a netrepl server listens on and a client connects to by default." "127.0.0.1")
(def default-port "The port a netrepl server listens on and a client connects to by default." "9365")

(defn- fresh-env [name stream]
  (def env (make-env))
  (put env :pretty-format "%.20Q")
  env)

(defn- evaluate-in [env src]
  (def f (fiber/new (fn [] (eval-string src)) :e))
  (fiber/setenv f env)
  (def v (resume f))
  (if (= :dead (fiber/status f)) v nil))

(defn- serve-client
  [stream env-maker cleanup welcome-msg]
  (def send (msg/make-send stream))
  (def recv-frame (msg/make-recv stream))
  # A connection reset is the end of the session, like a clean close.
  (defn recv [] (let [[ok v] (protect (recv-frame))] (when ok v)))
  (defer (do (:close stream) (when cleanup (cleanup stream)))
    (when-let [hello (recv)]
      (def settings
        (if (and (> (length hello) 0) (= 0xFF (in hello 0)))
          (let [[ok s] (protect (parse (string/slice hello 1)))]
            (if (dictionary? s) s {}))
          {:name hello}))
      (def name (string (get settings :name "")))
      (def env
        (cond
          (nil? env-maker) (fresh-env name stream)
          (function? env-maker) (env-maker name stream)
          env-maker))
      (def out @"")
      (defn flush-out []
        (unless (empty? out)
          (send (string "\xFF" out))
          (buffer/clear out)))
      (when welcome-msg
        (buffer/push out (if (function? welcome-msg) (welcome-msg name) welcome-msg)))
      (var closed false)
      (defn chunks [buf p]
        (flush-out)
        (defn send-prompt []
          (def [line] (parser/where p))
          (def text (string name ":" line ":" (parser/state p :delimiters) "> "))
          (send (if (and (> (length text) 0) (>= (in text 0) 0xFE)) (string "\xFE" text) text)))
        (send-prompt)
        (var got nil)
        (while (and (nil? got) (not closed))
          (def m (recv))
          (cond
            (nil? m) (set closed true)
            (and (> (length m) 0) (= 0xFF (in m 0)))
            (let [[ok v] (protect (evaluate-in env (string/slice m 1)))
                  [jok text] (protect (string/format "%j" (if ok v nil)))]
              (send (if jok text "nil")))
            (and (> (length m) 0) (= 0xFE (in m 0)))
            (let [[ok cmd] (protect (parse (string/slice m 1)))]
              (cond
                (= cmd :cancel) (parser/flush p)
                (and (indexed? cmd) (= :source (first cmd)) (bytes? (get cmd 1)))
                (let [[ok err] (protect (with-dyns [:out out :err out]
                                          (dofile (string (in cmd 1)) :env env)))]
                  (unless ok (buffer/push out "error: " (string err) "\n"))
                  (flush-out)))
              (send-prompt))
            (set got m)))
        (when got (buffer/push buf got)))
      (defn on-signal [f x]
        (if (= :dead (fiber/status f))
          (do
            (put env '_ @{:value x})
            (xprintf out (get env :pretty-format "%q") x))
          (debug/stacktrace f x ""))
        # With :auto-flush the output of each form goes out as soon as it is done.
        (when (get settings :auto-flush) (flush-out)))
      (put env :out out)
      (put env :err out)
      (with-dyns [:out out :err out]
        (repl chunks on-signal env))
      (unless closed (flush-out)))))

(defn- accept-loop
  [listener handler]
  (forever
    (def [ok conn] (protect (net/accept listener)))
    (unless (and ok conn) (break))
    (ev/go handler conn)))

(defn- listen [host port]
  (net/listen (or host default-host) (or port default-port)))

(defn- handler-for [env cleanup welcome-msg]
  (fn [stream] (serve-client stream env cleanup welcome-msg)))

(defn server
  ``Starts a REPL server on host and port (default 127.0.0.1:9365) and returns
  the listener; closing it stops the server. env gives each client's
  environment: nil makes a fresh one per client (printing results with
  "%.20Q"), a table is shared by all, and a function (fn [name stream]) returns
  one. cleanup, when given, is called with each client's stream after it is
  closed. welcome-msg, a string or (fn [name]) returning one, is printed to
  each client when it connects.``
  [&opt host port env cleanup welcome-msg]
  (def listener (listen host port))
  (ev/go (fn [] (accept-loop listener (handler-for env cleanup welcome-msg))))
  listener)

(defn server-single
  ``Starts a REPL server like server whose clients all share one new
  environment.``
  [&opt host port env cleanup welcome-msg]
  (server host port (or env (make-env)) cleanup welcome-msg))

(defn run-server
  "Runs a REPL server like server, returning only when its listener is closed."
  [&opt host port env cleanup welcome-msg]
  (def listener (listen host port))
  (accept-loop listener (handler-for env cleanup welcome-msg)))

(defn run-server-single
  "Runs a REPL server like server-single, returning only when its listener is closed."
  [&opt host port env cleanup welcome-msg]
  (run-server host port (or env (make-env)) cleanup welcome-msg))

(defn client
  ``Connects to the REPL server at host and port (default 127.0.0.1:9365) as
  name and runs an interactive session on the terminal until either side ends
  it. connect (default net/connect) opens the connection from host and port.
  On a terminal the line editor completes names from the server's
  environment; otherwise lines are read from standard input.``
  [&opt host port name connect]
  (default host default-host)
  (default port default-port)
  (default name "repl")
  (def stream ((or connect net/connect) host port))
  (def send (msg/make-send stream))
  (def recv (msg/make-recv stream))
  (defn query [code]
    (send (string "\xFF" code))
    (def answer (recv))
    (when answer (let [[ok v] (protect (parse answer))] (when ok v))))
  (def tty (os/isatty stdin))
  (def editor
    (when tty
      (getline/make-getline
        nil
        (fn [prefix &]
          (or (query (string/format "(sort (distinct (seq [k :in (all-bindings) :when (string/has-prefix? %j (string k))] (string k))))" (string prefix)))
              []))
        (fn [sym width &]
          (query (string/format "(when-let [d (get (dyn (symbol %j)) :doc)] (string \"\\n\" (doc-format d %d 4)))" (string sym) width))))))
  (defer (:close stream)
    (send (string "\xFF" (string/format "%j" {:name name :auto-flush true})))
    (forever
      (def m (recv))
      (unless m (break))
      (cond
        (and (> (length m) 0) (= 0xFF (in m 0)))
        (do (prin (string/slice m 1)) (flush))
        (let [prompt-text (if (and (> (length m) 0) (= 0xFE (in m 0))) (string/slice m 1) (string m))]
          (def line
            (if editor
              (editor prompt-text @"")
              (do (prin prompt-text) (flush) (file/read stdin :line))))
          (cond
            (= line :cancel) (send "\xFE:cancel")
            (or (nil? line) (empty? line)) (break)
            (send line))))))
  nil)
