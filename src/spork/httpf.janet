# An opinionated framework over spork/http for small JSON, JDN and HTML
# services: routes with docstrings and schemas, request data decoded by content
# type, results rendered in the MIME type the route names or the client
# accepts.
#
# What a handler returns is wrapped by default-payload-wrapper before it is
# rendered: JSON shows the whole wrapper, the other renderings its :data.

(import ./ev-utils)
(import ./htmlgen)
(import ./http)
(import ./schema)
(import spork/json)

# --- rendering ---------------------------------------------------------------------

(defn- payload-of [x]
  (or (get x :data) x))

(defn- render-json [x buf]
  (json/encode x "  " "\n" buf)
  (buffer/push buf "\n"))

(defn- render-jdn [x buf]
  (buffer/format buf "%j\n" (payload-of x)))

(def- html-escapes {38 "&amp;" 60 "&lt;" 62 "&gt;"})

(defn- render-html [x buf]
  (def data (payload-of x))
  (if (dictionary? data)
    # The JSON text is data of the page, not markup: a value holding "<" must
    # not open a tag.
    (do
      (buffer/push buf "<pre><code>")
      (each c (json/encode data "  " "\n")
        (if-let [e (html-escapes c)] (buffer/push buf e) (buffer/push-byte buf c)))
      (buffer/push buf "</code></pre>"))
    (htmlgen/html data buf)))

(defn- render-text [x buf]
  (def data (payload-of x))
  (unless (bytes? data)
    (errorf "cannot render %q as plain text" data))
  (buffer/push buf data))

(def- renderers
  {"text/html" render-html
   "text/plain" render-text
   "application/json" render-json
   "application/jdn" render-jdn})

# --- reading -----------------------------------------------------------------------

(defn- read-form [body]
  (def m (peg/match http/query-string-grammar (string/trim body)))
  (unless m (error "invalid form data"))
  (first m))

(def- readers
  {"application/json" |(json/decode $ true)
   "application/jdn" parse
   "application/x-www-form-urlencoded" read-form})

(defn- base-mime
  "The MIME type of a Content-Type value, without its parameters, in lower case."
  [content-type]
  (when (bytes? content-type)
    (string/ascii-lower (string/trim (first (string/split ";" content-type))))))

(defn- accept-mime
  ``The first entry of an Accept header that is exactly one of the MIME types
  rendered; an entry with parameters is passed over.``
  [accept]
  (when accept
    (def text (if (indexed? accept) (string/join accept ",") (string accept)))
    (find |(renderers $) (map string/trim (string/split "," text)))))

# --- requests ----------------------------------------------------------------------

(defn default-payload-wrapper
  "Wraps a handler's payload with where it was made: its data and the runtime."
  [payload]
  {:data payload
   :janet-version janet/version
   :janet-build janet/build
   :os (os/which)
   :time (os/time)})

