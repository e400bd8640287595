# spork/path: path manipulation as text, without touching the file system.
# Every operation exists as posix/... (separator "/") and win32/... (separator
# "\", also reading "/", with drive, UNC and device prefixes such as "C:\",
# "\\server\share\" and "\\?\Volume{...}\"); the unprefixed bindings are the
# flavour of the platform running the program.
#
# The results follow the established behaviour of this library to the byte,
# quirks included, because scripts compare them: dirname keeps the trailing
# separator and parent drops it, normalize keeps a trailing separator, win32
# normalize drops a leading "/" that no prefix claims, and win32 parts leaves a
# final separator on the last part (so parts joined again give the path back).
# Everything scans with loops, so long paths cost no recursion.

(defn- slash? [b] (= b 47))
(defn- win-sep? [b] (or (= b 47) (= b 92)))
(defn- letter? [b] (or (<= 65 b 90) (<= 97 b 122)))

(defn- skip
  "The first index from i at which pred fails on a byte of p, or the length."
  [p i pred]
  (var j i)
  (while (and (< j (length p)) (pred (in p j))) (++ j))
  j)

(defn- after-last
  "The index just after the last byte of p for which pred holds, or 0."
  [p pred]
  (var i (length p))
  (while (and (> i 0) (not (pred (in p (dec i))))) (-- i))
  i)

(defn ext
  ``Returns the extension of the last component of path, from its last dot on
  (".gz" of "a.tar.gz"), or nil when the last dot, "/" or "\" of path is not a
  dot.``
  [path]
  (def i (dec (after-last path |(or (= $ 46) (win-sep? $)))))
  (when (and (>= i 0) (= 46 (in path i)))
    (string/slice path i)))

(defn- split-elements
  ``Splits p from index i into its elements for normalize: the texts between
  runs of separators, and "" when p ends with a separator after i.``
  [p i sep?]
  (def out @[])
  (var j i)
  (def n (length p))
  (while (< j n)
    (def k (skip p j |(not (sep? $))))
    (when (> k j) (array/push out (string/slice p j k)))
    (set j (skip p k sep?)))
  (when (and (< i n) (sep? (in p (dec n))))
    (array/push out ""))
  out)

(defn- resolve-elements
  ``Drops "." elements and lets ".." cancel the element before it; a ".." with
  nothing before it is kept when the path is relative (lead is nil) and dropped
  at the root.``
  [lead elements sep]
  (def out @[])
  (var named 0)
  (each x elements
    (case x
      "." nil
      ".." (if (and (nil? lead) (zero? named))
             (array/push out x)
             (do
               (when (pos? named) (-- named))
               (array/pop out)))
      (do (++ named) (array/push out x))))
  (def result (string (or lead "") (string/join out sep)))
  (if (= "" result) "." result))

(defn- relative-parts
  ``The components that lead from the directory from to the path to, both made
  absolute with abspath and split with parts.``
  [abspath parts from to]
  (def xs (filter next (parts (abspath from))))
  (def ys (filter next (parts (abspath to))))
  (var same 0)
  (while (and (< same (length xs)) (< same (length ys))
              (= (in xs same) (in ys same)))
    (++ same))
  [;(array/new-filled (- (length xs) same) "..") ;(tuple/slice ys same)])

#
# Posix
#

(def posix/sep "The separator of posix paths, \"/\"." "/")
(def posix/delim "The separator of posix path lists such as PATH, \":\"." ":")
(def posix/ext "(posix/ext path)\n\nThe same function as ext." ext)

(defn posix/abspath?
  "True when path begins with \"/\"."
  [path]
  (string/has-prefix? "/" path))

(defn posix/basename
  "Returns the text after the last \"/\" of path: \"\" when path ends with one."
  [path]
  (string/slice path (after-last path slash?)))

(defn posix/dirname
  "Returns path up to and including its last \"/\", or \"./\" when it has none."
  [path]
  (def i (after-last path slash?))
  (if (zero? i) "./" (string/slice path 0 i)))

