# spork/fmt: a formatter for Janet source. It keeps the line breaks (at most
# two blank lines in a row at the top level, one inside a form) and the
# comments of the source, and rewrites the spacing between forms: one space
# between the items of a line, none inside the delimiters. A continuation line
# is indented under the first argument of a call, by two columns in a control
# form (def, fn, let, when, ... and any form whose head stands alone on its
# line), and by one inside data. Strings are written as they are, but for a
# long string moved to another column, whose lines are moved along when that
# keeps its value. The output is otherwise the one this library has always
# given, so formatting a file here or with the library elsewhere gives the
# same text.

(defdyn *user-indent-2-forms*
  "Extra form names, as strings, to indent like control forms, by two columns.")

(def- indent-2-forms
  (tabseq [name :in ["fn" "match" "with" "with-dyns" "def" "def-" "var" "var-" "defn" "defn-"
                     "varfn" "defmacro" "defmacro-" "defer" "edefer" "loop" "seq" "tabseq"
                     "catseq" "generate" "coro" "for" "each" "eachp" "eachk" "case" "cond"
                     "do" "defglobal" "varglobal" "if" "when" "when-let" "when-with" "while"
                     "with-syms" "with-vars" "if-let" "if-not" "if-with" "let" "short-fn"
                     "try" "unless" "default" "forever" "upscope" "repeat" "forv" "compwhen"
                     "compif" "ev/spawn" "ev/do-thread" "ev/spawn-thread"
                     "ev/with-deadline" "label" "prompt"]]
    name true))

(def- indent-2-prefixes ["with-" "def" "if-" "when-"])

# --- reading ----------------------------------------------------------------------
#
# The source becomes a list of items: :newline, [:comment text] (the text after
# "#"; the comment takes its line break with it), [:span text] for a symbol,
# keyword or number, [:string text column] and [:buffer text column] (the
# literal as written, quotes included, without the @, and the column it stood
# at), [kind items] for a collection (:ptuple
# :btuple :struct :array :table) and [:prefix char nonforms form] for a reader
# prefix (' ~ , ; |) with the line breaks and comments between it and its form.

(def- symbol-bytes
  (do
    (def t @{})
    (each range-text ["09" "AZ" "az"]
      (for b (in range-text 0) (inc (in range-text 1)) (put t b true)))
    (for b 0x80 0x100 (put t b true))
    (each b "!$%&*+-./:<?=>@^_" (put t b true))
    t))

(def- string-escapes (tabseq [b :in "ntrzfev0ab'?\"\\"] b true))
(def- hex-escape-length {(chr "x") 2 (chr "u") 4 (chr "U") 6})
(def- blank-bytes (tabseq [b :in " \t\r\f\0\v"] b true))
(def- prefix-bytes (tabseq [b :in "';~,|"] b true))

(defn- hex-digit? [b]
  (and b (or (<= 48 b 57) (<= 65 b 70) (<= 97 b 102))))

