# The program's main function, the root of the program image: certificate trust,
# the wiring of the carried modules with import hints, and the dispatch on the
# first argument.

(import gzip)
(import ./ca)
(import ./failure)
(import ./help)
(import ./repl)
(import ./skills)
(import ./update)

# The build record, read while the image is made; what the functions below use of
# it becomes constants of the image.
(def- build (or (dyn :talvo-build) {}))
(def- config (get build :config {}))
(def- prebuilt (get build :prebuilt @{}))
(def- import-hints (get build :import-hints {}))
(def- texts (get build :texts {}))
(def- skill-config (get build :skill-config {}))
(def- update-config (get build :update-config {}))
(def- help-blobs (get build :help-blobs {}))
(def- serve-config (get build :serve-config {}))

(defn- unblob [blob empty]
  (if blob (unmarshal (gzip/decompress blob)) empty))

# The help entries are carried as marshalled, gzipped blobs, read only by the
# help commands, so that every other start pays nothing for them; the bindings'
# source texts are read only when asked for.
(defn- help-entries [with-sources]
  (def entries (unblob (help-blobs :entries) []))
  (if with-sources
    (let [sources (unblob (help-blobs :sources) {})]
      (map |(if-let [text (sources ($ :id))] (struct ;(kvs $) :source-text text) $) entries))
    entries))

# --- module wiring ----------------------------------------------------------------
#
# The wiring functions take the prebuilt module table and the hint table as
# optional arguments, defaulting to the build's, so that they can be exercised on
# tables of one's own.

(def- hint-footer "`talvo --help read tasks` lists the bundled modules by goal")

(defn tls-module?
  "True when name is a TLS module, one that waits for certificate trust."
  [name]
  (or (string/has-prefix? "jsec/" name) (= name "spork-https")))

(defn defer-tls-modules
  ``Puts every carried module except the TLS ones into the module cache, and
  serves the TLS modules through a finder and loader that call ensure-ca before
  the first copy is handed out.``
  [ensure-ca &opt modules]
  (default modules prebuilt)
  (eachp [name env] modules
    (unless (tls-module? name)
      (put module/cache name env)))
  (put module/loaders :talvo-tls
       (fn tls-loader [name & _]
         (ensure-ca)
         (get modules name)))
  (array/insert module/paths 0
                [(fn tls-finder [name]
                   (when (and (tls-module? name) (get modules name)) name))
                 :talvo-tls])
  nil)

(defn import-lines
  "The import lines that bring each of names in under the short name, joined by \" or \"."
  [short names]
  (string/join (map |(string "(import " $ " :as " short ")") names) " or "))

(defn exports?
  "True when the carried module has a public binding of the symbol name."
  [module name &opt modules]
  (default modules prebuilt)
  (def b (get-in modules [module (symbol name)]))
  (and b (not (get b :private))))

(defn missing-symbol-hint
  ``The compiler's hook for a symbol it cannot resolve: when the part before the
  first "/" is the short name of carried modules that export the rest, raises an
  error naming the import that works; otherwise returns nil and Janet's own error
  stands.``
  [symbol &opt hints modules]
  (default hints import-hints)
  (def [prefix name] (string/split "/" symbol 0 2))
  (when (and name (not= prefix "") (not= name ""))
    (def providers (filter |(exports? $ name modules) (get hints prefix [])))
    (unless (empty? providers)
      (errorf "unknown symbol %s; talvo bundles %s: %s\n%s"
              symbol prefix (import-lines prefix providers) hint-footer))))

(defn add-import-hints
  ``Installs the last-resort module finder that names the carried module for a
  short name, and the missing-symbol hook.``
  [&opt hints modules]
  (default hints import-hints)
  (put module/loaders :talvo-hint
       (fn hint-loader [name & _]
         (errorf "could not find module %s; talvo bundles it: %s\n%s"
                 name (import-lines name (get hints name)) hint-footer)))
  (array/push module/paths
              [(fn hint-finder [name] (when (get hints name) name)) :talvo-hint])
  (put root-env :missing-symbol (fn [symbol] (missing-symbol-hint symbol hints modules)))
  nil)

# --- commands -------------------------------------------------------------------

(defn identity-line
  "The identity line for the given description of the CA source."
  [description]
  (string "talvo " (get config :version) " (unofficial build, not a Janet release)"
          " on Janet " janet/version "-" janet/build
          " - ca: " (if (nil? description) "none found" description)))

(defn print-version
  "Prints the identity line and the project's homepage."
  [description]
  (print (identity-line description))
  (print (get config :homepage)))

(defn run-stdin
  ``Runs standard input as a script whose :args are subargs, then its main, if it
  defines one, with the elements of subargs.``
  [subargs]
  (def env (make-env))
  (put env :args subargs)
  (dofile stdin :source "<stdin>" :exit true :env env)
  (when-let [script-main (module/value env 'main true)]
    (def f (fiber/new (fn [] (script-main ;subargs)) :y))
    (fiber/setenv f env)
    (var res nil)
    (while (fiber/can-resume? f)
      (set res (resume f res))
      (unless (= :dead (fiber/status f))
        ((debugger-on-status env) f res))))
  nil)

(defn print-help
  ``The -h printer. Without words: the usage lines of the program's own help
  topic, the help topics, then Janet's own options (which ends the process). With
  words: the help command they name.``
  [words]
  (def entries (help-entries (not (or (empty? words) (= "query" (first words))))))
  (if (empty? words)
    (do
      (def usage (find |(= "talvo/usage" (get $ :id)) entries))
      (each line (string/split "\n" (string/trim (get usage :body "")))
        (unless (string/has-prefix? "```" line)
          (print line)))
      (print)
      (help/print-topics entries)
      (print)
      (cli-main @["-h"]))
    (help/run entries words serve-config)))

(defn- print-banner [description]
  (print (identity-line description) " - '(doc)' or 'talvo -h' for help"))

# The program's own commands by first argument; every other first argument goes to
# Janet's command line. Each action gets args and the trust function.
(def- commands
  (let [version (fn [args trust] (print-version (trust)))
        help (fn [args trust]
               (failure/run-command "talvo --help: " |(print-help (array/slice args 1))))]
    {"-" (fn [args trust] (run-stdin args))
     "-v" version
     "--version" version
     "--changelog" (fn [args trust] (prin (get texts "changelog")))
     "-h" help
     "--help" help
     # Trust first: the update's requests need SSL_CERT_FILE set.
     "--self-update" (fn [args trust]
                       (trust)
                       (failure/run-command "talvo --self-update: "
                                            |(update/run (array/slice args 1) update-config)))}))

(defn- skill-name
  "The embedded skill that the option word names (\"--\" and its name), or nil."
  [word]
  (when (string/has-prefix? "--" word)
    (def name (string/slice word 2))
    (when (get-in skill-config [:skills name]) name)))

(defn main
  "Runs the program with the process arguments, argument 0 first."
  [& argv]
  (def ca-file (ca/setup (get config :ca-paths {})))
  # The trust function: the CA file found now, else the operating system's store,
  # exported on the first call that needs it.
  (defn trust [] (or ca-file (ca/from-store)))
  (defer-tls-modules trust)
  (add-import-hints)
  (def args (array/slice argv 1))
  (def command (first args))
  (cond
    (and (nil? command) (os/isatty stdin)) (do (print-banner (trust)) (repl/run))
    (nil? command) (run-stdin @["-"])
    (get commands command) ((get commands command) args trust)
    (skill-name command)
    (let [name (skill-name command)]
      (failure/run-command (string "talvo --" name ": ")
                           |(skills/run name (array/slice args 1) skill-config)))
    (cli-main args)))
