# spork/math: statistics, probability distributions, number theory and small
# dense matrices (arrays of row arrays).
#
# The modular arithmetic of spork/cmath is part of this module: jacobi, invmod,
# mulmod and powmod.

(import spork/cmath :export true :prefix "")

# --- statistics ----------------------------------------------------------------

(defn- need-items [xs what]
  (when (empty? xs) (errorf "%s: needs at least one value" what)))

(defn- whole? [n]
  (and (number? n) (= n (math/floor n)) (< (math/abs n) math/inf)))

(defn- mean-of [xs] (/ (sum xs) (length xs)))

(defn extent
  ``The smallest and the largest of `xs`, as `[min max]`.``
  [xs]
  (need-items xs "extent")
  [(min ;xs) (max ;xs)])

(defn sum-compensated
  ``The sum of `xs`, with Kahan-Babuska compensation for the rounding error that a
  plain sum gathers.``
  [xs]
  (var total 0)
  (var correction 0)
  (each x xs
    (def t (+ total x))
    (if (>= (math/abs total) (math/abs x))
      (+= correction (+ (- total t) x))
      (+= correction (+ (- x t) total)))
    (set total t))
  (+ total correction))

(defn swap
  ``Swap elements `i` and `j` of array `arr` in place; returns `arr`.``
  [arr i j]
  (def t (in arr i))
  (put arr i (in arr j))
  (put arr j t)
  arr)

(defn quickselect
  ``Rearrange array `arr` in place, between indexes `left` and `right` (default
  the whole array), so that element `k` is the one a sort would put there, with
  no larger element before it and no smaller one after it. Returns `arr`.``
  [arr k &opt left right]
  (var l (or left 0))
  (var r (or right (dec (length arr))))
  (while (> r l)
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
    (when (<= k j) (set r (dec j))))
  arr)

(defn- check-p [p]
  (unless (and (number? p) (<= 0 p 1)) (errorf "quantile: p must be between 0 and 1, got %q" p)))

(defn quantile-sorted
  ``The `p` quantile (0 to 1) of the sorted values `xs`: for p * n a whole number
  k, the mean of elements k - 1 and k when n is even, element k when odd;
  otherwise the element at the next whole number less 1.``
  [xs p]
  (need-items xs "quantile-sorted")
  (check-p p)
  (def n (length xs))
  (def idx (* n p))
  (cond
    (= p 1) (in xs (dec n))
    (= p 0) (in xs 0)
    (not= idx (math/floor idx)) (in xs (dec (math/ceil idx)))
    (even? n) (/ (+ (in xs (dec idx)) (in xs idx)) 2)
    (in xs idx)))

(defn quantile
  ``The `p` quantile of `xs`, which need not be sorted (see `quantile-sorted`).
  `p` may be an array or tuple of quantiles, giving an array of results.``
  [xs p]
  (def sorted-xs (sorted xs))
  (if (indexed? p)
    (map |(quantile-sorted sorted-xs $) p)
    (quantile-sorted sorted-xs p)))

(defn- lower-bound [xs v]
  (var lo 0)
  (var hi (length xs))
  (while (< lo hi)
    (def mid (div (+ lo hi) 2))
    (if (< (in xs mid) v) (set lo (inc mid)) (set hi mid)))
  lo)

(defn- upper-bound [xs v]
  (var lo 0)
  (var hi (length xs))
  (while (< lo hi)
    (def mid (div (+ lo hi) 2))
    (if (<= (in xs mid) v) (set lo (inc mid)) (set hi mid)))
  lo)

(defn quantile-rank-sorted
  ``The quantile rank (0 to 1) of value `v` among the sorted values `xs`: the
  share of values below it, with equal values counted at their mean rank.``
  [xs v]
  (need-items xs "quantile-rank-sorted")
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
  ``The quantile rank of value `v` among `xs`, which need not be sorted.``
  [xs v]
  (quantile-rank-sorted (sorted xs) v))

(defn add-to-mean
  ``The mean of `n` values that had mean `m`, once value `v` is added.``
  [m n v]
  (+ m (/ (- v m) (inc n))))

