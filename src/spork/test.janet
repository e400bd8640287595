# spork/test: assertions and suites for test scripts. Every assertion counts
# towards the suite's totals. A failing one prints a red line to stderr with
# the file and line of the top-level form being run, the assertion's message
# and the value it saw; with the VERBOSE environment variable set a passing
# one prints a green line. end-suite prints the totals and exits with status 1
# when any failed.
#
# The lines printed are the ones scripts and CI logs already expect from this
# library. Skipped assertions are the one departure: they are counted apart,
# neither run nor failed, so that skipping never fails a suite.

(var num-tests-passed "Assertions passed in the current suite." 0)
(var num-tests-run "Assertions run in the current suite." 0)
(var suite-num "The name or number of the current suite." 0)
(var start-time "When the current suite started, by os/clock." 0)
(var skip-count "Assertions skipped in the current suite." 0)
(var skip-n "How many of the following assertions are still to be skipped." 0)

(defn- location
  ``The file and line of the outermost frame of the running fiber: for an
  assertion in a helper function, the top-level call that reached it.``
  []
  (def frame (last (debug/stack (fiber/current))))
  (string/format "%s:%d" (or (get frame :source) "?") (or (get frame :source-line) 0)))

(defn- report
  "Counts one assertion whose value is x and prints its line."
  [x msg]
  (if (pos? skip-n)
    (do (-- skip-n) (++ skip-count))
    (do
      (++ num-tests-run)
      (def what (cond (nil? msg) "assert error" (string? msg) msg (describe msg)))
      (if x
        (do
          (++ num-tests-passed)
          (when (os/getenv "VERBOSE")
            (eprintf "\e[32m✔\e[0m %s: %s: %v" (location) what x)))
        (do
          (eprintf "\e[31m✘\e[0m %s: %s: %v" (location) what x)
          (eflush)))))
  x)

(defn- describe-form
  "The default message of an assertion: the asserted form as JDN."
  [form]
  # A form spliced in by a macro may hold values that JDN cannot show.
  (def [ok text] (protect (string/format "%j" form)))
  (if ok text (string/format "%q" form)))

# assert is this module's own name for its checking macro, and scripts call it
# as test/assert or, after (use spork/test), in place of the core macro; the
# shadowing is the point.
(defmacro assert :shadow
  ``Checks that x is truthy and returns its value. msg, evaluated after x,
  names the check in the report; by default it is the form x itself.``
  [x &opt msg]
  (def v (gensym))
  # report is not called in tail position: the frame of the form that runs the
  # assertion must stay on the stack for location to find.
  ~(do
     (def ,v ,x)
     (,report ,v ,(if (nil? msg) (describe-form x) msg))
     ,v))

(defmacro assert-not
  "Checks that x is falsey; returns (not x). msg names the check, by default the form."
  [x &opt msg]
  ~(as-macro ,assert (,not ,x) ,(if (nil? msg) (describe-form ~(not ,x)) msg)))

(defmacro assert-error
  "Checks that evaluating forms raises an error; returns whether it did. msg nil names the check by the forms."
  [msg & forms]
  (def ok (gensym))
  ~(let [[,ok] (as-macro ,protect ,;forms)]
     (as-macro ,assert (,not ,ok) ,(if (nil? msg) (describe-form ~(do ,;forms)) msg))))

(defmacro assert-no-error
  "Checks that evaluating forms raises no error; returns whether none was raised. msg nil names the check by the forms."
  [msg & forms]
  (def ok (gensym))
  ~(let [[,ok] (as-macro ,protect ,;forms)]
     (as-macro ,assert ,ok ,(if (nil? msg) (describe-form ~(do ,;forms)) msg))))

(defn skip-asserts
  "Skips the next n assertions: they are counted in skip-count, neither run nor failed."
  [n]
  (+= skip-n n)
  nil)

(defn start-suite
  "Starts a suite named name, by default the current file: resets the totals and the clock."
  [&opt name]
  (default name (dyn :current-file))
  (set suite-num name)
  (set start-time (os/clock))
  (set num-tests-passed 0)
  (set num-tests-run 0)
  (set skip-n 0)
  (set skip-count 0))

