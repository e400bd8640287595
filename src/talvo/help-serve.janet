# The help web server of `talvo --help serve`: the help entries as pages, with a
# search form answered on the server, so the pages need no JavaScript.
#
# It serves only its own pages: "/", "/read?id=ID", "/search?q=WORDS" and
# "/style.css". Nothing of a request names a file; an id is only ever looked up
# among the entries. Every text that goes into a page is HTML-escaped, and the
# Markdown renderer is told to escape raw HTML too.

(import md4c)
(import spork/http)

(def- usage "usage: talvo --help serve [--host H] [--port N]")

(defn escape
  "The text with &, <, >, \" and ' written as HTML character references."
  [text]
  (def out @"")
  (each c (string text)
    (case c
      (chr "&") (buffer/push out "&amp;")
      (chr "<") (buffer/push out "&lt;")
      (chr ">") (buffer/push out "&gt;")
      (chr `"`) (buffer/push out "&quot;")
      (chr "'") (buffer/push out "&#39;")
      (buffer/push-byte out c)))
  (string out))

(def- unreserved
  (peg/compile ~(+ (range "az" "AZ" "09") (set "-_.~/"))))

(defn url-encode
  "The text percent-encoded for a query value: every byte but letters, digits and -_.~/ as %XX."
  [text]
  (def out @"")
  (each c (string text)
    (if (peg/match unreserved (string/from-bytes c))
      (buffer/push-byte out c)
      (buffer/push out (string/format "%%%02X" c))))
  (string out))

(defn- markdown [text]
  (md4c/to-html text {:github true :no-html true}))

(defn- link [id]
  (string "/read?id=" (url-encode id)))

(defn page
  "A whole HTML page with the given title (plain text) and main part (HTML)."
  [config title main &opt q]
  (string "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>" (escape title) " - talvo help</title>\n"
          "<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
          "<header><a class=\"home\" href=\"/\">talvo help</a> <span class=\"version\">"
          (escape (get config :version "")) "</span>\n"
          "<form class=\"search\" action=\"/search\" method=\"get\" role=\"search\">"
          "<input type=\"search\" name=\"q\" value=\"" (escape (or q "")) "\" "
          "aria-label=\"Search the help\" placeholder=\"json decode\">"
          "<button type=\"submit\">Search</button></form></header>\n"
          "<main>\n" main "</main>\n</body>\n</html>\n"))

(defn index-page
  "The main part of the start page: the topic list."
  [entries]
  (def b @"<h1>Topics</h1>\n<ul class=\"topics\">\n")
  (each e entries
    (when (= :topic (e :kind))
      (buffer/push b "<li><a href=\"" (escape (link (e :id))) "\">" (escape (e :id)) "</a> "
                   "<span class=\"title\">" (escape (e :title)) "</span></li>\n")))
  (buffer/push b "</ul>\n")
  (string b))

(defn- binding-list [b bindings]
  (buffer/push b "<h2>Bindings</h2>\n<ul class=\"bindings\">\n")
  (each d bindings
    (buffer/push b "<li><a href=\"" (escape (link (d :id))) "\">" (escape (d :id)) "</a> "
                 "<span class=\"title\">" (escape (d :title)) "</span></li>\n"))
  (buffer/push b "</ul>\n"))

(defn entry-page
  ``The main part of the page of one entry; a module's topic also lists its
  bindings (by-module: module name → its doc entries).``
  [by-module e help]
  (def b @"")
  (case (e :kind)
    :topic
    (do
      (buffer/push b (markdown (string "# " (e :title) "\n\n" (e :body))))
      (when-let [bindings (get by-module (e :id))]
        (binding-list b bindings)))
    :section
    (do
      (buffer/push b "<p class=\"up\"><a href=\"" (escape (link (e :topic))) "\">"
                   (escape (e :topic)) "</a></p>\n")
      (buffer/push b (markdown (string "## " (e :title) "\n\n" (e :body)))))
    (do
      (buffer/push b "<h1 class=\"binding\">" (escape (e :id)) "</h1>\n")
      (def body (string/trim (e :body)))
      (def title (e :title))
      (def rest (if (string/has-prefix? title body) (string/slice body (length title)) body))
      (when (string/has-prefix? "(" title)
        (buffer/push b "<pre class=\"usage\"><code>" (escape title) "</code></pre>\n"))
      (buffer/push b (markdown rest))
      (when (e :source)
        (buffer/push b "<p class=\"source\">source: <code>" (escape (e :source)) "</code></p>\n"))
      (if (e :source-text)
        (buffer/push b "<details class=\"source-text\"><summary>Source</summary><pre><code>"
                     (escape (e :source-text)) "</code></pre></details>\n")
        (buffer/push b "<p class=\"source-note\">" (escape ((help :source-note) e)) "</p>\n"))))
  (string b))

