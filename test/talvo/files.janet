(import ../helper :prefix "")
(import ../../src/talvo/files)

(def tmp (string (os/getenv "TMPDIR" "/tmp") "/talvo-files-test-" (os/getpid)))

(defn rm-tree [p]
  (case (os/lstat p :mode)
    :directory (do (each e (os/dir p) (rm-tree (string p "/" e))) (os/rmdir p))
    nil nil
    (os/rm p)))

(defn entries [dir] (sort (os/dir dir)))

(rm-tree tmp)
(os/mkdir tmp)

(group "temporary names"
  (def peg ~(* ,(string tmp "/.x.pem.") (16 (range "09" "af")) ".tmp" -1))
  (def a (files/temp-name (string tmp "/x.pem")))
  (is (peg/match peg a) a)
  (is (not= a (files/temp-name (string tmp "/x.pem"))) "fresh each time")
  (each-case [["x" ~(* ".x." (16 :h) ".tmp" -1) :linux]
              ["/x" ~(* "/.x." (16 :h) ".tmp" -1) :linux]
              ["a/b/c" ~(* "a/b/.c." (16 :h) ".tmp" -1) :linux]
              ["a\\b" ~(* ".a\\b." (16 :h) ".tmp" -1) :linux]
              ["D:\\dir\\c" ~(* "D:\\dir/.c." (16 :h) ".tmp" -1) :windows]]
    (fn [[path want os]]
      (def got (files/temp-name path os))
      (is (peg/match want got) (string path " on " os ": " got)))))

(group "the new content replaces the old in one rename"
  (def path (string tmp "/one"))
  (spit path "old")
  (files/replace-file path "new")
  (is= "new" (string (slurp path)))
  (files/replace-file path (fn [f] (ev/write f "a") (ev/write f "b")) :sync true)
  (is= "ab" (string (slurp path)) "a writer function writes through the open file")
  (files/replace-file path "x" :mode 8r600 :chmod 8r751)
  (is= "rwxr-x--x" (os/stat path :permissions) ":chmod sets the mode exactly")
  (is= @["one"] (entries tmp) "no temporary file left"))

(group "a failure leaves the target as it was and no temporary file"
  (def path (string tmp "/two"))
  (spit path "kept")
  (raises |(files/replace-file path (fn [f] (ev/write f "partial") (error "writer failed")))
          "writer failed")
  (is= "kept" (string (slurp path)))
  (def stages @[])
  (raises |(files/replace-file path "x" :fail (fn [stage err] (array/push stages stage)
                                                 (error (string "mine: " err)))
                               :chmod -1)
          ~(* "mine: "))
  (is= @[:write] stages "a failure after the create is the :write stage")
  (raises |(files/replace-file path (fn [f] (error "own")) :fail (fn [stage err] (error stage)))
          ":content" "the content function's own error is the :content stage")
  (is= "kept" (string (slurp path)))
  (raises |(files/replace-file (string tmp "/no/such/dir/f") "x"
                               :fail (fn [stage err] (error stage)))
          ":create")
  (is= @["one" "two"] (entries tmp) "no temporary file left"))

(group "nothing at the temporary name is opened or followed"
  (def path (string tmp "/three"))
  (def victim (string tmp "/victim"))
  (spit victim "mine")
  (def planted (string tmp "/planted.tmp"))
  (os/symlink victim planted)
  (raises |(files/replace-file path "evil" :temp planted))
  (is= "mine" (string (slurp victim)) "a link is not written through")
  (is= nil (os/lstat path) "the target is not made")
  (os/rm planted)
  (os/rm victim))

(group "Windows: the old file is removed first, or moved aside"
  (def path (string tmp "/exe"))
  (spit path "v1")
  (files/replace-file path "v2" :windows true :aside true)
  (is= "v2" (string (slurp path)))
  (is= "v1" (string (slurp (string path ".old"))) "the old file moved aside")
  (files/replace-file path "v3" :windows true :aside true)
  (is= "v2" (string (slurp (string path ".old"))) "an older .old is replaced")
  # A directory at the target: a rename does not replace it, but on Windows the
  # old entry is removed first.
  (def blocked (string tmp "/blocked"))
  (os/mkdir blocked)
  (raises |(files/replace-file blocked "x" :windows false))
  (files/replace-file blocked "x" :windows true)
  (is= "x" (string (slurp blocked))))

(rm-tree tmp)
(done)
