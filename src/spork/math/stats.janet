# spork/math: statistics over indexed collections of numbers (tarray views
# included).

(defn extent
  ``(extent xs)

  The smallest and the largest of `xs`, as the tuple `[min max]` (`[nil nil]`
  when `xs` is empty).``
  [xs]
  (var lo (get xs 0))
  (var hi lo)
  (each x xs
    (when (< x lo) (set lo x))
    (when (> x hi) (set hi x)))
  [lo hi])

(defn sum-compensated
  ``(sum-compensated xs)

  The sum of `xs`, with Kahan-Babuska compensation for the rounding error that
  a plain sum gathers; 0 when `xs` is empty.``
  [xs]
  (if (empty? xs)
    0
    (do
      (var total (in xs 0))
      (var correction 0)
      (for i 1 (length xs)
        (def x (in xs i))
        (def t (+ total x))
        (if (>= (math/abs total) (math/abs x))
          (+= correction (+ (- total t) x))
          (+= correction (+ (- x t) total)))
        (set total t))
      (+ total correction))))

(defn swap
  ``(swap arr i j)

  Swaps elements `i` and `j` of `arr` in place and returns `arr`; does nothing
  (and returns nil) when `i` equals `j`.``
  [arr i j]
  (unless (= i j)
    (def t (in arr i))
    (put arr i (in arr j))
    (put arr j t)))

(defn quickselect
  ``(quickselect arr k &opt left right)

  Rearranges `arr` in place between indexes `left` and `right` (default the
  whole array) so that element `k` is the one a sort would put there, with no
  larger element before it and no smaller one after it (Floyd-Rivest). Returns
  nil.``
  [arr k &opt left right]
  (var l (or left 0))
  (var r (or right (dec (length arr))))
  (while (> r l)
    # On a long range, first narrow it around k with a sample, so the
    # partitions below stay short.
    (when (> (- r l) 600)
      (def n (inc (- r l)))
      (def i (inc (- k l)))
      (def z (math/log n))
      (def s (* 0.5 (math/exp (* 2 (/ z 3)))))
      (def sd (* 0.5 (math/sqrt (* z s (/ (- n s) n))) (if (neg? (- i (/ n 2))) -1 1)))
      (quickselect arr k
                   (max l (math/floor (+ (- k (* i (/ s n))) sd)))
                   (min r (math/floor (+ k (* (/ s n) (- n i)) sd)))))
    (def pivot (in arr k))
    (var i l)
    (var j r)
    (swap arr l k)
    (when (> (in arr r) pivot) (swap arr l r))
    (while (< i j)
      (swap arr i j)
      (++ i)
      (-- j)
      (while (< (in arr i) pivot) (++ i))
      (while (> (in arr j) pivot) (-- j)))
    (if (= (in arr l) pivot)
      (swap arr l j)
      (do (++ j) (swap arr j r)))
    (when (<= j k) (set l (inc j)))
    (when (<= k j) (set r (dec j)))))

(defn- check-quantile [xs p]
  (assert (not (empty? xs)) "quantile requires at least one data point")
  (assert (and (number? p) (<= 0 p 1)) "quantile must be between 0 and 1"))

# The positions of a sorted collection of n values that the p quantile reads.
(defn- quantile-positions [n p]
  (def idx (* n p))
  (cond
    (= p 1) [(dec n)]
    (zero? p) [0]
    (not= idx (math/floor idx)) [(dec (math/ceil idx))]
    (even? n) [(dec idx) idx]
    [idx]))

(defn quantile-sorted
  ``(quantile-sorted xs p)

  The `p` quantile (0 to 1) of `xs`, taken to be sorted: with n values and
  p * n a whole number k, the mean of elements k - 1 and k when n is even and
  element k when it is odd; otherwise the element at p * n rounded up, less 1.
  p = 0 and p = 1 give the first and last elements.``
  [xs p]
  (check-quantile xs p)
  (def at (quantile-positions (length xs) p))
  (if (= 2 (length at))
    (mean [(in xs (in at 0)) (in xs (in at 1))])
    (in xs (in at 0))))

(defn- quantile-1 [xs p]
  (check-quantile xs p)
  (def work (fresh-array xs))
  (def n (length work))
  # Only the positions the quantile reads need their sorted values: select
  # the first, then the second among the elements after it.
  (def at (quantile-positions n p))
  (quickselect work (in at 0) 0 (dec n))
  (when (= 2 (length at))
    (quickselect work (in at 1) (in at 1) (dec n)))
  (quantile-sorted work p))

