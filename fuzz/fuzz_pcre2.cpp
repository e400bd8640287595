// pcre2: a pattern (up to the first NUL) and a subject (after it, its first byte
// choosing compile flags), through compile, match, find-all, replace-all and split,
// which must agree on where the matches are.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import pcre2)
(fn [d]
  (def i (or (string/find "\0" d) (length d)))
  (def pat (string/slice d 0 i))
  (def subject (string/slice d (min (length d) (+ i 1))))
  (def f (if (empty? subject) 0 (in subject 0)))
  (defn bit [n] (odd? (brshift f n)))
  (def opts {:caseless (bit 0) :multiline (bit 1) :dotall (bit 2) :extended (bit 3)
             :ungreedy (bit 4) :utf (not (bit 5)) :ucp (bit 6) :anchored (bit 7)
             :match-limit 20000 :depth-limit 2000 :heap-limit 1024})
  (def re (pcre2/compile pat opts))
  (def limits {:match-limit 20000 :depth-limit 2000 :heap-limit 1024})
  (protect (pcre2/match re subject limits))
  (def [fa-ok found] (protect (pcre2/find-all re subject limits)))
  (def [ra-ok wrapped] (protect (pcre2/replace-all re subject "<$0>" limits)))
  (def [sp-ok pieces] (protect (pcre2/split re subject limits)))
  (def [rb-ok bare] (protect (pcre2/replace-all re subject "$0" limits)))
  (cond
    (not (and fa-ok ra-ok sp-ok rb-ok)) nil
    (not= (* 2 (length found)) (- (length wrapped) (length bare)))
    [:fault "find-all and replace-all disagree on the matches"]
    (not= (+ 1 (length found)) (length pieces))
    [:fault "split and find-all disagree on the matches"]
    (not= (string ;(interleave pieces [;(map |($ 0) found) ""])) subject)
    [:fault "split's pieces and find-all's matches do not tile the subject"])))")
