// gzip/compress then gzip/decompress must give the input back, at every level,
// whole and through the streaming compressor.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import gzip)
(fn [d]
  (def level (if (empty? d) 6 (% (in d 0) 10)))
  (def s (string/slice d (min 1 (length d))))
  (def whole (gzip/compress s level))
  (def z (gzip/compressor level))
  (def pieces @"")
  (var at 0)
  (while (< at (length s))
    (gzip/update z (string/slice s at (min (length s) (+ at 1000))) pieces)
    (+= at 1000))
  (gzip/finish z pieces)
  (cond
    (not= s (string (gzip/decompress whole))) [:fault "round trip lost data"]
    (not= (string whole) (string pieces)) [:fault "streaming gave other bytes"]
    nil)))")