(defn- reader [src]
  (def n (length src))
  (defn at [i] (get src i))
  (defn fail [i] (errorf "fmt: cannot read the source at byte %d" i))
  (defn column [i]
    (var k i)
    (while (and (> k 0) (not= 10 (at (dec k)))) (-- k))
    (- i k))

  (defn quoted-end
    # The end of the "..." literal that opens at i, or nil when it does not end.
    [i]
    (var j (inc i))
    (var end nil)
    (while (and (nil? end) (< j n))
      (def b (at j))
      (cond
        (= b 34) (set end (inc j))
        (= b 92)
        (let [e (at (inc j))
              digits (get hex-escape-length e)]
          (cond
            (get string-escapes e) (+= j 2)
            (and digits (all hex-digit? (map at (range (+ j 2) (+ j 2 digits)))))
            (+= j (+ 2 digits))
            (errorf "fmt: bad escape in a string at byte %d" j)))
        (++ j)))
    end)

  (defn backtick-run [i]
    (var j i)
    (while (= 96 (at j)) (++ j))
    (- j i))

  (defn long-end
    # The end of the `...` literal that opens at i: the first run of exactly as
    # many backticks as opened it. nil when there is none.
    [i]
    (def fence (backtick-run i))
    (var j (+ i fence))
    (var end nil)
    (while (and (nil? end) (< j n))
      (if (and (= 96 (at j)) (not= 96 (at (dec j))) (= fence (backtick-run j)))
        (set end (+ j fence))
        (++ j)))
    end)

  (var read-items nil)

  (defn read-form
    # [node next-index], or nil when no form begins at i.
    [i]
    (def b (at i))
    (def b2 (at (inc i)))
    (defn collection [kind open-length close]
      (def [items j] (read-items (+ i open-length)))
      (unless (= close (at j)) (fail j))
      [[kind items] (inc j)])
    (cond
      (nil? b) nil
      (get prefix-bytes b)
      (let [[nonforms j] (read-items (inc i) true)]
        (when-let [[form k] (read-form j)]
          [[:prefix (string/from-bytes b) nonforms form] k]))
      (and (= b 64) (= b2 40)) (collection :array 2 41)
      (and (= b 64) (= b2 91)) (collection :array 2 93)
      (= b 40) (collection :ptuple 1 41)
      (= b 91) (collection :btuple 1 93)
      (and (= b 64) (= b2 123)) (collection :table 2 125)
      (= b 123) (collection :struct 1 125)
      (and (= b 64) (= b2 34))
      (when-let [j (quoted-end (inc i))] [[:buffer (string/slice src (inc i) j) (column i)] j])
      (= b 34)
      (when-let [j (quoted-end i)] [[:string (string/slice src i j) (column i)] j])
      (and (= b 64) (= b2 96))
      (when-let [j (long-end (inc i))] [[:buffer (string/slice src (inc i) j) (column i)] j])
      (= b 96)
      (when-let [j (long-end i)] [[:string (string/slice src i j) (column i)] j])
      (get symbol-bytes b)
      (do
        (var j i)
        (while (get symbol-bytes (at j)) (++ j))
        [[:span (string/slice src i j)] j])))

  (set read-items
    (fn [i &opt nonforms-only]
      # Items from i up to the first byte that begins none; with nonforms-only,
      # only line breaks and comments.
      (def items @[])
      (var j i)
      (forever
        (def b (at j))
        (cond
          (get blank-bytes b) (++ j)
          (= b 10) (do (array/push items :newline) (++ j))
          (= b 35)
          (let [e (or (string/find "\n" src j) n)]
            (array/push items [:comment (string/slice src (inc j) e)])
            (set j (min n (inc e))))
          nonforms-only (break)
          (if-let [[node k] (read-form j)]
            (do (array/push items node) (set j k))
            (break))))
      [items j]))

  (fn read-all []
    (def [items j] (read-items 0))
    (unless (= j n) (fail j))
    items))

# --- writing ----------------------------------------------------------------------

(defn- tidy
  ``Drops the line breaks at the start and end of items and those past max in a
  row, and marks a comment that ends items, after which the closing delimiter
  goes on a line of its own.``
  [items max]
  (while (= :newline (last items)) (array/pop items))
  (when-let [l (last items)]
    (when (and (tuple? l) (= :comment (first l)))
      (put items (dec (length items)) [:last-comment (in l 1)])))
  (def start (or (find-index |(not= :newline $) items) 0))
  (array/remove items 0 start)
  (var run 0)
  (var i 0)
  (while (< i (length items))
    (if (= :newline (in items i))
      (if (= run max)
        (array/remove items i)
        (do (++ run) (++ i)))
      (do (set run 0) (++ i))))
  items)

(defn- control-form?
  "Whether a call's items make a control form, whose body is indented by two."
  [items]
  (def head (get items 0))
  (def user (or (dyn *user-indent-2-forms*) []))
  (cond
    (nil? head) false
    (= :comment (first head)) false
    (= :newline (get items 1)) true
    (not= :span (first head)) false
    (let [name (in head 1)]
      (or (get indent-2-forms name)
          (some |(string/has-prefix? $ name) indent-2-prefixes)
          (index-of name user)))))

