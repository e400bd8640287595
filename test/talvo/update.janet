# --self-update against a release host on 127.0.0.1 (Python's http.server over
# TLS), with a throw-away CA and throw-away Ed25519 keys made here with openssl.
(import ../helper :prefix "")

(def config (parse (slurp "src/talvo/talvo.jdn")))
(def running-version (config :version))
(def tmp (string "/tmp/talvo-update-test-" (os/getpid)))
(os/mkdir tmp)

(defn sh [& argv]
  (def r (run argv :argv argv :path-search true))
  (unless (zero? (r :status))
    (error (string/format "%j failed: %s" argv (r :err))))
  r)

(defn path [& parts] (string tmp "/" ;parts))

# --- keys and certificates -----------------------------------------------------------

(defn make-ca [name]
  (sh "openssl" "req" "-x509" "-newkey" "ec" "-pkeyopt" "ec_paramgen_curve:P-256" "-nodes"
      "-keyout" (path name "-key.pem") "-out" (path name ".pem") "-days" "2"
      "-subj" (string "/CN=" name)))

(make-ca "ca")
(make-ca "other-ca")
(spit (path "server.ext") "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
(sh "openssl" "req" "-newkey" "ec" "-pkeyopt" "ec_paramgen_curve:P-256" "-nodes"
    "-keyout" (path "server-key.pem") "-out" (path "server.csr") "-subj" "/CN=127.0.0.1")
(sh "openssl" "x509" "-req" "-in" (path "server.csr") "-CA" (path "ca.pem") "-CAkey"
    (path "ca-key.pem") "-CAcreateserial" "-out" (path "server.pem") "-days" "2"
    "-extfile" (path "server.ext"))

(each k ["release" "stranger"]
  (sh "openssl" "genpkey" "-algorithm" "ed25519" "-out" (path k "-private.pem"))
  (sh "openssl" "pkey" "-in" (path k "-private.pem") "-pubout" "-out" (path k ".pub")))
(sh "openssl" "genpkey" "-algorithm" "rsa" "-pkeyopt" "rsa_keygen_bits:1024"
    "-out" (path "rsa-private.pem"))
(sh "openssl" "pkey" "-in" (path "rsa-private.pem") "-pubout" "-out" (path "rsa.pub"))
(spit (path "garbage.pub") "not a key\n")

(defn sign [key-name file sig]
  (sh "openssl" "pkeyutl" "-sign" "-rawin" "-inkey" (path key-name "-private.pem")
      "-in" file "-out" sig))

# --- releases ---------------------------------------------------------------------

(def target (get-in config [:update :targets (os/which) (os/arch)]))
(def new-exe "#!/bin/sh\necho new talvo\n")

(defn sha256 [file]
  (first (string/split " " ((sh "sha256sum" file) :out))))

(defn release
  ``Publishes a scenario below the host's root: version's file for file-target with
  the given bytes, SHA256SUMS signed by signer. Options change one thing each.``
  [scenario version &named bytes file-target signer sign-other behaviour no-sums]
  (def root (path "host/" scenario))
  (def name (string "talvo-" version "-" (or file-target target)))
  (def dir (string root "/download/v" version))
  (sh "mkdir" "-p" dir (string root "/latest/download"))
  (spit (string dir "/" name) (or bytes new-exe))
  (def sums (string root "/latest/download/SHA256SUMS"))
  (def digest (sha256 (string dir "/" name)))
  (spit sums (string digest "  " name "\n"
                     "0000000000000000000000000000000000000000000000000000000000000000"
                     "  talvo-0.1.0-" (or file-target target) "\n"))
  (def signed (if sign-other (path "other-bytes") sums))
  (when sign-other (spit signed "something else\n"))
  (sign (or signer "release") signed (string sums ".sig"))
  (when no-sums (os/rm sums))
  (when behaviour
    (spit (string root "/_behaviour.json")
          (string "{" (string/join (seq [[p b] :pairs behaviour] (string/format "%j: %s" p b)) ",")
                  "}"))))

(release "newer" "0.15.0")
(release "same" running-version)
(release "older" "0.13.2")
(release "dev-to-release" (string/replace "-dev" "" running-version))
(release "bad-sig" "0.15.0")
(spit (path "host/bad-sig/latest/download/SHA256SUMS.sig") (string/repeat "x" 64))
(release "other-key" "0.15.0" :signer "stranger")
(release "other-bytes" "0.15.0" :sign-other true)
(release "mismatch" "0.15.0")
(spit (path "host/mismatch/download/v0.15.0/talvo-0.15.0-" target) "tampered\n")
(release "truncated" "0.15.0"
         :behaviour {(string "/truncated/download/v0.15.0/talvo-0.15.0-" target) "{\"truncate\": 5}"})
(release "no-target" "0.15.0" :file-target "plan9-mips")
(release "missing" "0.15.0" :no-sums true)
(release "endless-sums" "0.15.0"
         :behaviour {"/endless-sums/latest/download/SHA256SUMS" "{\"endless\": true}"})
(release "endless-sig" "0.15.0"
         :behaviour {"/endless-sig/latest/download/SHA256SUMS.sig" "{\"endless\": true}"})
(release "error500" "0.15.0"
         :behaviour {"/error500/latest/download/SHA256SUMS" "{\"status\": 500}"})

# --- the host ---------------------------------------------------------------------

(def host-log (path "host.log"))
(def host
  (os/spawn ["python3" "test/talvo/fixtures/release-host.py" (path "host") (path "server.pem")
             (path "server-key.pem") host-log]
            :p {:in :pipe :out :pipe}))
(def port (string/trim (string (ev/read (host :out) 16))))

(defn base [scenario] (string "https://127.0.0.1:" port "/" scenario))

# A fresh copy of talvo for each case, so that replacing it is visible.
(def talvo-bytes (string (slurp (executable))))
(var copies 0)
(defn fresh-copy []
  (++ copies)
  (def dir (path "bin" copies))
  (sh "mkdir" "-p" dir)
  (def exe (string dir "/talvo"))
  (spit exe talvo-bytes)
  (os/chmod exe 8r755)
  exe)

(defn update [exe & args]
  (run ["--self-update" ;args] :argv [exe "--self-update" ;args]
       :env {"SSL_CERT_FILE" (path "ca.pem")}))

(defn dir-entries [file] (sorted (os/dir (string/slice file 0 (- (length file) 6)))))

(defer (do (:close (host :in)) (os/proc-wait host) (os/proc-close host) (sh "rm" "-rf" tmp))

  (group "a newer release replaces the executable byte for byte"
    (def exe (fresh-copy))
    (def r (update exe "--base" (base "newer") "--key" (path "release.pub")))
    (is= 0 (r :status) (r :err))
    (is= new-exe (string (slurp exe)) "new bytes")
    (is= 8r755 (os/stat exe :int-permissions) "mode kept")
    (is= @["talvo"] (dir-entries exe) "no temporary file left"))

  (group "a pre-release is older than its release"
    (def exe (fresh-copy))
    (def r (update exe "--base" (base "dev-to-release") "--key" (path "release.pub")))
    (is= 0 (r :status) (r :err))
    (is= new-exe (string (slurp exe))))

  (group "--output writes elsewhere and leaves the running one alone"
    (def exe (fresh-copy))
    (def out (path "out-talvo"))
    (def r (update exe "--output" out "--key" (path "release.pub") "--base" (base "newer")))
    (is= 0 (r :status) (r :err))
    (is= new-exe (string (slurp out)))
    (is= 8r755 (os/stat out :int-permissions))
    (is (= talvo-bytes (string (slurp exe))) "running executable unchanged"))

  (group "--check reports and changes nothing"
    (def exe (fresh-copy))
    (def r (update exe "--check" "--base" (base "newer") "--key" (path "release.pub")))
    (is= 0 (r :status) (r :err))
    (is (string/find running-version (r :out)) "running version shown")
    (is (string/find "0.15.0" (r :out)) "latest version shown")
    (is (= talvo-bytes (string (slurp exe))) "unchanged"))

  (group "the same or an older version changes nothing unless --force"
    (each scenario ["same" "older"]
      (def exe (fresh-copy))
      (def r (update exe "--base" (base scenario) "--key" (path "release.pub")))
      (is= 0 (r :status) (string scenario ": " (r :err)))
      (is (= talvo-bytes (string (slurp exe))) (string scenario ": unchanged")))
    (def exe (fresh-copy))
    (def r (update exe "--force" "--base" (base "same") "--key" (path "release.pub")))
    (is= 0 (r :status) (r :err))
    (is= new-exe (string (slurp exe)) "--force installs"))

  (group "failures leave the destination as it was"
    (each-case
      # [what scenario extra arguments environment]
      [["a bad signature" "bad-sig" [] nil]
       ["a signature by another key" "other-key" [] nil]
       ["a signature over other bytes" "other-bytes" [] nil]
       ["a checksum mismatch" "mismatch" [] nil]
       ["a truncated download" "truncated" [] nil]
       ["a release without this target" "no-target" [] nil]
       ["HTTP 404" "missing" [] nil]
       ["HTTP 500" "error500" [] nil]
       ["an endless SHA256SUMS" "endless-sums" [] nil]
       ["an endless signature" "endless-sig" [] nil]
       ["an untrusted server" "newer" [] {"SSL_CERT_FILE" (path "other-ca.pem")}]
       ["a destination that cannot be written" "newer" ["--output" "/proc/talvo-update-test"] nil]
       ["an RSA key" "newer" ["--key" (path "rsa.pub")] nil]
       ["a key file without a key" "newer" ["--key" (path "garbage.pub")] nil]
       ["a missing key file" "newer" ["--key" (path "no-such.pub")] nil]]
      (fn [[what scenario extra env]]
        (def exe (fresh-copy))
        (def args ["--self-update" "--base" (base scenario) "--key" (path "release.pub") ;extra])
        (def r (run args :argv [exe ;args]
                    :env (merge {"SSL_CERT_FILE" (path "ca.pem")} (or env {}))))
        (is= 1 (r :status) (string what ": status"))
        (is (string/has-prefix? "talvo --self-update: " (r :err)) (string what ": " (r :err)))
        (is= 1 (length (string/find-all "\n" (r :err))) (string what ": one line"))
        (is (= talvo-bytes (string (slurp exe))) (string what ": unchanged"))
        (is= @["talvo"] (dir-entries exe) (string what ": no temporary file")))))

  (group "what is read before the signature is checked is bounded"
    (each-case [["endless-sums" "SHA256SUMS" 65536] ["endless-sig" "SHA256SUMS.sig" 1024]]
      (fn [[scenario file limit]]
        (def r (update (fresh-copy) "--check" "--base" (base scenario) "--key" (path "release.pub")))
        (is= (string "talvo --self-update: cannot fetch " (base scenario) "/latest/download/" file
                     ": more than " limit " bytes\n")
             (r :err) scenario))))

  (group "a host that stops answering ends the update"
    # It accepts the connection and says nothing: the TLS handshake never ends.
    (def held @[])
    (def silent (net/server "127.0.0.1" 0 (fn [conn] (array/push held conn))))
    (def [_ silent-port] (net/localname silent))
    (def t0 (os/clock :monotonic))
    (def r (update (fresh-copy) "--check" "--base" (string "https://127.0.0.1:" silent-port "/x")
                   "--key" (path "release.pub")))
    (def took (- (os/clock :monotonic) t0))
    (is= 1 (r :status))
    (is (string/find "timed out after 10" (r :err)) (r :err))
    (is (< took 25) (string "ended after " took " s"))
    (each c held (:close c))
    (:close silent))

  (group "usage errors"
    (def exe (fresh-copy))
    (each-case
      [[["--bogus"] (string "talvo --self-update: unknown argument --bogus. Usage: talvo --self-update"
                            " [--check] [--force] [--output PATH] [--channel NAME] [--base URL]"
                            " [--key PEM]\n")]
       [["--output"] "talvo --self-update: --output needs a value\n"]
       [["--check" "--base"] "talvo --self-update: --base needs a value\n"]]
      (fn [[args err]]
        (def r (update exe ;args))
        (is= 1 (r :status) (string/join args " "))
        (is= err (r :err) (string/join args " ")))))

  (group "every request carries the User-Agent"
    (def lines (filter |(not (empty? $)) (string/split "\n" (slurp host-log))))
    (is (> (length lines) 10) "the host was asked")
    (each line lines
      (is (string/has-suffix? (string " talvo/" running-version) line) line))))

(done)
