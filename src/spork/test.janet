# spork/test: assertions and suites for test scripts. Every assertion counts
# towards the suite's totals; a failing one prints a red line with where it is,
# and with the VERBOSE environment variable set a passing one prints a green
# line. end-suite prints the totals and exits with status 1 when any failed.

(var num-tests-passed "Assertions passed in the current suite." 0)
(var num-tests-run "Assertions run in the current suite." 0)
(var suite-num "The name or number of the current suite." 0)
(var start-time "When the current suite started, by os/clock." 0)
(var skip-count "Assertions skipped in the current suite." 0)
(var skip-n "How many of the following assertions are still to be skipped." 0)

(defn- where [form]
  (def file (or (dyn :current-file) "?"))
  (def [line] (if (tuple? form) (tuple/sourcemap form) [-1]))
  (string file ":" line))

(defn- report
  [ok location what value]
  (cond
    (> skip-n 0)
    (do (-- skip-n) (++ skip-count))
    (do
      (++ num-tests-run)
      (if ok
        (do
          (++ num-tests-passed)
          (when (os/getenv "VERBOSE")
            (eprintf "\e[32m✔\e[0m %s: %s: %.20q" location what value)))
        (do
          (eprintf "\e[31m✘\e[0m %s: %s: %.20q" location what value)
          (eflush)))))
  ok)

(defn- describe-form [form msg]
  (cond
    (not (nil? msg)) msg
    # A form spliced in by a macro may hold values that JDN cannot show.
    (let [[ok text] (protect (string/format "%j" form))]
      (if ok text (string/format "%q" form)))))

(defmacro assert
  "Checks that x is truthy. msg, by default the form itself, names the check in the report. Returns x."
  [x &opt msg]
  (def v (gensym))
  ~(do
     (def ,v ,x)
     (,report ,v ,(where (dyn :macro-form)) ,(describe-form x msg) ,v)
     ,v))

(defmacro assert-not
  "Checks that x is falsey. msg, by default the form itself, names the check in the report."
  [x &opt msg]
  (def v (gensym))
  ~(do
     (def ,v ,x)
     (,report (not ,v) ,(where (dyn :macro-form)) ,(describe-form x msg) ,v)
     (not ,v)))

(defmacro assert-error
  "Checks that evaluating forms raises an error."
  [msg & forms]
  (def errd (gensym))
  ~(let [[,errd] (protect ,;forms)]
     (,report (not ,errd) ,(where (dyn :macro-form)) ,msg (if ,errd :no-error :error))))

(defmacro assert-no-error
  "Checks that evaluating forms raises no error."
  [msg & forms]
  (def res (gensym))
  ~(let [,res (protect ,;forms)]
     (,report (in ,res 0) ,(where (dyn :macro-form)) ,msg (in ,res 1))))

(defn skip-asserts
  "Skips the next n assertions: they are neither run nor counted as passed or failed."
  [n]
  (+= skip-n n)
  nil)

(defn start-suite
  "Starts a suite named x, by default the current file: resets the totals and prints that the suite starts."
  [&opt x]
  (default x (dyn :current-file))
  (set suite-num x)
  (set num-tests-passed 0)
  (set num-tests-run 0)
  (set skip-count 0)
  (set skip-n 0)
  (set start-time (os/clock))
  (eprint "Starting suite " x "...")
  nil)

(defn end-suite
  "Ends the suite: prints its totals to stderr and exits with status 1 when an assertion failed."
  []
  (def delta (- (os/clock) start-time))
  (eprinf "Finished suite %s in %.3f seconds - " (string suite-num) delta)
  (eprint num-tests-passed " of " num-tests-run " tests passed"
          (if (> skip-count 0) (string ", " skip-count " skipped") "") ".")
  (unless (= num-tests-passed num-tests-run)
    (os/exit 1))
  nil)

(defmacro timeit
  "Evaluates form, prints tag (by default \"Elapsed time:\") and how many seconds it took, and returns its value."
  [form &opt tag]
  (default tag "Elapsed time:")
  (with-syms [start result]
    ~(do
       (def ,start (os/clock))
       (def ,result ,form)
       (print ,tag " " (- (os/clock) ,start) " seconds")
       ,result)))

(defmacro timeit-loop
  ``Runs (loop head ;body) and prints how long it took and how many times
  body ran. head may use the extra verb :timeout seconds, which ends the loop
  once that much time has passed; given as the first verb it also makes the
  loop run until then.``
  [head & body]
  (with-syms [start deadline count]
    (def new-head @[])
    (var i 0)
    (when (= :timeout (first head))
      (array/push new-head (gensym) :iterate true))
    (while (< i (length head))
      (def x (in head i))
      (if (= x :timeout)
        (do
          (array/push new-head :until ~(>= (os/clock) ,deadline))
          (+= i 2))
        (do
          (array/push new-head x)
          (++ i))))
    (def timeout (when-let [j (index-of :timeout head)] (in head (inc j))))
    ~(do
       (def ,start (os/clock))
       (def ,deadline (+ ,start ,(or timeout 0)))
       (var ,count 0)
       (loop ,(tuple/brackets ;new-head) (++ ,count) ,;body)
       (def elapsed (- (os/clock) ,start))
       (print "Elapsed time: " elapsed " seconds, " ,count " iterations, "
              (if (zero? ,count) 0 (/ elapsed ,count)) " seconds each")
       nil)))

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

(defn assert-docs
  "Checks that every public binding of the module at path has a docstring, one assertion per binding."
  [path]
  (def env (require path))
  (loop [[sym binding] :pairs env
         :when (symbol? sym)
         :when (table? binding)
         :when (not (get binding :private))]
    (def docstring (get binding :doc))
    (report (and docstring (not (empty? docstring)))
            (string path)
            (string sym " has a docstring")
            (not (nil? docstring))))
  nil)
