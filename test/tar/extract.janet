# Extracting tar archives: names, strip, replacement, links, modes and times,
# the Windows rules, and archives built to escape the destination.
(import ../helper :prefix "")
(import ./_tar :prefix "")
(import tar)

(defn extract [bytes dest &opt opts] (tar/extract (buffer bytes) dest opts))
(defn kind [path] (os/lstat path :mode))
(defn content [path] (string (slurp path)))
(defn refusal [name reason] (string "tar: refusing " (describe name) ": " reason))

(group "names and strip"
  (def d (scratch "names"))
  (def a (archive (entry "top/" "" :typeflag "5") (entry "top/a/b" "ab") (entry "./c" "c")
                  (entry "top/./x//y" "xy") (entry "./" "" :typeflag "5") (entry "single" "s")))
  (is= @["top" "top/a/b" "c" "top/x/y" "single"] (extract a (string d "/plain")) "empty and . dropped")
  (is= "ab" (content (string d "/plain/top/a/b")))
  (is= @["a/b" "x/y"] (extract a (string d "/strip/") {:strip 1}) "strip 1, and a trailing slash on dest")
  (is= "xy" (content (string d "/strip/x/y")))
  (is (nil? (os/lstat (string d "/strip/single"))) "one-component names are skipped")
  (is= @[] (extract a (string d "/strip9") {:strip 9}) "stripping everything")
  (is= :directory (kind (string d "/strip9")) "dest is made all the same")
  (each-case [-1 1.5 "1" math/inf]
    (fn [s] (raises |(extract a (string d "/bad") {:strip s}) "tar: :strip must be a non-negative integer"
                    (string/format "%q" s))))
  (is= @["a" "a"] (extract (archive (entry "a" "one") (entry "a" "two")) (string d "/twice"))
       "a name given twice is listed twice")
  (is= "two" (content (string d "/twice/a")) "and the later one wins"))

# A file named in the directory of the file before it needs no parent checked
# again, unless its last component is empty, "." or "..", or its name has a
# prefix field or any other directory part.
(group "names in the directory of the file before"
  (def d (scratch "same-dir"))
  (each-case
    [["up" (entry "d/.." "x") (refusal "d/.." "a .. component")]
     ["dot" (entry "d/." "x") (string "tar: cannot create " d "/dot/d")]
     ["slash" (entry "d/" "x" :typeflag "7") (string "tar: cannot create " d "/slash/d")]]
    (fn [[what e want]]
      (raises |(extract (archive (entry "d/a" "1") e) (string d "/" what)) want what)))
  (def dest (string d "/ok"))
  (is= @["d/a" "d/b" "d/c" "d/e/f" "d/g"]
       (extract (archive (entry "d/a" "1") (entry "b" "2" :prefix "d") (entry "d//c" "3")
                         (entry "d/e/f" "4") (entry "d/g" "5"))
                dest))
  (is= ["1" "2" "3" "4" "5"] (tuple ;(map |(content (string dest "/" $)) ["d/a" "d/b" "d/c" "d/e/f" "d/g"]))))

(group "modes and times"
  (def d (scratch "modes"))
  (def old (os/umask 8r022))
  (defer (os/umask old)
    (def a (archive (entry "dir/" "" :typeflag "5" :mode 8r2750 :mtime 1000000)
                    (entry "dir/suid" "x" :mode 8r4755 :mtime 2000000)
                    (pax [["mtime" "1500000000.9"]]) (entry "dir/rw" "y" :mode 8r666)))
    (extract a d)
    (is= [8r755 2000000] [(os/stat (string d "/dir/suid") :int-permissions) (os/stat (string d "/dir/suid") :modified)]
         "4755 less the umask; the stored mtime")
    (is= 8r644 (os/stat (string d "/dir/rw") :int-permissions) "666 less the umask")
    (is= 1500000000 (os/stat (string d "/dir/rw") :modified) "a fraction of a second is dropped")
    (is= [8r750 1000000] [(os/stat (string d "/dir") :int-permissions) (os/stat (string d "/dir") :modified)]
         "a directory gets its mode and time after its files")))

