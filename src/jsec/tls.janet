# The jsec/tls front door: TLS clients and servers over jsec/tls-stream, and
# DTLS over jsec/dtls-stream for options with :datagram true. The native modules
# are imported here, not re-exported.

(import jsec/utils :as utils)
(import jsec/tls-stream :as tls-stream)
(import jsec/dtls-stream :as dtls-stream)

(defn- datagram?
  [opts]
  (and (dictionary? opts) (= true (get opts :datagram))))

(defn- strip
  "opts without :datagram, as a table."
  [opts]
  (def t (merge opts))
  (put t :datagram nil)
  t)

(defn new-context
  ``Makes a TLS context to share between connections: a server context when opts
  holds :cert and :key, else a client context. See tls-stream/new-context.``
  [&opt opts]
  (if (datagram? opts)
    (dtls-stream/new-context (strip opts))
    (tls-stream/new-context opts)))

(defn connect
  ``Opens a TLS client connection to host and port (a number or string); host :unix
  connects to the Unix socket at path port. The server's certificate is verified
  against the trusted CAs and its subjectAltName must name host (or
  :verify-hostname); the subject's common name is not taken for it. The handshake
  happens on the first read or write. See tls-stream/connect for the options. With
  :datagram true, a DTLS connection over UDP (see dtls-stream/connect).``
  [host port &opt opts]
  (if (datagram? opts)
    (dtls-stream/connect host port (strip opts))
    (tls-stream/connect host port opts)))

(defn listen
  ``Opens a listening socket on host and port for accept. Options: :backlog. With
  :datagram true, a DTLS server over UDP (see dtls-stream/listen).``
  [host port &opt opts]
  (if (datagram? opts)
    (dtls-stream/listen host port (strip opts))
    (tls-stream/listen host port opts)))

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
  tls-stream/wrap for the forms. A client that verifies the server needs a host
  name to check its certificate against (the form's, :hostname or
  :verify-hostname); without one it raises "a host name is needed to verify the
  server" (or give :verify false). When the options hold :datagram true, DTLS over
  a connected UDP stream instead (see dtls-stream/upgrade).``
  [stream &opt config name-or-opts opts]
  (def dopts (find datagram? [config name-or-opts opts]))
  (if dopts
    (let [o (strip dopts)]
      (each a [config name-or-opts]
        (cond
          (string? a) (unless (o :hostname) (put o :hostname a))
          (and (abstract? a) (not (dictionary? a))) (put o :context a)))
      (dtls-stream/upgrade stream o))
    (tls-stream/wrap stream config name-or-opts opts)))

(defn upgrade
  ``The same as wrap: upgrades a plain connection to TLS (STARTTLS).``
  [stream &opt config name-or-opts opts]
  (tls-stream/upgrade stream config name-or-opts opts))

(defn server
  ``Listens on host and port and returns the listener at once. With a handler, opts
  must hold :cert and :key, and every connection is served by (handler stream) in
  a fiber of its own until the listener closes. With :datagram true in opts, a
  DTLS server (see dtls-stream/listen), which takes no handler.``
  [host port &opt handler opts]
  (if (datagram? opts)
    (do
      (when handler
        (error "[DTLS:PARAM] a DTLS server serves through recv-from and send-to; it takes no handler"))
      (dtls-stream/listen host port (strip opts)))
    (do
      (when handler
        (assert (and (dictionary? opts) (get opts :cert) (get opts :key))
                "tls/server: a handler needs opts with :cert and :key"))
      (def listener (tls-stream/listen host port opts))
      (when handler
        # A bad certificate or key raises here, in the caller, not in the loop's fiber.
        (try (tls-stream/new-context opts)
          ([err] (:close listener) (error err)))
        (ev/go (fn accept-loop-fiber [] (tls-stream/accept-loop listener opts handler))))
      listener)))

(def address
  "The address of host and port, for a DTLS server's send-to. See dtls-stream/address."
  dtls-stream/address)

(def address-host
  "The host of a DTLS address, as IP address text."
  dtls-stream/address-host)

(def address-port
  "The port of a DTLS address."
  dtls-stream/address-port)

(def address?
  "True when x is a DTLS address."
  dtls-stream/address?)
