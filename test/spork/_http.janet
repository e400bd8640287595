# What the HTTP tests share: servers on a free loopback port that close when the
# body is done, raw connections, temporary files and child processes that are
# always ended.

(defn port-of [listener]
  (get (net/localname listener) 1))

(defmacro with-server
  ``Runs body with a listener bound to name, made by calling (make handler) or
  spork/http's server on 127.0.0.1 and a free port; `port` is bound to its
  port. The listener is closed afterwards, also when body raises.``
  [[name server-fn handler] & body]
  ~(let [,name (,server-fn ,handler "127.0.0.1" 0)
         port (,port-of ,name)]
     (defer (:close ,name) ,;body)))

(defn raw
  ``Sends bytes on a new connection to port and returns everything the server
  sends back until it closes, or until timeout seconds pass (then what came so
  far).``
  [port bytes &opt timeout]
  (def c (net/connect "127.0.0.1" port))
  (defer (:close c)
    (protect (:write c bytes))
    # Half-close, so that a server waiting for the rest of a head sees the end.
    (protect (net/shutdown c :w))
    (def out @"")
    (def deadline (+ (os/clock :monotonic) (or timeout 5)))
    (while (let [left (- deadline (os/clock :monotonic))]
             (and (> left 0)
                  (let [[ok got] (protect (:read c 65536 out left))] (and ok got)))))
    (string out)))

(defn temp-dir []
  (def dir (string "/tmp/talvo-http-" (os/getpid) "-" (math/floor (* 1e6 (os/clock)))))
  (os/mkdir dir)
  dir)

(defn rm-tree [path]
  (when (os/stat path)
    (if (= :directory (os/stat path :mode))
      (do (each e (os/dir path) (rm-tree (string path "/" e))) (os/rmdir path))
      (os/rm path))))

(defn sha256 [path]
  (def p (os/spawn ["sha256sum" path] :p {:out :pipe}))
  (def out (ev/read (p :out) :all))
  (os/proc-wait p)
  (os/proc-close p)
  (first (string/split " " out)))

(defn random-bytes [n]
  (def rng (math/rng 7))
  (math/rng-buffer rng n))

(defn spawn
  "Starts a child process with its output to /dev/null unless :out is given."
  [argv &opt opts]
  (os/spawn argv :p (merge {:in :pipe} (or opts {}))))

(defn stop [proc]
  (protect (os/proc-kill proc))
  (protect (os/proc-wait proc))
  (protect (os/proc-close proc)))

(defn wait-port
  "Waits until something accepts connections on port, at most 10 seconds."
  [port]
  (var ok false)
  (def deadline (+ (os/clock :monotonic) 10))
  (while (and (not ok) (< (os/clock :monotonic) deadline))
    (def [c conn] (protect (net/connect "127.0.0.1" port)))
    (if c
      (do (:close conn) (set ok true))
      (ev/sleep 0.05)))
  (unless ok (errorf "nothing listens on port %v" port)))

(defn free-port
  "A port that was free a moment ago."
  []
  (def s (net/listen "127.0.0.1" 0))
  (def p (port-of s))
  (:close s)
  p)

(defn python-peer
  ``Starts python3 running code (which prints the port it listens on as its
  first line) and returns [proc port].``
  [code]
  (def p (os/spawn ["python3" "-c" code] :p {:in :pipe :out :pipe :err (file/open "/dev/null" :w)}))
  (def line @"")
  (while (not (string/find "\n" line))
    (unless (ev/read (p :out) 64 line 10) (errorf "the peer printed no port: %q" line)))
  [p (scan-number (string/trim line))])

(defn talvo-server
  ``Starts the talvo under test running code, which prints the port of the
  server it starts as its first line, with stderr to a pipe. Returns [proc
  port]; read what it wrote to stderr with stop-talvo.``
  [code]
  (def p (os/spawn [(or (os/getenv "TALVO") (dyn :executable)) "-e" code] :p
                   {:in :pipe :out :pipe :err :pipe}))
  (def line @"")
  (while (not (string/find "\n" line))
    (unless (ev/read (p :out) 64 line 10) (errorf "the server printed no port: %q" line)))
  [p (scan-number (string/trim line))])

(defn stop-talvo
  "Ends a process from talvo-server and returns what it wrote to stderr."
  [proc]
  (protect (os/proc-kill proc))
  (def err (ev/read (proc :err) :all))
  (protect (os/proc-wait proc))
  (protect (os/proc-close proc))
  (string (or err "")))

(defn elapsed
  "Calls f and returns [seconds-it-took result-of-protect]."
  [f]
  (def t (os/clock :monotonic))
  (def r (protect (f)))
  [(- (os/clock :monotonic) t) r])