(defn- shift-lines
  ``Moves the lines after the first of text by delta columns, taking away no
  more than the spaces a line begins with.``
  [text delta]
  (def lines (string/split "\n" text))
  (string/join
    [(first lines)
     ;(map (fn [line]
             (if (> delta 0)
               (string (string/repeat " " delta) line)
               (let [spaces (- (length line) (length (string/triml line " ")))]
                 (string/slice line (min spaces (- delta))))))
           (slice lines 1))]
    "\n"))

(defn- place-literal
  ``The text to write for a literal (prefix "@" for a buffer) that stood at
  column from and is written at column to. The reader takes the indentation of
  a long string's column away from its lines, so a long string written at
  another column can read back as another value. Of the text as it is, its
  lines moved along with it and its lines indented by its new column, the
  first that reads back to the same value is taken; when none does, the text
  as it is.``
  [prefix text from to]
  (if (or (= from to) (not (string/has-prefix? "`" text)) (not (string/find "\n" text)))
    text
    (let [value-at (fn [t col] (protect (parse (string (string/repeat " " col) prefix t))))
          want (value-at text from)]
      (or (find |(deep= want (value-at $ to))
                [text (shift-lines text (- to from)) (shift-lines text (+ to (length prefix)))])
          text))))

(defn- writer []
  (def out @"")
  (var col 0)
  (var indent "")
  (def indents @[])
  # Whitespace owed before the next item: a space, or a new line's indentation.
  (def pending @"")

  (defn emit [& xs]
    (each x xs
      (+= col (length x))
      (buffer/push out x)))
  (defn push-indent [delta]
    (array/push indents indent)
    (set indent (string/repeat " " (+ col delta))))
  (defn pop-indent [] (set indent (array/pop indents)))
  (defn flush-pending [] (emit pending) (buffer/clear pending))
  (defn space [] (buffer/push pending " "))
  (defn newline []
    (buffer/clear pending)
    (buffer/push out "\n")
    (buffer/push pending indent)
    (set col 0))

  (var item nil)

  (defn body [open items close delta]
    (emit open)
    (push-indent delta)
    (each x items (item x))
    (buffer/clear pending)
    (pop-indent)
    (emit close)
    (space))

  (defn call [items]
    (emit "(")
    (unless (empty? items)
      (item (in items 0))
      (push-indent 1)
      (for i 1 (length items) (item (in items i)))
      (buffer/clear pending)
      (pop-indent))
    (emit ")")
    (space))

  (defn literal [text]
    # Lines after the first start at column 0, as the text has them.
    (def lines (string/split "\n" text))
    (emit (in lines 0))
    (for i 1 (length lines)
      (newline)
      (buffer/clear pending)
      (emit (in lines i))))

  (set item
    (fn [node &opt top]
      (when (and (tuple? node) (array? (get node 1)))
        (tidy (in node 1) (if top 3 2)))
      (unless (= node :newline) (flush-pending))
      (if (= node :newline)
        (newline)
        (case (first node)
          :comment (do (emit "#" (in node 1)) (newline))
          :last-comment (do (emit "#" (in node 1)) (newline) (flush-pending))
          :span (do (emit (in node 1)) (space))
          :string (do (literal (place-literal "" (in node 1) (in node 2) col)) (space))
          :buffer (let [at col]
                    (emit "@")
                    (literal (place-literal "@" (in node 1) (in node 2) at))
                    (space))
          :array (body "@[" (in node 1) "]" 0)
          :btuple (body "[" (in node 1) "]" 0)
          :struct (body "{" (in node 1) "}" 0)
          :table (body "@{" (in node 1) "}" 0)
          :ptuple (let [items (in node 1)]
                    (if (control-form? items) (body "(" items ")" 1) (call items)))
          :prefix (let [[_ p nonforms form] node]
                    (emit p)
                    (each x nonforms (item x))
                    (item form))
          :top (body "" (in node 1) "" 0)))))

  (fn write-all [items]
    (item [:top items] true)
    (newline)
    out))

(defn format
  "Formats the Janet source src and returns the result in a new buffer."
  [src]
  ((writer) ((reader src))))

(defn format-print
  "Formats the Janet source src and prints the result to (dyn :out)."
  [src]
  (prin (format src))
  (flush))

(defn format-file
  "Formats the Janet source file at path, rewriting it in place."
  [path]
  (spit path (format (slurp path))))
