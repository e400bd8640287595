# The HTTP/1.1 wire format shared by spork/http and spork-https: reading and
# parsing a message head within fixed bounds, writing a request or response
# head with checked header fields, and moving a body from a connection into a
# buffer, a file or a function, whatever its framing, within a byte bound and
# an idle timeout.
#
# A connection is anything with the :read, :chunk, :write and :close methods of
# Janet's streams, so plain TCP streams and TLS streams serve alike. Bytes read
# past the head stay in the message's :buffer, and a body taken off the front
# leaves whatever follows it (a pipelined request) there for the next read.
#
# No read is ever asked for that could take a buffer past 2^31 - 1 bytes: the
# runtime raises "buffer overflow" inside the event loop for such a read and
# leaves the reading fiber unable to wait again ("double async on fiber"), so a
# body that would grow a buffer that far is refused here first.
#
# Timeouts are kept by one watchdog fiber rather than by a timer per read: the
# runtime keeps every timer it was given until it falls due, even after the
# read it guarded has ended, so a busy server would pile up one per request.
# The watchdog closes a connection whose deadline passed, which ends the read
# waiting on it, and the reader then reports the timeout.

(import ../talvo/include :prefix "")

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

(def trailer-max
  "The most bytes of trailer fields after a chunked body."
  65536)

(def head-timeout
  ``Seconds a server gives a client to send a whole request head, counted from
  when it starts waiting for one (on a kept-alive connection, from the end of
  the previous answer).``
  60)

(def body-timeout
  "Seconds a server waits for the next bytes of a request body."
  60)

(def max-body-size
  "The largest request body a server reads, in bytes, unless told otherwise: 64 MiB."
  67108864)

(def buffer-max
  "The most bytes a buffer can hold: 2^31 - 1. A body that would pass it is refused."
  2147483647)

(def interim-max
  "The most interim (1xx) responses a client passes over before the final one."
  10)

(def client-timeouts
  ``The client's timeouts in seconds unless a call gives its own:
  :connect-timeout for opening the connection, :handshake-timeout for the TLS
  handshake, :head-timeout from the end of sending the request to the end of
  the response head (interim responses included), and :body-timeout for the
  longest wait for the next bytes of a body, sent or received.``
  {:connect-timeout 30 :handshake-timeout 30 :head-timeout 60 :body-timeout 60})

(def piece
  "Bytes moved per step of a body."
  1048576)

(include "http-wire-deadlines.janet")

# --- grammars ----------------------------------------------------------------

