# spork/zip against Python's zipfile and zlib, both ways, and on hostile archives.
(import ../helper :prefix "")
(import spork/zip)
(import gzip)

(def root (string (os/getenv "TMPDIR" "/tmp") "/talvo-zip-" (os/getpid)))
(defn rm-rf [p]
  (case (os/lstat p :mode)
    :directory (do (each f (os/dir p) (rm-rf (string p "/" f))) (os/rmdir p))
    nil nil
    (os/rm p)))
(rm-rf root)
(os/mkdir root)

(defn python [code & args]
  (def r (run [] :argv ["python3" "-c" code ;args] :path-search true))
  (unless (zero? (r :status)) (error (string "python: " (r :err))))
  (r :out))

(defn all-entries [r]
  (tuple ;(seq [i :range [0 (zip/reader-count r)]]
            [(zip/get-filename r i) (string (zip/extract r i))])))

(defn le [b at n] (var v 0) (for i 0 n (+= v (* (b (+ at i)) (math/pow 256 i)))) v)

# Walks the local headers from the start and checks each against the central
# directory: name, CRC-32 and both sizes, from the ZIP64 extra where the header
# points there. Returns the number of entries walked.
(defn check-local-headers [bytes]
  (def r (zip/read-bytes bytes))
  (var at 0)
  (var i 0)
  (var ok true)
  (while (and ok (< i (zip/reader-count r)))
    (def st (zip/stat r i))
    (def name-len (le bytes (+ at 26) 2))
    (def extra-len (le bytes (+ at 28) 2))
    (var comp (le bytes (+ at 18) 4))
    (var uncomp (le bytes (+ at 22) 4))
    (when (= comp 0xFFFFFFFF)
      (def x (+ at 30 name-len))
      (set ok (and (= 1 (le bytes x 2)) (<= 16 (le bytes (+ x 2) 2))))
      (set uncomp (le bytes (+ x 4) 8))
      (set comp (le bytes (+ x 12) 8)))
    (set ok (and ok (= 0x04034b50 (le bytes at 4))
                 (= (st :filename) (string/slice bytes (+ at 30) (+ at 30 name-len)))
                 (= (st :crc32) (le bytes (+ at 14) 4))
                 (= (st :comp-size) comp) (= (st :uncomp-size) uncomp)))
    (unless ok (is false (string "local header of entry " i " (" (st :filename) ")")))
    (+= at (+ 30 name-len extra-len comp))
    (++ i))
  i)

(def rand-bytes (string (os/cryptorand 3000)))
(def text (string/repeat "all work and no play " 500))
(def names ["plain.txt" "dir/" "dir/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt" "random.bin" "empty"])

(group "Python's archives read here: stored, deflated, ZIP64, UTF-8 names"
  (def path (string root "/py.zip"))
  (spit (string root "/rand") rand-bytes)
  (python ```
import sys, zipfile
path, rand = sys.argv[1], open(sys.argv[2], 'rb').read()
text = b'all work and no play ' * 500
with zipfile.ZipFile(path, 'w') as z:
    z.writestr(zipfile.ZipInfo('plain.txt'), text, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('dir/', b'')
    z.writestr('dir/été €.txt', b'utf-8', compress_type=zipfile.ZIP_STORED)
    with z.open('random.bin', 'w', force_zip64=True) as f:
        f.write(rand)
    z.writestr('empty', b'', compress_type=zipfile.ZIP_DEFLATED)
``` path (string root "/rand"))
  (def r (zip/read-file path))
  (is= 5 (zip/reader-count r))
  (is= [["plain.txt" text] ["dir/" ""] [(names 2) "utf-8"] ["random.bin" rand-bytes] ["empty" ""]]
       (all-entries r) "names and contents")
  (is= @[8 0 0] (map |((zip/stat r $) :method) [0 3 1]) "deflated and stored")
  (is (zip/file-directory? r 1) "dir/ is a directory")
  (is (not (zip/file-directory? r 0)))
  (is (zip/file-supported? r 0))
  (is (not (zip/file-encrypted? r 0)))
  (is= 3 (zip/locate-file r "RANDOM.BIN") "names match either case by default")
  (is= 4294967295 (zip/locate-file r "RANDOM.BIN" nil :i) "unless flag i is given")
  (is= 2 (zip/locate-file r "été €.txt" nil :p) "flag p compares the last component")
  (is= text (string (zip/extract r "plain.txt")) "extract by name")
  (is= @"keep:utf-8" (zip/extract r 2 @"keep:") "extract appends to a buffer")
  (def out (string root "/out.bin"))
  (zip/extract r 3 out)
  (is= rand-bytes (string (slurp out)) "extract to a path")
  (with [f (file/open out :wb)] (zip/extract r 0 f))
  (is= text (string (slurp out)) "extract to a file")
  (def raw (zip/extract r 0 nil :c))
  (is= ((zip/stat r 0) :comp-size) (length raw) "flag c gives the data as stored")
  (zip/reader-close r)
  (zip/reader-close r)
  (raises |(zip/reader-count r) "zip: reader is closed"))

