# spork/argparse: command-line option parsing from a declarative description.
#
# The results, the usage text and the order of its lines are the ones scripts
# written for this library expect: -kVALUE is not read as an option with its
# value, a short-circuit option leaves the arguments from itself on in :rest,
# and :map applies to an option's final value (the whole array of an
# :accumulate option).

(def- help-option
  {:kind :flag
   :short "h"
   :help "Show this help message."
   :action :help
   :short-circuit true})

(defn- pad-right [text width]
  (if (>= (length text) width)
    text
    (string text (string/repeat " " (- width (length text))))))

(defn- usage-line
  "The line of the usage text that describes the option name."
  [name spec]
  (def short (spec :short))
  (def kind (spec :kind))
  (def takes-value (or (= kind :option) (= kind :accumulate)))
  (def default-value (spec :default))
  (def head
    (string (if short (string " -" short ", ") "     ")
            "--" name
            (if takes-value
              (string " " (or (spec :value-name) "VALUE")
                      (if default-value (string "=" default-value) ""))
              "")))
  (string (pad-right (string head " ") 45) (or (spec :help) "") "\n"))

(defn argparse
  ``Parses the command-line arguments, (dyn :args) by default, whose first
  element (the program name) is skipped, against the options described by the
  pairs of option name and spec that follow description. Returns a table from
  option name to value, with :order (the names in the order seen); on a usage
  error, or after help, prints "usage error: ..." and the usage text to stdout
  and returns nil.

  A spec is a struct or table of:
  * :kind — :flag (true when given), :multi (the number of times given),
    :option (the string after it) or :accumulate (an array of every string
    given after it);
  * :short — a one-letter alias, -x; letters bundle, -xyz;
  * :help — its line in the usage text; :value-name — the name of its value there;
  * :default — its value when not given; :required — a usage error when not given;
  * :short-circuit — stop parsing after it: the arguments from it on go to :rest;
  * :action — a function called when it is seen, or :help to print the usage;
  * :map — a function applied to its final value.

  The name :default describes the arguments that are not options, collected
  under :default; after "--" every argument is one. --name=value gives an
  option its value. A help option, --help or -h, is added. The keyword
  argument :args parses that list instead of (dyn :args).``
  [description &keys options]
  (def specs (merge @{"help" help-option} options))
  (def args (if-let [given (specs :args)]
              (do (put specs :args nil) given)
              (dyn :args)))
  (def shorts @{})
  (eachp [name spec] specs
    (when (string? name)
      (when-let [short (spec :short)]
        (put shorts (in short 0) name))))
  (def res @{:order @[]})
  (var i 1)
  (var parsing true)
  (var failed false)
  (var options-end false)

  (defn usage [& message]
    # The usage text is printed once, for the first error.
    (unless failed
      (set failed true)
      (set parsing false)
      (unless (empty? message)
        (print "usage error: " ;message))
      (def required @"")
      (def optional @"")
      (each [name spec] (sort (pairs specs))
        (when (string? name)
          (buffer/push (if (spec :required) required optional) (usage-line name spec))))
      (print "usage: " (get args 0) " [option] ... ")
      (print)
      (print description)
      (print)
      (unless (empty? required)
        (print " Required:")
        (print required))
      (unless (empty? optional)
        (print " Optional:")
        (print optional))
      (flush)))

  (defn take-value
    # An option's value: the one given with =, else the next argument.
    [name value]
    (cond
      value value
      (< i (length args)) (do (def v (in args i)) (++ i) v)
      (do (usage "missing argument for " name) nil)))

  (defn seen [name spec &opt value]
    (array/push (res :order) name)
    (case (spec :kind)
      :flag (put res name true)
      :multi (put res name (inc (or (get res name) 0)))
      :option (when-let [v (take-value name value)]
                (put res name v))
      :accumulate (when-let [v (take-value name value)]
                    (put res name (array/push (or (get res name) @[]) v)))
      (usage "unknown option kind: " (spec :kind)))
    (def action (spec :action))
    (cond
      (= action :help) (usage)
      (or (function? action) (cfunction? action)) (action))
    (when (spec :short-circuit)
      (set parsing false)))

  (while (and parsing (< i (length args)))
    (def arg (in args i))
    (cond
      (and (= arg "--") (not options-end))
      (do (set options-end true) (++ i))

      (and (string/has-prefix? "--" arg) (not options-end))
      (let [name (string/slice arg 2)
            spec (get specs name)]
        (++ i)
        (if spec
          (seen name spec)
          (let [eq (string/find "=" name)
                short-name (when eq (string/slice name 0 eq))
                short-spec (when eq (get specs short-name))]
            (if short-spec
              (seen short-name short-spec (string/slice name (inc eq)))
              (usage "unknown option " (or short-name name))))))

      (and (string/has-prefix? "-" arg) (not options-end))
      (do
        (++ i)
        (each letter (string/slice arg 1)
          (if-let [name (get shorts letter)]
            (seen name (get specs name))
            (usage "unknown flag " arg))))

      (if-let [spec (specs :default)]
        (let [before i]
          # An :option or :accumulate takes the argument itself as its value;
          # any other kind counts it, and it is used up all the same.
          (seen :default spec)
          (when (= i before) (++ i)))
        (usage "could not handle option " arg))))

  (when (and (not parsing) (not failed))
    (put res :rest (slice args (dec i) -1)))

  (eachp [name spec] specs
    (when (nil? (get res name))
      (when (spec :required)
        (usage "option " name " is required"))
      (put res name (spec :default)))
    (when-let [value (get res name)
               f (spec :map)]
      (put res name (f value))))

  (unless failed res))
