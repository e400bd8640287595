# spork/misc: small helpers that fit nowhere else: text, tables, sorting,
# threading macros and data-frame utilities.

(import spork/rawterm)

(defn dedent
  ``Joins xs into one text and removes from every line the indentation of the
  first line that is not blank.``
  [& xs]
  (def text (string ;xs))
  (def lines (string/split "\n" text))
  (def first-line (find |(not= "" (string/trim $)) lines))
  (if (nil? first-line)
    text
    (let [indent (- (length first-line) (length (string/triml first-line " \t")))
          strip (fn [line]
                  (var i 0)
                  (while (and (< i indent) (< i (length line))
                              (or (= (in line i) 32) (= (in line i) 9)))
                    (++ i))
                  (string/slice line i))]
      (string/join (map strip lines) "\n"))))

(defmacro set*
  "Sets each of targets to the value of the corresponding form of exprs, all values computed before any is set."
  [targets exprs]
  (def syms (map (fn [_] (gensym)) targets))
  ~(do
     ,;(map (fn [s e] ~(def ,s ,e)) syms exprs)
     ,;(map (fn [t s] ~(set ,t ,s)) targets syms)
     nil))

(defn format-table
  ``(format-table buf data &opt columns header-map column-map)

  Writes data, an array of row dictionaries, to buf (a new buffer when nil) as a
  table drawn with box characters: a row of headings, centred, then one line per
  row with each cell right-aligned. columns are the keys shown (by default every
  key of the rows, sorted); header-map gives a key's heading (by default the key
  itself); column-map gives a key a function of the cell's value and the whole
  row that makes the cell (by default the value as text, nil as nothing). Widths
  are monospace columns, so wide characters line up. Returns the buffer.``
  [buf data &opt columns header-map column-map]
  (default header-map {})
  (default column-map {})
  (def cols (or columns (sorted (distinct (mapcat keys data)))))
  (def headers (map |(string (get header-map $ $)) cols))
  (def rows
    (map (fn [row]
           (map (fn [col]
                  (def f (get column-map col))
                  (string (if f (f (get row col) row) (get row col))))
                cols))
         data))
  (def widths
    (seq [i :range [0 (length cols)]]
      (max (rawterm/monowidth (in headers i)) ;(map |(rawterm/monowidth (in $ i)) rows))))
  (def out (or buf @""))
  # Each rule is built with a joint after every column and the last joint
  # (one three-byte character) replaced by the corner.
  (defn rule [left bar joint right]
    (buffer/push out left)
    (each w widths (buffer/push out (string/repeat bar w) joint))
    (buffer/popn out 3)
    (buffer/push out right "\n"))
  (rule "╭" "─" "┬" "╮")
  (buffer/push out "│")
  (for i 0 (length cols)
    (def space (- (in widths i) (rawterm/monowidth (in headers i))))
    (def before (math/ceil (/ space 2)))
    (buffer/push out (string/repeat " " before) (in headers i)
                 (string/repeat " " (- space before)) "│"))
  (buffer/push out "\n")
  (rule "╞" "═" "╪" "╡")
  (each cells rows
    (buffer/push out "│")
    (for i 0 (length cells)
      (def c (in cells i))
      (buffer/push out (string/repeat " " (- (in widths i) (rawterm/monowidth c))) c "│"))
    (buffer/push out "\n"))
  (rule "╰" "─" "┴" "╯")
  out)

(defn print-table
  ``(print-table data &opt columns header-map column-map)

  Prints data as format-table draws it, followed by an empty line, to (dyn :out).
  Returns nil.``
  [data &opt columns header-map column-map]
  (print (format-table @"" data columns header-map column-map)))

(defn dfs
  ``Walks data depth first, in pre-order. A leaf (a value that is neither
  indexed nor a dictionary) is passed to visit-leaf; before and after, when
  given, are called with every inner node around its children. get-children
  (by default values) gives a node's children. Pass a table as seen to skip
  nodes already visited, which makes the walk safe on cyclic data.``
  [data visit-leaf &opt before after get-children seen]
  (default get-children values)
  (defn walk [node]
    (if (or (indexed? node) (dictionary? node))
      (unless (and seen (get seen node))
        (when seen (put seen node true))
        (when before (before node))
        (each child (get-children node) (walk child))
        (when after (after node)))
      (visit-leaf node)))
  (walk data))

(defn randomize-array
  "Shuffles arr in place with the Fisher-Yates method, drawing from rng (by default a fresh RNG seeded from os/cryptorand). Returns arr."
  [arr &opt rng]
  (def rng (or rng (math/rng (os/cryptorand 16))))
  (loop [i :down-to [(dec (length arr)) 1]]
    (def j (math/rng-int rng (inc i)))
    (def tmp (in arr i))
    (put arr i (in arr j))
    (put arr j tmp))
  arr)

