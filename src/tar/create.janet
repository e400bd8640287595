# tar creation: tar/create, which writes plain ustar, with pax records only where
# ustar cannot hold a value. Read into the tar module's environment by init.janet,
# so it shares that module's private helpers.

# The bytes every header holds whatever the entry: the checksum field counted
# as spaces, uid and gid 0, the magic and the version.
(def- fixed-sum (+ 256 (* 2 7 48) (byte-sum "ustar\0") (byte-sum "00")))

# A header block is appended in one push of its pieces: the texts of small
# octal numbers, runs of NULs and the parts that every block shares are made
# once, here, and the mode and mtime fields are kept from one block to the
# next, when they are the same, in header-cache: [mode its-field its-sum mtime
# its-field its-sum]. Nothing yields while it is used.
(def- oct2 (seq [i :range [0 64]] (string/format "%02o" i)))
(def- oct3 (seq [i :range [0 512]] (string/format "%03o" i)))
(def- nul-runs (seq [i :range [0 156]] (string/slice zeros 0 i)))
(def- header-cache @[nil nil nil nil nil nil])
# uid and gid; the magic and version, then owner names and device numbers left
# empty; the same after an empty link field, and with an empty prefix too.
(def- ids-field "0000000\x000000000\x00")
(def- owners-field (string "ustar\x0000" (string/slice zeros 0 80)))
(def- plain-tail (string (string/slice zeros 0 100) owners-field (string/slice zeros 0 167)))

# Appends one header block to buffer b and returns b. Its name is the bytes of
# lead followed by those of name, at most 100 in all, and name-sum their byte
# sum.
(defn- put-header [b lead name prefix typeflag size mode mtime link name-sum]
  (def c header-cache)
  (unless (= mode (in c 0))
    (put c 0 mode)
    (put c 1 (string (string/format "%07o" mode) "\0"))
    (put c 2 (octal-field-sum mode 8)))
  (unless (= mtime (in c 3))
    (put c 3 mtime)
    (put c 4 (string (string/format "%011o" mtime) "\0"))
    (put c 5 (octal-field-sum mtime 12)))
  (def sum (+ fixed-sum typeflag (in c 2) (octal-field-sum size 12) (in c 5) name-sum
              (if (= link "") 0 (byte-sum link)) (if (= prefix "") 0 (byte-sum prefix))))
  (def plain (and (= link "") (= prefix "")))
  (buffer/push b lead name (in nul-runs (- 100 (length lead) (length name))) (in c 1) ids-field
               (in oct2 (div size 134217728)) (in oct3 (% (div size 262144) 512))
               (in oct3 (% (div size 512) 512)) (in oct3 (% size 512)) 0 (in c 4)
               (in oct3 (div sum 512)) (in oct3 (% sum 512)) "\0 " typeflag (if plain plain-tail link))
  (unless plain
    (buffer/push b (in nul-runs (- 100 (length link))) owners-field
                 prefix (in nul-runs (- 155 (length prefix))) (in nul-runs 12)))
  b)

# Appends one header block to buffer b; name-sum is the byte sum of name when
# the caller has it.
(defn- ustar-header [b name prefix typeflag size mode mtime link &opt name-sum]
  (put-header b "" name prefix typeflag size mode mtime link (or name-sum (byte-sum name))))

(defn- split-name [name]
  (def n (length name))
  (if (<= n 100)
    [name ""]
    (do
      (var at nil)
      (var i (min 155 (- n 2)))
      (while (and (nil? at) (>= i 1))
        (when (and (= 47 (in name i)) (<= (- n i 1) 100))
          (set at i))
        (-- i))
      (when at [(string/slice name (+ at 1)) (string/slice name 0 at)]))))

(defn- decimal [n]
  (string/format "%.0f" n))

(defn- pax-record [key value]
  (def rest (+ 3 (length key) (length value)))
  (var len (+ rest 1))
  (while (not= len (+ rest (length (decimal len)))) (++ len))
  (string (decimal len) " " key "=" value "\n"))

