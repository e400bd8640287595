# A stand-in for the osroots module, which scripts cannot import: the test sets
# what its export gives and counts the calls. Import this before the modules that
# use osroots.

(var result (fn [] nil))
(var calls 0)

(defn set-result [f] (set result f))
(defn call-count [] calls)

(put module/cache "osroots"
     @{'export @{:value (fn [] (++ calls) (result))}})
