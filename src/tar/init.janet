# tar archives: list, extract and create, gzipped or not.
#
# Reading streams the archive in pieces and never holds it whole; extraction
# refuses every entry that would land outside the destination or be written
# through a symbolic link; creation writes plain ustar, with pax records only
# where ustar cannot hold a value.

(import gzip)

(def- piece 65536)
(def- meta-max 1048576)
(def- octal-max 8589934591)
# The largest integer a double holds exactly; no number read may pass it.
(def- exact-max 9007199254740992)
(def- exact-max-text "9007199254740992")
(def- zeros (string/repeat "\0" 1024))
(def- zero-block (buffer/slice zeros 0 512))

(def- types
  {0 :file 48 :file 49 :hardlink 50 :symlink 51 :char 52 :block 53 :dir
   54 :fifo 55 :file})

(defn- fail [& parts]
  (error (string "tar: " ;parts)))

(defn- windows? []
  (truthy? (index-of (os/which) [:windows :mingw])))

# The smaller of a and b; a macro, since this runs for every read and min is
# a function call.
(defmacro- least [a b]
  (with-syms [x y]
    ~(let [,x ,a ,y ,b] (if (< ,x ,y) ,x ,y))))

(defn- padding [size]
  (% (- 512 (% size 512)) 512))

(defn- has-nul? [s]
  (truthy? (string/find "\0" s)))

(defn- byte-sum [s]
  (var a 0)
  (each b s (+= a b))
  a)

# --- reading -------------------------------------------------------------------

# A piece function appends the next piece of the input to a buffer and
# returns true, or returns nil at the end of the input. Pieces go straight
# into the reader's buffer, so the data is not copied on its way.
(defn- source [src]
  (cond
    (string? src)
    (do
      # A NUL would cut the path short and open some other file.
      (def f (unless (has-nul? src) (file/open src :rb)))
      (unless f
        (def shown (if (> (length src) 80) (string (string/slice src 0 80) "...") src))
        (fail "cannot open " (describe shown)
              "; a string is a path, so pass an archive's bytes as a buffer"))
      [(fn [into] (truthy? (file/read f piece into))) (fn [] (file/close f))])
    (buffer? src)
    (do
      (var at 0)
      [(fn [into]
         (when (< at (length src))
           (def to (min (length src) (+ at piece)))
           (buffer/blit into src (length into) at to)
           (set at to)
           true))
       (fn [])])
    # Files and streams read into a buffer that they are given; anything
    # else is asked for pieces alone.
    (if (index-of (type src) [:core/file :core/stream])
      [(fn [into] (truthy? (:read src piece into))) (fn [])]
      [(fn [into]
         (when-let [p (:read src piece)]
           (buffer/push into p)
           true))
       (fn [])])))

(defn- ungzipped [next-piece]
  (def head @"")
  (var ended false)
  (while (and (not ended) (< (length head) 2))
    (unless (next-piece head) (set ended true)))
  (if (and (>= (length head) 2) (= 0x1F (in head 0)) (= 0x8B (in head 1)))
    (do
      (def z (gzip/decompressor))
      (var pending head)
      (var finished false)
      (fn [into]
        (def start (length into))
        (while (and (= start (length into)) (not finished))
          (if pending
            (do
              (gzip/update z pending into)
              (buffer/clear pending)
              (unless (next-piece pending) (set pending nil)))
            (do
              (gzip/finish z)
              (set finished true))))
        (> (length into) start)))
    (do
      (var first (unless (empty? head) head))
      (fn [into]
        (cond
          first (do (buffer/push into first) (set first nil) true)
          (not ended) (next-piece into))))))

# (take n) gives a new buffer with the next n bytes, fewer only at the end of
# the input; (take n :string) the same as a string; (take n buf) puts them in
# buf in place of its contents; (take n :drop) drops them and gives how many
# there were.
(defn- taker [next-piece]
  (def held @"")
  (var pos 0)
  (var ended false)
  (fn take [n &opt how]
    (when (and (not ended) (< (- (length held) pos) n))
      (when (> pos 0)
        (buffer/blit held held 0 pos)
        (buffer/popn held pos)
        (set pos 0))
      (while (and (not ended) (< (length held) n))
        (unless (next-piece held) (set ended true))))
    (def start pos)
    (set pos (least (length held) (+ pos n)))
    (cond
      (= how :drop) (- pos start)
      (= how :string) (string/slice held start pos)
      (buffer? how) (do (buffer/clear how) (buffer/blit how held 0 start pos))
      (buffer/slice held start pos))))

