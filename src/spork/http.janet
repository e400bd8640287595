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
  blank line. Captures the method, the target, the minor HTTP version (a
  number) and an array of alternating header names and values.``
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
  (when-let [qs (req :query-string)]
    (when-let [m (peg/match query-string-grammar qs)]
      (put req :query (in m 0))))
  req)

(defn- bad-framing
  ``The status that refuses a request whose body framing is unsafe to read:
  a transfer coding other than chunked alone (501), or a Content-Length that is
  not one number (400); nil for a sound one. A body read under a framing that a
  proxy in front could read otherwise would let one request hide another.``
  [req]
  (def headers (req :headers))
  (def te (headers "transfer-encoding"))
  (cond
    (and te (not= "chunked" (and (string? te) (string/ascii-lower te)))) 501
    (and (headers "content-length") (not (first (protect (wire/content-length req))))) 400))

(defn- head-refusal
  ``[nil status] for a head that read-head gave up on with why: the status
  that answers it, or nil when the client went away or the deadline passed.``
  [buf why]
  (cond
    (= why :too-large)
    [nil (if (and (> (length buf) wire/request-line-max)
                  (let [at (string/find "\r\n" buf)] (or (nil? at) (> at wire/request-line-max))))
           414 431)]
    (= why :error) [nil 400]
    [nil nil]))

(defn- next-request
  ``Reads the next request on conn, within the monotonic time deadline (nil:
  none). Returns [request minor-version] or [nil status] where status is the
  code that answers a bad head, or nil when the client went away or the
  deadline passed.``
  [conn buf no-query deadline]
  (def size (wire/read-head conn buf wire/request-head-max deadline))
  (if (number? size)
    (let [[req x] (wire/parse-request conn buf size no-query)]
      (cond
        (nil? req) [nil x]
        (bad-framing req) [nil (bad-framing req)]
        [(if no-query req (add-query req)) x]))
    (head-refusal buf size)))

(defn- next-served-request
  ``next-request for a server: the request table comes with room for the keys
  the server and its handler add, and the route and query string split.``
  [conn buf deadline]
  (def size (wire/read-head conn buf wire/request-head-max deadline))
  # read-head gives a number or one of these four.
  (if (or (= size :too-large) (= size :error) (= size :eof) (= size :timeout))
    (head-refusal buf size)
    (let [got (wire/parse-served-request conn buf size)
          req (in got 0)]
      (cond
        (= req nil) got
        (let [headers (get req :headers)]
          (and (or (get headers "transfer-encoding") (get headers "content-length"))
               (bad-framing req)))
        [nil (bad-framing req)]
        (do
          (if (get req :query-string) (add-query req))
          got)))))

(defn read-request
  ``Reads one request head from conn, using buf for what is read. Returns the
  request table (:method, :path, :headers with lower-case names, :connection,
  :buffer holding bytes read past the head, :head-size and, unless no-query is
  truthy, :route, :query-string and :query), or :error when the head is
  malformed, too large, or the peer closed before it ended.``
  [conn buf &opt no-query]
  (def [ok got] (protect (next-request conn buf no-query nil)))
  (or (and ok (first got)) :error))

(defn read-response
  ``Reads one response head from conn, using buf for what is read. Returns the
  response table (:status, :message, :headers with lower-case names,
  :connection, :buffer and :head-size), or :error when the head is malformed
  or the peer closed before it ended.``
  [conn buf]
  (def [ok size] (protect (wire/read-head conn buf wire/response-head-max)))
  (or (and ok (number? size) (wire/parse-response conn buf size)) :error))

(defn- expects-continue? [msg]
  (= "100-continue" (string/ascii-lower (string (get (msg :headers) "expect" "")))))

# The status that answers a request whose body could not be read, by the
# words of the error: a body past the bound is refused with 413, broken
# framing with 400; anything else (the client went away or stalled) leaves
# nobody to answer.
(defn- body-status [err]
  (def text (if (bytes? err) (string err) ""))
  (cond
    (string/has-prefix? "body too large" text) 413
    (index-of text ["invalid chunk size" "chunk line too long" "invalid chunk end"
                    "trailer section too large"]) 400
    :gone))

