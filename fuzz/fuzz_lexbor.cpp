// lexbor: an HTML document (up to the first NUL) and a CSS selector (after it),
// parsed, queried and serialised.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import lexbor)
(fn [d]
  (def i (or (string/find "\0" d) (length d)))
  (def doc (lexbor/parse (string/slice d 0 i)))
  (def sel (string/slice d (min (length d) (+ i 1))))
  (lexbor/html doc)
  (lexbor/text doc)
  (unless (empty? sel)
    (each node (lexbor/select doc sel)
      (lexbor/tag node)
      (lexbor/attrs node)
      (lexbor/inner-html node))
    (lexbor/select-first doc sel))
  nil))")
