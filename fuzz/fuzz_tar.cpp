// tar/list and tar/extract of an archive into a fresh directory: whatever the
// archive holds, nothing may appear beside that directory.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import tar)
(def root (string "/tmp/talvo-fuzz-tar-" (os/getpid)))
(defn rm-rf [p]
  (when-let [st (os/lstat p)]
    (if (= (st :mode) :directory)
      (do
        (os/chmod p 8r700)
        (each e (os/dir p) (rm-rf (string p "/" e)))
        (os/rmdir p))
      (os/rm p))))
(rm-rf root)
(os/mkdir root)
(fn [d]
  (def box (string root "/box"))
  (rm-rf box)
  (os/mkdir box)
  (protect (tar/list (buffer d)))
  (protect (tar/extract (buffer d) (string box "/dest")))
  (def beside (filter |(not= $ "dest") (os/dir box)))
  (def around (filter |(not= $ "box") (os/dir root)))
  (if (or (next beside) (next around))
    [:fault (string "extraction wrote outside its directory: "
                    (string/join [;beside ;around] " "))]
    nil)))")