(defn mode
  ``The most frequent value of `xs`; of equally frequent ones, the smallest.``
  [xs]
  (need-items xs "mode")
  (def s (sorted xs))
  (var best (in s 0))
  (var best-count 0)
  (var run-value (in s 0))
  (var run-count 0)
  (each x s
    (if (= x run-value)
      (++ run-count)
      (do (set run-value x) (set run-count 1)))
    (when (> run-count best-count)
      (set best run-value)
      (set best-count run-count)))
  best)

(defn median
  ``The median of `xs`: the middle value, or the mean of the two middle values.``
  [xs]
  (quantile xs 0.5))

(defn relative-err
  ``The relative error of `a` against the expected value `e`: |a - e| / |e|, 0
  when both are 0.``
  [a e]
  (if (and (zero? a) (zero? e)) 0 (math/abs (/ (- a e) e))))

(def epsilon
  "The default tolerance of approx-eq and of the distributions' cut-off."
  0.0001)

(defn approx-eq
  ``Whether `a` is within relative error `tol` (default `epsilon`) of `e`.``
  [a e &opt tol]
  (<= (relative-err a e) (or tol epsilon)))

(defn- check-positive [xs what]
  (each x xs (unless (pos? x) (errorf "%s: values must be positive, got %q" what x))))

(defn harmonic-mean
  ``The harmonic mean of the positive values `xs`.``
  [xs]
  (need-items xs "harmonic-mean")
  (check-positive xs "harmonic-mean")
  (/ (length xs) (sum (map |(/ 1 $) xs))))

(defn geometric-mean
  ``The geometric mean of the positive values `xs`.``
  [xs]
  (need-items xs "geometric-mean")
  (check-positive xs "geometric-mean")
  (math/exp (/ (sum (map math/log xs)) (length xs))))

(defn root-mean-square
  ``The square root of the mean of the squares of `xs`.``
  [xs]
  (need-items xs "root-mean-square")
  (math/sqrt (/ (sum (map |(* $ $) xs)) (length xs))))

(defn sum-nth-power-deviations
  ``The sum of the `n`th powers of the deviations of `xs` from their mean.``
  [xs n]
  (need-items xs "sum-nth-power-deviations")
  (def m (mean-of xs))
  (sum (map |(math/pow (- $ m) n) xs)))

(defn sample-skewness
  ``The sample skewness of `xs` (at least three values): the adjusted
  Fisher-Pearson coefficient.``
  [xs]
  (def n (length xs))
  (when (< n 3) (error "sample-skewness: needs at least three values"))
  (def sd (math/sqrt (/ (sum-nth-power-deviations xs 2) (dec n))))
  (/ (* n (sum-nth-power-deviations xs 3)) (* (dec n) (- n 2) (math/pow sd 3))))

(defn variance
  ``The population variance of `xs`.``
  [xs]
  (/ (sum-nth-power-deviations xs 2) (length xs)))

(defn sample-variance
  ``The sample variance of `xs` (at least two values), with Bessel's correction.``
  [xs]
  (when (< (length xs) 2) (error "sample-variance: needs at least two values"))
  (/ (sum-nth-power-deviations xs 2) (dec (length xs))))

(defn standard-deviation
  ``The population standard deviation of `xs`.``
  [xs]
  (math/sqrt (variance xs)))

(defn sample-standard-deviation
  ``The sample standard deviation of `xs` (at least two values).``
  [xs]
  (math/sqrt (sample-variance xs)))

(defn median-absolute-deviation
  ``The median of the distances of `xs` from their median.``
  [xs]
  (def m (median xs))
  (median (map |(math/abs (- $ m)) xs)))

(defn interquartile-range
  ``The 0.75 quantile of `xs` less the 0.25 quantile.``
  [xs]
  (- (quantile xs 0.75) (quantile xs 0.25)))

(defn z-score
  ``How many standard deviations `sd` value `x` lies from `mean`.``
  [x mean sd]
  (/ (- x mean) sd))

