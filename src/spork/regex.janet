# spork/regex: a subset of regular expressions, translated to PEGs. Supported:
# literal bytes; escapes (\n \t \r \f \v \e \0 \xHH, the classes \s \d \a \w
# and their capitals, \ before any other byte for that byte); . (any byte);
# the postfixes * + ? {n} {n,m}; classes [a-z] and [^...]; alternation |,
# ordered as in every PEG (the first branch that matches wins); capture groups
# ( ) and non-capturing groups (?: ). Repetitions are greedy and never give
# back, and a match is anchored where it starts.
#
# The translation gives the PEG source that scripts written for this library
# already see from regex/source, form for form: adjacent literals are merged
# into one string, a class becomes one (range ...), and a {n,} or a - at the
# edge of a class is not read as an operator. A translation that reads an
# invalid pattern raises an error.

# What the class escapes stand for: as a PEG outside brackets, and as range
# pairs inside them. \s inside brackets is space, tab and newline.
(def- class-pegs
  {(chr "s") '(set "\n\t\r\v\f ")
   (chr "d") '(range "09")
   (chr "a") '(range "AZ" "az")
   (chr "w") '(range "AZ" "az" "09" "__")
   (chr "S") '(range "\0\x08" "\x0e\x1f" "\x21\xff")
   (chr "D") '(range "\0\x2f" "\x3a\xff")
   (chr "A") '(range "\0\x40" "\x5b\x60" "\x7b\xff")
   (chr "W") '(range "\0\x2f" "\x3a\x40" "\x5b\x5e" "\x60\x60" "\x7b\xff")})

(def- class-pairs
  {(chr "s") "  \t\n"
   (chr "d") "09"
   (chr "a") "AZaz"
   (chr "w") "AZaz09__"
   (chr "S") "\0\x08\x0e\x1f\x21\xff"
   (chr "D") "\0\x2f\x3a\xff"
   (chr "A") "\0\x40\x5b\x60\x7b\xff"
   (chr "W") "\0\x2f\x3a\x40\x5b\x5e\x60\x60\x7b\xff"})

(def- simple-escapes
  {(chr "n") "\n" (chr "t") "\t" (chr "e") "\e" (chr "v") "\v" (chr "r") "\r"
   (chr "f") "\f" (chr "0") "\0" (chr "z") "\0"})

(defn- hex-digit? [b]
  (and b (or (<= 48 b 57) (<= 65 b 70) (<= 97 b 102))))

(defn- digit? [b] (and b (<= 48 b 57)))

(defn- sequence-of
  "The PEG that matches the items one after the other, adjacent strings merged."
  [items]
  (def out @['*])
  (def text @"")
  (each item items
    (if (string? item)
      (buffer/push text item)
      (do
        (unless (empty? text) (array/push out (string text)) (buffer/clear text))
        (array/push out item))))
  (unless (empty? text) (array/push out (string text)))
  (if (= 2 (length out)) (in out 1) (tuple/slice out)))

(defn- choice-of
  "The PEG that tries l and then r; a choice on the right is flattened into this one."
  [l r]
  (if (and (tuple? r) (= 'choice (first r)))
    ['choice l ;(tuple/slice r 1)]
    ['choice l r]))

(defn- with-postfix
  [item postfix]
  (cond
    (nil? postfix) item
    (= postfix "?") ['? item]
    (= postfix "*") ['any item]
    (= postfix "+") ['some item]
    (= 2 (length postfix)) ['between ;postfix item]
    ['repeat (first postfix) item]))

(defn- translator
  ``A reader over the pattern p. Each step reads at position i and returns
  [value next-position], or nil when what is there is not its construct; a
  failed step consumes nothing, so the caller tries the next construct.``
  [p]
  (def n (length p))
  (defn at [i] (get p i))
  (defn starts? [i text] (= text (string/slice p (min i n) (min n (+ i (length text))))))

  (defn escape
    # \ and one byte, \xHH, or a named control character: a one-byte string.
    [i]
    (when (and (= 92 (at i)) (< (inc i) n))
      (def c (at (inc i)))
      (cond
        (get simple-escapes c) [(get simple-escapes c) (+ i 2)]
        (and (= c (chr "x")) (hex-digit? (at (+ i 2))) (hex-digit? (at (+ i 3))))
        [(string/from-bytes (scan-number (string/slice p (+ i 2) (+ i 4)) 16)) (+ i 4)]
        [(string/from-bytes c) (+ i 2)])))

  (defn class-byte
    # A byte in brackets: an escape, or any byte but - and ].
    [i]
    (or (escape i)
        (when (and (< i n) (not= 45 (at i)) (not= 93 (at i)))
          [(string/from-bytes (at i)) (inc i)])))

  (defn class-body
    # The range pairs of a bracket's items, as one string of pairs.
    [i]
    (def pairs @"")
    (var j i)
    (forever
      (def named (and (= 92 (at j)) (get class-pairs (at (inc j)))))
      (def lo (unless named (class-byte j)))
      (def hi (when (and lo (= 45 (at (in lo 1)))) (class-byte (inc (in lo 1)))))
      (cond
        named (do (buffer/push pairs named) (+= j 2))
        hi (do (buffer/push pairs (in lo 0) (in hi 0)) (set j (in hi 1)))
        lo (do (buffer/push pairs (in lo 0) (in lo 0)) (set j (in lo 1)))
        (break)))
    [(string pairs) j])

  (defn bracket
    [i negated]
    (def open (if negated "[^" "["))
    (when (starts? i open)
      (def [pairs j] (class-body (+ i (length open))))
      (when (= 93 (at j))
        (def r ['range ;(seq [k :range [0 (length pairs) 2]] (string/slice pairs k (+ k 2)))])
        [(if negated ['if-not r 1] r) (inc j)])))

  (defn unit
    # One byte's worth of pattern: ., a class, an escape or a plain byte.
    [i]
    (def b (at i))
    (when b
      (or (when (= b 46) [1 (inc i)])
          (bracket i true)
          (bracket i false)
          (when-let [named (and (= b 92) (get class-pegs (at (inc i))))] [named (+ i 2)])
          (escape i)
          (unless (string/check-set "[.+*?()|" (string/from-bytes b))
            [(string/from-bytes b) (inc i)]))))

  (defn digits [i]
    (def j (do (var k i) (while (digit? (at k)) (++ k)) k))
    (when (> j i) [(scan-number (string/slice p i j)) j]))

  (defn postfix
    # Always succeeds: nil when no postfix follows.
    [i]
    (def b (at i))
    (cond
      (index-of b [63 42 43]) [(string/from-bytes b) (inc i)]
      (= b 123)
      (if-let [[lo j] (digits (inc i))
               [hi k] (if (= 44 (at j)) (or (digits (inc j)) [nil j]) [nil j])
               _ (= 125 (at k))]
        [(if hi [lo hi] [lo]) (inc k)]
        [nil i])
      [nil i]))

  (var alternatives nil)

  (defn group
    [i]
    (def capture (not (starts? i "(?:")))
    (when (= 40 (at i))
      (when-let [[v j] (alternatives (+ i (if capture 1 3)))]
        (when (= 41 (at j))
          [(if capture ['capture v] v) (inc j)]))))

  (defn run-of
    # One or more of step, each with its postfix, as a sequence.
    [step i]
    (def items @[])
    (var j i)
    (forever
      (def r (step j))
      (unless r (break))
      (def [v k] r)
      (def [post l] (postfix k))
      (array/push items (with-postfix v post))
      (set j l))
    (unless (empty? items) [(sequence-of items) j]))

  (defn part
    # A group, or a run of units, with its postfix.
    [i]
    (or (group i) (run-of unit i)))

  (set alternatives
    (fn [i]
      # Branches separated by |; a | with nothing valid after it is left unread.
      (when-let [first-branch (run-of part i)]
        (def branches @[first-branch])
        (forever
          (def end (in (last branches) 1))
          (def r (and (= 124 (at end)) (run-of part (inc end))))
          (unless r (break))
          (array/push branches r))
        (var result (in (last branches) 0))
        (loop [k :down-to [(- (length branches) 2) 0]]
          (set result (choice-of (in (in branches k) 0) result)))
        [result (in (last branches) 1)])))

  (fn translate []
    (when-let [[v j] (alternatives 0)]
      (when (= j n) v))))

(defn source
  "Translates the regular expression pattern to the source of an equivalent PEG."
  [pattern]
  (def result ((translator pattern)))
  (when (nil? result) (errorf "invalid regex: %q" pattern))
  result)

(def peg
  ``A PEG that reads a regular expression and captures the source of the
  equivalent PEG; it does not match an invalid one.``
  (peg/compile ~(cmt (<- (any 1)) ,(fn [p] ((translator p))))))

(defn compile
  "Compiles the regular expression pattern to a PEG when it is a string; anything else is returned as it is."
  [pattern]
  (if (string? pattern)
    (peg/compile (source pattern))
    pattern))

# match is this module's own name for a regex match, called as regex/match;
# scripts that (use spork/regex) get it in place of the core macro.
(defn match :shadow
  "Matches re at start (default 0) of text, like peg/match: an array of the captures, or nil."
  [re text &opt start]
  (peg/match (compile re) text (or start 0)))

(defn find
  "Returns the first index from start (default 0) at which re matches text, or nil."
  [re text &opt start]
  (peg/find (compile re) text (or start 0)))

(defn find-all
  "Returns an array of every index from start (default 0) at which re matches text."
  [re text &opt start]
  (peg/find-all (compile re) text (or start 0)))

(defn replace
  "Replaces the first match of re in text by rep, like peg/replace."
  [re rep text &opt start]
  (peg/replace (compile re) rep text (or start 0)))

(defn replace-all
  "Replaces every match of re in text by rep, like peg/replace-all."
  [re rep text &opt start]
  (peg/replace-all (compile re) rep text (or start 0)))
