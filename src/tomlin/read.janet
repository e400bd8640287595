# The reader. One state table carries a document through it:
#
#   :text     the document, a string      :pos      the byte the reader is at
#   :root     the table being built       :current  the table keys go into now
#   :kinds    the history of the tables still open to change, by identity:
#             :implicit (made on the way to a header), :pending (made by dotted
#             keys in this section); any other table was named by a header or
#             made by dotted keys in an earlier section, and is closed
#   :aot      the arrays made by [[...]] headers, by identity
#   :pending  the tables made by dotted keys in this section
#   :depth    how deep arrays and inline tables nest here
#   :gc-check the position at which the collection interval is next looked at
#   :next-backslash, :next-newline, :next-return
#             where the next byte of that kind is, as last found (see next-of)
#   :first-control where the first control character other than tab, line
#             feed and carriage return is (the length of the text if none);
#             none may stand anywhere in a document, so no reading passes it
#
# Each read- step starts at :pos and leaves :pos just after what it read. The
# skip- scanners are plain functions of the text and a position.

# --- errors -------------------------------------------------------------------------

# Inside the reader an error is a table carrying the byte position; toml->janet
# turns it into a message with line and column.
(defn- fail [pos msg &opt detail]
  (error @{:tomlin/pos pos :tomlin/msg msg :tomlin/detail detail}))

(defn- syntax [pos detail]
  (fail pos "input is not valid TOML" detail))

(defn- position-text [s pos]
  (var line 1)
  (var start 0)
  (var i (string/find "\n" s))
  (while (and i (< i pos))
    (++ line)
    (set start (+ i 1))
    (set i (string/find "\n" s start)))
  # The column counts characters, not bytes: skip UTF-8 continuation bytes.
  (var col 1)
  (for j start (min pos (length s))
    (unless (= 0x80 (band (in s j) 0xc0)) (++ col)))
  (string "line " line ", column " col))

# --- token patterns -----------------------------------------------------------------

(defn- utf8-encode [cp]
  (def b @"")
  (cond
    (< cp 0x80) (buffer/push-byte b cp)
    (< cp 0x800) (buffer/push-byte b (bor 0xc0 (brshift cp 6)) (bor 0x80 (band cp 0x3f)))
    (< cp 0x10000) (buffer/push-byte b (bor 0xe0 (brshift cp 12))
                                     (bor 0x80 (band (brshift cp 6) 0x3f))
                                     (bor 0x80 (band cp 0x3f)))
    (buffer/push-byte b (bor 0xf0 (brshift cp 18))
                      (bor 0x80 (band (brshift cp 12) 0x3f))
                      (bor 0x80 (band (brshift cp 6) 0x3f))
                      (bor 0x80 (band cp 0x3f))))
  (string b))

(defn- codepoint [pos hex]
  (def cp (scan-number hex 16))
  (when (or (> cp 0x10ffff) (and (>= cp 0xd800) (<= cp 0xdfff)))
    (fail pos (string "invalid codepoint value: " cp)))
  (utf8-encode cp))

(def- escapes
  ~(+ (* "\\b" (constant "\x08"))
      (* "\\t" (constant "\t"))
      (* "\\n" (constant "\n"))
      (* "\\f" (constant "\x0c"))
      (* "\\r" (constant "\r"))
      (* "\\\"" (constant "\""))
      (* "\\\\" (constant "\\"))
      (/ (* ($) "\\u" (<- (4 :h))) ,codepoint)
      (/ (* ($) "\\U" (<- (8 :h))) ,codepoint)))

# Bodies of the four kinds of string: the decoded text, then where the body ends.
(def- basic-body
  (peg/compile
    ~{:h (range "09" "af" "AF")
      :plain (<- (some (+ "\t" (range " !") (range "#[") (range "]~") (range "\x80\xff"))))
      :main (* (% (any (+ :plain ,escapes))) ($))}))

