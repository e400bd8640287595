# HTTPS for spork/http: jsec's TLS streams plugged into spork/http's client and
# server, with redirects followed, bodies streamed into a sink or a file, and
# plain http URLs served by the same calls.
#
# Results are spork/http's response tables; TLS options are jsec's client
# options (:verify, :hostname, :security {:ca-file ..}, :trusted-cert, :cert and
# :key ...) and, for the server, jsec's server options (:cert and :key at least).
# Certificate verification stays on unless the caller turns it off.

(import jsec/tls)
(import spork/http)
(import ../spork/http-wire :as wire)

(def- default-max-redirects 10)

(defn- windows? []
  (truthy? (index-of (os/which) [:windows :mingw])))

# --- URLs and redirects ------------------------------------------------------------

(defn- parse-url [url]
  (def m (peg/match http/url-grammar url))
  (unless m (errorf "invalid url: %s" url))
  (def [scheme host port path] m)
  {:scheme scheme :host host
   :port (or port (if (= scheme "https") "443" "80"))
   :path path})

(defn- origin [u] [(u :scheme) (string/ascii-lower (u :host)) (u :port)])

(defn- resolve-location
  "The absolute URL that a Location value names, seen from the URL at u."
  [u location]
  (def loc (if-let [i (string/find "#" location)] (string/slice location 0 i) location))
  (def authority (string (u :scheme) "://" (u :host) ":" (u :port)))
  (cond
    (peg/match ~(* (+ "http://" "https://")) loc) loc
    (string/has-prefix? "//" loc) (string (u :scheme) ":" loc)
    (string/has-prefix? "/" loc) (string authority loc)
    (string/has-prefix? "?" loc)
    (string authority (first (string/split "?" (u :path))) loc)
    (let [base (first (string/split "?" (u :path)))
          dir (string/slice base 0 (inc (last (string/find-all "/" base))))]
      (string authority dir loc))))

# Headers that carry the caller's credentials go to the origin they were meant
# for and to no other.
(def- credential-headers ["authorization" "cookie" "proxy-authorization"])

(defn- without-credentials [headers]
  (when headers
    (def out @{})
    (eachp [k v] headers
      (unless (index-of (string/ascii-lower (string k)) credential-headers)
        (put out k v)))
    out))

# --- connections and exchanges ---------------------------------------------------

# Making a verifying client context loads the whole trust store, tens of
# milliseconds each time; one context per distinct :verify and :security then
# serves every later connection with those options. Only options that are
# known to live on the connection may come with it; anything else makes a
# context of its own, as jsec would.
(def- connection-keys {:hostname true :verify-hostname true :buffer-size true
                       :tcp-nodelay true :handshake-timing true})
(def- contexts @{})
(def- contexts-max 16)

(defn- pick [t ks]
  (def out @{})
  (each k ks (unless (nil? (get t k)) (put out k (get t k))))
  out)

(defn- shared-context-opts [tls-opts]
  (when (all |(or (= $ :verify) (= $ :security) (connection-keys $)) (keys tls-opts))
    (def [ok k] (protect (string/format "%j" [(tls-opts :verify) (tls-opts :security)])))
    (when ok
      (var ctx (get contexts k))
      (unless ctx
        (when (>= (length contexts) contexts-max) (table/clear contexts))
        (set ctx (tls/new-context (table/to-struct (pick tls-opts [:verify :security]))))
        (put contexts k ctx))
      (merge (pick tls-opts (keys connection-keys)) {:context ctx}))))

(defn- timeouts
  "The call's timeouts: its own options, else the client's defaults."
  [opts]
  (tabseq [[k dflt] :pairs wire/client-timeouts]
    k (wire/check-timeout k (get opts k dflt))))

(defn- connect
  ``Opens the connection for u: TCP within :connect-timeout, then for https the
  TLS handshake within :handshake-timeout.``
  [u opts t]
  (def where (string (u :host) ":" (u :port)))
  (def tcp (wire/with-timeout (t :connect-timeout) (string "connecting to " where)
                              |(net/connect (u :host) (u :port))))
  (if (= (u :scheme) "https")
    (let [tls-opts (merge (or (opts :stream-opts) {}) (or (opts :tls-opts) {}))
          name (or (tls-opts :hostname) (u :host))
          conn-opts (or (shared-context-opts tls-opts) tls-opts)
          [ok conn] (protect
                      (wire/with-timeout (t :handshake-timeout) (string "in the TLS handshake with " where)
                                         |(tls/wrap tcp name conn-opts)))]
      (unless ok
        (protect (:close tcp))
        (error conn))
      conn)
    tcp))

(defn- timeout-of [phase t]
  (case phase
    :send (wire/timeout-text "sending the request" (t :body-timeout))
    :head (wire/timeout-text "waiting for the response head" (t :head-timeout))
    (wire/timeout-text "waiting for body data" (t :body-timeout))))