(defn search-page
  "The main part of the page of a search: the hits as a list, or no matches."
  [q hits help]
  (def b @"")
  (buffer/push b "<h1>Search: " (escape q) "</h1>\n")
  (if (empty? hits)
    (buffer/push b "<p class=\"none\">no matches</p>\n")
    (do
      (buffer/push b "<ol class=\"hits\">\n")
      (each [e snippet] hits
        (buffer/push b "<li><a class=\"id\" href=\"" (escape (link (e :id))) "\">" (escape (e :id))
                     "</a> <span class=\"title\">" (escape (e :title)) "</span>"
                     "<p class=\"snippet\">" (escape ((help :one-line) snippet)) "</p></li>\n"))
      (buffer/push b "</ol>\n")))
  (string b))

(def- headers
  {"content-type" "text/html; charset=utf-8"
   "x-content-type-options" "nosniff"
   "referrer-policy" "no-referrer"
   "content-security-policy" "default-src 'none'; style-src 'self'; form-action 'self'"})

(defn- html [status body]
  {:status status :headers headers :body body})

(defn- not-found [config]
  (html 404 (page config "Not found" "<h1>Not found</h1>\n<p>There is no such page here.</p>\n")))

(defn- param [req name]
  (def v (get-in req [:query name]))
  (if (indexed? v) (first v) (when (string? v) v)))

(defn handler
  ``The request handler of the help server over the entries. help holds the help
  module's :search (words limit → hits), :source-note and :one-line.``
  [entries config help]
  (def by-id (tabseq [e :in entries] (e :id) e))
  (def by-module @{})
  (each e entries
    (when-let [m (e :module)]
      (put by-module m (array/push (get by-module m @[]) e))))
  (def style (get config :style ""))
  (fn help-handler [req]
    (def route (req :route))
    (cond
      (not (or (= "GET" (req :method)) (= "HEAD" (req :method))))
      {:status 405 :headers {"allow" "GET, HEAD" "content-type" "text/plain; charset=utf-8"}
       :body "Method Not Allowed"}

      (= route "/") (html 200 (page config "Topics" (index-page entries)))

      (= route "/style.css")
      {:status 200 :headers {"content-type" "text/css; charset=utf-8"
                             "x-content-type-options" "nosniff"}
       :body style}

      (= route "/read")
      (if-let [e (get by-id (param req "id"))]
        (html 200 (page config (e :id) (entry-page by-module e help)))
        (not-found config))

      (= route "/search")
      (let [q (or (param req "q") "")
            limit (or (scan-number (or (param req "limit") "")) 10)
            limit (if (and (int? limit) (<= 1 limit 1000)) limit 10)
            hits (if (= "" (string/trim q)) @[] ((help :search) [q] limit))]
        (html 200 (page config (string "Search: " q) (search-page q hits help) q)))

      (not-found config))))

(defn- parse-options [args config fail]
  (var host (get config :host "127.0.0.1"))
  (var port (get config :port 3111))
  (var i 0)
  (while (< i (length args))
    (def opt (args i))
    (def value (get args (inc i)))
    (case opt
      "--host" (if (and value (not= value ""))
                 (set host value)
                 (fail 2 "--host needs a host name or address\n" usage))
      "--port" (let [n (when (and value (peg/match ~(* (some (range "09")) -1) value))
                         (scan-number value))]
                 (if (and n (<= 0 n 65535))
                   (set port n)
                   (fail 2 "--port needs a port number from 0 to 65535, got "
                         (if value (string/format "%q" value) "nothing") "\n" usage)))
      (fail 2 "unknown serve option " (string/format "%q" opt) "\n" usage))
    (+= i 2))
  [host port])

(defn run
  ``Serves the help pages on the host and port of the options (by default those
  of config) until the process is stopped. Prints the address it serves.``
  [entries args config help]
  (def fail (help :fail))
  (def [host port] (parse-options args config fail))
  (def h (handler entries config help))
  (defn safe-handler [req]
    (def [ok res] (protect (h req)))
    (if ok
      res
      (do
        (eprint "talvo --help serve: " (req :route) ": " res)
        {:status 500 :headers {"content-type" "text/plain; charset=utf-8"}
         :body "Internal Server Error"})))
  # Each connection is served on its own fiber. The port is not shared with
  # another listener (no SO_REUSEPORT): a second server on it is an error.
  (def [ok server]
    (protect (net/server host port
                         # A client that goes away mid-answer ends only its own
                         # connection.
                         (fn help-connection [conn]
                           (protect (http/server-handler conn safe-handler)))
                         :stream true)))
  (unless ok
    (fail 1 "cannot listen on " host ":" port ": " server))
  (def [_ bound] (net/localname server))
  (print "talvo help at http://" (if (string/find ":" host) (string "[" host "]") host)
         ":" bound "/ (Ctrl-C to stop)")
  (flush)
  nil)
