// The gzip member reader fed in pieces whose sizes come from the input's first
// byte, so the same data is tried cut in many ways.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import gzip)
(fn [d]
  (def seed (if (empty? d) 1 (+ 1 (in d 0))))
  (def s (string/slice d (min 1 (length d))))
  (def z (gzip/decompressor))
  (var at 0)
  (var step seed)
  (while (< at (length s))
    (def n (+ 1 (% step 97)))
    (set step (+ (* step 31) 7))
    (gzip/update z (string/slice s at (min (length s) (+ at n))))
    (+= at n))
  (gzip/finish z)
  nil))")
