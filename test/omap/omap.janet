(import ../helper :prefix "")
(import omap)

(defn ks [m] (keys m))

(group "building"
  (is= 0 (length (omap/new)) "empty")
  (raises |(omap/new :a) "expected an even number of arguments")
  (is= [[:b 3] [:a 2]] (tuple ;(omap/pairs (omap/new :b 1 :a 2 :b 3))) "first place, last value")
  (is= @[:b] (ks (omap/new :a nil :b 1)) "a nil value leaves the key out")
  (is= 0 (length (omap/from-pairs [])) "from no pairs")
  (is= @[:b :a] (ks (omap/from-pairs @[[:b 1] @[:a 2]])) "arrays and tuples as pairs")
  (each-case [[:b] @[:a 1 2] :a [] {:a 1}]
    (fn [bad]
      (raises |(omap/from-pairs [[:a 1] bad])
              (string/format "expected a [key value] pair, got %v" bad))))
  (raises |(omap/from-pairs {:a 1}) ~(* "bad slot #0, expected array or tuple"))
  (each-case [[nil] [math/nan] [nil nil] [math/nan nil]]
    (fn [[k v]]
      (raises |(omap/new k v) "omap: a key cannot be nil or nan")
      (raises |(omap/from-pairs [[k v]]) "omap: a key cannot be nil or nan")
      (raises |(put (omap/new) k v) "omap: a key cannot be nil or nan")))
  (is (nan? ((omap/new :x math/nan) :x)) "a NaN value is kept"))

(group "reading and writing through Janet's functions"
  (def m (omap/new :b 1 :a 2))
  (put m :b 3)
  (is= @[:b :a] (ks m) "a live key put again keeps its place")
  (put m :b nil)
  (is= @[:a] (ks m))
  (put m :b 4)
  (is= @[:a :b] (ks m) "a deleted key put again goes to the end")
  (is= @[2 4] (values m))
  (is= 2 (length m))
  (is= nil (in m :missing) "in gives nil for a missing key")
  (is= nil (get m :missing))
  (is= :dflt (m :missing :dflt))
  (is= 4 (m :b :dflt))
  (put m :a nil)
  (is= :dflt (m :a :dflt) "deleted key takes the default")
  (raises |(m) "arity mismatch, expected at least 1, got 0")
  (raises |(m 1 2 3) "arity mismatch, expected at most 2, got 3")
  (is (not (table? m)))
  (is= :omap (type m))
  (is (omap/omap? m))
  (is (not (omap/omap? @{})))
  (is (not= (omap/new :a 1) (omap/new :a 1)) "= goes by identity")
  (def k1 "same") (def k2 (string "sa" "me"))
  (def s (omap/new k1 1 k2 2 @{:t 1} 3 @{:t 1} 4))
  (is= 3 (length s) "equal strings are one key, distinct tables two"))

(group "a map without storage"
  (def m (omap/new))
  (is= nil (get m :x))
  (is= nil (next m))
  (raises |(next m :x) "key :x not found in omap")
  (is= "{}" (string m))
  (is= 0 (length (keys (unmarshal (marshal m))))))

(group "eachp deleting as it goes"
  (def m (omap/new :a 1 :b 2 :c 3 :d 4))
  (def seen @[])
  (eachp [k v] m
    (array/push seen k)
    (put m k nil))
  (is= @[:a :b :c :d] seen "every key visited once")
  (is= 0 (length m))
  # Appending until the entries fill up compacts them; the key being stood on
  # is gone from the index then, and the next step says so.
  (def g (omap/new :a 1 :b 2 :c 3 :d 4 :e 5 :f 6 :g 7 :h 8))
  (raises (fn []
            (eachp [k v] g
              (put g k nil)
              (put g (keyword k "x") 1)))
          "key :a not found in omap"))

(group "growth keeps order and contents"
  (def m (omap/new))
  (for i 0 1000 (put m i (* i i)))
  (for i 0 1000 (when (odd? i) (put m i nil)))
  (for i 1000 2000 (put m i i))
  (is= (length m) 1500)
  (is= (tuple ;(range 0 1000 2) ;(range 1000 2000)) (tuple ;(keys m)))
  (is= :gone (m 999 :gone) "a deleted key")
  (is= 996004 (m 998)))

(group "printing"
  (is= `{:b 1 :a "x"}` (string (omap/new :b 1 :a "x")))
  (is= "{:a <omap {:b 1}>}" (string (omap/new :a (omap/new :b 1))))
  (is= "<omap {:b 1}>" (string/format "%q" (omap/new :b 1)))
  (def self (omap/new))
  (put self :me self)
  (raises |(string self) "omap: nested too deeply to print")
  (is= "{:a 1}" (string (omap/new :a 1)) "the next print starts from 0")
  # 1024 nested levels print, a 1025th does not.
  (defn nest [n] (var m (omap/new)) (repeat (- n 1) (set m (omap/new :x m))) m)
  (is (string (nest 1024)) "1024 levels")
  (raises |(string (nest 1025)) "omap: nested too deeply to print"))