(defn- field [block offset width]
  (def end (+ offset width))
  (def z (string/find "\0" block offset))
  (string/slice block offset (if (and z (< z end)) z end)))

(def- octal-digits (peg/compile ~(* (some (range "07")) -1)))

(defn- number-field [block offset width what]
  (def b0 (in block offset))
  (if (>= b0 128)
    (do
      (when (>= b0 192) (fail "negative " what " field"))
      (var v (- b0 128))
      (for i (+ offset 1) (+ offset width)
        (set v (+ (* v 256) (in block i)))
        (when (> v exact-max) (fail what " field too large")))
      v)
    (let [text (string/trim (field block offset width) " \0")]
      (cond
        (empty? text) 0
        (peg/match octal-digits text) (scan-number text 8)
        (fail "bad " what " field " (describe text))))))

# Any header block, byte by byte: the checksum first, then the numbers in
# the order that decides which bad one is reported.
(defn- decode-header [block]
  (def cksum (number-field block 148 8 "checksum"))
  (var unsigned 256)
  (var high 0)
  (for i 0 512
    (unless (and (>= i 148) (< i 156))
      (def b (in block i))
      (+= unsigned b)
      (when (>= b 128) (++ high))))
  (unless (or (= cksum unsigned) (= cksum (- unsigned (* 256 high))))
    (fail "header checksum mismatch; not a tar archive, or corrupt"))
  (def gid (number-field block 116 8 "gid"))
  (def mode (number-field block 100 8 "mode"))
  (def mtime (number-field block 136 12 "mtime"))
  (def size (number-field block 124 12 "size"))
  (def uid (number-field block 108 8 "uid"))
  [(field block 0 100) mode uid gid size mtime (in block 156) (field block 157 100)
   (string/slice block 257 263) (field block 265 32) (field block 297 32)
   (field block 345 155)])

# The sum of the octal digits of every number below 4096.
(def- digit-sums
  (seq [i :range [0 4096]]
    (+ (% i 8) (% (div i 8) 8) (% (div i 64) 8) (div i 512))))

# The bytes of an octal field of width w in the usual form, w - 1 digits and
# a NUL, add up to this.
(defmacro- octal-field-sum [v width]
  (with-syms [x]
    ~(let [,x ,v]
       (+ ,(* 48 (- width 1)) (in digit-sums (% ,x 4096)) (in digit-sums (% (div ,x 4096) 4096))
          (in digit-sums (div ,x 16777216))))))

# Nearly every header block holds its numbers in the usual octal form and
# its texts followed by zeros only. One match decodes such a block, and its
# checksum then follows from the numbers and the texts without a pass over
# every byte. Any other block takes the byte-by-byte way.
(def- plain-header
  (let [nuls |(string/repeat "\0" $)
        ustar-sum (+ (byte-sum "ustar") 48 48)
        gnu-sum (+ (byte-sum "ustar") 32 32)]
    (peg/compile
      # NULs up to the end of a field, matched in runs of halving length:
      # comparing runs is much faster than a byte at a time.
      ~{:zeros (* ,;(seq [n :in [128 64 32 16 8 4 2 1]] ~(? ,(nuls n))) -1)
        # A text that fills its field, with no NUL, takes the other way.
        :text (* (<- (to "\0")) :zeros)
        :octal7 (* (number (7 (range "07")) 8) "\0")
        :octal11 (* (number (11 (range "07")) 8) "\0")
        :num (* (any " ") (+ (number (some (range "07")) 8) (constant 0)) (any " ") (+ "\0" -1))
        :main (* (sub 100 :text) :octal7 :octal7 :octal7 :octal11 :octal11 (sub 8 :num)
                 (uint 1) (+ (* ,(nuls 100) (constant "")) (sub 100 :text))
                 (+ (* "ustar\0" "00" (constant "ustar\0") (constant ,ustar-sum))
                    (* "ustar  \0" (constant "ustar ") (constant ,gnu-sum)))
                 (sub 32 :text) (sub 32 :text)
                 (+ (* ,(nuls 16) (constant 0)) (* "0000000\0" "0000000\0" (constant ,(* 2 7 48))))
                 (+ (* ,(nuls 155) (constant "")) (sub 155 :text)) ,(nuls 12) -1)})))