(defn posix/parent
  ``Returns path up to its last "/", that "/" left out unless it is the root:
  "" when path has none, "/abc/def" of "/abc/def/".``
  [path]
  (def i (after-last path slash?))
  (case i
    0 ""
    1 "/"
    (string/slice path 0 (dec i))))

(defn posix/parts
  "Splits path at every \"/\" into an array of its components, empty ones included."
  [path]
  (string/split "/" path))

(defn posix/normalize
  ``Returns path with "." and empty components removed and each ".." resolved
  against the component before it; a trailing "/" stays, and an empty result
  is ".".``
  [path]
  (def lead (when (string/has-prefix? "/" path) "/"))
  (resolve-elements lead (split-elements path (skip path 0 slash?) slash?) "/"))

(defn posix/join
  "Joins the paths with \"/\" and normalizes the result."
  [& paths]
  (posix/normalize (string/join paths "/")))

(defn posix/abspath
  "Returns path normalized and, when relative, joined to (dyn :path-cwd) or the current directory."
  [path]
  (if (posix/abspath? path)
    (posix/normalize path)
    (posix/join (or (dyn :path-cwd) (os/cwd)) path)))

(defn posix/relpath
  "Returns the relative path that leads from the directory source to target."
  [source target]
  (posix/join ;(relative-parts posix/abspath posix/parts source target)))

#
# Windows
#