(def- ml-basic-body
  (peg/compile
    ~{:h (range "09" "af" "AF")
      :plain (<- (some (+ "\t" "\n" (range " !") (range "#[") (range "]~") (range "\x80\xff"))))
      :crlf (* "\r\n" (constant "\n"))
      :quotes (* (<- (between 1 2 "\"")) (! "\""))
      :trim (* "\\" (any (set " \t")) (+ "\n" "\r\n") (any (+ (set " \t\n") "\r\n")))
      :main (* (% (any (+ :plain :crlf :quotes :trim ,escapes))) ($))}))

(def- literal-body
  (peg/compile ~(* (<- (any (+ "\t" (range " &") (range "(~") (range "\x80\xff")))) ($))))

(def- ml-literal-body
  (peg/compile
    ~(* (% (any (+ (<- (some (+ "\t" "\n" (range " &") (range "(~") (range "\x80\xff"))))
                   (* "\r\n" (constant "\n"))
                   (* (<- (between 1 2 "'")) (! "'")))))
        ($))))

(def- comment-peg (peg/compile ~(* "#" (any (+ "\t" (range " ~") (range "\x80\xff"))) ($))))

(def- number-peg
  (peg/compile
    ~{:d (range "09")
      :digits (* :d (any (* (? "_") :d)))
      :dec-int (* (? (set "+-")) (+ (* (range "19") (any (* (? "_") :d))) "0"))
      :float (+ (* :dec-int (+ (* "." :digits (? (* (set "eE") (? (set "+-")) :digits)))
                               (* (set "eE") (? (set "+-")) :digits)))
                (* (? (set "+-")) (+ "inf" "nan")))
      :h (range "09" "af" "AF")
      :main (* (+ (* (constant :float) (<- :float))
                  (* "0x" (constant 16) (<- (* :h (any (* (? "_") :h)))))
                  (* "0o" (constant 8) (<- (* (range "07") (any (* (? "_") (range "07"))))))
                  (* "0b" (constant 2) (<- (* (set "01") (any (* (? "_") (set "01"))))))
                  (* (constant 10) (<- :dec-int)))
               ($))}))

# Byte classes, one flag per byte value: the characters of a bare key, and the
# bytes that may follow a value on its line or in an array or inline table.
(defn- byte-class [chars]
  (def b (buffer/new-filled 256 0))
  (each c chars (put b c 1))
  (string b))

(def- bare-key-bytes
  (byte-class "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"))
(def- after-value-bytes (byte-class " \t\r\n#,]}"))


# --- scanners -------------------------------------------------------------------------

(defn- skip-ws [s pos]
  (var i pos)
  (while (let [c (get s i)] (or (= c (chr " ")) (= c (chr "\t")))) (++ i))
  i)

(defn- newline-at? [s i]
  (def c (get s i))
  (or (= c (chr "\n")) (and (= c (chr "\r")) (= (get s (+ i 1)) (chr "\n")))))

(defn- skip-comment [s pos]
  (if (= (get s pos) (chr "#"))
    (let [end (first (peg/match comment-peg s pos))]
      (unless (or (= end (length s)) (newline-at? s end))
        (syntax end "control character in a comment"))
      end)
    pos))

(defn- skip-newline
  "The position after the newline at pos, or nil when there is none."
  [s pos]
  (def c (get s pos))
  (cond
    (= c (chr "\n")) (+ pos 1)
    (and (= c (chr "\r")) (= (get s (+ pos 1)) (chr "\n"))) (+ pos 2)))

(def- blank-bytes (byte-class " \t\r\n#"))

(defn- skip-blank
  "White space, newlines and comments, as allowed between array elements."
  [s pos]
  (var i pos)
  (while (= 1 (get blank-bytes (get s i)))
    (set i (skip-comment s (skip-ws s i)))
    (if-let [next (skip-newline s i)] (set i next) (break)))
  i)

(defn- line-end [st]
  (def s (get st :text))
  (def at (get st :pos))
  (if (= (get s at) (chr "\n"))
    (put st :pos (+ at 1))
    (let [pos (skip-comment s (skip-ws s at))]
      (put st :pos
           (if (= pos (length s))
             pos
             (or (skip-newline s pos)
                 (syntax pos (if (= (get s pos) (chr "\r")) "a carriage return without a line feed"
                               "expected the end of the line"))))))))

