# spork/data: structural comparison of nested data.
#
# Every part diff returns is fresh: equal parts come back as new arrays and
# tables (tuples and structs turned into them), the parts that differ as new
# arrays (indexed values, position by position) and tables (dictionaries, key by
# key). Values that are neither, and the values under a key that only one side
# has, come back as they are.

(var- diff* nil)

(defn- detach
  "A copy of x with every tuple an array and every struct a table, all the way
  down (keys included)."
  [x]
  (postwalk |(cond (tuple? $) (array ;$) (struct? $) (struct/to-table $ false) $) x))

(defn- present? [ds k]
  (if (indexed? ds) (< k (length ds)) (not (nil? (get ds k)))))

(defn- value-at [ds k]
  (if (and (indexed? ds) (>= k (length ds))) nil (get ds k)))

(defn- keyed-diff
  "Diffs a and b key by key over ks: a table (or nil when empty) for what only a
  has, what only b has, and what both have."
  [a b ks]
  (def parts [@{} @{} @{}])
  (each k ks
    (def [only-a only-b both] (diff* (value-at a k) (value-at b k)))
    (unless (nil? only-a) (put (parts 0) k only-a))
    (unless (nil? only-b) (put (parts 1) k only-b))
    (when (and (not (nil? both)) (present? a k) (present? b k))
      (put (parts 2) k both)))
  (map |(if (empty? $) nil $) parts))

(defn- as-array
  "The table of positions t as an array, nil at the positions it lacks."
  [t]
  (when t
    (def out (array/new-filled (inc (max ;(keys t)))))
    (eachp [i v] t (put out i v))
    out))

(set diff*
  (fn diff [a b]
    (cond
      (deep= a b) @[nil nil (detach a)]
      (and (indexed? a) (indexed? b))
      (map as-array (keyed-diff a b (range (max (length a) (length b)))))
      (and (dictionary? a) (dictionary? b))
      (let [ks (distinct [;(keys a) ;(keys b)])]
        # Two empty dictionaries of different kinds: nothing to walk.
        (if (empty? ks) [nil nil nil] (keyed-diff a b ks)))
      (= a b) @[nil nil a]
      @[a b nil])))

(defn diff
  ``(diff a b)

  Compares a and b recursively. Returns @[only-in-a only-in-b in-both]: indexed
  values are compared position by position (each part an array, nil at the
  positions it has nothing for), dictionaries key by key (each part a table),
  other values whole; a part with nothing in it is nil. Equal values come back
  whole in in-both, copied into arrays and tables.``
  [a b]
  (diff* a b))
