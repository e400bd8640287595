# spork/math: statistics, probability distributions, number theory and small
# dense matrices (arrays of row arrays).
#
# The modular arithmetic of spork/cmath is part of this module: jacobi, invmod,
# mulmod and powmod.
#
# The statistics take any indexed collection of numbers, spork/tarray views
# included. The matrix routines keep a fixed order of floating-point operations
# (sums run left to right, reflections are built as I - 2vv'), so that every
# decomposition gives the same bits from the same input.

(import spork/cmath :export true :prefix "")

# --- statistics ----------------------------------------------------------------

(defn- view? [xs] (= :ta/view (type xs)))

(defn- as-array
  "xs itself, or a typed-array view's elements as a new array, for the core
  functions that take only arrays and tuples."
  [xs]
  (if (view? xs) (:slice xs) xs))

(defn- fresh-array
  "A new array of the elements of xs, which callers may reorder."
  [xs]
  (if (view? xs) (:slice xs) (array/slice xs)))

(defn- whole? [n]
  (and (number? n) (= n (math/floor n)) (< (math/abs n) math/inf)))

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

# --- distributions -------------------------------------------------------------

(defn check-probability
  ``(check-probability p)

  Raises "probability must be between 0 and 1" unless `p` is a number from 0
  to 1; returns true.``
  [p]
  (assert (and (number? p) (<= 0 p 1)) "probability must be between 0 and 1"))

(defn bernoulli-distribution
  ``(bernoulli-distribution p)

  The probabilities of 0 and 1 for a trial that succeeds with probability
  `p`, as the tuple `[(- 1 p) p]`.``
  [p]
  (check-probability p)
  [(- 1 p) p])

(defn binominal-distribution
  ``(binominal-distribution t p)

  The probabilities of 0, 1, ... successes in `t` trials (a whole number) that
  each succeed with probability `p`, as a tuple that stops at the count where
  the total reaches 1 - `epsilon` (or at `t`).``
  [t p]
  (check-probability p)
  (assert (and (whole? t) (>= t 0)) "trials must be a whole number")
  (def out @[])
  (var total 0)
  (var coefficient 1)
  (var k 0)
  (while (and (<= k t) (< total (- 1 epsilon)))
    (def pk (* coefficient (math/pow p k) (math/pow (- 1 p) (- t k))))
    (array/push out pk)
    (+= total pk)
    (++ k)
    (set coefficient (/ (* coefficient (+ (- t k) 1)) k)))
  (tuple/brackets ;out))

(defn poisson-distribution
  ``(poisson-distribution lambda)

  The probabilities of 0, 1, ... events of a Poisson process with mean
  `lambda` (positive), as a tuple that stops at the count where the total
  reaches 1 - `epsilon`.``
  [lambda]
  (assert (and (number? lambda) (pos? lambda)) "lambda must be positive")
  (def out @[])
  (def e (math/exp (- lambda)))
  (def log-lambda (math/log lambda))
  (var total 0)
  (var k 0)
  (var k! 1)
  (while (< total (- 1 epsilon))
    (def power (math/pow lambda k))
    # e^-lambda lambda^k / k!, and through logarithms once a factor leaves
    # the range of a double (a large lambda or k).
    (def pk (if (and (pos? e) (< power math/inf) (< k! math/inf))
              (/ (* e power) k!)
              (math/exp (- (* k log-lambda) lambda (math/log-gamma (inc k))))))
    (array/push out pk)
    (+= total pk)
    (++ k)
    (*= k! k))
  (tuple/brackets ;out))

(defn- normal-cdf [z]
  (var total z)
  (var term z)
  (for i 1 15
    (set term (* term (/ (* z z) (+ (* 2 i) 1))))
    (+= total term))
  (/ (math/round (* (+ 0.5 (* (/ total (math/sqrt (* 2 math/pi))) (math/exp (/ (* (- z) z) 2))))
                    10000))
     10000))

(def standard-normal-table
  ``The standard normal distribution's cumulative probabilities at z = 0, 0.01,
  ... 3.09, to four places, as a tuple.``
  (tuple/brackets ;(seq [i :range [0 310]] (normal-cdf (/ i 100)))))

(defn cumulative-std-normal-probability
  ``(cumulative-std-normal-probability z)

  The probability that a standard normal value is at most `z`, read from
  `standard-normal-table` (1 less the entry for a negative `z`).``
  [z]
  (def idx (min (math/round (* 100 (math/abs z))) (dec (length standard-normal-table))))
  (if (neg? z)
    (- 1 (in standard-normal-table idx))
    (in standard-normal-table idx)))

