# spork/data: structural comparison of nested data.

(var- diff* nil)

(defn- empty-to-nil [x]
  (if (or (nil? x) (and (dictionary? x) (empty? x))
          (and (indexed? x) (all nil? x)))
    nil
    x))

(defn- diff-dicts [a b]
  (def only-a @{})
  (def only-b @{})
  (def both @{})
  (eachk k a
    (if (nil? (get b k))
      (put only-a k (get a k))
      (let [[x y z] (diff* (get a k) (get b k))]
        (unless (nil? x) (put only-a k x))
        (unless (nil? y) (put only-b k y))
        (unless (nil? z) (put both k z)))))
  (eachk k b
    (when (nil? (get a k)) (put only-b k (get b k))))
  @[(empty-to-nil only-a) (empty-to-nil only-b) (empty-to-nil both)])

(defn- trim-nils [arr]
  (while (and (not (empty? arr)) (nil? (last arr))) (array/pop arr))
  arr)

(defn- diff-indexed [a b]
  (def n (max (length a) (length b)))
  (def only-a @[])
  (def only-b @[])
  (def both @[])
  (for i 0 n
    (def [x y z]
      (cond
        (>= i (length a)) [nil (in b i) nil]
        (>= i (length b)) [(in a i) nil nil]
        (diff* (in a i) (in b i))))
    (array/push only-a x)
    (array/push only-b y)
    (array/push both z))
  @[(empty-to-nil (trim-nils only-a)) (empty-to-nil (trim-nils only-b))
    (empty-to-nil (trim-nils both))])

(set diff*
  (fn diff [a b]
    (cond
      (deep= a b) @[nil nil a]
      (and (dictionary? a) (dictionary? b)) (diff-dicts a b)
      (and (indexed? a) (indexed? b)) (diff-indexed a b)
      @[a b nil])))

(defn diff
  ``Compares a and b recursively. Returns @[only-in-a only-in-b in-both]:
  dictionaries are compared key by key and indexed values position by position,
  each part holding what only a, only b, or both have (nil where there is
  nothing); other values are equal or not as a whole.``
  [a b]
  (diff* a b))
