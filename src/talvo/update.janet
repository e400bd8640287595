# The self-updater: finds the newest signed release for this platform, checks it
# and puts it in place of the running executable (or at --output).
#
# The release host publishes, below "<base>/latest/download/", the file SHA256SUMS
# and its Ed25519 signature SHA256SUMS.sig; each release's executables live below
# "<base>/download/v<version>/". Every line of SHA256SUMS is a SHA-256 in hex, two
# spaces and a file name "talvo-<version>-<target>" (".exe" added on Windows), so
# the signed file alone says which version each file is and what it runs on.
#
# Nothing is read from SHA256SUMS before its signature has been checked against
# the configured key, and nothing replaces the destination before the download's
# checksum matches the signed one. The new file is written under a temporary name
# in the destination's directory and renamed over it, so a failure at any point
# leaves the destination as it was.

(import ./failure)
(import ./files)
(import ./paths)

# The TLS modules are looked up when the update runs, as a script's import finds
# them: after trust is set up, and spork-https as its overlay, so that every
# request carries the program's User-Agent.
(defn- tls-fn [module name]
  (module/value (require module) (symbol name)))

(def- usage
  "talvo --self-update [--check] [--force] [--output PATH] [--channel NAME] [--base URL] [--key PEM]")

(defn- fail [& parts] (error (string ;parts)))

(defn parse-args
  ``The options of --self-update as a table: :check and :force (booleans), :output,
  :channel, :base and :key (strings or nil). Options may come in any order.``
  [args]
  (def opts @{:check false :force false})
  (def valued {"--output" :output "--channel" :channel "--base" :base "--key" :key})
  (var i 0)
  (while (< i (length args))
    (def a (in args i))
    (cond
      (= a "--check") (put opts :check true)
      (= a "--force") (put opts :force true)
      (get valued a)
      (do
        (when (>= (+ i 1) (length args)) (fail a " needs a value"))
        (++ i)
        (put opts (get valued a) (in args i)))
      (fail "unknown argument " a ". Usage: " usage))
    (++ i))
  opts)

# --- versions ----------------------------------------------------------------------

(def- version-peg
  (peg/compile
    ~{:num (+ "0" (* (range "19") (any (range "09"))))
      :ident (some (+ (range "az" "AZ" "09") "-"))
      :main (* (/ (<- :num) ,scan-number) "." (/ (<- :num) ,scan-number) "."
               (/ (<- :num) ,scan-number)
               (? (* "-" (group (* (<- :ident) (any (* "." (<- :ident)))))))
               (? (* "+" (some (+ :ident "."))))
               -1)}))

(defn parse-version
  ``A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]" as a tuple of the three
  numbers and the list of pre-release identifiers (nil without one), or nil when
  the text is not a version.``
  [text]
  (when-let [m (peg/match version-peg text)]
    [(in m 0) (in m 1) (in m 2) (get m 3)]))

(defn- compare-ident [a b]
  (def na (when (peg/match ~(* (some (range "09")) -1) a) (scan-number a)))
  (def nb (when (peg/match ~(* (some (range "09")) -1) b) (scan-number b)))
  (cond
    (and na nb) (cmp na nb)
    na -1 # numeric identifiers sort before alphanumeric ones
    nb 1
    (cmp a b)))

(defn compare-versions
  ``-1, 0 or 1 as version a is older than, as new as, or newer than b, by the rules
  of semantic versioning: a pre-release is older than its release ("0.14.0-dev" <
  "0.14.0"), build metadata is ignored.``
  [a b]
  (def [a1 a2 a3 apre] (or (parse-version a) (fail "not a version: " a)))
  (def [b1 b2 b3 bpre] (or (parse-version b) (fail "not a version: " b)))
  (def c (cmp [a1 a2 a3] [b1 b2 b3]))
  (cond
    (not= c 0) c
    (and (nil? apre) (nil? bpre)) 0
    (nil? apre) 1
    (nil? bpre) -1
    (do
      (var r 0)
      (for i 0 (min (length apre) (length bpre))
        (when (= r 0) (set r (compare-ident (in apre i) (in bpre i)))))
      (if (= r 0) (cmp (length apre) (length bpre)) r))))

