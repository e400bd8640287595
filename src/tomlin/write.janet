# The writer: a table or struct as a TOML document. Plain keys of a table come
# first, then its tables as [...] sections, then its arrays of tables as [[...]]
# sections, each group in sorted order of its keys.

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
  (gc-pace (length buf))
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
  (with-gc-pacing
    (fn []
      (def buf @"")
      (write-section buf [] x 0)
      (string buf))))
