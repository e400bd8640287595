# tar reading: the archive taken in pieces, gzipped or not, its headers decoded
# into entries, and tar/list. Read into the tar module's environment by
# init.janet, so it shares that module's private helpers.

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
           (when (> (length p) (- buffer-max (length into)))
             (fail "a read gave more than a buffer can hold"))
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
    (when (and (= ended false) (< (- (length held) pos) n))
      (when (> pos 0)
        (buffer/blit held held 0 pos)
        (buffer/popn held pos)
        (set pos 0))
      (while (and (= ended false) (< (length held) n))
        (unless (next-piece held) (set ended true))))
    (def start pos)
    (set pos (least (length held) (+ pos n)))
    # A buffer is the usual case, but told apart by elimination: the tests of
    # type are calls, the comparisons are not.
    (cond
      (= how :drop) (- pos start)
      (= how :string) (string/slice held start pos)
      (= how nil) (buffer/slice held start pos)
      (do (buffer/clear how) (buffer/blit how held 0 start pos)))))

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
#
# Consecutive headers mostly differ in name, size, time and type alone. So a
# reader's match is compiled with the bytes that it has met, in plainly laid
# out blocks, at 100 to 124 (mode, uid and gid), at 136 to 148 (mtime) and at
# 257 to 512 (magic, owner names, device numbers and prefix): where a block
# holds bytes met before, they are compared whole and yield what they decoded
# to the first time. Other bytes there are decoded, and the regions then yield
# an array that starts with false. known-ids holds [bytes [mode uid gid sum]]
# pairs, known-tails [bytes [magic uname gname prefix lead sum]] pairs, lead
# being the prefix and a "/" when the prefix starts the name, else nil, and
# known-mtimes [bytes mtime sum] triples, whose bytes yield -1 less the index
# of the triple (mtimes read as octal are never negative). The name yields two
# captures: its directory part, up to and including its last "/" ("" when it
# has none), then the whole name.
(defn- header-grammar [known-ids known-mtimes known-tails]
  (def nuls |(string/repeat "\0" $))
  (def ustar-sum (+ (byte-sum "ustar") 48 48))
  (def gnu-sum (+ (byte-sum "ustar") 32 32))
  ~{# NULs up to the end of a field, matched in runs of halving length:
    # comparing runs is much faster than a byte at a time.
    :zeros (* ,;(seq [n :in [128 64 32 16 8 4 2 1]] ~(? ,(nuls n))) -1)
    # A text that fills its field, with no NUL, takes the other way.
    :text (* (<- (to "\0")) :zeros)
    :name (* (<- (* (<- (any (* (to (set "/\0")) "/"))) (to "\0"))) :zeros)
    :octal7 (* (number (7 (range "07")) 8) "\0")
    :octal11 (* (number (11 (range "07")) 8) "\0")
    :num (* (any " ") (+ (number (some (range "07")) 8) (constant 0)) (any " ") (+ "\0" -1))
    :ids (+ ,;(seq [[bytes v] :in known-ids] ~(* ,bytes (constant ,v)))
            (group (* (constant false) (look 0 (<- 24)) :octal7 :octal7 :octal7)))
    :mtime (+ ,;(seq [[i [bytes]] :pairs known-mtimes] ~(* ,bytes (constant ,(- -1 i)))) :octal11)
    :tail (+ ,;(seq [[bytes v] :in known-tails] ~(* ,bytes (constant ,v)))
             (group
               (* (constant false) (look 0 (<- 255))
                  (+ (* "ustar\0" "00" (constant "ustar\0") (constant ,ustar-sum))
                     (* "ustar  \0" (constant "ustar ") (constant ,gnu-sum)))
                  (sub 32 :text) (sub 32 :text)
                  (+ (* ,(nuls 16) (constant 0)) (* "0000000\0" "0000000\0" (constant ,(* 2 7 48))))
                  (+ (* ,(nuls 155) (constant "")) (sub 155 :text)) ,(nuls 12))))
    # Six digits, a NUL and a space, as nearly every writer leaves it.
    :cksum (+ (* (number (6 (range "07")) 8) "\0 ") (sub 8 :num))
    :main (* (sub 100 :name) :ids :octal11 :mtime :cksum
             (uint 1) (+ (* ,(nuls 100) (constant "")) (sub 100 :text)) :tail -1)})

# The match of a reader that has met no block yet.
(def- plain-header (peg/compile (header-grammar [] [] [])))