# --- the signed sums -------------------------------------------------------------

(def- sums-line
  (peg/compile
    ~(* (<- (repeat 64 (range "09" "af" "AF"))) (+ "  " " *") (<- (some (if-not (set "\r\n") 1)))
        (? "\r") -1)))

(defn parse-sums
  ``The lines of a SHA256SUMS text as a table from file name to lower-case hex
  digest. A line that is not "<64 hex digits>  <name>" is an error.``
  [text]
  (def sums @{})
  (each line (string/split "\n" text)
    (unless (empty? line)
      (def m (peg/match sums-line line))
      (unless m (fail "SHA256SUMS has a malformed line"))
      (put sums (in m 1) (string/ascii-lower (in m 0)))))
  sums)

(defn release-for
  ``The newest release file for target among the sums: a tuple of the version, the
  file name and its digest, or nil when no file is for that target.``
  [sums target &opt os]
  (def suffix (if (paths/windows? os) ".exe" ""))
  (def name-peg (peg/compile ~(* "talvo-" (<- (to (* "-" ,target ,suffix -1))) "-" ,target ,suffix -1)))
  (var best nil)
  (eachp [name digest] sums
    (when-let [m (peg/match name-peg name)
               version (in m 0)
               _ (parse-version version)]
      (when (or (nil? best) (= 1 (compare-versions version (in best 0))))
        (set best [version name digest]))))
  best)

# --- fetching ----------------------------------------------------------------------

# What is read before its signature is checked stays small: SHA256SUMS has a line
# per release file, its signature is 64 bytes.
(def- sums-limit 65536)
(def- sig-limit 1024)
# Pieces of the download are gathered into blocks this large before they are
# written, since every write of the new executable waits for the disk.
(def- write-block 1048576)

# A release host that stops answering ends the update instead of hanging it.
(def- timeouts [:connect-timeout 10 :handshake-timeout 10 :head-timeout 30 :body-timeout 30])

(defn- open-url [url]
  (def res (try ((tls-fn "spork-https" "open-stream") url ;timeouts)
             ([err] (fail "cannot fetch " url ": " err))))
  (def status (get res :status))
  (unless (= status 200)
    (protect (:close res))
    (fail "cannot fetch " url ": HTTP " status))
  res)

(defn- read-piece
  "The next piece of res's body (at most n bytes, into buf), or nil at its end."
  [url res n buf]
  (try (:read res n buf) ([err] (fail "cannot fetch " url ": " err))))

(defn- fetch-small
  "The body at url, which must be at most limit bytes."
  [url limit]
  (with [res (open-url url)]
    (def body @"")
    (while (and (<= (length body) limit)
                (read-piece url res (- (+ limit 1) (length body)) body)))
    (when (> (length body) limit)
      (fail "cannot fetch " url ": more than " limit " bytes"))
    (string body)))

(defn- hex [bytes]
  (string/join (map |(string/format "%02x" $) bytes)))

# --- replacing the executable -----------------------------------------------------

(defn- find-on-path [name]
  (when-let [path (os/getenv "PATH")]
    (var found nil)
    (each dir (string/split (if (paths/windows?) ";" ":") path)
      (def candidate (string (if (empty? dir) "." dir) "/" name))
      (when (and (nil? found) (= :file (os/stat candidate :mode)))
        (set found candidate)))
    found))

(defn running-executable
  "The real path of the running executable."
  []
  (def exe (dyn :executable))
  (def path
    (if (or (string/find "/" exe) (and (paths/windows?) (string/find "\\" exe)))
      exe
      (or (find-on-path exe) exe)))
  (try (os/realpath path) ([_] (fail "cannot find the running executable " exe))))