(defn- header-fields [block]
  (def m (peg/match plain-header block))
  (def fields
    (when m
      (def [name mode uid gid size mtime cksum tf link magic magic-sum uname gname devs prefix] m)
      (when (= cksum (+ 256 tf magic-sum devs (octal-field-sum mode 8) (octal-field-sum uid 8)
                        (octal-field-sum gid 8) (octal-field-sum size 12) (octal-field-sum mtime 12)
                        (byte-sum name) (byte-sum uname) (byte-sum gname)
                        (if (= 0 (length link)) 0 (byte-sum link)) (if (= 0 (length prefix)) 0 (byte-sum prefix))))
        [name mode uid gid size mtime tf link magic uname gname prefix])))
  (or fields (decode-header block)))

(def- honoured
  {"path" :name "linkpath" :link "size" :size "mtime" :mtime "uid" :uid
   "gid" :gid "uname" :uname "gname" :gname})

(defn- pax-records [data into]
  (var i 0)
  (def n (length data))
  (while (< i n)
    (def sp (string/find " " data i))
    (unless sp (fail "bad pax header"))
    (def len (scan-number (string/slice data i sp)))
    (unless (and len (= len (math/floor len)) (> len (- sp i)) (<= (+ i len) n)
                 (= 10 (in data (+ i len -1))))
      (fail "bad pax header"))
    (def body (string/slice data (+ sp 1) (+ i len -1)))
    (def eq (string/find "=" body))
    (unless eq (fail "bad pax record " (describe body)))
    (def key (string/slice body 0 eq))
    # Only what is honoured is kept, so that a stream of extended headers
    # cannot make the tables grow.
    (cond
      (get honoured key) (put into key (string/slice body (+ eq 1)))
      (string/has-prefix? "GNU.sparse" key) (put into "GNU.sparse" true))
    (+= i len))
  into)

# Decimal only, as pax writes them: "1e400", "0x10", "+5" or "1_0" would
# otherwise pass the number reader.
(def- pax-integer (peg/compile ~(* (<- (some (range "09"))) -1)))
(def- pax-time (peg/compile ~(* (? "-") (<- (some (range "09"))) (? (* "." (some (range "09")))) -1)))

(defn- pax-number [key value]
  (def m (peg/match (if (= key "mtime") pax-time pax-integer) value))
  (def digits (when m (string/triml (in m 0) "0")))
  (unless (and digits
               (or (< (length digits) 16)
                   (and (= (length digits) 16) (<= digits exact-max-text))))
    (fail "bad pax " key " " (describe value)))
  (scan-number value))

(defn- apply-pax [entry own records]
  (eachp [key value] records
    (when-let [k (get honoured key)]
      (put entry k
           (cond
             (= value "") (get own k)
             (index-of k [:size :mtime :uid :gid]) (pax-number key value)
             value)))))

# A long name is the block's data less the NULs that end it. A NUL inside is
# kept, for extraction to refuse, rather than cutting the name short.
(defn- long-name-of [data]
  (var e (length data))
  (while (and (> e 0) (= 0 (in data (- e 1)))) (-- e))
  (string/slice data 0 e))

(defn- entry-type [tf name]
  (def t (get types tf))
  (unless t
    (fail "unsupported entry type " (describe (string/from-bytes tf)) " for " name))
  (if (and (or (= tf 0) (= tf 48)) (string/has-suffix? "/" name)) :dir t))

