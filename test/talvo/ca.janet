(import ../helper :prefix "")
(import ./_osroots-stub :as stub)
(import ../../src/talvo/ca)

(def tmp (string "/tmp/talvo-ca-test-" (os/getpid)))

(defn rm-tree [p]
  (case (os/lstat p :mode)
    :directory (do (each e (os/dir p) (rm-tree (string p "/" e))) (os/rmdir p))
    nil nil
    (os/rm p)))

(defn setting-env
  ``Calls f with environment variables set, then restores them. vars is a list of
  names and values, a nil value unsetting the variable.``
  [vars f]
  (def pairs (partition 2 vars))
  (def saved (seq [[k _] :in pairs] [k (os/getenv k)]))
  (each [k v] pairs (os/setenv k v))
  (defer (each [k v] saved (os/setenv k v))
    (f)))

(def pem "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
(def roots [pem 1])

(rm-tree tmp)
(os/mkdir tmp)

(group "cache root and export path by platform"
  (each-case
    [[:windows ["LOCALAPPDATA" "C:\\Users\\u\\AppData\\Local"] "C:\\Users\\u\\AppData\\Local"]
     [:mingw ["LOCALAPPDATA" "L" "HOME" "/h"] "L"]
     [:windows ["LOCALAPPDATA" nil "HOME" "/h"] nil]
     [:macos ["HOME" "/Users/u" "XDG_CACHE_HOME" "/x"] "/Users/u/Library/Caches"]
     [:macos ["HOME" nil] nil]
     [:linux ["XDG_CACHE_HOME" "/x" "HOME" "/h"] "/x"]
     [:linux ["XDG_CACHE_HOME" "" "HOME" "/h"] ""]
     [:freebsd ["XDG_CACHE_HOME" nil "HOME" "/h"] "/h/.cache"]
     [:linux ["XDG_CACHE_HOME" nil "HOME" nil] nil]]
    (fn [[os vars want]]
      (setting-env vars
        (fn []
          (is= want (ca/cache-root os) (string/format "%q %q" os vars))
          (is= (when want (string want "/talvo/os-roots.pem")) (ca/export-path os)
               (string/format "export path %q %q" os vars))))))
  (is= "windows store" (ca/store-name :windows))
  (is= "windows store" (ca/store-name :mingw))
  (is= "keychain" (ca/store-name :macos))
  (is= "keychain" (ca/store-name :linux)))

(group "setup"
  (def a (string tmp "/a.pem"))
  (def b (string tmp "/b.pem"))
  (spit b "")
  (def missing (string tmp "/missing.pem"))
  (def paths {:windows [] :macos [missing] :default [missing b a]})
  (def cache ["XDG_CACHE_HOME" "/c" "HOME" "/h" "LOCALAPPDATA" "L"])
  (each-case
    # [os SSL_CERT_FILE description SSL_CERT_FILE afterwards]
    [[:linux nil b b]
     [:freebsd nil b b]
     [:windows nil nil nil]
     [:macos nil nil nil]
     [:linux "/nonexistent" "/nonexistent" "/nonexistent"]
     [:linux "" "" ""]
     [:linux "/c/talvo/os-roots.pem" "keychain (/c/talvo/os-roots.pem)" "/c/talvo/os-roots.pem"]
     [:windows "L/talvo/os-roots.pem" "windows store (L/talvo/os-roots.pem)" "L/talvo/os-roots.pem"]
     [:windows "/c/talvo/os-roots.pem" "/c/talvo/os-roots.pem" "/c/talvo/os-roots.pem"]]
    (fn [[os value want after]]
      (setting-env [;cache "SSL_CERT_FILE" value]
        (fn []
          (def what (string/format "%q with SSL_CERT_FILE %q" os value))
          (is= want (ca/setup paths os) what)
          (is= after (os/getenv "SSL_CERT_FILE") (string what ": SSL_CERT_FILE afterwards"))))))
  (setting-env ["SSL_CERT_FILE" nil "XDG_CACHE_HOME" nil "HOME" nil]
    (fn []
      (is= nil (ca/setup {:default [missing]} :linux) "no file of the list exists")
      (is= nil (os/getenv "SSL_CERT_FILE") "and nothing is set")
      (is= nil (ca/setup {} :linux) "no list at all"))))

(group "holds?"
  (def p (string tmp "/holds.pem"))
  (spit p pem)
  (is (ca/holds? p pem) "same bytes")
  (is (not (ca/holds? p (string/replace "AAAA" "AAAB" pem))) "one byte differs")
  (is (not (ca/holds? p (string pem "\n"))) "one byte more")
  (is (not (ca/holds? (string tmp "/nothing") pem)) "missing file")
  (is (not (ca/holds? tmp pem)) "a directory")
  (def link (string tmp "/link.pem"))
  (os/symlink p link)
  (is (not (ca/holds? link pem)) "a link to a file that holds it"))

(group "write-file"
  (def dir (string tmp "/w/talvo"))
  (def path (string dir "/os-roots.pem"))
  (def own-tmp (string path "." (os/getpid) ".tmp"))
  (def stale (string path ".1.tmp"))
  (is (ca/write-file path pem :linux) "makes the directory and its parent")
  (is= pem (string (slurp path)))
  (spit stale "stale")
  (def victim (string tmp "/victim"))
  (spit victim "mine")
  (os/symlink victim own-tmp)
  (def new-pem (string pem pem))
  (is (ca/write-file path new-pem :linux) "replaces the old file")
  (is= new-pem (string (slurp path)))
  (is= "mine" (string (slurp victim)) "a link at the temporary name is not written through")
  (is= :file (os/lstat path :mode) "the file itself, not a link")
  (is= "stale" (string (slurp stale)) "another process's temporary file is left alone")
  (is= nil (os/lstat own-tmp) "no temporary file left")
  # An empty directory at the path: a rename cannot replace it; on Windows the
  # old entry is removed first.
  (def blocked (string tmp "/blocked/os-roots.pem"))
  (os/mkdir (string tmp "/blocked"))
  (os/mkdir blocked)
  (is (not (ca/write-file blocked pem :linux)) "a rename alone does not replace a directory")
  (is= nil (os/lstat (string blocked "." (os/getpid) ".tmp")) "the temporary file is removed")
  (is (ca/write-file blocked pem :windows) "Windows removes the old entry, then renames")
  (is= pem (string (slurp blocked)))
  (spit (string tmp "/plain") "")
  (is (not (ca/write-file (string tmp "/plain/talvo/os-roots.pem") pem :linux))
      "no directory can be made"))

(group "export"
  (def root (string tmp "/e"))
  (def path (string root "/talvo/os-roots.pem"))
  (defn export-with [result &opt os vars]
    (stub/set-result result)
    (setting-env ["XDG_CACHE_HOME" root "LOCALAPPDATA" root ;(or vars [])]
      (fn [] (ca/export os))))
  (is= [nil nil] (export-with (fn [] nil)) "no store")
  (is= nil (os/stat root) "nothing made when there is no store")
  (is= [nil "windows store: no roots trusted for TLS servers"]
       (export-with (fn [] (error "windows store: no roots trusted for TLS servers")) :windows))
  (is= [nil "keychain: no cache directory to export to"]
       (export-with (fn [] roots) :linux ["XDG_CACHE_HOME" nil "HOME" nil]))
  (is= [nil "windows store: no cache directory to export to"]
       (export-with (fn [] roots) :windows ["LOCALAPPDATA" nil]))
  (is= [path nil] (export-with (fn [] roots)) "written")
  (is= pem (string (slurp path)))
  (def inode (os/stat path :inode))
  (is= [path nil] (export-with (fn [] roots)) "the same export again")
  (is= inode (os/stat path :inode) "is not rewritten")
  (def other (string/replace "AAAA" "AAAB" pem))
  (is= [path nil] (export-with (fn [] [other 1])) "a changed export")
  (is= other (string (slurp path)) "replaces the file")
  (def bad (string tmp "/plain"))
  (is= [nil (string "keychain: cannot write " bad "/talvo/os-roots.pem")]
       (export-with (fn [] roots) :linux ["XDG_CACHE_HOME" bad]) "cannot write"))

(group "from-store remembers its first outcome"
  (def root (string tmp "/f"))
  (def path (string root "/talvo/os-roots.pem"))
  (defn fresh [] (get-in (dofile "src/talvo/ca.janet") ['from-store :value]))
  (setting-env ["XDG_CACHE_HOME" root "SSL_CERT_FILE" nil]
    (fn []
      (def from-store (fresh))
      (def before (stub/call-count))
      (stub/set-result (fn [] (error "keychain: cannot read")))
      (is= "none found (keychain: cannot read)" (from-store) "a failure")
      (stub/set-result (fn [] roots))
      (is= "none found (keychain: cannot read)" (from-store) "is not retried")
      (is= 1 (- (stub/call-count) before) "one export")
      (is= nil (os/getenv "SSL_CERT_FILE") "SSL_CERT_FILE stays unset")

      (def from-store (fresh))
      (stub/set-result (fn [] nil))
      (is= nil (from-store) "no store")
      (stub/set-result (fn [] roots))
      (is= nil (from-store) "no store, remembered")
      (is= nil (os/stat root) "and nothing written")

      (def from-store (fresh))
      (def before (stub/call-count))
      (is= (string "keychain (" path ")") (from-store) "exported")
      (is= path (os/getenv "SSL_CERT_FILE") "SSL_CERT_FILE names the cache file")
      (is= (string "keychain (" path ")") (from-store) "the same again")
      (is= 1 (- (stub/call-count) before) "exported once")
      (is= (string "keychain (" path ")") (ca/setup {:default []} :linux)
           "a child sees the store, not a plain file"))))

(rm-tree tmp)
(done)
