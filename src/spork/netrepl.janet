# spork/netrepl: a Janet REPL served over TCP, and a terminal client for it.
# Every frame is a spork/msg message.
#
# Client to server: the first frame is the client's name, or 0xFF followed by
# a JDN struct of settings (:name, and :auto-flush). Then each frame is source
# text for the REPL, except that a frame beginning 0xFF is code evaluated at
# once, answered by one frame holding the JDN of (protect result), and a frame
# beginning 0xFE is a command for the REPL's input, a word and its arguments
# ("cancel" drops the form read so far, "source \"name\"" names the source of
# what follows).
#
# Server to client: before each prompt, the output of the last input (possibly
# empty; 0xFE put before it when it begins with 0xFF or 0xFE), then the prompt
# NAME:LINE:DELIMITERS and a space. With :auto-flush the output goes instead
# in frames beginning 0xFF, as it is made, and the welcome message with it.
#
# A netrepl server runs whatever its clients send: it listens on the loopback
# address unless told otherwise.

(import spork/msg)
(import spork/getline)
(import spork/ev-utils)

(def default-host "The host a netrepl server listens on and a client connects to by default." "127.0.0.1")
(def default-port "The port a netrepl server listens on and a client connects to by default." "9365")

# spork/msg's frame reader, which refuses an announced length before reading.
(def- read-frame (get-in (require "spork/msg") ['read-frame :value]))

# A frame may hold at most what a buffer holds; the source of one form, over
# however many frames, no more than the parser can make into one value.
(def- max-frame 2147483647)
(var- max-form 2147483647)

(defn- refuse-frame [n]
  (errorf "netrepl: a message of %d bytes is over the limit of %d" n max-frame))

(defn- new-env []
  (def e (make-env))
  (put e :pretty-format "%.20Q")
  e)

(defn- env-for [env name stream]
  (cond
    (function? env) (env name stream)
    (nil? env) (new-env)
    env))

# A command: a word, then arguments, each a quoted string or a bare word, read
# as Janet values.
(def- command-grammar
  (peg/compile
    ~{:main (* :word (any (* :gap :argument)) (? :gap) -1)
      :gap (some (set " \t\r\n"))
      :word (/ '(some (if-not (set " \t\r\n") 1)) ,keyword)
      :argument (/ '(+ :quoted (some (if-not (set " \t\r\n") 1))) ,parse)
      :quoted (* `"` (any (+ (* `\` 1) (if-not `"` 1))) `"`)}))

(defn- read-command
  "The command of a 0xFE frame: a keyword alone, or an array of the keyword and
  its arguments; :unknown when it cannot be read."
  [text]
  (def [ok cmd] (protect (peg/match command-grammar text 1)))
  (cond
    (not (and ok cmd)) :unknown
    (one? (length cmd)) (first cmd)
    cmd))

(defn- serve-client
  [stream env-spec cleanup welcome-msg state]
  (def {:names names :connections connections :log log} state)
  (var name "<unknown>")
  (put connections stream name)
  (def out @"")
  (def send (msg/make-send stream))
  (var closing nil)
  (defn recv []
    (def [ok v] (protect (read-frame stream max-frame refuse-frame)))
    (unless ok (set closing v))
    (when (and ok v) (string v)))
  (var auto-flush false)
  (var first-prompt true)
  (var last-flush 0)
  (var flushing false)
  (var pending 0)
  (def nurse (ev-utils/nursery))

  (defn flush1 []
    (def now (os/clock))
    (when (or (next out) (< (+ 2 last-flush) now))
      (def frame (string "\xFF" out))
      (buffer/clear out)
      (send frame)
      (set last-flush now)))

  (defn flusher []
    (ev/sleep 0)
    (while flushing
      (flush1)
      (ev/sleep 0.1)))

  (defn read-input
    "Sends the output so far and the prompt, then reads frames until one is
    source (pushed to buf) or a command (returned); nil at the end."
    [p prompt-text buf]
    (cond
      auto-flush (flush1)
      first-prompt (set first-prompt false)
      (do
        (when (and (next out) (>= (in out 0) 0xFE))
          (def text (string out))
          (buffer/clear out)
          (buffer/push out "\xFE" text))
        (send out)
        (buffer/clear out)))
    (send prompt-text)
    (label result
      (while (def m (recv))
        (case (in m 0)
          0xFF
          (let [answer (protect (eval (parse (string/slice m 1))))
                [ok text] (protect (string/format "%j" answer))]
            (send (if ok text (string/format "%j" [false "netrepl: the result is not JDN"]))))
          0xFE
          (return result (read-command m))
          (do
            (when (= :root (parser/status p)) (set pending 0))
            (+= pending (length m))
            (when (> pending max-form)
              # Too long for one value: drop the form, say why, and go on.
              (set pending 0)
              (buffer/push out "netrepl: a form of more than " (string max-form)
                           " bytes is refused\n")
              (return result :cancel))
            (buffer/push buf m)
            (return result nil))))
      nil))

  (defn make-on-status [getter env level]
    (defn debugger [f x]
      (def denv (make-env env))
      (put denv :fiber f)
      (put denv :debug-level level)
      (put denv :signal x)
      (merge-into denv debugger-env)
      (debug/stacktrace f x "")
      (eflush)
      (defn debug-chunks [buf p]
        (def [line] (parser/where p))
        (getter p (string "debug[" level "]:" line ":" (parser/state p :delimiters) "> ") buf))
      (print "entering debug[" level "] - (quit) to exit")
      (flush)
      (repl debug-chunks (make-on-status getter env (inc level)) denv)
      (print "exiting debug[" level "]")
      (flush)
      (denv :resume-value))
    (fn on-status [f x]
      (if (= :dead (fiber/status f))
        (do (put env '_ @{:value x}) (pp x))
        (if (get env :debug)
          (debugger f x)
          (do (debug/stacktrace f x "") (eflush))))))

  (defn session []
    # The first frame: the name, or 0xFF and the settings.
    (def hello (recv))
    (unless hello (break))
    (if (= 0xFF (get hello 0))
      (let [[ok opts] (protect (parse (string/slice hello 1)))]
        (unless (and ok (dictionary? opts)) (break))
        (set auto-flush (get opts :auto-flush))
        (set name (get opts :name)))
      (set name hello))
    (unless name (break))
    (put connections stream name)
    (while (get names name) (set name (string name (gensym))))
    (put names name true)
    (log "client " name " connected")
    (def [eok e] (protect (env-for env-spec name stream)))
    (unless eok
      (log "netrepl: no environment for client " name ": " e)
      (break))
    (def p (parser/new))
    (when (and welcome-msg auto-flush)
      (when-let [text (if (bytes? welcome-msg) welcome-msg (welcome-msg name))]
        (send (string "\xFF" text))))
    (defn wrapio [f] (fn [& args] (with-dyns [:out out :err out] (f ;args))))
    (defn chunks [buf p]
      (def [line] (parser/where p))
      (read-input p (string name ":" line ":" (parser/state p :delimiters) " ") buf))
    (def context
      {:env e
       :chunks chunks
       :on-status (make-on-status read-input e 1)
       :on-compile-error (wrapio bad-compile)
       :on-parse-error (wrapio bad-parse)
       :evaluator (fn evaluate-wrapped [thunk &]
                    (setdyn :out out)
                    (setdyn :err out)
                    (if auto-flush
                      (do
                        (set flushing true)
                        (ev-utils/go-nursery nurse flusher)
                        (edefer (set flushing false)
                          (def result (thunk))
                          (set flushing false)
                          (flush1)
                          result))
                      (thunk)))
       :source "repl"
       :parser p})
    (def f (coro (run-context context)))
    (fiber/setenv f (table/setproto @{:out out :err out :parser p} e))
    (resume f))

  (ev-utils/spawn-nursery nurse (session))
  (protect (ev-utils/join-nursery nurse))
  (put connections stream nil)
  (protect (:write stream ""))
  (protect (:close stream))
  (put names name nil)
  (when closing (log "netrepl: client " name ": " closing))
  (log "closing client " name)
  (when cleanup (cleanup stream)))

(defn- make-state []
  (def err (dyn :err stderr))
  {:names @{}
   :connections @{}
   :log (fn [& parts] (protect (xprint err ;parts)))})

(defn- accept-loop [listener handler]
  (forever
    (def [ok conn] (protect (net/accept listener)))
    (unless (and ok conn) (break))
    (ev/go handler conn)))

(defn- start [host port env cleanup welcome-msg]
  (default host default-host)
  (default port default-port)
  (eprint "Starting networked repl server on " host ", port " port "...")
  (def state (make-state))
  [(net/listen host port) (fn [stream] (serve-client stream env cleanup welcome-msg state))])

# One environment for every client, with :clients mapping each client's name
# to its stream.
(defn- single [env cleanup]
  (def e (or env (make-env)))
  (put e :pretty-format "%.20Q")
  (def clients @{})
  (put e :clients clients)
  (def names-of @{})
  [(fn [name stream]
     (put clients name stream)
     (put names-of stream name)
     e)
   (fn [stream]
     (when cleanup (cleanup stream))
     (put clients (get names-of stream) nil)
     (put names-of stream nil))])

(defn server
  ``(server &opt host port env cleanup welcome-msg)

  Starts a REPL server on host and port (default 127.0.0.1:9365) and returns
  the listener; closing it stops the server. env gives each client's
  environment: nil makes a fresh one per client (printing results with
  "%.20Q"), a table is shared by all, and a function (fn [name stream]) returns
  one. cleanup, when given, is called with each client's stream after it is
  closed. welcome-msg, a string or (fn [name]) returning one, is sent to each
  client that asks for :auto-flush. A message of more than 2147483647 bytes
  ends its client's session, and a form of more than that is dropped with an
  error.``
  [&opt host port env cleanup welcome-msg]
  (def [listener handler] (start host port env cleanup welcome-msg))
  (ev/go (fn [] (accept-loop listener handler)))
  listener)

(defn server-single
  ``(server-single &opt host port env cleanup welcome-msg)

  Starts a REPL server like server whose clients all share one environment,
  env or a new one; its :clients maps each client's name to its stream.``
  [&opt host port env cleanup welcome-msg]
  (def [factory cleanup2] (single env cleanup))
  (server host port factory cleanup2 welcome-msg))

(defn run-server
  ``(run-server &opt host port env cleanup welcome-msg)

  Runs a REPL server like server, returning nil only once its listener is
  closed.``
  [&opt host port env cleanup welcome-msg]
  (def [listener handler] (start host port env cleanup welcome-msg))
  (defer (:close listener)
    (accept-loop listener handler))
  nil)

(defn run-server-single
  ``(run-server-single &opt host port env cleanup welcome-msg)

  Runs a REPL server like server-single, returning nil only once its listener
  is closed.``
  [&opt host port env cleanup welcome-msg]
  (def [factory cleanup2] (single env cleanup))
  (run-server host port factory cleanup2 welcome-msg))

# --- the client ----------------------------------------------------------------

# Code the client has the server run, as data: the names bound in the
# session's environment (and its prototypes) that begin with prefix, and the
# documentation of one of them.
(defn- completions-form [prefix]
  ~(do
     (def found @{})
     (var e (curenv))
     (while e
       (eachk k e
         (when (and (symbol? k) (string/has-prefix? ,(string prefix) k))
           (put found k true)))
       (set e (table/getproto e)))
     (sort (keys found))))

(defn- doc-form [sym width]
  ~(when-let [entry (get (curenv) (symbol ,(string sym)))
              text (get entry :doc)]
     (string "\n" (doc-format text ,width 4 true))))

(defn client
  ``(client &opt host port name connect)

  Connects to the REPL server at host and port (default 127.0.0.1:9365) as
  name (default "[host:port]") and runs an interactive session until either
  side ends it. connect (default net/connect) opens the connection from host
  and port. On a terminal the line editor completes names from the server's
  environment and Ctrl-C cancels the form being entered; otherwise lines are
  read from standard input. A message of more than 2147483647 bytes from the
  server is refused with an error.``
  [&opt host port name connect]
  (default host default-host)
  (default port default-port)
  (default name (string "[" host ":" port "]"))
  (default connect net/connect)
  (with [stream (connect host port)]
    (def send (msg/make-send stream))
    (defn recv []
      (def m (read-frame stream max-frame refuse-frame))
      (case (get m 0)
        0xFF (do (prin (string/slice m 1)) (flush) (recv))
        0xFE (string/slice m 1)
        m))
    (defn ask [form]
      (send (string/format "\xFF%j" form))
      (def [ok answer] (protect (parse (recv))))
      (if ok (get answer 1) []))
    (def editor
      (when (os/isatty stdin)
        (getline/make-getline nil
                              (fn [prefix &] (ask (completions-form prefix)))
                              (fn [sym width &] (ask (doc-form sym width))))))
    (send (string/format "\xFF%j" {:auto-flush true :name name}))
    (forever
      (def prompt-text (recv))
      (unless prompt-text
        (eprint "Server Disconnected")
        (break))
      (def line
        (if editor
          (editor prompt-text @"" root-env)
          (do (prin prompt-text) (flush) (or (file/read stdin :line) ""))))
      (when (empty? line) (break))
      (send (if (keyword? line) (string "\xFE" line) line))))
  nil)
