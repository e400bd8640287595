# `talvo --help WORDS`: query, read and their failures, run as a user runs them;
# and the build-time rules that make the help entries.
(import ../helper :prefix "")
(import ../../tools/help-entries)
(import ../../src/talvo/help)

(def modules ((parse (slurp "src/talvo/talvo.jdn")) :modules))

(defn hit-ids
  "The ids of the hit lines of query output (a snippet line starts with blanks)."
  [out]
  (seq [line :in (string/split "\n" out)
        :when (and (not= line "") (not (string/has-prefix? " " line)))]
    (first (string/split "  " line))))

(group "query finds bindings by their words"
  (each-case [["json decode" "spork/json/decode" 3]
              ["tar extract symlink" "tar/extract" 10]
              ["split string" "string/split" 3]
              ["sqlite3 open" "sqlite3/open" 3]
              ["extracting archives" "tar/extract" 10]
              # A name written out comes first.
              ["yaml decode" "yaml/decode" 1]
              ["yaml/decode" "yaml/decode" 1]
              ["sort" "sort" 1]
              ["os spawn" "os/spawn" 1]]
    (fn [[q id within]]
      (def r (talvo "--help" "query" q))
      (is= 0 (r :status) q)
      (def ids (hit-ids (r :out)))
      (is (has-value? (array/slice ids 0 (min within (length ids))) id)
          (string/format "%s among the first %d hits of %q: %j" id within q ids))))
  (def r (talvo "--help" "query" "json" "decode"))
  (is= "spork/json/decode" (first (hit-ids (r :out))) "words as separate arguments")
  (def lines (string/split "\n" (string/trimr (r :out))))
  (is (peg/match ~(* "spork/json/decode  (" (thru ")") -1) (first lines)) "id, two spaces, title")
  (is (string/has-prefix? "    " (get lines 1)) "a snippet line below")
  (is= 10 (length (hit-ids ((talvo "--help" "query" "string") :out))) "10 hits by default")
  (is= 3 (length (hit-ids ((talvo "--help" "query" "--limit" "3" "string") :out))) "--limit 3")
  (is= 25 (length (hit-ids ((talvo "--help" "query" "string" "--limit" "25") :out)))
       "--limit after the words"))

(group "snippets are plain text"
  (each-case
    # [Markdown plain text]
    [["Use `json/decode` **now**." "Use json/decode now."]
     ["``a `quoted` b``" "a quoted b"]
     ["## Heading\n- item one\n  * item two\n> quoted" "Heading\nitem one\nitem two\nquoted"]
     ["| goal | module |\n|---|:-:|\n| read JSON | `spork/json` |" "goal, module\nread JSON, spork/json"]
     ["see [the guide](https://example.org/x) and ![logo](l.png)" "see the guide and logo"]
     ["```janet\n(map |(+ $ 1) `raw`)\n```" "(map |(+ $ 1) raw)"]
     ["x - 1 # not a heading" "x - 1 # not a heading"]]
    (fn [[md want]] (is= want (help-entries/plain-text md) md)))
  (defn snippets [& words]
    (seq [line :in (string/split "\n" ((talvo "--help" "query" "--limit" "100" ;words) :out))
          :when (string/has-prefix? "    " line)]
      line))
  (each q ["modules" "goal module import" "json decode" "import" "tar extract" "sqlite3 open"]
    (each s (snippets q)
      (is (not (string/find "`" s)) (string q ": " s))))
  # The topics made of tables.
  (each q ["module about bindings" "goal module import"]
    (def [first-snippet] (snippets q))
    (is (and first-snippet (not (string/find "|" first-snippet))) (string q ": " first-snippet))))

(group "query words are never query syntax"
  (each-case [["\""] ["AND"] ["*"] ["NEAR("] ["-"] ["\" AND * NEAR( -"] ["OR NOT"]
              ["json\" OR \"x"] ["'); DROP TABLE help; --"] ["id:json"] ["{id title}: x"]
              ["^json"] ["json*"] ["(decode"]]
    (fn [[q]]
      (def r (talvo "--help" "query" q))
      (is= [0 ""] [(r :status) (r :err)] (string/format "%q answered" q))))
  (is= "no matches\n" ((talvo "--help" "query" "\"" "*" "-") :out) "punctuation alone matches nothing")
  (is= [0 "no matches\n"] (let [r (talvo "--help" "query" "qqzzxxyy")] [(r :status) (r :out)])))

(group "a quote inside a word is part of the word"
  (def r (talvo "--help" "query" "ab\"cd"))
  (is= [0 "no matches\n" ""] [(r :status) (r :out) (r :err)] "ab\"cd")
  (def r (talvo "--help" "query" "json\"decode"))
  (is= [0 ""] [(r :status) (r :err)] "json\"decode")
  (is= "spork/json/decode" (first (hit-ids (r :out))) "its letters still match"))

