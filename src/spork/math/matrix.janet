# spork/math: vectors and small dense matrices (arrays of row arrays).

(defmacro get-only-el
  ``(get-only-el m)

  The first element of the first row of matrix `m` (the one element of a 1x1
  matrix).``
  [m]
  ~(in (in ,m 0) 0))

(defn rows
  ``(rows m)

  The number of rows of matrix `m`.``
  [m]
  (length m))

(defn cols
  ``(cols m)

  The number of columns of matrix `m` (0 for a matrix of no rows).``
  [m]
  (if (empty? m) 0 (length (in m 0))))

(defn size
  ``(size m)

  The shape of matrix `m`, as the tuple `[rows cols]`.``
  [m]
  [(rows m) (cols m)])

(defn zero
  ``(zero c &opt r)

  A new vector of `c` zeros or, given `r`, a new matrix of `r` rows of `c`
  zeros.``
  [c &opt r]
  (if r
    (seq [_ :range [0 r]] (array/new-filled c 0))
    (array/new-filled c 0)))

(defn scalar
  ``(scalar c s)

  A new `c` by `c` matrix with `s` on the diagonal and 0 elsewhere.``
  [c s]
  (def m (zero c c))
  (for i 0 c (put (in m i) i s))
  m)

(defn ident
  ``(ident c)

  A new `c` by `c` identity matrix.``
  [c]
  (scalar c 1))

(defn trans
  ``(trans m)

  The transpose of matrix `m`, as a new matrix.``
  [m]
  (seq [j :range [0 (cols m)]] (seq [row :in m] (in row j))))

(defn row->col
  ``(row->col xs)

  The vector `xs` as a column matrix (one row per element); `xs` itself when
  it is already a matrix.``
  [xs]
  (if (number? (in xs 0)) (map array xs) xs))

(defn sop
  ``(sop m op & a)

  Replaces each element e of matrix `m` by `(op e ;a)`, in place; returns `m`.``
  [m op & a]
  (each row m
    (for j 0 (length row) (put row j (op (in row j) ;a))))
  m)

(defn mop
  ``(mop m op a)

  Replaces each element of matrix `m` by `op` of it and the element of matrix
  `a` at the same place, in place; returns `m`.``
  [m op a]
  (for i 0 (rows m)
    (def row (in m i))
    (for j 0 (length row) (put row j (op (in row j) (get-in a [i j])))))
  m)

(defn add
  ``(add m a)

  Adds number `a` to every element of matrix `m`, or matrix `a` element by
  element, in place; returns `m`.``
  [m a]
  (if (number? a) (sop m + a) (mop m + a)))

# The sum of the products of the elements of a and b, left to right as the
# variadic + adds.
(defn- sum-of-products [a b]
  (def n (length a))
  (if (zero? n)
    0
    (do
      (var total (* (in a 0) (in b 0)))
      (for i 1 n (+= total (* (in a i) (in b i))))
      total)))

(defn dot
  ``(dot v1 v2)

  The dot product of vectors `v1` and `v2`, which must have the same length.``
  [v1 v2]
  (unless (= (length v1) (length v2))
    (errorf "dot: lengths differ, %d and %d" (length v1) (length v2)))
  (sum-of-products v1 v2))

(defn dot-fast
  ``(dot-fast v1 v2)

  The dot product of vectors `v1` and `v2`, with no check of their lengths.``
  [v1 v2]
  (var total 0)
  (for i 0 (length v1) (+= total (* (in v1 i) (in v2 i))))
  total)

(defn matmul
  ``(matmul ma mb)

  The matrix product of `ma` and `mb`, as a new matrix; neither changes.``
  [ma mb]
  (unless (= (cols ma) (rows mb))
    (errorf "matmul: shapes %q and %q do not fit" (size ma) (size mb)))
  (def columns (trans mb))
  (seq [row :in ma] (seq [col :in columns] (sum-of-products row col))))