(defn sample-covariance
  ``The sample covariance of the paired values `xs` and `ys` (equal lengths, at
  least two).``
  [xs ys]
  (def n (length xs))
  (unless (= n (length ys)) (error "sample-covariance: xs and ys must have the same length"))
  (when (< n 2) (error "sample-covariance: needs at least two values"))
  (def mx (mean-of xs))
  (def my (mean-of ys))
  (/ (sum (map |(* (- $0 mx) (- $1 my)) xs ys)) (dec n)))

(defn sample-correlation
  ``The sample (Pearson) correlation of the paired values `xs` and `ys`.``
  [xs ys]
  (/ (sample-covariance xs ys)
     (* (sample-standard-deviation xs) (sample-standard-deviation ys))))

(defn linear-regression
  ``The least-squares line through the points `coords`, each `[x y]`, as
  `{:m slope :b intercept}`. One point gives a flat line through it.``
  [coords]
  (need-items coords "linear-regression")
  (def n (length coords))
  (if (= n 1)
    {:m 0 :b (in (in coords 0) 1)}
    (let [sx (sum (map first coords))
          sy (sum (map last coords))
          sxx (sum (map |(* (first $) (first $)) coords))
          sxy (sum (map |(* (first $) (last $)) coords))
          m (/ (- (* n sxy) (* sx sy)) (- (* n sxx) (* sx sx)))]
      {:m m :b (- (/ sy n) (/ (* m sx) n))})))

(defn linear-regression-line
  ``The function x -> m * x + b of a line `{:m :b}`, as `linear-regression`
  gives it.``
  [{:m m :b b}]
  (fn [x] (+ b (* m x))))

# --- distributions -------------------------------------------------------------

(defn check-probability
  ``Raise an error unless `p` is a probability, a number from 0 to 1; returns `p`.``
  [p]
  (unless (and (number? p) (<= 0 p 1)) (errorf "probability must be between 0 and 1, got %q" p))
  p)

(defn bernoulli-distribution
  ``The probabilities of 0 and 1 for a Bernoulli trial that succeeds with
  probability `p`: `@[(- 1 p) p]`.``
  [p]
  (check-probability p)
  @[(- 1 p) p])

(defn binominal-distribution
  ``The probabilities of 0, 1, ... successes in `t` trials that each succeed with
  probability `p`, up to the count where the total reaches 1 - `epsilon`.``
  [t p]
  (check-probability p)
  (unless (and (whole? t) (>= t 0)) (errorf "binominal-distribution: trials must be a whole number, got %q" t))
  (def out @[])
  (var cumulative 0)
  (var coefficient 1)
  (var k 0)
  (while (and (<= k t) (< cumulative (- 1 epsilon)))
    (def pk (* coefficient (math/pow p k) (math/pow (- 1 p) (- t k))))
    (array/push out pk)
    (+= cumulative pk)
    (set coefficient (/ (* coefficient (- t k)) (inc k)))
    (++ k))
  out)

(defn poisson-distribution
  ``The probabilities of 0, 1, ... events of a Poisson process with mean `lambda`
  (positive), up to the count where the total reaches 1 - `epsilon`.``
  [lambda]
  (unless (and (number? lambda) (pos? lambda)) (errorf "poisson-distribution: lambda must be positive, got %q" lambda))
  (def out @[])
  (var cumulative 0)
  (var pk (math/exp (- lambda)))
  (var k 0)
  (while (< cumulative (- 1 epsilon))
    (array/push out pk)
    (+= cumulative pk)
    (++ k)
    (set pk (/ (* pk lambda) k)))
  out)

(defn- normal-cdf [z]
  (var total z)
  (var term z)
  (for i 1 15
    (set term (* term (/ (* z z) (+ (* 2 i) 1))))
    (+= total term))
  (/ (math/round (* 1e4 (+ 0.5 (* (/ total (math/sqrt (* 2 math/pi))) (math/exp (/ (* z z) -2)))))) 1e4))

(def standard-normal-table
  "The standard normal distribution's cumulative probabilities at z = 0, 0.01, ... 3.09, to four places."
  (tuple ;(seq [i :range [0 310]] (normal-cdf (/ i 100)))))

