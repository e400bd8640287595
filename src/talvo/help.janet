# The offline help, reached from the main function: the topic list of -h, and the
# commands query, read and serve of `talvo --help`.

(import sqlite3)
(import ./failure)
(import ./help-serve)

(defn print-topics
  "Prints the list of help topics: one line per topic entry, in list order."
  [entries]
  (print "Topics")
  (print)
  (each e entries
    (when (= :topic (get e :kind))
      (print "  " (get e :id) "  " (get e :title)))))

(defn fail
  ``Raises the help command's failure: main prints "talvo --help: " and the
  message on standard error and exits with status.``
  [status & message]
  (failure/fail status ;message))

# --- query -------------------------------------------------------------------------

(def- default-limit 10)

(def- searchable (peg/compile ~(range "az" "AZ" "09" "\x80\xff")))
(def- control (peg/compile ~(range "\0\x1f")))

# A query's cost grows with the square of its words in the full-text engine, and
# the help server answers any page that asks, so the words are bounded before
# SQL sees them: a query costs about what a short one does. The longest id in
# the help is well within the bytes allowed.
(def- max-terms 16)
(def- max-term-bytes 128)

(defn- cut
  "The first n bytes at most of w, never cut inside a UTF-8 sequence."
  [w n]
  (if (<= (length w) n)
    w
    (do
      (var i n)
      (while (and (> i 0) (= 0x80 (band (w i) 0xC0))) (-- i))
      (string/slice w 0 i))))

(defn search-terms
  ``The words of a query that can match anything: those holding a letter, a digit
  or a character beyond ASCII. Other words (FTS5 operators, lone punctuation)
  could only be syntax. Only the first 16 such words count, and of those only
  their first 128 bytes in all.``
  [words]
  (def out @[])
  (var room max-term-bytes)
  (each w words
    # Control characters (a NUL from a web form among them) separate words.
    (each part (string/split " " (peg/replace-all control " " w))
      (when (and (< (length out) max-terms) (> room 0) (peg/find searchable part))
        (def term (cut part room))
        (-= room (length term))
        (when (peg/find searchable term)
          (array/push out term)))))
  out)