(defn mul
  ``(mul m a)

  Multiplies matrix `m` by `a`: a number multiplies every element and a matrix
  element by element, both in place, returning `m`; a vector (of numbers) is
  taken as a column and gives the new matrix `m` times it, `m` unchanged.``
  [m a]
  (cond
    (number? a) (sop m * a)
    (number? (in a 0)) (matmul m (row->col a))
    (mop m * a)))

(defn minor
  ``(minor m x y)

  Matrix `m` without row `x` and column `y`, as a new matrix.``
  [m x y]
  (seq [i :range [0 (rows m)] :when (not= i x)]
    (def row (in m i))
    (seq [j :range [0 (length row)] :when (not= j y)] (in row j))))

(defn copy
  ``(copy xs)

  A deep copy of `xs`: nested arrays and tuples become new arrays, and a typed
  array view its elements as a new array.``
  [xs]
  (cond
    (view? xs) (:slice xs)
    (indexed? xs) (map copy xs)
    xs))

(defn- check-square [m]
  (def n (rows m))
  (unless (= n (cols m)) (error "matrix must be square"))
  n)

# The determinant by cofactors along the first row: exact for whole numbers.
(defn- det-cofactors [m]
  (def n (rows m))
  (if (= n 1)
    (get-only-el m)
    (do
      (var total 0)
      (var sign 1)
      (for i 0 n
        (+= total (* sign (in (in m 0) i) (det-cofactors (minor m 0 i))))
        (*= sign -1))
      total)))

# The determinant by elimination with partial pivoting, for the sizes where
# cofactors take too long.
(defn- det-elimination [m]
  (def n (rows m))
  (def a (copy m))
  (var result 1)
  (label done
    (for k 0 n
      (var pivot k)
      (for i (inc k) n
        (when (> (math/abs (in (in a i) k)) (math/abs (in (in a pivot) k))) (set pivot i)))
      (when (zero? (in (in a pivot) k)) (set result 0) (return done))
      (when (not= pivot k)
        (swap a pivot k)
        (set result (- result)))
      (def pk (in (in a k) k))
      (set result (* result pk))
      (for i (inc k) n
        (def f (/ (in (in a i) k) pk))
        (for j k n
          (put (in a i) j (- (in (in a i) j) (* f (in (in a k) j))))))))
  result)

(defn det
  ``(det m)

  The determinant of the square matrix `m`: by cofactors (exact for whole
  numbers) up to 8 rows, by elimination above.``
  [m]
  (def n (check-square m))
  (if (<= n 8) (det-cofactors m) (det-elimination m)))

(defn perm
  ``(perm m)

  The permanent of the square matrix `m`.``
  [m]
  (def n (check-square m))
  (if (= n 1)
    (get-only-el m)
    (do
      (var total 0)
      (for i 0 n (+= total (* (in (in m 0) i) (perm (minor m 0 i)))))
      total)))

(defn scale
  ``(scale v k)

  Vector `v` times number `k`, as a new array.``
  [v k]
  (map |(* $ k) v))

(defn subtract
  ``(subtract v1 v2)

  Vector `v1` less vector `v2`, element by element, as a new array.``
  [v1 v2]
  (map - v1 v2))

(defn outer
  ``(outer v1 v2)

  The outer product of vectors `v1` and `v2`: the matrix of every v1[i] *
  v2[j].``
  [v1 v2]
  (seq [x :in v1] (seq [y :in v2] (* x y))))

(defn unit-e
  ``(unit-e n k)

  The unit vector of length `n` with 1 at index `k`.``
  [n k]
  (def v (zero n))
  (put v k 1)
  v)

(defn normalize-v
  ``(normalize-v xs)

  Vector `xs` divided by its length (the Euclidean norm), as a new array; a
  vector of zeros stays zeros.``
  [xs]
  (def norm (math/sqrt (sum-of-products xs xs)))
  (if (zero? norm) (map (fn [_] 0) xs) (map |(/ $ norm) xs)))

(defn join-rows
  ``(join-rows m1 m2)

  The rows of matrix `m1` followed by those of `m2`, as a new matrix.``
  [m1 m2]
  (array ;(copy m1) ;(copy m2)))

