// The YAML reader: yaml/decode and yaml/decode-all, the first byte choosing which
// and its flags.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import yaml)
(fn [d]
  (def mode (if (empty? d) 0 (% (in d 0) 4)))
  (def s (string/slice d (min 1 (length d))))
  (case mode
    0 (yaml/decode s)
    1 (yaml/decode s true true true)
    2 (yaml/decode-all s)
    (yaml/decode-all s false false true))
  nil))")
