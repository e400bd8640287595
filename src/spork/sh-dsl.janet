# spork/sh-dsl: shell-like pipelines written as Janet forms.
#
#   ($ ls -l | grep ,pattern >out "list.txt")
#
# Words are literal symbols, strings and numbers; ,x unquotes, a parenthesised
# form is evaluated, and a quoted form is its value; a value that is not text
# becomes its JDN text, one argument. | starts the next stage, NAME=value (or
# NAME= followed by a form) before a command sets its environment and $NAME
# reads an environment variable, "" when unset. Redirections: < or <in, > or
# >out, >> or >>out, >err, >>err, each followed by a file name or an open
# file or stream, and >err-to-out (or :err-to-out).
#
# Programs are started directly with their argument lists: no shell reads
# them. The output of the last stage is read to its end before the statuses
# are collected, so a capture never loses what a program wrote as it exited.

(defdyn *pipefail* "When true, the status of a pipeline is that of its last stage that failed, not of its last stage.")
(defdyn *errexit* "When true, $, $< and $<_ raise an error when the pipeline fails.")

(def- redirections
  {'< :in '<in :in
   '> :out '>out :out
   '>> :out-append '>>out :out-append
   '>err :err '>>err :err-append})

# A redirection to a file drops one in append mode given before it, and so on.
(def- replaces {:out :out-append :out-append :out :err :err-append :err-append :err})

