# The jsec/tls front door: TLS clients and servers over jsec/tls-stream. The
# native modules are imported here, not re-exported.

(import jsec/utils :as utils)
(import jsec/tls-stream :as tls-stream)

(defn- datagram?
  [opts]
  (and (dictionary? opts) (= true (get opts :datagram))))

(defn- no-datagram
  [& opts]
  (when (some datagram? opts)
    (error "[TLS:PARAM] DTLS (:datagram) is not available in this build")))

(defn new-context
  ``Makes a TLS context to share between connections: a server context when opts
  holds :cert and :key, else a client context. See tls-stream/new-context.``
  [&opt opts]
  (no-datagram opts)
  (tls-stream/new-context opts))

(defn connect
  ``Opens a TLS client connection to host and port (a number or string); host :unix
  connects to the Unix socket at path port. The server's certificate is verified
  against the trusted CAs and must name host (or :verify-hostname). The handshake
  happens on the first read or write. See tls-stream/connect for the options.``
  [host port &opt opts]
  (no-datagram opts)
  (tls-stream/connect host port opts))

(defn listen
  ``Opens a listening socket on host and port for accept. Options: :backlog.``
  [host port &opt opts]
  (no-datagram opts)
  (tls-stream/listen host port opts))

(defn accept
  ``Waits for one connection on listener and returns it as a server TLS stream. opts
  is a server context or server options (:cert :key ...).``
  [listener opts &opt timeout]
  (tls-stream/accept listener opts timeout))

(defn accept-loop
  ``Calls (handler stream) in a new fiber for every connection accepted on listener
  until it closes. opts is a server context or server options.``
  [listener opts handler]
  (tls-stream/accept-loop listener opts handler))

(defn wrap
  ``Starts TLS over an open stream and does the handshake at once. See
  tls-stream/wrap for the forms.``
  [stream &opt config name-or-opts opts]
  (no-datagram config name-or-opts opts)
  (tls-stream/wrap stream config name-or-opts opts))

(defn upgrade
  ``The same as wrap: upgrades a plain connection to TLS (STARTTLS).``
  [stream &opt config name-or-opts opts]
  (tls-stream/upgrade stream config name-or-opts opts))

(defn server
  ``Listens on host and port and returns the listener at once. With a handler, opts
  must hold :cert and :key, and every connection is served by (handler stream) in
  a fiber of its own until the listener closes.``
  [host port &opt handler opts]
  (no-datagram opts)
  (when handler
    (assert (and (dictionary? opts) (get opts :cert) (get opts :key))
            "tls/server: a handler needs opts with :cert and :key"))
  (def listener (tls-stream/listen host port opts))
  (when handler
    # A bad certificate or key raises here, in the caller, not in the loop's fiber.
    (try (tls-stream/new-context opts)
      ([err] (:close listener) (error err)))
    (ev/go (fn accept-loop-fiber [] (tls-stream/accept-loop listener opts handler))))
  listener)
