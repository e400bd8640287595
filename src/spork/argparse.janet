# spork/argparse: command-line option parsing from a declarative description.

(defn- pad-right [s width]
  (string s (string/repeat " " (max 1 (- width (length s))))))

(defn- option-label [name spec]
  (def short (get spec :short))
  (def kind (get spec :kind :flag))
  (def value-name (get spec :value-name "VALUE"))
  (def dflt (get spec :default))
  (string (if short (string " -" short ", ") "     ")
          "--" name
          (if (or (= kind :option) (= kind :accumulate))
            (string " " value-name (if (nil? dflt) "" (string "=" dflt)))
            "")))

(defn- array-at [t k]
  (or (get t k) (let [a @[]] (put t k a) a)))

(defn- print-usage [program description specs]
  (def default-spec (get specs :default))
  (print "usage: " program " [option] ... "
         (if default-spec (get default-spec :value-name "") ""))
  (print)
  (when description
    (print description)
    (print))
  (def optional @"")
  (def required @"")
  (each name (sorted (filter string? (keys specs)))
    (def spec (specs name))
    (def line (string (pad-right (option-label name spec) 45) (get spec :help "") "\n"))
    (buffer/push (if (get spec :required) required optional) line))
  (unless (empty? optional)
    (print " Optional:")
    (prin optional))
  (unless (empty? required)
    (when (not (empty? optional)) (print))
    (print " Required:")
    (prin required)))

(defn argparse
  ``Parses the command-line arguments, (dyn :args) by default, whose first
  element (the program name) is skipped, against the options described by the
  pairs of option name and spec. The spec of :default describes the arguments
  that are not options. A spec is a struct of :kind (:flag gives true, :multi
  a count, :option a string, :accumulate an array of strings), :short (a
  one-letter alias; -abc bundles flags), :help, :default, :required,
  :short-circuit (stop parsing; the remaining arguments go to :rest), :action
  (a function called when the option is seen, or :help), :map (applied to each
  value) and :value-name (shown in the usage). --name=value, -kvalue and "--"
  (the end of the options) are understood; help and -h print the usage.

  Takes the :args keyword argument to parse another list. Returns a table from
  option name to value, with :order (the names in the order seen), :default
  and :rest; on a usage error prints the usage and "usage error: ..." and
  returns nil.``
  [description &keys options]
  (def specs (merge {"help" {:kind :flag :short "h" :help "Show this help message." :action :help}}
                    (table ;(kvs options))))
  (put specs :args nil)
  (def args (or (get options :args) (dyn :args) []))
  (def program (get args 0 ""))
  (def res @{:order @[]})
  (def shorts @{})
  (eachp [name spec] specs
    (when (string? name)
      (when-let [s (get spec :short)] (put shorts (string s) name))))
  (var failed false)
  (var stop false)
  (defn usage-error [& msg]
    (print-usage program description specs)
    (print "usage error: " ;msg)
    (set failed true)
    (set stop true))
  (defn help []
    (print-usage program description specs)
    (set failed true)
    (set stop true))
  (defn mapped [spec value]
    (if-let [f (get spec :map)] (f value) value))
  (defn store [name spec value]
    (case (get spec :kind :flag)
      :flag (put res name true)
      :multi (put res name (inc (get res name 0)))
      :option (put res name (mapped spec value))
      :accumulate (array/push (array-at res name) (mapped spec value))))
  (defn takes-value? [spec]
    (def k (get spec :kind :flag))
    (or (= k :option) (= k :accumulate)))
  (var i 1)
  (def n (length args))
  (defn seen [name spec value]
    (array/push (res :order) name)
    (store name spec value)
    (def action (get spec :action))
    (cond
      (= action :help) (help)
      (function? action) (action)
      (cfunction? action) (action))
    (when (and (not stop) (get spec :short-circuit))
      (put res :rest (array/slice args i))
      (set i n)
      (set stop true)))
  (defn positional [arg]
    (if-let [spec (get specs :default)]
      (case (get spec :kind :option)
        :option (if (nil? (get res :default))
                  (put res :default (mapped spec arg))
                  (usage-error "too many arguments: " arg))
        :accumulate (array/push (array-at res :default) (mapped spec arg))
        (usage-error "unexpected argument " arg))
      (usage-error "unknown option " arg)))
  (defn value-for [option]
    (if (< i n)
      (do (def v (in args i)) (++ i) v)
      (do (usage-error "missing argument for " option) nil)))
  (while (and (< i n) (not stop))
    (def arg (in args i))
    (++ i)
    (cond
      (= arg "--")
      (do
        (while (and (< i n) (not stop))
          (positional (in args i))
          (++ i)))
      (string/has-prefix? "--" arg)
      (let [body (string/slice arg 2)
            eq (string/find "=" body)
            name (if eq (string/slice body 0 eq) body)
            spec (get specs name)]
        (cond
          (nil? spec) (usage-error "unknown option --" name)
          (takes-value? spec)
          (let [v (if eq (string/slice body (inc eq)) (value-for (string "--" name)))]
            (unless stop (seen name spec v)))
          eq (usage-error "option --" name " takes no value")
          (seen name spec nil)))
      (and (string/has-prefix? "-" arg) (> (length arg) 1))
      (do
        (var j 1)
        (while (and (< j (length arg)) (not stop))
          (def letter (string/slice arg j (inc j)))
          (++ j)
          (def name (get shorts letter))
          (def spec (and name (get specs name)))
          (cond
            (nil? spec) (usage-error "unknown option -" letter)
            (takes-value? spec)
            (let [v (if (< j (length arg))
                      (string/slice arg j)
                      (value-for (string "-" letter)))]
              (set j (length arg))
              (unless stop (seen name spec v)))
            (seen name spec nil))))
      (positional arg)))
  (unless failed
    (eachp [name spec] specs
      (when (and (string? name) (nil? (get res name)))
        (cond
          (not (nil? (get spec :default))) (put res name (get spec :default))
          (get spec :required) (when (not failed)
                                 (usage-error "option --" name " is required")))))
    (when-let [spec (get specs :default)]
      (when (nil? (get res :default))
        (cond
          (not (nil? (get spec :default))) (put res :default (get spec :default))
          (and (get spec :required) (not failed)) (usage-error "missing required argument")))))
  (if failed nil res))
