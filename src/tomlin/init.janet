# TOML 1.0 documents to Janet values and back.
#
# The reader is a hand-written recursive-descent parser that uses small compiled
# PEGs for the runs inside a token (string bodies, numbers, dates), so its time is
# linear in the input; nesting of arrays and inline tables is bounded. Every error
# names the line and column where the input went wrong.

(import json-omap)

(def- max-depth 512)

# --- shared patterns ----------------------------------------------------------------

(def- utf8-peg
  (peg/compile
    ~(* (any (+ (range "\x00\x7f")
                (* (range "\xc2\xdf") (range "\x80\xbf"))
                (* "\xe0" (range "\xa0\xbf") (range "\x80\xbf"))
                (* (range "\xe1\xec") (range "\x80\xbf") (range "\x80\xbf"))
                (* "\xed" (range "\x80\x9f") (range "\x80\xbf"))
                (* (range "\xee\xef") (range "\x80\xbf") (range "\x80\xbf"))
                (* "\xf0" (range "\x90\xbf") (range "\x80\xbf") (range "\x80\xbf"))
                (* (range "\xf1\xf3") (range "\x80\xbf") (range "\x80\xbf") (range "\x80\xbf"))
                (* "\xf4" (range "\x80\x8f") (range "\x80\xbf") (range "\x80\xbf"))))
        ($))))

(defn- utf8-end
  "The index of the first byte of s that does not belong to valid UTF-8."
  [s]
  (first (peg/match utf8-peg s)))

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

# Janet collects garbage after a fixed number of allocated bytes and every
# collection walks everything alive, so building a large value in many small
# steps costs time that grows with the square of its size. While reading or
# writing, the interval grows with the work at hand (and is put back after).
(defn- with-gc-room [bytes f]
  (def old (gcinterval))
  (def want (min 0x10000000 bytes))
  (if (> want old)
    (do
      (gcsetinterval want)
      (defer (gcsetinterval old) (f)))
    (f)))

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
    (set start (inc i))
    (set i (string/find "\n" s start)))
  # The column counts characters, not bytes: skip UTF-8 continuation bytes.
  (var col 1)
  (for j start (min pos (length s))
    (unless (= 0x80 (band (in s j) 0xc0)) (++ col)))
  (string "line " line ", column " col))

# --- token patterns -------------------------------------------------------------------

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

(def- bare-key-peg (peg/compile ~(* (<- (some (+ (range "az" "AZ" "09") (set "_-")))) ($))))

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

(def- datetime-peg
  (peg/compile
    ~{:d (range "09")
      :n2 (/ (<- (2 :d)) ,scan-number)
      :date (group (* (constant :date) (/ (<- (4 :d)) ,scan-number) "-" :n2 "-" :n2))
      :time (group (* (constant :time) :n2 ":" :n2 ":" :n2 (? (* "." (<- (some :d))))))
      :offset (group (* (constant :offset)
                        (+ (<- (set "Zz")) (* (<- (set "+-")) :n2 ":" :n2))))
      :main (* (+ (* :date (? (* (set "Tt ") :time (? :offset)))) :time) ($))}))

(defn- leap? [y] (and (zero? (% y 4)) (or (not (zero? (% y 100))) (zero? (% y 400)))))

(defn- days-in [y m]
  (case m 2 (if (leap? y) 29 28) 4 30 6 30 9 30 11 30 31))

# --- the reader ------------------------------------------------------------------------

(def- c-hash (chr "#"))
(def- c-nl (chr "\n"))
(def- c-cr (chr "\r"))
(def- c-space (chr " "))
(def- c-tab (chr "\t"))
(def- c-dquote (chr "\""))
(def- c-squote (chr "'"))
(def- c-lbracket (chr "["))
(def- c-rbracket (chr "]"))
(def- c-lbrace (chr "{"))
(def- c-rbrace (chr "}"))
(def- c-comma (chr ","))
(def- c-dot (chr "."))
(def- c-equals (chr "="))