(defn trim-prefix
  "Returns str without prefix when it begins with it, str otherwise."
  [prefix str]
  (if (string/has-prefix? prefix str) (string/slice str (length prefix)) str))

(defn trim-suffix
  "Returns str without suffix when it ends with it, str otherwise."
  [suffix str]
  (if (string/has-suffix? suffix str) (string/slice str 0 (- (length str) (length suffix))) str))

(defmacro log
  "Writes (xprintf out ;fmt-args) to the stream or buffer of (dyn level), only when that binding is set."
  [level & fmt-args]
  (with-syms [out]
    ~(when-let [,out (dyn ,level)]
       (xprintf ,out ,;fmt-args))))

(defn map-keys
  "Returns a new table of d with f applied to every key, in nested dictionaries too."
  [f d]
  (def out @{})
  (eachp [k v] d
    (put out (f k) (if (dictionary? v) (map-keys f v) v)))
  out)

(defn map-keys-flat
  "Returns a new table of d with f applied to every key of d itself."
  [f d]
  (def out @{})
  (eachp [k v] d (put out (f k) v))
  out)

(defn map-vals
  "Returns a new table of d with f applied to every value."
  [f d]
  (def out @{})
  (eachp [k v] d (put out k (f v)))
  out)

(defn select-keys
  "Returns a new table holding only the entries of d whose keys are in ks."
  [d ks]
  (def out @{})
  (each k ks
    (def v (get d k))
    (unless (nil? v) (put out k v)))
  out)

(defn- cond-thread [v clauses last?]
  (with-syms [x]
    ~(do
       (var ,x ,v)
       ,;(map (fn [[test form]]
                (def f (if (tuple? form) form [form]))
                (def call (if last?
                            (tuple/slice [;f x])
                            (tuple (first f) x ;(tuple/slice f 1))))
                ~(when ,test (set ,x ,call)))
              (partition 2 clauses))
       ,x)))

(defmacro cond->
  "Threads v through each form whose test is true, as its first argument. clauses are test and form pairs."
  [v & clauses]
  (cond-thread v clauses false))

(defmacro cond->>
  "Threads v through each form whose test is true, as its last argument. clauses are test and form pairs."
  [v & clauses]
  (cond-thread v clauses true))

(defmacro make
  "Makes a table of the keys and values kvs whose prototype is proto."
  [proto & kvs]
  ~(table/setproto (table ,;kvs) ,proto))

(defmacro do-var
  "Binds the variable v to init, runs body and returns the value of v."
  [v init & body]
  ~(do (var ,v ,init) ,;body ,v))

(defmacro do-def
  "Binds c to init, runs body and returns c."
  [c init & body]
  ~(do (def ,c ,init) ,;body ,c))

(defn- capture-code [key body]
  (with-syms [buf]
    ~(do (def ,buf @"") (with-dyns [,key ,buf] ,;body) ,buf)))

(defmacro capout
  "Runs body and returns what it wrote to standard output, in a buffer."
  [& body]
  (capture-code :out body))

(defmacro caperr
  "Runs body and returns what it wrote to standard error, in a buffer."
  [& body]
  (capture-code :err body))

(defmacro vars
  "Defines a variable for every name and value pair of bindings, in the current scope."
  [& bindings]
  ~(upscope ,;(map (fn [[n v]] ~(var ,n ,v)) (partition 2 bindings))))

(defmacro defs
  "Defines a constant for every name and value pair of bindings, in the current scope."
  [& bindings]
  ~(upscope ,;(map (fn [[n v]] ~(def ,n ,v)) (partition 2 bindings))))

(defn always
  "Returns a function that takes any arguments and returns x."
  [x]
  (fn always [&] x))

(defn second "Returns the second element of xs." [xs] (get xs 1))
(defn third "Returns the third element of xs." [xs] (get xs 2))
(defn penultimate "Returns the element of xs before the last." [xs] (get xs (- (length xs) 2)))
(defn antepenultimate "Returns the third element of xs from the end." [xs] (get xs (- (length xs) 3)))

(defn int/
  "Divides the first of xs by the others, rounding towards zero after every step."
  [& xs]
  (var acc (first xs))
  (each x (slice xs 1)
    (set acc (math/trunc (/ acc x))))
  (if (= 1 (length xs)) (math/trunc (/ 1 acc)) acc))

(defmacro gett
  "Looks up the nested keys ks in ds: (get (get ds k1) k2) and so on."
  [ds & ks]
  (reduce (fn [acc k] ~(get ,acc ,k)) ds ks))

(defmacro until
  "Runs body repeatedly until cnd is true, testing it before each run."
  [cnd & body]
  ~(while (not ,cnd) ,;body))

(defn table-filter
  "Returns a new table of the entries of dict for which (pred key value) is true."
  [pred dict]
  (def out @{})
  (eachp [k v] dict (when (pred k v) (put out k v)))
  out)