(defn- run-handler
  ``Runs f in a fiber whose environment is the request table (its prototype
  the caller's), so the handler sees the request and :data, :response-code
  and :response-headers as dynamic bindings. Returns [ok value fiber].``
  [req f]
  (table/setproto req (curenv))
  (def fib (fiber/new f :e))
  (fiber/setenv fib req)
  (def v (resume fib))
  [(not= :error (fiber/status fib)) v fib])

(defn- dispatch [server req]
  (def path (or (req :route) (req :path)))
  (def method (req :method))
  (def headers (req :headers))
  (def read-default
    (get (server :default-mime-read) path (if (= method "POST") "application/json" "text/html")))
  (def render-mime
    (or (get (server :default-mime-render) path)
        (accept-mime (get headers "accept"))
        read-default))
  (def render (get renderers render-mime render-text))
  (def handler (get (server :routes) path))
  (def response-headers @{"content-type" render-mime "server" "spork/httpf"})
  (defn respond [status content]
    {:status status :headers response-headers :body (render (default-payload-wrapper content) @"")})
  (defn refuse [err &opt fib]
    (eprint "response error: " err)
    (when fib (debug/stacktrace fib err ""))
    (respond 400 (string err)))
  (defn serve [data]
    (def validate (get (server :schemas) path))
    (def [ok v fib]
      (run-handler req (fn []
                         (setdyn :data data)
                         (setdyn :response-headers response-headers)
                         (when validate (validate data))
                         (def content (handler req data))
                         (respond (dyn :response-code 200) content))))
    (if ok v (refuse v fib)))
  (cond
    (nil? handler) (respond 404 "not found")
    (= method "GET")
    (let [raw (get (get req :query {}) "data")
          [ok data] (protect (when raw (parse raw)))]
      (if ok (serve data) (refuse data)))
    (= method "POST")
    (let [body (http/read-body req)
          reader (readers (or (base-mime (get headers "content-type")) read-default))]
      (serve (if (and body (next body)) (if reader (reader body) body) body)))
    (= method "OPTIONS")
    {:status 200
     :headers {"allow" "OPTIONS, GET, POST" "content-type" render-mime "server" "spork/httpf"}
     :body (render (default-payload-wrapper {:doc (get (server :route-docs) path "no docs found")
                                             :schema (get (server :schema-sources) path)})
                   @"")}
    (respond 405 "Method not allowed. Use GET, OPTIONS, or POST.")))

(defn- answer [server req]
  (try
    (dispatch server req)
    ([err fib]
      (def e (req :body-error))
      (cond
        # The client is gone or stalled: the connection just closes.
        (= e :gone) (propagate err fib)
        (number? e) {:status e :headers {"server" "spork/httpf"}
                     :body (get http/status-messages e)}
        (do
          (eprint "internal server error: " err)
          (debug/stacktrace fib err "")
          # What went wrong stays in the log; the client learns only that it did.
          {:status 500 :headers {"content-type" "text/plain" "server" "spork/httpf"}
           :body "internal server error"})))))

# --- server tables -------------------------------------------------------------------

(def- server-keys
  [:routes :schemas :default-mime-read :default-mime-render :schema-sources :route-docs])

(def- connection-keys [:max-body-size :head-timeout :body-timeout])

(defn server
  ``Makes a new server table: :routes, :schemas, :schema-sources and
  :route-docs, :default-mime-read and :default-mime-render (the MIME types
  each route reads and renders), all tables keyed by route path, and
  :on-connection, the function that serves one connection. With parent, each
  of those tables inherits from the parent's, and the server from the parent.

  :max-body-size, :head-timeout and :body-timeout put into the server table
  bound its connections as in http/server-handler (64 MiB, 60 s and 60 s by
  default).``
  [&opt parent]
  (def s (if parent (table/setproto @{} parent) @{}))
  (each k server-keys
    (put s k (if parent (table/setproto @{} (parent k)) @{})))
  (def handler (http/logger (http/cookies (fn httpf-dispatch [req] (answer s req)))))
  (put s :on-connection
       (fn httpf-connection [conn]
         (def opts (tabseq [k :in connection-keys :when (s k)] k (s k)))
         (http/server-handler conn handler opts)))
  s)

(defn- schema-data
  "A form of schema that renders as JSON or JDN: anything but plain data is described."
  [x]
  (case (type x)
    :array (map schema-data x)
    :tuple (tuple/slice (map schema-data x))
    :table (tabseq [[k v] :pairs x] (schema-data k) (schema-data v))
    :struct (table/to-struct (tabseq [[k v] :pairs x] (schema-data k) (schema-data v)))
    (if (or (nil? x) (boolean? x) (number? x) (string? x) (keyword? x) (symbol? x))
      x
      (describe x))))

(defn add-route
  ``Registers handler, called as (handler req data), under path, with its
  docstring and schema (nil for none; data that fails it is answered 400), and
  optionally the MIME types it reads and renders. A path that is already
  registered raises; a path ending in / is also registered without it.

  GET takes data from the JDN text of the data query parameter; POST from the
  body, decoded as its Content-Type says (JSON, JDN or a form; other types
  give the body itself). The result is rendered as the route's MIME type,
  else as the first entry of Accept that is text/html, application/json,
  application/jdn or text/plain, else as the type it reads; any other type
  renders as plain text. An error of the handler is answered 400 with its
  message; OPTIONS answers the route's docstring and schema.``
  [server path docstring schema handler &opt read-mime render-mime]
  (when (get (server :routes) path)
    (errorf "duplicate routes for %s" path))
  (put (server :route-docs) path docstring)
  (put (server :routes) path handler)
  (put (server :schemas) path (when schema ((schema/make-validator schema))))
  (put (server :schema-sources) path (when schema (schema-data schema)))
  (put (server :default-mime-read) path read-mime)
  (put (server :default-mime-render) path render-mime)
  (if (string/has-suffix? "/" path)
    (add-route server (string/slice path 0 -2) docstring schema handler read-mime render-mime)
    server))

(defn add-bindings-as-routes
  ``Makes a route of every binding of env (default the current environment)
  whose metadata has a :path string and a value, using its :schema, its
  :route-doc (else :doc), :read-mime and :render-mime.``
  [server &opt env]
  (default env (curenv))
  # Compiling a schema may add bindings to env, which must not move the walk
  # over it: the walk goes over a copy of its pairs.
  (each [k b] (pairs env)
    (when (symbol? k)
      (def path (get b :path))
      (def value (get b :value))
      (when (and value (bytes? path))
        (add-route server path (get b :route-doc (get b :doc)) (get b :schema) value
                   (get b :read-mime) (get b :render-mime)))))
  server)

(defn listen
  ``Serves server on host (default "0.0.0.0") and port (default "8000") until
  (:close server) stops it. n-workers nil accepts every connection in a fiber
  of its own; 1 serves them one after another; n serves them with n workers.
  Connections see the caller's environment. Prints where it listens to stderr
  and "server closed" at the end. Puts the listener under :server and the stop
  function under :close.``
  [server &opt host port n-workers]
  (default host "0.0.0.0")
  (default port "8000")
  (def on-connection (server :on-connection))
  (unless (curenv) (fiber/setenv (fiber/current) @{}))
  (def env (curenv))
  (defn serve [conn]
    (fiber/setenv (fiber/current) env)
    (on-connection conn))
  (eprintf "listening on %V:%V with %V workers..." host port (or n-workers "default"))
  (def listener (net/listen host port))
  (put server :server listener)
  (put server :close (fn close [&opt svr] (:close listener) svr))
  (defer (:close listener)
    (protect
      (cond
        (nil? n-workers) (net/accept-loop listener serve)
        (= 1 n-workers) (while (def c (net/accept listener)) (protect (serve c)))
        (let [conns (ev/chan n-workers)
              nurse (ev-utils/nursery)]
          (repeat n-workers
            (ev-utils/spawn-nursery nurse
              (var c nil)
              (while (set c (ev/take conns)) (protect (serve c)))))
          (protect (while (def c (net/accept listener)) (ev/give conns c)))
          (ev/chan-close conns)
          (ev-utils/join-nursery nurse)))))
  (print "server closed"))