(group "replacing what is there"
  (def d (scratch "replace"))
  (def outside (string d "/outside"))
  (spit outside "keep")
  (def dest (string d "/dest"))
  (os/mkdir dest)
  (os/symlink outside (string dest "/link"))
  (spit (string dest "/shared") "old")
  (os/link (string dest "/shared") (string d "/other-name"))
  (extract (archive (entry "link" "new") (entry "shared" "fresh")) dest)
  (is= "keep" (content outside) "a link at the path is removed, never written through")
  (is= [:file "new"] [(kind (string dest "/link")) (content (string dest "/link"))])
  (is= "old" (content (string d "/other-name")) "a hard-linked file keeps its content elsewhere")
  (is= "fresh" (content (string dest "/shared")))
  (extract (archive (entry "l" "" :typeflag "2" :link "sub") (entry "l" "file")) (string d "/d2"))
  (is= :file (kind (string d "/d2/l")) "a symlink in the archive replaced by a later file")
  (os/mkdir (string d "/d3"))
  (os/mkdir (string d "/d3/taken"))
  (raises |(extract (archive (entry "taken" "x")) (string d "/d3"))
          (string "tar: cannot create " d "/d3/taken") "a file where a directory is")
  (def made (extract (archive (entry "x" "1") (entry "x/" "" :typeflag "5") (entry "x/y" "2")) (string d "/d4")))
  (is= "2" (content (string d "/d4/x/y")) "a file replaced by a directory"))

(group "links"
  (def d (scratch "links"))
  (def ok (archive (entry "a/" "" :typeflag "5") (entry "a/l" "" :typeflag "2" :link "../x")
                   (entry "f" "data") (entry "a/h" "" :typeflag "1" :link "f")
                   (entry "lib.so.1.2" "so") (entry "lib.so.1" "" :typeflag "2" :link "lib.so.1.2")
                   (entry "lib.so" "" :typeflag "2" :link "lib.so.1")
                   (entry "a/up" "" :typeflag "2" :link "../a/./l")))
  (is= @["a" "a/l" "f" "a/h" "lib.so.1.2" "lib.so.1" "lib.so" "a/up"] (extract ok (string d "/ok")))
  (is= "../x" (os/readlink (string d "/ok/a/l")) "a target kept as stored")
  (is= (os/stat (string d "/ok/f") :inode) (os/stat (string d "/ok/a/h") :inode) "a hard link")
  (is= "so" (content (string d "/ok/lib.so")) "a chain of links inside")
  (def dest (string d "/pre"))
  (os/mkdir dest)
  (spit (string dest "/there") "before")
  (extract (archive (entry "h" "" :typeflag "1" :link "there")) dest)
  (is= "before" (content (string dest "/h")) "a hard link to a file already in dest")
  (each-case
    [["../../x" (archive (entry "a/l" "" :typeflag "2" :link "../../x"))
      (refusal "a/l" "a symlink to \"../../x\", outside the directory")]
     ["via dest's own name" (archive (entry "l" "" :typeflag "2" :link "../refused/x"))
      (refusal "l" "a symlink to \"../refused/x\", outside the directory")]
     ["absolute" (archive (entry "l" "" :typeflag "2" :link "/x"))
      (refusal "l" "a symlink to \"/x\", outside the directory")]
     ["NUL in a target" (archive (pax [["linkpath" "a\0b"]]) (entry "l" "" :typeflag "2" :link "a"))
      (refusal "l" "a symlink to \"a\\0b\" with a NUL byte")]
     ["on the way" (archive (entry "l" "" :typeflag "2" :link "sub") (entry "sub/" "" :typeflag "5")
                            (entry "l/x" "through"))
      (refusal "l/x" "a symlink on the way, l")]
     ["a file on the way" (archive (entry "f" "x") (entry "f/g" "y"))
      (refusal "f/g" "a non-directory on the way, f")]
     ["hard link to a later name" (archive (entry "h" "" :typeflag "1" :link "later") (entry "later" "x"))
      (refusal "h" "a hard link to \"later\", not an extracted file")]
     ["hard link to a directory" (archive (entry "dir/" "" :typeflag "5") (entry "h" "" :typeflag "1" :link "dir"))
      (refusal "h" "a hard link to \"dir\", not an extracted file")]
     ["hard link to itself" (archive (entry "h" "x") (entry "./h" "" :typeflag "1" :link "h"))
      (refusal "./h" "a hard link to itself")]
     ["hard link out" (archive (entry "h" "" :typeflag "1" :link "../x"))
      (refusal "h" "a hard link to \"../x\" with a .. component")]
     ["hard link absolute" (archive (entry "h" "" :typeflag "1" :link "/etc/passwd"))
      (refusal "h" "a hard link to \"/etc/passwd\" with an absolute path")]
     ["NUL in a hard link's target" (archive (entry "f" "x") (pax [["linkpath" "f\0/../../x"]])
                                           (entry "h" "" :typeflag "1" :link "f"))
      (refusal "h" "a hard link to \"f\\0/../../x\" with a NUL byte")]
     ["hard link through a missing directory" (archive (entry "h" "" :typeflag "1" :link "no/f"))
      (refusal "h" "a missing directory")]
     ["hard link through a symlink" (archive (entry "s" "" :typeflag "2" :link ".") (entry "f" "x")
                                           (entry "h" "" :typeflag "1" :link "s/f"))
      (refusal "h" "a symlink on the way, s")]]
    (fn [[what a want]]
      (rm-rf (string d "/refused"))
      (raises |(extract a (string d "/refused")) want what)))
  (raises |(extract (archive (entry "f" "x")) (string d "/cut\0/more")) nil "a NUL in dest is an error")
  (is (nil? (os/lstat (string d "/cut"))) "and never a shorter path")
  (def dest (string d "/stripped"))
  (raises |(extract (archive (entry "top/f" "x") (entry "top/h" "" :typeflag "1" :link "top")) dest {:strip 1})
          (refusal "top/h" "a hard link to a stripped name"))
  (is= "x" (content (string dest "/f")) "entries before a refusal stay"))