(defn cumulative-std-normal-probability
  ``The probability that a standard normal value is at most `z`, from
  `standard-normal-table`.``
  [z]
  (def idx (min (math/round (* (math/abs z) 100)) (dec (length standard-normal-table))))
  (if (>= z 0)
    (in standard-normal-table idx)
    (/ (math/round (* 1e4 (- 1 (in standard-normal-table idx)))) 1e4)))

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
  ``The one-sample t statistic of `xs` against the expected mean `expected`.``
  [xs expected]
  (/ (- (mean-of xs) expected) (/ (sample-standard-deviation xs) (math/sqrt (length xs)))))

(defn t-test-2
  ``The two-sample t statistic of `xs` and `ys` for a difference of means `d`
  (default 0), with pooled variance.``
  [xs ys &opt d]
  (default d 0)
  (def n (length xs))
  (def m (length ys))
  (def pooled (/ (+ (* (dec n) (sample-variance xs)) (* (dec m) (sample-variance ys)))
                 (+ n m -2)))
  (/ (- (mean-of xs) (mean-of ys) d) (math/sqrt (* pooled (+ (/ 1 n) (/ 1 m))))))

(defn shuffle-in-place
  ``Shuffle array `xs` in place (Fisher-Yates), drawing from math/rng `rng` (a
  newly seeded one by default); returns `xs`.``
  [xs &opt rng]
  (def r (or rng (math/rng (os/cryptorand 16))))
  (loop [i :down-to [(dec (length xs)) 1]]
    (swap xs i (math/rng-int r (inc i))))
  xs)

(defn permutation-test
  ``The p-value of a permutation test of the difference of the means of `xs` and
  `ys` over `k` shuffles (default 10000). `alt` is the alternative: `:two-side`
  (default), `:greater` or `:lesser`.``
  [xs ys &opt alt k]
  (default alt :two-side)
  (default k 10000)
  (unless (index-of alt [:two-side :greater :lesser])
    (errorf "permutation-test: alt must be :two-side, :greater or :lesser, got %q" alt))
  (def observed (- (mean-of xs) (mean-of ys)))
  (def all-values (array ;xs ;ys))
  (def n (length xs))
  (def rng (math/rng (os/cryptorand 16)))
  (var count 0)
  (for _ 0 k
    (shuffle-in-place all-values rng)
    (def stat (- (mean-of (array/slice all-values 0 n)) (mean-of (array/slice all-values n))))
    (when (case alt
            :two-side (>= (math/abs stat) (math/abs observed))
            :greater (>= stat observed)
            :lesser (<= stat observed))
      (++ count)))
  (/ count k))

# --- numbers -------------------------------------------------------------------

(defn factorial
  ``The factorial of the whole number `n`.``
  [n]
  (unless (and (whole? n) (>= n 0)) (errorf "factorial: expected a whole number, got %q" n))
  (product (range 1 (inc n))))

(defn binominal-coeficient
  ``The number of ways to choose `k` of `n` things.``
  [n k]
  (if (or (< k 0) (> k n))
    0
    (do
      (var c 1)
      (for i 0 (min k (- n k))
        (set c (/ (* c (- n i)) (inc i))))
      (math/round c))))

(defn permutations
  ``Every ordering of `k` elements (default all) of the indexed collection `s`, as
  an array of arrays.``
  [s &opt k]
  (default k (length s))
  (def out @[])
  (def used (array/new-filled (length s) false))
  (def current @[])
  (defn walk []
    (if (= (length current) k)
      (array/push out (array/slice current))
      (for i 0 (length s)
        (unless (in used i)
          (put used i true)
          (array/push current (in s i))
          (walk)
          (array/pop current)
          (put used i false)))))
  (walk)
  out)

(defn- u64-of [n what]
  (def v (if (number? n)
           (do (unless (whole? n) (errorf "%s: expected an integer, got %q" what n)) (int/u64 n))
           (int/u64 n)))
  v)