(defn- parse-document [s]
  (def len (length s))
  (var pos 0)
  # Tables' histories, by identity: :implicit (made on the way to a header),
  # :explicit (named by a header, or made by dotted keys in an earlier section),
  # :pending (made by dotted keys in this section). Arrays of tables are in aot.
  (def kinds @{})
  (def aot @{})
  (def pending @[])
  (def root @{})
  (var current root)
  (var depth 0)

  (defn skip-ws []
    (while (let [c (get s pos)] (or (= c c-space) (= c c-tab))) (++ pos)))
  (defn newline-at? [i]
    (def c (get s i))
    (or (= c c-nl) (and (= c c-cr) (= (get s (inc i)) c-nl))))
  (defn skip-comment []
    (when (= (get s pos) c-hash)
      (set pos (first (peg/match comment-peg s pos)))
      (unless (or (= pos len) (newline-at? pos))
        (syntax pos "control character in a comment"))))
  (defn skip-newline []
    (cond
      (= (get s pos) c-nl) (do (++ pos) true)
      (and (= (get s pos) c-cr) (= (get s (inc pos)) c-nl)) (do (+= pos 2) true)
      false))
  # White space, newlines and comments, as allowed between array elements.
  (defn skip-blank []
    (forever
      (skip-ws)
      (skip-comment)
      (unless (skip-newline) (break))))
  (defn expect-line-end []
    (skip-ws)
    (skip-comment)
    (unless (or (= pos len) (skip-newline))
      (syntax pos (if (= (get s pos) c-cr) "a carriage return without a line feed"
                    "expected the end of the line"))))

  (defn string-end [body-end what]
    (def c (get s body-end))
    (cond
      (nil? c) (syntax body-end (string "unterminated " what))
      (= c (chr "\\")) (syntax body-end "invalid escape sequence")
      (or (= c c-nl) (= c c-cr)) (syntax body-end (string "newline in " what))
      (syntax body-end (string "control character in " what))))

  (defn skip-first-newline []
    (cond
      (= (get s pos) c-nl) (++ pos)
      (and (= (get s pos) c-cr) (= (get s (inc pos)) c-nl)) (+= pos 2)))

  # The closing run of a multi-line string: three to five quotes, the ones
  # beyond three belonging to the text.
  (defn close-multiline [text body-end q what]
    (var n 0)
    (while (= (get s (+ body-end n)) q) (++ n))
    (cond
      (< n 3) (string-end body-end what)
      (> n 5) (syntax (+ body-end 5) "too many quotes")
      (do
        (set pos (+ body-end n))
        (string text (string/repeat (string/from-bytes q) (- n 3))))))

  (defn parse-string []
    (def c (get s pos))
    (if (= c c-dquote)
      (if (and (= (get s (+ pos 1)) c-dquote) (= (get s (+ pos 2)) c-dquote))
        (do
          (+= pos 3)
          (skip-first-newline)
          (def [text end] (peg/match ml-basic-body s pos))
          (close-multiline text end c-dquote "a multi-line string"))
        (do
          (def [text end] (peg/match basic-body s (inc pos)))
          (unless (= (get s end) c-dquote) (string-end end "a string"))
          (set pos (inc end))
          text))
      (if (and (= (get s (+ pos 1)) c-squote) (= (get s (+ pos 2)) c-squote))
        (do
          (+= pos 3)
          (skip-first-newline)
          (def [text end] (peg/match ml-literal-body s pos))
          (close-multiline text end c-squote "a multi-line literal string"))
        (do
          (def [text end] (peg/match literal-body s (inc pos)))
          (unless (= (get s end) c-squote) (string-end end "a literal string"))
          (set pos (inc end))
          text))))

  (defn parse-simple-key []
    (def c (get s pos))
    (cond
      (= c c-dquote) (if (= (get s (inc pos)) c-dquote)
                       (if (= (get s (+ 2 pos)) c-dquote)
                         (syntax pos "a multi-line string cannot be a key")
                         (do (+= pos 2) ""))
                       (parse-string))
      (= c c-squote) (if (= (get s (inc pos)) c-squote)
                       (if (= (get s (+ 2 pos)) c-squote)
                         (syntax pos "a multi-line string cannot be a key")
                         (do (+= pos 2) ""))
                       (parse-string))
      (if-let [[k end] (peg/match bare-key-peg s pos)]
        (do (set pos end) k)
        (syntax pos "expected a key"))))

  (defn parse-key []
    (def start pos)
    (def parts @[(parse-simple-key)])
    (forever
      (def save pos)
      (skip-ws)
      (if (= (get s pos) c-dot)
        (do (++ pos) (skip-ws) (array/push parts (parse-simple-key)))
        (do (set pos save) (break))))
    (when (> (length parts) max-depth)
      (fail start (string "input nests deeper than " max-depth " levels")))
    parts)

  (defn make-datetime [start parts]
    (def t @{})
    (each part parts
      (case (first part)
        :date (let [[_ y m d] part]
                (unless (and (<= 1 m 12) (<= 1 d (days-in y m)))
                  (syntax start "invalid date"))
                (put t :year y) (put t :month m) (put t :day d))
        :time (let [[_ h mi sec frac] part]
                (unless (and (<= 0 h 23) (<= 0 mi 59) (<= 0 sec 60))
                  (syntax start "invalid time"))
                (put t :hour h) (put t :mins mi) (put t :secs sec)
                (when frac
                  # A number holds 15 decimal digits exactly; finer parts are cut.
                  (def kept (string/slice frac 0 (min 15 (length frac))))
                  (put t :secfracs (scan-number kept))
                  (put t :secfracs-digits (length kept))))
        :offset (let [[_ sign oh om] part]
                  (if (or (= sign "Z") (= sign "z"))
                    (put t :offset "Z")
                    (do
                      (unless (and (<= 0 oh 23) (<= 0 om 59)) (syntax start "invalid time offset"))
                      (put t :offset @{:hour (if (= sign "-") (- oh) oh) :mins om}))))))
    t)

  (defn parse-number-or-date []
    (def start pos)
    # Only a date has "-" after four digits and only a time ":" after two.
    (def dt (when (or (= (get s (+ pos 4)) (chr "-")) (= (get s (+ pos 2)) (chr ":")))
              (peg/match datetime-peg s pos)))
    (if dt
      (do (set pos (last dt)) (make-datetime start (array/slice dt 0 -2)))
      (if-let [[kind text end] (peg/match number-peg s pos)]
        (do
          (set pos end)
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
        (syntax pos "expected a value"))))

  (var parse-value nil)

  (defn enter [start]
    (when (> (++ depth) max-depth)
      (fail start (string "input nests deeper than " max-depth " levels"))))

  (defn parse-array []
    (def start pos)
    (enter start)
    (++ pos)
    (def out @[])
    (forever
      (skip-blank)
      (when (= (get s pos) c-rbracket) (++ pos) (break))
      (array/push out (parse-value))
      (skip-blank)
      (case (get s pos)
        c-comma (++ pos)
        c-rbracket (do (++ pos) (break))
        (syntax pos "expected \",\" or \"]\" in an array")))
    (-- depth)
    out)

  # Puts value under the dotted key parts below table t, making the tables on the
  # way; each one must be new or made by dotted keys of this same section.
  (defn put-dotted [t parts value start]
    (var cur t)
    (for i 0 (dec (length parts))
      (def k (keyword (in parts i)))
      (def x (get cur k))
      (cond
        (nil? x) (let [n @{}]
                   (put kinds n :pending)
                   (array/push pending n)
                   (put cur k n)
                   (set cur n))
        (and (table? x) (= :pending (get kinds x))) (set cur x)
        (and (table? x) (= :implicit (get kinds x)))
        (do (put kinds x :pending) (array/push pending x) (set cur x))
        (fail start "existing value cannot be redefined as table"
              (string/join (array/slice parts 0 (inc i)) "."))))
    (def k (keyword (last parts)))
    (when (not (nil? (get cur k)))
      (fail start "existing value cannot be redefined" (string/join parts ".")))
    (put cur k value))

  (defn parse-keyval [t]
    (def start pos)
    (def parts (parse-key))
    (skip-ws)
    (unless (= (get s pos) c-equals) (syntax pos "expected \"=\" after a key"))
    (++ pos)
    (skip-ws)
    (put-dotted t parts (parse-value) start))

  (defn parse-inline-table []
    (def start pos)
    (enter start)
    (++ pos)
    (def t @{})
    (skip-ws)
    (if (= (get s pos) c-rbrace)
      (++ pos)
      (forever
        (skip-ws)
        (parse-keyval t)
        (skip-ws)
        (case (get s pos)
          c-comma (++ pos)
          c-rbrace (do (++ pos) (break))
          (syntax pos "expected \",\" or \"}\" in an inline table"))))
    (-- depth)
    (table/to-struct t))

  (set parse-value
       (fn parse-value []
         (def c (get s pos))
         (cond
           (or (= c c-dquote) (= c c-squote)) (parse-string)
           (= c c-lbracket) (parse-array)
           (= c c-lbrace) (parse-inline-table)
           (and (= c (chr "t")) (= "true" (string/slice s pos (min len (+ pos 4)))))
           (do (+= pos 4) true)
           (and (= c (chr "f")) (= "false" (string/slice s pos (min len (+ pos 5)))))
           (do (+= pos 5) false)
           (parse-number-or-date))))

  # Walks a header's key to the table that holds its last part.
  (defn header-parent [parts start]
    (var cur root)
    (for i 0 (dec (length parts))
      (def k (keyword (in parts i)))
      (def x (get cur k))
      (cond
        (nil? x) (let [n @{}] (put kinds n :implicit) (put cur k n) (set cur n))
        (table? x) (set cur x)
        (get aot x) (set cur (last x))
        (fail start "existing values cannot be redefined in headings"
              (string/join (array/slice parts 0 (inc i)) "."))))
    cur)

  (defn parse-header []
    (def start pos)
    (def array-table (= (get s (inc pos)) c-lbracket))
    (+= pos (if array-table 2 1))
    (skip-ws)
    (def parts (parse-key))
    (skip-ws)
    (unless (and (= (get s pos) c-rbracket) (or (not array-table) (= (get s (inc pos)) c-rbracket)))
      (syntax pos (if array-table "expected \"]]\"" "expected \"]\"")))
    (+= pos (if array-table 2 1))
    # Tables made by dotted keys are closed once their section ends.
    (each t pending (put kinds t :explicit))
    (array/clear pending)
    (defn name [] (string/join parts "."))
    (def parent (header-parent parts start))
    (def k (keyword (last parts)))
    (def x (get parent k))
    (if array-table
      (cond
        (nil? x) (let [t @{} a @[t]]
                   (put aot a true) (put kinds t :explicit) (put parent k a) (set current t))
        (get aot x) (let [t @{}] (put kinds t :explicit) (array/push x t) (set current t))
        (array? x) (fail start "table cannot be appended to static array" (name))
        (fail start "existing value cannot be redefined" (name)))
      (cond
        (nil? x) (let [t @{}] (put kinds t :explicit) (put parent k t) (set current t))
        (and (table? x) (= :implicit (get kinds x))) (do (put kinds x :explicit) (set current x))
        (table? x) (fail start "tables must have unique key" (name))
        (get aot x) (fail start "array table cannot be changed to standard table" (name))
        (fail start "existing value cannot be redefined as table" (name)))))

  (while (< pos len)
    (skip-ws)
    (def c (get s pos))
    (cond
      (or (nil? c) (= c c-hash) (= c c-nl) (= c c-cr)) nil
      (= c c-lbracket) (parse-header)
      (parse-keyval current))
    (expect-line-end))
  root)

(defn toml->janet
  ``Parses the TOML document in input (a string or buffer) and returns a table.

  Keys become keywords; strings strings; integers int/s64 values; floats
  numbers (inf and nan included); booleans booleans; arrays arrays; tables and
  arrays of tables tables and arrays of tables; inline tables structs. A date or
  time becomes a table of the parts present: :year :month :day, :hour :mins
  :secs, :secfracs (the fraction's digits read as an integer, with
  :secfracs-digits saying how many digits there were; digits beyond 15 are
  cut) and :offset, "Z" or a table {:hour h :mins m} with the sign on :hour.
  Line endings inside multi-line strings read as line feeds. An invalid document
  raises an error naming the line and column.``
  [input]
  (unless (bytes? input) (errorf "expected a string or buffer, got %s" (type input)))
  (def s (string input))
  (def bad (utf8-end s))
  (def result
    (try
      (do
        (when (< bad (length s)) (syntax bad "input is not valid UTF-8"))
        (with-gc-room (* 32 (length s)) |(parse-document s)))
      ([err fib]
        (if (and (table? err) (get err :tomlin/pos))
          (error (string (err :tomlin/msg) " at " (position-text s (err :tomlin/pos))
                         (if-let [d (err :tomlin/detail)] (string ": " d) "")))
          (propagate err fib)))))
  result)

# --- the writer ------------------------------------------------------------------------

(def- datetime-keys
  {:year true :month true :day true :hour true :mins true :secs true
   :secfracs true :secfracs-digits true})

(defn- dict? [x] (or (table? x) (struct? x)))

(defn- whole? [x] (and (number? x) (= x (math/floor x)) (not= x math/inf) (not= x math/-inf)))

(defn- datetime?
  "True when x has the shape of a date or time as toml->janet makes them."
  [x]
  (and (dict? x)
       (or (get x :year) (get x :hour))
       (do
         (var ok true)
         (eachp [k v] x
           (unless (if (= k :offset)
                     (or (= v "Z") (and (dict? v) (whole? (get v :hour)) (whole? (get v :mins))))
                     (and (get datetime-keys k) (whole? v)))
             (set ok false)
             (break)))
         (def date (get x :year))
         (def time (get x :hour))
         (and ok
              (or (not date) (and (get x :month) (get x :day)))
              (or (not time) (and (get x :mins) (get x :secs)))
              (or (not (get x :offset)) (and date time))))))

(defn- table-like? [x] (and (dict? x) (not (datetime? x))))

(defn- array-of-tables? [x]
  (and (indexed? x) (not (empty? x)) (all table-like? x)))

(defn- check-datetime [x]
  (def [y mo d h mi sec] [(get x :year) (get x :month) (get x :day)
                          (get x :hour) (get x :mins) (get x :secs)])
  (when (and y (not (and (<= 0 y 9999) (<= 1 mo 12) (<= 1 d (days-in y mo)))))
    (error "cannot encode an invalid date as TOML"))
  (when (and h (not (and (<= 0 h 23) (<= 0 mi 59) (<= 0 sec 60))))
    (error "cannot encode an invalid time as TOML"))
  (def o (get x :offset))
  (when (and (dict? o) (not (and (<= -23 (o :hour) 23) (<= 0 (o :mins) 59))))
    (error "cannot encode an invalid time offset as TOML")))

(defn- write-datetime [buf x]
  (check-datetime x)
  (when (get x :year)
    (buffer/push buf (string/format "%04d-%02d-%02d" (x :year) (x :month) (x :day)))
    (when (get x :hour) (buffer/push buf "T")))
  (when (get x :hour)
    (buffer/push buf (string/format "%02d:%02d:%02d" (x :hour) (x :mins) (x :secs)))
    (when-let [f (get x :secfracs)]
      (unless (<= 0 f 999999999999999)
        (error "cannot encode a fraction of a second of more than 15 digits as TOML"))
      (buffer/push buf (string/format (string ".%0" (or (get x :secfracs-digits) 1) "d") f))))
  (when-let [o (get x :offset)]
    (if (= o "Z")
      (buffer/push buf "Z")
      (let [h (o :hour)
            negative (or (< h 0) (and (zero? h) (< (/ 1 h) 0)))]
        (buffer/push buf (if negative "-" "+")
                     (string/format "%02d:%02d" (math/abs h) (o :mins)))))))

(defn- escape-char [c]
  (case c
    "\"" "\\\"" "\\" "\\\\" "\x08" "\\b" "\t" "\\t" "\n" "\\n" "\x0c" "\\f" "\r" "\\r"
    (string/format "\\u%04X" (in c 0))))

(def- string-escape
  (peg/compile
    ~(% (any (+ (<- (some (+ (range " !") (range "#[") (range "]~") (range "\x80\xff"))))
                (/ (<- 1) ,escape-char))))))

(defn- write-string [buf s]
  (unless (= (utf8-end s) (length s))
    (error "cannot encode a string that is not valid UTF-8 as TOML"))
  (buffer/push buf "\"" (first (peg/match string-escape s)) "\""))

(def- bare-key-only (peg/compile ~(* (some (+ (range "az" "AZ" "09") (set "_-"))) -1)))

(defn- key-text [k]
  (unless (or (keyword? k) (string? k) (symbol? k) (buffer? k))
    (errorf "cannot encode a key of type %s as TOML" (type k)))
  (string k))

(defn- write-key [buf k]
  (if (peg/match bare-key-only k) (buffer/push buf k) (write-string buf k)))

(defn- number-text [x]
  (cond
    (nan? x) "nan"
    (= x math/inf) "inf"
    (= x math/-inf) "-inf"
    # An integer-valued number that a double holds exactly is written as an
    # integer; negative zero keeps its sign as a float.
    (and (whole? x) (<= (math/abs x) 9007199254740992) (not (and (zero? x) (< (/ 1 x) 0))))
    (string/format "%d" x)
    (do
      (var t nil)
      (for p 15 18
        (set t (string/format (string "%." p "g") x))
        (when (= x (json-omap/decode t)) (break)))
      (if (or (string/find "." t) (string/find "e" t)) t (string t ".0")))))

(def- s64-max (int/u64 "9223372036854775807"))

(defn- sorted-entries
  "The entries of dictionary x as [key-text value], by key."
  [x]
  (def out (sort-by first (seq [[k v] :pairs x] [(key-text k) v])))
  # Keys of different types can have the same text; sorted, they sit together.
  (for i 1 (length out)
    (when (= ((out i) 0) ((out (dec i)) 0))
      (errorf "cannot encode duplicate key %s as TOML" ((out i) 0))))
  out)

(defn- check-depth [depth]
  (when (> depth max-depth)
    (errorf "value nests deeper than %d levels" max-depth)))

(defn- write-inline [buf x depth]
  (check-depth depth)
  (cond
    (or (string? x) (buffer? x) (symbol? x) (keyword? x)) (write-string buf (string x))
    (boolean? x) (buffer/push buf (if x "true" "false"))
    (number? x) (buffer/push buf (number-text x))
    (= (type x) :core/s64) (buffer/push buf (string x))
    (= (type x) :core/u64) (if (> x s64-max)
                             (error "cannot encode an integer above 2^63-1 as TOML")
                             (buffer/push buf (string x)))
    (datetime? x) (write-datetime buf x)
    (indexed? x) (do
                   (buffer/push buf "[")
                   (eachp [i v] x
                     (when (pos? i) (buffer/push buf ", "))
                     (write-inline buf v (inc depth)))
                   (buffer/push buf "]"))
    (dict? x) (do
                (buffer/push buf "{")
                (eachp [i [k v]] (sorted-entries x)
                  (buffer/push buf (if (pos? i) ", " " "))
                  (write-key buf k)
                  (buffer/push buf " = ")
                  (write-inline buf v (inc depth)))
                (buffer/push buf (if (empty? x) "}" " }")))
    (errorf "cannot encode a value of type %s as TOML" (type x))))

(defn- write-header [buf path k open close]
  (unless (empty? buf) (buffer/push buf "\n"))
  (buffer/push buf open)
  (each p path (write-key buf p) (buffer/push buf "."))
  (write-key buf k)
  (buffer/push buf close "\n"))

(defn- write-section [buf path x depth]
  (check-depth depth)
  (def plain @[])
  (def tables @[])
  (def arrays @[])
  (each entry (sorted-entries x)
    (def v (entry 1))
    (array/push (cond (table-like? v) tables (array-of-tables? v) arrays plain) entry))
  (each [k v] plain
    (write-key buf k)
    (buffer/push buf " = ")
    (write-inline buf v depth)
    (buffer/push buf "\n"))
  (each [k v] tables
    (write-header buf path k "[" "]")
    (write-section buf [;path k] v (inc depth)))
  (each [k v] arrays
    (each t v
      (write-header buf path k "[[" "]]")
      (write-section buf [;path k] t (inc depth)))))

(defn janet->toml
  ``Writes the table or struct x as a TOML document and returns it as a string.

  The inverse of toml->janet: keywords, strings and symbols as keys (in sorted
  order); strings, booleans, int/s64 and int/u64 values, numbers, arrays and
  tuples, nested tables and structs (as sections, or inline inside arrays),
  arrays of tables (as [[...]] sections) and dates and times in the shape that
  toml->janet makes. A number that holds an integer is written as a TOML
  integer, any other number as a float. nil, functions and the like raise an
  error, and so does nesting deeper than 512 levels.``
  [x]
  (unless (dict? x) (errorf "expected a table or struct, got %s" (type x)))
  (when (datetime? x) (error "expected a table or struct, got a date"))
  (def buf @"")
  (with-gc-room 0x4000000 |(write-section buf [] x 0))
  (string buf))