(defn- entry-from [fields local global long-name long-link]
  (def [name mode uid gid size mtime tf link magic uname gname prefix] fields)
  (def name (if (and (= magic "ustar\0") (< 0 (length prefix))) (string prefix "/" name) name))
  (if (and (= 0 (length local)) (= 0 (length global)) (nil? long-name) (nil? long-link))
    (let [t (entry-type tf name)]
      (if (or (= t :symlink) (= t :hardlink))
        {:name name :type t :size size :mode mode :mtime mtime :uid uid :gid gid
         :uname uname :gname gname :link link}
        {:name name :type t :size size :mode mode :mtime mtime :uid uid :gid gid
         :uname uname :gname gname}))
    (let [own {:name name :size size :mode mode :mtime mtime :uid uid :gid gid
               :uname uname :gname gname :link link}
          e (merge own)]
      (when long-name (put e :name long-name))
      (when long-link (put e :link long-link))
      (apply-pax e own global)
      (apply-pax e own local)
      (when (or (get global "GNU.sparse") (get local "GNU.sparse"))
        (fail "sparse files are not supported: " (get e :name)))
      (def t (entry-type tf (get e :name)))
      (put e :type t)
      (unless (or (= t :symlink) (= t :hardlink)) (put e :link nil))
      (table/to-struct e))))

(defn- reader [take]
  (def global @{})
  (var left 0)
  (var pad 0)
  (var ended false)

  (defn skip [n]
    (var rest n)
    (while (> rest 0)
      (def got (take (least rest piece) :drop))
      (when (= got 0) (fail "truncated archive"))
      (-= rest got)))

  (defn meta-data [size]
    (when (> size meta-max)
      (fail "extended header of " size " bytes is too large"))
    (def data (take size :string))
    (when (< (length data) size) (fail "truncated archive"))
    (skip (padding size))
    data)

  # Header blocks come in one buffer, refilled for each.
  (def block @"")
  (defn next-entry []
    (unless ended
      (skip (+ left pad))
      (set left 0)
      (set pad 0)
      (def local @{})
      (var long-name nil)
      (var long-link nil)
      (var found nil)
      (while (and (not found) (not ended))
        (take 512 block)
        (cond
          (= 0 (length block)) (set ended true)
          (< (length block) 512) (fail "truncated archive")
          (and (= 0 (in block 0)) (deep= block zero-block))
          (do
            # What follows is not examined, but gzip input is still read to
            # its end, so that a damaged stream is noticed.
            (set ended true)
            (while (> (take piece :drop) 0)))
          (let [fields (header-fields block)
                size (in fields 4)]
            (case (in fields 6)
              120 (pax-records (meta-data size) local)
              103 (pax-records (meta-data size) global)
              76 (set long-name (long-name-of (meta-data size)))
              75 (set long-link (long-name-of (meta-data size)))
              86 (skip (+ size (padding size)))
              (do
                (set found (entry-from fields local global long-name long-link))
                (set left (get found :size))
                (set pad (padding left)))))))
      found))

  # The data comes in one buffer, refilled on every call.
  (def chunk @"")
  (defn read-data [n]
    (def k (least n left))
    (def data (take k chunk))
    (when (< (length data) k) (fail "truncated archive"))
    (-= left k)
    data)

  [next-entry read-data])

(defn- with-reader [src f]
  (def [next-piece release] (source src))
  (defer (release)
    (def [next-entry read-data] (reader (taker (ungzipped next-piece))))
    (f next-entry read-data)))

(defn list
  ``The entries of the tar archive `src`, gzipped or not, in archive order. `src`
  is a path (a string), the archive's bytes (a buffer), or a file or stream to
  read. Each entry is a struct with :name, :type (:file, :dir, :symlink,
  :hardlink, :char, :block or :fifo), :size, :mode, :mtime, :uid, :gid, :uname
  and :gname, and :link for links. Names are as stored, not checked.``
  [src]
  (with-reader src
    (fn [next-entry _]
      (def out @[])
      (while (def e (next-entry)) (array/push out e))
      out)))

# --- extraction ----------------------------------------------------------------

(defn- refuse [name reason]
  (fail "refusing " (describe name) ": " reason))

