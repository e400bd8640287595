# Path helpers shared by the REPL, the CA setup, the tar module and the image
# builder.
#
# Both take an optional platform keyword (what `os/which` returns) so that each
# platform's behaviour can be exercised on any machine; callers leave it out.

(defn windows?
  "True on Windows (native or mingw), false everywhere else."
  [&opt os]
  (def os (or os (os/which)))
  (or (= os :windows) (= os :mingw)))

(defn dir-of
  ``The directory part of path: everything before the last separator, "/" when
  that separator is the first byte, "." when there is none. "\" separates too on
  Windows. Nothing else is normalised.``
  [path &opt os]
  (def win (windows? os))
  (var last-sep nil)
  (for i 0 (length path)
    (def c (in path i))
    (when (or (= c (chr "/")) (and win (= c (chr "\\"))))
      (set last-sep i)))
  (cond
    (nil? last-sep) "."
    (zero? last-sep) "/"
    (string/slice path 0 last-sep)))
