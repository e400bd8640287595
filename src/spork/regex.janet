# spork/regex: a subset of regular expressions, translated to PEGs. Supported:
# literals, escapes (\d \w \s and their capitals, \n \t \r, \ before any other
# character), . (any byte but a newline), * + ? {n} {n,} {n,m}, classes [a-z]
# and [^...], alternation | (ordered: the first branch that matches wins),
# capture groups ( ) and non-capturing groups (?: ). As in every PEG the
# repetitions are greedy and never give back, and a match is anchored where it
# starts.

(def- specials "\\.*+?()[]{}|")

(defn- escape-peg
  [c]
  (case c
    "d" ~(range "09")
    "D" ~(if-not (range "09") 1)
    "w" ~(range "az" "AZ" "09" "__")
    "W" ~(if-not (range "az" "AZ" "09" "__") 1)
    "s" ~(set " \t\r\n\f\v")
    "S" ~(if-not (set " \t\r\n\f\v") 1)
    "n" "\n"
    "t" "\t"
    "r" "\r"
    c))

(defn- alt [& xs] (if (= 1 (length xs)) (first xs) ['+ ;xs]))
(defn- cat [& xs]
  (case (length xs)
    0 ""
    1 (first xs)
    ['* ;xs]))
(defn- quantify [atom &opt q] (if q (q atom) atom))
(defn- class-of [negated & items]
  (def body (if (= 1 (length items)) (first items) ['+ ;items]))
  (if (= negated "^") ~(if-not ,body 1) body))
(defn- int-of [s] (scan-number s))

(def peg
  "The grammar that reads a regular expression and captures its PEG source."
  (peg/compile
    ~{:main (* :alt (+ -1 (error (/ (position) ,|(string "invalid regex at byte " $)))))
      :alt (/ (* :seq (any (* "|" :seq))) ,alt)
      :seq (/ (any :quantified) ,cat)
      :quantified (/ (* :atom (? :quant)) ,quantify)
      :num (/ (<- :d+) ,int-of)
      :quant (+ (/ "*" ,(fn [] |['any $]))
                (/ "+" ,(fn [] |['some $]))
                (/ "?" ,(fn [] |['? $]))
                (/ (* "{" :num ",}") ,(fn [n] |['at-least n $]))
                (/ (* "{" :num "," :num "}") ,(fn [n m] |['between n m $]))
                (/ (* "{" :num "}") ,(fn [n] |['repeat n $])))
      :escape (* "\\" (/ (<- 1) ,escape-peg))
      :class-escape (* "\\" (/ (<- 1) ,escape-peg))
      :class-range (/ (* (<- (if-not (set "\\]") 1)) "-" (<- (if-not (set "\\]") 1)))
                      ,(fn [a b] ~(range ,(string a b))))
      :class-char (/ (<- (if-not (set "\\]") 1)) ,|~(set ,$))
      :class (/ (* "[" (<- (? "^")) (some (+ :class-escape :class-range :class-char)) "]") ,class-of)
      :group (+ (* "(?:" :alt ")")
                (/ (* "(" :alt ")") ,|['capture $]))
      :dot (/ "." ,(fn [] ~(if-not "\n" 1)))
      :literal (<- (if-not (set ,specials) 1))
      :atom (+ :group :class :dot :escape :literal)}))

(defn source
  "Translates the regular expression pattern to the source of an equivalent PEG."
  [pattern]
  (def res (peg/match peg pattern))
  (unless res (errorf "invalid regex: %q" pattern))
  (first res))

(defn compile
  "Compiles the regular expression pattern to a PEG; a compiled PEG is returned as it is."
  [pattern]
  (if (= :core/peg (type pattern))
    pattern
    (peg/compile (source pattern))))

(defn match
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
