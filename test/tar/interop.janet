# Archives exchanged with GNU tar, both ways: what talvo writes, GNU tar lists
# and extracts to the same tree; what GNU tar writes in its ustar, pax and GNU
# formats, talvo lists and extracts to the tree that GNU tar itself makes.
(import ../helper :prefix "")
(import ./_tar :prefix "")
(import tar)

(defn gnu [& args]
  (def r (run [] :argv ["tar" ;args] :path-search true))
  (unless (zero? (r :status)) (error (string "tar " (string/join args " ") ": " (r :err))))
  (r :out))

(defn lines [text] (tuple ;(filter |(not (empty? $)) (string/split "\n" text))))

# GNU tar sets a link's own time and talvo does not: leave link times out.
(defn comparable [snap]
  (tabseq [[k [kind mode mtime what]] :pairs snap]
    k [kind mode (unless (= kind :link) mtime) what]))

(def root (scratch "interop"))
(def src (string root "/src"))
(def deep (string (string/repeat "d" 60) "/" (string/repeat "e" 70)))
(def long-file (string/repeat "f" 120))
(def spec
  {"tree/empty.txt" ""
   "tree/one" "1"
   "tree/block" (string/repeat "b" 512)
   "tree/block-and-one" (string/repeat "c" 513)
   "tree/big.bin" (string/repeat "0123456789abcdef" 20000)
   "tree/empty-dir" :dir
   (string "tree/" deep "/" long-file) "in a long directory"
   (string "tree/" long-file) "a long name on its own"
   "tree/link" [:link "one"]
   "tree/long-link" [:link (string deep "/" long-file)]
   "tree/sub/x.txt" "x"})
(defn make-tree [dir old]
  (write-tree dir spec)
  (os/chmod (string dir "/tree/one") 8r755)
  (os/touch (string dir "/tree/sub/x.txt") 0 (if old -31536000 1500000000))
  (each d ["tree/sub" "tree/empty-dir" "tree"]
    (os/touch (string dir "/" d) 1600000000 1600000000)))
(make-tree src true)
# GNU tar's own format writes a time before 1970 as a negative base-256
# number, which the reader refuses: its trees keep to later times.
(def modern (string root "/modern"))
(make-tree modern false)
(def want (comparable (snapshot src)))

(def old-umask (os/umask 8r022))

(group "GNU tar reads talvo's archives"
  (each-case [["plain" "ours.tar"] ["gzipped" "ours.tgz"]]
    (fn [[what name]]
      (def path (string root "/" name))
      (tar/create path ["tree"] {:dir src})
      (is= (names (tar/list path)) (lines (gnu "-tf" path)) (string what ": the same names"))
      (def out (scratch "gnu-out"))
      (gnu "-xf" path "-C" out)
      (is= want (comparable (snapshot out)) (string what ": the same tree"))
      (def verbose (gnu "-tvf" path))
      (is (string/find "1969-01-01" verbose) (string what ": a time before 1970")))))

(group "talvo reads GNU tar's archives"
  (def short-src (scratch "short"))
  (write-tree short-src {"tree/a" "a" "tree/sub/b" (string/repeat "b" 3000) "tree/l" [:link "a"]
                         "tree/empty/" :dir})
  (each-case [["ustar" "ustar" short-src] ["pax" "pax" src] ["gnu" "gnu" modern] ["gnu gzipped" "gnu" modern :gz]
              ["pax gzipped" "pax" src :gz]]
    (fn [[what format from gz]]
      (def path (string root "/gnu-" format (if gz ".tgz" ".tar")))
      (gnu (string "--format=" format) (if gz "-czf" "-cf") path "-C" from "tree")
      (is= (lines (gnu "-tf" path)) (names (tar/list path)) (string what ": the same names"))
      (def theirs (scratch "theirs"))
      (gnu "-xf" path "-C" theirs "--no-same-owner" "--no-same-permissions")
      (def ours (scratch "ours"))
      (tar/extract path ours)
      (is= (comparable (snapshot theirs)) (comparable (snapshot ours)) (string what ": the same tree"))))
  (def big (tar/list (string root "/gnu-pax.tar")))
  (is (some |(= ($ :name) (string "tree/" long-file)) big) "a pax path record"))

(os/umask old-umask)
(cleanup)
(done)