# Miller-Rabin with the first twelve primes as bases: exact for n < 3.3e24.
# Janet's < and > do not order an int/u64 against a number; compare does.
(defn- u64-prime? [n]
  (cond
    (neg? (compare n 2)) false
    (neg? (compare n 4)) true
    (zero? (% n 2)) false
    (do
      (def small [3 5 7 11 13 17 19 23 29 31 37])
      (label result
        (each p small
          (when (= n (int/u64 p)) (return result true))
          (when (zero? (% n p)) (return result false)))
        (var d (- n 1))
        (var r 0)
        (while (zero? (% d 2)) (set d (/ d 2)) (++ r))
        (each a [2 ;small]
          (var x (powmod a d n))
          (unless (or (= x (int/u64 1)) (= x (- n 1)))
            (var composite true)
            (for _ 1 r
              (set x (mulmod x x n))
              (when (= x (- n 1)) (set composite false) (break)))
            (when composite (return result false))))
        true))))

(defn prime?
  ``Whether the integer `n` (a number, int/s64 or int/u64) is prime; exact for
  every 64-bit value.``
  [n]
  (case (type n)
    :number (and (>= n 2) (u64-prime? (u64-of n "prime?")))
    :core/s64 (and (>= n (int/s64 2)) (u64-prime? (int/u64 n)))
    :core/u64 (u64-prime? n)
    (errorf "prime?: expected an integer, got %q" n)))

(defn next-prime
  ``The smallest prime greater than `n`.``
  [n]
  (var c (+ (math/floor n) 1))
  (while (not (prime? c)) (++ c))
  c)

(defn primes
  ``An endless fiber that yields the primes in order: 2, 3, 5, 7, ...``
  []
  (fiber/new
    (fn []
      (yield 2)
      (var c 3)
      (forever
        (when (prime? c) (yield c))
        (+= c 2)))
    :yi))

(defn- gcd-u64 [a b]
  (var x a)
  (var y b)
  (while (not (zero? y))
    (def t (% x y))
    (set x y)
    (set y t))
  x)

# A non-trivial factor of the odd composite n (Pollard's rho, Brent's variant).
(defn- rho [n]
  (label found
    (for c 1 1000
      (var x (int/u64 2))
      (var y (int/u64 2))
      (var d (int/u64 1))
      (def f (fn [v] (% (+ (mulmod v v n) c) n)))
      (while (= d (int/u64 1))
        (set x (f x))
        (set y (f (f y)))
        (set d (gcd-u64 (if (pos? (compare x y)) (- x y) (- y x)) n)))
      (unless (= d n) (return found d)))
    (errorf "factor: cannot split %q" n)))

(defn factor
  ``The prime factors of the integer `n` (at least 2), in ascending order and
  with repetition, as an array; the factors are numbers for a number `n`, else
  int/u64.``
  [n]
  (def as-number (number? n))
  (when (and as-number (or (not (whole? n)) (< n 2)))
    (errorf "factor: expected an integer of at least 2, got %q" n))
  (def out @[])
  (var m (u64-of n "factor"))
  (each p [2 3 5 7 11 13 17 19 23 29 31 37 41 43 47]
    (while (zero? (% m p))
      (array/push out (int/u64 p))
      (set m (/ m p))))
  (def stack @[m])
  (while (not (empty? stack))
    (def v (array/pop stack))
    (cond
      (= v (int/u64 1)) nil
      (u64-prime? v) (array/push out v)
      (let [d (rho v)] (array/push stack d (/ v d)))))
  (sort out)
  (if as-number (map int/to-number out) out))

(defn sign
  ``-1, 0 or 1 as `x` is negative, zero or positive.``
  [x]
  (cond (pos? x) 1 (neg? x) -1 0))

# --- vectors and matrices ------------------------------------------------------

(defmacro get-only-el
  ``The one element of the 1x1 matrix `m`.``
  [m]
  ~(in (in ,m 0) 0))

(defn rows
  ``The number of rows of matrix `m`.``
  [m]
  (length m))

(defn cols
  ``The number of columns of matrix `m`.``
  [m]
  (if (empty? m) 0 (length (in m 0))))

(defn size
  ``The shape of matrix `m`, `[rows cols]`.``
  [m]
  [(rows m) (cols m)])

(defn zero
  ``A new matrix of zeros with `r` rows (default `c`) of `c` columns.``
  [c &opt r]
  (default r c)
  (seq [_ :range [0 r]] (array/new-filled c 0)))

