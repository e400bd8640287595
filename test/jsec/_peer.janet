# Shared by the jsec tests: a scratch directory and the openssl command as the peer.
(import ../helper :prefix "")

(def- root
  (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-jsec-"
          (string/join (map |(string/format "%02x" $) (os/cryptorand 8)))))
(os/mkdir root)

(defn path
  "A path inside the scratch directory."
  [name]
  (string root "/" name))

(defn put-file
  "Writes bytes to a file of the scratch directory and returns its path."
  [name bytes]
  (def p (path name))
  (spit p bytes)
  p)

(defn cleanup
  "Removes the scratch directory and everything in it."
  []
  (os/execute ["rm" "-rf" root] :p))

(defn openssl
  "Runs the openssl command; returns {:status :out :err}."
  [& args]
  (run nil :argv ["openssl" ;args] :path-search true))

(defn openssl!
  "Runs the openssl command and returns its standard output; raises when it fails."
  [& args]
  (def r (openssl ;args))
  (unless (zero? (r :status))
    (error (string "openssl " (string/join args " ") " failed: " (r :err))))
  (r :out))

(defn hex
  "Bytes as lower-case hex."
  [bytes]
  (string/join (map |(string/format "%02x" $) bytes)))