(defn- enter [st start]
  (def depth (+ (get st :depth) 1))
  (when (> depth max-depth)
    (fail start (string "input nests deeper than " max-depth " levels")))
  (put st :depth depth))

(defn- leave [st]
  (put st :depth (- (get st :depth) 1)))

# While a long document or one long value is read, the collection interval
# keeps up with it.
(defn- pace [st pos]
  (when (>= pos (get st :gc-check)) (put st :gc-check (gc-pace pos))))

# --- strings --------------------------------------------------------------------------

(defn- string-end [s body-end what]
  (def c (get s body-end))
  (cond
    (= nil c) (syntax body-end (string "unterminated " what))
    (= c (chr "\\")) (syntax body-end "invalid escape sequence")
    (or (= c (chr "\n")) (= c (chr "\r"))) (syntax body-end (string "newline in " what))
    (syntax body-end (string "control character in " what))))

(defn- skip-first-newline [s pos]
  (or (skip-newline s pos) pos))

# The closing run of a multi-line string: three to five quotes, the ones beyond
# three belonging to the text.
(defn- close-multiline [st text body-end q what]
  (def s (get st :text))
  (var n 0)
  (while (= (get s (+ body-end n)) q) (++ n))
  (cond
    (< n 3) (string-end s body-end what)
    (> n 5) (syntax (+ body-end 5) "too many quotes")
    (do
      (put st :pos (+ body-end n))
      (if (= n 3) text (string text (string/repeat (string/from-bytes q) (- n 3)))))))

(defn- read-multiline [st body q what]
  (def s (get st :text))
  (def [text end] (peg/match body s (skip-first-newline s (+ 3 (get st :pos)))))
  (close-multiline st text end q what))

(defn- read-escaped-string [st body q what]
  (def s (get st :text))
  (def [text end] (peg/match body s (+ (get st :pos) 1)))
  (unless (= (get s end) q) (string-end s end what))
  (put st :pos (+ end 1))
  text)

# Where the next byte of a kind is, at or after from (the text's length when
# there is none). Each answer is kept in the state and looked for again only
# once reading has passed it, so each kind costs one pass over the text.
(defn- next-of [st key from find]
  (def at (st key))
  (if (>= at from)
    at
    (let [found (or (find (get st :text) from) (length (get st :text)))]
      (put st key found)
      found)))

(defn- find-backslash [s from] (string/find "\\" s from))
(defn- find-newline [s from] (string/find "\n" s from))
(defn- find-return [s from] (string/find "\r" s from))

# A string on one line. One with nothing to decode and nothing it may not hold
# is sliced out as it stands; the rest go through the body's pattern, which
# also finds the faults.
(defn- read-line-string [st body q what]
  (def s (get st :text))
  (def from (+ (get st :pos) 1))
  (def close (string/find (if (= q (chr "\"")) "\"" "'") s from))
  (if (and close
           (or (= q (chr "'")) (>= (next-of st :next-backslash from find-backslash) close))
           (>= (next-of st :next-newline from find-newline) close)
           (>= (next-of st :next-return from find-return) close)
           (>= (get st :first-control) close))
    (do
      (put st :pos (+ close 1))
      (string/slice s from close))
    (read-escaped-string st body q what)))

(defn- read-string [st]
  (def s (get st :text))
  (def pos (get st :pos))
  (def q (get s pos))
  (def triple (and (= (get s (+ pos 1)) q) (= (get s (+ pos 2)) q)))
  (if (= q (chr "\""))
    (if triple
      (read-multiline st ml-basic-body q "a multi-line string")
      (read-line-string st basic-body q "a string"))
    (if triple
      (read-multiline st ml-literal-body q "a multi-line literal string")
      (read-line-string st literal-body q "a literal string"))))

# --- keys -----------------------------------------------------------------------------

(defn- read-simple-key [st]
  (def s (get st :text))
  (def pos (get st :pos))
  (def c (get s pos))
  (if (or (= c (chr "\"")) (= c (chr "'")))
    (if (= (get s (+ pos 1)) c)
      (if (= (get s (+ 2 pos)) c)
        (syntax pos "a multi-line string cannot be a key")
        (do (put st :pos (+ pos 2)) ""))
      (read-string st))
    (do
      (var end pos)
      (while (= 1 (get bare-key-bytes (get s end))) (++ end))
      (when (= end pos) (syntax pos "expected a key"))
      (put st :pos end)
      (string/slice s pos end))))