(def- digits "0123456789abcdefghijklmnopqrstuvwxyz")

(defn string->int
  ``Reads s as an integer in base (2 to 36, default 10), with an optional sign;
  float syntax, a radix prefix or other characters raise an error.``
  [s &opt base]
  (default base 10)
  (assert (and (int? base) (<= 2 base 36)) "base must be an integer from 2 to 36")
  (def neg (string/has-prefix? "-" s))
  (def body (if (or neg (string/has-prefix? "+" s)) (string/slice s 1) s))
  (when (empty? body) (errorf "not an integer: %q" s))
  (var n 0)
  (each b (string/ascii-lower body)
    (def d (string/find (string/from-bytes b) digits))
    (when (or (nil? d) (>= d base)) (errorf "not an integer in base %d: %q" base s))
    (set n (+ (* n base) d)))
  (if neg (- n) n))

(defn int->string
  "Writes the integer n in base (2 to 36, default 10)."
  [n &opt base]
  (default base 10)
  (assert (and (int? base) (<= 2 base 36)) "base must be an integer from 2 to 36")
  (assert (= n (math/trunc n)) "not an integer")
  (if (zero? n)
    "0"
    (do
      (def out @"")
      (var m (math/abs n))
      (while (> m 0)
        (buffer/push-byte out (in digits (% m base)))
        (set m (math/floor (/ m base))))
      (when (< n 0) (buffer/push out "-"))
      (string/reverse out))))

(defn- search [x arr before?]
  (var lo 0)
  (var hi (length arr))
  (while (< lo hi)
    (def mid (math/floor (/ (+ lo hi) 2)))
    (if (before? (in arr mid) x)
      (set lo (inc mid))
      (set hi mid)))
  lo)

(defmacro binary-search
  "Returns the index at which x would be inserted into the sorted arr to keep it sorted by <? (default <): the first index whose element is not before x."
  [x arr &opt <?]
  ~(,search ,x ,arr ,(or <? <)))

(defmacro binary-search-by
  "Like binary-search, comparing the results of f on the elements."
  [x arr f]
  (with-syms [fx g]
    ~(let [,g ,f ,fx (,g ,x)]
       (,search ,fx ,arr (fn [a b] (< (,g a) b))))))

(defn insert-sorted
  "Inserts every one of xs into the sorted array arr at its place by <?. Returns arr."
  [arr <? & xs]
  (each x xs (array/insert arr (search x arr <?) x))
  arr)

(defn insert-sorted-by
  "Inserts every one of xs into arr, sorted by the results of f. Returns arr."
  [arr f & xs]
  (each x xs
    (def fx (f x))
    (array/insert arr (search fx arr (fn [a b] (< (f a) b))) x))
  arr)

(defn merge-sorted
  "Merges the sorted arrays a and b into a new sorted array, ordered by <? (default <)."
  [a b &opt <?]
  (default <? <)
  (def out (array/new (+ (length a) (length b))))
  (var i 0)
  (var j 0)
  (while (and (< i (length a)) (< j (length b)))
    (if (<? (in b j) (in a i))
      (do (array/push out (in b j)) (++ j))
      (do (array/push out (in a i)) (++ i))))
  (array/concat out (array/slice a i) (array/slice b j)))

(defn merge-sorted-by
  "Merges the arrays a and b, each sorted by the results of f, into a new array sorted the same way."
  [a b f]
  (merge-sorted a b (fn [x y] (< (f x) (f y)))))

(defn make-id
  "Returns a random keyword: prefix (default empty) and 20 hexadecimal digits made from 10 bytes of os/cryptorand."
  [&opt prefix]
  (def buf @"")
  (each b (os/cryptorand 10) (buffer/push buf (string/format "%02x" b)))
  (keyword (or prefix "") buf))

(defn pivot
  ``Pivots frame, an array of row dictionaries: one row per distinct value of
  row-col, in order of first appearance, holding row-col and a column for each
  distinct value of col-col whose cell is made from the val-col values of the
  matching rows, folded with (reducer acc value) from init (by default the last
  value wins). Returns the new rows in an array.``
  [frame row-col col-col val-col &opt reducer init]
  (def order @[])
  (def rows @{})
  (each r frame
    (def key (get r row-col))
    (def out (or (get rows key)
                 (let [t @{row-col key}] (put rows key t) (array/push order key) t)))
    (def col (get r col-col))
    (def v (get r val-col))
    (put out col (if reducer (reducer (get out col init) v) v)))
  (map |(in rows $) order))

(defn column-combine
  ``Sets the column out of every row of frame to (f ;values), the values of
  in-cols of that row; with drop? the in-cols are removed. Changes the rows in
  place and returns frame.``
  [frame out in-cols f &opt drop?]
  (each r frame
    (def v (f ;(map |(get r $) in-cols)))
    (when drop? (each c in-cols (put r c nil)))
    (put r out v))
  frame)
