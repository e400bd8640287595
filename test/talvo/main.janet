# The command line as a user meets it: the identity line, piped scripts, -h, the
# changelog, what goes to Janet's command line, and the carried modules' wiring.
(import ../helper :prefix "")

(def config (parse (slurp "src/talvo/talvo.jdn")))
(def tmp (string "/tmp/talvo-main-test-" (os/getpid)))
(os/mkdir tmp)

(defn tls? [name] (or (string/has-prefix? "jsec/" name) (= name "spork-https")))

(defn identity [ca]
  (string "talvo " (config :version) " (unofficial build, not a Janet release) on Janet "
          janet/version "-talvo-e4b50456 - ca: " ca))

(group "-v and --version"
  (def listed (or (find os/stat (get-in config [:ca-paths :default])) "none found"))
  (def cache (string tmp "/cache"))
  (def export-path (string cache "/talvo/os-roots.pem"))
  (each-case
    # [arguments SSL_CERT_FILE what the identity line shows]
    [[["-v"] nil listed]
     [["--version"] nil listed]
     [["-v" "ignored" "words"] nil listed]
     [["-v"] "/nonexistent" "/nonexistent"]
     [["-v"] "" ""]
     [["--version"] export-path (string "keychain (" export-path ")")]]
    (fn [[args ca-file shows]]
      (def r (run args :env {"SSL_CERT_FILE" ca-file "XDG_CACHE_HOME" cache}))
      (def what (string/format "%j with SSL_CERT_FILE %j" args ca-file))
      (is= (string (identity shows) "\n" (config :homepage) "\n") (r :out) what)
      (is= 0 (r :status) what)
      (is= "" (r :err) what)))
  (is= nil (os/stat cache) "nothing is exported"))

(group "piped scripts"
  (def show-args (string "(print \"top \" (string/join (dyn :args) \" \"))"
                        "(defn main [& a] (print \"main \" (string/join a \" \")))"))
  (each-case
    # [arguments script stdout status]
    [[[] show-args "top -\nmain -\n" 0]
     [["-"] show-args "top -\nmain -\n" 0]
     [["-" "a" "b"] show-args "top - a b\nmain - a b\n" 0]
     [[] "(print 1) (+ 1 2) :kw" "1\n" 0]
     [[] "" "" 0]
     [[] "(defn- main [& a] (print \"private main\"))" "private main\n" 0]
     [[] "(defn main [&] (print (yield 5)) (print \"resumed\"))" "5\nresumed\n" 0]
     [[] "(print 1) (os/exit 3)" "1\n" 3]
     [[] "(print 1) (+ 1" "1\n" 1]
     [[] "(print 1) (no-such-function)" "1\n" 1]
     [[] "(print 1) (error \"top\") (print 2)" "1\n" 1]
     [[] "(defn main [&] (error \"in main\"))" "" 1]]
    (fn [[args script out status]]
      (def r (run args :input script))
      (def what (string/format "%j %j" args script))
      (is= out (r :out) what)
      (is= status (r :status) (string what ": status"))))
  (def r (run [] :input "(defn main [&] (error \"from main\"))"))
  (is (string/find "from main" (r :err)) "an error in main is shown")
  (is (string/find "in main" (r :err)) "with its stack trace")
  (is (string/find "parse error" ((run [] :input "(+ 1") :err)))
  (is (string/find "unknown symbol no-such" ((run [] :input "(no-such)") :err))))

(def usage-lines
  ["talvo                              # REPL; runs piped stdin as a script"
   "talvo script.janet arg...          # run a script"
   "talvo - arg...                     # run stdin as a script"
   "talvo -v | --version               # version and identity"
   "talvo --changelog                  # what changed in each release"
   "talvo -h | --help                  # this text, the help topics, then Janet's options"
   "talvo --help read tasks            # which module does what: goals, imports, examples"
   "talvo --help query '<words>'       # search the offline docs"
   "talvo --help read <id> [--source]  # print one result, with a binding's source"
   "talvo --help serve [--host H] [--port N]   # browse the help at http://127.0.0.1:3111/"
   "talvo --self-update [--check] [--force] [--output PATH] [--channel main]   # replace talvo with the latest release"
   "talvo --dev-proc                   # the dev-proc agent skill: options"
   "talvo --dev-proc --install [-g] [--copy] [--force]   # write it into this project, or ~ with -g"
   ""
   "All other options (`-e`, `-l` and the rest) are Janet's own and are listed below. talvo's own commands are all options, so a bare word is always a script file: `talvo help` runs a script named `help`."])