(group "a file whose data does not all arrive leaves nothing under its name"
  (def d (scratch "cut"))
  (def whole (archive (entry "keep" "kept") (entry "dir/" "" :typeflag "5") (entry "dir/cut" (string/repeat "c" 3000))))
  # Inside the data of dir/cut, and inside its padding.
  (each-case [1600 3500]
    (fn [at]
      (def cut (buffer/slice whole 0 (+ 1024 at)))
      (def dest (string d "/fresh-" at))
      (raises |(extract cut dest) "tar: truncated archive")
      (is= @["dir" "keep"] (sorted (os/dir dest)) (string "cut at " at ": only what arrived whole"))
      (is= @[] (os/dir (string dest "/dir")) (string "cut at " at ": no file and no temporary one"))
      (def again (string d "/again-" at))
      (write-tree again {"dir/cut" "old"})
      (raises |(extract cut again) "tar: truncated archive")
      (is= "old" (content (string again "/dir/cut")) (string "cut at " at ": the file there is left as it was"))
      (is= @["cut"] (os/dir (string again "/dir")))))
  # An archive GNU tar wrote, read from a file and cut inside its second file.
  (def src (string d "/src"))
  (write-tree src {"a" "first" "b" (string/repeat "b" 100000)})
  (def tarball (string d "/gnu.tar"))
  (os/execute ["tar" "-cf" tarball "-C" src "a" "b"] :p)
  (def bytes (slurp tarball))
  (spit tarball (string/slice bytes 0 (+ 1024 50000)))
  (def dest (string d "/from-gnu"))
  (raises |(tar/extract tarball dest) "tar: truncated archive")
  (is= @["a"] (os/dir dest) "GNU tar's archive cut inside b: b is not there")
  (is= "first" (content (string dest "/a"))))

(group "devices and fifos"
  (def d (scratch "devices"))
  (each-case [["3" "char"] ["4" "block"] ["6" "fifo"]]
    (fn [[tf what]]
      (def dest (string d "/" what))
      (raises |(extract (archive (entry "first" "1") (entry "deep/er/node" "" :typeflag tf)) dest)
              (string "tar: cannot extract deep/er/node, a " what " entry"))
      (is= "1" (content (string dest "/first")) "the entries before it stay")
      (is= :directory (kind (string dest "/deep/er")) "its parents were made"))))

