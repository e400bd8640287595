# spork/randgen: random values and random choices of code paths.
#
# Every function draws from the RNG in the dynamic binding *rng*. When none is
# set, one is seeded from the system's random source on first use (never at
# build time, which would make every run repeat the same numbers).

(defdyn *rng* "The math/rng that spork/randgen draws from. Set it with `set-seed`.")

(defn- rng []
  (or (dyn *rng*)
      (let [r (math/rng (os/cryptorand 16))]
        (setdyn *rng* r)
        r)))

(defn set-seed
  ``Make *rng* a new RNG seeded with `seed` (a number or bytes), so that the values
  that follow repeat for the same seed.``
  [seed]
  (setdyn *rng* (math/rng seed)))

(defn rand-uniform
  ``A random number, uniform in [0, 1).``
  []
  (math/rng-uniform (rng)))

(defn rand-int
  ``A random integer, uniform in [lo, hi).``
  [lo hi]
  (assert (< lo hi) "rand-int: lo must be less than hi")
  (+ lo (math/rng-int (rng) (- hi lo))))

(defn rand-gaussian
  ``A random number from the normal distribution with mean `mean` (default 0) and
  standard deviation `sd` (default 1).``
  [&opt mean sd]
  (default mean 0)
  (default sd 1)
  # Box-Muller; 1 - u keeps the logarithm away from 0.
  (def u (- 1 (rand-uniform)))
  (def v (rand-uniform))
  (+ mean (* sd (math/sqrt (* -2 (math/log u))) (math/cos (* 2 math/pi v)))))

(defn sample-n
  ``An array of the results of calling `f` with no arguments `n` times.``
  [f n]
  (seq [_ :range [0 n]] (f)))

(defn rand-index
  ``A random index of the indexed collection `xs`, which must not be empty.``
  [xs]
  (rand-int 0 (length xs)))

(defn rand-value
  ``A random element of the indexed collection `xs`, which must not be empty.``
  [xs]
  (in xs (rand-index xs)))

(defn weights-to-cdf
  ``The cumulative distribution of the non-negative weights `ws`: an array whose
  element i is the sum of the first i + 1 weights over the sum of all, so the last
  is 1.``
  [ws]
  (def total (sum ws))
  (assert (> total 0) "weights-to-cdf: the weights must sum to more than 0")
  (var acc 0)
  (def out (seq [w :in ws] (+= acc w) (/ acc total)))
  (put out (dec (length out)) 1)
  out)

(defn rand-cdf
  ``A random index drawn from the cumulative distribution `cdf` (as made by
  `weights-to-cdf`): index i comes with probability cdf[i] - cdf[i-1].``
  [cdf]
  (def u (rand-uniform))
  (var lo 0)
  (var hi (dec (length cdf)))
  (while (< lo hi)
    (def mid (div (+ lo hi) 2))
    (if (< u (in cdf mid)) (set hi mid) (set lo (inc mid))))
  lo)

(defn rand-weights
  ``A random index, each index i coming with probability proportional to weight
  ws[i].``
  [ws]
  (rand-cdf (weights-to-cdf ws)))

(defn- paths [index bodies]
  (def branches @[])
  (eachp [i body] bodies (array/push branches i body))
  ~(case ,index ,;branches))

(defmacro rand-path
  ``Evaluate one of `bodies`, chosen at random with equal chances, and return its
  value.``
  [& bodies]
  (paths ~(,rand-int 0 ,(length bodies)) bodies))

(defmacro rand-cdf-path
  ``Evaluate one of `bodies`, chosen by `rand-cdf` over `cdf`, and return its value.``
  [cdf & bodies]
  (paths ~(,rand-cdf ,cdf) bodies))

(defmacro rand-weights-path
  ``Evaluate one of `bodies`, chosen by `rand-weights` over the weights `ws`, and
  return its value.``
  [ws & bodies]
  (paths ~(,rand-weights ,ws) bodies))
