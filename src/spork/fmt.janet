# spork/fmt: a formatter for Janet source. It keeps the line breaks, blank
# lines (at most one in a row) and comments of the source and rewrites the
# spacing: one space between forms on a line, no space inside delimiters, and
# continuation lines indented by the form they belong to. A control form (def,
# fn, let, when, ...) indents its body by two columns; another call lines its
# arguments up under the first one when that shares the line with the head,
# and indents by two columns otherwise; data structures indent by one.

(defdyn *user-indent-2-forms*
  "Extra form names (strings or symbols) to indent like control forms, by two columns.")

(def- indent-2-forms
  (tabseq [name :in ["case" "comment" "compif" "compwhen" "cond" "coro" "def" "def-"
                     "default" "defer" "defglobal" "defmacro" "defmacro-" "defn" "defn-"
                     "do" "each" "eachk" "eachp" "eachy" "edefer" "ev/do-thread"
                     "ev/spawn" "ev/with-deadline" "fn" "for" "forever" "forv" "generate"
                     "if" "if-let" "if-not" "if-with" "label" "let" "loop" "match"
                     "prompt" "repeat" "seq" "short-fn" "tabseq" "try" "unless" "upscope"
                     "var" "var-" "varfn" "varglobal" "when" "when-let" "when-with"
                     "while" "with" "with-dyns" "with-syms" "with-vars"]]
    name true))

(defn- indent-2? [full-name]
  # ev/with-lock indents like with-lock: the module prefix does not count.
  (def name (if-let [i (last (string/find-all "/" full-name))]
              (if (= i (dec (length full-name))) full-name (string/slice full-name (inc i)))
              full-name))
  (or (get indent-2-forms full-name)
      (get indent-2-forms name)
      (string/has-prefix? "def" name)
      (string/has-prefix? "with-" name)
      (when-let [extra (dyn *user-indent-2-forms*)]
        (find |(= name (string $)) extra))))

(def- grammar
  (peg/compile
    ~{:ws (some (set " \t\r\f\v\0"))
      :nl (/ "\n" ,(fn [] [:nl]))
      :comment (/ (<- (* "#" (any (if-not "\n" 1)))) ,(fn [t] [:comment t]))
      :delim (set "()[]{}")
      :token-char (if-not (+ (set " \t\r\n\f\v\0\"`'~,;|#") :delim) 1)
      :span (/ (<- (some :token-char)) ,(fn [t] [:span t]))
      :string (* `"` (any (+ (* "\\" 1) (if-not `"` 1))) `"`)
      :long (* (<- (some "`") :fence) (any (if-not (backmatch :fence) 1)) (backmatch :fence))
      :text (/ (* (column) (<- (* (? "@") (+ :string :long))))
               ,(fn [col & caps] [:text (last caps) col]))
      :prefix (/ (* (<- (set "'~,;|")) (any (+ :ws "\n")) :form) ,(fn [p f] [:prefix p f]))
      :close (+ (set ")]}") (error (constant "unbalanced delimiters")))
      :delimited (/ (* (<- (* (? "@") (set "([{"))) (group (any :item)) (<- :close))
                    ,(fn [open items close] [:form open items close]))
      :form (+ :delimited :prefix :text :span)
      :item (+ :nl :ws :comment :form)
      :main (* (group (any :item)) (+ -1 (error (constant "unbalanced delimiters"))))}))

(defn- shift-lines
  ``Moves the continuation lines of a string literal by delta columns. The
  reader strips the indentation of the opening quote's column from them, so a
  literal placed delta columns further keeps its value when they move along.``
  [text delta]
  (if (or (zero? delta) (not (string/find "\n" text)))
    text
    (let [lines (string/split "\n" text)]
      (string/join
        [(first lines)
         ;(map (fn [line]
                 (if (> delta 0)
                   (string (string/repeat " " delta) line)
                   (let [spaces (- (length line) (length (string/triml line " ")))]
                     (string/slice line (min spaces (- delta))))))
               (slice lines 1))]
        "\n"))))

(defn- place-literal
  ``The text to write for a string literal that stood at column from and goes
  to column to. How the reader treats the whitespace after a line break in a
  literal depends on the literal's column (a long string loses that much
  indentation when all its lines have it), so of the text as it is, the text
  with its lines moved along and the text with its lines indented by the new
  column, the first that reads back to the same value is taken.``
  [text from to]
  (if (or (= from to) (not (string/find "\n" text)))
    text
    (let [value-at (fn [t col] (protect (parse (string (string/repeat " " col) t))))
          want (value-at text from)]
      (or (find |(deep= want (value-at $ to))
                [text (shift-lines text (- to from)) (shift-lines text to)])
          text))))

(defn- formatter []
  (def buf @"")
  (var col 0)
  (defn write [s]
    (buffer/push buf s)
    (if-let [i (last (string/find-all "\n" s))]
      (set col (- (length s) i 1))
      (+= col (length s))))
  (defn newlines [n indent]
    (buffer/push buf (string/repeat "\n" (min n 2)))
    (buffer/push buf (string/repeat " " indent))
    (set col indent))
  (var emit-items nil)
  (defn emit [node]
    (case (first node)
      :span (write (in node 1))
      :text (write (place-literal (in node 1) (dec (in node 2)) col))
      :comment (write (in node 1))
      :prefix (do (write (in node 1)) (emit (in node 2)))
      :form (let [[_ open items close] node
                  start col]
              (write open)
              (def head (find |(not= :nl (first $)) items))
              (def indent
                (cond
                  (not= open "(") (+ start (length open))
                  (and head (= :span (first head)) (indent-2? (in head 1))) (+ start 2)
                  nil))
              (def last-comment (emit-items items (+ start (length open)) indent (= open "(")))
              (when last-comment (newlines 1 (+ start (length open))))
              (write close))))
  (set emit-items
    (fn [items inner indent &opt call]
      # Returns true when the last item written was a comment, which must be
      # followed by a line break.
      (var pending 0)
      (var count 0)
      (var head-line true)
      (var ind indent)
      (var after-comment false)
      (each item items
        (if (= :nl (first item))
          (++ pending)
          (do
            (cond
              (zero? count) (when (> pending 0)
                              (set head-line false)
                              (newlines pending (or ind inner)))
              (or (> pending 0) after-comment)
              (do
                (when (and head-line (nil? ind) call)
                  # The head stands alone on its line: the arguments go two in.
                  (set ind (inc inner)))
                (set head-line false)
                (newlines (max 1 pending) (or ind inner)))
              (write " "))
            (when (and (= count 1) head-line (nil? ind) (not= :comment (first item)))
              (set ind col))
            (emit item)
            (++ count)
            (set pending 0)
            (set after-comment (= :comment (first item))))))
      after-comment))
  {:buf buf :emit-items emit-items})

(defn format
  "Formats the Janet source src and returns the result in a new buffer, ending with one newline."
  [src]
  (def [items] (peg/match grammar src))
  # Blank lines at the start and end of the file are dropped.
  (def start (or (find-index |(not= :nl (first $)) items) (length items)))
  (def f (formatter))
  (def trailing-comment ((f :emit-items) (array/slice items start) 0 0))
  (def out (f :buf))
  (while (and (> (length out) 0) (= 10 (last out))) (buffer/popn out 1))
  (if (empty? out) out (buffer/push out "\n")))

(defn format-print
  "Formats the Janet source src and prints it to (dyn :out)."
  [src]
  (prin (format src))
  nil)

(defn format-file
  "Formats the Janet source file at path, rewriting it in place."
  [path]
  (def formatted (format (slurp path)))
  (spit path formatted)
  nil)