(def- token-chars
  "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
(def- target-chars
  "!$%&'()*+,-./:;=?@_~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
(def- value-chars
  (string/from-bytes ;(filter |(not (index-of $ [0 10 13])) (range 256))))

# Each class is one set, so the matcher tests each byte once.
(def grammar-parts
  "Rules shared by the request and response grammars."
  ~{:tchar (set ,token-chars)
    :target-char (set ,target-chars)
    :vchar (set ,value-chars)
    :ows (any (set " \t"))
    :header (* (<- (some :tchar)) ":" :ows (<- (any :vchar)) "\r\n")
    :headers (* (group (any :header)) "\r\n")})

(def request-grammar
  "A request line and its header fields."
  (merge grammar-parts
         ~{:main (* (<- (some (range "AZ"))) " " (<- (some :target-char))
                    " HTTP/1." (number :d) "\r\n" :headers)}))

(def response-grammar
  "A status line and its header fields."
  (merge grammar-parts
         ~{:main (* "HTTP/1." (<- :d) " " (number (* (range "19") :d :d))
                    (+ (* " " (<- (any :vchar))) (constant "")) "\r\n" :headers)}))

(def- request-matcher (peg/compile request-grammar))

# The same language as request-grammar; the target also yields where its "?"
# is (nil without one), ahead of the target itself, so that the route and the
# query string need no second search.
(def- served-request-matcher
  (peg/compile
    (merge grammar-parts
           ~{:plain-char (set ,(string/replace "?" "" target-chars))
             :target (if :target-char
                       (<- (* (any :plain-char) (+ (* ($) "?" (any :target-char)) (constant nil)))))
             :main (* (<- (some (range "AZ"))) " " :target " HTTP/1." (number :d) "\r\n"
                      :headers)})))
(def- response-matcher (peg/compile response-grammar))

(defn token?
  "True when s is a non-empty HTTP token: a method or a header name."
  [s]
  (and (> (length s) 0) (string/check-set token-chars s)))

# --- reading a head ------------------------------------------------------------

(defn add-value
  ``Puts v under k in t; a key that repeats holds an array of its values, the
  first one first.``
  [t k v]
  (def old (get t k))
  (cond
    (nil? old) (put t k v)
    (array? old) (array/push old v)
    (put t k @[old v])))

# Header names seen often, lowered once. The cache stops growing at a few
# hundred names, so names a peer makes up cost only the lowering.
(def- lower-names @{})

(defn- lower-name [name]
  (or (get lower-names name)
      (let [low (string/ascii-lower name)]
        (when (and (< (length lower-names) 512) (<= (length name) 40))
          (put lower-names name low))
        low)))

(defn- header-table
  ``The header table of the name and value pairs of a head: names lowered, the
  blanks after a value left out (the grammar already left out those before
  it), a repeated name holding an array of its values.``
  [pairs]
  (def n (length pairs))
  (def headers (table/new (div n 2)))
  (var i 0)
  (while (< i n)
    (def name (in pairs i))
    (def k (or (get lower-names name) (lower-name name)))
    (def raw (in pairs (+ i 1)))
    (def vn (length raw))
    (def v (if (and (> vn 0) (let [c (in raw (- vn 1))] (or (= c 32) (= c 9))))
             (string/trimr raw " \t")
             raw))
    (def old (get headers k))
    (cond
      (= old nil) (put headers k v)
      (array? old) (array/push old v)
      (put headers k @[old v]))
    (+= i 2))
  headers)

(defn drop-front
  "Removes the first n bytes of buf, in place."
  [buf n]
  (buffer/blit buf buf 0 n)
  (buffer/popn buf n))

(defn read-head
  ``Reads from conn into buf until buf holds a whole message head, at most limit
  bytes of it. Returns the head's size when it does, :eof when the peer closed
  before sending anything, :error when it closed part way, :too-large when the
  head would pass limit bytes and :timeout when the monotonic time deadline
  (nil: none) passed first. Bytes already in
  buf count as read. An error of the connection's read propagates, with conn
  still armed: the caller releases it when it gives the connection up.``
  [conn buf limit &opt deadline]
  (var scan 0)
  (var result nil)
  (arm conn deadline)
  (while (= result nil)
    (def n (length buf))
    # A kept-alive connection comes here with an empty buffer: nothing to look
    # through before the first read.
    (def at (if (> n 3) (string/find "\r\n\r\n" buf scan)))
    (cond
      (and at (<= (+ at 4) limit)) (set result (+ at 4))
      (>= n limit) (set result :too-large)
      (do
        (set scan (if (> n 3) (- n 3) 0))
        (unless (:read conn header-chunk buf)
          (set result (if (= 0 (length buf)) :eof :error))))))
  (if (and deadline (settle conn)) :timeout result))

(defn parse-request
  ``Parses the request head at the front of buf, of head-size bytes, and takes
  it off buf, which becomes the request's :buffer. Returns the request table
  and the minor HTTP version, or nil and the status that answers a head that
  breaks the grammar (400) or the bounds (414, 431).``
  [conn buf head-size &opt no-query]
  (def line-end (string/find "\r\n" buf))
  (if (> line-end request-line-max)
    [nil 414]
    (if-let [m (peg/match request-matcher buf)]
      (let [[method path minor pairs] m]
        (if (> (length pairs) (* 2 header-count-max))
          [nil 431]
          (let [headers (header-table pairs)
                q (unless no-query (string/find "?" path))
                route (if q (string/slice path 0 q) path)
                qs (when q (string/slice path (inc q)))]
            (drop-front buf head-size)
            [(if no-query
               @{:method method :path path :headers headers :connection conn
                 :head-size head-size :buffer buf}
               @{:method method :path path :headers headers :connection conn
                 :head-size head-size :buffer buf :route route :query-string qs})
             minor])))
      [nil 400])))

(defn parse-served-request
  ``parse-request for a server: the same request table (with :route and
  :query-string) and the same refusals, made with room for the keys the
  server and its handlers add, so that they go in without growing it.``
  [conn buf head-size]
  # The request line ends before the head does, so only a head longer than
  # the longest line needs its line measured.
  (if (and (> head-size request-line-max) (> (string/find "\r\n" buf) request-line-max))
    [nil 414]
    (if-let [m (peg/match served-request-matcher buf)]
      (let [[method q path minor pairs] m]
        (if (> (length pairs) (* 2 header-count-max))
          [nil 431]
          # 16 keeps the table's slots at 512 bytes: room for the dozen keys
          # a request gets, and below the size where the allocator starts
          # merging its free lists on every request (32 would ask for 1 KiB).
          (let [req (table/new 16)
                at (when q (- q (length method) 1))]
            (put req :method method)
            (put req :path path)
            (put req :headers (header-table pairs))
            (put req :connection conn)
            (put req :head-size head-size)
            (put req :buffer buf)
            (if at
              (do
                (put req :route (string/slice path 0 at))
                (put req :query-string (string/slice path (+ at 1))))
              (put req :route path))
            (buffer/blit buf buf 0 head-size)
            (buffer/popn buf head-size)
            [req minor])))
      [nil 400])))

(defn parse-response
  ``Parses the response head at the front of buf, of head-size bytes, and
  takes it off buf, which becomes the response's :buffer. Returns the response
  table, or nil when the head breaks the grammar.``
  [conn buf head-size]
  (when-let [m (peg/match response-matcher buf)]
    (def [_ status message pairs] m)
    (when (<= (length pairs) (* 2 response-header-count-max))
      (drop-front buf head-size)
      @{:status status
        :message message
        :headers (header-table pairs)
        :connection conn
        :head-size head-size
        :buffer buf})))

(defn read-final-response
  ``Reads response heads from conn until one that is not interim (1xx), within
  head-timeout seconds for all of them (nil: no bound). Returns [response nil],
  or [nil why] with why :invalid (a broken or cut head), :interim (more than
  interim-max interim responses) or :timeout.``
  [conn head-timeout]
  (def deadline (deadline-in head-timeout))
  (var buf (buffer/new header-chunk))
  (var result nil)
  (var interim 0)
  (while (nil? result)
    (def size (read-head conn buf response-head-max deadline))
    (def res (and (number? size) (parse-response conn buf size)))
    (cond
      (= size :timeout) (set result [nil :timeout])
      (nil? res) (set result [nil :invalid])
      (>= (res :status) 200) (set result [res nil])
      (> (++ interim) interim-max) (set result [nil :interim])
      (set buf (res :buffer))))
  result)

# --- writing a head -------------------------------------------------------------

(defn header-name
  "The header name of key k as text, raising unless it is a token."
  [k]
  (def name (if (string? k) k (string k)))
  (unless (token? name)
    (errorf "invalid header name: %q" name))
  name)

(defn header-value
  "Value v as header text, raising when it holds CR, LF or NUL."
  [name v]
  (def text (if (string? v) v (string v)))
  (unless (string/check-set value-chars text)
    (errorf "invalid value for header %s: %q" name text))
  text)

(defn header-get
  ``The value in headers (a table or struct of the caller's) of the header
  whose lower-case name is name, in any letter case and key type, or dflt.``
  [headers name &opt dflt]
  (var found dflt)
  (when headers
    (def n (length name))
    (eachp [k v] headers
      (def s (if (bytes? k) k (string k)))
      (when (and (= n (length s)) (= name (string/ascii-lower s)))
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

(defn- timed-write
  "Writes bytes to conn, closing conn when idle seconds (nil: none) pass first."
  [conn bytes idle]
  (if idle
    (do
      (arm conn (deadline-in idle))
      (:write conn bytes)
      (when (settle conn) (error (timeout-text "sending" idle))))
    (:write conn bytes)))

(defn- write-bytes
  "Writes bytes to conn, in pieces when each must end within idle seconds."
  [conn bytes idle]
  (if (and idle (> (length bytes) piece))
    (do
      (var at 0)
      (while (< at (length bytes))
        (def to (min (length bytes) (+ at piece)))
        (timed-write conn (slice bytes at to) idle)
        (set at to)))
    (timed-write conn bytes idle)))

# The length lines of small bodies, each made once: formatting the number is
# much of the cost of a small answer.
(def- length-lines @{})

(defn- length-line [n]
  (or (get length-lines n)
      (let [line (string "Content-Length: " n "\r\n")]
        (when (< n 4096) (put length-lines n line))
        line)))

(defn finish-head
  ``Ends the head in out with the framing of body: nothing for a nil body,
  Content-Length for bytes (unless headers has one), Transfer-Encoding:
  chunked for anything else (unless headers has one, or raw says the body
  ends where the connection does), and the blank line.``
  [out headers body &opt raw]
  (cond
    (nil? body) nil
    (bytes? body)
    (unless (and headers (has-header? headers "content-length"))
      (buffer/push out (length-line (length body))))
    raw nil
    (unless (and headers (has-header? headers "transfer-encoding"))
      (buffer/push out "Transfer-Encoding: chunked\r\n")))
  (buffer/push out "\r\n"))

(defn send-message
  ``Writes the head in out, finished by finish-head, and body to conn. A bytes
  body follows the head; anything else is iterated and each non-empty element
  is sent as one chunk of a chunked body, or as it is with raw. With
  head-only the body is not sent, as the answer to a HEAD request. Each write
  must end within idle seconds (nil: no bound).``
  [conn out body &opt head-only idle raw]
  (cond
    (or (nil? body) head-only) (timed-write conn out idle)
    (bytes? body)
    (if (<= (length body) copy-max)
      (do (buffer/push out body) (timed-write conn out idle))
      (do (timed-write conn out idle) (write-bytes conn body idle)))
    (do
      (timed-write conn out idle)
      (def scratch @"")
      (each part body
        (assert (bytes? part) "each chunk of a body must be a byte sequence")
        (cond
          (zero? (length part)) nil
          raw (if (<= (length part) copy-max)
                (timed-write conn part idle)
                (write-bytes conn part idle))
          (do
            (buffer/clear scratch)
            (buffer/push scratch (string/format "%x" (length part)) "\r\n")
            (if (<= (length part) copy-max)
              (do (buffer/push scratch part "\r\n") (timed-write conn scratch idle))
              (do (timed-write conn scratch idle) (write-bytes conn part idle)
                  (timed-write conn "\r\n" idle))))))
      (unless raw (timed-write conn "0\r\n\r\n" idle))))
  nil)

(defn write-message
  ``Finishes the head in out with the framing of body, writes it to conn and
  writes the body: finish-head, then send-message.``
  [conn out headers body &opt head-only idle raw]
  (finish-head out headers body raw)
  (send-message conn out body head-only idle raw))

(defn write-answer
  ``write-message for a server's answer, which has no write timeout: a small
  bytes body with no header fields of the caller's goes out in one write
  without looking further. With raw an iterated body goes out as it is, for a
  connection that closes after it.``
  [conn out headers body head-only &opt raw]
  (if (and (= headers nil) (bytes? body) (<= (length body) copy-max))
    (do
      (def n (length body))
      (buffer/push out (or (get length-lines n) (length-line n)) "\r\n")
      (if head-only nil (buffer/push out body))
      (:write conn out)
      nil)
    (write-message conn out headers body head-only nil raw)))

(defn write-request
  ``Writes a request for path to conn: request line, Host (host-header unless
  headers name a host of their own), the caller's headers and the body, each
  write within idle seconds (nil: no bound).``
  [conn method path host-header headers body &opt idle]
  (unless (token? method)
    (errorf "invalid method: %q" method))
  (def out (buffer/new 256))
  (buffer/push out method " " path " HTTP/1.1\r\n")
  (unless (has-header? headers "host")
    (buffer/push out "Host: " host-header "\r\n"))
  (push-headers out headers)
  (write-message conn out headers body false idle))

# --- reading a body ------------------------------------------------------------

(defn- first-value [v]
  (if (indexed? v) (first v) v))

(defn content-length
  ``The declared body length of msg, or nil when it declares none. Raises when
  the header is not one decimal number of at most 15 digits, or repeats with
  different values.``
  [msg]
  (def v (get (msg :headers) "content-length"))
  (when v
    (def vals (if (indexed? v) v [v]))
    (def text (first vals))
    (unless (and (string? text) (all |(= text $) vals) (<= 1 (length text) 15)
                 (string/check-set "0123456789" text))
      (errorf "invalid content-length: %q" v))
    (scan-number text)))

(defn chunked?
  "True when msg's body is sent with chunked transfer coding, the last coding applied."
  [msg]
  (def te (get (msg :headers) "transfer-encoding"))
  (when te
    (def codings (string/split "," (if (indexed? te) (string/join te ",") te)))
    (= "chunked" (string/ascii-lower (string/trim (last codings))))))

(defn emit
  "Sends bytes to out: a buffer, a function, a file, or anything with :write."
  [out bytes]
  (cond
    (buffer? out) (buffer/push out bytes)
    (function? out) (out bytes)
    (= :core/file (type out)) (file/write out bytes)
    (:write out bytes)))

(defn- read-some
  ``Reads at most n bytes from conn into out, waiting at most idle seconds for
  them (nil: no bound). Returns nil at the end of the stream.``
  [conn n out idle]
  (if idle
    (do
      (arm conn (deadline-in idle))
      (def got (:read conn n out))
      (when (settle conn) (error (timeout-text "waiting for body data" idle)))
      got)
    (:read conn n out)))

(defn- too-large [cap]
  (if (= cap buffer-max)
    (errorf "body too large for a buffer: more than %d bytes" buffer-max)
    (errorf "body too large: more than %d bytes" cap)))

# A body on its way: where its bytes come from and go, what it may still
# take, and how long a read may wait.
(defn- sink [msg out cap idle]
  @{:conn (msg :connection) :buf (msg :buffer) :out out :cap cap :idle idle :total 0})

(defn- take-bytes
  "Counts n more body bytes against the sink's cap, raising past it."
  [s n]
  (def total (+ (s :total) n))
  (when (> total (s :cap)) (too-large (s :cap)))
  (put s :total total))

(defn- pass
  "Moves exactly n body bytes from the sink's buffer and then its connection to its output."
  [s n]
  (take-bytes s n)
  (def {:conn conn :buf buf :out out :idle idle} s)
  (def have (min n (length buf)))
  (when (> have 0)
    (if (buffer? out)
      (buffer/blit out buf -1 0 have)
      (emit out (buffer/slice buf 0 have)))
    (drop-front buf have))
  (var left (- n have))
  (if (buffer? out)
    (while (> left 0)
      (def before (length out))
      (unless (read-some conn (min left piece) out idle) (error "end of stream"))
      (-= left (- (length out) before)))
    # A file takes the body in pieces of a quarter megabyte or more, whatever
    # the reads return; a function gets each read's bytes as they come.
    (let [scratch (buffer/new (min left piece))
          gather (if (= :core/file (type out)) (div piece 4) 1)]
      (while (> left 0)
        (buffer/clear scratch)
        (while (and (> left 0) (< (length scratch) gather))
          (def before (length scratch))
          (unless (read-some conn (min left (- piece before)) scratch idle) (error "end of stream"))
          (-= left (- (length scratch) before)))
        (emit out scratch)))))

(defn- fill-line
  "Makes the sink's buffer hold a CRLF-ended line of at most limit bytes; returns its end."
  [s limit]
  (def {:conn conn :buf buf :idle idle} s)
  (var at (string/find "\r\n" buf))
  (while (nil? at)
    (when (> (length buf) limit) (error "chunk line too long"))
    (def from (max 0 (- (length buf) 1)))
    (unless (read-some conn 4096 buf idle) (error "end of stream"))
    (set at (string/find "\r\n" buf from)))
  (when (> at limit) (error "chunk line too long"))
  at)

(def- chunk-size-matcher (peg/compile ~(* (<- (between 1 15 :h)) :s* (+ ";" -1))))

# Past this a byte count is no longer exact in a Janet number.
(def- exact-max (math/pow 2 53))

(defn- pass-chunked [s]
  (def buf (s :buf))
  (var done false)
  (while (not done)
    (def at (fill-line s 4096))
    (def m (peg/match chunk-size-matcher (buffer/slice buf 0 at)))
    (unless m (error "invalid chunk size"))
    (def size (scan-number (first m) 16))
    (when (> (+ (s :total) size) (s :cap)) (too-large (s :cap)))
    (when (> size exact-max) (error "invalid chunk size"))
    (drop-front buf (+ at 2))
    (if (zero? size)
      # Trailer fields, up to the blank line, are read and dropped.
      (do
        (var trailers 0)
        (var line (fill-line s trailer-max))
        (while (> line 0)
          (+= trailers (+ line 2))
          (when (> trailers trailer-max) (error "trailer section too large"))
          (drop-front buf (+ line 2))
          (set line (fill-line s trailer-max)))
        (drop-front buf 2)
        (set done true))
      (do
        (pass s size)
        (while (< (length buf) 2)
          (unless (read-some (s :conn) (- 2 (length buf)) buf (s :idle))
            (error "end of stream")))
        (unless (and (= 13 (buf 0)) (= 10 (buf 1))) (error "invalid chunk end"))
        (drop-front buf 2)))))

(defn- pass-until-close [s]
  (def {:conn conn :buf buf :out out :idle idle :cap cap} s)
  (when (> (length buf) 0)
    (take-bytes s (length buf))
    (emit out (buffer/slice buf))
    (buffer/clear buf))
  (def scratch (if (buffer? out) out (buffer/new piece)))
  (var open true)
  (while open
    (def room (- cap (s :total)))
    (if (<= room 0)
      # One more byte tells a body that ends here from one that would pass
      # the cap; it is read aside, so a full buffer grows no further.
      (do
        (when (read-some conn 1 @"" idle) (too-large cap))
        (set open false))
      (let [before (if (buffer? out) (length out) 0)]
        (unless (buffer? out) (buffer/clear scratch))
        (if (read-some conn (min piece room) scratch idle)
          (do
            (take-bytes s (- (length scratch) before))
            (unless (buffer? out) (emit out scratch)))
          (set open false))))))

(defn- pass-event-stream [s]
  (def {:conn conn :buf buf :idle idle :cap cap} s)
  # The event is looked for in the connection's buffer before it moves.
  (def room (min cap (- buffer-max 4096)))
  (var at (string/find "\n\n" buf))
  (while (nil? at)
    (when (> (length buf) room) (too-large (if (< cap room) cap buffer-max)))
    (def from (max 0 (- (length buf) 1)))
    (unless (read-some conn 4096 buf idle) (error "end of stream"))
    (set at (string/find "\n\n" buf from)))
  (pass s (+ at 2)))

(defn body-framing
  ``How msg's body is delimited: :length (with the count), :chunked,
  :event-stream, :close (a response read until the peer closes) or :none.
  A response to HEAD, a 1xx, 204 or 304 has no body whatever its headers say.``
  [msg &opt head-request]
  (def status (get msg :status))
  (def headers (msg :headers))
  (cond
    (and status (or head-request (< status 200) (= status 204) (= status 304))) [:none]
    (chunked? msg) [:chunked]
    (content-length msg) [:length (content-length msg)]
    (string/has-prefix? "text/event-stream"
                        (string (first-value (get headers "content-type" ""))))
    [:event-stream]
    status [:close]
    [:none]))

(defn pass-body
  ``Moves msg's body to out (a buffer, a file, a function called with each
  piece, or anything with :write), given its framing from body-framing.
  Returns false when there was no body to move. At most limit body bytes are
  taken (nil: no bound but the one of a buffer), and the rest is refused with
  "body too large" before it is read; a buffer never grows past buffer-max.
  Each read waits at most idle seconds (nil: no bound).``
  [msg framing out &opt limit idle]
  (def cap (if (buffer? out)
             (min (or limit buffer-max) (- buffer-max (length out)))
             (or limit math/inf)))
  (def s (sink msg out cap idle))
  (case (first framing)
    :length (do (pass s (framing 1)) true)
    :chunked (do (pass-chunked s) true)
    :event-stream (do (pass-event-stream s) true)
    :close (do (pass-until-close s) true)
    false))