# The regularized lower incomplete gamma function P(a, x).
(defn- gamma-p [a x]
  (cond
    (<= x 0) 0
    (< x (+ a 1))
    (do
      (var term (/ 1 a))
      (var total term)
      (var n 1)
      (while (and (< n 1000) (> (math/abs term) (* (math/abs total) 1e-15)))
        (set term (* term (/ x (+ a n))))
        (+= total term)
        (++ n))
      (* total (math/exp (- (* a (math/log x)) x (math/log-gamma a)))))
    (do
      # Continued fraction for Q = 1 - P (Lentz).
      (var b (+ x 1 (- a)))
      (var c 1e300)
      (var d (/ 1 b))
      (var h d)
      (var i 1)
      (var go true)
      (while (and go (< i 1000))
        (def an (* (- i) (- i a)))
        (+= b 2)
        (set d (+ (* an d) b))
        (when (< (math/abs d) 1e-300) (set d 1e-300))
        (set c (+ b (/ an c)))
        (when (< (math/abs c) 1e-300) (set c 1e-300))
        (set d (/ 1 d))
        (def delta (* d c))
        (set h (* h delta))
        (when (< (math/abs (- delta 1)) 1e-15) (set go false))
        (++ i))
      (- 1 (* h (math/exp (- (* a (math/log x)) x (math/log-gamma a))))))))

# The value that a chi-squared variable with df degrees of freedom exceeds with
# probability p.
(defn- chi-squared-critical [df p]
  (var lo 0)
  (var hi (+ df (* 20 (math/sqrt (* 2 df))) 20))
  (for _ 0 200
    (def mid (/ (+ lo hi) 2))
    (if (> (- 1 (gamma-p (/ df 2) (/ mid 2))) p) (set lo mid) (set hi mid)))
  (/ (math/round (* 100 (/ (+ lo hi) 2))) 100))

(def chi-squared-distribution-table
  ``Critical values of the chi-squared distribution, to two places: degrees of
  freedom (1 to 30, then 40 to 100 by tens) -> upper-tail probability (0.995 0.99
  0.975 0.95 0.9 0.5 0.1 0.05 0.025 0.01 0.005) -> the value exceeded with that
  probability.``
  (do
    (def out @{})
    (each df [;(range 1 31) 40 50 60 70 80 90 100]
      (def row @{})
      (each p [0.995 0.99 0.975 0.95 0.9 0.5 0.1 0.05 0.025 0.01 0.005]
        (put row p (chi-squared-critical df p)))
      (put out df (table/to-struct row)))
    (table/to-struct out)))

(defn t-test
  ``(t-test xs expv)

  The one-sample t statistic of `xs` against the expected mean `expv`, with
  the population standard deviation of `xs`.``
  [xs expv]
  (/ (- (mean xs) expv) (/ (standard-deviation xs) (math/sqrt (length xs)))))

(defn t-test-2
  ``(t-test-2 xs ys &opt d)

  The two-sample t statistic of `xs` and `ys` for a difference of means `d`
  (default 0), with pooled variance.``
  [xs ys &opt d]
  (assert (not (or (empty? xs) (empty? ys))) "either sample cannot be empty")
  (default d 0)
  (def n (length xs))
  (def m (length ys))
  (def pooled (/ (+ (* (dec n) (sample-variance xs)) (* (dec m) (sample-variance ys)))
                 (+ n m -2)))
  (/ (- (mean xs) (mean ys) d) (math/sqrt (* pooled (+ (/ 1 n) (/ 1 m))))))

(defn shuffle-in-place
  ``(shuffle-in-place xs &opt rng)

  Shuffles `xs` (an array or typed-array view) in place with the Fisher-Yates
  method and returns it, drawing from math/rng `rng`; by default from one
  seeded by `math/random`, so `math/seedrandom` makes the shuffle repeat.``
  [xs &opt rng]
  (default rng (math/rng (string (math/random))))
  (var n (length xs))
  (while (pos? n)
    (def i (math/rng-int rng n))
    (-- n)
    (def t (in xs n))
    (put xs n (in xs i))
    (put xs i t))
  xs)

