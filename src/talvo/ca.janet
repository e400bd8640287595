# Which CA bundle TLS verifies servers against. TLS reads its roots from the file
# named by SSL_CERT_FILE when it makes a context, so all this does is set that
# variable before the first TLS context: to a value already set, to the first file
# of the platform's list, or, when something first needs trust, to a cache file
# holding the roots the operating system trusts. It also describes the choice for
# the identity line.
#
# Functions that depend on the platform take an optional os keyword (what
# `os/which` returns), so that every platform's rules can be exercised here.

(import osroots)
(import ./files)
(import ./paths)

(defn store-name
  "The name of the operating system's own certificate store."
  [&opt os]
  (if (paths/windows? os) "windows store" "keychain"))

(defn cache-root
  "The user's cache directory, or nil when there is none."
  [&opt os]
  (def os (or os (os/which)))
  (defn home-below [rel] (when-let [home (os/getenv "HOME")] (string home rel)))
  (cond
    (paths/windows? os) (os/getenv "LOCALAPPDATA")
    (= os :macos) (home-below "/Library/Caches")
    (or (os/getenv "XDG_CACHE_HOME") (home-below "/.cache"))))

(defn export-path
  "Where the operating system's roots are exported to, or nil."
  [&opt os]
  (when-let [root (cache-root os)]
    (string root "/talvo/os-roots.pem")))

(defn setup
  ``Chooses the CA file at start-up from SSL_CERT_FILE or the first existing file
  of the list that paths gives for the platform, setting SSL_CERT_FILE to the
  latter. Returns its description, or nil when there is none. Never touches the
  operating system's store.``
  [paths &opt os]
  (def os (or os (os/which)))
  (def value (os/getenv "SSL_CERT_FILE"))
  (cond
    (and value (= value (export-path os))) (string (store-name os) " (" value ")")
    value value
    (when-let [found (find os/stat (get paths os (get paths :default [])))]
      (os/setenv "SSL_CERT_FILE" found)
      found)))

(defn holds?
  ``True when path is a regular file whose whole content is pem. A link is not
  taken on trust: it gives false, so that the export replaces it with a file of
  its own.``
  [path pem]
  (def [ok content]
    (protect
      (when (= :file (os/lstat path :mode))
        (slurp path))))
  (and ok (not (nil? content)) (= (string content) (string pem))))

(defn write-file
  ``Writes pem to path through a temporary file renamed into place, making the
  directory and its parent when missing. Returns whether path now holds pem.``
  [path pem &opt os]
  (def dir (paths/dir-of path os))
  (protect (os/mkdir (paths/dir-of dir os)))
  (protect (os/mkdir dir))
  (def tmp (string path "." (os/getpid) ".tmp"))
  # The temporary name is predictable: whatever already sits there, a planted
  # link included, is removed rather than written through, and the file is then
  # created afresh and written through its own handle (failing if something
  # appeared there meanwhile).
  (protect (os/rm tmp))
  # replace-file removes the temporary file itself when a step fails.
  (protect (files/replace-file path pem :temp tmp :windows (paths/windows? os)))
  (holds? path pem))

(defn export
  ``Exports the operating system's trusted roots to the cache file. Returns
  [path nil] on success, [nil reason] on failure and [nil nil] when the operating
  system keeps no store.``
  [&opt os]
  (def [ok roots] (protect (osroots/export)))
  (def path (export-path os))
  (cond
    (not ok) [nil roots]
    (nil? roots) [nil nil]
    (nil? path) [nil (string (store-name os) ": no cache directory to export to")]
    (let [pem (first roots)]
      (if (or (holds? path pem) (write-file path pem os))
        [path nil]
        [nil (string (store-name os) ": cannot write " path)]))))

# The outcome of the one export of this process: empty until then, afterwards the
# description, or :no-store.
(def- outcome @[])

(defn from-store
  ``The operating system's roots as the CA source: exported on the first call,
  which sets SSL_CERT_FILE on success; every later call returns the same
  description (nil when the operating system keeps no store). Never raises.``
  [&opt os]
  (when (empty? outcome)
    (def [path why] (export os))
    (array/push outcome
                (cond
                  path (do
                         (os/setenv "SSL_CERT_FILE" path)
                         (string (store-name os) " (" path ")"))
                  why (string "none found (" why ")")
                  :no-store)))
  (def o (first outcome))
  (unless (= o :no-store) o))