# Appends the header blocks of one entry to buffer b: a pax header first
# when ustar cannot hold its name, link, size or time. name-sum is the byte
# sum of name when the caller has it.
(defn- header [b name typeflag size mode mtime link &opt name-sum]
  (def mtime (math/floor mtime))
  (def mtime-fits (and (>= mtime 0) (<= mtime octal-max)))
  (if (and (<= (length name) 100) (<= (length link) 100) (<= size octal-max) mtime-fits)
    (ustar-header b name "" typeflag size mode mtime link name-sum)
    (do
      (def split (split-name name))
      (def records @"")
      (unless split (buffer/push records (pax-record "path" name)))
      (when (> (length link) 100) (buffer/push records (pax-record "linkpath" link)))
      (when (> size octal-max) (buffer/push records (pax-record "size" (decimal size))))
      (unless mtime-fits (buffer/push records (pax-record "mtime" (decimal mtime))))
      (def [part prefix] (or split [(string/slice name 0 100) ""]))
      (def time (if mtime-fits mtime 0))
      (unless (empty? records)
        (def short (if (> (length part) 89) (string/slice part -90) part))
        (ustar-header b (string "PaxHeaders/" short) "" 120 (length records) 8r644 time "")
        (buffer/push b records)
        (buffer/blit b zeros (length b) 0 (padding (length records))))
      (ustar-header b part prefix typeflag (if (> size octal-max) 0 size) mode time
                    (if (> (length link) 100) (string/slice link 0 100) link)))))

(defn- archive-name [path win]
  (def p (if win (string/replace-all "\\" "/" path) path))
  (def comps (string/split "/" p))
  (when (or (string/has-prefix? "/" p) (index-of ".." comps) (and win (string/find ":" p)))
    (fail "paths to add must be relative and inside :dir, got " (describe path)))
  (string/join (filter |(not (or (= $ "") (= $ "."))) comps) "/"))

# The write and close functions for dest, and whether write is done with the
# bytes once it returns, so that the caller may reuse its buffer.
(defn- sink [dest level]
  # The compressor comes first, so that a bad level leaves no file behind.
  (def z (when level (gzip/compressor level)))
  (def [write close done]
    (cond
      (string? dest)
      (do
        (def f (unless (has-nul? dest) (file/open dest :wb)))
        (unless f (fail "cannot create " dest))
        [(fn [bytes] (file/write f bytes)) (fn [] (file/close f)) true])
      (buffer? dest)
      [(fn [bytes]
         # Janet buffers end short of 2^31 bytes; refuse before the push does.
         (when (> (length bytes) (- buffer-max (length dest)))
           (fail "the archive is too large for a buffer"))
         (buffer/push dest bytes))
       (fn []) true]
      [(fn [bytes] (:write dest bytes)) (fn []) (truthy? (index-of (type dest) [:core/file :core/stream]))]))
  (if z
    (do
      (def out @"")
      [(fn [bytes]
         (buffer/clear out)
         (gzip/update z bytes out)
         (unless (= 0 (length out)) (write out)))
       (fn []
         (defer (close)
           (buffer/clear out)
           (gzip/finish z out)
           (unless (= 0 (length out)) (write out))))
       true])
    [write close done]))

