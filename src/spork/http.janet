# HTTP/1.1 server and client in Janet, over anything with the :read, :chunk,
# :write and :close methods of a stream: plain TCP streams and TLS streams alike.
#
# The server keeps a connection open for the next request unless the client asks
# otherwise, answers a malformed head with 400, an over-long request line with
# 414 and an over-large head or too many header fields with 431, and closes that
# connection without disturbing the others. Header fields that would break the
# framing (CR, LF or NUL in a value, a name that is not a token) are refused
# before anything is written.

(import ./http-wire :as wire)

# --- grammars -----------------------------------------------------------------

(def request-peg
  ``Compiled PEG for a request head: request line and header fields up to the
  blank line. Captures the method, the target, the minor HTTP version and an
  array of alternating header names and values.``
  (peg/compile wire/request-grammar))

(def response-peg
  ``Compiled PEG for a response head: status line and header fields up to the
  blank line. Captures the minor HTTP version, the status as a number, the
  reason text and an array of alternating header names and values.``
  (peg/compile wire/response-grammar))

(defn- collect-pairs [& pairs]
  (def out @{})
  (each [k v] pairs (wire/add-value out k v))
  out)

(def query-string-grammar
  ``Compiled PEG for a query string or a form body. A match yields one table:
  pairs are separated by & or ;, %XX is decoded and + is a space, a key without
  = maps to true, an empty value to "", and a repeated key to an array of its
  values.

  (first (peg/match http/query-string-grammar "a=1&b&a=2"))
  # -> @{"a" @["1" "2"] "b" true}``
    (peg/compile
      ~{:hex (range "09" "af" "AF")
        :escape (/ (* "%" (<- (* :hex :hex))) ,|(string/from-bytes (scan-number $ 16)))
        :plus (/ "+" " ")
        :key-char (+ :escape :plus (<- (if-not (set "%&;=+") 1)))
        :value-char (+ :escape :plus (<- (if-not (set "%&;+") 1)))
        :key (% (some :key-char))
        :value (% (any :value-char))
        :pair (group (* :key (+ (* "=" :value) (constant true))))
        :sep (set "&;")
        :main (* (/ (* (any :sep) (? (* :pair (any (* (some :sep) :pair)))) (any :sep))
                    ,collect-pairs)
                 -1)}))

(def url-grammar
  ``Compiled PEG for an http or https URL. Captures the scheme, the host, the
  port (nil when the URL gives none) and the path with its query (default "/").``
  (peg/compile
    ~{:main (* (<- (+ "https" "http")) "://"
               (<- (some (+ :w (set ".-"))))
               (+ (* ":" (<- (some :d))) (constant nil))
               (+ (<- (* "/" (any (+ :w (set "!$%&'()*+,-./:;=?@_~")))))
                  (constant "/"))
               -1)}))

(def cookie-grammar
  ``Compiled PEG for a Cookie header: captures alternate between a cookie's
  name and its value; pairs are separated by ; and blanks.``
  (peg/compile
    ~{:sep (some (set "; \t"))
      :name (<- (some (if-not (set "=; \t") 1)))
      :value (<- (any (if-not (set "; \t") 1)))
      :pair (* :name "=" :value)
      :main (* (any :sep) (? (* :pair (any (* :sep :pair)))) (any :sep) -1)}))

(def status-messages
  "Reason phrases of the HTTP status codes, by code."
  {100 "Continue" 101 "Switching Protocols" 102 "Processing" 103 "Early Hints"
   200 "OK" 201 "Created" 202 "Accepted" 203 "Non-Authoritative Information"
   204 "No Content" 205 "Reset Content" 206 "Partial Content" 207 "Multi-Status"
   208 "Already Reported" 226 "IM Used"
   300 "Multiple Choices" 301 "Moved Permanently" 302 "Found" 303 "See Other"
   304 "Not Modified" 305 "Use Proxy" 307 "Temporary Redirect" 308 "Permanent Redirect"
   400 "Bad Request" 401 "Unauthorized" 402 "Payment Required" 403 "Forbidden"
   404 "Not Found" 405 "Method Not Allowed" 406 "Not Acceptable"
   407 "Proxy Authentication Required" 408 "Request Timeout" 409 "Conflict"
   410 "Gone" 411 "Length Required" 412 "Precondition Failed" 413 "Content Too Large"
   414 "URI Too Long" 415 "Unsupported Media Type" 416 "Range Not Satisfiable"
   417 "Expectation Failed" 418 "I'm a teapot" 421 "Misdirected Request"
   422 "Unprocessable Content" 423 "Locked" 424 "Failed Dependency" 425 "Too Early"
   426 "Upgrade Required" 428 "Precondition Required" 429 "Too Many Requests"
   431 "Request Header Fields Too Large" 451 "Unavailable For Legal Reasons"
   500 "Internal Server Error" 501 "Not Implemented" 502 "Bad Gateway"
   503 "Service Unavailable" 504 "Gateway Timeout" 505 "HTTP Version Not Supported"
   506 "Variant Also Negotiates" 507 "Insufficient Storage" 508 "Loop Detected"
   510 "Not Extended" 511 "Network Authentication Required"})