# A key's parts: one string, or an array of the strings of a dotted key.
(defn- read-key [st]
  (def s (get st :text))
  (def start (get st :pos))
  (def first-part (read-simple-key st))
  (def after (skip-ws s (get st :pos)))
  (if (not= (get s after) (chr "."))
    first-part
    (do
      (def parts @[first-part])
      (var dot after)
      (while (= (get s dot) (chr "."))
        (put st :pos (skip-ws s (+ dot 1)))
        (array/push parts (read-simple-key st))
        (set dot (skip-ws s (get st :pos))))
      (when (> (length parts) max-depth)
        (fail start (string "input nests deeper than " max-depth " levels")))
      parts)))

(defn- key-name [parts]
  (if (= (type parts) :array) (string/join parts ".") parts))

# --- numbers and dates ----------------------------------------------------------------

# The number written by the n digits at i, or nil where a byte is not a digit.
(defn- digits-at [s i n]
  (var v 0)
  (var j i)
  (def stop (+ i n))
  (while (< j stop)
    (def c (get s j))
    (if (and c (<= (chr "0") c (chr "9")))
      (set v (+ (* v 10) (- c (chr "0"))))
      (break))
    (++ j))
  (when (= j stop) v))

# A time at i, HH:MM:SS with an optional fraction, put into t; returns where
# it ends, or nil when there is none.
(defn- read-time-at [s i t start]
  (def h (digits-at s i 2))
  (def mi (and h (= (get s (+ i 2)) (chr ":")) (digits-at s (+ i 3) 2)))
  (def sec (and mi (= (get s (+ i 5)) (chr ":")) (digits-at s (+ i 6) 2)))
  (when sec
    (unless (and (<= 0 h 23) (<= 0 mi 59) (<= 0 sec 60))
      (syntax start "invalid time"))
    (put t :hour h) (put t :mins mi) (put t :secs sec)
    (var end (+ i 8))
    (when (and (= (get s end) (chr ".")) (digits-at s (+ end 1) 1))
      (def from (+ end 1))
      (set end from)
      (while (digits-at s end 1) (++ end))
      # A number holds 15 decimal digits exactly; finer parts are cut.
      (def kept (min 15 (- end from)))
      (put t :secfracs (digits-at s from kept))
      # Read as an integer, leading zeros would be lost (.05 and .5 both 5):
      # only then is the count of digits kept beside it.
      (when (= (get s from) (chr "0"))
        (put t :secfracs-digits kept)))
    end))

# An offset at i, Z or +HH:MM, put into t; returns where it ends, or i.
(defn- read-offset-at [s i t start]
  (def c (get s i))
  (cond
    (or (= c (chr "Z")) (= c (chr "z"))) (do (put t :offset "Z") (+ i 1))
    (or (= c (chr "+")) (= c (chr "-")))
    (let [oh (digits-at s (+ i 1) 2)
          om (and oh (= (get s (+ i 3)) (chr ":")) (digits-at s (+ i 4) 2))]
      (if om
        (do
          (unless (and (<= 0 oh 23) (<= 0 om 59)) (syntax start "invalid time offset"))
          (put t :offset @{:hour (if (= c (chr "-")) (- oh) oh) :mins om})
          (+ i 6))
        i))
    i))

# A date, a time, or a date and time with or without an offset; nil when the
# text at :pos is none of them.
(defn- read-date [st]
  (def s (get st :text))
  (def start (get st :pos))
  (def t @{})
  (def y (digits-at s start 4))
  (def m (and y (= (get s (+ start 4)) (chr "-")) (digits-at s (+ start 5) 2)))
  (def d (and m (= (get s (+ start 7)) (chr "-")) (digits-at s (+ start 8) 2)))
  (def end
    (if d
      (do
        (unless (and (<= 1 m 12) (<= 1 d (days-in y m)))
          (syntax start "invalid date"))
        (put t :year y) (put t :month m) (put t :day d)
        (def after (+ start 10))
        (def delim (get s after))
        (if-let [time-end (and (or (= delim (chr "T")) (= delim (chr "t")) (= delim (chr " ")))
                               (read-time-at s (+ after 1) t start))]
          (read-offset-at s time-end t start)
          after))
      (read-time-at s start t start)))
  (when end
    (put st :pos end)
    t))

