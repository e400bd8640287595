# `talvo --help serve`: the pages as headless Chromium shows them, the search form
# answered on the server, and requests that must never reach a file.
(import ../helper :prefix "")
(import lexbor)

(def artefacts (string (or (os/getenv "TALVO_BUILD_DIR") "build") "/test-artefacts/help-serve"))
(def tmp (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-help-serve-" (os/getpid)))
(os/mkdir tmp)

(defn start-server
  "Starts talvo --help serve with args; returns [process port] once it listens."
  [& args]
  (def p (os/spawn [(executable) "--help" "serve" ;args] :p {:out :pipe :err :pipe}))
  (def line @"")
  (while (and (not (string/find "\n" line)) (ev/read (p :out) 256 line 10)))
  (def port (peg/match ~(* "talvo help at http://127.0.0.1:" (<- (some (range "09"))) "/") line))
  [p (when port (scan-number (first port))) (string line)])

(defn stop [p]
  (os/proc-kill p true)
  (os/proc-close p))

(defn raw-get
  "Sends one request with the given target over a fresh connection; returns [status body]."
  [port target &opt method]
  (def c (net/connect "127.0.0.1" port))
  (defer (:close c)
    (:write c (string (or method "GET") " " target " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: close\r\n\r\n"))
    (def got @"")
    (while (ev/read c 65536 got 10))
    (def status (peg/match ~(* "HTTP/1.1 " (<- 3)) got))
    [(when status (scan-number (first status)))
     (if-let [i (string/find "\r\n\r\n" got)] (string/slice got (+ i 4)) "")]))

(defn chromium [& args]
  (def profile (string tmp "/profile"))
  (def r (run [] :path-search true
              :argv ["timeout" "60" "chromium" "--headless" "--no-sandbox" "--disable-gpu"
                     "--no-proxy-server" "--no-first-run" (string "--user-data-dir=" profile)
                     ;args]))
  r)

(defn dom [url]
  (def r (chromium "--dump-dom" url))
  (lexbor/parse (r :out)))

(defn texts [page selector]
  (map |(string/trim (lexbor/text $)) (lexbor/select page selector)))

(defn hit-ids [out]
  (seq [line :in (string/split "\n" out)
        :when (and (not= line "") (not (string/has-prefix? " " line)))]
    (first (string/split "  " line))))

(defn rm-tree [path]
  (when (os/lstat path)
    (if (= :directory (os/lstat path :mode))
      (do (each e (os/dir path) (rm-tree (string path "/" e))) (os/rmdir path))
      (os/rm path))))

(def [server port first-line] (start-server "--port" "0"))
(defer (do (stop server) (rm-tree tmp))
  (is port (string "the server says where it listens: " first-line))
  (def base (string "http://127.0.0.1:" port))

  (group "pages in Chromium"
    (def index (dom (string base "/")))
    (def topic-lines (peg/match ~(* (thru "Topics\n\n") (some (* "  " (<- (to "  ")) (thru "\n"))))
                                ((talvo "-h") :out)))
    (is= topic-lines (texts index "ul.topics li a") "the topic list, as -h lists it")
    (def tasks (dom (string base "/read?id=tasks")))
    (is (< 0 (length (lexbor/select tasks "main table tbody tr"))) "a table rendered")
    (is (string/find "(import sqlite3)" (string/join (texts tasks "main pre code") "\n"))
        "a code block rendered")
    # The search form, as a browser without JavaScript would submit it.
    (def form (lexbor/select-first index "form.search"))
    (def input (lexbor/select-first form "input[type=search]"))
    (is= "get" (lexbor/attr form "method"))
    (def action (string base (lexbor/attr form "action") "?" (lexbor/attr input "name") "=json+decode"))
    (def results (dom action))
    (def cli (hit-ids ((talvo "--help" "query" "json decode") :out)))
    (is= cli (texts results "ol.hits li a.id") "the same hits as --help query")
    (is= "json decode" (lexbor/attr (lexbor/select-first results "input[type=search]") "value")
         "the words stay in the form")
    (is= "no matches" (first (texts (dom (string base "/search?q=qqzzxxyy")) "main p"))
         "no matches")
    (is= @["tar/create" "tar/extract" "tar/list"]
         (texts (dom (string base "/read?id=tar")) "ul.bindings li a") "a module's topic links its bindings")
    (def binding (dom (string base "/read?id=spork%2Fjson%2Fdecode")))
    (is (string/find "(json-omap/decode src keywords nils)"
                     (string/join (texts binding "details.source-text pre") ""))
        "a binding's page holds its source")
    (os/mkdir (string (or (os/getenv "TALVO_BUILD_DIR") "build") "/test-artefacts"))
    (os/mkdir artefacts)
    (def shot (string artefacts "/tasks.png"))
    (when (os/stat shot) (os/rm shot))
    (chromium (string "--screenshot=" shot) "--window-size=1000,1400" (string base "/read?id=tasks"))
    (is (os/stat shot) "a screenshot of a topic"))

  (group "snippets are plain text"
    (def [status body] (raw-get port "/search?q=module+about+bindings&limit=100"))
    (is= 200 status)
    (def snippets (texts (lexbor/parse body) "ol.hits p.snippet"))
    (is (not (string/find "|" (first snippets))) (string "the modules table: " (first snippets)))
    (each s snippets
      (is (not (string/find "`" s)) s)))

  (group "every text is escaped"
    (def evil "<script>alert(1)</script>\"'&")
    (def page (dom (string base "/search?q=" (string/join (map |(string/format "%%%02X" $) evil)))))
    (is= @[] (lexbor/select page "script") "no script element")
    (is= (string "Search: " evil) (first (texts page "h1")) "the words shown as text")
    (is= evil (lexbor/attr (lexbor/select-first page "input[type=search]") "value")))

  (group "only its own pages"
    (each-case
      # [target statuses allowed]
      [["/../etc/passwd" [404]]
       ["/%2e%2e/" [404]]
       ["/%2e%2e/%2e%2e/etc/passwd" [404]]
       ["/read?id=../../../../etc/passwd" [404]]
       ["/read?id=%2Fetc%2Fpasswd" [404]]
       ["/read/../../etc/passwd" [404]]
       ["/style.css/../../etc/passwd" [404]]
       ["/src/talvo/help.janet" [404]]
       [(string "/" (string/repeat "a" 100000)) [404 414]]
       [(string "/search?q=" (string/repeat "a" 100000)) [404 414]]]
      (fn [[target allowed]]
        (def [status body] (raw-get port target))
        (def what (string/slice target 0 (min 40 (length target))))
        (is (has-value? allowed status) (string/format "%s gives %j" what status))
        (is (not (string/find "root:" body)) (string what ": no file"))))
    (is= 405 (first (raw-get port "/" "POST")) "POST")
    (is= 200 (first (raw-get port "/search?q=json%00decode%0d%0a")) "control characters in the words")
    (def [status css] (raw-get port "/style.css"))
    (is= [200 (slurp "site/style.css")] [status (buffer css)] "the stylesheet"))

  (group "connections are served side by side"
    # A client that sends half a request must not hold up the next one.
    (def idle (net/connect "127.0.0.1" port))
    (defer (:close idle)
      (:write idle "GET / HTTP/1.1\r\n")
      (def [status] (ev/with-deadline 5 (raw-get port "/")))
      (is= 200 status)))

  (group "a long query costs what a short one does"
    # Any page a browser opens can send the server a query, so its words are
    # bounded; before they were, 8,000 bytes of them held every other client up
    # for seconds. Common words match the most entries and cost the most.
    (def common ["string" "the" "a" "json" "decode" "file" "of" "tar" "read" "value"])
    (def long (string/slice (string/join (seq [i :range [0 2000]] (common (% i 10))) "+") 0 8000))
    (def long-target (string "/search?q=" long "&limit=1000"))
    (def answers (ev/gather (raw-get port long-target)
                            (do (ev/sleep 0.001) (first (raw-get port "/")))))
    (is= [200 200] [(first (first answers)) (last answers)] "the query and a page asked for meanwhile")
    (defn elapsed [target]
      (def t0 (os/clock :monotonic))
      (raw-get port target)
      (- (os/clock :monotonic) t0))
    (defn median [target] (get (sorted (seq [_ :range [0 5]] (elapsed target))) 2))
    (def ratio (/ (median long-target) (median "/search?q=string+the&limit=1000")))
    (is (< ratio 3) (string/format "8,000 bytes of words cost %.1fx two words" ratio)))

  (group "listen failures and bad options"
    (def taken (net/server "127.0.0.1" 0))
    (def [_ taken-port] (net/localname taken))
    # Bounded, so that a listen that wrongly succeeds fails the check instead of
    # serving on.
    (def r (run [] :path-search true
                :argv ["timeout" "10" (executable) "--help" "serve" "--port" (string taken-port)]))
    (:close taken)
    (is= 1 (r :status) "a port in use")
    (is (string/has-prefix? "talvo --help: cannot listen on 127.0.0.1:" (r :err)) (r :err))
    (each-case [[["--port" "65536"]] [["--port"]] [["--host"]] [["--verbose"]] [["8080"]]]
      (fn [[args]]
        (def r (talvo "--help" "serve" ;args))
        (is= 2 (r :status) (string/format "%j" args))
        (is (string/has-prefix? "talvo --help: " (r :err)) (r :err))))))

(done)
