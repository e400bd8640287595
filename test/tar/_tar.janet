# Helpers for the tar tests: archives written byte by byte (so that the reader
# is tested against blocks it did not write itself), trees on disk and
# snapshots of them, and access to the module's private functions.

(defn private
  "The module's private binding named sym."
  [sym]
  (get-in module/cache ["tar" sym :value]))

(defn- field [v width]
  (cond
    (nil? v) ""
    (number? v) (string (string/format (string "%0" (- width 1) "o") v) "\0")
    v))

(defn hdr
  ``One 512-byte header block. Number fields are octal unless given as bytes;
  :cksum :signed sums the bytes as signed, a string is written as it is.``
  [&named name mode uid gid size mtime typeflag link magic version uname gname
   prefix devmajor devminor cksum]
  (def b (buffer/new-filled 512 0))
  (defn put-field [at v width]
    (def bytes (field v width))
    (assert (<= (length bytes) width) (string/format "field at %d too long: %q" at bytes))
    (buffer/blit b bytes at))
  (put-field 0 (or name "") 100)
  (put-field 100 (or mode 8r644) 8)
  (put-field 108 (or uid 0) 8)
  (put-field 116 (or gid 0) 8)
  (put-field 124 (or size 0) 12)
  (put-field 136 (or mtime 1700000000) 12)
  (put b 156 (if (string? typeflag) (in typeflag 0) (or typeflag 48)))
  (put-field 157 (or link "") 100)
  (put-field 257 (or magic "ustar\0") 6)
  (put-field 263 (or version "00") 2)
  (put-field 265 (or uname "") 32)
  (put-field 297 (or gname "") 32)
  (put-field 329 devmajor 8)
  (put-field 337 devminor 8)
  (put-field 345 (or prefix "") 155)
  (if (or (string? cksum) (buffer? cksum))
    (buffer/blit b cksum 148)
    (do
      (buffer/blit b "        " 148)
      (var sum 0)
      (each c b (+= sum (if (and (= cksum :signed) (>= c 128)) (- c 256) c)))
      (buffer/blit b (string/format "%06o" (band sum 8r777777)) 148)
      (put b 154 0)
      (put b 155 32)))
  b)

(defn pad [n] (string/repeat "\0" (% (- 512 (% n 512)) 512)))

(defn entry
  "A header block for name with data after it, padded; keys as for hdr."
  [name &opt data & kv]
  (default data "")
  (buffer (hdr :name name :size (length data) ;kv) data (pad (length data))))

(defn record
  "One pax record with its length worked out."
  [k v]
  (def rest (string " " k "=" v "\n"))
  (var n (+ (length rest) 1))
  (while (not= n (+ (length rest) (length (string n)))) (++ n))
  (string n rest))

(defn pax
  "An x (or :typeflag g) block holding the records of pairs, or raw data."
  [pairs &named typeflag raw]
  (def data (or raw (string ;(map (fn [[k v]] (record k v)) pairs))))
  (entry "PaxHeaders/x" data :typeflag (or typeflag "x")))

(defn long-name
  "A GNU long-name block (typeflag L, or K for a link) for text."
  [text &opt typeflag]
  (entry "././@LongLink" (string text "\0") :typeflag (or typeflag "L") :magic "ustar " :version " \0"))

(def end (string/repeat "\0" 1024))

(defn archive
  "The parts one after another, then the two end blocks."
  [& parts]
  (buffer ;parts end))

(defn names
  "The names of a list of entries."
  [entries]
  (tuple ;(map |($ :name) entries)))

# --- trees on disk ---------------------------------------------------------------

(def tmp-root (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-tar-" (os/getpid)))

(defn rm-rf [path] (os/execute ["rm" "-rf" path] :p))

(var- serial 0)
(defn scratch
  "A new empty directory below the test's temporary root."
  [&opt what]
  (os/mkdir tmp-root)
  (def p (string tmp-root "/" (++ serial) (if what (string "-" what) "")))
  (rm-rf p)
  (os/mkdir p)
  p)

(defn cleanup [] (rm-rf tmp-root))

(defn write-tree
  ``Makes the files, directories and links of spec below root: a path to a
  string is a file, to :dir a directory, to [:link target] a symbolic link.``
  [root spec]
  (unless (os/lstat root) (os/mkdir root))
  (each [rel what] (sort (pairs spec))
    (def p (string root "/" rel))
    (var i 0)
    (each part (slice (string/split "/" rel) 0 -2)
      (def d (string root "/" (string/join (slice (string/split "/" rel) 0 (++ i)) "/")))
      (unless (os/lstat d) (os/mkdir d)))
    (cond
      (= what :dir) (unless (os/lstat p) (os/mkdir p))
      (tuple? what) (os/symlink (what 1) p)
      (spit p what))))

(defn snapshot
  ``Everything below root: relative path -> [type mode mtime content-or-target].
  Directory mtimes are left out when times is false.``
  [root &opt times]
  (default times true)
  (def out @{})
  (defn walk [rel]
    (each n (sorted (os/dir (if (= rel "") root (string root "/" rel))))
      (def r (if (= rel "") n (string rel "/" n)))
      (def p (string root "/" r))
      (def st (os/lstat p))
      (def kind (st :mode))
      (put out r [kind (st :int-permissions)
                  (when (or times (not= kind :directory)) (st :modified))
                  (case kind
                    :file (string (slurp p))
                    :link (os/readlink p))])
      (when (= kind :directory) (walk r))))
  (walk "")
  out)
