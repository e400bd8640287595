# Test helper: grouped, table-driven assertions, and a runner for the built
# executable as a child process. A test script imports it, makes its checks and
# ends with (done), which prints "N passed, N failed" and exits non-zero on a
# failure.
#
#   (import ../helper :prefix "")
#   (group "dir-of"
#     (each-case [["a/b" "a"] ["" "."]]
#       (fn [[in want]] (is= want (dir-of in) in))))
#   (done)

(var- passed 0)
(var- failed 0)
(var- current-group nil)

(defn- record [ok what detail]
  (if ok
    (++ passed)
    (do
      (++ failed)
      (eprint "FAIL " (if current-group (string current-group ": ") "") what)
      (when detail (eprint "  " detail)))))

(defn group*
  "Runs f as the named group of checks; an error that escapes f is one failure."
  [name f]
  (def saved current-group)
  (set current-group (if saved (string saved " / " name) name))
  (try
    (f)
    ([err fib]
      (record false "raised an error" (string/format "%V" err))
      (debug/stacktrace fib err "  ")))
  (set current-group saved))

(defmacro group
  "A named group of checks."
  [name & body]
  ~(,group* ,name (fn [] ,;body)))

(defn is
  "Checks that ok is truthy."
  [ok &opt what]
  (record ok (or what "expected a truthy value") nil))

(defn is=
  "Checks that got equals want (deep=)."
  [want got &opt what]
  (def ok (deep= want got))
  (record ok (or what (string/format "%.40q" want))
          (unless ok (string/format "want %.40q\n  got  %.40q" want got))))

(defn raises
  ``Checks that (f) raises an error. With want, the error's text must equal want
  (a string) or match it (a PEG given as a table, struct or tuple).``
  [f &opt want what]
  (def [ok err] (protect (f)))
  (def text (if (or (string? err) (buffer? err)) (string err) (string/format "%q" err)))
  (def matches
    (cond
      (nil? want) true
      (string? want) (= want text)
      (peg/match want text)))
  (record (and (not ok) matches) (or what (string/format "raises %q" want))
          (cond ok (string/format "no error; returned %.40q" err)
                (not matches) (string/format "error was %q" text))))

(defn each-case
  "Calls f with every case of a table of cases."
  [cases f]
  (each c cases (f c)))

(defn executable
  "The talvo executable under test."
  []
  (or (os/getenv "TALVO") (dyn :executable)))

(defn run
  ``Runs a command, by default the talvo under test with args, and returns
  {:status :out :err}. Options: :input (bytes for standard input; stdin is closed
  otherwise), :env (a table of environment overrides, nil removes a variable),
  :argv (the whole argument list, argument 0 first, instead of talvo + args),
  :path-search (look argument 0 up on PATH).``
  [args &named input env argv path-search]
  (def argv (or argv [(executable) ;args]))
  (def envt (merge-into @{} (os/environ)))
  (when env
    (eachp [k v] env (if (nil? v) (put envt k nil) (put envt k v))))
  (def p (os/spawn argv (if path-search :pe :e)
                   (merge envt {:in :pipe :out :pipe :err :pipe})))
  (def [_ out err]
    (ev/gather
      (do
        (when input (ev/write (p :in) input))
        (ev/close (p :in)))
      (ev/read (p :out) :all)
      (ev/read (p :err) :all)))
  (def status (os/proc-wait p))
  (os/proc-close p)
  {:status status :out (string (or out "")) :err (string (or err ""))})

(defn talvo
  "Runs the talvo under test with args; see run."
  [& args]
  (run args))

(defn done
  ``Prints the totals and exits at once: status 0 when nothing failed, 1 otherwise.
  A pending defer does not run, so call it after every cleanup.``
  []
  (print passed " passed, " failed " failed")
  (flush)
  (os/exit (if (zero? failed) 0 1)))