(defn- skip-digits [s i]
  (var j i)
  (while (let [c (get s j)] (and c (<= (chr "0") c (chr "9")))) (++ j))
  j)

# The common decimal number: an integer of up to 15 digits, or a float, with no
# separators and ended as a value ends. Anything else is left to the full
# number pattern (nil here).
(defn- read-plain-number [st]
  (def s (get st :text))
  (def start (get st :pos))
  (def sign (get s start))
  (def int-start (if (or (= sign (chr "-")) (= sign (chr "+"))) (+ start 1) start))
  (def int-end (skip-digits s int-start))
  (def int-digits (- int-end int-start))
  (var end int-end)
  (var float false)
  (when (= (get s end) (chr "."))
    (def frac-end (skip-digits s (+ end 1)))
    (set end (if (> frac-end (+ end 1)) frac-end -1))
    (set float true))
  (when (and (>= end 0) (let [c (get s end)] (or (= c (chr "e")) (= c (chr "E")))))
    (def c (get s (+ end 1)))
    (def exp-start (if (or (= c (chr "-")) (= c (chr "+"))) (+ end 2) (+ end 1)))
    (def exp-end (skip-digits s exp-start))
    (set end (if (> exp-end exp-start) exp-end -1))
    (set float true))
  (when (and (>= end 0)
             (> int-digits 0)
             (or (= int-digits 1) (not= (get s int-start) (chr "0")))
             (let [c (get s end)] (or (= nil c) (= 1 (get after-value-bytes c))))
             (or float (<= int-digits 15)))
    (put st :pos end)
    (if float
      (json-omap/decode (string/slice s (if (= sign (chr "+")) int-start start) end))
      (let [n (digits-at s int-start int-digits)]
        (int/s64 (if (= sign (chr "-")) (- n) n))))))

(defn- read-number [st]
  (def start (get st :pos))
  (if-let [[kind text end] (peg/match number-peg (get st :text) start)]
    (do
      (put st :pos end)
      (def digits (if (string/find "_" text) (string/replace-all "_" "" text) text))
      (if (= kind :float)
        (cond
          (string/has-suffix? "inf" digits) (if (= (in digits 0) (chr "-")) math/-inf math/inf)
          (string/has-suffix? "nan" digits) math/nan
          (json-omap/decode (if (= (in digits 0) (chr "+")) (string/slice digits 1) digits)))
        # Up to 15 digits a number holds the value exactly; longer ones are
        # checked against the 64-bit range.
        (if (and (= kind 10) (<= (length digits) 15))
          (int/s64 (scan-number digits))
          (let [[ok v] (protect (int/s64 (if (= kind 10) digits (string kind "r" digits))))]
            (unless ok (fail start "integer out of range" text))
            v))))
    (syntax start "expected a value")))

(defn- read-number-or-date [st]
  (def s (get st :text))
  (def pos (get st :pos))
  # Only a date has "-" after four digits and only a time ":" after two.
  (or (and (or (= (get s (+ pos 4)) (chr "-")) (= (get s (+ pos 2)) (chr ":")))
           (read-date st))
      (read-plain-number st)
      (read-number st)))

# --- values ---------------------------------------------------------------------------

(var- read-value nil)

(defn- read-array [st]
  (def s (get st :text))
  (def start (get st :pos))
  (enter st start)
  (def out @[])
  (var pos (skip-blank s (+ start 1)))
  (while (not= (get s pos) (chr "]"))
    (pace st pos)
    (put st :pos pos)
    (array/push out (read-value st))
    (set pos (skip-blank s (get st :pos)))
    (case (get s pos)
      (chr ",") (set pos (skip-blank s (+ pos 1)))
      (chr "]") nil
      (syntax pos "expected \",\" or \"]\" in an array")))
  (put st :pos (+ pos 1))
  (leave st)
  out)

