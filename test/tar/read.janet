# Reading tar archives: sources, gzip detection, header blocks, pax and GNU
# long names, and the errors of each.
(import ../helper :prefix "")
(import ./_tar :prefix "")
(import tar)
(import gzip)

(defn list-of [bytes] (tar/list (buffer bytes)))
(defn only [bytes] (first (list-of bytes)))

(group "sources"
  (is= @[] (list-of "") "empty input")
  (is= @[] (list-of (gzip/compress "")) "a gzip member of nothing")
  (def a (archive (entry "a.txt" "hello") (entry "d/" "" :typeflag "5")))
  (is= ["a.txt" "d/"] (names (list-of a)) "a buffer")
  (is= ["a.txt" "d/"] (names (list-of (gzip/compress a))) "gzipped")
  (def dir (scratch "sources"))
  (def path (string dir "/a.tar"))
  (spit path a)
  (is= ["a.txt" "d/"] (names (tar/list path)) "a path")
  (with [f (file/open path :rb)]
    (is= ["a.txt" "d/"] (names (tar/list f)) "an open file, read through :read")
    (is= nil (file/read f 1) "the file is left open")
    # One byte per :read, gzipped, so that even the gzip magic arrives split.
    (def gz (gzip/compress a))
    (var at 0)
    (def dribble @{:read (fn [_ n] (when (< at (length gz)) (++ at) (string/slice gz (- at 1) at)))})
    (is= ["a.txt" "d/"] (names (tar/list dribble)) "a reader giving one byte at a time"))
  (def missing (string dir "/" (string/repeat "x" 100)))
  (raises |(tar/list missing)
          (string "tar: cannot open \"" (string/slice missing 0 80)
                  "...\"; a string is a path, so pass an archive's bytes as a buffer")
          "a long missing path is cut")
  (raises |(tar/list (string path "\0.bak"))
          (string "tar: cannot open " (describe (string path "\0.bak"))
                  "; a string is a path, so pass an archive's bytes as a buffer")
          "a NUL in a path never opens a shorter one")
  (spit (string dir "/b.tar") (string (gzip/compress a) "\x01"))
  (raises |(tar/list (string dir "/b.tar")) "gzip: trailing data after the last member"))

(group "where the archive ends"
  (each-case [["1 byte" "x"] ["511 bytes" (string/repeat "y" 511)] ["one 0x1F" "\x1F"]
              ["half a header" (string/slice (entry "a" "") 0 300)]]
    (fn [[what input]] (raises |(list-of input) "tar: truncated archive" what)))
  (def two (buffer (entry "a" "12345") (entry "b" "")))
  (is= ["a" "b"] (names (list-of two)) "no end blocks, ending on a block boundary")
  (raises |(list-of (string/slice two 0 600)) "tar: truncated archive" "inside the data")
  (raises |(list-of (string/slice two 0 1000)) "tar: truncated archive" "inside the padding")
  (is= ["a"] (names (list-of (buffer (entry "a" "") (string/repeat "\0" 512) "any junk at all")))
       "what follows the first zero block is not read")
  (def gz (gzip/compress (archive (entry "a" "x"))))
  (raises |(list-of (string/slice gz 0 (- (length gz) 4))) "gzip: the data is truncated"
          "a gzip stream cut after the zero blocks still fails")
  (def [next-entry _] ((private 'reader) ((private 'taker) ((private 'ungzipped) (first ((private 'source) (buffer (archive (entry "a" "")))))))))
  (is= "a" ((next-entry) :name))
  (is= [nil nil] [(next-entry) (next-entry)] "nil at the end, and on every later call"))

