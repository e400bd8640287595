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
  ``(rand-int start end)

  A random integer in [start, end): start plus the whole part of
  (end - start) times a uniform draw.``
  [start end]
  (+ start (math/floor (* (- end start) (rand-uniform)))))

(defn rand-gaussian
  ``(rand-gaussian &opt mean sd)

  A random number from the normal distribution with mean `mean` (default 0) and
  standard deviation `sd` (default 1), from two uniform draws.``
  [&opt mean sd]
  (default mean 0)
  (default sd 1)
  # Box-Muller: the first draw gives the angle, the second the radius. A
  # second draw of exactly 0 would make the radius infinite, so it is drawn
  # again.
  (def angle (* 2 math/pi (rand-uniform)))
  (var r (rand-uniform))
  (while (zero? r) (set r (rand-uniform)))
  (+ mean (* sd (math/sqrt (* -2 (math/log r))) (math/sin angle))))

(defn sample-n
  ``An array of the results of calling `f` with no arguments `n` times.``
  [f n]
  (seq [_ :range [0 n]] (f)))

(defn rand-index
  ``(rand-index xs)

  A random index of the indexed collection `xs` (0 when it is empty).``
  [xs]
  (rand-int 0 (length xs)))

(defn rand-value
  ``(rand-value xs)

  A random element of the indexed collection `xs` (nil when it is empty).``
  [xs]
  (get xs (rand-index xs)))

(defn weights-to-cdf
  ``The cumulative distribution of the non-negative weights `ws`: an array whose
  element i is the sum of the first i + 1 weights over the sum of all, so the last
  is 1.``
  [ws]
  (def total (sum ws))
  (assert (> total 0) "weights-to-cdf: the weights must sum to more than 0")
  (def scale (/ total))
  (var acc 0)
  (def out (seq [w :in ws] (+= acc w) (* acc scale)))
  # Rounding can leave the last sum a hair under 1, and a draw above it would
  # pick no index at all.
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
