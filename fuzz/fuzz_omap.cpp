// The omap type's unmarshal: the input is the body of a marshalled omap (the
// abstract-type header is put in front of whatever the input holds), then the
// map is used, printed, compared and marshalled again.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import omap)
(def header (let [m (marshal (omap/new))] (string/slice m 0 (- (length m) 1))))
(fn [d]
  (def bytes (if (string/has-prefix? header d) d (string header d)))
  (def m (unmarshal bytes))
  (when (omap/omap? m)
    (string/format "%q" m)
    (omap/equal? m m)
    (omap/pairs m)
    (def once (marshal m))
    (unless (= (string once) (string (marshal (unmarshal once))))
      [:fault "marshal round trip changed an omap"]))))")
