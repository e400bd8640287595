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
     [{:a 1} [1] @[{:a 1} [1] nil]]
     [@[1 {:k "v"}] [1 {:k "v"}] @[nil nil @[1 {:k "v"}]]]]
    (fn [[a b want]] (is= want (data/diff a b) (string/format "%q %q" a b)))))

(done)
