# spork/math: statistics against Python's statistics module, number theory on
# known primes and pseudoprimes, and matrix decompositions that must rebuild
# their input.
(import ../helper :prefix "")
(import spork/math)
(import spork/tarray)

(defn python [code]
  (def r (run [] :argv ["python3" "-c" code] :path-search true))
  (unless (zero? (r :status)) (error (string "python: " (r :err))))
  (parse (r :out)))

(def xs [2.5 3.25 1 8 4.75 3.25 9.5 0.5 6 3.25 7])
(def ys [1 2 0.5 7 4 3 10 0.25 5 2.5 6.5])

(group "statistics agree with Python's statistics module"
  (def theirs
    (python ```
import statistics as s
xs = [2.5, 3.25, 1, 8, 4.75, 3.25, 9.5, 0.5, 6, 3.25, 7]
ys = [1, 2, 0.5, 7, 4, 3, 10, 0.25, 5, 2.5, 6.5]
lr = s.linear_regression(xs, ys)
vals = [s.median(xs), s.median(xs[:10]), s.pvariance(xs), s.variance(xs), s.pstdev(xs),
        s.stdev(xs), s.harmonic_mean(xs), s.geometric_mean(xs), s.covariance(xs, ys),
        s.correlation(xs, ys), lr.slope, lr.intercept, s.mode(xs), s.fmean(xs),
        (s.fmean(xs) - 3.5) / (s.pstdev(xs) / len(xs) ** 0.5)]
print('[' + ' '.join(repr(float(v)) for v in vals) + ']')
```))
  (def line (math/linear-regression-line (math/linear-regression (map tuple xs ys))))
  (def ours [(math/median xs) (math/median (slice xs 0 10)) (math/variance xs)
             (math/sample-variance xs) (math/standard-deviation xs)
             (math/sample-standard-deviation xs) (math/harmonic-mean xs)
             (math/geometric-mean xs) (math/sample-covariance xs ys)
             (math/sample-correlation xs ys) ((math/linear-regression (map tuple xs ys)) :m)
             (line 0) (math/mode xs) (math/add-to-mean (/ (sum (slice xs 0 10)) 10) 10 (last xs))
             # The one-sample t statistic takes the population deviation.
             (math/t-test xs 3.5)])
  (is= (length theirs) (length ours))
  (for i 0 (length ours)
    (is (math/approx-eq (in ours i) (in theirs i) 1e-12)
        (string/format "value %d: ours %v, Python's %v" i (in ours i) (in theirs i)))))

(group "statistics take typed-array views"
  (def v (tarray/new :float64 (length xs)))
  (eachp [i x] xs (put v i x))
  (def w (tarray/new :float64 (length ys)))
  (eachp [i y] ys (put w i y))
  (each f [math/extent math/sum-compensated math/median math/mode math/variance
           math/sample-variance math/standard-deviation math/sample-standard-deviation
           math/median-absolute-deviation math/interquartile-range math/root-mean-square
           math/sample-skewness math/harmonic-mean math/geometric-mean math/copy]
    (is= (f xs) (f v) (string/format "%q" f)))
  (each [f arg] [[math/quantile 0.3] [math/quantile-rank 3.25] [math/sum-nth-power-deviations 3]
                 [math/t-test 2]]
    (is= (f xs arg) (f v arg) (string/format "%q" f)))
  (is= (math/sample-correlation xs ys) (math/sample-correlation v w))
  (is= (math/t-test-2 xs ys) (math/t-test-2 v w))
  (math/seedrandom 5)
  (def p-arrays (math/permutation-test xs ys :greater 200))
  (math/seedrandom 5)
  (is= p-arrays (math/permutation-test v w :greater 200) "permutation-test")
  (is= (array ;xs) (tarray/slice v) "the statistics leave a view as it was")
  (math/shuffle-in-place v (math/rng 1))
  (is= (sorted xs) (sorted (tarray/slice v)) "shuffle-in-place moves a view's elements"))

