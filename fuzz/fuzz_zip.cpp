// spork/zip's reader: an archive read from bytes, every entry's record, name
// lookup and extraction (stored and inflated), then extract-all into a fresh
// directory: whatever the archive holds, nothing may appear beside that
// directory, and no temporary file of a failed entry may stay inside it. The
// zlib stream reader gets the same bytes.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import spork/zip)
(def root (scratch-root "zip"))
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
  (def box (fresh-box root))
  (protect (zip/extract-all r (string box "/dest")))
  (zip/reader-close r)
  (or (stray-files root box) (temp-files (string box "/dest") ".zip-"))))")
