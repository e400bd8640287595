(import ../helper :prefix "")
(import spork/ev-utils :as eu)
(import spork/channel)

(group "concurrent maps keep the order of the data"
  (def slow (fn [x] (ev/sleep (* 0.001 (- 5 x))) (* x x)))
  (is= @[0 1 4 9 16] (eu/pmap-full slow [0 1 2 3 4]))
  (is= @[0 1 4 9 16] (eu/pmap-limited slow [0 1 2 3 4] 2))
  (is= @[0 1 4] (eu/pmap slow [0 1 2]))
  (is= @[] (eu/pmap-limited slow [] 3))
  (is= @[1 4] (eu/pmap slow (coro (yield 1) (yield 2)) 1) "any iterable")
  (var running 0)
  (var peak 0)
  (eu/pmap-limited (fn [_] (++ running) (set peak (max peak running)) (ev/sleep 0.005) (-- running))
                   (range 10) 3)
  (is= 3 peak "at most k at once"))

(group "a failure cancels the others and is raised"
  (def finished @[])
  (raises |(eu/pcall (fn [i] (ev/sleep (* 0.01 i)) (when (= i 1) (error "boom")) (array/push finished i)) 5)
          "boom")
  (ev/sleep 0.06)
  (is= @[0] finished "the later fibers were cancelled")
  (def n (eu/nursery))
  (def cleaned @[])
  (eu/spawn-nursery n (eu/wait-cancel (array/push cleaned :cleanup)))
  (eu/spawn-nursery n (ev/sleep 0.001) (error "second"))
  (raises |(eu/join-nursery n) "second")
  (ev/sleep 0)
  (is= @[:cleanup] cleaned "wait-cancel runs its body on cancellation"))

(group "pdag runs children first"
  (def order @[])
  (def res (eu/pdag (fn [node] (array/push order node) (string node))
                    @{:app [:lib :util] :lib [:util] :util [] :doc []} 2))
  (is= @{:app "app" :lib "lib" :util "util" :doc "doc"} res)
  (is (< (index-of :util order) (index-of :lib order) (index-of :app order)) (string/format "%q" order))
  (raises |(eu/pdag identity @{:a [:b] :b [:a]}) "pdag: the graph has a cycle"))

# A thread's function travels to the thread marshalled: it is made where no
# live stack frame is captured.
(defn appender [path]
  (fn [i]
    (def f (file/open path :a))
    (file/write f "x")
    (file/close f)
    (when (< (length (slurp path)) 3) (error "again"))))

(group "multithread-service restarts a failing thread"
  (def path (string "/tmp/talvo-mts-" (os/getpid)))
  (spit path "")
  (def err @"")
  (with-dyns [:err err]
    (eu/multithread-service (appender path) 1))
  (is= "xxx" (string (slurp path)))
  (is (string/find "failed: again" err))
  (os/rm path))

(group "channel/from-each"
  (def ch (channel/from-each [1 2 3]))
  (is= [1 2 3 nil] [(ev/take ch) (ev/take ch) (ev/take ch) (ev/take ch)])
  (var made 0)
  (def gen (coro (forever (++ made) (yield made))))
  (def ch2 (channel/from-each gen))
  (is= 1 (ev/take ch2))
  (ev/chan-close ch2)
  (ev/sleep 0.01)
  (def seen made)
  (ev/sleep 0.01)
  (is (and (<= seen 3) (= seen made)) "closing stops the feeding"))

(done)