(group "quantiles, ranks and the rest"
  (def ten [1 2 3 4 5 6 7 8 9 10])
  (is= @[3 5.5 9.5 1 10] (math/quantile (reverse ten) [0.25 0.5 0.9 0 1]))
  (is= 4 (math/quantile-sorted [1 2 3 4 5 6 7] 0.5) "odd count, whole index")
  (def unsorted @[9 1 8 2 7 3 6 4 5 10])
  (is= 5.5 (math/median unsorted))
  (is= @[9 1 8 2 7 3 6 4 5 10] unsorted "quantile leaves its input as it was")
  (raises |(math/quantile ten 1.5) "quantile must be between 0 and 1")
  (raises |(math/quantile [] 0.5) "quantile requires at least one data point")
  (is= [0 1 0.5 0.4 0.6] [(math/quantile-rank ten 0) (math/quantile-rank ten 11)
                           (math/quantile-rank ten 5) (math/quantile-rank ten 4.5)
                           (math/quantile-rank [1 2 2 2 3] 2)])
  (is= [0.5 9.5] (math/extent xs))
  (is= [nil nil] (math/extent []))
  (is= 1 (math/sum-compensated [1e100 1 -1e100]) "compensated where a plain sum gives 0")
  # Past 600 elements quickselect first narrows the range around k.
  (math/seedrandom 9)
  (def big (seq [_ :range [0 5000]] (math/floor (* 1000 (math/random)))))
  (each k [0 17 2500 4999]
    (def arr (array/slice big))
    (math/quickselect arr k)
    (def kth (in (sorted big) k))
    (is (and (= kth (in arr k)) (all |(<= $ kth) (array/slice arr 0 k))
             (all |(>= $ kth) (array/slice arr k)))
        (string "quickselect " k)))
  (is= 3 (math/mode [1 3 2 3 1 3]))
  (is= nil (math/mode []))
  (is= 3 (math/interquartile-range [1 2 3 4 5 6]))
  (is= 1 (math/median-absolute-deviation [1 1 2 2 4 6 9]))
  (is= 2 (math/z-score 7 3 2))
  (is (math/approx-eq 1.173314393786536 (math/root-mean-square [1 1.2 1.3]) 1e-12))
  (is (math/approx-eq 0.590128656384365 (math/sample-skewness [2 4 6 3 1]) 1e-12))
  (is= 0.5 (math/geometric-mean [4 1 (/ 1 32)]) "the root of the product")
  (is (math/approx-eq 1e300 (math/geometric-mean (array/new-filled 400 1e300)) 1e-9)
      "a product past the largest double")
  (is (math/approx-eq 1e-300 (math/geometric-mean (array/new-filled 400 1e-300)) 1e-9)
      "a product below the smallest")
  (is= 0 (math/relative-err 0 0))
  (is (math/approx-eq 100 100.00999))
  (is (not (math/approx-eq 100 100.1)))
  (raises |(math/harmonic-mean [1 0]) "xs can contain only positive numbers")
  (raises |(math/variance []) "xs cannot be empty")
  (raises |(math/sample-variance [1]) "xs must have at least two items")
  (is (math/approx-eq -3.2863353450309964 (math/t-test-2 [1 2 3 4] [3 4 5 6] 1) 1e-12)))