(defn- fail
  ``Ends conn after err in phase: raises the timeout of that phase when the
  watchdog closed conn for it, else err.``
  [conn err phase t]
  (def expired (wire/release conn))
  (protect (:close conn))
  (error (if expired (timeout-of phase t) err)))

(defn- exchange
  ``Sends one request for u and reads the response head. Returns the response
  table, its connection still open and its body unread.``
  [method u headers body opts t]
  (def conn (connect u opts t))
  (var phase :send)
  (def [ok res]
    (protect
      (wire/write-request conn method (u :path) (string (u :host) ":" (u :port)) headers body
                          (t :body-timeout))
      (set phase :head)
      (def [res why] (wire/read-final-response conn (t :head-timeout)))
      (case why
        :timeout (error (timeout-of :head t))
        :interim (errorf "too many interim responses: more than %d" wire/interim-max)
        :invalid (error "invalid response"))
      res))
  (unless ok (fail conn res phase t))
  res)

(defn- redirect? [res]
  (and (index-of (res :status) [301 302 303 307 308])
       (wire/header-get (res :headers) "location")))

(defn- open-response
  ``Follows redirects from method url up to :max-redirects and returns the
  final response with its connection open and its body unread.``
  [method url opts]
  (def max-redirects (get opts :max-redirects default-max-redirects))
  (def t (timeouts opts))
  (var method method)
  (var u (parse-url url))
  (var headers (opts :headers))
  (var body (opts :body))
  (var hops 0)
  (var result nil)
  (while (nil? result)
    (def res (exchange method u headers body opts t))
    (if (redirect? res)
      (let [location (resolve-location u (string (wire/header-get (res :headers) "location")))
            next-u (parse-url location)
            status (res :status)]
        (protect (:close (res :connection)))
        (when (>= hops max-redirects)
          (errorf "too many redirects (more than %d): %s" max-redirects location))
        (when (and (= (u :scheme) "https") (= (next-u :scheme) "http"))
          (errorf "refusing a redirect from https to http: %s" location))
        (++ hops)
        (when (or (= status 303) (and (index-of status [301 302]) (= method "POST")))
          (unless (= method "HEAD") (set method "GET"))
          (set body nil))
        (when (and body (not (bytes? body)))
          (errorf "cannot send a streamed body again after a redirect to %s" location))
        (unless (deep= (origin u) (origin next-u))
          (set headers (without-credentials headers)))
        (set u next-u))
      (set result [res method t])))
  result)

(defn- read-into
  ``Reads res's body into sink, or into a new buffer as :body when sink is nil,
  each read within the call's :body-timeout.``
  [res method sink t]
  (def idle (t :body-timeout))
  (def [ok err]
    (protect
      (def framing (wire/body-framing res (= method "HEAD")))
      (cond
        (nil? sink)
        (unless (= :none (first framing))
          (def body @"")
          (wire/pass-body res framing body nil idle)
          (put res :body body))
        (buffer? sink) (do (wire/pass-body res framing sink nil idle) (put res :body sink))
        (wire/pass-body res framing sink nil idle))))
  (unless ok (fail (res :connection) err :body t))
  res)

# --- client -----------------------------------------------------------------------

(defn request
  ``Sends a request to an https or http URL and returns spork/http's response
  table with the body in :body. Options: :headers (table or struct), :body
  (bytes, or an iterable sent chunked), :max-redirects (default 10; past it the
  call raises), :tls-opts and :stream-opts (jsec client options, merged, the
  former winning), :sink (a buffer, file, function or stream that receives the
  body instead of :body; a buffer sink is also the :body). Redirects 301, 302
  and 303 turn POST into GET; 307 and 308 repeat the method and body. A
  redirect from https to http raises, and credentials (Authorization, Cookie)
  are not sent to another origin. A response without length or chunking is
  read until the server closes. The connection is closed before returning.

  Timeouts, in seconds, each ending the call with an error that says "timed
  out" (math/inf for none), for every hop of the redirects:
  * :connect-timeout - the TCP connection (default 30; the name lookup before
    it is not bounded);
  * :handshake-timeout - the TLS handshake (default 30);
  * :head-timeout - from the end of the request to the end of the response
    head, interim 1xx responses included (default 60); more than 10 interim
    responses raise;
  * :body-timeout - the longest wait for the next bytes of the request body
    or of the response body (default 60).
  A body read into a buffer is refused past 2^31 - 1 bytes.``
  [method url &keys opts]
  (def [res method t] (open-response method url opts))
  (defer (:close (res :connection))
    (read-into res method (opts :sink) t)))

(defn- stream-reader [res method t]
  (def framing (wire/body-framing res (= method "HEAD")))
  (fiber/new (fn [] (wire/pass-body res framing yield nil (t :body-timeout)) nil) :ye))

