(import ../helper :prefix "")
(import spork/generators :as g)

(defn nums [] (g/range 0 5))

(group "generators over arrays, strings and fibers"
  (each-case
    [[(g/range 0 5) @[0 1 2 3 4]]
     [(g/range 5 0 -2) @[5 3 1]]
     [(g/from-iterable "ab") @[97 98]]
     [(g/concat [1] (nums) []) @[1 0 1 2 3 4]]
     [(g/map + (nums) [10 20]) @[10 21]]
     [(g/map inc {:a 1}) @[2]]
     [(g/mapcat (fn [x] [x x]) [1 2]) @[1 1 2 2]]
     [(g/filter odd? (nums)) @[1 3]]
     [(g/keep |(when (odd? $) (* $ 10)) (nums)) @[10 30]]
     [(g/take 2 (nums)) @[0 1]]
     [(g/take 0 (nums)) @[]]
     [(g/take 3 (g/cycle [1 2])) @[1 2 1]]
     [(g/take-while |(< $ 2) (nums)) @[0 1]]
     [(g/take-until |(= $ 3) (nums)) @[0 1 2]]
     [(g/drop 3 (nums)) @[3 4]]
     [(g/drop-while |(< $ 3) [0 1 5 1]) @[5 1]]
     [(g/drop-until |(= $ 1) [0 1 5 1]) @[1 5 1]]
     [(g/interleave [1 2 3] (g/range 10 12)) @[1 10 2 11]]
     [(g/interpose 0 [1 2 3]) @[1 0 2 0 3]]
     [(g/partition 2 (nums)) @[@[0 1] @[2 3] @[4]]]
     [(g/partition-by odd? [1 3 2 4 5]) @[@[1 3] @[2 4] @[5]]]
     [(g/cycle []) @[]]]
    (fn [[gen want]]
      (is (fiber? gen))
      (is= want (g/to-array gen)))))

(group "laziness"
  (var pulled 0)
  (def endless (coro (forever (++ pulled) (yield pulled))))
  (is= @[2 3 4] (g/to-array (g/take 3 (g/map inc endless))))
  (is= 3 pulled "no item beyond what was taken")
  (var seen 0)
  (g/run (g/map (fn [x] (++ seen)) [1 2 3]))
  (is= 3 seen)
  (raises |(g/cycle (nums)))
  (raises |(g/partition 0 [1])))

(done)