(group "header blocks"
  (def e (only (archive (entry "f" "abc" :mode 8r104755 :uid 1000 :gid 100 :mtime 1234567890
                              :uname "me" :gname "us"))))
  (is= {:name "f" :type :file :size 3 :mode 8r104755 :mtime 1234567890 :uid 1000 :gid 100
        :uname "me" :gname "us"} e "every field, the mode unmasked, no :link")
  (is= "f" ((only (archive (entry "f" "" :cksum :signed :uname "\xE9\xE8"))) :name)
       "a checksum of signed bytes")
  (is= "pre/f" ((only (archive (entry "f" "" :prefix "pre"))) :name) "ustar prefix")
  (is= "f" ((only (archive (entry "f" "" :prefix "ignored" :magic "ustar " :version " \0"))) :name)
       "GNU magic: the prefix area is not a prefix")
  (is= "f" ((only (archive (entry "f" "" :prefix "" :magic "ustar\0"))) :name) "empty prefix")
  (def big (buffer "\x80" (string/repeat "\0" 6) "\x02" "\0\0\0\0"))  # 2^33 = 8 GiB
  (def dropped @[0])
  # The data of an 8 GiB entry, dropped without being made.
  (def blocks (buffer (hdr :name "big" :size big) (entry "next" "")))
  (var at 0)
  (defn take [n &opt how]
    (if (= how :drop)
      (do (put dropped 0 (+ (dropped 0) n)) n)
      (let [s (string/slice blocks at (min (length blocks) (+ at n)))]
        (+= at (length s))
        (cond
          (= how :string) s
          (buffer? how) (buffer/push (buffer/clear how) s)
          (buffer s)))))
  (def [next-entry _] ((private 'reader) take))
  (is= 8589934592 ((next-entry) :size) "base-256 size of 8 GiB")
  (is= "next" ((next-entry) :name) "and the entry after its data")
  (is= 8589934592 (dropped 0) "exactly the data was skipped")
  (is= 15 ((only (archive (entry "f" (string/repeat "d" 15) :size "000000000017"))) :size)
       "twelve octal digits and no NUL")
  (is= 420 ((only (archive (entry "f" "" :mode "  644 \0 "))) :mode) "spaces around a number")
  (is= 0 ((only (archive (entry "f" "" :uid "\0\0\0\0\0\0\0\0"))) :uid) "an empty number is 0")
  (each-case [[:size (buffer "\xC0" (string/repeat "\0" 11)) "tar: negative size field"]
              [:size (buffer "\x80\0\0\x20" (string/repeat "\0" 7) "\x01") "tar: size field too large"]
              [:uid "12 34\0" "tar: bad uid field \"12 34\""]
              [:mtime "0x1F\0" "tar: bad mtime field \"0x1F\""]
              [:mode "0009\0" "tar: bad mode field \"0009\""]]
    (fn [[k v want]] (raises |(list-of (archive (entry "f" "" k v))) want want)))
  (raises |(list-of (archive (entry "f" "" :gid "x\0" :mode "y\0"))) "tar: bad gid field \"x\""
          "gid is decoded before mode")
  (raises |(list-of (archive (entry "f" "" :cksum "0001234\0")))
          "tar: header checksum mismatch; not a tar archive, or corrupt")
  (raises |(list-of (buffer (string/repeat "A" 512) end)) "tar: bad checksum field \"AAAAAAAA\""
          "the checksum is read before anything else"))

# Plainly laid out blocks are decoded by one match (unless their checksum
# needs signed bytes) and everything else byte by byte; both ways must read a
# block alike.
(group "both ways of decoding a header agree"
  (def fast (private 'plain-header))
  (def fields (private 'header-fields))
  (def slow (private 'decode-header))
  (each-case
    [["ustar" true (hdr :name "dir/file.txt" :size 1234 :mtime 1700000000 :uname "u" :gname "g")]
     ["GNU" true (hdr :name "f" :magic "ustar " :version " \0" :uname "root" :gname "root")]
     ["prefix and link" true (hdr :name "n" :prefix "p/q" :link "target" :typeflag "2")]
     ["device numbers" false (hdr :name "c" :typeflag "3" :devmajor 1 :devminor 3)]
     ["high bytes" true (hdr :name "caf\xC3\xA9" :uname "\xFF")]
     ["largest octal values" true (hdr :name "m" :size 8r77777777777 :mtime 8r77777777777 :mode 8r7777777)]
     ["a name filling its field" false (hdr :name (string/repeat "n" 100))]
     ["bsdtar's numbers" false (hdr :name "b" :mode "000644 \0" :uid "000000 \0")]
     ["a signed checksum" true (hdr :name "s" :uname "\xE9" :cksum :signed)]
     ["bytes after a NUL" false (hdr :name "x\0junk")]
     ["base-256 size" false (hdr :name "big" :size (buffer "\x80" (string/repeat "\0" 10) "\x01"))]]
    (fn [[what plain block]]
      (is= plain (truthy? (peg/match fast block)) (string what ": laid out plainly"))
      (is= (slow block) (fields block) (string what ": the same fields")))))

(group "entry types"
  (def types (map |($ :type)
                  (list-of (archive ;(map |(entry (string "n" $) "" :typeflag $)
                                          ["0" "\0" "1" "2" "3" "4" "5" "6" "7"])))))
  (is= @[:file :file :hardlink :symlink :char :block :dir :fifo :file] types)
  (is= [:dir :file] (tuple ;(map |($ :type) (list-of (archive (entry "a/" "") (entry "b/" "" :typeflag "7")))))
       "a trailing slash makes '0' a directory, not '7'")
  (is= "t" ((only (archive (entry "l" "" :typeflag "2" :link "t"))) :link) "a link's target")
  (is (nil? ((only (archive (entry "f" "" :link "t"))) :link)) "no :link on a file")
  (raises |(list-of (archive (entry "sp" "" :typeflag "S"))) "tar: unsupported entry type \"S\" for sp")
  (is= ["f"] (names (list-of (archive (entry "vol" "label data" :typeflag "V") (entry "f" ""))))
       "a volume label is skipped"))

(group "pax headers"
  (def e (only (archive (pax [["path" "long/name"] ["mtime" "1700000000.5"] ["size" "3"]
                              ["uid" "70000"] ["gid" "9007199254740992"] ["uname" "u"]
                              ["gname" "g"] ["comment" "ignored"]])
                        (entry "short" "abc" :size 99))))
  (is= {:name "long/name" :type :file :size 3 :mode 420 :mtime 1700000000.5 :uid 70000
        :gid 9007199254740992 :uname "u" :gname "g"} e "records replace header fields")
  (is= -86400 ((only (archive (pax [["mtime" "-86400"]]) (entry "old" ""))) :mtime)
       "a negative mtime, as written for files before 1970")
  (each-case [["size" "1.5"] ["uid" "-1"] ["size" "1e400"] ["size" "0x10"] ["gid" "1_0"]
              ["size" "+5"] ["size" " 5"] ["size" "9007199254740993"] ["mtime" "1e3"]
              ["mtime" "inf"] ["mtime" "1."] ["uid" "nan"]]
    (fn [[k v]]
      (raises |(list-of (archive (pax [[k v]]) (entry "f" "")))
              (string "tar: bad pax " k " " (describe v)) (string k "=" v))))
  (def l (list-of (archive (long-name "gnu/long") (pax [["path" "pax/wins"]]) (entry "hdr" ""))))
  (is= ["pax/wins"] (names l) "pax path over an L long name")
  (def l (list-of (archive (pax [["path" "global"]] :typeflag "g") (long-name "gnu/long")
                           (pax [["path" ""]]) (entry "own" "")
                           (entry "second" ""))))
  (is= ["own" "global"] (names l) "an empty local value brings back the header's own name")
  (def l (list-of (archive (pax [["uname" "everyone"]] :typeflag "g")
                           (pax [["gname" "once"]]) (pax [["path" "later"]] :typeflag "g")
                           (long-name "x" "K") (entry "v" "" :typeflag "V") (entry "a" "")
                           (entry "b" ""))))
  (is= [["later" "everyone" "once"] ["later" "everyone" ""]]
       (tuple ;(map |[($ :name) ($ :uname) ($ :gname)] l))
       "global records stay, local ones last one entry across g, K and V blocks")
  (is= [["l" "lt"]] (tuple ;(map |[($ :name) ($ :link)]
                                 (list-of (archive (long-name "lt" "K")
                                                   (entry "l" "" :typeflag "2" :link "x"))))))
  (is= "a\0b" ((only (archive (long-name "a\0b") (entry "x" ""))) :name)
       "a NUL inside a long name is kept, never a shorter name")
  (each-case [["no space" "12xpath=a\n" "tar: bad pax header"]
              ["length one short" "10 path=ab\n" "tar: bad pax header"]
              ["length past the end" "99 path=a\n" "tar: bad pax header"]
              ["length not a number" "x path=a\n" "tar: bad pax header"]
              ["no =" "9 pathab\n" "tar: bad pax record \"pathab\""]]
    (fn [[what raw want]] (raises |(list-of (archive (pax [] :raw raw) (entry "f" ""))) want what)))
  (raises |(list-of (archive (pax [["GNU.sparse.major" "1"]]) (entry "f" "")))
          "tar: sparse files are not supported: f")
  (raises |(list-of (archive (entry "x" (string/repeat "1" 1048577) :typeflag "x")))
          "tar: extended header of 1048577 bytes is too large")
  (def max (string/repeat " " 1048576))
  (is= ["f"] (names (list-of (archive (entry "x" (string "1048576 c=" (string/slice max 10 -2) "\n")
                                             :typeflag "x") (entry "f" ""))))
       "exactly 1 MiB of records")
  (raises |(list-of (hdr :name "x" :size 10 :typeflag "L")) "tar: truncated archive"
          "a long name cut short")
  # Unknown keys are dropped as they are read, so a run of global headers
  # cannot pile them up.
  (def t ((private 'pax-records) (string ;(seq [i :range [0 100]] (record (string "k" i) "v"))
                                        (record "path" "p") (record "GNU.sparse.name" "n")) @{}))
  (is= @{"path" "p" "GNU.sparse" true} t "only honoured keys are kept"))

# A reader compiles what it has met of the mode/uid/gid, mtime and owner
# regions into its match, a bounded number of times: blocks met before, blocks
# met after the bounds are reached, and blocks that come back must all read
# as they were written.
(group "regions met before and after"
  (def want
    (seq [i :range [0 40]]
      (def k (% i 12))
      {:name (string "d" (% i 3) "/f" i) :type :file :size (% i 7) :mode (+ 8r600 k) :uid (* 10 k)
       :gid k :mtime (+ 1000000 (div i 2)) :uname (string "u" (% k 5)) :gname "g"}))
  (def a (archive ;(map |(entry ($ :name) (string/repeat "x" ($ :size)) :mode ($ :mode) :uid ($ :uid)
                              :gid ($ :gid) :mtime ($ :mtime) :uname ($ :uname) :gname ($ :gname))
                        (array/concat @[] want (reverse want)))))
  (is= (tuple ;want ;(reverse want)) (tuple ;(list-of a))))

(group "names are listed as stored"
  (is= ["/etc/passwd" "../up" "a/../b"]
       (names (list-of (archive (entry "/etc/passwd" "") (entry "../up" "") (entry "a/../b" ""))))))

(cleanup)
(done)