# Everything here must be refused with nothing outside the destination
# created, changed or removed: the destination sits in a directory with a
# bait file and a bait directory, and links into them are made ahead of time
# where an attack needs one.
(group "hostile archives"
  (def d (scratch "hostile"))
  (def bait (string d "/bait"))
  (write-tree d {"bait/file" "bait" "bait/dir/inner" "inner" "outside" "outside"})
  (def before (snapshot d))
  (def cases
    [["dot-dot" (archive (entry "../outside" "pwned")) (refusal "../outside" "a .. component")]
     ["deep dot-dot" (archive (entry "a/../../outside" "pwned")) (refusal "a/../../outside" "a .. component")]
     ["dot-dot under strip" (archive (entry "x/../../outside" "pwned"))
      (refusal "x/../../outside" "a .. component") {:strip 2}]
     ["absolute" (archive (entry (string bait "/file") "pwned")) (refusal (string bait "/file") "an absolute path")]
     ["pax path over a safe name" (archive (pax [["path" "../outside"]]) (entry "safe" "pwned"))
      (refusal "../outside" "a .. component")]
     ["GNU long name over a safe name" (archive (long-name "../../outside") (entry "safe" "pwned"))
      (refusal "../../outside" "a .. component")]
     ["NUL in a name" (archive (long-name "ok\0/../../outside") (entry "safe" "pwned"))
      (refusal "ok\0/../../outside" "a NUL byte")]
     ["NUL after a plain name" (archive (pax [["path" "x\0y"]]) (entry "safe" "pwned"))
      (refusal "x\0y" "a NUL byte")]
     ["symlink out, then through it" (archive (entry "l" "" :typeflag "2" :link "../bait") (entry "l/file" "pwned"))
      (refusal "l" "a symlink to \"../bait\", outside the directory")]
     ["symlink to dot, then up through it" (archive (entry "s" "" :typeflag "2" :link ".")
                                                  (entry "l" "" :typeflag "2" :link "s/../outside"))
      (refusal "l" "a symlink to \"s/../outside\", outside the directory")]
     ["the same, link first" (archive (entry "l" "" :typeflag "2" :link "s/../outside")
                                      (entry "s" "" :typeflag "2" :link "."))
      (refusal "l" "a symlink to \"s/../outside\", outside the directory")]
     ["a chain of ups" (archive (entry "sub/" "" :typeflag "5") (entry "a" "" :typeflag "2" :link "sub/..")
                                (entry "b" "" :typeflag "2" :link "a/../outside"))
      (refusal "b" "a symlink to \"a/../outside\", outside the directory")]
     ["nested chain" (archive (entry "d/" "" :typeflag "5") (entry "d/s" "" :typeflag "2" :link ".")
                              (entry "d/t" "" :typeflag "2" :link "s/s/../../outside"))
      (refusal "d/t" "a symlink to \"s/s/../../outside\", outside the directory")]
     ["through a link already in dest" (archive (entry "l" "" :typeflag "2" :link "pre/file"))
      (refusal "l" "a symlink to \"pre/file\", outside the directory") nil true]
     ["into a link already in dest" (archive (entry "pre/file" "pwned"))
      (refusal "pre/file" "a symlink on the way, pre") nil true]
     ["hard link to outside" (archive (entry "h" "" :typeflag "1" :link "../outside"))
      (refusal "h" "a hard link to \"../outside\" with a .. component")]
     ["hard link via a link in dest" (archive (entry "h" "" :typeflag "1" :link "pre/file"))
      (refusal "h" "a symlink on the way, pre") nil true]
     ["hard link, then write it" (archive (entry "h" "" :typeflag "1" :link "later") (entry "later" "x"))
      (refusal "h" "a hard link to \"later\", not an extracted file")]
     ["device" (archive (entry "dev" "" :typeflag "3")) "tar: cannot extract dev, a char entry"]
     ["oversize pax size" (archive (pax [["size" "1e400"]]) (entry "f" ""))
      "tar: bad pax size \"1e400\""]
     ["oversize base-256" (archive (entry "f" "" :size (buffer "\xBF" (string/repeat "\xFF" 11))))
      "tar: size field too large"]])
  (each [what a want opts pre] cases
    (def dest (string d "/dest"))
    (rm-rf dest)
    (os/mkdir dest)
    (when pre (os/symlink bait (string dest "/pre")))
    (raises |(extract a dest opts) want what)
    (rm-rf dest)
    (is= before (snapshot d) (string what ": nothing outside changed"))))

(group "Windows rules"
  (def extract-in (private 'extract-in))
  (defn win [bytes dest] (extract-in (buffer bytes) dest {} true))
  (def d (scratch "windows"))
  (each-case [["a\\b" "a backslash or colon, which Windows reads as a path"]
              ["c:x" "a backslash or colon, which Windows reads as a path"]]
    (fn [[name why]] (raises |(win (archive (entry name "x")) (string d "/w1")) (refusal name why))))
  (raises |(win (archive (entry "h" "" :typeflag "1" :link "..\\x")) (string d "/w1"))
          (refusal "h" "a hard link to \"..\\\\x\" with a backslash or colon, which Windows reads as a path"))
  (raises |(win (archive (entry "l" "" :typeflag "2" :link "t")) (string d "/w1"))
          "tar: cannot create symlink l on Windows")
  (def old (os/umask 8r077))
  (defer (os/umask old)
    (def dest (string d "/w2"))
    (win (archive (entry "dir/" "" :typeflag "5" :mode 8r700 :mtime 1000)
                  (entry "dir/f" "content" :mode 8r777 :mtime 2000)
                  (entry "dir/h" "" :typeflag "1" :link "dir/f"))
         dest)
    (is= "content" (content (string dest "/dir/h")) "a hard link is a copy")
    (is (not= (os/stat (string dest "/dir/f") :inode) (os/stat (string dest "/dir/h") :inode)))
    (is= [8r600 2000] [(os/stat (string dest "/dir/f") :int-permissions) (os/stat (string dest "/dir/f") :modified)]
         "a file's time is set, its mode is not")
    (is (not= 1000 (os/stat (string dest "/dir") :modified)) "directories keep the time of extraction"))
  (def mkdirs (private 'mkdirs))
  (mkdirs (string d "/w3/x\\y") true)
  (is= :directory (os/stat (string d "/w3/x") :mode) "on Windows a backslash separates the parents")
  (mkdirs (string d "/w4/x\\y") false)
  (is= nil (os/stat (string d "/w4/x")) "a backslash is a separator only on Windows"))

(cleanup)
(done)