(defn scalar
  ``A new `c` by `c` matrix with `s` on the diagonal and 0 elsewhere.``
  [c s]
  (def m (zero c))
  (for i 0 c (put (in m i) i s))
  m)

(defn ident
  ``A new `c` by `c` identity matrix.``
  [c]
  (scalar c 1))

(defn trans
  ``The transpose of matrix `m`, as a new matrix.``
  [m]
  (seq [j :range [0 (cols m)]] (seq [i :range [0 (rows m)]] (in (in m i) j))))

(defn row->col
  ``The vector `xs` as a column matrix: one row per element.``
  [xs]
  (map |@[$] xs))

(defn sop
  ``Replace each element e of matrix `m` by `(op e ;a)`, in place; returns `m`.``
  [m op & a]
  (each row m
    (for j 0 (length row) (put row j (op (in row j) ;a))))
  m)

(defn mop
  ``Replace each element of matrix `m` by `op` of it and the element of matrix `a`
  at the same place, in place; returns `m`.``
  [m op a]
  (unless (deep= (size m) (size a)) (errorf "mop: shapes differ, %q and %q" (size m) (size a)))
  (for i 0 (rows m)
    (def row (in m i))
    (def other (in a i))
    (for j 0 (length row) (put row j (op (in row j) (in other j)))))
  m)

(defn add
  ``Add number or matrix `a` to matrix `m`, element by element, in place; returns
  `m`.``
  [m a]
  (if (number? a) (sop m + a) (mop m + a)))

(defn mul
  ``Multiply matrix `m` by number `a`, or element by element by matrix `a`, in
  place; returns `m`. For the matrix product see `matmul`.``
  [m a]
  (if (number? a) (sop m * a) (mop m * a)))

(defn dot-fast
  ``The dot product of vectors `v1` and `v2`, unchecked.``
  [v1 v2]
  (var total 0)
  (for i 0 (length v1) (+= total (* (in v1 i) (in v2 i))))
  total)

(defn dot
  ``The dot product of vectors `v1` and `v2`, which must have the same length.``
  [v1 v2]
  (unless (= (length v1) (length v2))
    (errorf "dot: lengths differ, %d and %d" (length v1) (length v2)))
  (dot-fast v1 v2))

(defn matmul
  ``The matrix product of `a` and `b`, as a new matrix.``
  [a b]
  (unless (= (cols a) (rows b))
    (errorf "matmul: shapes %q and %q do not fit" (size a) (size b)))
  (def bt (trans b))
  (seq [row :in a] (seq [col :in bt] (dot-fast row col))))

(defn minor
  ``Matrix `m` without row `x` and column `y`, as a new matrix.``
  [m x y]
  (seq [i :range [0 (rows m)] :when (not= i x)]
    (def row (in m i))
    (seq [j :range [0 (length row)] :when (not= j y)] (in row j))))

(defn copy
  ``A deep copy of `xs`: nested arrays and tuples become new arrays.``
  [xs]
  (if (indexed? xs) (map copy xs) xs))

