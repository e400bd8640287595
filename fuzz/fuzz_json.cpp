// JSON readers: json-omap/decode and spork/json's decode, with the first byte
// choosing the reader and its flags.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import json-omap)
(import spork/json)
(fn [d]
  (def mode (if (empty? d) 0 (% (in d 0) 4)))
  (def s (string/slice d (min 1 (length d))))
  (case mode
    0 (json-omap/decode s)
    1 (json-omap/decode s true true)
    2 (json/decode s)
    (json/decode s true true))
  nil))")
