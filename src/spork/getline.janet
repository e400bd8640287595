# spork/getline: a line editor for terminal programs. It edits one line at a time
# on the terminal in raw mode, with a history of the lines entered, cursor
# movement, completion on Tab and documentation on Ctrl-G.
#
# The line scrolls sideways when it is wider than the terminal, so the prompt and
# the cursor stay on one screen row however long the line grows.

(import spork/rawterm)

(def- symbol-punctuation (tabseq [b :in "!$%&*+-./:<?=>@^_"] b true))

(defn- symbol-byte?
  "True for a byte that can be part of a Janet symbol."
  [b]
  (or (>= b 0x80)
      (and (>= b (chr "a")) (<= b (chr "z")))
      (and (>= b (chr "A")) (<= b (chr "Z")))
      (and (>= b (chr "0")) (<= b (chr "9")))
      (in symbol-punctuation b false)))

(defn- word-start
  "Where the symbol that ends at pos begins."
  [line pos]
  (var i pos)
  (while (and (> i 0) (symbol-byte? (in line (dec i)))) (-- i))
  i)

(defn- word-end
  "Where the symbol that goes through pos ends."
  [line pos]
  (var i pos)
  (while (and (< i (length line)) (symbol-byte? (in line i))) (++ i))
  i)

(defn- continuation? [b] (= 0x80 (band b 0xC0)))

(defn- char-width
  ``The columns one character takes: none for a control character, and one
  for bytes that begin no character, which terminals draw as one mark.``
  [text]
  (def [ok w] (protect (rawterm/monowidth text)))
  (if ok (max 0 w) 1))

(defn- char-cells
  ``The characters of line: their start offsets, and their widths in terminal
  columns.``
  [line]
  (def starts @[])
  (def widths @[])
  (def n (length line))
  (var i 0)
  (while (< i n)
    (def b (in line i))
    (var j (inc i))
    (while (and (< j n) (continuation? (in line j))) (++ j))
    (array/push starts i)
    (array/push widths (cond (>= b 0x80) (char-width (buffer/slice line i j))
                             (or (< b 32) (= b 127)) 0
                             1))
    (set i j))
  [starts widths])

(defn- text-width [text] (sum (in (char-cells text) 1)))

(defn- common-prefix
  "The longest text that every one of names begins with."
  [names]
  (def first-name (first names))
  (var n (length first-name))
  (each name names
    (var i 0)
    (while (and (< i n) (< i (length name)) (= (in name i) (in first-name i))) (++ i))
    (set n i))
  (string/slice first-name 0 n))

(defn- terminal-size
  "Rows and columns of the terminal, or a common default when it cannot tell."
  []
  (def [ok size] (protect (rawterm/size)))
  (if (and ok (pos? (in size 1))) size [24 80]))

(defn- emit [& parts]
  (file/write stdout (string ;parts))
  (file/flush stdout))

(defn- default-completer [ctx]
  (fn [prefix &] (filter |(string/has-prefix? prefix $) (all-bindings ctx))))

(defn- default-doc-fetch [ctx]
  (fn [name width &]
    (when-let [d (get-in ctx [(symbol name) :doc])]
      (string "\n" (doc-format d width 4)))))

# --- the editor ------------------------------------------------------------------
#
# One call of a line editor edits one line over a state table:
#   :prompt     the prompt text
#   :line       the line being edited (a buffer)
#   :pos        the cursor, a byte offset into :line
#   :scroll     the first character shown, when the line is wider than the screen
#   :key        a buffer for the byte just read
#   :history    the lines entered with this editor, oldest first
#   :hindex     the history entry shown; (length history) for the line being typed
#   :pending    the line being typed, kept while the history is shown
#   :complete   the completion function
#   :fetch-doc  the documentation function

(defn- read-byte [st]
  (def key (buffer/clear (st :key)))
  (when (rawterm/getch key) (in key 0)))

(defn- refresh [st]
  (def line (st :line))
  (def prompt-text (st :prompt))
  (def [_ cols] (terminal-size))
  (def pw (text-width prompt-text))
  (def room (max 1 (- cols pw 1)))
  (def [starts widths] (char-cells line))
  (def n (length starts))
  (def sums (array/new (inc n)))
  (array/push sums 0)
  (each w widths (array/push sums (+ (last sums) w)))
  (def ci (or (index-of (st :pos) starts) n))
  (var scroll (st :scroll))
  (when (< ci scroll) (set scroll ci))
  (when (> scroll n) (set scroll n))
  (while (>= (- (in sums ci) (in sums scroll)) room) (++ scroll))
  (put st :scroll scroll)
  (var stop scroll)
  (while (and (< stop n) (<= (- (in sums (inc stop)) (in sums scroll)) room)) (++ stop))
  (def from (get starts scroll (length line)))
  (def to (get starts stop (length line)))
  (def col (+ pw (- (in sums ci) (in sums scroll))))
  (emit "\r" prompt-text (buffer/slice line from to) "\e[K\r"
        (if (pos? col) (string "\e[" col "C") "")))

