# An opinionated framework over spork/http for small JSON, JDN and HTML
# services: routes with docstrings and schemas, request data decoded by content
# type, results rendered in the MIME type the client accepts.

(import ./ev-utils)
(import ./htmlgen)
(import ./http)
(import ./schema)
(import spork/json)

(def- mimes ["text/html" "application/json" "application/jdn" "text/plain"])

# --- reading and rendering -------------------------------------------------------

(defn- base-mime
  "The MIME type of a Content-Type value, without its parameters, in lower case."
  [content-type]
  (when content-type
    (string/ascii-lower (string/trim (first (string/split ";" (string content-type)))))))

(defn- decode-data [mime body]
  (case mime
    "application/json" (json/decode body true)
    "application/jdn" (parse body)
    "application/x-www-form-urlencoded"
    (if-let [m (peg/match http/query-string-grammar body)]
      (first m)
      (error "malformed form data"))
    (errorf "cannot read data of type %s" mime)))

(defn- render [mime x]
  (case mime
    "text/html" (htmlgen/html x)
    "application/json" (json/encode x)
    "application/jdn" (string/format "%j" x)
    (if (bytes? x) x (string/format "%q" x))))

(defn- accept-mime
  "The first entry of an Accept header that is exactly one of the MIME types served."
  [accept]
  (when accept
    (def entries (string/split "," (if (indexed? accept) (string/join accept ",") accept)))
    (find |(index-of $ mimes) (map string/trim entries))))

# --- server tables ---------------------------------------------------------------

(defn- dispatch [server req]
  (def route (or (req :route) (req :path)))
  (def method (req :method))
  (def routes (server :routes))
  (def handler (get routes route))
  (def read-mime
    (or (get-in server [:route-read-mimes route])
        (if (= method "POST") (server :default-mime-read) "text/html")))
  (def render-mime
    (or (get-in server [:route-render-mimes route])
        (accept-mime (get-in req [:headers "accept"]))
        read-mime))
  (def headers @{"content-type" render-mime "server" "spork/httpf"})
  (defn reply [status x]
    {:status status :headers headers :body (render render-mime x)})
  (defn fail [status msg &opt log]
    (when log (eprint "error: " msg))
    (put headers "content-type" "text/plain")
    {:status status :headers headers :body (string msg)})
  (cond
    (nil? handler) (fail 404 (string "not found: " route))
    (= method "OPTIONS")
    (reply 200 {:doc (get-in server [:route-docs route])
                :schema (get-in server [:schema-sources route])})
    (not (index-of method ["GET" "POST"])) (fail 405 (string "method not allowed: " method))
    (let [validate (get-in server [:schemas route])
          env (table/setproto req (curenv))
          f (fiber/new
              (fn []
                (def data
                  (if (= method "POST")
                    (let [body (http/read-body req)
                          mime (or (base-mime (get-in req [:headers "content-type"])) read-mime)]
                      (if (and body (pos? (length body))) (decode-data mime (string body))))
                    (when-let [text (get-in req [:query "data"])]
                      (parse text))))
                (setdyn :data data)
                (setdyn :response-headers @{})
                (when validate (validate data))
                (handler req data))
              :e)]
      (fiber/setenv f env)
      (def result (resume f))
      (if (= :error (fiber/status f))
        (fail 400 result true)
        (let [[ok out] (protect (render render-mime result))]
          (eachp [k v] (or (env :response-headers) {}) (put headers k v))
          (if ok
            {:status (or (env :response-code) 200) :headers headers :body out}
            (fail 500 out true)))))))

(defn server
  ``Makes a new server table: :routes, :schemas, :schema-sources, :route-docs,
  :default-mime-read (JSON), :default-mime-render (JSON) and :on-connection,
  the function that serves one connection. With parent, each table inherits
  from the parent's, and the server from the parent.``
  [&opt parent]
  (defn sub [key] (if parent (table/setproto @{} (parent key)) @{}))
  (def s (if parent (table/setproto @{} parent) @{}))
  (put s :routes (sub :routes))
  (put s :schemas (sub :schemas))
  (put s :schema-sources (sub :schema-sources))
  (put s :route-docs (sub :route-docs))
  (put s :route-read-mimes (sub :route-read-mimes))
  (put s :route-render-mimes (sub :route-render-mimes))
  (unless parent
    (put s :default-mime-read "application/json")
    (put s :default-mime-render "application/json"))
  (def handler (http/cookies (http/logger (fn httpf-dispatch [req] (dispatch s req)))))
  (put s :on-connection (fn httpf-connection [conn] (http/server-handler conn handler)))
  s)

(defn add-route
  ``Registers handler, called as (handler req data), under path, with its
  docstring and schema (nil for none; data that fails it is answered 400), and
  optionally the MIME types it reads and renders. A path that is already
  registered raises; a path ending in / is also registered without it.``
  [server path docstring schema handler &opt read-mime render-mime]
  (when (has-key? (server :routes) path)
    (errorf "duplicate route %s" path))
  (put (server :routes) path handler)
  (put (server :route-docs) path docstring)
  (when schema
    (put (server :schemas) path ((schema/make-validator schema)))
    (put (server :schema-sources) path schema))
  (when read-mime (put (server :route-read-mimes) path read-mime))
  (when render-mime (put (server :route-render-mimes) path render-mime))
  (when (and (> (length path) 1) (string/has-suffix? "/" path))
    (def bare (string/slice path 0 -2))
    (unless (has-key? (server :routes) bare)
      (add-route server bare docstring schema handler read-mime render-mime)))
  server)

(defn add-bindings-as-routes
  ``Makes a route of every binding of env (default the current environment)
  whose metadata has a :path string, using its :schema, its :route-doc (else
  :doc), :read-mime and :render-mime.``
  [server &opt env]
  (default env (curenv))
  (eachp [k b] env
    (when (and (symbol? k) (table? b) (bytes? (get b :path)))
      (add-route server (get b :path) (or (get b :route-doc) (get b :doc)) (get b :schema)
                 (get b :value) (get b :read-mime) (get b :render-mime))))
  server)

(defn default-payload-wrapper
  "Wraps a handler's payload with where it was made: its data and the runtime."
  [payload]
  {:data payload
   :janet-version janet/version
   :janet-build janet/build
   :os (os/which)
   :time (os/time)})

(defn listen
  ``Serves server on host (default "0.0.0.0") and port (default "8000") until
  (:close server) or ((server :close)) stops it. n-workers nil accepts every
  connection in a fiber of its own; 1 serves them one after another; n serves
  them with n workers. Prints where it listens, and "server closed" at the end,
  to stderr. Puts the listener under :server and the stop function under
  :close.``
  [server &opt host port n-workers]
  (default host "0.0.0.0")
  (default port "8000")
  (def listener (net/listen host port))
  (def on-connection (server :on-connection))
  (put server :server listener)
  (put server :close (fn close-server [&] (:close listener)))
  (eprintf "listening on %s:%v" host port)
  (protect
    (cond
      (nil? n-workers) (net/accept-loop listener on-connection)
      (= 1 n-workers) (forever (on-connection (net/accept listener)))
      (let [conns (ev/chan n-workers)
            nurse (ev-utils/nursery)]
        (repeat n-workers
          (ev-utils/spawn-nursery nurse
            (var c nil)
            (while (set c (ev/take conns)) (protect (on-connection c)))))
        (protect (forever (ev/give conns (net/accept listener))))
        (ev/chan-close conns)
        (ev-utils/join-nursery nurse))))
  (eprint "server closed")
  server)