(group "archives written here read by Python"
  (def w (zip/write-buffer))
  (is= w (zip/add-bytes w "plain.txt" text))
  (zip/add-bytes w "dir/" "")
  (zip/add-bytes w (names 2) "utf-8" "a comment")
  (zip/add-bytes w "random.bin" rand-bytes nil :6)
  (zip/add-bytes w "empty" "")
  (def src (string root "/src.txt"))
  (spit src "from disk\n")
  (os/chmod src 8r750)
  (zip/add-file w "disk.txt" src)
  (def bytes (zip/writer-finalize w))
  (is= 6 (check-local-headers bytes))
  (def path (string root "/ours.zip"))
  (spit path bytes)
  (def listing
    (python ```
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        print(i.filename, i.compress_type, i.file_size, hashlib.sha256(z.read(i)).hexdigest(),
              oct(i.external_attr >> 16), i.comment.decode(), i.extra.hex(), sep='|')
``` path))
  (def rows (map |(string/split "|" $) (filter |(not (empty? $)) (string/split "\n" listing))))
  (def by-name (tabseq [row :in rows] (row 0) row))
  (is= @["plain.txt" "dir" "été €.txt" "random.bin" "empty" "disk.txt"]
       (map |(last (string/split "/" (if (string/has-suffix? "/" $) (string/slice $ 0 -2) $)))
            (map first rows))
       "every entry, in order, with the UTF-8 name")
  (is= "8" ((by-name "plain.txt") 1) "compressible data is deflated")
  (is= "0" ((by-name "random.bin") 1) "incompressible data is stored")
  (is= (string (length rand-bytes)) ((by-name "random.bin") 2))
  (is (string/has-prefix? "0100" ((by-name "random.bin") 6)) "flag 6 writes a ZIP64 extra")
  (is= "a comment" ((by-name (names 2)) 5))
  (is= "0o100750" ((by-name "disk.txt") 4) "add-file keeps the mode")
  (is= "0o40755" ((by-name "dir/") 4))
  (def r (zip/read-bytes bytes))
  (is= "from disk\n" (string (zip/extract r "disk.txt")))
  (is= rand-bytes (string (zip/extract r "random.bin")) "ZIP64 fields read back"))

(group "many entries and a large file: ZIP64 end records"
  (def path (string root "/many.zip"))
  (def w (zip/write-file path))
  (for i 0 66000 (zip/add-bytes w (string i) (string i)))
  (def big (string root "/big"))
  # Larger than what add-file reads whole, so it streams and patches the header.
  (with [f (file/open big :wb)]
    (for i 0 (* 70 1024) (file/write f (string/format "%d%s\n" i (string/repeat "." 1000)))))
  (zip/add-file w "big" big)
  (zip/add-file w "big64" big nil :6)
  (is= w (zip/writer-finalize w))
  (zip/writer-close w)
  (is= 66002 (check-local-headers (slurp path)) "local headers written after their data agree")
  (def unzip (run [] :argv ["unzip" "-tqq" path] :path-search true))
  (is= 0 (unzip :status) (string "unzip -t: " (unzip :out) (unzip :err)))
  (def got (python ```
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    assert names[:66000] == [str(i) for i in range(66000)]
    assert z.read('65999') == b'65999'
    info = z.getinfo('big')
    assert z.read('big64') == z.read('big')
    print(len(names), info.compress_type, hashlib.sha256(z.read('big')).hexdigest())
``` path))
  (def r (run [] :argv ["sha256sum" big] :path-search true))
  (is= (string "66002 8 " (first (string/split " " (r :out))) "\n") got)
  (def py-many (string root "/py-many.zip"))
  (python ```
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(66000): z.writestr(str(i), str(i))
``` py-many)
  (def r (zip/read-file py-many))
  (is= 66000 (zip/reader-count r) "Python's ZIP64 end of central directory")
  (is= "65999" (string (zip/extract r 65999))))

