# Throw-away certificates for the TLS tests, made with the openssl command in a
# temporary directory, and the child processes the tests start.

(defn- sh [& args]
  (def p (os/spawn args :p {:out :pipe :err :pipe}))
  (def [out err] (ev/gather (ev/read (p :out) :all) (ev/read (p :err) :all)))
  (def status (os/proc-wait p))
  (os/proc-close p)
  (unless (zero? status)
    (errorf "%s failed: %s" (string/join args " ") (string err)))
  out)

(defn- key [dir name]
  (def path (string dir "/" name ".key"))
  (sh "openssl" "genpkey" "-algorithm" "EC" "-pkeyopt" "ec_paramgen_curve:P-256" "-out" path)
  path)

(defn- ca [dir name cn]
  (def k (key dir name))
  (def pem (string dir "/" name ".pem"))
  (sh "openssl" "req" "-x509" "-new" "-key" k "-out" pem "-days" "30" "-subj" (string "/CN=" cn)
      "-addext" "basicConstraints=critical,CA:TRUE" "-addext" "keyUsage=critical,keyCertSign,cRLSign")
  {:cert pem :key k})

(defn- leaf [dir name issuer days &opt sans]
  (def k (key dir name))
  (def csr (string dir "/" name ".csr"))
  (def pem (string dir "/" name ".pem"))
  (def ext (string dir "/" name ".ext"))
  (spit ext (string "subjectAltName=" (or sans "DNS:localhost,IP:127.0.0.1") "\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n"))
  (sh "openssl" "req" "-new" "-key" k "-out" csr "-subj" "/CN=localhost")
  (sh "openssl" "x509" "-req" "-in" csr "-CA" (issuer :cert) "-CAkey" (issuer :key)
      "-set_serial" (string (math/floor (* 1e9 (math/random)))) "-out" pem
      "-days" (string days) "-extfile" ext)
  {:cert pem :key k})

(defn make
  ``Makes a temporary directory with a CA and, below it, certificates: :server
  (localhost and 127.0.0.1), :expired, :other (from another CA), :self (self-signed)
  and :client, and :alt (for alt.test only). Returns a table of {:cert path :key path} plus :dir and :ca.``
  []
  (def dir (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-jsec-" (os/getpid) "-"
                   (math/floor (* 1e6 (math/random)))))
  (os/mkdir dir)
  (def the-ca (ca dir "ca" "Talvo Test CA"))
  (def other-ca (ca dir "other-ca" "Other Test CA"))
  (def self-key (key dir "self"))
  (def self-pem (string dir "/self.pem"))
  (sh "openssl" "req" "-x509" "-new" "-key" self-key "-out" self-pem "-days" "30"
      "-subj" "/CN=localhost" "-addext" "subjectAltName=DNS:localhost,IP:127.0.0.1")
  @{:dir dir
    :ca (the-ca :cert)
    :server (leaf dir "server" the-ca 30)
    :expired (leaf dir "expired" the-ca -1)
    :other (leaf dir "other" other-ca 30)
    :self {:cert self-pem :key self-key}
    :client (leaf dir "client" the-ca 30)
    :alt (leaf dir "alt" the-ca 30 "DNS:alt.test")})

(defn remove
  "Removes the temporary directory of make."
  [pki]
  (os/execute ["rm" "-rf" (pki :dir)] :p))

(defn free-port
  "A TCP port on 127.0.0.1 that was free a moment ago."
  []
  (def l (net/listen "127.0.0.1" 0))
  (def [_ port] (net/localname l))
  (:close l)
  port)

(defn wait-port
  "Waits (up to 10 s) until something accepts connections on 127.0.0.1:port."
  [port]
  (var ok false)
  (for i 0 200
    (def [connected conn] (protect (net/connect "127.0.0.1" port)))
    (when connected
      (:close conn)
      (set ok true)
      (break))
    (ev/sleep 0.05))
  (unless ok (errorf "nothing listens on port %d" port)))

(defn server-in
  ``Starts `openssl s_server args` in dir, with stdin/stdout/stderr piped. It runs
  under timeout(1), so that even if the test itself dies, it ends by itself.``
  [dir & args]
  (def command (string "cd '" dir "' && exec timeout 120 openssl s_server "
                       (string/join (map |(string "'" $ "'") args) " ")))
  (os/spawn ["sh" "-c" command] :p {:in :pipe :out :pipe :err :pipe}))

(defn kill
  ``Ends a child process started by server-in, whatever state it is in: timeout
  passes the TERM on to the server.``
  [p]
  (protect (os/proc-kill p true :term))
  (protect (os/proc-close p)))