(group "query words are bounded"
  (each-case
    # [words terms]
    [[(seq [i :range [0 20]] (string "w" i)) (seq [i :range [0 16]] (string "w" i))]
     [["!!" "a" "--" "b"] ["a" "b"]]
     [[(string/repeat "x" 100) (string/repeat "y" 100) "z"] [(string/repeat "x" 100) (string/repeat "y" 28)]]
     [[(string/repeat "é" 100)] [(string/repeat "é" 64)]]
     [[(string "a" (string/repeat "é" 100))] [(string "a" (string/repeat "é" 63))]]
     [[(string/repeat "q" 128) "json"] [(string/repeat "q" 128)]]]
    (fn [[words terms]]
      (is= (tuple ;terms) (tuple ;(help/search-terms words))
           (string/format "%d words, %d bytes" (length words) (sum (map length words))))))
  (def nonsense (string/repeat "qqzzxx " 16))
  (is= "no matches\n" ((talvo "--help" "query" (string nonsense "json")) :out)
       "a 17th word does not count")
  (is (string/has-prefix? "spork/json" ((talvo "--help" "query" (string (string/repeat "qqzzxx " 15) "json")) :out))
      "a 16th word does")
  # The cost of a query must not grow with its words. Common words match the
  # most entries and cost the most.
  (def common ["string" "the" "a" "json" "decode" "file" "of" "tar" "read" "value"])
  (def long (string/slice (string/join (seq [i :range [0 2000]] (common (% i 10))) " ") 0 8000))
  (defn elapsed [q]
    (def t0 (os/clock :monotonic))
    (def r (talvo "--help" "query" q))
    (is= 0 (r :status) (string/slice q 0 (min 20 (length q))))
    (- (os/clock :monotonic) t0))
  (defn median [q] (get (sorted (seq [_ :range [0 5]] (elapsed q))) 2))
  (def ratio (/ (median long) (median "json decode")))
  (is (< ratio 3) (string/format "8,000 bytes of words cost %.1fx two words" ratio)))

(group "failures and statuses"
  (each-case
    # [arguments status start of stderr]
    [[["query" "--limit" "0" "json"] 1 "talvo --help: --limit"]
     [["query" "--limit" "x" "json"] 1 "talvo --help: --limit"]
     [["query" "--limit" "-2" "json"] 1 "talvo --help: --limit"]
     [["query" "--limit" "1.5" "json"] 1 "talvo --help: --limit"]
     [["query" "json" "--limit"] 1 "talvo --help: --limit"]
     [["query"] 1 "talvo --help: "]
     [["query" "  "] 1 "talvo --help: "]
     [["read"] 1 "talvo --help: "]
     [["read" "tasks" "tar"] 1 "talvo --help: "]
     [["read" "no/such/entry"] 1 "talvo --help: "]
     [["bogus"] 2 "talvo --help: unknown command bogus. Try: talvo -h\n"]
     [["Query" "json"] 2 "talvo --help: unknown command Query. Try: talvo -h\n"]
     [["serve" "--port" "x"] 2 "talvo --help: "]
     [["serve" "--bogus"] 2 "talvo --help: "]]
    (fn [[args status err]]
      (each opt ["--help" "-h"]
        (def r (run [opt ;args]))
        (def what (string/format "%s %j" opt args))
        (is= status (r :status) what)
        (is (string/has-prefix? err (r :err)) (string what ": " (r :err)))
        (is= "" (r :out) (string what ": nothing on stdout"))))))

(group "read"
  (def r (talvo "--help" "read" "spork/json/decode" "--source"))
  (is= 0 (r :status))
  (is (peg/match ~(* "spork/json/decode\n\n(" (thru "decode ") (thru "ordered)\n\n")) (r :out))
      "id, then the docstring")
  (is (string/find "\nsource: talvo/talvo/overlay-spork-json.janet:" (r :out)) "where it is")
  (is (peg/find ~(* "\n(" (+ "defn" "def") " decode\n" (thru "(json-omap/decode src keywords nils)")
                    (thru ")\n") -1)
                (r :out))
      "the overlay's source text, to the end of the form")
  (is (not (string/find "(json-omap/decode src" ((talvo "--help" "read" "spork/json/decode") :out)))
      "no source without --source")
  (def core ((talvo "--help" "read" "--source" "map") :out))
  (is (string/find "\nsource: janet/src/boot/boot.janet:" core) "a core binding's location")
  (is (string/find "source not included" core) "whose source is not carried")
  (def native ((talvo "--help" "read" "sqlite3/eval" "--source") :out))
  (is (peg/find ~(* "\nTALVO_FN(cfun_sqlite3_eval," (thru "\n}\n") -1) native)
      "a native function's source, to its closing brace")
  (is (string/has-prefix? "# Which module does what\n\n" ((talvo "--help" "read" "tasks") :out))
      "a topic")
  (def usage ((talvo "--help" "read" "talvo/usage") :out))
  (is (string/has-prefix? "## Usage\n\n```\ntalvo " usage) "a section")
  (def listing ((talvo "--help" "read" "modules") :out))
  (each m modules
    (is (string/find (string "| `" m "` |") listing) (string "the modules topic lists " m))))

