# The help entries of the program image, made at build time.
#
# Topics come from the Markdown files below help/ (the id is the file's path
# without ".md", the title the text of its first line's "# " heading), from the
# extra files of the configuration (the changelog) and from the generated
# "modules" topic. Each "## " heading outside a code fence starts a section. Every
# documented public binding of the core environment and of every carried module is
# a :doc entry, with its source location shown by the configuration's source rules
# and, when the file is part of this tree, the binding's source text.
#
# An entry is a struct: :kind (:topic, :section or :doc), :id, :title, :body
# (Markdown), :boost (the entry's weight in the search ranking); a section also
# has :topic, a doc entry :module (nil for the core), :source (the shown
# location) and, when the build has the file, :source-text.

(import sqlite3)

(defn- fail [& parts]
  (eprint "build-image: " ;parts)
  (os/exit 1))

# Topics rank above their sections, sections above bindings, and a carried
# module's bindings above the core's, for the same match.
(def- boost {:topic 1.3 :section 1.1 :module 1.2 :core 1.0})

(defn slug
  "The part of a section id made from its heading: lower case, words joined by \"-\"."
  [heading]
  (def words (peg/match ~{:word (<- (some (+ :w (set "_.-"))))
                          :main (any (+ :word 1))}
                        (string/ascii-lower heading)))
  (string/join words "-"))

(defn- title-line [path text]
  (def first-line (first (string/split "\n" text 0 2)))
  (unless (string/has-prefix? "# " first-line)
    (fail path " does not begin with a \"# \" title"))
  (string/trim (string/slice first-line 2)))

(defn topic-entries
  "The topic entry of one Markdown text and an entry per section of it."
  [id path text]
  (def title (title-line path text))
  (def lines (array/slice (string/split "\n" text) 1))
  (def sections @[])
  (var fenced false)
  (each line lines
    (when (string/has-prefix? "```" line) (set fenced (not fenced)))
    (if (and (not fenced) (string/has-prefix? "## " line))
      (let [heading (string/trim (string/slice line 3))]
        (array/push sections @{:title heading :id (string id "/" (slug heading)) :lines @[]}))
      (when-let [s (last sections)] (array/push (s :lines) line))))
  [{:kind :topic :id id :title title :boost (boost :topic)
    :body (string/trim (string/join lines "\n"))}
   ;(seq [s :in sections]
      {:kind :section :id (s :id) :title (s :title) :topic id :boost (boost :section)
       :body (string/trim (string/join (s :lines) "\n"))})])

# --- source locations and source texts -----------------------------------------

(defn source-rules
  ``The source rules of the configuration, then the two for the absolute paths of
  the program's own Janet sources: config-dir's absolute path (ending
  "/src/talvo/") and the same without its last "talvo/".``
  [rules config-dir]
  (def own (string (os/cwd) "/" config-dir "/"))
  [;rules
   {:prefix own :dir "src/talvo/" :show "talvo/" :base :repo}
   {:prefix (string/slice own 0 (- -1 (length "talvo/"))) :dir "src/" :show "talvo/" :base :repo}])