(defn- parts [path name win]
  (def all (string/split "/" path))
  (def why
    (cond
      (string/find "\0" path) "a NUL byte"
      (string/has-prefix? "/" path) "an absolute path"
      (and win (or (string/find "\\" path) (string/find ":" path)))
      "a backslash or colon, which Windows reads as a path"
      (and (string/find ".." path) (index-of ".." all)) "a .. component"))
  (when why
    (refuse name (if (= path name) why (string "a hard link to " (describe path) " with " why))))
  (def out @[])
  (each c all
    (unless (or (= c "") (= c ".")) (array/push out c)))
  out)

(defn- join [dest comps]
  (string dest "/" (string/join comps "/")))

(defn- dir-of [path win]
  (var i (- (length path) 1))
  (while (and (>= i 0) (not (or (= 47 (in path i)) (and win (= 92 (in path i))))))
    (-- i))
  (when (> i 0) (string/slice path 0 i)))

(defn- mkdirs [path win]
  (unless (os/stat path)
    (when-let [up (dir-of path win)] (mkdirs up win))
    (os/mkdir path)))

(defn- clear [path]
  (def kind (os/lstat path :mode))
  (when (and kind (not= kind :directory)) (os/rm path)))

(defn- current-umask [win]
  (if win
    0
    (let [old (os/umask 0)]
      (os/umask old)
      old)))

# The extraction state: the destination, the options, the directory list,
# and the directories known to be real, found or made by this run. The same
# path never becomes anything else during the run (a directory is never
# removed or replaced), so they need not be looked at again.
(defn- context [dest strip win]
  @{:dest dest :strip strip :win win :mask (bnot (current-umask win))
    :dirs @[] :seen @{dest true}})

# Tests each directory between dest and the entry; returns the entry's parent.
# A parent already known to be real has had its own parents tested.
(defn- check-parents [ctx comps name create]
  (def seen (get ctx :seen))
  (def dest (get ctx :dest))
  (def parent (if (= 1 (length comps)) dest (join dest (array/slice comps 0 -2))))
  (unless (get seen parent)
    (var p dest)
    (for i 0 (- (length comps) 1)
      (set p (string p "/" (in comps i)))
      (unless (get seen p)
        (defn on-the-way [what]
          (refuse name (string "a " what " on the way, " (string/join (array/slice comps 0 (+ i 1)) "/"))))
        (case (os/lstat p :mode)
          :directory (put seen p true)
          nil (cond
                (not create) (refuse name "a missing directory")
                (os/mkdir p) (put seen p true))
          :link (on-the-way "symlink")
          (on-the-way "non-directory")))))
  parent)

# Whether a symbolic link in directory dir (components below dest) to target
# stays inside dest. The target is walked on the destination as it stands:
# an existing symbolic link on the way must itself point inside, and ".." is
# allowed only where every component before it is a real directory, since a
# name not there yet, or a link, may lead elsewhere once later entries exist.
(defn- link-target-ok? [ctx dir target &opt hops]
  (default hops 0)
  (def {:dest dest :win win} ctx)
  (label result
    (when (or (string/has-prefix? "/" target) (and win (string/find ":" target)) (> hops 40))
      (return result false))
    (def at (array/slice dir))
    (var solid true)
    (each c (string/split "/" target)
      (cond
        (or (= c "") (= c ".")) nil
        (= c "..")
        (do
          (when (or (not solid) (empty? at)) (return result false))
          (array/pop at))
        (do
          (when solid
            (def p (join dest [;at c]))
            (case (os/lstat p :mode)
              :directory nil
              :link (do
                      (unless (link-target-ok? ctx at (os/readlink p) (+ hops 1))
                        (return result false))
                      (set solid false))
              (set solid false)))
          (array/push at c))))
    true))

