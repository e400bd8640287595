# spork/ev-utils: helpers for structured concurrency on the event loop. A nursery
# groups fibers so that one failure cancels the others and surfaces in the joiner.

(defmacro wait-cancel
  ``Sleeps until the current fiber is cancelled, then runs body and lets the
  cancellation go on.``
  [& body]
  ~(defer (do ,;body) (ev/sleep math/inf)))

(defn nursery
  ``Makes a nursery: a group of fibers that share one supervisor channel. Start
  fibers in it with go-nursery or spawn-nursery and wait for all with
  join-nursery.``
  []
  @{:supervisor (ev/chan) :fibers @{}})

(defn go-nursery
  ``Starts (f value) on the event loop as a fiber of the nursery. Returns the
  fiber.``
  [nurse f &opt value]
  (def fib (ev/go f value (nurse :supervisor)))
  (put (nurse :fibers) fib true)
  fib)

(defmacro spawn-nursery
  ``Runs body in a new fiber of the nursery. Returns the fiber.``
  [nurse & body]
  ~(,go-nursery ,nurse (fn :spawn-nursery [&] ,;body)))

(defn join-nursery
  ``Waits until every fiber of the nursery has finished. When one of them raises
  an error, the others are cancelled and the error is raised again here.``
  [nurse]
  (def fibers (nurse :fibers))
  (def chan (nurse :supervisor))
  (while (next fibers)
    (def [sig fib] (ev/take chan))
    (when (get fibers fib)
      (put fibers fib nil)
      (unless (= sig :ok)
        (each other (keys fibers)
          (ev/cancel other "sibling fiber failed")
          (put fibers other nil))
        (propagate (fiber/last-value fib) fib)))))

(defn pcall
  ``Runs (f i) for every i from 0 to n - 1, all at once, and waits for them.
  An error in one cancels the others and is raised again. Returns nil.``
  [f n]
  (def nurse (nursery))
  (for i 0 n
    (go-nursery nurse f i))
  (join-nursery nurse)
  nil)

(defn- as-items
  "The elements of data (any iterable, fibers included) as an indexed value."
  [data]
  (if (indexed? data) data (seq [x :in data] x)))

(defn pmap-full
  ``Maps f over data with one fiber per element, all at once. Fails fast: the
  first error cancels the rest and is raised again. Returns an array of the
  results in the order of data.``
  [f data]
  (def items (as-items data))
  (def results (array/new-filled (length items)))
  (pcall (fn [i] (put results i (f (in items i)))) (length items))
  results)

(defn pmap-limited
  ``Maps f over data like pmap-full, with at most n-workers calls running at
  once. Returns an array of the results in the order of data.``
  [f data n-workers]
  (def items (as-items data))
  (def n (length items))
  (def results (array/new-filled n))
  (var next-index 0)
  (defn worker [_]
    (while (< next-index n)
      (def i next-index)
      (++ next-index)
      (put results i (f (in items i)))))
  (pcall worker (max 1 (min n-workers n)))
  results)

(defn pmap
  ``Maps f over data concurrently: pmap-limited when n-workers is given,
  pmap-full otherwise. Returns an array of the results.``
  [f data &opt n-workers]
  (if n-workers
    (pmap-limited f data n-workers)
    (pmap-full f data)))

(defn pdag
  ``Calls f on every node of a dependency graph, a table from node to an array of
  the nodes it depends on (its children). A node runs only after all of its
  children have finished; independent nodes run concurrently, at most
  n-workers at once when given. Returns a table from node to (f node).``
  [f dag &opt n-workers]
  (def waiting @{})
  (def parents @{})
  (eachp [node children] dag
    (put waiting node (get waiting node 0))
    (each child children
      (unless (get waiting child) (put waiting child 0))
      (put waiting node (inc (get waiting node)))
      (put parents child (array/push (get parents child @[]) node))))
  # A cycle would leave its nodes waiting forever: refuse it up front.
  (let [left (table ;(kvs waiting)) queue (filter |(zero? (in left $)) (keys left))]
    (var seen 0)
    (while (def node (array/pop queue))
      (++ seen)
      (each p (get parents node [])
        (put left p (dec (in left p)))
        (when (zero? (in left p)) (array/push queue p))))
    (unless (= seen (length waiting))
      (error "pdag: the graph has a cycle")))
  (def ready (ev/chan (+ 1 (length waiting))))
  (def total (length waiting))
  (def results @{})
  (var done 0)
  (eachp [node count] waiting
    (when (zero? count) (ev/give ready node)))
  (when (> total 0)
    (defn worker [_]
      (while (< done total)
        (def node (ev/take ready))
        (if (= node ready)
          (break)
          (do
            (put results node (f node))
            (++ done)
            (each p (get parents node [])
              (def left (dec (in waiting p)))
              (put waiting p left)
              (when (zero? left) (ev/give ready p)))
            (when (= done total)
              # Wake the idle workers so that they can stop.
              (for _ 0 total (ev/give ready ready)))))))
    (def workers (if n-workers (max 1 (min n-workers total)) total))
    (pcall worker workers))
  results)

(defn- thread-body
  # Made in a function of its own that has returned, so that the closure holds
  # no live stack frame: the thread gets it marshalled.
  [main i reply]
  (fn [_]
    (def [ok err] (protect (main i)))
    (ev/give reply [ok (cond ok nil (bytes? err) (string err) (string/format "%.40q" err))])))

(defn- run-in-thread
  "Runs (main i) on a new thread and waits for it. Returns [ok error]."
  [main i]
  (def reply (ev/thread-chan 1))
  (ev/thread (thread-body main i reply) nil)
  (ev/take reply))

(defn multithread-service
  ``Runs (main i) on n operating-system threads, i from 0 to n - 1, and waits
  for them. A thread whose main raises an error is reported on stderr and
  started again; one that returns normally is done.``
  [main n]
  (pcall
    (fn [i]
      (forever
        (def [ok err] (run-in-thread main i))
        (if ok (break))
        (eprint "thread " i " failed: " err)))
    n)
  nil)