# --- reading messages -----------------------------------------------------------

(defn- add-query [req]
  (def path (req :path))
  (if-let [q (string/find "?" path)]
    (let [qs (string/slice path (inc q))]
      (put req :route (string/slice path 0 q))
      (put req :query-string qs)
      (when-let [m (peg/match query-string-grammar qs)]
        (put req :query (first m))))
    (put req :route path))
  req)

(defn- bad-framing
  ``The status that refuses a request whose body framing is unsafe to read:
  a transfer coding other than chunked alone (501), or a Content-Length that is
  not one number (400); nil for a sound one. A body read under a framing that a
  proxy in front could read otherwise would let one request hide another.``
  [req]
  (def te (get-in req [:headers "transfer-encoding"]))
  (cond
    (and te (not= "chunked" (and (string? te) (string/ascii-lower te)))) 501
    (not (first (protect (wire/content-length req)))) 400))

(defn- next-request
  ``Reads the next request on conn. Returns [request minor-version] or
  [nil status] where status is the code that answers a bad head, or nil when
  the client went away.``
  [conn buf no-query]
  (def [size why] (wire/read-head conn buf wire/request-head-max wire/head-timeout))
  (cond
    size (let [[req x] (wire/parse-request conn buf size)]
           (cond
             (nil? req) [nil x]
             (bad-framing req) [nil (bad-framing req)]
             [(if no-query req (add-query req)) x]))
    (= why :too-large)
    [nil (if (and (> (length buf) wire/request-line-max)
                  (let [at (string/find "\r\n" buf)] (or (nil? at) (> at wire/request-line-max))))
           414 431)]
    (= why :error) [nil 400]
    [nil nil]))

(defn read-request
  ``Reads one request head from conn, using buf for what is read. Returns the
  request table (:method, :path, :headers with lower-case names, :connection,
  :buffer holding bytes read past the head, :head-size and, unless no-query is
  truthy, :route, :query-string and :query), or :error when the head is
  malformed, too large, or the peer closed before it ended.``
  [conn buf &opt no-query]
  (def [req _] (next-request conn buf no-query))
  (or req :error))

(defn read-response
  ``Reads one response head from conn, using buf for what is read. Returns the
  response table (:status, :message, :headers with lower-case names,
  :connection, :buffer and :head-size), or :error when the head is malformed
  or the peer closed before it ended.``
  [conn buf]
  (def [size _] (wire/read-head conn buf wire/response-head-max))
  (or (and size (wire/parse-response conn buf size)) :error))

(defn read-body
  ``Reads the body of a request or response table into its :body and returns it
  as a buffer, or nil when the message has none. The body is delimited by
  Content-Length, by chunked transfer coding, by a blank line for
  text/event-stream, or, for a response that declares neither length nor
  chunking, by the peer closing the connection. A body already read is
  returned as it is. Raises "end of stream" when the peer closes part way.``
  [msg]
  (if-let [body (msg :body)]
    body
    (let [framing (wire/body-framing msg)]
      (unless (= :none (first framing))
        (when (and (msg :method)
                   (= "100-continue" (string/ascii-lower (string (get-in msg [:headers "expect"] ""))))
                   (not (msg :continued)))
          # The client waits for leave to send the body it announced.
          (put msg :continued true)
          (:write (msg :connection) "HTTP/1.1 100 Continue\r\n\r\n"))
        (def body @"")
        (wire/pass-body msg framing body)
        (put msg :body body)
        body))))