(defn join-cols
  ``(join-cols m1 m2)

  Each row of matrix `m1` followed by the same row of `m2`, as a new matrix.``
  [m1 m2]
  (map |(array ;$0 ;$1) m1 m2))

(defn squeeze
  ``(squeeze m)

  The rows of matrix `m` joined into one new array, row after row.``
  [m]
  (array/concat @[] ;m))

(defn flipud
  ``(flipud m)

  Matrix `m` with its rows in reverse order, as a new matrix.``
  [m]
  (reverse (copy m)))

(defn fliplr
  ``(fliplr m)

  Matrix `m` with each row reversed, as a new matrix.``
  [m]
  (map reverse m))

(defn expand-m
  ``(expand-m n m)

  The block-diagonal matrix of the `n` by `n` identity and matrix `m`: `m`
  below and to the right of the identity, zeros elsewhere.``
  [n m]
  (def width (+ n (cols m)))
  (def out (seq [i :range [0 n]] (unit-e width i)))
  (each row m (array/push out (array/concat (zero n) row)))
  out)

(defn slice-m
  ``(slice-m m rslice cslice)

  The rows and columns of matrix `m` that `rslice` and `cslice` select, each
  the arguments of array/slice as a tuple (`[1]` from the second on, `[0 2]`
  the first two) or nil for all.``
  [m rslice cslice]
  (defn cut [xs s] (if s (array/slice xs ;s) (array/slice xs)))
  (map |(cut $ cslice) (cut m rslice)))

(defn qr1
  ``(qr1 m)

  One Householder step on matrix `m`: `{:Q q :m^ rest}`, q the reflection
  that zeroes the first column of `m` below its first element, and rest the
  product q * m without its first row and column.``
  [m]
  (def x (map |(in $ 0) m))
  # Reflect x onto the axis away from its first element's sign (any, for 0),
  # so that the difference below never cancels.
  (def s (if (neg? (in x 0)) -1 1))
  (def a (* -1 s (math/sqrt (sum-of-products x x))))
  (def u (subtract x (scale (unit-e (length x) 0) a)))
  (def v (normalize-v u))
  (def q (mop (ident (length u)) - (sop (outer v v) * 2)))
  {:Q q :m^ (slice-m (matmul q m) [1] [1])})

(defn qr
  ``(qr m)

  The QR decomposition of matrix `m` by Householder reflections:
  `{:Q q :R r}`, q orthogonal and r upper triangular, with q * r = m.``
  [m]
  (var rest m)
  (def steps
    (seq [i :range [0 (min (dec (rows m)) (cols m))]]
      (def step (qr1 rest))
      (set rest (step :m^))
      (expand-m i (step :Q))))
  (def start (ident (rows m)))
  {:Q (reduce matmul start steps)
   :R (reduce matmul start [;(reverse steps) m])})

(defn svd
  ``(svd m &opt n-iter)

  The singular value decomposition of matrix `m` by `n-iter` (default 100)
  rounds of QR iteration: `{:U u :S s :V v}` with m = u * s * (trans v), s
  (nearly) diagonal.``
  [m &opt n-iter]
  (default n-iter 100)
  (var u (ident (rows m)))
  (var v (ident (cols m)))
  (var s m)
  (repeat n-iter
    (def left (qr s))
    (def right (qr (trans (left :R))))
    (set s (trans (right :R)))
    (set u (matmul u (left :Q)))
    (set v (matmul v (right :Q))))
  {:U u :S s :V v})

(defn m-approx=
  ``(m-approx= m1 m2 &opt tolerance)

  Whether matrices `m1` and `m2` hold as many elements and each of `m1` is
  within relative error `tolerance` (default `epsilon`) of the one of `m2` at
  the same place (see `approx-eq`).``
  [m1 m2 &opt tolerance]
  (def v1 (squeeze m1))
  (def v2 (squeeze m2))
  (and (= (length v1) (length v2))
       (all |(approx-eq $0 $1 tolerance) v1 v2)))