(defn- text-sum [s]
  (if (= 0 (length s)) 0 (byte-sum s)))

# A new match is compiled when a block brings region bytes not met before, or
# an mtime met twice running; these caps bound the compiles of one reader and
# the size of each match.
(def- max-compiles 8)
(def- max-known 4)

(defn- plain-matcher []
  (var peg plain-header)
  (def known-ids @[])
  (def known-tails @[])
  (def known-mtimes @[])
  (var new-mtime nil)
  (var compiles 0)
  (var dir nil)
  (var dir-sum 0)
  (fn match [block at]
    (def m (peg/match peg block at))
    (when m
      (def [d name i size t cksum tf link tl] m)
      # Whatever is learnt is compiled into the next match at once, so the
      # known lists only ever hold what the current match was compiled with
      # and what it is about to be.
      (def learn (< compiles max-compiles))
      (var learnt false)
      (def ids
        (if (= false (in i 0))
          (let [[_ bytes mode uid gid] i
                v [mode uid gid (+ (octal-field-sum mode 8) (octal-field-sum uid 8) (octal-field-sum gid 8))]]
            (when (and learn (< (length known-ids) max-known))
              (array/push known-ids [bytes v])
              (set learnt true))
            v)
          i))
      (put m 2 ids)
      (def tail
        (if (= false (in tl 0))
          (let [[_ bytes magic msum uname gname devs prefix] tl
                v [magic uname gname prefix
                   (when (and (= magic "ustar\0") (< 0 (length prefix))) (string prefix "/"))
                   (+ msum devs (text-sum uname) (text-sum gname) (text-sum prefix))]]
            (when (and learn (< (length known-tails) max-known))
              (array/push known-tails [bytes v])
              (set learnt true))
            v)
          tl))
      (put m 8 tail)
      (def mtime-sum
        (if (< t 0)
          (let [[_ mtime sum] (in known-mtimes (- -1 t))]
            (put m 4 mtime)
            sum)
          (let [sum (octal-field-sum t 12)]
            (when (and learn (= t new-mtime) (< (length known-mtimes) max-known))
              (array/push known-mtimes [(string/slice block (+ at 136) (+ at 148)) t sum])
              (set learnt true))
            (set new-mtime t)
            sum)))
      (when learnt
        (++ compiles)
        (set peg (peg/compile (header-grammar known-ids known-mtimes known-tails))))
      (unless (= d dir)
        (set dir d)
        (set dir-sum (byte-sum d)))
      (when (= cksum (+ 256 tf (in ids 3) (in tail 5) (octal-field-sum size 12) mtime-sum dir-sum
                        (byte-sum name (length d)) (if (= link "") 0 (byte-sum link))))
        m))))

# The fields of a header block that a matcher matched as m.
(defn- plain-fields [m]
  (def [mode uid gid] (in m 2))
  (def [magic uname gname prefix] (in m 8))
  [(in m 1) mode uid gid (in m 3) (in m 4) (in m 6) (in m 7) magic uname gname prefix])

# The fields of a header block: [name mode uid gid size mtime typeflag link
# magic uname gname prefix]. A reader passes its own matcher.
(defn- header-fields [block &opt matcher]
  (if-let [m ((or matcher (plain-matcher)) block 0)]
    (plain-fields m)
    (decode-header block)))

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
  (def n (length name))
  (if (and (or (= tf 0) (= tf 48)) (> n 0) (= 47 (in name (- n 1)))) :dir t))

