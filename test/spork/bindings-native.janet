# The public bindings of spork's native modules and of math, cron, date and
# randgen: the names scripts written for spork use, each with a docstring that
# starts with its usage line.
(import ../helper :prefix "")

(def expected
  {"spork/base64" '[encode decode]
   "spork/cmath" '[jacobi invmod mulmod powmod]
   "spork/crc" '[make-variant named-variant]
   "spork/utf8" '[decode-rune encode-rune prefix->width]
   # extract-all is ours: extraction below a directory with every name checked.
   "spork/zip" '[compress decompress read-file read-bytes reader-count reader-close
                 get-filename locate-file stat file-directory? file-supported?
                 file-encrypted? extract extract-all write-file write-buffer add-file
                 add-bytes writer-finalize writer-close version]
   "spork/cron" '[parse-cron check next-timestamp]
   "spork/date" '[date? assert-date utc-now local-now compare-dates lt gt from-string
                  to-string leap-year? add sub diff between?]
   "spork/randgen" '[*rng* set-seed rand-uniform rand-int rand-gaussian sample-n
                     rand-index rand-value weights-to-cdf rand-cdf rand-weights
                     rand-path rand-cdf-path rand-weights-path]
   "spork/math" '[jacobi invmod mulmod powmod
                  extent sum-compensated swap quickselect quantile-sorted quantile
                  quantile-rank-sorted quantile-rank add-to-mean mode median
                  relative-err epsilon approx-eq harmonic-mean geometric-mean
                  root-mean-square sample-skewness sum-nth-power-deviations variance
                  sample-variance standard-deviation sample-standard-deviation
                  median-absolute-deviation interquartile-range z-score
                  sample-covariance sample-correlation linear-regression
                  linear-regression-line check-probability bernoulli-distribution
                  binominal-distribution poisson-distribution standard-normal-table
                  t-test t-test-2 shuffle-in-place permutation-test
                  chi-squared-distribution-table cumulative-std-normal-probability
                  factorial binominal-coeficient permutations prime? next-prime primes
                  factor sign get-only-el rows cols size zero scalar ident trans
                  row->col sop mop add dot dot-fast matmul mul minor det perm scale
                  subtract copy outer unit-e normalize-v join-rows join-cols squeeze
                  flipud fliplr expand-m slice-m qr1 qr svd m-approx=]})

(eachp [name want] expected
  (group name
    (def env (require name))
    (def public (sort (seq [[k b] :pairs env :when (and (symbol? k) (not (get b :private)))] k)))
    (is= (sort (array ;want)) public "public names")
    (each k public
      (def text (get-in env [k :doc]))
      # Natives name their module in the usage line: "(base64/encode s)", and so do
      # the cmath functions that math re-exports.
      (def usage ~(* "(" (? (* (some (if-not (set " /()") 1)) "/")) ,(string k)
                     (+ " " (> 0 ")")) (thru ")\n\n") 1))
      (unless (index-of k '[*rng* epsilon standard-normal-table chi-squared-distribution-table])
        (is (and (string? text) (peg/match usage text))
            (string k " has a usage line, an empty line and text"))))))

(group "math's cmath functions are cmath's own"
  (def math (require "spork/math"))
  (def cmath (require "spork/cmath"))
  (each k '[jacobi invmod mulmod powmod]
    (is (= (get-in cmath [k :value]) (get-in math [k :value])) (string k))))

(done)
