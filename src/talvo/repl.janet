# The interactive loop: Janet's own REPL, set up as Janet's command line sets up
# its REPL (system path, profile script, colours), with line editing from
# spork/getline drawn from the REPL's own environment.

(import spork/getline)
(import spork/rawterm)
(import ./paths)

# The REPL's environment and line editor while run is running; get-prompt and
# getchunk read them.
(var- repl-env nil)
(var- line-editor nil)

(defn env-var
  "The value of the environment variable name, or nil when it is unset or empty."
  [name]
  (def v (os/getenv name))
  (unless (= v "") v))

(defn path-list
  ``The elements of a JANET_PATH value: split at ";" on Windows and at ":"
  elsewhere. os is the platform keyword, by default this one's.``
  [value &opt os]
  (string/split (if (paths/windows? os) ";" ":") value))

(defn get-prompt
  ``The prompt for the next line: what the REPL environment's :repl-prompt
  function makes of the parser, else "repl:", the line number, ":", the open
  delimiters and "> ".``
  [parser]
  (def custom (when repl-env (get repl-env :repl-prompt)))
  (if (or (function? custom) (cfunction? custom))
    (custom parser)
    (string "repl:" (first (parser/where parser)) ":" (parser/state parser :delimiters) "> ")))

(defn- columns
  "The terminal's width, or nil when it cannot be read."
  []
  (def [ok size] (protect (rawterm/size)))
  (when ok (get size 1)))

(defn getchunk
  ``Reads one line into buffer. The line editor needs more than 8 columns beside
  the prompt; on a narrower terminal, or one whose width cannot be read, Janet's
  plain getline reads it. The reader's result is returned as it is, so that a
  cancelled line and the end of input reach the REPL.``
  [buffer parser]
  (def prompt-text (get-prompt parser))
  (def cols (columns))
  # A prompt of the user's own may hold bytes that are not UTF-8, which
  # rawterm/monowidth refuses: count those bytes one column each.
  (def [ok width] (protect (rawterm/monowidth prompt-text)))
  (if (and (number? cols) line-editor (> cols (+ (if ok width (length prompt-text)) 8)))
    (line-editor prompt-text buffer)
    (getline prompt-text buffer)))

(defn run
  "Sets up and runs the REPL until its input ends; returns what Janet's repl returns."
  []
  (when-let [jp (env-var "JANET_PATH")]
    (def elements (path-list jp))
    (loop [i :down-to [(dec (length elements)) 1]]
      (module/add-syspath (in elements i)))
    (setdyn :syspath (first elements)))
  (when-let [profile (env-var "JANET_PROFILE")]
    (setdyn :profilepath profile))
  (def color (and (nil? (env-var "NO_COLOR")) (os/isatty stdout) (os/isatty stderr)))
  (setdyn :pretty-format (if color "%.20Q" "%.20q"))
  (setdyn :err-color (if color true))
  (setdyn :doc-color (if color true))
  (flush)
  (def env (make-env))
  (set repl-env env)
  # Completion and documentation come from the REPL's environment.
  (set line-editor (getline/make-getline env))
  (when-let [profile (dyn :profilepath)]
    (dofile profile :exit true :env env)
    (put env :current-file nil))
  (repl getchunk nil env))