(defn quantile
  ``(quantile xs p)

  The `p` quantile of `xs`, which need not be sorted, as `quantile-sorted`
  reads it from the sorted values; `xs` is left as it is. `p` may also be an
  array or tuple of quantiles, giving an array of results.``
  [xs p]
  (if (indexed? p)
    (map |(quantile-1 xs $) p)
    (quantile-1 xs p)))

(defn- lower-bound [xs v]
  (var lo 0)
  (var hi (length xs))
  (while (< lo hi)
    (def mid (brushift (+ lo hi) 1))
    (if (< (in xs mid) v) (set lo (inc mid)) (set hi mid)))
  lo)

(defn- upper-bound [xs v]
  (var lo 0)
  (var hi (length xs))
  (while (< lo hi)
    (def mid (brushift (+ lo hi) 1))
    (if (<= (in xs mid) v) (set lo (inc mid)) (set hi mid)))
  lo)

(defn quantile-rank-sorted
  ``(quantile-rank-sorted xs v)

  The quantile rank (0 to 1) of value `v` among `xs`, taken to be sorted: the
  share of values below it, equal values counted at their mean rank. Found by
  binary search, so an unsorted `xs` gives no meaningful rank.``
  [xs v]
  (assert (not (empty? xs)) "quantile rank requires at least one data point")
  (def n (length xs))
  (cond
    (< v (in xs 0)) 0
    (> v (in xs (dec n))) 1
    (let [l (lower-bound xs v)]
      (if (not= (in xs l) v)
        (/ l n)
        (let [l (inc l)
              u (upper-bound xs v)]
          (if (= u l)
            (/ l n)
            (/ (/ (+ u l) 2) n)))))))

(defn quantile-rank
  ``(quantile-rank xs v)

  The quantile rank of value `v` among `xs`, which need not be sorted (see
  `quantile-rank-sorted`).``
  [xs v]
  (quantile-rank-sorted (sort (fresh-array xs)) v))

(defn add-to-mean
  ``(add-to-mean m n v)

  The mean of `n` values that had mean `m`, once value `v` is added.``
  [m n v]
  (+ m (/ (- v m) (+ n 1))))

(defn mode
  ``(mode xs)

  The most frequent value of `xs` (nil when `xs` is empty). Of equally
  frequent values, the one met last in the order of the table of counts
  (`frequencies`), so which one is not fixed.``
  [xs]
  (var best nil)
  (var best-count 0)
  (eachp [x n] (frequencies xs)
    (when (>= n best-count)
      (set best x)
      (set best-count n)))
  best)

(defn median
  ``(median xs)

  The median of `xs`: the middle value, or the mean of the two middle values.``
  [xs]
  (quantile xs 0.5))

(defn relative-err
  ``(relative-err a e)

  The relative error of `a` against the expected value `e`: |(a - e) / e|, and
  0 when both are 0.``
  [a e]
  (if (and (zero? a) (zero? e)) 0 (math/abs (/ (- a e) e))))

(def epsilon
  "The default tolerance of approx-eq and of the distributions' cut-off: 0.0001."
  0.0001)

(defn approx-eq
  ``(approx-eq a e &opt tol)

  Whether `a` is within relative error `tol` (default `epsilon`) of the
  expected value `e`.``
  [a e &opt tol]
  (default tol epsilon)
  (<= (relative-err a e) tol))

(defn harmonic-mean
  ``(harmonic-mean xs)

  The harmonic mean of `xs`, which must be positive numbers.``
  [xs]
  (assert (not (empty? xs)) "xs cannot be empty")
  (var total 0)
  (each x xs
    (assert (pos? x) "xs can contain only positive numbers")
    (+= total (/ 1 x)))
  (/ (length xs) total))

(def- smallest-normal 2.2250738585072014e-308)

(defn geometric-mean
  ``(geometric-mean xs)

  The geometric mean of `xs`, which must be positive numbers: the n-th root of
  their product.``
  [xs]
  (assert (not (empty? xs)) "xs cannot be empty")
  (var product 1)
  (each x xs
    (assert (pos? x) "xs can contain only positive numbers")
    (*= product x))
  (def n (length xs))
  # A product that overflows or leaves the normal range has lost its digits;
  # the mean of the logarithms has not.
  (if (and (< product math/inf) (>= product smallest-normal))
    (math/pow product (/ 1 n))
    (do
      (var logs 0)
      (each x xs (+= logs (math/log x)))
      (math/exp (/ logs n)))))