(def- response-stream-methods
  @{:read (fn read-body-piece [self &opt n buf]
            ``Returns the next bytes of the body (appended to buf when given),
            or nil at its end.``
            (def reader (self :reader))
            (def out (or buf @""))
            (def want (or n math/inf))
            (def start (length out))
            (while (and (< (- (length out) start) want) (not= :dead (fiber/status reader)))
              (def pending (self :pending))
              (if (> (length pending) 0)
                (let [take (min (length pending) (- want (- (length out) start)))]
                  (when (> (+ (length out) take) wire/buffer-max)
                    (errorf "body too large for a buffer: more than %d bytes" wire/buffer-max))
                  (buffer/push out (buffer/slice pending 0 take))
                  (put self :pending (buffer/slice pending take)))
                (let [piece (resume reader)]
                  (when (= :error (fiber/status reader))
                    (fail (self :connection) piece :body (self :timeouts)))
                  (when piece (put self :pending (buffer piece))))))
            (when (and (> (length (self :pending)) 0) (< (- (length out) start) want))
              (when (> (+ (length out) (length (self :pending))) wire/buffer-max)
                (errorf "body too large for a buffer: more than %d bytes" wire/buffer-max))
              (buffer/push out (self :pending))
              (put self :pending @""))
            (if (and (= start (length out)) (= :dead (fiber/status reader))) nil out))
    :close (fn close-response [self] (:close (self :connection)))})

(defn open-stream
  ``Like request, but returns the response as soon as its head has been read,
  with the body left on the connection: (:read res n &opt buf) gives the next
  bytes of the body, at most n (all that is left without n), and nil at its
  end; (:close res) closes the connection, so the response works with Janet's
  with macro. Takes request's options and :method (default "GET").``
  [url &keys opts]
  (def [res method t] (open-response (get opts :method "GET") url opts))
  (put res :reader (stream-reader res method t))
  (put res :pending @"")
  (put res :timeouts t)
  (table/setproto res response-stream-methods))

(defn download
  ``Fetches url into the file dest and returns the response table (its :body
  nil). The body is written under a temporary name in dest's directory and
  renamed into place when it is complete, so a failed download leaves no
  partial file and does not touch an existing dest; a dest that exists and is
  not a regular file is refused. A status outside 2xx raises, and so does a
  timeout (see request), removing the temporary file. Takes request's
  options and :method (default "GET").``
  [url dest &keys opts]
  # Renaming over dest replaces whatever stands there: a device such as
  # /dev/null, a directory or a fifo is refused before anything is sent.
  (def kind (os/stat dest :mode))
  (unless (or (nil? kind) (= kind :file))
    (errorf "download: %s is not a regular file" dest))
  (def [res method t] (open-response (get opts :method "GET") url opts))
  (defer (:close (res :connection))
    (unless (<= 200 (res :status) 299)
      (errorf "download failed: %d %s: %s" (res :status) (res :message) url))
    (def tmp (string dest ".tmp-" (os/getpid) "-"
                     (string/join (map |(string/format "%02x" $) (os/cryptorand 6)))))
    (def out (os/open tmp :wce 8r666))
    (def [ok err]
      (protect
        (defer (:close out)
          (read-into res method out t))
        (when (and (windows?) (os/stat dest)) (os/rm dest))
        (os/rename tmp dest)))
    (unless ok
      (protect (os/rm tmp))
      (error err))
    res))

# --- server -----------------------------------------------------------------------

(def- http-server-keys [:max-body-size :head-timeout :body-timeout])

(defn server
  ``Starts an HTTPS server on host (default "0.0.0.0") and port (default 8443):
  every TLS connection is served by spork/http's server-handler with handler.
  opts are jsec's server options and must hold :cert and :key (PEM text or
  file paths); :max-body-size, :head-timeout and :body-timeout among them
  bound the connections as in http/server-handler (64 MiB, 60 s and 60 s by
  default; the TLS handshake counts toward the first head). Returns the
  listener; close it to stop accepting.``
  [handler &opt host port opts]
  (default host "0.0.0.0")
  (default port 8443)
  (unless (and (dictionary? opts) (opts :cert) (opts :key))
    (error "https server needs :cert and :key in its options"))
  (def http-opts (tabseq [k :in http-server-keys :when (opts k)] k (opts k)))
  (wire/server-limits http-opts)
  (def tls-opts (merge opts))
  (each k http-server-keys (put tls-opts k nil))
  (tls/server host port (fn https-connection [conn] (http/server-handler conn handler http-opts))
              tls-opts))

# Defined last: from here on get and put name the request functions.
(defmacro- method-fn [name method]
  ~(defn ,name
     ,(string "Sends a " method " request to url and returns the response; see request for the options.")
     [url &keys opts]
     (request ,method url ;(kvs opts))))

(method-fn get "GET")
(method-fn post "POST")
(method-fn put "PUT")
(method-fn patch "PATCH")
(method-fn delete "DELETE")
(method-fn head "HEAD")
