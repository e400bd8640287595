(import ../helper :prefix "")
(import spork/data)

(group "diff"
  (each-case
    [[1 1 @[nil nil 1]]
     [1 2 @[1 2 nil]]
     [{:a 1 :b 2} {:a 1 :c 3} @[@{:b 2} @{:c 3} @{:a 1}]]
     [{:a {:x 1 :y 2}} {:a {:x 1 :y 3}} @[@{:a @{:y 2}} @{:a @{:y 3}} @{:a @{:x 1}}]]
     [[1 2 3] [1 5] @[@[nil 2 3] @[nil 5] @[1]]]
     [[1 2] [1 2 3] @[nil @[nil nil 3] @[1 2]]]
     [[1 2 3] [9 2] @[@[1 nil 3] @[9] @[nil 2]]]
     [{:a 1} [1] @[{:a 1} [1] nil]]
     # A value under a key only one side has comes back as it is.
     [{:a [1 {:b 2}]} {} @[@{:a [1 {:b 2}]} nil nil]]
     # Equal values come back as arrays and tables, all the way down.
     [[1 2 3] [1 2 3] @[nil nil @[1 2 3]]]
     [@[1 {:k "v"}] [1 {:k "v"}] @[nil nil @[1 @{:k "v"}]]]
     [{:a [1 [2]] :b {:c 3}} @{:a @[1 @[2]] :b {:c 3}} @[nil nil @{:a @[1 @[2]] :b @{:c 3}}]]
     [{:k [1 2 {:x 1}]} {:k [1 2 {:x 2}]}
      @[@{:k @[nil nil @{:x 1}]} @{:k @[nil nil @{:x 2}]} @{:k @[1 2]}]]]
    (fn [[a b want]] (is= want (data/diff a b) (string/format "%q %q" a b))))
  (def a @[1 @{:x @[2]}])
  (def both (get (data/diff a (array ;a)) 2))
  (put-in both [1 :x 0] :changed)
  (is= @[1 @{:x @[2]}] a "the parts are copies, not the inputs"))

(done)