(defn- extract-entry [ctx e read-data]
  (def {:dest dest :strip strip :win win :mask mask} ctx)
  (def name (get e :name))
  (def all (parts name name win))
  (when (> (length all) strip)
    (def comps (if (= strip 0) all (array/slice all strip)))
    (def mode (band (% (get e :mode) 512) mask))
    (def parent (check-parents ctx comps name true))
    (def path (string parent "/" (in comps (- (length comps) 1))))
    (case (get e :type)
      :dir
      (do
        (clear path)
        (when (or (os/stat path) (os/mkdir path)) (put (get ctx :seen) path true))
        (array/push (get ctx :dirs) [path mode (get e :mtime)]))
      :file
      (do
        (clear path)
        (def f (file/open path :wb))
        (unless f (fail "cannot create " path))
        # Should writing fail, the file is closed on the way out of the run.
        (put ctx :open f)
        (var more true)
        (while more
          (def chunk (read-data piece))
          (file/write f chunk)
          (set more (= (length chunk) piece)))
        (file/close f)
        (put ctx :open nil)
        (unless win (os/chmod path mode))
        (let [t (math/floor (get e :mtime))] (os/touch path t t)))
      :symlink
      (do
        (when win (fail "cannot create symlink " name " on Windows"))
        (def target (get e :link))
        (when (has-nul? target)
          (refuse name (string "a symlink to " (describe target) " with a NUL byte")))
        (unless (link-target-ok? ctx (array/slice comps 0 -2) target)
          (refuse name (string "a symlink to " (describe target) ", outside the directory")))
        (clear path)
        (os/symlink target path))
      :hardlink
      (do
        (def target (get e :link))
        (def tall (parts target name win))
        (when (<= (length tall) strip) (refuse name "a hard link to a stripped name"))
        (def tcomps (array/slice tall strip))
        (when (deep= tcomps comps) (refuse name "a hard link to itself"))
        (check-parents ctx tcomps name false)
        (def tpath (join dest tcomps))
        (unless (= :file (os/lstat tpath :mode))
          (refuse name (string "a hard link to " (describe target) ", not an extracted file")))
        (clear path)
        (if win (spit path (slurp tpath)) (os/link tpath path)))
      (fail "cannot extract " name ", a " (get e :type) " entry"))
    (string/join comps "/")))

(defn- extract-in [src dest opts win]
  (def strip (get opts :strip 0))
  (unless (and (number? strip) (>= strip 0) (< strip math/inf) (= strip (math/floor strip)))
    (fail ":strip must be a non-negative integer"))
  (def dest (if (and (> (length dest) 1) (string/has-suffix? "/" dest))
              (string/slice dest 0 -2)
              dest))
  (def ctx (context dest strip win))
  (mkdirs dest win)
  (def done @[])
  (with-reader src
    (fn [next-entry read-data]
      (defer (when-let [f (get ctx :open)] (file/close f))
        (while (def e (next-entry))
          (when-let [rel (extract-entry ctx e read-data)]
            (array/push done rel))))))
  (unless win
    (each [path mode mtime] (reverse (get ctx :dirs))
      (os/chmod path mode)
      (let [t (math/floor mtime)] (os/touch path t t))))
  done)

(defn extract
  ``Extract the tar archive `src` into directory `dest`, which is created if
  missing, and return the names written, relative to `dest`. `src` is as for
  `tar/list`. Options:

  * :strip - drop this many leading components from each name; entries with no
    more are skipped, as with tar's --strip-components.

  Modes are applied less the umask, and mtimes are kept, as tar does for a
  user who is not root; owners are not. On Windows only files keep mtimes. An entry that would land outside
  `dest` is an error, and so is an entry type that cannot be extracted (devices
  and fifos, and links on Windows); entries before it stay extracted.``
  [src dest &opt opts]
  (extract-in src dest (or opts {}) (windows?)))

# --- creation ------------------------------------------------------------------

(defn- octal-field [n width]
  (string/format (if (= width 8) "%07o" "%011o") n))

# The bytes every header holds whatever the entry: the checksum field counted
# as spaces, uid and gid 0, the magic and the version.
(def- fixed-sum (+ 256 (* 2 7 48) (byte-sum "ustar\0") (byte-sum "00")))