(group "distributions"
  (is= [0.75 0.25] (math/bernoulli-distribution 0.25))
  (is= [0.0625 0.25 0.375 0.25 0.0625] (math/binominal-distribution 4 0.5))
  (is (tuple? (math/binominal-distribution 4 0.5)))
  (def pd (math/poisson-distribution 3))
  (is (math/approx-eq 0.224041807655388 (pd 2) 1e-12))
  (is (>= (sum pd) (- 1 math/epsilon)) "Poisson probabilities reach 1 - epsilon")
  (each lambda [200 1000]
    (def big (math/poisson-distribution lambda))
    (is (and (< (- 1 math/epsilon 1e-9) (sum big) 1.000001) (all |(< 0 $ 1) (slice big lambda (+ lambda 5))))
        (string "Poisson distribution of mean " lambda)))
  (raises |(math/check-probability 1.5) "probability must be between 0 and 1")
  (is= @[0.5 0.8413 0.9772 0.999] (map math/cumulative-std-normal-probability [0 1 2 5]))
  (is (math/approx-eq 0.0228 (math/cumulative-std-normal-probability -2) 1e-12))
  (is= 310 (length math/standard-normal-table))
  # Textbook chi-squared critical values.
  (each-case [[1 0.05 3.84] [1 0.995 0] [2 0.5 1.39] [10 0.01 23.21] [30 0.9 20.6]
              [100 0.005 140.17] [5 0.975 0.83] [25 0.1 34.38] [7 0.99 1.24] [15 0.975 6.26]]
    (fn [[df p want]]
      (is= want (get-in math/chi-squared-distribution-table [df p]) (string/format "df %d p %v" df p))))
  (def r (math/permutation-test [1 2 3 4 5] [11 12 13 14 15] :lesser 500))
  (is (< r 0.05) "clearly lower means")
  (is (> (math/permutation-test [1 2 3 4 5] [1 2 3 4 5] :two-side 500) 0.5))
  (is (< (math/permutation-test [1 2 3] [21 22 23 24 25 26 27 28 29] :two-side 500) 0.05)
      "groups of unequal sizes keep their sizes")
  (raises |(math/permutation-test [1] [2] :sideways) '(* "permutation-test: the alternative must be"))
  (math/seedrandom 11)
  (def once (math/shuffle-in-place (range 20)))
  (math/seedrandom 11)
  (is= once (math/shuffle-in-place (range 20)) "math/seedrandom repeats a shuffle"))

(group "numbers"
  (is= @[1 1 120 2432902008176640000] (map math/factorial [0 1 5 20]))
  (is= [10 1 0 252 0 155117520] [(math/binominal-coeficient 5 2) (math/binominal-coeficient 5 0)
                                 (math/binominal-coeficient 5 6) (math/binominal-coeficient 10 5)
                                 (math/binominal-coeficient 5 -1) (math/binominal-coeficient 30 15)])
  (def s @[1 2 3])
  (is= @[@[1 2 3] @[2 1 3] @[3 1 2] @[1 3 2] @[2 3 1] @[3 2 1]] (math/permutations s)
       "Heap's order")
  (is= @[1 2 3] s "the input is left as it is")
  (is= @[@[1 2 3] @[2 1 3]] (math/permutations [1 2 3] 2) "the first k elements")
  (is= 24 (length (math/permutations "abcd")))
  # Carmichael numbers and strong pseudoprimes to small bases are composite.
  (each-case [[2 true] [97 true] [1 false] [0 false] [-7 false] [561 false] [2047 false]
              [3215031751 false] [2147483647 true] [1000000007 true] [(int/s64 -5) false]
              [7.5 false] [9007199254740881 true] [1e300 false]
              [(int/u64 "3825123056546413051") false]
              [(int/u64 "2305843009213693951") true]
              [(int/u64 "18446744073709551557") true]
              [(int/u64 "18446744073709551615") false]]
    (fn [[n want]] (is= want (math/prime? n) (string n))))
  (defn divisors [n] (count |(zero? (% n $)) (range 1 (inc n))))
  (is (all |(= (math/prime? $) (= 2 (divisors $))) (range 1 400)) "prime? agrees with counting divisors")
  (is= @[101 2 3 2 3] (map math/next-prime [100 1 2 -10 2.5]))
  (is= [7 :number] (let [p (math/next-prime (int/s64 5))] [p (type p)]))
  (is= (int/u64 "18446744073709551557") (math/next-prime (int/u64 "18446744073709551556")))
  (def first-primes (take 3000 (math/primes)))
  (is= (filter math/prime? (range 2 27450)) first-primes "the generator's primes")
  (each-case [[600851475143 @[71 839 1471 6857]] [2 @[2]] [360 @[2 2 2 3 3 5]]
              [9007199254740881 @[9007199254740881]]
              [(* 1000003 1000033) @[1000003 1000033]]
              [1 @[]] [0 @[]] [-12 @[]]]
    (fn [[n want]] (is= want (math/factor n) (string n))))
  (is= (map int/u64 [3 5 17 257 641 65537 6700417]) (math/factor (int/u64 "18446744073709551615"))
       "u64 factors")
  (is= (map int/s64 [2 2 3]) (math/factor (int/s64 12)) "s64 factors")
  (raises |(math/factor 1.5) "factor: expected an integer, got 1.5")
  (is= @[-1 0 1] (map math/sign [-3 0 0.5]))
  (is= 8 (math/powmod 2 3 10) "cmath's functions are math's"))

(group "matrices"
  (def a @[@[1 2] @[3 4]])
  (is= @[@[7 10] @[15 22]] (math/matmul a a))
  (is= @[@[1 3] @[2 4]] (math/trans a))
  (is= [2 3] (math/size @[@[1 2 3] @[4 5 6]]))
  (is= -2 (math/det a))
  (is= 0 (math/det @[@[1 2] @[2 4]]))
  (is= -306 (math/det @[@[6 1 1] @[4 -2 5] @[2 8 7]]) "exact for whole numbers")
  (def nine (seq [i :range [0 9]] (seq [j :range [0 9]] (if (= i j) 2 (if (= j (inc i)) 1 0)))))
  (is (math/approx-eq 512 (math/det nine) 1e-12) "nine rows by elimination")
  (is= 10 (math/perm a))
  (is= @[@[4]] (math/minor a 0 0))
  (is= @[@[1 0] @[0 1]] (math/ident 2))
  (is= @[0 0] (math/zero 2) "a vector")
  (is= @[@[0 0 0] @[0 0 0]] (math/zero 3 2) "r rows of c")
  (is= 11 (math/dot [1 2] [3 4]))
  (raises |(math/dot [1] [1 2]) "dot: lengths differ, 1 and 2")
  (raises |(math/matmul a @[@[1 2 3]]) '(* "matmul: shapes"))
  (def m (math/copy a))
  (math/add m 1)
  (is= @[@[2 3] @[4 5]] m "add mutates")
  (is= @[@[1 2] @[3 4]] a "copy is deep")
  (math/mul m a)
  (is= @[@[2 6] @[12 20]] m "mul by a matrix is element by element")
  (def wide @[@[1 2 3] @[4 5 6]])
  (is= @[@[14] @[32]] (math/mul wide @[1 2 3]) "mul by a vector is the product with a column")
  (is= @[@[1 2 3] @[4 5 6]] wide "and leaves the matrix alone")
  (math/sop wide * 2)
  (is= @[@[2 4 6] @[8 10 12]] wide "sop on a matrix that is not square")
  (is= @[@[3 4] @[1 2]] (math/flipud a))
  (is= @[@[2 1] @[4 3]] (math/fliplr a))
  (is= @[@[1 2] @[3 4] @[1 2] @[3 4]] (math/join-rows a a))
  (is= @[@[1 2 1 2] @[3 4 3 4]] (math/join-cols a a))
  (is= @[@[1 0 0 0] @[0 1 0 0] @[0 0 1 2] @[0 0 3 4]] (math/expand-m 2 a) "block diagonal")
  (is= @[@[5 6]] (math/slice-m @[@[1 2 3] @[4 5 6]] [1 2] [1 3]))
  (is= @[1 2 3 4] (math/squeeze a) "rows joined")
  (is= @[@[3 4] @[6 8]] (math/outer [1 2] [3 4]))
  (is= @[0 1 0] (math/unit-e 3 1))
  (is= @[0.6 0.8] (math/normalize-v [3 4]))
  (is (math/m-approx= @[@[100 1e-3]] @[@[100.001 1.00001e-3]]) "relative tolerance")
  (is (not (math/m-approx= @[@[1e-9]] @[@[0]])) "relative to zero")
  (is= 3 (math/get-only-el @[@[3]]))
  (defn upper? [r] (all |(< (math/abs (get-in r $)) 1e-9)
                        (seq [i :range [1 (math/rows r)] j :range [0 (min i (math/cols r))]] [i j])))
  (each b [@[@[12 -51 4] @[6 167 -68] @[-4 24 -41]]
           # A zero at the top of a column still needs its reflection.
           @[@[0 3 -5] @[-5 2 -3] @[-4 4 0]]
           @[@[1 2] @[3 4] @[5 6]]
           @[@[1 2 3] @[4 5 6]]
           @[@[7]]]
    (def {:Q q :R r} (math/qr b))
    (is (all |(< (math/abs $) 1e-9) (math/squeeze (math/mop (math/matmul q r) - b)))
        (string/format "q * r rebuilds %q" b))
    (is (math/m-approx= (math/ident (math/rows b)) (map |(map math/round $) (math/matmul (math/trans q) q)))
        (string/format "q is orthogonal for %q" b))
    (is (upper? r) (string/format "r is upper triangular for %q" b)))
  (def {:Q q1 :m^ rest} (math/qr1 @[@[3 1] @[4 2]]))
  (is (math/m-approx= @[@[-0.6 -0.8] @[-0.8 0.6]] q1) "qr1's reflection")
  (is (math/m-approx= @[@[0.4]] rest) "and what is left")
  (each c [@[@[3 2 2] @[2 3 -2]] @[@[2 0] @[0 -3]] @[@[4]]]
    (def {:U u :S s :V v} (math/svd c))
    (is (all |(< (math/abs $) 1e-8) (math/squeeze (math/mop (math/matmul (math/matmul u s) (math/trans v)) - c)))
        (string/format "u s vt rebuilds %q" c))
    (is= [(math/size u) (math/size s) (math/size v)]
         [[(math/rows c) (math/rows c)] (math/size c) [(math/cols c) (math/cols c)]]
         (string/format "shapes for %q" c)))
  (def {:S s} (math/svd @[@[3 2 2] @[2 3 -2]]))
  (is= @[5 3] (map |(math/round (math/abs (get-in s [$ $]))) [0 1]) "singular values 5 and 3"))

(done)