(group "zlib streams agree with Python's zlib"
  (def data (string text rand-bytes))
  (each level [0 1 6 9 10]
    (def z (zip/compress data level))
    (is= data (python "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read()))"
                      (do (spit (string root "/z") z) (string root "/z")))
         (string "level " level)))
  (python "import sys,zlib; open(sys.argv[1],'wb').write(zlib.compress(sys.argv[2].encode()*50, 9))"
          (string root "/pz") "python")
  (is= (string/repeat "python" 50) (string (zip/decompress (slurp (string root "/pz")))))
  (def b @"prefix:")
  (is= @"prefix:hello" (zip/decompress (zip/compress "hello") b) "appends to into")
  (def same @"data data data")
  (zip/compress same 6 same)
  (is= "data data data" (string (zip/decompress (buffer/slice same 14)))
       "into may be the input buffer")
  (def z (zip/compress data))
  (raises |(zip/decompress (string/slice z 0 -10)) "zip: truncated zlib stream")
  (raises |(zip/decompress "not zlib at all") "zip: data error")
  (def kept @"kept")
  (raises |(zip/decompress (string/slice z 0 -10) kept) "zip: truncated zlib stream")
  (is= @"kept" kept "a failed stream leaves into as it was")
  (raises |(zip/compress "x" 11) "zip: level must be 0 to 10, got 11"))

# --- hostile archives ------------------------------------------------------------

# A stored archive of the given names and contents, written by Python.
(defn py-zip [path entries]
  (python ```
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(2, len(sys.argv), 2):
        name = bytes.fromhex(sys.argv[i]).decode()
        z.writestr(zipfile.ZipInfo(name), bytes.fromhex(sys.argv[i + 1]))
``` path ;(mapcat |(map (fn [x] (string/join (map |(string/format "%02x" $) x))) $) entries)))

(defn tree [dir]
  (def out @[])
  (defn walk [d rel]
    (each f (sorted (os/dir d))
      (def p (string d "/" f))
      (def r (if rel (string rel "/" f) f))
      (array/push out r)
      (when (= :directory (os/lstat p :mode)) (walk p r))))
  (when (os/stat dir) (walk dir nil))
  out)

(group "extract-all writes the tree"
  (def path (string root "/good.zip"))
  (py-zip path [["a/b/c.txt" "c"] ["a/d/" ""] ["top" "t"] ["./dot/x" "x"]])
  (def dest (string root "/good"))
  (is= @["a/b/c.txt" "a/d/" "top" "./dot/x"] (zip/extract-all (zip/read-file path) dest))
  (is= @["a" "a/b" "a/b/c.txt" "a/d" "dot" "dot/x" "top"] (tree dest))
  (is= @"c" (slurp (string dest "/a/b/c.txt"))))

(group "extract-all refuses names that leave the destination, and writes nothing"
  (each-case [["../x" "a .. component"]
              ["a/../../x" "a .. component"]
              ["/abs/x" "an absolute path"]
              ["x/.." "a .. component"]]
    (fn [[bad why]]
      (def sandbox (string root "/sandbox"))
      (rm-rf sandbox)
      (os/mkdir sandbox)
      (def path (string sandbox "/evil.zip"))
      (py-zip path [["first.txt" "1"] [bad "evil"]])
      (def dest (string sandbox "/dest"))
      (def r (zip/read-file path))
      (raises |(zip/extract-all r dest)
              (string "zip: refusing " (describe bad) ": " why) bad)
      (is= @["evil.zip"] (tree sandbox) (string "nothing written for " bad))
      (is (nil? (os/stat "/abs/x"))))))

(group "extract-all: a local name that differs from the central directory"
  (def path (string root "/swap.zip"))
  (py-zip path [["ok.txt" "1"] ["safe.t" "evil"]])
  (def bytes (buffer (slurp path)))
  # Rename the second entry in its local header only.
  (def at (string/find "safe.t" bytes))
  (buffer/blit bytes "../../" at)
  (is (string/find "safe.t" bytes) "the central name is left")
  (def dest (string root "/swap"))
  (def r (zip/read-bytes bytes))
  (raises |(zip/extract-all r dest)
          "zip: entry 1: the name in its local header differs from the central directory")
  (is= @[] (tree dest) "nothing extracted")
  (raises |(zip/extract r 1) "zip: entry 1: the name in its local header differs from the central directory"))