# A table made on the way by dotted keys of the current section.
(defn- pending-table [st]
  (def t @{})
  (put (get st :kinds) t :pending)
  (array/push (get st :pending) t)
  t)

# Puts value under the dotted key parts below table t, making the tables on the
# way; each one must be new or made by dotted keys of this same section.
(defn- put-dotted [st t parts value start]
  (def kinds (get st :kinds))
  (var cur t)
  (def single (not= (type parts) :array))
  (unless single
    (for i 0 (- (length parts) 1)
      (def k (keyword (in parts i)))
      (def x (get cur k))
      (cond
        (= nil x) (let [n (pending-table st)] (put cur k n) (set cur n))
        (not= (type x) :table) (fail start "existing value cannot be redefined as table"
                               (string/join (array/slice parts 0 (+ i 1)) "."))
        (= :pending (get kinds x)) (set cur x)
        (= :implicit (get kinds x))
        (do (put kinds x :pending) (array/push (get st :pending) x) (set cur x))
        (fail start "existing value cannot be redefined as table"
              (string/join (array/slice parts 0 (+ i 1)) ".")))))
  (def k (keyword (if single parts (last parts))))
  (unless (= nil (get cur k))
    (fail start "existing value cannot be redefined" (key-name parts)))
  (put cur k value))

(defn- read-keyval [st t]
  (def s (get st :text))
  (def start (get st :pos))
  (def parts (read-key st))
  (def eq (skip-ws s (get st :pos)))
  (unless (= (get s eq) (chr "=")) (syntax eq "expected \"=\" after a key"))
  (put st :pos (skip-ws s (+ eq 1)))
  (put-dotted st t parts (read-value st) start))

(defn- read-inline-table [st]
  (def s (get st :text))
  (def start (get st :pos))
  (enter st start)
  (def t @{})
  (var pos (skip-ws s (+ start 1)))
  (if (= (get s pos) (chr "}"))
    (++ pos)
    (forever
      (put st :pos (skip-ws s pos))
      (read-keyval st t)
      (set pos (skip-ws s (get st :pos)))
      (case (get s pos)
        (chr ",") (++ pos)
        (chr "}") (do (++ pos) (break))
        (syntax pos "expected \",\" or \"}\" in an inline table"))))
  (put st :pos pos)
  (leave st)
  (table/to-struct t))

(set read-value
     (fn read-value [st]
       (def s (get st :text))
       (def pos (get st :pos))
       (def c (get s pos))
       (cond
         (or (= c (chr "\"")) (= c (chr "'"))) (read-string st)
         (= c (chr "[")) (read-array st)
         (= c (chr "{")) (read-inline-table st)
         (and (= c (chr "t")) (= (get s (+ pos 1)) (chr "r")) (= (get s (+ pos 2)) (chr "u"))
              (= (get s (+ pos 3)) (chr "e")))
         (do (put st :pos (+ pos 4)) true)
         (and (= c (chr "f")) (= (get s (+ pos 1)) (chr "a")) (= (get s (+ pos 2)) (chr "l"))
              (= (get s (+ pos 3)) (chr "s")) (= (get s (+ pos 4)) (chr "e")))
         (do (put st :pos (+ pos 5)) false)
         (read-number-or-date st))))

# --- headers --------------------------------------------------------------------------

# Walks a header's key to the table that holds its last part.
(defn- header-parent [st parts start]
  (def kinds (get st :kinds))
  (var cur (get st :root))
  (when (= (type parts) :array)
    (for i 0 (- (length parts) 1)
      (def k (keyword (in parts i)))
      (def x (get cur k))
      (cond
        (= nil x) (let [n @{}] (put kinds n :implicit) (put cur k n) (set cur n))
        (table? x) (set cur x)
        (get (get st :aot) x) (set cur (last x))
        (fail start "existing values cannot be redefined in headings"
              (string/join (array/slice parts 0 (+ i 1)) ".")))))
  cur)

(defn- open-table [st t]
  (put (get st :kinds) t nil)
  (put st :current t))