(defn- insert [st bytes]
  (def line (st :line))
  (def after (buffer/slice line (st :pos)))
  (buffer/popn line (length after))
  (buffer/push line bytes after)
  (put st :pos (+ (st :pos) (length bytes))))

(defn- delete [st from to]
  (when (< from to)
    (def line (st :line))
    (def after (buffer/slice line to))
    (buffer/popn line (- (length line) from))
    (buffer/push line after)
    (put st :pos from)))

(defn- set-line [st text]
  (def line (st :line))
  (buffer/clear line)
  (buffer/push line text)
  (put st :pos (length line)))

(defn- char-left [line i]
  (var j (max 0 (dec i)))
  (while (and (> j 0) (continuation? (in line j))) (-- j))
  j)

(defn- char-right [line i]
  (var j (min (length line) (inc i)))
  (while (and (< j (length line)) (continuation? (in line j))) (++ j))
  j)

(defn- word-left [line i]
  (var j i)
  (while (and (> j 0) (not (symbol-byte? (in line (dec j))))) (-- j))
  (word-start line j))

(defn- word-right [line i]
  (var j i)
  (while (and (< j (length line)) (not (symbol-byte? (in line j)))) (++ j))
  (word-end line j))

(defn- history-move [st step]
  (def history (st :history))
  (def hindex (st :hindex))
  (def target (+ hindex step))
  (when (and (>= target 0) (<= target (length history)))
    (when (= hindex (length history)) (put st :pending (string (st :line))))
    (put st :hindex target)
    (set-line st (if (= target (length history)) (st :pending) (in history target)))))

(defn- show-matches [names]
  (def [_ cols] (terminal-size))
  (def width (+ 2 (max ;(map text-width names))))
  (def per-row (max 1 (div cols width)))
  (def out @"\n")
  (eachp [i name] names
    (buffer/push out name)
    (if (or (= (% (inc i) per-row) 0) (= i (dec (length names))))
      (buffer/push out "\n")
      (buffer/push out (string/repeat " " (- width (text-width name))))))
  (emit out))

(defn- complete-word [st]
  (def line (st :line))
  (def pos (st :pos))
  (def start (word-start line pos))
  (def prefix (string (buffer/slice line start pos)))
  (def names (distinct (seq [name :in (or ((st :complete) prefix line pos) [])
                             :let [s (string name)]
                             :when (string/has-prefix? prefix s)]
                         s)))
  (case (length names)
    0 nil
    1 (insert st (string/slice (first names) (length prefix)))
    (let [common (common-prefix names)]
      (if (> (length common) (length prefix))
        (insert st (string/slice common (length prefix)))
        (show-matches names)))))

(defn- show-doc [st]
  (def line (st :line))
  (def pos (st :pos))
  (def name (string (buffer/slice line (word-start line pos) (word-end line pos))))
  (unless (empty? name)
    (def [rows cols] (terminal-size))
    (when-let [text ((st :fetch-doc) name cols rows)]
      (def text (string text))
      (emit "\n" text (if (string/has-suffix? "\n" text) "" "\n")))))

(defn- move [st to] (put st :pos to))

(defn- escape-key [st]
  (def line (st :line))
  (def pos (st :pos))
  (def b (read-byte st))
  (cond
    (nil? b) nil
    (or (= b (chr "[")) (= b (chr "O")))
    (do
      (def params @"")
      (var c (read-byte st))
      (while (and c (or (< c 0x40) (> c 0x7E)))
        (buffer/push params c)
        (set c (read-byte st)))
      (when c
        (def word? (or (string/has-suffix? ";5" params) (string/has-suffix? ";3" params)))
        (case c
          (chr "A") (history-move st -1)
          (chr "B") (history-move st 1)
          (chr "C") (move st (if word? (word-right line pos) (char-right line pos)))
          (chr "D") (move st (if word? (word-left line pos) (char-left line pos)))
          (chr "H") (move st 0)
          (chr "F") (move st (length line))
          (chr "~") (case (string params)
                      "1" (move st 0)
                      "7" (move st 0)
                      "4" (move st (length line))
                      "8" (move st (length line))
                      "3" (delete st pos (char-right line pos))))))
    (= b (chr "b")) (move st (word-left line pos))
    (= b (chr "f")) (move st (word-right line pos))
    (= b 127) (delete st (word-left line pos) pos)))