(defn- read-body-into
  "Reads msg's body with framing into a new buffer, at most limit bytes, each read within idle seconds."
  [msg framing limit idle]
  (def body @"")
  (wire/pass-body msg framing body limit idle)
  (put msg :body body)
  body)

(defn read-body
  ``Reads the body of a request or response table into its :body and returns it
  as a buffer, or nil when the message has none. The body is delimited by
  Content-Length, by chunked transfer coding, by a blank line for
  text/event-stream, or, for a response that declares neither length nor
  chunking, by the peer closing the connection. A body already read is
  returned as it is. Raises "end of stream" when the peer closes part way.

  A request body is read only up to the request's :max-body-size (the
  server's bound, 64 MiB by default): a longer one raises "body too large"
  before its bytes are read, and the server answers it 413. Each read waits at
  most the request's :body-timeout seconds (the server's; none on a table
  without it). No body is read into a buffer past 2^31 - 1 bytes.``
  [msg]
  (if-let [body (msg :body)]
    body
    (let [framing (wire/body-framing msg)]
      (unless (= :none (first framing))
        (def response? (msg :status))
        (def limit (or (msg :max-body-size) (unless response? wire/max-body-size)))
        (def idle (msg :body-timeout))
        (if response?
          (read-body-into msg framing limit idle)
          (do
            (when (and limit (= :length (first framing)) (> (framing 1) limit))
              (put msg :body-error 413)
              (errorf "body too large: more than %d bytes" limit))
            (when (and (msg :method) (expects-continue? msg) (not (msg :continued)))
              # The client waits for leave to send the body it announced.
              (put msg :continued true)
              (:write (msg :connection) "HTTP/1.1 100 Continue\r\n\r\n"))
            (try
              (read-body-into msg framing limit idle)
              ([err]
                (put msg :body-error (body-status err))
                (error err)))))))))

# --- writing responses -------------------------------------------------------------

(def- status-lines
  (tabseq [[code text] :pairs status-messages] code (string "HTTP/1.1 " code " " text "\r\n")))

(defn- push-status-line [out status]
  (unless (and (int? status) (<= 100 status 999))
    (errorf "invalid status: %q" status))
  (if-let [line (status-lines status)]
    (buffer/push out line)
    (buffer/push out "HTTP/1.1 " (string status) " nil\r\n")))

(defn- write-response [conn response buf head-only extra]
  (def status (get response :status 200))
  (def headers (get response :headers))
  (def out (or buf @""))
  (buffer/clear out)
  (push-status-line out status)
  (wire/push-headers out headers)
  (when extra (buffer/push out extra))
  (wire/write-message conn out headers (get response :body) head-only))

(defn send-response
  ``Writes response, a table or struct with :status (default 200), :headers and
  :body, to conn, using buf as scratch space. A bytes body gets a
  Content-Length header; any other non-nil body is iterated and sent chunked,
  one chunk per element, each element a byte sequence. A header value that is
  a tuple or array gives one header line per element. A header name or value
  that would break the message (CR, LF or NUL), or a status that is not an
  integer from 100 to 999, raises before anything is sent.``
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
                                (string/split "," (string v))))
                 vals)))

(defn- wants-close?
  "True when the client asked for the connection to end after this request."
  [req minor]
  (def conn-header ((req :headers) "connection"))
  (if (= minor 0)
    (not (and conn-header (token-in? conn-header "keep-alive")))
    (truthy? (and conn-header (token-in? conn-header "close")))))

