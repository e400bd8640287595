// spork/zip's reader: an archive read from bytes, every entry's record, name
// lookup and extraction (stored and inflated), then extract-all into a fresh
// directory: whatever the archive holds, nothing may appear beside that
// directory. The zlib stream reader gets the same bytes.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import spork/zip)
(def root (string "/tmp/talvo-fuzz-zip-" (os/getpid)))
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
  (protect (zip/decompress d))
  (def r (zip/read-bytes d))
  (def n (zip/reader-count r))
  (for i 0 (min n 64)
    (def st (zip/stat r i))
    (zip/file-directory? r i)
    (zip/file-supported? r i)
    (zip/locate-file r (st :filename))
    (zip/locate-file r (st :filename) nil "ip")
    (protect (zip/extract r i))
    (protect (zip/extract r i nil "c")))
  (def box (string root "/box"))
  (rm-rf box)
  (os/mkdir box)
  (protect (zip/extract-all r (string box "/dest")))
  (zip/reader-close r)
  (def beside (filter |(not= $ "dest") (os/dir box)))
  (def around (filter |(not= $ "box") (os/dir root)))
  (if (or (next beside) (next around))
    [:fault (string "extraction wrote outside its directory: "
                    (string/join [;beside ;around] " "))]
    nil)))")