(defn- create-in [dest paths opts win]
  (def dir (get opts :dir "."))
  (def gz (let [g (get opts :gzip)]
            (if (nil? g)
              (and (string? dest) (or (string/has-suffix? ".gz" dest) (string/has-suffix? ".tgz" dest)))
              g)))
  (def [write close done] (sink dest (when gz (get opts :level 6))))
  # A sink that is done with the bytes when write returns gets them through
  # one buffer, used again for every write, and in pieces of about 65536 bytes
  # that hold many small entries; any other sink gets each entry as it is made.
  (def chunk (when done @""))
  (defn new-out [] (if chunk (buffer/clear chunk) @""))
  (var out (new-out))
  (defn flush []
    (unless (= 0 (length out))
      (write out)
      (set out (new-out))))
  (def st @{})
  (var reading nil)
  (var opening nil)

  # Adds the entry whose name is the bytes of lead (empty, or ending in "/")
  # followed by those of base, found at path. name-sum is the byte sum of the
  # name, carried down the walk so that each header sums only the last
  # component; the name is made as one string only where it is needed.
  (defn add [lead base name-sum path]
    (def top (and (= lead "") (= base "")))
    # :dir itself is followed when it is a link, and it must be a directory:
    # its own entry would have no name.
    (unless (if top (os/stat path st) (os/lstat path st))
      (fail "cannot add " path ", it does not exist"))
    (def kind (get st :mode))
    (when (and top (not= kind :directory))
      (fail "cannot add " path ", it is not a directory"))
    (def mode (band (get st :int-permissions) 8r7777))
    (def mtime (get st :modified))
    (case kind
      :directory
      (do
        (def inner (if top "" (string lead base "/")))
        (unless top
          (header out inner 53 0 mode mtime "" (+ name-sum 47)))
        (unless chunk (flush))
        (def inner-sum (if top 0 (+ name-sum 47)))
        # The children's paths are sliced from a buffer that starts with this
        # path and "/", which costs less than joining the parts for each.
        (def below (buffer path "/"))
        (def k (length below))
        (each child (sort (os/dir path))
          (add inner child (+ inner-sum (byte-sum child))
               (string/slice (buffer/blit below child k) 0 (+ k (length child))))))
      :file
      (do
        # The header, the data and the padding go out together, in reads of
        # at most 65536 bytes.
        (def size (get st :size))
        (def t (math/floor mtime))
        (if (and (<= (+ (length lead) (length base)) 100) (<= size octal-max) (>= t 0) (<= t octal-max))
          (put-header out lead base "" 48 size mode t "" name-sum)
          (header out (string lead base) 48 size mode mtime "" name-sum))
        (set opening path)
        (def f (os/open path :r))
        (set opening nil)
        # Should reading fail, the file is closed on the way out of the run.
        (set reading f)
        (var left size)
        (while (> left 0)
          (def start (length out))
          (unless (ev/read f (least left (if (< start piece) (- piece start) piece)) out)
            (fail path " shrank while it was read"))
          (-= left (- (length out) start))
          (when (= left 0) (buffer/blit out zeros (length out) 0 (% (- 512 (% size 512)) 512)))
          (when (>= (length out) piece) (flush)))
        (unless chunk (flush))
        (ev/close f)
        (set reading nil))
      :link
      (do
        (header out (string lead base) 50 0 mode mtime (os/readlink path) name-sum)
        (unless chunk (flush)))
      (fail "cannot add " path ", a " kind)))

  (try
    (do
      (each p paths
        (def name (archive-name p win))
        (add "" name (byte-sum name) (if (= name "") dir (string dir "/" name)))
        (when (>= (length out) piece) (flush)))
      (buffer/push out zeros)
      (flush))
    ([err fib]
      # What was added before the failure is in the archive.
      (when reading (ev/close reading))
      (protect (flush))
      (close)
      (if opening (fail "cannot open " opening) (propagate err fib))))
  (close)
  dest)

(defn create
  ``Write a tar archive of `paths` to `dest` and return `dest`. `dest` is a path
  (a string), a buffer to append to, or a file or stream to write to. Each path
  is relative to :dir and directories are added with everything under them, in
  sorted order. Files, directories and symlinks are stored; anything else is an
  error. Owners are stored as 0 and unnamed. Options:

  * :dir - where `paths` are found, default "."
  * :gzip - gzip the archive; true when `dest` is a path ending .gz or .tgz
  * :level - the gzip level, 0 to 9, default 6

  A buffer `dest` is refused before it would pass 2^31 - 1 bytes, the most a
  Janet buffer holds.``
  [dest paths &opt opts]
  (create-in dest paths (or opts {}) (paths/windows?)))
