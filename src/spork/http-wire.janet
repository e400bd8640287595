# The HTTP/1.1 wire format shared by spork/http and spork-https: reading and
# parsing a message head within fixed bounds, writing a request or response
# head with checked header fields, and moving a body from a connection into a
# buffer, a file or a function, whatever its framing.
#
# A connection is anything with the :read, :chunk, :write and :close methods of
# Janet's streams, so plain TCP streams and TLS streams serve alike. Bytes read
# past the head stay in the message's :buffer, and a body taken off the front
# leaves whatever follows it (a pipelined request) there for the next read.

(def header-chunk
  "Bytes asked for by each read of a message head."
  65536)

(def request-line-max
  "The longest request line a server takes, in bytes."
  8192)

(def request-head-max
  "The largest request head a server takes, blank line included."
  65536)

(def response-head-max
  "The largest response head a client takes, blank line included."
  262144)

(def header-count-max
  "The most header fields a request may carry."
  100)

(def response-header-count-max
  "The most header fields a response may carry."
  1000)

(def head-timeout
  "Seconds a server waits for a request head before it drops the connection."
  60)

(def piece
  "Bytes moved per step when a body goes anywhere but into a buffer."
  1048576)

# --- grammars ----------------------------------------------------------------

(def grammar-parts
  "Rules shared by the request and response grammars."
  ~{:tchar (+ :w (set "!#$%&'*+-.^_`|~"))
    :target-char (+ :w (set "!$%&'()*+,-./:;=?@_~"))
    :vchar (if-not (set "\0\r\n") 1)
    :ows (any (set " \t"))
    :header (* (<- (some :tchar)) ":" :ows (<- (any :vchar)) "\r\n")
    :headers (* (group (any :header)) "\r\n")})

(def request-grammar
  "A request line and its header fields."
  (merge grammar-parts
         ~{:main (* (<- (some (range "AZ"))) " " (<- (some :target-char))
                    " HTTP/1." (<- :d) "\r\n" :headers)}))

(def response-grammar
  "A status line and its header fields."
  (merge grammar-parts
         ~{:main (* "HTTP/1." (<- :d) " " (number (* (range "19") :d :d))
                    (+ (* " " (<- (any :vchar))) (constant "")) "\r\n" :headers)}))

(def- request-matcher (peg/compile request-grammar))
(def- response-matcher (peg/compile response-grammar))

(def- token-matcher (peg/compile ~(* (some (+ :w (set "!#$%&'*+-.^_`|~"))) -1)))
(def- field-value-matcher (peg/compile ~(* (any (if-not (set "\0\r\n") 1)) -1)))

(defn token?
  "True when s is a non-empty HTTP token: a method or a header name."
  [s]
  (truthy? (peg/match token-matcher s)))

# --- reading a head ------------------------------------------------------------

(defn- trim-value [v]
  (string/trimr v " \t"))

(defn add-value
  ``Puts v under k in t; a key that repeats holds an array of its values, the
  first one first.``
  [t k v]
  (def old (get t k))
  (cond
    (nil? old) (put t k v)
    (array? old) (array/push old v)
    (put t k @[old v])))

(defn- header-table [pairs]
  (def headers @{})
  (var i 0)
  (def n (length pairs))
  (while (< i n)
    (add-value headers (string/ascii-lower (in pairs i)) (trim-value (in pairs (+ i 1))))
    (+= i 2))
  headers)

(defn- take-front
  "Removes the first n bytes of buf and returns the rest in a new buffer."
  [buf n]
  (def rest (buffer/slice buf n))
  (buffer/clear buf)
  rest)

(defn- drop-front
  "Removes the first n bytes of buf."
  [buf n]
  (buffer/push buf (take-front buf n)))

(defn read-head
  ``Reads from conn into buf until buf holds a whole message head, at most limit
  bytes of it. Returns [head-size nil] when it does, [nil :eof] when the peer
  closed before sending anything, [nil :error] when it closed or stalled part way
  and [nil :too-large] when the head would pass limit bytes. Bytes already in buf
  count as read.``
  [conn buf limit &opt timeout]
  (var scan 0)
  (var result nil)
  (while (nil? result)
    (def at (string/find "\r\n\r\n" buf scan))
    (cond
      (and at (<= (+ at 4) limit)) (set result [(+ at 4) nil])
      (>= (length buf) limit) (set result [nil :too-large])
      (do
        (set scan (max 0 (- (length buf) 3)))
        (def [ok got] (protect (:read conn header-chunk buf timeout)))
        (unless (and ok got)
          (set result [nil (if (zero? (length buf)) :eof :error)])))))
  result)