(group "extract-all never writes through a symbolic link"
  (def outside (string root "/outside"))
  (os/mkdir outside)
  (def dest (string root "/linked"))
  (os/mkdir dest)
  (os/symlink outside (string dest "/link"))
  (os/symlink (string outside "/target") (string dest "/file-link"))
  (def path (string root "/link.zip"))
  (py-zip path [["link/x" "evil"]])
  (raises |(zip/extract-all (zip/read-file path) dest)
          "zip: refusing \"link/x\": a symlink on the way")
  (py-zip path [["file-link" "evil"]])
  (raises |(zip/extract-all (zip/read-file path) dest) '(* "zip: cannot write " (thru "file-link")))
  (is= @[] (os/dir outside) "nothing written outside"))

(defn le32 [n] (string/from-bytes ;(seq [i :range [0 4]] (mod (math/floor (/ n (math/pow 256 i))) 256))))

(group "an entry that fails its check leaves nothing under its name"
  # ok.txt is stored and sound; config.txt is deflated (or stored) and its
  # central directory record is changed after Python wrote it.
  (defn archive [method field value]
    (def path (string root "/checked.zip"))
    (python ```
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('ok.txt', b'fine', compress_type=zipfile.ZIP_STORED)
    z.writestr('config.txt', b'key = value\n' * 100, compress_type=int(sys.argv[2]))
``` path (string method))
    (def b (buffer (slurp path)))
    (buffer/blit b value (+ (last (string/find-all "PK\x01\x02" b)) field))
    (zip/read-bytes b))
  (each-case
    [[8 16 (le32 1) "zip: entry 1: bad CRC-32"]
     [0 16 (le32 1) "zip: entry 1: bad CRC-32"]
     [8 24 (le32 5000) "zip: entry 1: inflates to less than its declared size"]
     [8 24 (le32 100) "zip: entry 1: inflates past its declared size"]]
    (fn [[method field value want]]
      (def what (string want " (method " method ")"))
      (def r (archive method field value))
      (def dest (string root "/checked"))
      (rm-rf dest)
      (raises |(zip/extract-all r dest) want what)
      (is= @["ok.txt"] (tree dest) (string "extract-all: " what))
      (def out (string root "/config.txt"))
      (rm-rf out)
      (raises |(zip/extract r 1 out) want what)
      (is (nil? (os/lstat out)) (string "extract to a new path: " what))
      (spit out "old")
      (raises |(zip/extract r 1 out) want what)
      (is= @"old" (slurp out) (string "an existing file is left as it was: " what))
      (is= @[] (filter |(string/has-prefix? "." $) (os/dir root)) "no temporary file is left")
      (def into @"keep:")
      (raises |(zip/extract r 1 into) want what)
      (is= @"keep:" into (string "a buffer is left as it was: " what))))
  (def r (archive 8 0 ""))
  (def out (string root "/config.txt"))
  (spit out "old")
  (os/chmod out 8r640)
  (zip/extract r 0 out)
  (is= [@"fine" 8r640] [(slurp out) (os/stat out :int-permissions)]
       "a sound entry replaces the file and keeps its mode")
  (def link (string root "/config-link"))
  (os/symlink out link)
  (zip/extract r 0 link)
  (is= [:link @"fine"] [(os/lstat link :mode) (slurp out)] "through a link the file it names is replaced")
  (os/rm link))

(group "damaged archives are errors"
  (def w (zip/write-buffer))
  (zip/add-bytes w "a.txt" text)
  (zip/add-bytes w "b.bin" rand-bytes)
  (def good (string (zip/writer-finalize w)))
  (def n (length good))
  (def eocd (- n 22))
  (def cd (string/find "PK\x01\x02" good))
  (defn patched [at bytes] (def b (buffer good)) (buffer/blit b bytes at) b)
  (each-case
    [["" "zip: not a zip archive (no end of central directory)"]
     ["PK\x05\x06" "zip: not a zip archive (no end of central directory)"]
     [(string/slice good 0 (- n 30)) "zip: not a zip archive (no end of central directory)"]
     [(patched (+ eocd 10) "\xFF\x7F") "zip: central directory truncated (32767 entries declared in 102 bytes)"]
     [(patched (+ eocd 16) (le32 (- n 10))) "zip: central directory lies outside the archive"]
     [(patched (+ eocd 12) (le32 1000000)) "zip: central directory lies outside the archive"]
     [(patched cd "XXXX") "zip: bad central directory header at entry 0"]
     [(patched (+ cd 28) "\xFF\xFF") "zip: central directory truncated at entry 0"]]
    (fn [[bytes want]] (raises |(zip/read-bytes bytes) want want)))
  # Sizes and CRCs that lie are caught when the entry is extracted.
  (defn extract0 [b] (zip/extract (zip/read-bytes b) 0))
  (each-case
    [[(patched (+ cd 24) (le32 0x70000000)) "zip: entry 0: inflates to less than its declared size"]
     [(patched (+ cd 24) (le32 0xFFFFFFF0)) "zip: entry too large for a buffer"]
     [(patched (+ cd 24) (le32 10)) "zip: entry 0: inflates past its declared size"]
     [(patched (+ cd 20) (le32 0xFFFFFF00)) "zip: entry 0: data runs past the end of the archive"]
     [(patched (+ cd 20) (le32 10)) "zip: entry 0: deflated data truncated"]
     [(patched (+ cd 16) (le32 1)) "zip: entry 0: bad CRC-32"]
     [(patched (+ cd 42) (le32 0xFFFFFF00)) "zip: entry 0: bad local header"]
     [(patched (+ cd 10) "\x0C\0") "zip: entry 0: unsupported compression method 12"]
     [(patched (+ cd 8) "\x01\0") "zip: entry 0 is encrypted"]]
    (fn [[bytes want]] (raises |(extract0 bytes) want want)))
  (raises |(zip/get-filename (zip/read-bytes good) 2)
          "zip: index 2 out of range (the archive has 2 entries)")
  (raises |(zip/read-bytes good :q) "zip: unknown flag q in :q")
  (for cut 0 n
    (def [ok] (protect (zip/read-bytes (string/slice good 0 cut))))
    (when ok (is false (string "a prefix of " cut " bytes opened"))))
  # ZIP64 end records that claim more than the archive holds.
  (def w64 (zip/write-buffer))
  (zip/add-bytes w64 "a" "abc" nil :6)
  (def z64 (string (zip/writer-finalize w64)))
  (def rec (string/find "PK\x06\x06" z64))
  (def loc (string/find "PK\x06\x07" z64))
  (is (and rec loc) "flag 6 writes the ZIP64 end records")
  (defn patched64 [at bytes] (def b (buffer z64)) (buffer/blit b bytes at) b)
  (is= "abc" (string (zip/extract (zip/read-bytes z64) 0)))
  (each-case
    [[(patched64 (+ rec 32) "\0\0\0\0\0\x01\0\0") "zip: central directory truncated (1099511627776 entries declared in 75 bytes)"]
     [(patched64 (+ rec 40) "\0\0\0\0\0\0\x01\0") "zip: central directory lies outside the archive"]
     [(patched64 (+ loc 8) "\xF0\xFF\xFF\xFF\xFF\xFF\xFF\xFF") "zip: bad ZIP64 end of central directory"]]
    (fn [[bytes want]] (raises |(zip/read-bytes bytes) want want)))
  # Random damage: every outcome is a value or a clean error.
  (math/seedrandom 7)
  (var survived 0)
  (for round 0 400
    (def b (buffer good))
    (for k 0 (+ 1 (math/floor (* 4 (math/random))))
      (put b (math/floor (* (math/random) n)) (math/floor (* 256 (math/random)))))
    (def [ok r] (protect (zip/read-bytes b)))
    (when ok
      (for i 0 (zip/reader-count r)
        (protect (zip/extract r i))
        (protect (zip/stat r i))))
    (++ survived))
  (is= 400 survived "no crash on damaged archives"))

(group "writer misuse"
  (def w (zip/write-buffer))
  (raises |(zip/add-bytes w "" "x") "zip: empty archive path")
  (raises |(zip/add-bytes w "d/" "x") "zip: a directory entry holds no data")
  (raises |(zip/add-bytes w "x" "y" nil :c) "zip: adding already-compressed data (flag c) is not supported")
  (raises |(zip/add-file w "x" (string root "/missing")) '(* "zip: cannot open "))
  (zip/writer-finalize w)
  (raises |(zip/add-bytes w "late" "x") "zip: writer is finalized")
  (raises |(zip/writer-finalize w) "zip: writer is already finalized")
  (is= 22 (length (zip/writer-finalize (zip/write-buffer))) "an empty archive is its end record")
  (raises |(zip/write-file (string root "/no/such/dir/x.zip"))
          (string "zip: cannot write " root "/no/such/dir/x.zip: No such file or directory"))
  (def r (zip/read-bytes (zip/writer-finalize (zip/add-bytes (zip/write-buffer) "a" "a"))))
  (with [f (file/open (string root "/ro") :wb)] nil)
  (with [f (file/open (string root "/ro") :rb)]
    (raises |(zip/extract r 0 f) "zip: the file is not open for writing"))
  (raises |(zip/extract r "missing") "zip: no entry named \"missing\"")
  (is= (gzip/version) (zip/version) "the linked zlib's version"))

(rm-rf root)
(done)
