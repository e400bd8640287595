# spork/math: factorials, permutations, primes and factoring.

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
