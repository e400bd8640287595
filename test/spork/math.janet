# spork/math: statistics against Python's statistics module, number theory on
# known primes and pseudoprimes, and matrix decompositions that must rebuild
# their input.
(import ../helper :prefix "")
(import spork/math)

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
        s.correlation(xs, ys), lr.slope, lr.intercept, s.mode(xs), s.fmean(xs)]
print('[' + ' '.join(repr(float(v)) for v in vals) + ']')
```))
  (def line (math/linear-regression-line (math/linear-regression (map tuple xs ys))))
  (def ours [(math/median xs) (math/median (slice xs 0 10)) (math/variance xs)
             (math/sample-variance xs) (math/standard-deviation xs)
             (math/sample-standard-deviation xs) (math/harmonic-mean xs)
             (math/geometric-mean xs) (math/sample-covariance xs ys)
             (math/sample-correlation xs ys) ((math/linear-regression (map tuple xs ys)) :m)
             (line 0) (math/mode xs) (math/add-to-mean (/ (sum (slice xs 0 10)) 10) 10 (last xs))])
  (is= (length theirs) (length ours))
  (for i 0 (length ours)
    (is (math/approx-eq (in ours i) (in theirs i) 1e-12)
        (string/format "value %d: ours %v, Python's %v" i (in ours i) (in theirs i)))))

(group "quantiles, ranks and the rest"
  (def ten [1 2 3 4 5 6 7 8 9 10])
  (is= @[3 5.5 9.5 1 10] (math/quantile (reverse ten) [0.25 0.5 0.9 0 1]))
  (is= 4 (math/quantile-sorted [1 2 3 4 5 6 7] 0.5) "odd count, whole index")
  (raises |(math/quantile ten 1.5) "quantile: p must be between 0 and 1, got 1.5")
  (is= [0 1 0.5 0.4 0.6] [(math/quantile-rank ten 0) (math/quantile-rank ten 11)
                           (math/quantile-rank ten 5) (math/quantile-rank ten 4.5)
                           (math/quantile-rank [1 2 2 2 3] 2)])
  (is= [0.5 9.5] (math/extent xs))
  (is= 1 (math/sum-compensated [1e100 1 -1e100]) "compensated where a plain sum gives 0")
  (def arr @[9 1 8 2 7 3 6 4 5])
  (math/quickselect arr 4)
  (is= 5 (in arr 4) "quickselect puts the median in place")
  (is (all |(<= $ 5) (array/slice arr 0 4)))
  (is (all |(>= $ 5) (array/slice arr 5)))
  (is= 3 (math/interquartile-range [1 2 3 4 5 6]))
  (is= 1 (math/median-absolute-deviation [1 1 2 2 4 6 9]))
  (is= 2 (math/z-score 7 3 2))
  (is (math/approx-eq 1.173314393786536 (math/root-mean-square [1 1.2 1.3]) 1e-12))
  (is (math/approx-eq 0.590128656384365 (math/sample-skewness [2 4 6 3 1]) 1e-12))
  (is= 0 (math/relative-err 0 0))
  (is (math/approx-eq 100 100.00999))
  (is (not (math/approx-eq 100 100.1)))
  (raises |(math/harmonic-mean [1 0]) "harmonic-mean: values must be positive, got 0")
  (raises |(math/sample-variance [1]) "sample-variance: needs at least two values")
  (is (math/approx-eq 2.088931871468374 (math/t-test [1 2 3 4 5 6 7 8 9 10] 3.5) 1e-12))
  (is (math/approx-eq -3.2863353450309964 (math/t-test-2 [1 2 3 4] [3 4 5 6] 1) 1e-12)))

(group "distributions"
  (is= @[0.75 0.25] (math/bernoulli-distribution 0.25))
  (is= @[0.0625 0.25 0.375 0.25 0.0625] (math/binominal-distribution 4 0.5))
  (def pd (math/poisson-distribution 3))
  (is (math/approx-eq 0.224041807655388 (pd 2) 1e-12))
  (is (>= (sum pd) (- 1 math/epsilon)) "Poisson probabilities reach 1 - epsilon")
  (raises |(math/check-probability 1.5) "probability must be between 0 and 1, got 1.5")
  (is= @[0.5 0.8413 0.9772 0.0228 0.999]
       (map math/cumulative-std-normal-probability [0 1 2 -2 5]))
  (is= 310 (length math/standard-normal-table))
  # Textbook chi-squared critical values.
  (each-case [[1 0.05 3.84] [1 0.995 0] [2 0.5 1.39] [10 0.01 23.21] [30 0.9 20.6]
              [100 0.005 140.17] [5 0.975 0.83]]
    (fn [[df p want]]
      (is= want (get-in math/chi-squared-distribution-table [df p]) (string/format "df %d p %v" df p))))
  (def r (math/permutation-test [1 2 3 4 5] [11 12 13 14 15] :lesser 500))
  (is (< r 0.05) "clearly lower means")
  (is (> (math/permutation-test [1 2 3 4 5] [1 2 3 4 5] :two-side 500) 0.5))
  (raises |(math/permutation-test [1] [2] :sideways) '(* "permutation-test: alt must be")))

(group "numbers"
  (is= @[1 1 120 2432902008176640000] (map math/factorial [0 1 5 20]))
  (is= [10 1 0 252] [(math/binominal-coeficient 5 2) (math/binominal-coeficient 5 0)
                     (math/binominal-coeficient 5 6) (math/binominal-coeficient 10 5)])
  (is= @[@[1 2] @[1 3] @[2 1] @[2 3] @[3 1] @[3 2]] (math/permutations [1 2 3] 2))
  (is= 24 (length (math/permutations "abcd")))
  # Carmichael numbers and strong pseudoprimes to small bases are composite.
  (each-case [[2 true] [97 true] [1 false] [0 false] [-7 false] [561 false] [2047 false]
              [3215031751 false] [2147483647 true] [1000000007 true] [(int/s64 -5) false]
              [(int/u64 "3825123056546413051") false]
              [(int/u64 "2305843009213693951") true]
              [(int/u64 "18446744073709551557") true]
              [(int/u64 "18446744073709551615") false]]
    (fn [[n want]] (is= want (math/prime? n) (string n))))
  (is= @[101 2 3] (map math/next-prime [100 1 2]))
  (is= @[2 3 5 7 11 13 17 19 23 29] (take 10 (math/primes)))
  (each-case [[600851475143 @[71 839 1471 6857]] [2 @[2]] [360 @[2 2 2 3 3 5]]
              [9007199254740881 @[9007199254740881]]
              [(* 1000003 1000033) @[1000003 1000033]]]
    (fn [[n want]] (is= want (math/factor n) (string n))))
  (def big (math/factor (int/u64 "18446744073709551615")))
  (is= (map int/u64 [3 5 17 257 641 65537 6700417]) big "u64 factors")
  (raises |(math/factor 1) "factor: expected an integer of at least 2, got 1")
  (is= @[-1 0 1] (map math/sign [-3 0 0.5]))
  (is= 8 (math/powmod 2 3 10) "cmath's functions are math's"))

(group "matrices"
  (def a @[@[1 2] @[3 4]])
  (is= @[@[7 10] @[15 22]] (math/matmul a a))
  (is= @[@[1 3] @[2 4]] (math/trans a))
  (is= [2 3] (math/size @[@[1 2 3] @[4 5 6]]))
  (is= -2 (math/det a))
  (is= 0 (math/det @[@[1 2] @[2 4]]))
  (is (math/approx-eq -306 (math/det @[@[6 1 1] @[4 -2 5] @[2 8 7]]) 1e-12))
  (is= 10 (math/perm a))
  (is= @[@[4]] (math/minor a 0 0))
  (is= @[@[1 0] @[0 1]] (math/ident 2))
  (is= @[@[0 0 0] @[0 0 0]] (math/zero 3 2))
  (is= 11 (math/dot [1 2] [3 4]))
  (raises |(math/dot [1] [1 2]) "dot: lengths differ, 1 and 2")
  (raises |(math/matmul a @[@[1 2 3]]) '(* "matmul: shapes"))
  (def m (math/copy a))
  (math/add m 1)
  (is= @[@[2 3] @[4 5]] m "add mutates")
  (is= @[@[1 2] @[3 4]] a "copy is deep")
  (math/mul m a)
  (is= @[@[2 6] @[12 20]] m "mul is element by element")
  (is= @[@[3 4] @[1 2]] (math/flipud a))
  (is= @[@[2 1] @[4 3]] (math/fliplr a))
  (is= @[@[1 2] @[3 4] @[1 2] @[3 4]] (math/join-rows a a))
  (is= @[@[1 2 1 2] @[3 4 3 4]] (math/join-cols a a))
  (is= @[@[1 0 0] @[0 1 2] @[0 3 4]] (math/expand-m 3 a))
  (is= @[@[5 6]] (math/slice-m @[@[1 2 3] @[4 5 6]] [1 2] [1 3]))
  (is= [@[1 2] @[1 2] 5] [(math/squeeze @[@[1 2]]) (math/squeeze @[@[1] @[2]]) (math/squeeze @[@[5]])])
  (is= @[@[3 4] @[6 8]] (math/outer [1 2] [3 4]))
  (is= @[0 1 0] (math/unit-e 3 1))
  (is (math/m-approx= @[@[0.6 0.8]] @[(math/normalize-v [3 4])]))
  (is= 3 (math/get-only-el @[@[3]]))
  (def b @[@[12 -51 4] @[6 167 -68] @[-4 24 -41]])
  (def [q r] (math/qr b))
  (is (math/m-approx= b (math/matmul q r)) "q * r rebuilds the matrix")
  (is (math/m-approx= (math/ident 3) (math/matmul (math/trans q) q)) "q is orthogonal")
  (is (all |(< (math/abs (get-in r $)) 1e-9) [[1 0] [2 0] [2 1]]) "r is upper triangular")
  (def c @[@[3 2 2] @[2 3 -2]])
  (def [u s v] (math/svd c))
  (is (math/m-approx= c (math/matmul (math/matmul u s) (math/trans v)) 1e-8) "u s vt rebuilds it")
  (is (math/m-approx= @[@[5 0 0] @[0 3 0]] (map |(map math/abs $) s) 1e-8) "singular values 5 and 3"))

(done)