(defn permutation-test
  ``(permutation-test xs ys &opt a k)

  The p-value of a permutation test of the difference of the means of `xs`
  and `ys`: the share of `k` (default 10000) random regroupings of the pooled
  values, into groups of their sizes, whose difference is at least as
  extreme. The alternative `a` is `:two-side` (default), `:greater` or
  `:lesser`. Shuffles as `shuffle-in-place` does by default.``
  [xs ys &opt a k]
  (default a :two-side)
  (default k 1e4)
  (unless (index-of a [:two-side :greater :lesser])
    (errorf "permutation-test: the alternative must be :two-side, :greater or :lesser, got %q" a))
  (def observed (- (mean xs) (mean ys)))
  (def pooled (array/concat @[] (as-array xs) (as-array ys)))
  (def n (length xs))
  (var hits 0)
  (for _ 0 k
    (shuffle-in-place pooled)
    (def stat (- (mean (array/slice pooled 0 n)) (mean (array/slice pooled n))))
    (when (case a
            :two-side (>= (math/abs stat) (math/abs observed))
            :greater (>= stat observed)
            :lesser (<= stat observed))
      (++ hits)))
  (/ hits k))

# --- numbers -------------------------------------------------------------------

(defn factorial
  ``(factorial n)

  The factorial of the whole number `n`.``
  [n]
  (unless (and (whole? n) (>= n 0)) (errorf "factorial: expected a whole number, got %q" n))
  (product (range 1 (inc n))))

(defn binominal-coeficient
  ``(binominal-coeficient n k)

  The number of ways to choose `k` of `n` things (0 when `k` is negative or
  more than `n`).``
  [n k]
  (if (or (< k 0) (> k n))
    0
    (do
      # Each partial product is itself a binomial coefficient, so the division
      # is exact while the numbers stay below 2^53.
      (var c 1)
      (for i 0 (min k (- n k))
        (set c (/ (* c (- n i)) (inc i))))
      (math/round c))))

(defn permutations
  ``(permutations s &opt k)

  The orderings of the first `k` elements (default all) of the indexed
  collection `s`, the rest staying in place, as an array of arrays in the order
  of Heap's method (each differs from the one before by one swap). `s` itself
  is left as it is.``
  [s &opt k]
  (default k (length s))
  (def work (seq [x :in s] x))
  (def counters (array/new-filled k 0))
  (def out @[(array/slice work)])
  (var i 1)
  (while (< i k)
    (if (< (in counters i) i)
      (do
        (swap work (if (even? i) 0 (in counters i)) i)
        (array/push out (array/slice work))
        (put counters i (inc (in counters i)))
        (set i 1))
      (do
        (put counters i 0)
        (++ i))))
  out)

(def- small-primes
  [2 3 5 7 11 13 17 19 23 29 31 37 41 43 47 53 59 61 67 71 73 79 83 89 97 101 103 107
   109 113 127 131 137 139 149 151 157 163 167 173 179 181 191 193 197 199 211])

(def- small-prime-set (tabseq [p :in small-primes] p true))

# The product of the odd primes up to 43: n shares a factor with it exactly
# when its Jacobi symbol over it is 0.
(def- odd-prime-product 6541380665835015)

# Bases that make Miller-Rabin exact below 4759123141, and for every 64-bit
# integer.
(def- bases-32 [2 7 61])
(def- bases-64 [2 325 9375 28178 450775 9780504 1795265022])

# The integer n as a number or an int/u64 that cmath computes on exactly, or
# nil when n is not a positive integer.
(defn- exact-positive [n]
  (case (type n)
    :number (when (and (whole? n) (pos? n)) (if (< n 9007199254740992) n (int/u64 n)))
    :core/s64 (when (pos? n) (int/u64 n))
    :core/u64 (when (pos? n) n)))

(defn- strong-probable-prime? [n bases]
  (def n-1 (- n 1))
  (var d n-1)
  (var s 0)
  (while (zero? (% d 2))
    (set d (/ d 2))
    (++ s))
  (label result
    (each a bases
      (var x (powmod a d n))
      # x and n-1 have the type of n, 1 is a number.
      (unless (or (compare= x 1) (= x n-1))
        (var composite true)
        (for _ 1 s
          (set x (mulmod x x n))
          (when (= x n-1) (set composite false) (break)))
        (when composite (return result false))))
    true))

# Whether n (at least 2, a number or an int/u64) is a prime. Numbers, by far
# the common case, take plain arithmetic.
(defn- exact-prime? [n]
  (if (number? n)
    (cond
      (<= n 211) (has-key? small-prime-set n)
      (= 0 (% n 2)) false
      (= 0 (jacobi n odd-prime-product)) false
      # No factor up to 43, so a composite is at least 47^2.
      (< n 2209) true
      (strong-probable-prime? n (if (< n 4759123141) bases-32 bases-64)))
    (cond
      (compare<= n 211) (has-key? small-prime-set (int/to-number n))
      (zero? (% n 2)) false
      (zero? (jacobi n odd-prime-product)) false
      (strong-probable-prime? n (if (compare< n 4759123141) bases-32 bases-64)))))