(defn parse-request
  ``Parses the request head at the front of buf, of head-size bytes. Returns the
  request table and the minor HTTP version, or nil and the status that answers
  a head that breaks the grammar (400) or the bounds (414, 431).``
  [conn buf head-size]
  (def line-end (string/find "\r\n" buf))
  (if (> line-end request-line-max)
    [nil 414]
    (if-let [m (peg/match request-matcher buf)]
      (let [[method path minor pairs] m]
        (if (> (length pairs) (* 2 header-count-max))
          [nil 431]
          [@{:method method
             :path path
             :headers (header-table pairs)
             :connection conn
             :head-size head-size
             :buffer (take-front buf head-size)}
           (scan-number minor)]))
      [nil 400])))

(defn parse-response
  ``Parses the response head at the front of buf, of head-size bytes. Returns
  the response table, or nil when the head breaks the grammar.``
  [conn buf head-size]
  (when-let [m (peg/match response-matcher buf)]
    (def [_ status message pairs] m)
    (when (<= (length pairs) (* 2 response-header-count-max))
      @{:status status
        :message message
        :headers (header-table pairs)
        :connection conn
        :head-size head-size
        :buffer (take-front buf head-size)})))

# --- writing a head -------------------------------------------------------------

(defn header-name
  "The header name of key k as text, raising unless it is a token."
  [k]
  (def name (string k))
  (unless (token? name)
    (errorf "invalid header name: %q" name))
  name)

(defn header-value
  "Value v as header text, raising when it holds CR, LF or NUL."
  [name v]
  (def text (string v))
  (unless (peg/match field-value-matcher text)
    (errorf "invalid value for header %s: %q" name text))
  text)

