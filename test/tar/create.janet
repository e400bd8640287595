# Creating tar archives: the header bytes, long names and pax records, the
# walk order, destinations and gzip, and the errors.
(import ../helper :prefix "")
(import ./_tar :prefix "")
(import tar)
(import gzip)

(defn create [paths &opt opts] (tar/create @"" paths opts))
(defn blocks [archive] (seq [i :range [0 (length archive) 512]] (string/slice archive i (+ i 512))))
(defn text [block offset width]
  (def s (string/slice block offset (+ offset width)))
  (string/slice s 0 (or (string/find "\0" s) (length s))))

(def d (scratch "create"))
(write-tree d {"t/a/x" "x" "t/a.txt" "a" "t/B" "upper" "t/empty/" :dir "t/l" [:link "a.txt"]})
(os/mkdir (string d "/t/empty"))
(each p ["t/a/x" "t/a.txt" "t/B" "t/a" "t/empty" "t"] (os/touch (string d "/" p) 1600000000 1600000000))

(group "header bytes"
  (def a (create ["t/a.txt"] {:dir d}))
  (is= 2048 (length a) "one header, one data block, two end blocks")
  (def h (first (blocks a)))
  (is= "t/a.txt" (text h 0 100))
  (is= ["0000644\0" "0000000\0" "0000000\0" "00000000001\0" "13727410000\0"]
       (tuple ;(map |(string/slice h $ (+ $ (get {100 8 108 8 116 8} $ 12))) [100 108 116 124 136]))
       "octal fields, all digits and a NUL")
  (var sum 256)
  (eachp [i b] h (unless (and (>= i 148) (< i 156)) (+= sum b)))
  (is= (string (string/format "%06o" sum) "\0 ") (string/slice h 148 156) "the checksum")
  (is= ["0" "ustar\0" "00" "" ""] [(string/slice h 156 157) (string/slice h 257 263) (string/slice h 263 265)
                                   (text h 265 32) (text h 297 32)])
  (is= (string/repeat "\0" 1024) (string/slice a 1024) "exactly two end blocks")
  (is= (string/repeat "\0" 1024) (string (create [])) "no paths")
  (is= (string/repeat "\0" 1024) (string (gzip/decompress (tar/create @"" [] {:gzip true})))
       "no paths, gzipped")
  (def l (tar/list (create ["t"] {:dir d})))
  (is= ["t/" "t/B" "t/a/" "t/a/x" "t/a.txt" "t/empty/" "t/l"] (names l)
       "depth first, sorted bytewise: upper case first, a/ and its contents before a.txt")
  (is= [[:dir 0 0 "" ""] [:symlink 0 0 "" ""]]
       (tuple ;(map |[($ :type) ($ :uid) ($ :gid) ($ :uname) ($ :gname)] [(l 0) (l 6)])))
  (is= "a.txt" ((l 6) :link))
  (is= (create ["t"] {:dir d}) (create ["t"] {:dir d}) "the same tree gives the same bytes")
  (is= (tar/create @"" ["t"] {:dir d :gzip true}) (tar/create @"" ["t"] {:dir d :gzip true})
       "gzipped too"))

