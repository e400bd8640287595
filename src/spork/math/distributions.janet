# spork/math: probability distributions and the tests built on them.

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