(group "marshalling"
  (def m (omap/new :b 1 :a @[1 2] :c "x"))
  (put m :a nil)
  (put m :a 3)
  (def back (unmarshal (marshal m)))
  (is (omap/omap? back))
  (is (not= m back) "a new map")
  (is= [[:b 1] [:c "x"] [:a 3]] (tuple ;(omap/pairs back)))
  (def x (omap/new :k 1))
  (def y (omap/new :k 1))
  (def [bx by bx2] (unmarshal (marshal [x y x])))
  (is (not= bx by) "equal contents stay two maps")
  (is (= bx bx2) "the same map twice stays one map")
  (def self (omap/new :a 1))
  (put self :me self)
  (def s2 (unmarshal (marshal self)))
  (is (= s2 (s2 :me)) "a map that holds itself comes back holding itself"))

(group "marshalled data that breaks the rules"
  # Patch marshalled maps: a keyword of the same length for a repeated key, the
  # nil byte for a keyword, a negative count after the type name.
  (def kk1 (marshal :kk1))
  (defn patch [m from to] (unmarshal (string/replace from to (marshal m))))
  (is= [[:kk1 3] [:kk2 2]] (tuple ;(omap/pairs (patch (omap/new :kk1 1 :kk2 2 :kk3 3) "kk3" "kk1")))
       "a repeated key keeps its first place and the later value")
  (is= [[:kk2 2]] (tuple ;(omap/pairs (patch (omap/new :kk1 :vvv :kk2 2) (marshal :vvv) (marshal nil))))
       "a nil value leaves its key out")
  (raises |(patch (omap/new :kk1 1) kk1 (marshal nil)) "omap: a key cannot be nil or nan")
  (raises |(patch (omap/new :kk1 1) "omap\x01" "omap\xBF\xFF") "omap: invalid entry count"))

(group "other threads get copies"
  (def m (omap/new :b 1 :a 2))
  (def ch (ev/thread-chan 2))
  (ev/thread (fn []
               (def copy (omap/new :z m))
               (put m :c 3)
               (ev/give ch [(string m) copy])))
  (def [printed copy] (ev/take ch))
  (is= "{:b 1 :a 2 :c 3}" printed "an omap in the other thread")
  (is= @[:b :a] (keys m) "the original is not changed by the copy")
  (is (omap/omap? (copy :z)) "an omap sent back is an omap here"))

(group "equal? by content"
  (each-case
    [[true (omap/new :a 1 :b 2) (omap/new :a 1 :b 2) "same order"]
     [false (omap/new :a 1 :b 2) (omap/new :b 2 :a 1) "order counts"]
     [true (omap/new) (omap/new) "empty"]
     [false (omap/new :a 1) (omap/new :a 1 :b 2) "lengths"]
     [true (omap/new :a @[1 2]) (omap/new :a @[1 2]) "distinct arrays"]
     [false (omap/new :a @[1 2]) (omap/new :a [1 2]) "array against tuple"]
     [true (omap/new :a @"xy") (omap/new :a @"xy") "distinct buffers"]
     [false (omap/new :a @"xy") (omap/new :a "xy") "buffer against string"]
     [false (omap/new :a @{:k 1}) (omap/new :a {:k 1}) "table against struct"]
     [true (omap/new :a (table/setproto @{:k 1} @{:p 1})) (omap/new :a @{:k 1})
      "prototypes are not looked at"]
     [false (omap/new :a @{:k 1}) (omap/new :a @{:k 2}) "table values"]
     [true (omap/new :a {:k [1 @{:z @[]}]}) (omap/new :a {:k [1 @{:z @[]}]}) "nested"]
     [true (omap/new :a (omap/new :b 1)) (omap/new :a (omap/new :b 1)) "nested omaps"]
     [false (omap/new :a (omap/new :b 1 :c 2)) (omap/new :a (omap/new :c 2 :b 1))
      "nested omaps in order"]
     [false (omap/new @{} 1) (omap/new @{} 1) "table keys by identity"]
     [false (omap/new :a math/nan) (omap/new :a math/nan) "NaN values"]]
    (fn [[want a b what]] (is= want (omap/equal? a b) what)))
  (def m (omap/new :a math/nan))
  (is (omap/equal? m m) "a map equals itself")
  (def x (omap/new :a 1 :x 2))
  (put x :x nil)
  (is (omap/equal? x (omap/new :a 1)) "deleted keys do not count")
  (raises |(omap/pairs @{}) ~(* "bad slot #0, expected omap, got <table"))
  (raises |(omap/equal? (omap/new) 1) "bad slot #1, expected omap, got 1"))

(group "equal? nesting limit"
  # The two maps are level 1; each array below them one more.
  (defn nest [n] (var v 1) (repeat (- n 1) (set v @[v])) (omap/new :a v))
  (is (omap/equal? (nest 1024) (nest 1024)) "1024 levels")
  (raises |(omap/equal? (nest 1025) (nest 1025)) "omap: nested too deeply to compare")
  (def s1 (omap/new))
  (put s1 :me s1)
  (def s2 (omap/new))
  (put s2 :me s2)
  (is (omap/equal? s1 s1) "a self-holding map equals itself")
  (raises |(omap/equal? s1 s2) "omap: nested too deeply to compare")
  (is (omap/equal? (nest 1024) (nest 1024)) "the next comparison starts from 0"))

(done)