(defn prime?
  ``(prime? n)

  Whether `n` (a number, int/s64 or int/u64) is a prime; exact for every
  64-bit integer. A number that is not a whole number is not a prime.``
  [n]
  (case (type n)
    # Every double from 2^53 on is even.
    :number (and (>= n 2) (< n 9007199254740992) (= n (math/floor n)) (exact-prime? n))
    :core/s64 (and (compare>= n 2) (exact-prime? (int/u64 n)))
    :core/u64 (and (compare>= n 2) (exact-prime? n))
    (errorf "prime?: expected an integer, got %q" n)))

(defn next-prime
  ``(next-prime n)

  The smallest prime greater than `n`, of the integer type of `n` (a plain
  number up to 211).``
  [n]
  (var x (if (number? n) (+ (math/floor n) 1) (+ n 1)))
  (if (compare< x 2) (set x 2))
  (while (not (prime? x)) (++ x))
  (if (and (not (number? x)) (compare<= x 211)) (int/to-number x) x))

(defn primes
  ``(primes)

  An endless fiber that yields the primes in order: 2, 3, 5, 7, ...``
  []
  # An incremental sieve of the odd numbers: the table maps each coming odd
  # composite to twice the prime that crosses it out. A prime enters the
  # table only when the count reaches its square, taken from a second sieve
  # of the same kind, so the table holds only the primes up to the root.
  (coro
    (each p [2 3 5 7] (yield p))
    (def sieve @{})
    (def base (primes))
    (resume base)
    (var p (resume base))
    (var square (* p p))
    (var c 9)
    (forever
      (def step
        (if-let [s (get sieve c)]
          (do (put sieve c nil) s)
          (when (= c square)
            (def s (* 2 p))
            (set p (resume base))
            (set square (* p p))
            s)))
      (if step
        (do
          (var next (+ c step))
          (while (get sieve next) (+= next step))
          (put sieve next step))
        (yield c))
      (+= c 2))))

(defn- gcd [a b]
  (var x a)
  (var y b)
  (while (not (zero? y))
    (def t (% x y))
    (set x y)
    (set y t))
  x)

# A non-trivial factor of the odd composite n (an int/u64), by Pollard's rho
# with Brent's cycle search, the differences multiplied together between gcds.
(defn- rho [n]
  (def one (int/u64 1))
  (label found
    (for c 1 1000
      (defn f [v] (% (+ (mulmod v v n) c) n))
      (var y (int/u64 2))
      (var x y)
      (var saved y)
      (var q one)
      (var g one)
      (var r 1)
      (while (compare= g one)
        (set x y)
        (repeat r (set y (f y)))
        (var k 0)
        (while (and (< k r) (compare= g one))
          (set saved y)
          (for _ 0 (min 64 (- r k))
            (set y (f y))
            (set q (mulmod q (if (compare> x y) (- x y) (- y x)) n)))
          (set g (gcd q n))
          (+= k 64))
        (*= r 2))
      # The batch overshot: step again one at a time from its start.
      (when (compare= g n)
        (set g one)
        (while (compare= g one)
          (set saved (f saved))
          (set g (gcd (if (compare> x saved) (- x saved) (- saved x)) n))))
      (unless (compare= g n) (return found g)))
    (errorf "factor: cannot split %q" n)))

(defn factor
  ``(factor n)

  The prime factors of the integer `n`, ascending and with repetition, as an
  array (empty for `n` below 2); the factors have the integer type of `n`.``
  [n]
  (def t (type n))
  (unless (or (whole? n) (= t :core/s64) (= t :core/u64))
    (errorf "factor: expected an integer, got %q" n))
  (def out @[])
  (when (compare> n 1)
    (var m (exact-positive n))
    (def plain (number? m))
    (each p small-primes
      # What is left once p^2 passes it is 1 or a prime.
      (when (if plain (> (* p p) m) (compare> (* p p) m)) (break))
      (while (if plain (= 0 (% m p)) (zero? (% m p)))
        (array/push out p)
        (set m (/ m p))))
    (def stack @[m])
    (while (not (empty? stack))
      (def v (array/pop stack))
      (cond
        (compare= v 1) nil
        (exact-prime? v) (array/push out v)
        (let [w (int/u64 v) d (rho w)] (array/push stack d (/ w d)))))
    (if (all number? out) (sort out) (sort out compare<)))
  (case t
    :number (map |(if (number? $) $ (int/to-number $)) out)
    :core/s64 (map int/s64 out)
    (map int/u64 out)))

(defn sign
  ``(sign x)

  -1, 0 or 1 as `x` is negative, zero or positive.``
  [x]
  (cmp x 0))

# --- vectors and matrices ------------------------------------------------------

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