(defn header-get
  ``The value in headers (a table or struct of the caller's) of the header
  whose lower-case name is name, in any letter case and key type, or dflt.``
  [headers name &opt dflt]
  (var found dflt)
  (when headers
    (eachp [k v] headers
      (when (= name (string/ascii-lower (string k)))
        (set found v)
        (break))))
  found)

(defn has-header?
  "True when headers has a key whose name is name in any letter case."
  [headers name]
  (not (nil? (header-get headers name))))

(defn push-headers
  ``Writes every header of the table or struct headers into out, one line per
  value; a tuple or array value gives one line for each of its elements.``
  [out headers]
  (when headers
    (eachp [k v] headers
      (def name (header-name k))
      (if (indexed? v)
        (each x v (buffer/push out name ": " (header-value name x) "\r\n"))
        (buffer/push out name ": " (header-value name v) "\r\n"))))
  out)

# Bodies larger than this go in a write of their own rather than being copied
# behind the head.
(def- copy-max 65536)

(defn write-message
  ``Finishes the head in out with the framing of body, writes it to conn and
  writes the body. out already holds the start line and the header fields.
  A nil body adds no framing header; bytes add Content-Length unless headers
  has one; anything else is iterated and each non-empty element is sent as one
  chunk of a chunked body. With head-only the body's framing is announced but
  its bytes are not sent, as the answer to a HEAD request.``
  [conn out headers body &opt head-only]
  (cond
    (nil? body) (do (buffer/push out "\r\n") (:write conn out))
    (bytes? body)
    (do
      (unless (has-header? headers "content-length")
        (buffer/push out "Content-Length: " (string (length body)) "\r\n"))
      (buffer/push out "\r\n")
      (cond
        head-only (:write conn out)
        (<= (length body) copy-max) (do (buffer/push out body) (:write conn out))
        (do (:write conn out) (:write conn body))))
    (do
      (unless (has-header? headers "transfer-encoding")
        (buffer/push out "Transfer-Encoding: chunked\r\n"))
      (buffer/push out "\r\n")
      (:write conn out)
      (unless head-only
        (def scratch @"")
        (each part body
          (assert (bytes? part) "each chunk of a body must be a byte sequence")
          (unless (zero? (length part))
            (buffer/clear scratch)
            (buffer/push scratch (string/format "%x" (length part)) "\r\n")
            (if (<= (length part) copy-max)
              (do (buffer/push scratch part "\r\n") (:write conn scratch))
              (do (:write conn scratch) (:write conn part) (:write conn "\r\n")))))
        (:write conn "0\r\n\r\n"))))
  nil)

(defn write-request
  ``Writes a request for path to conn: request line, Host (host-header unless
  headers name a host of their own), the caller's headers and the body.``
  [conn method path host-header headers body]
  (unless (token? method)
    (errorf "invalid method: %q" method))
  (def out (buffer/new 256))
  (buffer/push out method " " path " HTTP/1.1\r\n")
  (unless (has-header? headers "host")
    (buffer/push out "Host: " host-header "\r\n"))
  (push-headers out headers)
  (write-message conn out headers body))

# --- reading a body ------------------------------------------------------------

(defn- first-value [v]
  (if (indexed? v) (first v) v))

(def- length-matcher (peg/compile ~(* (some :d) -1)))

(defn content-length
  ``The declared body length of msg, or nil when it declares none. Raises when
  the header is not one decimal number, or repeats with different values.``
  [msg]
  (def v (get-in msg [:headers "content-length"]))
  (when v
    (def vals (if (indexed? v) v [v]))
    (def text (first vals))
    (unless (and (all |(= text $) vals) (peg/match length-matcher text)
                 (<= (length text) 15))
      (errorf "invalid content-length: %q" v))
    (scan-number text)))

(defn chunked?
  "True when msg's body is sent with chunked transfer coding, the last coding applied."
  [msg]
  (def te (get-in msg [:headers "transfer-encoding"]))
  (def codings (string/split "," (if (indexed? te) (string/join te ",") (or te ""))))
  (= "chunked" (string/ascii-lower (string/trim (last codings)))))

(defn emit
  "Sends bytes to out: a buffer, a function, a file, or anything with :write."
  [out bytes]
  (cond
    (buffer? out) (buffer/push out bytes)
    (function? out) (out bytes)
    (= :core/file (type out)) (file/write out bytes)
    (:write out bytes)))

(defn- pass
  "Moves exactly n body bytes from buf and then conn to out."
  [conn buf n out]
  (def have (min n (length buf)))
  (when (> have 0)
    (if (buffer? out)
      (buffer/blit out buf -1 0 have)
      (emit out (buffer/slice buf 0 have)))
    (drop-front buf have))
  (var left (- n have))
  (if (buffer? out)
    (when (> left 0)
      (def before (length out))
      (:chunk conn left out)
      (unless (= (length out) (+ before left)) (error "end of stream")))
    (let [scratch (buffer/new (min left piece))]
      (while (> left 0)
        (buffer/clear scratch)
        (:chunk conn (min left piece) scratch)
        (when (zero? (length scratch)) (error "end of stream"))
        (-= left (length scratch))
        (emit out scratch)))))

(defn- fill-line
  "Makes buf hold a CRLF-ended line of at most max bytes; returns its end."
  [conn buf limit]
  (var at (string/find "\r\n" buf))
  (while (nil? at)
    (when (> (length buf) limit) (error "chunk line too long"))
    (def from (max 0 (- (length buf) 1)))
    (unless (:read conn 4096 buf) (error "end of stream"))
    (set at (string/find "\r\n" buf from)))
  (when (> at limit) (error "chunk line too long"))
  at)

(def- chunk-size-matcher (peg/compile ~(* (<- (between 1 15 :h)) :s* (+ ";" -1))))

(defn- pass-chunked [conn buf out]
  (var done false)
  (while (not done)
    (def at (fill-line conn buf 4096))
    (def m (peg/match chunk-size-matcher (buffer/slice buf 0 at)))
    (unless m (error "invalid chunk size"))
    (def size (scan-number (first m) 16))
    (drop-front buf (+ at 2))
    (if (zero? size)
      # Trailer fields, up to the blank line, are read and dropped.
      (do
        (var line (fill-line conn buf 65536))
        (while (> line 0)
          (drop-front buf (+ line 2))
          (set line (fill-line conn buf 65536)))
        (drop-front buf 2)
        (set done true))
      (do
        (pass conn buf size out)
        (def crlf @"")
        (pass conn buf 2 crlf)
        (unless (= "\r\n" (string crlf)) (error "invalid chunk end"))))))

(defn- pass-until-close [conn buf out]
  (when (> (length buf) 0)
    (emit out (buffer/slice buf))
    (buffer/clear buf))
  (if (buffer? out)
    (while (:read conn piece out))
    (let [scratch (buffer/new piece)]
      (while (:read conn piece (buffer/clear scratch))
        (emit out scratch)))))

(defn- pass-event-stream [conn buf out]
  (var at (string/find "\n\n" buf))
  (while (nil? at)
    (unless (:read conn 4096 buf) (error "end of stream"))
    (set at (string/find "\n\n" buf)))
  (pass conn buf (+ at 2) out))

(defn body-framing
  ``How msg's body is delimited: :length (with the count), :chunked,
  :event-stream, :close (a response read until the peer closes) or :none.
  A response to HEAD, a 1xx, 204 or 304 has no body whatever its headers say.``
  [msg &opt head-request]
  (def status (get msg :status))
  (cond
    (and status (or head-request (< status 200) (= status 204) (= status 304))) [:none]
    (chunked? msg) [:chunked]
    (content-length msg) [:length (content-length msg)]
    (string/has-prefix? "text/event-stream"
                        (string (first-value (get-in msg [:headers "content-type"] ""))))
    [:event-stream]
    status [:close]
    [:none]))

(defn pass-body
  ``Moves msg's body to out (a buffer, a file, a function called with each
  piece, or anything with :write), given its framing from body-framing. Returns false when there was no
  body to move.``
  [msg framing out]
  (def conn (msg :connection))
  (def buf (msg :buffer))
  (case (first framing)
    :length (do (pass conn buf (framing 1) out) true)
    :chunked (do (pass-chunked conn buf out) true)
    :event-stream (do (pass-event-stream conn buf out) true)
    :close (do (pass-until-close conn buf out) true)
    false))