(defn locate
  ``Where a source-map path is shown and which file below the tree holds it: the
  first rule whose prefix starts the path (as :rule), or, for a path below src/
  of this tree (a native module's source), "talvo/" and the rest.``
  [rules path]
  (if-let [r (find |(string/has-prefix? ($ :prefix) path) rules)]
    (let [rest (string/slice path (length (r :prefix)))]
      {:show (string (r :show) rest) :file (string (r :dir) rest) :rule r})
    (if (string/has-prefix? "src/" path)
      {:show (string "talvo/" (string/slice path 4)) :file path}
      {:show path :file nil})))

(def- max-source 20000)

(defn- line-start [text line]
  (var at 0)
  (var n 1)
  (while (and (< n line) at)
    (set at (when-let [i (string/find "\n" text at)] (inc i)))
    (++ n))
  at)

(defn janet-form-at
  "The text of the Janet form that starts at line and column of text, or nil."
  [text line col]
  (when-let [ls (line-start text line)]
    (def start (+ ls (dec col)))
    (def p (parser/new))
    (var i start)
    (def stop (min (length text) (+ start max-source)))
    (while (and (< i stop) (not (parser/has-more p)) (not= :error (parser/status p)))
      (parser/byte p (text i))
      (++ i))
    (when (parser/has-more p)
      (string/trimr (string/slice text start i)))))

(defn c-function-at
  ``The text of the C definition that starts at line of text: a function up to the
  first line that is "}", or, for an indented line (a constant defined inside an
  entry function), that one statement.``
  [text line]
  (when-let [start (line-start text line)]
    (def indented (or (= (get text start) (chr " ")) (= (get text start) (chr "\t"))))
    (def close (if indented (string/find ";" text start) (string/find "\n}" text start)))
    (when (and close (< (- close start) max-source))
      (string/slice text start (+ close (if indented 1 2))))))

(defn- source-text [files loc line col]
  (def path (loc :file))
  (when (and path (os/stat path :mode) (= :file (os/stat path :mode)))
    (unless (get files path) (put files path (string (slurp path))))
    (def text (get files path))
    (if (string/has-suffix? ".janet" path)
      (janet-form-at text line col)
      (c-function-at text line))))

# --- doc entries ------------------------------------------------------------------

(defn doc-title
  "The title of a binding's entry: its usage line, or the first line of its docstring."
  [docstring]
  (def line (string/trim (first (string/split "\n" (string/trim docstring) 0 2))))
  (if (> (length line) 100) (string (string/slice line 0 97) "...") line))

(defn- doc-entries [env prefix module rules files used]
  (def out @[])
  (eachp [sym b] env
    (def docstring (and (symbol? sym) (table? b) (get b :doc)))
    (when (and docstring (not (get b :private)) (not= "" (string/trim docstring)))
      (def id (string prefix sym))
      (def sm (get b :source-map))
      (def loc (when (and sm (string? (first sm))) (locate rules (first sm))))
      (when-let [r (get loc :rule)] (put used r true))
      (def where (when loc (string (loc :show) (if (get sm 1) (string ":" (get sm 1)) ""))))
      (def text (when loc (source-text files loc (get sm 1 1) (get sm 2 1))))
      (array/push out {:kind :doc :id id :title (doc-title docstring) :body docstring
                       :module module :boost (boost (if module :module :core))
                       :source where :source-text text})))
  (sort-by |($ :id) out))

# --- the modules topic ---------------------------------------------------------------

(defn modules-text
  "The text of the generated topic that lists the carried modules."
  [modules prebuilt titles]
  (def b @"# Modules\n\n")
  (buffer/push b "Every module below imports by its name, with nothing on disk: "
               "`(import NAME)`. `talvo --help read NAME` shows a module's topic and "
               "`talvo --help read NAME/BINDING` one of its bindings.\n\n"
               "| module | about | bindings |\n|---|---|---|\n")
  (each m modules
    (def names (sort (seq [[k v] :pairs (get prebuilt m {})
                           :when (and (symbol? k) (table? v) (not (get v :private)))]
                       (string k))))
    (buffer/push b "| `" m "` | " (string/replace-all "|" "\\|" (get titles m "")) " | "
                 (string/join names ", ") " |\n"))
  (string b))

(defn module-topic-text
  ``The text of the topic of a carried module that has no topic file: its import.
  The help lists a module's bindings after its topic, whether the topic is a file
  or this one.``
  [module]
  (string "# The " module " module\n\n```janet\n(import " module ")\n```\n"))

# --- the search index ------------------------------------------------------------

# Search hits show a snippet of the text they matched, so the text is indexed as
# plain text: Markdown's marks and table pipes go, the text of inline code and
# links stays. The words are the same either way (the tokenizer skips
# punctuation), so this changes what a snippet shows, not what matches.
(def- inline
  (peg/compile
    ~{:code (+ (* "``" (<- (to "``")) "``") (* "`" (<- (to "`")) "`"))
      :link (* (? "!") "[" (<- (to "]")) "](" (thru ")"))
      :main (% (any (+ :code :link (/ "**" "") (<- 1))))}))

(def- line-mark
  (peg/compile ~(* (any " ") (+ (some "#") (set "-*>")) (some " ") (<- (any 1)))))

(defn- table-row [line]
  (def cells (map string/trim (string/split "|" (string/trim line))))
  (def inner (filter |(not= "" $) cells))
  (unless (all |(peg/match ~(some (set "-: ")) $) inner)
    (string/join inner ", ")))

(defn plain-text
  ``The text of Markdown as a snippet shows it: fence lines, heading, list and
  quote marks, table pipes and backticks left out, inline code and link texts
  kept, code kept as it is but for its backticks.``
  [text]
  (def out @[])
  (var fenced false)
  (each line (string/split "\n" text)
    (cond
      (string/has-prefix? "```" line) (set fenced (not fenced))
      fenced (array/push out line)
      (string/has-prefix? "|" (string/triml line))
      (when-let [row (table-row line)] (array/push out (first (peg/match inline row))))
      (let [bare (if-let [m (peg/match line-mark line)] (first m) line)]
        (array/push out (first (peg/match inline bare))))))
  (string/replace-all "`" "" (string/join out "\n")))

(defn indexed-body
  ``An entry's body as searched, as plain text. A binding's first line is its
  title already; a topic's sections are entries of their own, so only the part
  before them counts.``
  [e]
  (def body (get e :body ""))
  (def title (get e :title ""))
  (plain-text
    (case (e :kind)
      :doc (if (string/has-prefix? title body) (string/slice body (length title)) body)
      :topic (if-let [at (string/find "\n## " body)] (string/slice body 0 at) body)
      body)))

(def- chunk-rows 500)

(defn search-index
  ``The bytes of a database file that holds the full-text table help (id,
  title, body, with the entry's boost unindexed): one row per entry, rowid =
  index + 1. The help opens it read-only at query time, so no query pays for
  the indexing. scratch is a file path the database is written to first (and
  removed).``
  [entries scratch]
  (def db (sqlite3/open ":memory:"))
  (sqlite3/eval db (string "create virtual table help using fts5("
                           "id, title, body, boost unindexed, tokenize = 'porter unicode61')"))
  (sqlite3/eval db "begin")
  (var i 0)
  (def n (length entries))
  (while (< i n)
    (def stop (min n (+ i chunk-rows)))
    (def params @[])
    (for j i stop
      (def e (entries j))
      (array/push params (inc j) (e :id) (get e :title "") (indexed-body e) (get e :boost 1)))
    (sqlite3/eval db (string "insert into help(rowid, id, title, body, boost) values "
                             (string/join (seq [_ :range [i stop]] "(?, ?, ?, ?, ?)") ", "))
                  params)
    (set i stop))
  (sqlite3/eval db "commit")
  # One segment instead of one per transaction: a smaller file, quicker queries.
  (sqlite3/eval db "insert into help(help) values('optimize')")
  (when (os/stat scratch) (os/rm scratch))
  (sqlite3/eval db "vacuum into ?" [scratch])
  (sqlite3/close db)
  (def bytes (string (slurp scratch)))
  (os/rm scratch)
  bytes)

# --- all entries -------------------------------------------------------------------

(defn make
  ``All help entries, in list order: the program's own topic "talvo", the goals
  topic, the modules topic, one topic per carried module, the other topic files,
  then the extra topics (the changelog), each topic followed by its sections; then
  the doc entries of the core environment and of every module. A carried module
  without a topic file gets a generated topic that lists its bindings. opts holds
  :help-dir, :modules (names in order), :prebuilt, :core (the core environment),
  :extra (topic id → [path text]), :goals (the goals topic's id), :rules (the
  source rules), :checked-rules (those of the rules that must each place some
  binding: a rule that places none is a build failure, since it can only be
  wrong), :list-files (the files below a directory, relative, in bytewise
  order). Returns {:entries :modules-text}.``
  [opts]
  (def {:help-dir help-dir :modules modules :prebuilt prebuilt :core core
        :extra extra :goals goals :rules rules :checked-rules checked
        :list-files list-files} opts)
  (def files (if (os/stat help-dir)
               (filter |(string/has-suffix? ".md" $) (list-files help-dir))
               @[]))
  (def texts @{})
  (each f files
    (put texts (string/slice f 0 -4) [(string help-dir "/" f) (string (slurp (string help-dir "/" f)))]))
  (eachp [id pair] extra
    (when (get texts id) (fail "topic " id " is both in " help-dir " and an extra file"))
    (put texts id pair))
  (each m modules
    (unless (get texts m)
      (put texts m ["(generated)" (module-topic-text m)])))
  (def titles (tabseq [m :in modules :when (get texts m)]
                m (title-line ;(get texts m))))
  (put texts "modules" ["modules" (modules-text modules prebuilt titles)])
  (def order @["talvo" goals "modules" ;modules])
  (each f files
    (def id (string/slice f 0 -4))
    (unless (has-value? order id) (array/push order id)))
  (each id (sorted (keys extra))
    (unless (has-value? order id) (array/push order id)))
  (def entries @[])
  (each id order
    (when-let [[path text] (get texts id)]
      (array/concat entries (topic-entries id path text))))
  (def files-read @{})
  (def used @{})
  (array/concat entries (doc-entries core "" nil rules files-read used))
  (each m modules
    (array/concat entries (doc-entries (get prebuilt m) (string m "/") m rules files-read used)))
  (each r (or checked [])
    (unless (get used r)
      (fail "the source rule " (string/format "%j" r) " matches no binding's source")))
  (def seen @{})
  (each e entries
    (when (get seen (e :id)) (fail "two help entries have the id " (e :id)))
    (put seen (e :id) true))
  {:entries entries :modules-text (get-in texts ["modules" 1])})
