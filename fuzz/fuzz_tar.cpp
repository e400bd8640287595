// tar/list and tar/extract of an archive into a fresh directory: whatever the
// archive holds, nothing may appear beside that directory, and no temporary
// file of a failed entry may stay inside it.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import tar)
(def root (scratch-root "tar"))
(fn [d]
  (def box (fresh-box root))
  (protect (tar/list (buffer d)))
  (protect (tar/extract (buffer d) (string box "/dest")))
  (or (stray-files root box) (temp-files (string box "/dest") ".tar-"))))")