(defn- body-pending
  "What reading the rest of req's body would take: :none, :drain or :close."
  [req]
  (def headers (req :headers))
  (cond
    (req :body-error) :close
    (req :body) :none
    (not (or (headers "content-length") (headers "transfer-encoding"))) :none
    (let [[ok framing] (protect (wire/body-framing req))]
      (cond
        (not ok) :close
        (= :none (first framing)) :none
        (and (= :length (first framing)) (<= (framing 1) drain-max)
             (<= (framing 1) (get req :max-body-size wire/max-body-size))
             (not (headers "expect")))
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

(defn- answer-and-close
  "Answers status with its reason phrase as the body, says the connection closes, and lingers."
  [conn status]
  (protect
    (write-response conn {:status status :body (get status-messages status)} nil false
                    "Connection: close\r\n"))
  (linger conn))

(defn- no-body-status? [status]
  (or (< status 200) (= status 204) (= status 304)))

(defn server-handler
  ``Serves requests on conn with handler (made a handler by middleware) until
  the client closes, asks to close, or sends a request the server cannot
  read, then closes conn. A malformed head is answered 400, an over-long
  request line 414 and an over-large head or more than 100 header fields 431.
  HTTP/1.1 connections stay open unless the client sends Connection: close,
  which is answered with Connection: close; HTTP/1.0 ones stay open only for
  Connection: keep-alive. A body the handler gives as a sequence of byte
  strings is sent chunked, or as it is to an HTTP/1.0 client, which knows no
  chunks: that connection then closes to end it.

  The handler reads a request's body itself with read-body; a body it leaves
  unread is skipped. An error of the handler is answered 500 "Internal Server
  Error", with nothing of the error in the answer; the error and its stack
  trace go to stderr. A body read past the bound is answered 413, broken body
  framing 400, and the connection then closes.

  opts (a table or struct) sets the server's bounds:
  * :max-body-size - the largest request body read-body takes, in bytes
    (default 64 MiB, at most 2^31 - 1);
  * :head-timeout - seconds for a whole request head to arrive, counted from
    when the server starts waiting for it (default 60);
  * :body-timeout - seconds read-body waits for the next bytes of a body
    (default 60).
  A connection that passes a timeout is closed.``
  [conn handler &opt opts]
  (def h (middleware handler))
  (def {:max-body-size max-body :head-timeout head-timeout :body-timeout body-timeout}
    (wire/server-limits opts))
  (var buf (buffer/new wire/header-chunk))
  (def scratch (buffer/new 512))
  (def head-bounded (and head-timeout (< head-timeout math/inf)))
  (var req nil)
  (var phase :head)
  (var open true)
  (wire/keep conn)
  (try
    (while open
      (set phase :head)
      (set req nil)
      (def [r x] (next-served-request conn buf (when head-bounded
                                                 (+ (os/clock :monotonic) head-timeout))))
      (if (= r nil)
        (do
          (when x (answer-and-close conn x))
          (set open false))
        (do
          (set req r)
          (put r :max-body-size max-body)
          (put r :body-timeout body-timeout)
          (set phase :handler)
          (def res (or (h r) {}))
          (def status (get res :status 200))
          (def headers (get res :headers))
          (def head-only (= "HEAD" (get r :method)))
          (def req-headers (get r :headers))
          (def length-given (get req-headers "content-length"))
          (def coding-given (get req-headers "transfer-encoding"))
          (def pending (if (or length-given coding-given (get r :body-error)) (body-pending r) :none))
          (def client-close (if (or (= x 0) (get req-headers "connection")) (wants-close? r x) false))
          (def res-connection (when headers (wire/header-get headers "connection")))
          (def server-close (or (= pending :close)
                                # Both framings at once: read as chunked, then
                                # trust nothing that follows on this connection.
                                (and coding-given length-given)
                                (and res-connection (token-in? res-connection "close"))))
          (def given (get res :body))
          # An HTTP/1.0 client knows no chunked coding: a body without a
          # length goes to it as it is, and the close marks its end.
          (def raw (and (= x 0) (not= given nil) (not (bytes? given))
                        (not (and headers (wire/has-header? headers "transfer-encoding")))))
          (def closing (or client-close server-close raw))
          # Without a length the body would end only at the close; while the
          # connection stays open an empty body says so explicitly.
          (def body (if (or (not= given nil) closing head-only
                                (and (int? status) (no-body-status? status)))
                      given
                      ""))
          (buffer/clear scratch)
          (if-let [line (get status-lines status)]
            (buffer/push scratch line)
            (push-status-line scratch status))
          (when headers (wire/push-headers scratch headers))
          (unless res-connection
            (cond
              closing (buffer/push scratch "Connection: close\r\n")
              (= x 0) (buffer/push scratch "Connection: keep-alive\r\n")))
          (set phase :send)
          (wire/write-answer conn scratch headers body head-only raw)
          (if closing
            (do
              (unless (= pending :none) (linger conn))
              (set open false))
            (do
              (set phase :drain)
              (when (= pending :drain) (read-body r))
              (set buf (r :buffer))
              # A client whose next request is always there already would
              # otherwise keep this fiber running without the event loop ever
              # polling: connections waiting for their bytes, and new ones
              # waiting to be accepted, would starve.
              (ev/sleep 0))))))
    ([err fib]
      (case phase
        :handler
        (let [e (req :body-error)]
          (unless (= e :gone)
            (if (number? e)
              (answer-and-close conn e)
              (do
                (debug/stacktrace fib err "")
                (answer-and-close conn 500)))))
        :send (debug/stacktrace fib err ""))))
  (wire/release conn)
  (protect (:close conn))
  nil)

(defn server
  ``Starts an HTTP server on host (default "0.0.0.0") and port (default 8000)
  that serves every connection with server-handler, handler and opts (see
  server-handler for :max-body-size, :head-timeout and :body-timeout).
  Returns the listening stream; close it to stop accepting.``
  [handler &opt host port opts]
  (default host "0.0.0.0")
  (default port 8000)
  (wire/server-limits opts)
  (net/server host port (fn http-connection [conn] (server-handler conn handler opts))))

# --- client -----------------------------------------------------------------------

(defn- client-timeout [opts key]
  (wire/check-timeout key (get opts key (wire/client-timeouts key))))

(defn request
  ``Sends one request and returns the response table with its body read into
  :body (except for HEAD). The connection comes from (f host port opts), or
  (f host port) without opts; f defaults to net/connect. An https URL needs a
  TLS stream factory and raises without one, so that nothing meant for TLS is
  sent in clear text. Sends the Host header (with the port) and the caller's
  headers; a bytes body gets Content-Length, another body is sent chunked.
  Redirects are not followed; the connection is closed before returning. A
  broken response head raises :error.

  Timeouts, each in seconds and ending the call with an error that says
  "timed out" (math/inf for none):
  * :connect-timeout - making the connection with f (default 30);
  * :head-timeout - from the end of the request to the end of the response
    head, interim 1xx responses included (default 60); more than 10 interim
    responses raise;
  * :body-timeout - the longest wait for the next bytes of the request or
    response body (default 60).``
  [method url &keys opts]
  (def {:body body :headers headers :stream-factory factory :stream-opts sopts} opts)
  (def m (peg/match url-grammar url))
  (unless m (errorf "invalid url: %s" url))
  (def [scheme host port path] m)
  (when (and (= scheme "https") (nil? factory))
    (errorf "https needs a TLS stream factory: %s" url))
  (def port (or port (if (= scheme "https") "443" "80")))
  (def factory (or factory net/connect))
  (def connect-timeout (client-timeout opts :connect-timeout))
  (def head-timeout (client-timeout opts :head-timeout))
  (def body-timeout (client-timeout opts :body-timeout))
  (def conn (wire/with-timeout connect-timeout (string "connecting to " host ":" port)
                               (if sopts |(factory host port sopts) |(factory host port))))
  (var phase :send)
  (def [ok res]
    (protect
      (wire/write-request conn method path (string host ":" port) headers body body-timeout)
      (set phase :head)
      (def [res why] (wire/read-final-response conn head-timeout))
      (case why
        :timeout (error (wire/timeout-text "waiting for the response head" head-timeout))
        :interim (errorf "too many interim responses: more than %d" wire/interim-max)
        :invalid (error :error))
      (set phase :body)
      (unless (= method "HEAD")
        (def framing (wire/body-framing res))
        (unless (= :none (first framing))
          (read-body-into res framing nil body-timeout)))
      res))
  (def expired (wire/release conn))
  (protect (:close conn))
  (cond
    ok res
    expired (error (case phase
                     :send (wire/timeout-text "sending the request" body-timeout)
                     :head (wire/timeout-text "waiting for the response head" head-timeout)
                     (wire/timeout-text "waiting for body data" body-timeout)))
    (error res)))