(group "every carried module has its topic and its bindings' entries"
  (each m modules
    (def topic (talvo "--help" "read" m))
    (is (and (= 0 (topic :status)) (string/has-prefix? "# " (topic :out))) (string "topic " m))
    (def env (require m))
    (def documented (sort (seq [[k b] :pairs env
                                :when (and (symbol? k) (table? b) (get b :doc) (not (get b :private)))]
                            (string k))))
    (def listed (peg/match ~(* (thru "\n## Bindings\n\n") (any (* "  " (<- (to "  ")) (thru "\n"))) -1)
                           (topic :out)))
    (is= (tuple ;(map |(string m "/" $) documented)) (tuple ;(or listed []))
         (string "topic " m " ends with its bindings"))
    (when-let [name (first documented)]
      (def title (help-entries/doc-title (get-in env [(symbol name) :doc])))
      (is (string/find (string "\n  " m "/" name "  " title "\n") (topic :out))
          (string "the line of " m "/" name " holds its usage line"))
      (def r (talvo "--help" "read" (string m "/" name)))
      (is= 0 (r :status) (string m "/" name)))))

(group "source rules"
  (def rules (help-entries/source-rules
               ((parse (slurp "src/talvo/talvo.jdn")) :help-source) "src/talvo"))
  (def own (string (os/cwd) "/src/"))
  (each-case
    # [source-map path shown file read by the build]
    [["boot.janet" "janet/src/boot/boot.janet" "src/janet/src/boot/boot.janet"]
     ["src/core/os.c" "janet/src/core/os.c" "src/janet/src/core/os.c"]
     ["./src/tar/init.janet" "talvo/tar/init.janet" "src/tar/init.janet"]
     ["./src/tomlin/init.janet" "tomlin/init.janet" "src/tomlin/init.janet"]
     ["./src/spork-https/init.janet" "spork-https/init.janet" "src/spork-https/init.janet"]
     ["src/spork/json.cpp" "spork/json.cpp" "src/spork/json.cpp"]
     ["src/gzip/gzip.cpp" "talvo/gzip/gzip.cpp" "src/gzip/gzip.cpp"]
     [(string own "talvo/help.janet") "talvo/help.janet" "src/talvo/help.janet"]
     [(string own "tar/init.janet") "talvo/tar/init.janet" "src/tar/init.janet"]
     ["elsewhere.janet" "elsewhere.janet" nil]]
    (fn [[path show file]]
      (def {:show got-show :file got-file} (help-entries/locate rules path))
      (is= [show file] [got-show got-file] path))))

(group "source texts"
  (def text "(def a 1)\n  (defn f\n  \"a ) in a string\" # and ( in a comment\n  [x] (+ x 1))\n(def b 2)\n")
  (is= "(defn f\n  \"a ) in a string\" # and ( in a comment\n  [x] (+ x 1))"
       (help-entries/janet-form-at text 2 3) "one form, whatever its strings and comments hold")
  (is= nil (help-entries/janet-form-at "(defn broken [x]\n" 1 1) "an unfinished form")
  (is= nil (help-entries/janet-form-at text 99 1) "past the end")
  (is= "static int f() {\n    if (x) {\n    }\n}"
       (help-entries/c-function-at "int a;\nstatic int f() {\n    if (x) {\n    }\n}\nint b;\n" 2))
  (is= "    TALVO_CONST(env, \"N\", janet_wrap_integer(1),\n                \"doc\");"
       (help-entries/c-function-at "void e() {\n    TALVO_CONST(env, \"N\", janet_wrap_integer(1),\n                \"doc\");\n    f();\n}\n" 2)
       "a constant: its statement"))

(group "section ids"
  (each-case [["Usage" "usage"] ["Offline help" "offline-help"] ["Reading `x` (fast)" "reading-x-fast"]
              ["0.14.0-dev (unreleased)" "0.14.0-dev-unreleased"] ["a/b c" "a-b-c"]]
    (fn [[heading slug]] (is= slug (help-entries/slug heading) heading))))

(done)