# The search index is built with the program (an SQLite database file, made
# from the same entries in the same order) and opened read-only in memory, so a
# query costs little more than start-up. open-bytes is a private binding of the
# sqlite3 module, there for this.
(def- index (get-in (dyn :talvo-build) [:help-blobs :index]))
(def- open-bytes (get-in (require "sqlite3") ['open-bytes :value]))

(defn search-db
  ``The help's full-text table `help` (id, title, body, with the entry's boost
  unindexed), one row per entry, rowid = index + 1 in the entries.``
  []
  (unless index (error "this build carries no search index"))
  (open-bytes index))

# The name is what a reader most often means: first come the hits whose id ends
# with the words ("yaml decode" is yaml/decode), then those whose id holds them as
# a phrase, then the rest by rank.
(def- search-sql
  (string "select rowid, snippet(help, 2, '', '', '...', 12) as snippet, "
          "substr(' ' || lower(replace(replace(id, '/', ' '), '-', ' ')), -length(?3) - 1) "
          "= ' ' || ?3 as exact, "
          "rowid in (select rowid from help where help match ?1) as named from help "
          "where help match ?2 order by exact desc, named desc, "
          "bm25(help, 10.0, 3.0, 1.0) * boost limit ?4"))

(defn- id-words
  "The terms as an id's words: lower case, \"/\" and \"-\" as spaces."
  [terms]
  (string/join (string/split " " (string/ascii-lower
                                  (string/replace-all "-" " " (string/replace-all "/" " " (string/join terms " ")))))
               " "))

(defn- literal [term]
  (string "\"" (string/replace-all "\"" "\"\"" term) "\""))

(defn fts-query
  ``An FTS5 query that matches the terms joined by op ("AND" or "OR"): each term is
  a string literal, its quotes doubled, so that no term can change the query's
  structure.``
  [terms op]
  (string/join (map literal terms) (string " " op " ")))

(defn id-phrase-query
  "An FTS5 query for the terms as one phrase in the id column."
  [terms]
  (string "id : " (literal (string/join terms " "))))

(defn search-with
  ``The best hits for the words in db (made by search-db), at most
  limit: an array of [entry snippet], best first. All words must match; when no
  entry holds them all, any of them may.``
  [db entries words limit]
  (def terms (search-terms words))
  (if (empty? terms)
    @[]
    (do
      (defn hits [op]
        (sqlite3/eval db search-sql
                      [(id-phrase-query terms) (fts-query terms op) (id-words terms) limit]))
      (def rows (let [all (hits "AND")] (if (empty? all) (hits "OR") all)))
      (seq [r :in rows] [(entries (dec (r :rowid))) (get r :snippet "")]))))

(defn search
  "The best hits for the words among the entries; see search-with."
  [entries words limit]
  (if (empty? (search-terms words))
    @[]
    (let [db (search-db)]
      (defer (sqlite3/close db)
        (search-with db entries words limit)))))

(defn one-line
  "The text on one line, runs of white space as one space."
  [text]
  (string/join (filter |(not= "" $) (string/split " " (string/replace-all "\n" " " text))) " "))

# Larger limits are as good as this one: there are not that many entries.
(def- max-limit 100000)

(defn- positive-limit [text]
  (def n (when (and text (peg/match ~(* (some (range "09")) -1) text)) (scan-number text)))
  (unless (and n (> n 0))
    (fail 1 "--limit takes a positive whole number, got " (if text (string/format "%q" text) "nothing")))
  (min n max-limit))

(defn query
  "The query command: prints the hits for the words, each as id, two spaces and title, with a snippet line below."
  [entries args]
  (var limit default-limit)
  (def words @[])
  (var i 0)
  (while (< i (length args))
    (def a (args i))
    (if (= a "--limit")
      (do (set limit (positive-limit (get args (inc i)))) (+= i 2))
      (do (array/push words a) (++ i))))
  (when (empty? (string/trim (string/join words " ")))
    (fail 1 "query needs words to search for, as in: talvo --help query 'json decode'"))
  (def [ok hits] (protect (search entries words limit)))
  (unless ok (fail 1 "invalid query: " hits))
  (if (empty? hits)
    (print "no matches")
    (each [e snippet] hits
      (print (e :id) "  " (e :title))
      (def s (one-line snippet))
      (unless (= s "") (print "    " s)))))

# --- read --------------------------------------------------------------------------

(defn find-entry
  "The entry with the given id, or nil."
  [entries id]
  (find |(= id ($ :id)) entries))

(defn source-note
  "What read --source says of a doc entry whose source text the build does not have."
  [e]
  (cond
    (nil? (e :source)) "no source location is recorded for this binding"
    (string/has-prefix? "janet/" (e :source))
    (string "source not included: " (e :source)
            " is part of the Janet runtime, whose sources this build does not carry")
    (string "source not included: " (e :source))))

(defn module-bindings
  "The doc entries of the module whose topic has the given id, in list order."
  [entries id]
  (filter |(and (= :doc ($ :kind)) (= id ($ :module))) entries))

(defn entry-text
  ``The text that read prints for an entry, with the source when source? is true;
  a module's topic ends with its bindings, one line each: id and usage line.``
  [e source? &opt bindings]
  (case (e :kind)
    :topic (string "# " (e :title) "\n\n" (e :body) "\n"
                   (if (empty? (or bindings []))
                     ""
                     (string "\n## Bindings\n\n"
                             (string/join (seq [d :in bindings] (string "  " (d :id) "  " (d :title) "\n"))))))
    :section (string "## " (e :title) "\n\n" (e :body) "\n")
    (string (e :id) "\n\n" (string/trimr (e :body)) "\n"
            (if (e :source) (string "\nsource: " (e :source) "\n") "")
            (if source?
              (if (e :source-text)
                (string "\n" (e :source-text) "\n")
                (string "\n" (source-note e) "\n"))
              ""))))

(defn read-entry
  "The read command: prints one entry, with --source a binding's source text."
  [entries args]
  (def source? (has-value? args "--source"))
  (def ids (filter |(not= "--source" $) args))
  (unless (= 1 (length ids))
    (fail 1 "read takes exactly one id, as in: talvo --help read tasks"))
  (def id (first ids))
  (def e (find-entry entries id))
  (unless e
    (fail 1 "no help entry " id "; try: talvo --help query '" id "'"))
  (prin (entry-text e source? (when (= :topic (e :kind)) (module-bindings entries id)))))

# --- dispatch ----------------------------------------------------------------------

(defn run
  ``The `talvo --help WORDS` commands: query, read and serve, on the help entries,
  with the help server's configuration for serve.``
  [entries words serve-config]
  (def [verb & rest] words)
  (case verb
    "query" (query entries rest)
    "read" (read-entry entries rest)
    "serve" (let [db (search-db)]
              (help-serve/run entries rest serve-config
                              {:search (fn [words limit] (search-with db entries words limit))
                               :source-note source-note
                               :one-line one-line :fail fail}))
    (fail 2 "unknown command " verb ". Try: talvo -h")))