# --- writing responses -------------------------------------------------------------

(defn- write-response [conn response buf head-only extra]
  (def status (get response :status 200))
  (def headers (get response :headers))
  (def out (or buf @""))
  (buffer/clear out)
  (buffer/push out "HTTP/1.1 " (string status) " " (string (get status-messages status)) "\r\n")
  (wire/push-headers out headers)
  (when extra (buffer/push out extra))
  (wire/write-message conn out headers (get response :body) head-only))

(defn send-response
  ``Writes response, a table or struct with :status (default 200), :headers and
  :body, to conn, using buf as scratch space. A bytes body gets a
  Content-Length header; any other non-nil body is iterated and sent chunked,
  one chunk per element, each element a byte sequence. A header value that is
  a tuple or array gives one header line per element. A header name or value
  that would break the message (CR, LF or NUL) raises before anything is sent.``
  [conn response &opt buf]
  (write-response conn response buf false nil))

# --- middleware -----------------------------------------------------------------

(defn middleware
  ``Makes a handler of x: a function is used as it is; a status code gives that
  status with its reason phrase as the body; a string or buffer gives a 200
  response with that body; anything else is returned as the response.``
  [x]
  (cond
    (function? x) x
    (number? x) (let [msg (get status-messages x)]
                  (unless msg (errorf "unknown status code %v" x))
                  (fn [&] {:status x :body msg}))
    (bytes? x) (fn [&] {:status 200 :body x})
    (fn [&] x)))

(defn router
  ``A handler that looks the request's :route up in the dictionary routes, then
  under :default, and passes the request to what it finds (through
  middleware); with no match it answers 404 "Not Found".``
  [routes]
  (def handlers (tabseq [[k v] :pairs routes] k (middleware v)))
  (fn router-handler [req]
    (if-let [h (or (get handlers (req :route)) (get handlers :default))]
      (h req)
      {:status 404 :body "Not Found"})))

(defn logger
  ``Wraps a handler; after each request prints "METHOD STATUS PATH elapsed
  N.NNNms" to (dyn :out).``
  [nextmw]
  (def h (middleware nextmw))
  (fn logger-handler [req]
    (def start (os/clock :monotonic))
    (def res (h req))
    (def elapsed (* 1000 (- (os/clock :monotonic) start)))
    (printf "%s %d %s elapsed %.3fms" (req :method) (get res :status 200) (req :path) elapsed)
    (flush)
    res))

(defn cookies
  ``Wraps a handler; first puts the request's cookies, a table from name to
  value parsed from its Cookie header, under :cookies (an empty struct when
  there is none).``
  [nextmw]
  (def h (middleware nextmw))
  (fn cookie-handler [req]
    (def header (get-in req [:headers "cookie"]))
    (def text (if (indexed? header) (string/join header "; ") header))
    (put req :cookies
         (if-let [m (and text (peg/match cookie-grammar text))]
           (table ;m)
           {}))
    (h req)))

# --- server ---------------------------------------------------------------------

# A request body the handler left unread is read and dropped before the next
# request when it is at most this long; a longer one ends the connection.
(def- drain-max 1048576)

(defn- token-in? [value token]
  (def vals (if (indexed? value) value [value]))
  (truthy? (some (fn [v] (some |(= token (string/ascii-lower (string/trim $)))
                                (string/split "," v)))
                 vals)))

(defn- wants-close? [req minor]
  (def headers (req :headers))
  (def conn-header (headers "connection"))
  (or (= minor 0)
      (and conn-header (token-in? conn-header "close"))))

(defn- body-pending
  "What reading the rest of req's body would take: :none, :drain or :close."
  [req]
  (if (req :body)
    :none
    (let [[ok framing] (protect (wire/body-framing req))]
      (cond
        (not ok) :close
        (= :none (first framing)) :none
        (and (= :length (first framing)) (<= (framing 1) drain-max)
             (not (get-in req [:headers "expect"])))
        :drain
        :close))))