(defn install-file
  ``Writes bytes (or what a function given the open file writes) to dest: into a
  temporary file created exclusively in dest's directory with mode 0755, every
  write reaching the disk, then renamed over dest. On Windows, where a running
  executable cannot be replaced, the old file is first moved aside to dest +
  ".old". Any failure removes the temporary file and leaves dest as it was.``
  [dest content &opt os]
  (files/replace-file dest content :mode 8r755 :chmod 8r755 :sync true :aside true
                      :windows (paths/windows? os)
                      :fail (fn [stage err]
                              (case stage
                                :create (fail "cannot write to the directory of " dest ": " err)
                                # What the content function raised is its own message.
                                :content (error err)
                                (fail "cannot replace " dest ": " err)))))

(defn- download-release
  ``Streams the file at url into dest (through install-file), hashing it on the
  way; dest is replaced only when the SHA-256 matches digest. Memory stays
  bounded whatever the size of the file.``
  [url dest digest name]
  (with [res (open-url url)]
    (def ctx ((tls-fn "jsec/crypto" "digest-begin") :sha256))
    (defer (:close ctx)
      (install-file
        dest
        (fn write-release [f]
          (def piece @"")
          (def block @"")
          (while (read-piece url res 65536 (buffer/clear piece))
            (:update ctx piece)
            (buffer/push block piece)
            (when (>= (length block) write-block)
              (ev/write f block)
              (buffer/clear block)))
          (ev/write f block)
          (unless (= digest (hex (:finish ctx)))
            (fail "checksum mismatch for " name)))))))

# --- the command ------------------------------------------------------------------

(defn- read-key [path]
  (def text (try (slurp path) ([err] (fail "cannot read key " path ": " err))))
  text)

(defn- check-key [pem where]
  (def info (try ((tls-fn "jsec/crypto" "key-info") pem) ([_] nil)))
  (unless (and info (= :ed25519 (get info :type)))
    (fail where " holds no Ed25519 public key"))
  pem)

(defn- self-update [args conf]
  (def opts (parse-args args))
  (def channel
    (when-let [name (get opts :channel)]
      (or (get-in conf [:channels (keyword name)])
          (fail "unknown channel " name))))
  (def base (string/trimr (or (get opts :base) (get channel :base) (get conf :base)) "/"))
  (def key
    (if-let [path (get opts :key)]
      (check-key (read-key path) path)
      (check-key (or (get channel :key) (get conf :key)) "the configured key")))
  (def os (os/which))
  (def target (or (get-in conf [:targets os (os/arch)])
                  (fail "no release target for " os "/" (os/arch))))
  (def sums-text (fetch-small (string base "/latest/download/SHA256SUMS") sums-limit))
  (def sig (fetch-small (string base "/latest/download/SHA256SUMS.sig") sig-limit))
  (unless ((tls-fn "jsec/crypto" "verify") key sums-text sig)
    (fail "the signature of SHA256SUMS does not verify"))
  (def release (release-for (parse-sums sums-text) target))
  (unless release (fail "the latest release has no file for " target))
  (def [latest name digest] release)
  (def running (get conf :version))
  (def newer (= 1 (compare-versions latest running)))
  (cond
    (get opts :check)
    (do
      (print "running: talvo " running)
      (print "latest:  talvo " latest " (" target ")")
      (print (if newer "an update is available" "talvo is up to date")))
    (and (not newer) (not (get opts :force)))
    (print "talvo " running " is up to date (latest release " latest ")")
    (do
      (def dest (or (get opts :output) (running-executable)))
      (download-release (string base "/download/v" latest "/" name) dest digest name)
      (print "installed talvo " latest " at " dest)))
  nil)

(defn run
  ``Runs --self-update with the arguments after it and the update configuration
  record. Every error becomes a command failure of status 1 (see
  failure.janet), which main reports after "talvo --self-update: ".``
  [args conf]
  (try
    (self-update args conf)
    ([err] (failure/fail 1 err))))