(group "-h and --help"
  (def janet-help ((talvo "-e" "(cli-main @[\"-h\"])") :out))
  (is (string/has-prefix? "usage: " janet-help) "Janet's own help")
  (each opt ["-h" "--help"]
    (def r (talvo opt))
    (is= 0 (r :status) opt)
    (def head (string (string/join usage-lines "\n") "\n\nTopics\n\n"))
    (is= head (string/slice (r :out) 0 (min (length head) (length (r :out)))) opt)
    (is (string/has-suffix? (string "\n\n" janet-help) (r :out)) (string opt ": Janet's options last"))
    (def topics (string/slice (r :out) (length head) (- -1 (length janet-help) 2)))
    (def lines (string/split "\n" topics))
    (is (all |(peg/match '(* "  " (some (if-not " " 1)) "  " (some 1) -1) $) lines)
        (string opt ": one line per topic: id and title"))
    (is (has-value? lines "  talvo  The talvo command line") (string opt ": the program's own topic"))))

(group "bare words are scripts"
  (spit (string tmp "/help") "(print \"the script named help: \" (string/join (dyn :args) \" \"))")
  (def exe (let [e (executable)] (if (string/has-prefix? "/" e) e (string (os/cwd) "/" e))))
  (def r (run [] :argv ["sh" "-c" (string "cd " tmp " && exec " exe " help query x")]
              :path-search true))
  (is= "the script named help: help query x\n" (r :out))
  (is= 0 (r :status)))

(group "--changelog"
  (def r (talvo "--changelog"))
  (is= (string (slurp "CHANGELOG.md")) (r :out) "the changelog unchanged")
  (is (and (string/has-suffix? "\n" (r :out)) (not (string/has-suffix? "\n\n" (r :out))))
      "ends with exactly one newline")
  (is= 0 (r :status)))

(group "other options go to Janet's command line"
  (each-case [["--DEV-PROC" "unknown flag --DEV-PROC\nusage: "]
              ["--dev-proc=x" "unknown flag --dev-proc=x\nusage: "]
              ["--" (string "Janet " janet/version "-talvo-e4b50456 ")]]
    (fn [[arg out]]
      (def r (talvo arg))
      (is (string/has-prefix? out (r :out)) arg))))

(group "carried modules"
  (def r (talvo "-e" "(printf \"%j\" (sorted (keys module/cache)))"))
  (is= (tuple ;(sorted (filter (complement tls?) (config :modules)))) (tuple ;(parse (r :out)))
       "the module cache holds every module that is not a TLS one, and nothing else")
  (is (string/has-prefix? "error: could not find module osroots:"
                          ((talvo "-e" "(import osroots)") :err))
      "osroots is not importable"))

(group "import hints"
  (def footer "`talvo --help read tasks` lists the bundled modules by goal")
  (def carried (tabseq [m :in (config :modules)] m true))
  (def hints @{})
  (each m (config :modules)
    (when-let [i (last (string/find-all "/" m))]
      (put hints (string/slice m (inc i)) m)))
  (eachp [alias m] (config :import-aliases)
    (when (carried m) (put hints alias m)))
  # Every hint name in one child: import it, and use a public name of its module
  # unimported.
  (def probe
    ~(each [short m] (sorted (pairs ,hints))
       (printf "%j" (get (protect (require short)) 1))
       (when-let [env (get module/cache m)
                  sym (find |(not (get-in env [$ :private])) (sorted (keys env)))]
         (printf "%j" (get (protect (eval-string (string short "/" sym))) 1)))))
  (def r (talvo "-e" (string/format "%j" probe)))
  (def got (parse-all (r :out)))
  (def want @[])
  (each [short m] (sorted (pairs hints))
    (def line (string "(import " m " :as " short ")\n" footer))
    (array/push want (string "could not find module " short "; talvo bundles it: " line))
    (unless (tls? m)
      (array/push want :symbol)))
  (is= (length want) (length got) "one answer for each import and symbol")
  (each [w g] (map tuple want got)
    (if (= w :symbol)
      (is (peg/match ~(* "(lookup) unknown symbol " (thru "; talvo bundles ") (thru ":as ")) g) g)
      (is= w g)))
  (def flor (talvo "-e" "(math/flor 1)"))
  (is (string/find "unknown symbol math/flor" (flor :err)) "math/flor keeps Janet's error")
  (is (not (string/find "talvo bundles" (flor :err))))
  (is= 1 (flor :status)))

(os/rm (string tmp "/help"))
(os/rmdir tmp)
(done)