# Appends one header block to buffer b.
(defn- ustar-header [b name prefix typeflag size mode mtime link]
  (def at (length b))
  (buffer/push b zero-block)
  (buffer/blit b name at)
  (buffer/blit b (octal-field mode 8) (+ at 100))
  (buffer/blit b "0000000\x000000000" (+ at 108))
  (buffer/blit b (octal-field size 12) (+ at 124))
  (buffer/blit b (octal-field mtime 12) (+ at 136))
  (put b (+ at 156) typeflag)
  (buffer/blit b link (+ at 157))
  (buffer/blit b "ustar\x0000" (+ at 257))
  (buffer/blit b prefix (+ at 345))
  (def sum (+ fixed-sum typeflag (octal-field-sum mode 8) (octal-field-sum size 12)
              (octal-field-sum mtime 12) (byte-sum name) (byte-sum link) (byte-sum prefix)))
  (buffer/blit b (string/format "%06o" sum) (+ at 148))
  (put b (+ at 155) 32))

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
# when ustar cannot hold its name, link, size or time.
(defn- header [b name typeflag size mode mtime link]
  (def split (split-name name))
  (def mtime (math/floor mtime))
  (def mtime-fits (and (>= mtime 0) (<= mtime octal-max)))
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
                (if (> (length link) 100) (string/slice link 0 100) link)))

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
      [(fn [bytes] (buffer/push dest bytes)) (fn []) true]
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
  # A sink that is done with the bytes when write returns gets them all
  # through one buffer, used again for every write.
  (def chunk (when done @""))
  (defn new-out [] (if chunk (buffer/clear chunk) @""))
  (def st @{})
  (var reading nil)

  (defn add [name]
    (def path (if (= name "") dir (string dir "/" name)))
    # :dir itself is followed when it is a link, and it must be a directory:
    # its own entry would have no name.
    (unless (if (= name "") (os/stat path st) (os/lstat path st))
      (fail "cannot add " path ", it does not exist"))
    (def kind (get st :mode))
    (when (and (= name "") (not= kind :directory))
      (fail "cannot add " path ", it is not a directory"))
    (def mode (band (get st :int-permissions) 8r7777))
    (def mtime (get st :modified))
    (case kind
      :directory
      (do
        (unless (= name "") (write (header (new-out) (string name "/") 53 0 mode mtime "")))
        (each child (sort (os/dir path))
          (add (if (= name "") child (string name "/" child)))))
      :file
      (do
        # The header, the data and the padding go out together, a piece at
        # a time, and with a file sink through one buffer for all the pieces.
        (def size (get st :size))
        (var out (new-out))
        (header out name 48 size mode mtime "")
        (def f (file/open path :rb))
        (unless f
          (write out)
          (fail "cannot open " path))
        # Should reading fail, the file is closed on the way out of the run.
        (set reading f)
        (var left size)
        (while (> left 0)
          (def start (length out))
          (unless (file/read f (least left (if (< start piece) (- piece start) piece)) out)
            (write out)
            (fail path " shrank while it was read"))
          (-= left (- (length out) start))
          (when (= left 0) (buffer/blit out zeros (length out) 0 (padding size)))
          (when (or (= left 0) (>= (length out) piece))
            (write out)
            (set out (new-out))))
        (when (= size 0) (write out))
        (file/close f)
        (set reading nil))
      :link
      (write (header (new-out) name 50 0 mode mtime (os/readlink path)))
      (fail "cannot add " path ", a " kind)))

  (defer (do (when reading (file/close reading)) (close))
    (each p paths (add (archive-name p win)))
    (write zeros))
  dest)

(defn create
  ``Write a tar archive of `paths` to `dest` and return `dest`. `dest` is a path
  (a string), a buffer to append to, or a file or stream to write to. Each path
  is relative to :dir and directories are added with everything under them, in
  sorted order. Files, directories and symlinks are stored; anything else is an
  error. Owners are stored as 0 and unnamed. Options:

  * :dir - where `paths` are found, default "."
  * :gzip - gzip the archive; true when `dest` is a path ending .gz or .tgz
  * :level - the gzip level, 0 to 9, default 6``
  [dest paths &opt opts]
  (create-in dest paths (or opts {}) (windows?)))
