// The omap type's unmarshal: the input is the body of a marshalled omap (the
// abstract-type header is put in front of whatever the input holds), then the
// map is used, printed, compared and marshalled again. What comes back from
// marshal and unmarshal must have the same content. Bytes are not compared:
// omaps hash by identity, so a struct or table keyed by one lays its entries
// out by address, and marshals them in another order after each round trip.
//
// A long run can end with a leak report of buffers from janet_buffer_ensure: when
// Janet's unmarshal refuses a value it describes it with %v into a buffer on its
// own stack, and describing an omap that holds itself raises the nesting error
// through that formatting, so Janet never frees the buffer. Printing such a map
// raises by design; the leak is Janet's, one message buffer per refused input.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import omap)
(def header (let [m (marshal (omap/new))] (string/slice m 0 (- (length m) 1))))
(def plain {:nil true :boolean true :number true :string true :keyword true :symbol true
            :core/s64 true :core/u64 true})
# The content of x as plain values: containers as tuples (dictionaries with their
# pairs sorted), anything compared by identity as its type; nil for a value with
# a cycle or very deep, whose form would depend on the order it is walked in.
(defn content [root]
  (def memo @{})
  (var cyclic false)
  (defn walk [x depth]
    (def t (type x))
    (cond
      (and (= t :number) (nan? x)) :nan
      (plain t) x
      (> depth 200) (do (set cyclic true) :deep)
      (= :cycle (get memo x)) (do (set cyclic true) :cycle)
      (get memo x) (get memo x)
      (do
        (put memo x :cycle)
        (def r
          (cond
            (omap/omap? x) [:omap ;(map (fn [[k v]] [(walk k (inc depth)) (walk v (inc depth))])
                                        (omap/pairs x))]
            (or (= t :array) (= t :tuple)) [t ;(map |(walk $ (inc depth)) x)]
            (or (= t :table) (= t :struct))
            [t ;(sorted (map (fn [[k v]] [(walk k (inc depth)) (walk v (inc depth))]) (pairs x)))]
            (= t :buffer) [t (string x)]
            t))
        (put memo x r)
        r)))
  (def c (walk root 0))
  (unless cyclic c))
(fn [d]
  (def bytes (if (string/has-prefix? header d) d (string header d)))
  (def m (unmarshal bytes))
  (when (omap/omap? m)
    (string/format "%q" m)
    (omap/equal? m m)
    (omap/pairs m)
    (def back (unmarshal (marshal m)))
    (marshal back)
    (def before (content m))
    (when (and before (not (deep= before (content back))))
      [:fault "marshal round trip changed an omap"]))))")
