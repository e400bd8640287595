# spork/generators: lazy sequences as coroutine fibers. Every function takes
# any iterable (arrays, tuples, tables, strings, fibers) and returns a fiber
# that yields the items one at a time, except to-array and run, which consume.

(defn from-iterable
  "Returns a fiber that yields every item of the iterable it."
  [it]
  (coro (each x it (yield x))))

(defn range
  "Returns a fiber that yields the numbers from from up to, not including, to, by step (default 1)."
  [from to &opt step]
  (default step 1)
  (assert (not= step 0) "step must not be zero")
  (coro
    (var i from)
    (if (> step 0)
      (while (< i to) (yield i) (+= i step))
      (while (> i to) (yield i) (+= i step)))))

(defn to-array
  "Collects every item of it into a new array."
  [it]
  (def out @[])
  (each x it (array/push out x))
  out)

(defn run
  "Consumes every item of it, for the side effects. Returns nil."
  [it]
  (each _ it nil)
  nil)

(defn concat
  "Returns a fiber that yields the items of each iterable in turn."
  [& its]
  (coro (each it its (each x it (yield x)))))

(defn- step-all
  "Advances every iterator of the states; returns the items, or nil once one is exhausted."
  [states]
  (var ok true)
  (def items @[])
  (each st states
    (when ok
      (def [it k] st)
      (def nk (next it k))
      (if (nil? nk)
        (set ok false)
        (do
          (put st 1 nk)
          (array/push items (in it nk))))))
  (when ok items))

(defn- zip-fiber
  "A fiber that yields (f ;items) for the items taken together from its, stopping at the shortest."
  [f its emit]
  (coro
    (def states (map (fn [it] @[it nil]) its))
    (while (def items (step-all states))
      (emit (f ;items)))))

(defn map
  "Returns a fiber that yields (f x ...) over the items of the iterables taken together, stopping at the shortest."
  [f it & its]
  (zip-fiber f [it ;its] yield))

(defn mapcat
  "Returns a fiber that yields every item of (f x ...) over the items of the iterables taken together."
  [f it & its]
  (zip-fiber f [it ;its] (fn [xs] (each x xs (yield x)))))

(defn keep
  "Returns a fiber that yields the truthy results of (f x ...) over the items of the iterables taken together."
  [pred it & its]
  (zip-fiber pred [it ;its] (fn [v] (when v (yield v)))))

(defn filter
  "Returns a fiber that yields the items of it for which pred is truthy."
  [pred it]
  (coro (each x it (when (pred x) (yield x)))))

(defn take
  "Returns a fiber that yields the first n items of it."
  [n it]
  (coro
    (var left n)
    (when (> left 0)
      (each x it
        (yield x)
        (-- left)
        (when (<= left 0) (break))))))

(defn take-while
  "Returns a fiber that yields the items of it while pred is truthy."
  [pred it]
  (coro (each x it (if (pred x) (yield x) (break)))))

(defn take-until
  "Returns a fiber that yields the items of it until pred is truthy."
  [pred it]
  (coro (each x it (if (pred x) (break) (yield x)))))

(defn drop
  "Returns a fiber that yields the items of it after the first n."
  [n it]
  (coro
    (var left n)
    (each x it
      (if (> left 0) (-- left) (yield x)))))

(defn drop-while
  "Returns a fiber that yields the items of it from the first for which pred is falsey."
  [pred it]
  (coro
    (var dropping true)
    (each x it
      (when (and dropping (not (pred x))) (set dropping false))
      (unless dropping (yield x)))))

(defn drop-until
  "Returns a fiber that yields the items of it from the first for which pred is truthy."
  [pred it]
  (coro
    (var dropping true)
    (each x it
      (when (and dropping (pred x)) (set dropping false))
      (unless dropping (yield x)))))

(defn cycle
  "Returns a fiber that yields the items of it again and again, endlessly. it must not be a fiber, which can be walked only once."
  [it]
  (assert (not (fiber? it)) "cycle cannot repeat a fiber")
  (coro
    (unless (empty? it)
      (forever (each x it (yield x))))))

(defn interleave
  "Returns a fiber that yields one item of each iterable in turn, stopping at the shortest."
  [it & its]
  (zip-fiber tuple [it ;its] (fn [xs] (each x xs (yield x)))))

(defn interpose
  "Returns a fiber that yields the items of it with sep between each two."
  [sep it]
  (coro
    (var first? true)
    (each x it
      (if first? (set first? false) (yield sep))
      (yield x))))

(defn partition
  "Returns a fiber that yields arrays of n consecutive items of it; the last may be shorter."
  [n it]
  (assert (and (int? n) (> n 0)) "partition size must be a positive integer")
  (coro
    (var chunk @[])
    (each x it
      (array/push chunk x)
      (when (= n (length chunk))
        (yield chunk)
        (set chunk @[])))
    (unless (empty? chunk) (yield chunk))))

(defn partition-by
  "Returns a fiber that yields arrays of consecutive items of it, starting a new array whenever (f x) changes."
  [f it]
  (coro
    (var chunk @[])
    (var key nil)
    (each x it
      (def k (f x))
      (when (and (not (empty? chunk)) (not= k key))
        (yield chunk)
        (set chunk @[]))
      (set key k)
      (array/push chunk x))
    (unless (empty? chunk) (yield chunk))))