(defn end-suite
  ``Ends the suite: prints "test suite NAME finished in S seconds - P of R
  tests passed." to stderr and exits with status 1 when an assertion failed.``
  []
  (def delta (- (os/clock) start-time))
  (eprinf "test suite %V finished in %.3f seconds - " suite-num delta)
  (eprint num-tests-passed " of " num-tests-run " tests passed"
          (if (pos? skip-count) (string ", " skip-count " skipped") "") ".")
  (unless (= num-tests-passed num-tests-run)
    (os/exit 1)))

(defmacro timeit
  ``Evaluates form, prints tag (by default "Elapsed time:") and how many
  seconds it took to stdout, and returns the value of form.``
  [form &opt tag]
  (default tag "Elapsed time:")
  (with-syms [start result]
    ~(do
       (def ,start (os/clock))
       (def ,result ,form)
       (print ,tag " " (- (os/clock) ,start) " seconds")
       ,result)))

(defmacro timeit-loop
  ``Runs (loop head ;body) and prints how long it took in all and per run of
  body. head may use the extra verb :timeout seconds, which keeps the loop
  going until that much time has passed. When the first form of body is a
  string it is the tag of the printout instead of "Elapsed time:".``
  [head & body]
  (with-syms [count start elapsed each-time]
    (def verbs @[;head])
    (when-let [i (index-of :timeout verbs)]
      # :timeout s becomes a binding of nothing, iterated while time is left.
      (def limit (get verbs (inc i)))
      (array/remove verbs i 2)
      (array/insert verbs i [] :iterate ~(< (- (os/clock) ,start) ,limit)))
    (def [tag forms] (if (bytes? (first body))
                       [(first body) (slice body 1)]
                       ["Elapsed time:" body]))
    ~(do
       (var ,count 0)
       (def ,start (os/clock))
       (loop ,(tuple/brackets ;verbs) (++ ,count) ,;forms)
       (def ,elapsed (- (os/clock) ,start))
       (def ,each-time (/ ,elapsed ,count))
       (cond
         (< ,each-time 1e-3) (printf "%s %.3fs, %.4gµs/body" ,tag ,elapsed (* ,each-time 1_000_000))
         (< ,each-time 1) (printf "%s %.3fs, %.4gms/body" ,tag ,elapsed (* ,each-time 1_000))
         (printf "%s %.3fs, %.4gs/body" ,tag ,elapsed ,each-time)))))

(defn- capture-code
  "Code that runs body with the dynamic binding key set to a new buffer and gives [result text]."
  [key body]
  (with-syms [buf result]
    ~(do
       (def ,buf @"")
       (def ,result (with-dyns [,key ,buf] ,;body))
       [,result (string ,buf)])))

(defmacro capture-stdout
  "Runs body with standard output captured. Returns [result text]."
  [& body]
  (capture-code :out body))

(defmacro capture-stderr
  "Runs body with standard error captured. Returns [result text]."
  [& body]
  (capture-code :err body))

(defmacro suppress-stdout
  "Runs body with its standard output thrown away. Returns the result of body."
  [& body]
  ~(with-dyns [:out @""] ,;body))

(defmacro suppress-stderr
  "Runs body with its standard error thrown away. Returns the result of body."
  [& body]
  ~(with-dyns [:err @""] ,;body))

(def- proper-doc
  # A docstring that opens with a usage line must go on past it.
  (peg/compile '(* (+ (* "(" (thru ")\n\n")) (not "(")) (some 1) -1)))

(defn assert-docs
  ``Requires the module at path and asserts, one assertion per binding, that
  every public binding other than a var has a docstring, past the usage line
  when it opens with one.``
  [path]
  (loop [[sym binding] :pairs (require path)
         :when (symbol? sym)
         :when (table? binding)
         :unless (get binding :private)
         :unless (get binding :ref)]
    (def text (get binding :doc))
    (report (and text (peg/match proper-doc (string/replace-all "\r" "" text)))
            (string sym " does not have proper doc")))
  nil)
