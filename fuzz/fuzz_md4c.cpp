// md4c/to-html with options chosen by the input's first two bytes.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import md4c)
(def names [:github :tables :strikethrough :tasklists :autolinks :underline :latex-math
            :wikilinks :no-html :no-indented-code :hard-breaks :collapse-whitespace
            :permissive-atx-headers :xhtml :verbatim-entities :commonmark])
(fn [d]
  (def bits (if (< (length d) 2) 0 (+ (in d 0) (* 256 (in d 1)))))
  (def opts @{})
  (for i 0 (length names) (when (odd? (brshift bits i)) (put opts (in names i) true)))
  (md4c/to-html (string/slice d (min 2 (length d))) opts)
  nil))")