(group "long names and pax records"
  (def header (private 'header))
  (defn entry-of [name &opt link size mtime]
    (blocks (header name 48 (or size 0) 8r644 (or mtime 0) (or link ""))))
  (def n100 (string/repeat "n" 100))
  (def [b] (entry-of n100))
  (is= n100 (string/slice b 0 100) "100 bytes fill the name field without a NUL")
  (def split (string (string/repeat "p" 60) "/" (string/repeat "q" 40) "/" (string/repeat "r" 50)))
  (def blks (entry-of split))
  (is= 1 (length blks) "a name that splits needs no pax header")
  (is= [(string/repeat "r" 50) (string (string/repeat "p" 60) "/" (string/repeat "q" 40))]
       [(text (blks 0) 0 100) (text (blks 0) 345 155)] "split at the rightmost slash that fits")
  (def dir100 (string (string/repeat "d" 99) "/"))
  (def l (tar/list (buffer (header dir100 53 0 8r755 0 "") end)))
  (is= dir100 ((first l) :name) "a directory's slash counts against the limit")
  (def n101 (string/repeat "z" 101))
  (def [x data own] (entry-of n101))
  (is= "x" (string/slice x 156 157))
  (is= "PaxHeaders/" (string/slice x 0 11))
  (is= (string/repeat "z" 89) (text x 11 89) "the last 89 bytes of the name part")
  (is= ["0000644\0" "00000000157\0"] [(string/slice x 100 108) (string/slice x 124 136)])
  (is= (string "111 path=" n101 "\n") (text data 0 512) "a record whose length counts its own digits")
  (is= (string/repeat "z" 100) (string/slice own 0 100) "the entry's block keeps the first 100 bytes")
  (def link101 (string/repeat "t" 101))
  (def [x data own] (entry-of "l" link101))
  (is= (string "115 linkpath=" link101 "\n") (text data 0 512))
  (is= (string/repeat "t" 100) (string/slice own 157 257))
  (def [x data own] (entry-of "big" "" 8589934592 1600000000))
  (is= "19 size=8589934592\n" (text data 0 512) "a size past 11 octal digits")
  (is= ["00000000000\0" "13727410000\0"] [(string/slice own 124 136) (string/slice own 136 148)])
  (is= "13727410000\0" (string/slice x 136 148) "the pax block carries the mtime when it fits")
  (def [x data own] (entry-of "old" "" 0 -86400.5))
  (is= "16 mtime=-86401\n" (text data 0 512) "an mtime before 1970, rounded down")
  (is= ["00000000000\0" "00000000000\0"] [(string/slice x 136 148) (string/slice own 136 148)])
  (def record (private 'pax-record))
  (is= ["9 a=bcde\n" "11 a=bcdef\n" "99 a=" "101 a="]
       [(record "a" "bcde") (record "a" "bcdef") (string/slice (record "a" (string/repeat "v" 93)) 0 5)
        (string/slice (record "a" (string/repeat "v" 94)) 0 6)]
       "lengths across a change in their digit count")
  # Through the file system: a name of 150 bytes with no slash, and a file
  # from before 1970.
  (def long (string/repeat "w" 150))
  (def t2 (scratch "long"))
  (spit (string t2 "/" long) (string/repeat "L" 150))
  (spit (string t2 "/old") "old")
  (os/touch (string t2 "/old") 0 -100000)
  (def l (tar/list (tar/create @"" ["."] {:dir t2})))
  (is= [["old" -100000] [long 150]] (tuple ;(sort (map |[($ :name) (if (= ($ :name) "old") ($ :mtime) ($ :size))] l))))
  (def out (scratch "long-out"))
  (tar/extract (tar/create @"" ["."] {:dir t2}) out)
  (is= 150 (length (slurp (string out "/" long))))
  (is= -100000 (os/stat (string out "/old") :modified)))

(group "paths and :dir"
  (is= ["t/a/" "t/a/x"] (names (tar/list (create ["./t//a/"] {:dir d}))) "./t//a/ of a directory")
  (is= ["t/a.txt"] (names (tar/list (create ["./t//a.txt/"] {:dir (string d "/")}))) "and of a file")
  (is= ["B" "a/" "a/x" "a.txt" "empty/" "l"] (names (tar/list (create ["."] {:dir (string d "/t")})))
       ". adds what is below :dir, without an entry for it")
  (is= ["B" "a/" "a/x" "a.txt" "empty/" "l"] (names (tar/list (create [""] {:dir (string d "/t")}))))
  (is= ["t/B" "t/B"] (names (tar/list (create ["t/B" "t/B"] {:dir d}))) "a path given twice")
  (each-case ["/abs" "../x" "a/../b" ".."]
    (fn [p] (raises |(create [p] {:dir d})
                    (string "tar: paths to add must be relative and inside :dir, got " (describe p)))))
  (def out @"")
  (raises |(tar/create out ["t/B" "../x"] {:dir d}))
  (is= ["t/B"] (names (tar/list out)) "the paths before a refused one are in the archive")
  (raises |(create ["nope"] {:dir d}) (string "tar: cannot add " d "/nope, it does not exist"))
  (def links (scratch "dir-links"))
  (os/symlink (string d "/t/a") (string links "/to-dir"))
  (os/symlink (string d "/t/a.txt") (string links "/to-file"))
  (is= ["x"] (names (tar/list (create ["."] {:dir (string links "/to-dir")})))
       "a :dir that is a link is followed")
  (each-case ["/to-file" ""]
    (fn [which]
      (def dir (if (= which "") (string d "/t/a.txt") (string links which)))
      (raises |(create ["."] {:dir dir}) (string "tar: cannot add " dir ", it is not a directory")
              "a :dir that is not a directory is refused, not stored without a name")))
  (raises |(create ["."] {:dir (string d "/missing")}) (string "tar: cannot add " d "/missing, it does not exist")))

(group "destinations and gzip"
  (def t (scratch "dests"))
  (each-case [["x.tgz" nil true] ["x.tar.gz" nil true] ["x.tar" nil false] ["y.tgz" false false]
              ["y.tar" true true]]
    (fn [[name gz want]]
      (def path (string t "/" name))
      (is= path (tar/create path ["t/a.txt"] {:dir d :gzip gz}) "returns dest")
      (def bytes (slurp path))
      (is= want (string/has-prefix? "\x1F\x8B" bytes) (string name " " gz))
      (is= ["t/a.txt"] (names (tar/list path)))))
  (def buf @"head")
  (is (= buf (tar/create buf ["t/a.txt"] {:dir d :gzip true})) "the same buffer comes back")
  (is= "head" (string/slice buf 0 4) "what the buffer held stays")
  (is= (string (create ["t/a.txt"] {:dir d})) (string (gzip/decompress (string/slice buf 4))) "gzipped after it")
  (def fast (tar/create @"" ["t"] {:dir d :gzip true :level 1}))
  (def stored (tar/create @"" ["t"] {:dir d :gzip true :level 0}))
  (is (> (length stored) (length fast)) ":level is used")
  (is= (gzip/decompress fast) (gzip/decompress stored))
  (def path (string t "/stream.tar"))
  (with [f (file/open path :wb)]
    (is= f (tar/create f ["t/B"] {:dir d}))
    (file/write f "after"))
  (is (string/has-suffix? "after" (slurp path)) "a file dest is written to and left open")
  (raises |(tar/create (string t "/no/such/dir.tar") [] {}) (string "tar: cannot create " t "/no/such/dir.tar"))
  (raises |(tar/create (string t "/bad.tgz") ["t"] {:dir d :level 10}) "gzip: level must be 0 to 9, got 10")
  (is (nil? (os/stat (string t "/bad.tgz"))) "a bad level leaves no file")
  (raises |(tar/create (string t "/nul\0.tar") [] {}) (string "tar: cannot create " t "/nul\0.tar"))
  (is (nil? (os/stat (string t "/nul"))) "a NUL never cuts the path short"))

(group "failures part way"
  (def t (scratch "fail"))
  (write-tree t {"w/a" "a" "w/z" "z"})
  (os/execute ["mkfifo" (string t "/w/m-fifo")] :p)
  (def out @"")
  (raises |(tar/create out ["w"] {:dir t}) (string "tar: cannot add " t "/w/m-fifo, a fifo"))
  (is= ["w/" "w/a"] (names (tar/list out)) "the entries before it stay")
  (def gz (string t "/part.tgz"))
  (raises |(tar/create gz ["w"] {:dir t}))
  (is= ["w/" "w/a"] (names (tar/list (gzip/decompress (slurp gz))))
       "a gzip destination still gets its trailer")
  (os/rm (string t "/w/m-fifo"))
  (spit (string t "/w/a") (string/repeat "a" 100000))
  # The file is cut short once its header has been written.
  (def sink @{:write (fn [_ bytes]
                       (when (string/has-prefix? "w/a" bytes) (spit (string t "/w/a") "short")))})
  (raises |(tar/create sink ["w"] {:dir t}) (string "tar: " t "/w/a shrank while it was read")))

(group "Windows rules"
  (def create-in (private 'create-in))
  (is= ["t/a/" "t/a/x"] (names (tar/list (create-in @"" ["t\\a"] {:dir d} true))) "backslashes separate")
  (each-case ["c:t" "..\\x" "\\abs"]
    (fn [p] (raises |(create-in @"" [p] {:dir d} true)
                    (string "tar: paths to add must be relative and inside :dir, got " (describe p)))))
  (def bs (scratch "bs"))
  (spit (string bs "/t\\a") "")
  (is= ["t\\a"] (names (tar/list (create ["t\\a"] {:dir bs}))) "elsewhere a backslash is a character"))

(cleanup)
(done)