(defn det
  ``The determinant of the square matrix `m`.``
  [m]
  (def n (rows m))
  (unless (= n (cols m)) (error "det: the matrix must be square"))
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

(defn perm
  ``The permanent of the square matrix `m`.``
  [m]
  (def n (rows m))
  (cond
    (zero? n) 1
    (= n 1) (in (in m 0) 0)
    (sum (seq [j :range [0 n]] (* (in (in m 0) j) (perm (minor m 0 j)))))))

(defn scale
  ``Vector `v` times number `k`, as a new array.``
  [v k]
  (map |(* $ k) v))

(defn subtract
  ``Vector `v1` less vector `v2`, as a new array.``
  [v1 v2]
  (map - v1 v2))

(defn outer
  ``The outer product of vectors `v1` and `v2`: the matrix of every v1[i] * v2[j].``
  [v1 v2]
  (seq [x :in v1] (seq [y :in v2] (* x y))))

(defn unit-e
  ``The unit vector of length `n` with 1 at index `k`.``
  [n k]
  (def v (array/new-filled n 0))
  (put v k 1)
  v)

(defn normalize-v
  ``Vector `xs` scaled to length 1, as a new array.``
  [xs]
  (def norm (math/sqrt (dot-fast xs xs)))
  (if (zero? norm) (map |(do $ 0) xs) (scale xs (/ 1 norm))))

(defn join-rows
  ``The rows of matrix `m1` followed by those of `m2`, as a new matrix.``
  [m1 m2]
  (array ;(copy m1) ;(copy m2)))

(defn join-cols
  ``The columns of matrix `m1` followed by those of `m2`, row by row, as a new
  matrix.``
  [m1 m2]
  (map |(array ;$0 ;$1) m1 m2))

(defn squeeze
  ``Matrix `m` with single rows or columns dropped: a 1x1 matrix gives its
  element, a single row or column gives a vector, anything else `m` itself.``
  [m]
  (cond
    (and (= 1 (rows m)) (= 1 (cols m))) (in (in m 0) 0)
    (= 1 (rows m)) (array/slice (in m 0))
    (= 1 (cols m)) (map first m)
    m))

(defn flipud
  ``Matrix `m` with its rows in reverse order, as a new matrix.``
  [m]
  (reverse (copy m)))

(defn fliplr
  ``Matrix `m` with each row reversed, as a new matrix.``
  [m]
  (map reverse m))

(defn expand-m
  ``The `n` by `n` identity matrix with matrix `m` in its bottom-right corner.``
  [n m]
  (def out (ident n))
  (def off (- n (rows m)))
  (for i 0 (rows m)
    (for j 0 (cols m)
      (put (in out (+ off i)) (+ off j) (in (in m i) j))))
  out)

(defn slice-m
  ``The rows `rslice` and columns `cslice` of matrix `m`, each `[start end]` (end
  left out, negative counting from the end as with array/slice) or nil for all.``
  [m rslice cslice]
  (defn cut [xs s] (if s (array/slice xs ;s) (array/slice xs)))
  (map |(cut $ cslice) (cut m rslice)))

(defn qr1
  ``One Householder step on matrix `m`: `[h hm]`, h the reflection that zeroes the
  first column of `m` below its first element and hm the product h * m.``
  [m]
  (def x (map first m))
  (def norm (math/sqrt (dot-fast x x)))
  (def alpha (if (neg? (first x)) norm (- norm)))
  (def u (array/slice x))
  (put u 0 (- (first x) alpha))
  (def v (normalize-v u))
  (def h (ident (rows m)))
  (mop h - (sop (outer v v) * 2))
  [h (matmul h m)])

(defn qr
  ``The QR decomposition of matrix `m` (rows at least columns) by Householder
  reflections: `[q r]`, q orthogonal and r upper triangular, with q * r = m.``
  [m]
  (def n (rows m))
  (def steps (min (dec n) (cols m)))
  (var q (ident n))
  (var r (copy m))
  (for k 0 steps
    (def sub (slice-m r [k n] [k (cols m)]))
    (def [h _] (qr1 sub))
    (def hk (expand-m n h))
    (set r (matmul hk r))
    (set q (matmul q (trans hk))))
  [q r])

(defn svd
  ``The singular value decomposition of matrix `m` by `n-iter` (default 100)
  rounds of QR iteration: `[u s v]` with m = u * s * (trans v), s diagonal.``
  [m &opt n-iter]
  (default n-iter 100)
  (var u (ident (rows m)))
  (var v (ident (cols m)))
  (var s (copy m))
  (for _ 0 n-iter
    (def [q1 r1] (qr s))
    (set u (matmul u q1))
    (def [q2 r2] (qr (trans r1)))
    (set v (matmul v q2))
    (set s (trans r2)))
  [u s v])

(defn m-approx=
  ``Whether matrices `m1` and `m2` have the same shape and elements that differ by
  at most `tol` (default 1e-9).``
  [m1 m2 &opt tol]
  (default tol 1e-9)
  (and (deep= (size m1) (size m2))
       (all (fn [[r1 r2]] (all |(<= (math/abs (- $0 $1)) tol) r1 r2)) (map tuple m1 m2))))
