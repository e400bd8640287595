# spork/sh-dsl: shell-like pipelines written as Janet forms.
#
#   ($ ls -l | grep ,pattern >out "list.txt")
#
# Words are literal symbols, strings and numbers; ,x and parenthesised forms
# are evaluated, and an evaluated list gives one argument per element. |
# starts the next stage, NAME=value before a command sets its environment and
# $NAME reads an environment variable. Redirections: < or <in FILE, > or >out
# FILE, >> or >>out FILE, >err FILE, >>err FILE, and >err-to-out (or
# :err-to-out). Programs are started directly with their argument lists: no
# shell reads them, and an evaluated value is always a plain argument, never
# an operator, a redirection or an assignment.

(defdyn *pipefail* "When true, the status of a pipeline is that of its last stage that failed, not of its last stage.")
(defdyn *errexit* "When true, $, $< and $<_ raise an error when the pipeline fails.")

(def- redirections
  {'< :in '<in :in '> :out '>out :out '>> :append '>>out :append
   '>err :err '>>err :append-err})

(defn- env-assignment [tok]
  (when (symbol? tok)
    (peg/match ~(* (<- (* (range "AZ" "az" "__") (any (range "AZ" "az" "09" "__")))) "=" (<- (any 1)) -1)
               tok)))

(defn- word [tok]
  (cond
    (symbol? tok) (if (and (string/has-prefix? "$" tok) (> (length tok) 1))
                    (or (os/getenv (string/slice tok 1)) "")
                    (string tok))
    (or (string? tok) (buffer? tok) (number? tok) (keyword? tok) (boolean? tok)) (string tok)
    (errorf "sh-dsl: cannot use %q as an argument" tok)))

(defn- parse-stage [toks]
  (def stage @{:args @[] :env @{}})
  (var i 0)
  (var started false)
  (while (< i (length toks))
    (def tok (in toks i))
    (++ i)
    (def redir (and (symbol? tok) (get redirections tok)))
    (cond
      (or (= tok '>err-to-out) (= tok :err-to-out)) (put stage :err-to-out true)
      redir (do
              (when (>= i (length toks)) (errorf "sh-dsl: %s needs a file" tok))
              (put stage redir (word (in toks i)))
              (++ i))
      (and (not started) (env-assignment tok))
      (let [[k v] (env-assignment tok)] (put (stage :env) k v))
      (and (indexed? tok) (not (symbol? tok)))
      (do (set started true) (each x tok (array/push (stage :args) (word x))))
      (do (set started true) (array/push (stage :args) (word tok)))))
  (when (empty? (stage :args)) (error "sh-dsl: a stage without a command"))
  stage)

(defn- split-stages [tokens]
  (def stages @[@[]])
  (each tok tokens
    (if (and (tuple? tok) (= 'short-fn (first tok)))
      (array/push stages @[(in tok 1)])
      (array/push (last stages) tok)))
  (map parse-stage stages))

(defn run-pipeline
  ``Runs the pipeline described by tokens, a list of words as the macros of
  this module take them (quoted, with | forms between the stages). Returns an
  array of the exit statuses of the stages; with capture-output, [statuses
  output] where output is a buffer of the last stage's standard output.``
  [tokens &named capture-output]
  (def stages (split-stages tokens))
  (def n (length stages))
  (def to-close @[])
  (def procs @[])
  (var capture-r nil)
  (defn open-file [path mode]
    (def f (file/open path mode))
    (unless f (errorf "sh-dsl: cannot open %s" path))
    (array/push to-close f)
    f)
  (defer (each c to-close (protect (:close c)))
    (var prev-out nil)
    (for k 0 n
      (def st (in stages k))
      (def stdin (cond (st :in) (open-file (st :in) :rb) prev-out))
      (def next-in
        (when (< k (dec n))
          # Both ends go to children, which expect blocking descriptors.
          (def [r w] (os/pipe :RW))
          (array/push to-close r w)
          [r w]))
      (def stdout
        (cond
          (st :out) (open-file (st :out) :wb)
          (st :append) (open-file (st :append) :ab)
          next-in (in next-in 1)
          (and capture-output (= k (dec n)))
          (let [[r w] (os/pipe :W)]
            (set capture-r r)
            (array/push to-close w)
            w)))
      (def stderr
        (cond
          (st :err) (open-file (st :err) :wb)
          (st :append-err) (open-file (st :append-err) :ab)
          (st :err-to-out) (or stdout (dyn :out stdout))))
      (def env (merge-into (os/environ) (st :env)))
      (def opts @{})
      (when stdin (put opts :in stdin))
      (when stdout (put opts :out stdout))
      (when stderr (put opts :err stderr))
      (array/push procs (os/spawn (st :args) :pe (merge-into env opts)))
      # The child holds its own copies now; closing ours lets end of file through.
      (when stdout (when (and next-in (= stdout (in next-in 1))) (:close stdout)))
      (when (and stdin (= stdin prev-out)) (:close stdin))
      (set prev-out (when next-in (in next-in 0))))
    (def output
      (when capture-r
        (each c to-close (unless (= c capture-r) (protect (:close c))))
        (def out (ev/read capture-r :all))
        (:close capture-r)
        (or out @"")))
    (def statuses (map os/proc-wait procs))
    (each p procs (os/proc-close p))
    (if capture-output [statuses output] statuses)))

(defn- pipeline-status [statuses]
  (if (dyn *pipefail*)
    (or (last (filter |(not= 0 $) statuses)) 0)
    (last statuses)))

(defn- checked-status [statuses]
  (def status (pipeline-status statuses))
  (when (and (dyn *errexit*) (not= 0 status))
    (errorf "sh-dsl: pipeline failed with status %d" status))
  status)

(defn- token-code
  "The code that gives the token at run time."
  [tok]
  (cond
    (and (tuple? tok) (= 'unquote (first tok))) (in tok 1)
    (and (tuple? tok) (= 'short-fn (first tok))) ~(tuple 'short-fn ,(token-code (in tok 1)))
    (and (tuple? tok) (= :parens (tuple/type tok))) tok
    (and (tuple? tok) (= :brackets (tuple/type tok))) (tuple/brackets ;(map token-code tok))
    (symbol? tok) ~(quote ,tok)
    tok))

(defn- tokens-code [cmd] (tuple/brackets ;(map token-code cmd)))

(defn- run-status [tokens] (checked-status (run-pipeline tokens)))

(defn- run-capture [tokens strip]
  (def [statuses out] (run-pipeline tokens :capture-output true))
  (checked-status statuses)
  (when (and strip (string/has-suffix? "\n" out))
    (buffer/popn out 1))
  out)

(defmacro $
  "Runs the pipeline cmd and returns its exit status."
  [& cmd]
  ~(,run-status ,(tokens-code cmd)))

(defmacro $?
  "Runs the pipeline cmd and returns true when it succeeded."
  [& cmd]
  ~(= 0 (,pipeline-status (,run-pipeline ,(tokens-code cmd)))))

(defmacro $<
  "Runs the pipeline cmd and returns the standard output of its last stage in a buffer."
  [& cmd]
  ~(,run-capture ,(tokens-code cmd) false))

(defmacro $<_
  "Runs the pipeline cmd and returns the standard output of its last stage in a buffer, without one trailing newline."
  [& cmd]
  ~(,run-capture ,(tokens-code cmd) true))