(defn- win-prefix
  ``The length of the prefix that makes a Windows path absolute, or nil: a
  drive ("C:" and the separators after it), a device path with UNC
  ("\\.\UNC\server\share\" or "\\?\UNC\..."), a device path ("\\.\name\",
  "\\?\name\") or a UNC share ("\\server\share\"); the trailing separators are
  part of the prefix.``
  [p]
  (def n (length p))
  (defn at? [i text] (= text (string/slice p i (min n (+ i (length text))))))
  (defn word [i] (skip p i |(not= $ 92)))
  (defn backslashes [i] (skip p i |(= $ 92)))
  (defn server-share
    # One or more non-backslash bytes, one backslash, one or more again, then
    # any backslashes; nil when that does not follow i.
    [i]
    (def a (word i))
    (when (and (> a i) (< a n) (= 92 (in p a)))
      (def b (word (inc a)))
      (when (> b (inc a)) (backslashes b))))
  (def device? (and (at? 0 `\\`) (> n 2) (or (= 46 (in p 2)) (= 63 (in p 2)))))
  (cond
    (and (>= n 2) (letter? (in p 0)) (= 58 (in p 1)))
    (skip p 2 win-sep?)
    (and device? (at? 3 `\UNC\`) (server-share 8))
    (server-share 8)
    (and device? (at? 3 `\`) (> (word 4) 4))
    (backslashes (word 4))
    (at? 0 `\\`)
    (server-share 2)))

(defn- win-prefix-end [p] (or (win-prefix p) 0))

(defn- win-split
  ``Splits p at its separators, dropping empty parts. A separator followed by
  nothing stays on the part before it, and of two separators in a row the
  second starts the next part.``
  [p]
  (def cuts @[])
  (var i 0)
  (def n (length p))
  (while (< i n)
    (if (and (win-sep? (in p i)) (< (inc i) n))
      (do (array/push cuts i) (+= i 2))
      (++ i)))
  (def parts @[])
  (var start 0)
  (each c cuts
    (array/push parts (string/slice p start c))
    (set start (inc c)))
  (when (< start n) (array/push parts (string/slice p start)))
  (filter |(pos? (length $)) parts))

(def win32/sep "The separator of Windows paths, \"\\\"." `\`)
(def win32/delim "The separator of Windows path lists such as PATH, \";\"." ";")
(def win32/ext "(win32/ext path)\n\nThe same function as ext." ext)

(defn win32/abspath?
  ``True when path begins with a drive ("C:"), a UNC share ("\\server\share")
  or a device path ("\\.\name", "\\?\name"); "\x" and "/x" are relative.``
  [path]
  (not (nil? (win-prefix path))))

(defn win32/basename
  "Returns the text after the last separator of path, or \"\" when that separator lies in its prefix."
  [path]
  (def i (after-last path win-sep?))
  (def prefix (win-prefix-end path))
  (if (> prefix i) "" (string/slice path i)))

(defn win32/dirname
  ``Returns path up to and including its last separator, path itself when that
  separator lies in its prefix, or ".\" when it has none and no prefix.``
  [path]
  (def i (after-last path win-sep?))
  (def prefix (win-prefix-end path))
  (cond
    (zero? i) (if (pos? prefix) path `.\`)
    (> prefix i) path
    (string/slice path 0 i)))

(defn win32/parent
  ``Returns path up to its last separator, that separator left out unless it
  ends the prefix: "" when path has neither, path itself when it is all
  prefix.``
  [path]
  (def i (after-last path win-sep?))
  (def prefix (win-prefix-end path))
  (cond
    (and (zero? prefix) (zero? i)) ""
    (zero? prefix) (string/slice path 0 (dec i))
    (zero? i) path
    (= prefix (length path)) path
    (string/slice path 0 (if (= i prefix) i (dec i)))))

(defn win32/parts
  "Splits path into its prefix, when it has one, and the components after it."
  [path]
  (def prefix (win-prefix-end path))
  (if (zero? prefix)
    (win-split path)
    (array/concat @[(string/slice path 0 prefix)] (win-split (string/slice path prefix)))))

(defn- win-normalize-lead
  ``The part of p that normalize keeps as written: "\\server\", or "\" with an
  optional drive before it ("C:\"); nil for a path without one.``
  [p]
  (def n (length p))
  (cond
    (and (>= n 3) (= 92 (in p 0)) (= 92 (in p 1))
         (let [j (skip p 2 |(not= $ 92))] (and (> j 2) (< j n))))
    (string/slice p 0 (inc (skip p 2 |(not= $ 92))))
    (and (>= n 3) (letter? (in p 0)) (= 58 (in p 1)) (= 92 (in p 2)))
    (string/slice p 0 3)
    (and (>= n 1) (= 92 (in p 0)))
    `\`))

(defn win32/normalize
  ``Returns path with "." and empty components removed and each ".." resolved
  against the component before it, joined with "\"; a trailing separator
  stays, and an empty result is ".".``
  [path]
  (def lead (win-normalize-lead path))
  # Without a lead the first separators simply come before the first element.
  (def start (if lead (skip path (length lead) win-sep?) 0))
  (resolve-elements lead (split-elements path start win-sep?) `\`))

(defn win32/join
  "Joins the paths with \"\\\" and normalizes the result."
  [& paths]
  (win32/normalize (string/join paths `\`)))

(defn win32/abspath
  "Returns path normalized and, when relative, joined to (dyn :path-cwd) or the current directory."
  [path]
  (if (win32/abspath? path)
    (win32/normalize path)
    (win32/join (or (dyn :path-cwd) (os/cwd)) path)))

(defn win32/relpath
  "Returns the relative path that leads from the directory source to target."
  [source target]
  (win32/join ;(relative-parts win32/abspath win32/parts source target)))

#
# The platform's flavour
#

(def- posix? (not (or (= :windows (os/which)) (= :mingw (os/which)))))

(defmacro- platform
  [name usage text]
  ~(def ,name ,(string usage "\n\n" text " This platform's flavour of posix/"
                       name " and win32/" name ".")
     (if posix? ,(symbol "posix/" name) ,(symbol "win32/" name))))

(def sep "The path separator of this platform." (if posix? posix/sep win32/sep))
(def delim "The separator of path lists such as PATH on this platform." (if posix? posix/delim win32/delim))
(platform basename "(basename path)" "Returns the last component of path.")
(platform dirname "(dirname path)" "Returns the directory part of path, with its trailing separator.")
(platform parent "(parent path)" "Returns the parent directory of path, without a trailing separator.")
(platform abspath? "(abspath? path)" "True when path is absolute.")
(platform abspath "(abspath path)" "Returns path made absolute and normalized.")
(platform parts "(parts path)" "Splits path into its components.")
(platform normalize "(normalize path)" "Returns path with \".\", \"..\" and empty components resolved.")
(platform join "(join & paths)" "Joins the paths and normalizes the result.")
(platform relpath "(relpath source target)" "Returns the relative path from the directory source to target.")