(defn- finish [st]
  (put st :pos (length (st :line)))
  (refresh st)
  (emit "\n"))

(defn- take-key
  ``Acts on the key whose first byte is b (nil at the end of input). Returns
  the editor's result once the line is done, else nil.``
  [st b buf]
  (def line (st :line))
  (def pos (st :pos))
  (cond
    (nil? b)
    (do
      (finish st)
      (buffer/push buf line))
    (or (= b 10) (= b 13))
    (do
      (finish st)
      (def history (st :history))
      (when (and (not (empty? line)) (not= (string line) (last history)))
        (array/push history (string line)))
      (buffer/push buf line "\n"))
    (= b 3)
    (do (finish st) :cancel)
    (and (= b 4) (empty? line))
    (do (emit "\n") buf)
    (do
      (cond
        (= b 4) (delete st pos (char-right line pos))
        (= b 1) (move st 0)
        (= b 2) (move st (char-left line pos))
        (= b 5) (move st (length line))
        (= b 6) (move st (char-right line pos))
        (= b 7) (show-doc st)
        (or (= b 8) (= b 127)) (delete st (char-left line pos) pos)
        (= b 9) (complete-word st)
        (= b 11) (delete st pos (length line))
        (= b 12) (emit "\e[H\e[2J")
        (= b 14) (history-move st 1)
        (= b 16) (history-move st -1)
        (= b 21) (delete st 0 pos)
        (= b 23) (delete st (word-left line pos) pos)
        (= b 27) (escape-key st)
        (>= b 32)
        (do
          (def bytes (buffer/from-bytes b))
          # Take a whole character at once, so that no half of one is drawn. A
          # byte that begins no character is one of its own: the keys after it
          # are keys.
          (def more (cond (> b 0xF4) 0 (>= b 0xF0) 3 (>= b 0xE0) 2 (>= b 0xC2) 1 0))
          (repeat more
            (when-let [c (read-byte st)] (buffer/push bytes c)))
          (insert st bytes)))
      nil)))

(defn- edit-line
  "Edits one line on the terminal in raw mode; returns the editor's result."
  [st buf]
  (rawterm/begin)
  (defer (rawterm/end)
    (refresh st)
    (var result nil)
    (while (nil? result)
      (set result (take-key st (read-byte st) buf))
      (when (nil? result) (refresh st)))
    result))

(defn make-getline
  ``Make a line editor: a function (getline &opt prompt buf env) that shows prompt,
  lets the user edit one line on the terminal, appends it with a newline to buf
  (a new buffer by default) and returns buf. Ctrl-C abandons the line and returns
  :cancel; Ctrl-D on an empty line, or the end of input, returns buf unchanged.

  Keys: Left, Right, Home, End, Ctrl-B, Ctrl-F, Ctrl-A, Ctrl-E and Alt-B/Alt-F
  move; Backspace, Delete, Ctrl-D, Ctrl-K, Ctrl-U and Ctrl-W delete; Up, Down,
  Ctrl-P and Ctrl-N walk the history of the lines entered with this editor;
  Ctrl-L clears the screen. Tab completes the word before the cursor: a single
  match, or the text all matches share, is filled in; otherwise the matches are
  listed. Ctrl-G shows the documentation of the word under the cursor.

  `autocompleter` is called as (autocompleter prefix buf pos) and returns the
  names that complete prefix; `doc-fetch` as (doc-fetch name width height) and
  returns the text to show, or nil. Without them, names and docstrings come from
  the environment `autocomplete-context`, by default the env given to getline or
  else the current environment.``
  [&opt autocomplete-context autocompleter doc-fetch]
  (def history @[])
  (fn getline [&opt prompt-text buf env]
    (default prompt-text "")
    (default buf @"")
    (def ctx (or autocomplete-context env (curenv)))
    (edit-line @{:prompt prompt-text
                 :line @""
                 :pos 0
                 :scroll 0
                 :key @""
                 :history history
                 :hindex (length history)
                 :pending nil
                 :complete (or autocompleter (default-completer ctx))
                 :fetch-doc (or doc-fetch (default-doc-fetch ctx))}
               buf)))