(defn- linger
  ``Reads and drops what the client still sends, for at most two seconds and
  a megabyte, after the write side is shut: closing with unread bytes would
  reset the connection and could destroy the answer before the client read it.``
  [conn]
  (when (= :core/stream (type conn))
    (protect
      (net/shutdown conn :w)
      (def scratch @"")
      (def deadline (+ (os/clock :monotonic) 2))
      (var total 0)
      (while (and (< total 1048576)
                  (let [left (- deadline (os/clock :monotonic))]
                    (and (> left 0) (:read conn 65536 (buffer/clear scratch) left))))
        (+= total (length scratch))))))

(defn- answer-bad-head [conn status]
  (protect
    (write-response conn {:status status :body (get status-messages status)} nil false
                    "Connection: close\r\n"))
  (linger conn))

(defn server-handler
  ``Serves requests on conn with handler (made a handler by middleware) until
  the client closes, asks to close, or sends a request the server cannot
  read, then closes conn. A malformed head is answered 400, an over-long
  request line 414 and an over-large head or more than 100 header fields 431.
  The handler reads a request's body itself with read-body; a body it leaves
  unread is skipped. Errors of the handler propagate after conn is closed.``
  [conn handler]
  (def h (middleware handler))
  (defer (:close conn)
    (var buf (buffer/new wire/header-chunk))
    (def scratch @"")
    (var open true)
    (while open
      (def [req x] (next-request conn buf false))
      (if (nil? req)
        (do
          (when x (answer-bad-head conn x))
          (set open false))
        (do
          (def res (or (h req) {}))
          (def pending (body-pending req))
          (def client-close (wants-close? req x))
          (def server-close (or (= pending :close)
                                # Both framings at once: read as chunked, then
                                # trust nothing that follows on this connection.
                                (and (get-in req [:headers "transfer-encoding"])
                                     (get-in req [:headers "content-length"]))
                                (token-in? (wire/header-get (get res :headers) "connection" "")
                                           "close")))
          (def closing (or client-close server-close))
          (def head-only (= "HEAD" (req :method)))
          # Without a length the body would end only at the close; while the
          # connection stays open an empty body says so explicitly.
          (def res (if (and (not closing) (not head-only) (nil? (get res :body))
                            (not (let [s (get res :status 200)] (or (< s 200) (= s 204) (= s 304)))))
                     (merge res {:body ""})
                     res))
          (write-response conn res scratch head-only
                          (when (and server-close (not client-close)
                                     (not (wire/has-header? (get res :headers) "connection")))
                            "Connection: close\r\n"))
          (if closing
            (do
              (when (= pending :close) (linger conn))
              (set open false))
            (do
              (when (= pending :drain) (read-body req))
              (set buf (req :buffer)))))))))

(defn server
  ``Starts an HTTP server on host (default "0.0.0.0") and port (default 8000)
  that serves every connection with server-handler and handler. Returns the
  listening stream; close it to stop accepting.``
  [handler &opt host port]
  (default host "0.0.0.0")
  (default port 8000)
  (net/server host port (fn http-connection [conn] (server-handler conn handler))))

# --- client -----------------------------------------------------------------------

(defn request
  ``Sends one request and returns the response table with its body read into
  :body (except for HEAD). The connection comes from (f host port opts), or
  (f host port) without opts; f defaults to net/connect. An https URL needs a
  TLS stream factory and raises without one, so that nothing meant for TLS is
  sent in clear text. Sends the Host header (with the port) and the caller's
  headers; a bytes body gets Content-Length, another body is sent chunked.
  Redirects are not followed; the connection is closed before returning.``
  [method url &keys {:body body :headers headers :stream-factory factory :stream-opts opts}]
  (def m (peg/match url-grammar url))
  (unless m (errorf "invalid url: %s" url))
  (def [scheme host port path] m)
  (when (and (= scheme "https") (nil? factory))
    (errorf "https needs a TLS stream factory: %s" url))
  (def port (or port (if (= scheme "https") "443" "80")))
  (def factory (or factory net/connect))
  (def conn (if opts (factory host port opts) (factory host port)))
  (defer (:close conn)
    (wire/write-request conn method path (string host ":" port) headers body)
    (def buf (buffer/new wire/header-chunk))
    (var res (read-response conn buf))
    # Interim 1xx responses come before the real one.
    (while (and (table? res) (< (res :status) 200))
      (set res (read-response conn (res :buffer))))
    (when (= res :error) (error :error))
    (unless (= method "HEAD") (read-body res))
    res))
