// tar/list and tar/extract of an archive into a fresh directory: whatever the
// archive holds, nothing may appear beside that directory, and no temporary
// file of a failed entry may stay inside it.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import tar)
# A temporary file is named .tar- and sixteen hex digits; one that stays is a fault.
(def temp-name (peg/compile ~(* ".tar-" (16 (range "09" "af")) -1)))
(defn temp-files [dir]
  (var found nil)
  (defn walk [d]
    (each n (or (os/dir d) [])
      (def p (string d "/" n))
      (when (peg/match temp-name n) (set found p))
      (when (= :directory (os/lstat p :mode)) (walk p))))
  (when (os/lstat dir) (walk dir))
  (when found [:fault (string "a temporary file was left: " found)]))
(def root (scratch-root "tar"))
(fn [d]
  (def box (fresh-box root))
  (protect (tar/list (buffer d)))
  (protect (tar/extract (buffer d) (string box "/dest")))
  (or (stray-files root box) (temp-files (string box "/dest")))))")