(def- assignment (peg/compile '(* '(to "=") "=" ':S*)))

(defn- text-of
  "The argument a value gives: its text, or its JDN text when it is no text."
  [x]
  (if (bytes? x) (string x) (string/format "%j" x)))

(defn- word-code
  "The code that gives the value of the word tok at run time."
  [tok]
  (cond
    (and (symbol? tok) (string/has-prefix? "$" tok))
    ~(,(fn getenv [name] (or (os/getenv name) "")) ,(string/slice tok 1))
    (and (tuple? tok) (= 'quote (first tok))) tok
    (and (tuple? tok) (= 'unquote (first tok))) (get tok 1)
    (and (tuple? tok) (= :parens (tuple/type tok))) tok
    (text-of tok)))

(defn- pipe? [tok] (and (tuple? tok) (= 'short-fn (first tok))))

(defn- parse-stages
  ``Reads the words of a pipeline into its stages, each {:cmd words :tab
  settings}: the code of the command's words, and of its redirections (:in
  :out :out-append :err :err-append, :err set to :out for >err-to-out) and
  environment (string keys, :has-envvar when there is one).``
  [tokens]
  (def stages @[])
  (var words @[])
  (var tab @{})
  (var awaiting nil)
  (defn end-stage []
    (unless (empty? words)
      (array/push stages {:cmd words :tab tab})
      (set words @[])
      (set tab @{})))
  (defn read-word [tok]
    (def target (and (symbol? tok) (get redirections tok)))
    (def env-pair (and (empty? words) (bytes? tok) (peg/match assignment tok)))
    (cond
      target (do
               (set awaiting target)
               (when-let [other (replaces target)] (put tab other nil)))
      (or (= tok '>err-to-out) (= tok :err-to-out)) (do (put tab :err :out) (put tab :err-append nil))
      env-pair
      (let [[k v] env-pair]
        (put tab :has-envvar true)
        (if (and (symbol? tok) (= v ""))
          (set awaiting k)
          (put tab k (word-code (if (symbol? tok) (symbol v) v)))))
      (pipe? tok) (do (end-stage) (read-word (in tok 1)))
      (array/push words (word-code tok))))
  (each tok tokens
    (cond
      (string? awaiting) (do (put tab awaiting ~(,string ,(word-code tok))) (set awaiting nil))
      awaiting (do (put tab awaiting (word-code tok)) (set awaiting nil))
      (read-word tok)))
  (end-stage)
  (assert (next stages) "cannot make empty pipeline")
  (eachp [i {:tab t}] stages
    (unless (zero? i)
      (assert (not (get t :in)) "command cannot have file input in pipeline stage"))
    (unless (= i (dec (length stages)))
      (assert (not (get t :out)) "command cannot have file output in pipeline stage")))
  stages)

(defn- run-stages
  ``Runs the stages, each stage's standard output into the next one's input.
  Returns the array of their exit statuses, with the standard output of the
  last stage after them when capture is true.``
  [stages capture]
  (def n (length stages))
  (def to-close @[])
  (def procs @[])
  (var capture-r nil)
  (defn keep [f] (array/push to-close f) f)
  (defn target [x mode]
    # A file name opens the file; an open file or stream is used as it is.
    (if (bytes? x) (keep (os/open x mode)) x))
  (try
    (do
      (var prev-out nil)
      (for k 0 n
        (def {:cmd cmd :tab t} (in stages k))
        (def last-stage (= k (dec n)))
        (def in-target (or prev-out (when-let [x (t :in)] (target x :r))))
        (def pipe (when (or (not last-stage) capture) (os/pipe (if last-stage :W :RW))))
        (when pipe (keep (in pipe 0)) (keep (in pipe 1)))
        # A file opened to append wins over the pipe, and the pipe over > FILE,
        # as the library has always routed them.
        (def out-target
          (cond
            (t :out-append) (target (t :out-append) :wca)
            pipe (in pipe 1)
            (t :out) (target (t :out) :wct)))
        (def err-target
          (cond
            (= :out (t :err)) (or out-target stdout)
            (t :err-append) (target (t :err-append) :wca)
            (t :err) (target (t :err) :wct)))
        (def opts @{})
        (when (t :has-envvar)
          (merge-into opts (os/environ))
          (eachp [key value] t (when (string? key) (put opts key value))))
        (when in-target (put opts :in in-target))
        (when out-target (put opts :out out-target))
        (when err-target (put opts :err err-target))
        (array/push procs (os/spawn (map text-of cmd) (if (t :has-envvar) :pe :p) opts))
        # The child holds its own copies now; closing ours lets end of file through.
        (when pipe (:close (in pipe 1)))
        (when prev-out (:close prev-out))
        (set prev-out (when (and pipe (not last-stage)) (in pipe 0)))
        (when (and pipe last-stage) (set capture-r (in pipe 0)))))
    ([err fib]
      # A stage that cannot start stops the pipeline: the ones started are
      # ended, so that none is left behind waiting for input.
      (each c to-close (protect (:close c)))
      (each p procs
        (protect (os/proc-kill p true))
        (protect (os/proc-close p)))
      (propagate err fib)))
  (defer (each c to-close (protect (:close c)))
    (def output (when capture-r (or (ev/read capture-r :all) @"")))
    (def statuses (map os/proc-wait procs))
    (each p procs (os/proc-close p))
    (if capture (array/push statuses output) statuses)))

(defn- status-of [results]
  (def statuses (filter number? results))
  (if (dyn *pipefail*)
    (or (last (filter |(not= 0 $) statuses)) 0)
    (last statuses)))

(defn- outcome
  ``What $, $< and $<_ give: the pipeline's status when it failed, raising
  when *errexit* is set and check is true; else the last result, 0 or the
  captured output.``
  [results check]
  (def status (status-of results))
  (cond
    (zero? status) (last results)
    (and check (dyn *errexit*)) (errorf "non-zero exit code %v" status)
    status))

(defn- without-newline
  "Drops one trailing newline and then one carriage return from the output."
  [results]
  (def out (outcome results true))
  # A failed pipeline has no output to give back.
  (unless (buffer? out) (errorf "non-zero exit code %v" out))
  (when (= 10 (last out)) (buffer/popn out 1))
  (when (= 13 (last out)) (buffer/popn out 1))
  out)

(defn run-pipeline
  ``Runs the pipeline described by tokens, a list of words as the macros of
  this module take them (quoted, with | forms between the stages). Returns an
  array of the exit statuses of the stages, followed by a buffer of the last
  stage's standard output with capture-output.``
  [tokens &named capture-output]
  (run-stages (parse-stages tokens) capture-output))

(defn- pipeline-code [cmd capture]
  ~(,run-stages ,(parse-stages cmd) ,capture))

(defmacro $
  "Runs the pipeline cmd and returns its exit status; with *errexit*, a failure raises."
  [& cmd]
  ~(,outcome ,(pipeline-code cmd false) true))

(defmacro $?
  "Runs the pipeline cmd and returns true when it succeeded."
  [& cmd]
  ~(,zero? (,outcome ,(pipeline-code cmd false) false)))

(defmacro $<
  ``Runs the pipeline cmd and returns the standard output of its last stage in
  a buffer, or the status when it failed; with *errexit*, a failure raises.``
  [& cmd]
  ~(,outcome ,(pipeline-code cmd true) true))

(defmacro $<_
  ``Runs the pipeline cmd and returns the standard output of its last stage in
  a buffer without one trailing newline (and carriage return); a failure
  raises.``
  [& cmd]
  ~(,without-newline ,(pipeline-code cmd true)))