(defn root-mean-square
  ``(root-mean-square xs)

  The square root of the mean of the squares of `xs`.``
  [xs]
  (assert (not (empty? xs)) "xs cannot be empty")
  (var squares 0)
  (each x xs (+= squares (* x x)))
  (math/sqrt (/ squares (length xs))))

(defn sample-skewness
  ``(sample-skewness xs)

  The sample skewness of `xs` (at least three values): the adjusted
  Fisher-Pearson coefficient.``
  [xs]
  (def n (length xs))
  (assert (> n 2) "xs must have at least three items")
  (def m (mean xs))
  (var squares 0)
  (var cubes 0)
  (each x xs
    (def d (- x m))
    (+= squares (* d d))
    (+= cubes (* d d d)))
  (def sd (math/sqrt (/ squares (dec n))))
  (/ (* n cubes) (* (dec n) (- n 2) (* sd sd sd))))

(defn sum-nth-power-deviations
  ``(sum-nth-power-deviations xs n)

  The sum of the `n`th powers of the deviations of `xs` from their mean.``
  [xs n]
  (def m (mean xs))
  (var total 0)
  (each x xs (+= total (math/pow (- x m) n)))
  total)

(defn variance
  ``(variance xs)

  The population variance of `xs`.``
  [xs]
  (assert (not (empty? xs)) "xs cannot be empty")
  (/ (sum-nth-power-deviations xs 2) (length xs)))

(defn sample-variance
  ``(sample-variance xs)

  The sample variance of `xs` (at least two values), with Bessel's correction.``
  [xs]
  (assert (> (length xs) 1) "xs must have at least two items")
  (/ (sum-nth-power-deviations xs 2) (dec (length xs))))

(defn standard-deviation
  ``(standard-deviation xs)

  The population standard deviation of `xs`; 0 for one value.``
  [xs]
  (if (= 1 (length xs)) 0 (math/sqrt (variance xs))))

(defn sample-standard-deviation
  ``(sample-standard-deviation xs)

  The sample standard deviation of `xs` (at least two values).``
  [xs]
  (math/sqrt (sample-variance xs)))

(defn median-absolute-deviation
  ``(median-absolute-deviation xs)

  The median of the distances of `xs` from their median.``
  [xs]
  (def m (median xs))
  (def distances @[])
  (each x xs (array/push distances (math/abs (- x m))))
  (median distances))

(defn interquartile-range
  ``(interquartile-range xs)

  The 0.75 quantile of `xs` less the 0.25 quantile.``
  [xs]
  (- (quantile xs 0.75) (quantile xs 0.25)))

(defn z-score
  ``(z-score x m d)

  How many standard deviations `d` value `x` lies from the mean `m`.``
  [x m d]
  (/ (- x m) d))

(defn sample-covariance
  ``(sample-covariance xs ys)

  The sample covariance of the paired values `xs` and `ys` (equal lengths, at
  least two).``
  [xs ys]
  (def n (length xs))
  (assert (= n (length ys)) "samples must have equal number of items")
  (assert (> n 1) "each sample must have at least two items")
  (def mx (mean xs))
  (def my (mean ys))
  (var total 0)
  (for i 0 n (+= total (* (- (in xs i) mx) (- (in ys i) my))))
  (/ total (dec n)))

(defn sample-correlation
  ``(sample-correlation xs ys)

  The sample (Pearson) correlation of the paired values `xs` and `ys`.``
  [xs ys]
  (/ (sample-covariance xs ys) (sample-standard-deviation xs) (sample-standard-deviation ys)))

(defn linear-regression
  ``(linear-regression coords)

  The least-squares line through the points `coords`, each `[x y]`, as
  `{:m slope :b intercept}`. One point gives a flat line through it.``
  [coords]
  (def n (length coords))
  (if (= n 1)
    {:m 0 :b (get-in coords [0 1])}
    (do
      (var sx 0)
      (var sy 0)
      (var sxx 0)
      (var sxy 0)
      (each [x y] coords
        (+= sx x)
        (+= sy y)
        (+= sxx (* x x))
        (+= sxy (* x y)))
      (def m (/ (- (* n sxy) (* sx sy)) (- (* n sxx) (* sx sx))))
      {:m m :b (- (/ sy n) (/ (* m sx) n))})))

(defn linear-regression-line
  ``(linear-regression-line {:m m :b b})

  The function x -> m * x + b of a line, as `linear-regression` gives it.``
  [{:m m :b b}]
  (fn linear-regression-line [x] (+ b (* m x))))