(defn- read-header [st]
  (def s (get st :text))
  (def start (get st :pos))
  (def array-table (= (get s (+ start 1)) (chr "[")))
  (put st :pos (skip-ws s (+ start (if array-table 2 1))))
  (def parts (read-key st))
  (def close (skip-ws s (get st :pos)))
  (unless (and (= (get s close) (chr "]"))
               (or (not array-table) (= (get s (+ close 1)) (chr "]"))))
    (syntax close (if array-table "expected \"]]\"" "expected \"]\"")))
  (put st :pos (+ close (if array-table 2 1)))
  # Tables made by dotted keys are closed once their section ends.
  (def kinds (get st :kinds))
  (each t (get st :pending) (put kinds t nil))
  (array/clear (get st :pending))
  (def parent (header-parent st parts start))
  (def k (keyword (if (= (type parts) :array) (last parts) parts)))
  (def x (get parent k))
  (if array-table
    (cond
      (= nil x) (let [t @{} a @[t]]
                 (put (get st :aot) a true) (put parent k a) (open-table st t))
      (get (get st :aot) x) (let [t @{}] (array/push x t) (open-table st t))
      (array? x) (fail start "table cannot be appended to static array" (key-name parts))
      (fail start "existing value cannot be redefined" (key-name parts)))
    (cond
      (= nil x) (let [t @{}] (put parent k t) (open-table st t))
      (and (table? x) (= :implicit (get kinds x))) (open-table st x)
      (table? x) (fail start "tables must have unique key" (key-name parts))
      (get (get st :aot) x) (fail start "array table cannot be changed to standard table"
                              (key-name parts))
      (fail start "existing value cannot be redefined as table" (key-name parts)))))

# --- the document ---------------------------------------------------------------------

(defn- read-document [s first-control]
  (def root @{})
  (def st @{:text s :pos 0 :root root :current root :kinds @{} :aot @{} :pending @[]
            :depth 0 :gc-check 0
            :next-backslash -1 :next-newline -1 :next-return -1 :first-control first-control})
  (def len (length s))
  (while (< (get st :pos) len)
    (def pos (skip-ws s (get st :pos)))
    (pace st pos)
    (put st :pos pos)
    (def c (get s pos))
    (cond
      (or (= nil c) (= c (chr "#")) (= c (chr "\n")) (= c (chr "\r"))) nil
      (= c (chr "[")) (read-header st)
      (read-keyval st (get st :current)))
    (line-end st))
  root)

# One pass over a document before it is read: where the first byte is that is
# neither tab, a line ending, printable ASCII nor part of valid UTF-8, then
# where valid UTF-8 ends.
(def- text-peg
  (peg/compile
    ~(* (any (+ (some (range "\t\n" "\r\r" " ~")) ,utf8-multi)) ($)
        (any (+ (some (range "\x00\x7f")) ,utf8-multi)) ($))))

(defn toml->janet
  ``Parses the TOML document in input (a string or buffer) and returns a table.

  Keys become keywords; strings strings; integers int/s64 values; floats
  numbers (inf and nan included); booleans booleans; arrays arrays; tables and
  arrays of tables tables and arrays of tables; inline tables structs. A date or
  time becomes a table of the parts present: :year :month :day, :hour :mins
  :secs, :secfracs (the fraction's digits read as an integer; digits beyond 15
  are cut; when the digits begin with 0, :secfracs-digits says how many there
  were) and :offset, "Z" or a table {:hour h :mins m} with the sign on :hour.
  Line endings inside multi-line strings read as line feeds. An invalid document
  raises an error naming the line and column.``
  [input]
  (unless (bytes? input) (errorf "expected a string or buffer, got %s" (type input)))
  (def s (string input))
  (def [first-stop bad] (peg/match text-peg s))
  (with-gc-pacing
    (fn []
      (try
        (do
          (when (< bad (length s)) (syntax bad "input is not valid UTF-8"))
          (read-document s (if (< (get s first-stop 0x80) 0x80) first-stop (length s))))
        ([err fib]
          (if (and (table? err) (get err :tomlin/pos))
            (error (string (err :tomlin/msg) " at " (position-text s (err :tomlin/pos))
                           (if-let [d (err :tomlin/detail)] (string ": " d) "")))
            (propagate err fib)))))))