# An entry as a struct; with lean, as the tuple [name type size mode mtime
# link dir] that extraction reads, dir being the name's directory part when
# the name is the header's own name field, without a prefix, and nil when it
# is not. local is nil when no pax header came before.
(defn- entry-from [fields local global long-name long-link lean]
  (def [name mode uid gid size mtime tf link magic uname gname prefix] fields)
  (def name (if (and (= magic "ustar\0") (< 0 (length prefix))) (string prefix "/" name) name))
  (if (and (nil? local) (= 0 (length global)) (nil? long-name) (nil? long-link))
    (let [t (entry-type tf name)]
      (cond
        lean [name t size mode mtime link]
        (or (= t :symlink) (= t :hardlink))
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
      (when local (apply-pax e own local))
      (when (or (get global "GNU.sparse") (and local (get local "GNU.sparse")))
        (fail "sparse files are not supported: " (get e :name)))
      (def t (entry-type tf (get e :name)))
      (put e :type t)
      (unless (or (= t :symlink) (= t :hardlink)) (put e :link nil))
      (if lean
        [(get e :name) t (get e :size) (get e :mode) (get e :mtime) (get e :link)]
        (table/to-struct e)))))

# The entry of a block that a matcher matched as m, when no pax header or
# long name came before it: what entry-from gives for it, with dir known.
(defn- plain-entry [m lean]
  (def [dir own [mode uid gid] size mtime _ tf link [_ uname gname _ lead]] m)
  (def name (if lead (string lead own) own))
  (def t (entry-type tf name))
  (cond
    lean [name t size mode mtime link (unless lead dir)]
    (or (= t :symlink) (= t :hardlink))
    {:name name :type t :size size :mode mode :mtime mtime :uid uid :gid gid
     :uname uname :gname gname :link link}
    {:name name :type t :size size :mode mode :mtime mtime :uid uid :gid gid
     :uname uname :gname gname}))

# Entries are structs, or with lean the tuples of entry-from.
(defn- reader [take &opt lean]
  (def global @{})
  (def matcher (plain-matcher))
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
      # The padding of data read to its end, as after extraction, comes in
      # the same take as the next header block, which then starts at `at`.
      (var at 0)
      (def rest (+ left pad))
      (cond
        (= rest 0) nil
        (and (= left 0) (< pad 512)) (set at pad)
        (skip rest))
      (set left 0)
      (set pad 0)
      (take (+ at 512) block)
      # A plainly laid out block is matched where it lies.
      (var m (when (= (length block) (+ at 512)) (matcher block at)))
      (if (and m (< (in m 6) 75) (= 0 (length global)))
        # The usual entry: no extended header or long name before it, and a
        # typeflag that is none of theirs.
        (let [size (in m 3)]
          (set left size)
          (set pad (% (- 512 (% size 512)) 512))
          (if lean
            (let [[dir own ids _ mtime _ tf link tail] m
                  lead (in tail 4)
                  name (if lead (string lead own) own)]
              [name (entry-type tf name) size (in ids 0) mtime link (unless lead dir)])
            (plain-entry m false)))
        (do
          (var local nil)
          (var long-name nil)
          (var long-link nil)
          (var found nil)
          (while (and (= found nil) (= ended false))
            (def got (- (length block) at))
            # Any block but a plainly laid out one is first moved to the front
            # of the buffer.
            (when (and (= m nil) (> at 0) (>= got 0))
              (buffer/blit block block 0 at)
              (buffer/popn block at))
            (set at 0)
            (cond
              (< got 0) (fail "truncated archive")
              (= 0 got) (set ended true)
              (< got 512) (fail "truncated archive")
              (and (= m nil) (= 0 (in block 0)) (deep= block zero-block))
              (do
                # What follows is not examined, but gzip input is still read
                # to its end, so that a damaged stream is noticed.
                (set ended true)
                (while (> (take piece :drop) 0)))
              (let [fields (unless m (decode-header block))
                    size (if m (in m 3) (in fields 4))]
                (case (if m (in m 6) (in fields 6))
                  120 (set local (pax-records (meta-data size) (or local @{})))
                  103 (pax-records (meta-data size) global)
                  76 (set long-name (long-name-of (meta-data size)))
                  75 (set long-link (long-name-of (meta-data size)))
                  86 (skip (+ size (padding size)))
                  (do
                    (set found
                         (if (and m (= nil local) (= 0 (length global)) (= nil long-name) (= nil long-link))
                           (plain-entry m lean)
                           (entry-from (or fields (plain-fields m)) local global long-name long-link lean)))
                    (set left (if lean (in found 2) (get found :size)))
                    (set pad (padding left))))))
            (when (and (= found nil) (= ended false))
              (take 512 block)
              (set m (when (= (length block) 512) (matcher block 0)))))
          found))))

  # The data comes in one buffer, refilled on every call.
  (def chunk @"")
  (defn read-data [n]
    (def k (least n left))
    (def data (take k chunk))
    (when (< (length data) k) (fail "truncated archive"))
    (-= left k)
    data)

  [next-entry read-data])

(defn- with-reader [src f &opt lean]
  (def [next-piece release] (source src))
  (defer (release)
    (def [next-entry read-data] (reader (taker (ungzipped next-piece)) lean))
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
