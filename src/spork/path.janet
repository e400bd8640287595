# spork/path: path manipulation as text, without touching the file system.
# Every operation exists in two flavours, posix/... (separator "/") and
# win32/... (separator "\", also reading "/" and drive prefixes such as "C:");
# the unprefixed bindings are the flavour of the platform that built the image.
# The shared implementations take the flavour as a parameter.

(def- windows? (= :windows (os/which)))

(defn- sep-of [win] (if win "\\" "/"))

(defn- sep-byte? [win b]
  (or (= b 47) (and win (= b 92))))

(defn- last-sep [win p]
  (var i (dec (length p)))
  (while (and (>= i 0) (not (sep-byte? win (in p i)))) (-- i))
  i)

(defn- split-root
  "Splits p into [prefix absolute? rest]: the drive prefix (win32 only), whether
  a separator follows it, and the rest after both."
  [win p]
  (def prefix
    (if (and win (>= (length p) 2) (= 58 (in p 1))
             (let [c (in p 0)] (or (<= 65 c 90) (<= 97 c 122))))
      (string/slice p 0 2)
      ""))
  (def after (string/slice p (length prefix)))
  (def abs (and (> (length after) 0) (sep-byte? win (in after 0))))
  [prefix abs after])

(defn- split-parts [win p]
  (if win
    (string/split "\\" (string/replace-all "/" "\\" p))
    (string/split "/" p)))

(defn- normalize* [win p]
  (def [prefix abs rest] (split-root win p))
  (def out @[])
  (each part (split-parts win rest)
    (cond
      (or (= part "") (= part ".")) nil
      (= part "..") (cond
                      (and (not (empty? out)) (not= ".." (last out))) (array/pop out)
                      abs nil
                      (array/push out ".."))
      (array/push out part)))
  (def body (string/join out (sep-of win)))
  (def result (string prefix (if abs (sep-of win) "") body))
  (if (= result "") "." result))

(defn- join* [win parts]
  (def nonempty (filter |(not= "" $) (map string parts)))
  (if (empty? nonempty)
    "."
    (normalize* win (string/join nonempty (sep-of win)))))

(defn- basename* [win p]
  (string/slice p (inc (last-sep win p))))

(defn- dirname* [win p]
  (def i (last-sep win p))
  (if (< i 0)
    (let [[prefix] (split-root win p)]
      (if (= prefix "") (string "." (sep-of win)) prefix))
    (string/slice p 0 (inc i))))

(defn- abspath?* [win p]
  (get (split-root win p) 1))

(defn- parent* [win p]
  (def n (normalize* win p))
  (def [prefix abs rest] (split-root win n))
  (cond
    (and abs (= 1 (length rest))) n
    (= n ".") ".."
    (let [d (dirname* win n)
          [dprefix dabs drest] (split-root win d)]
      (if (and dabs (= 1 (length drest)))
        d
        (let [trimmed (string/slice d 0 (dec (length d)))]
          (if (= trimmed "") "." trimmed))))))

(defn- parts* [win p]
  (split-parts win p))

(defn- abspath* [win p]
  (if (abspath?* win p)
    (normalize* win p)
    (join* win [(or (dyn :path-cwd) (os/cwd)) p])))

(defn- relpath* [win from to]
  (def a (abspath* win from))
  (def b (abspath* win to))
  (def [pa] (split-root win a))
  (def [pb] (split-root win b))
  (def fold (if win string/ascii-lower identity))
  (if (not= (fold pa) (fold pb))
    b
    (do
      (def xs (filter |(not= "" $) (split-parts win (string/slice a (length pa)))))
      (def ys (filter |(not= "" $) (split-parts win (string/slice b (length pb)))))
      (var k 0)
      (while (and (< k (length xs)) (< k (length ys))
                  (= (fold (in xs k)) (fold (in ys k))))
        (++ k))
      (def out (array/concat (array/new-filled (- (length xs) k) "..")
                             (array/slice ys k)))
      (if (empty? out) "." (string/join out (sep-of win))))))

(defmacro- flavours
  "Defines posix/name, win32/name and the platform's name over impl."
  [name impl params text]
  (def pname (symbol "posix/" name))
  (def wname (symbol "win32/" name))
  (def usage (string/format "(%s %s)" name (string/join (map string params) " ")))
  (def body (filter |(not= '& $) params))
  (def call (if (index-of '& params)
              (fn [win] ~(,impl ,win ,(last body)))
              (fn [win] ~(,impl ,win ,;body))))
  ~(upscope
     (defn ,pname ,(string text " Posix flavour.")
       ,params ,(call false))
     (defn ,wname ,(string text " Windows flavour.")
       ,params ,(call true))
     (def ,name ,(string usage "\n\n" text) (if ,windows? ,wname ,pname))))

(def posix/sep "The path separator of posix paths, \"/\"." "/")
(def win32/sep "The path separator of Windows paths, \"\\\"." "\\")
(def sep "The path separator of this platform." (if windows? win32/sep posix/sep))
(def posix/delim "The separator of posix path lists such as PATH, \":\"." ":")
(def win32/delim "The separator of Windows path lists such as PATH, \";\"." ";")
(def delim "The separator of path lists such as PATH on this platform."
  (if windows? win32/delim posix/delim))

(flavours basename basename* [p]
  "Returns the last component of p, the text after its last separator.")
(flavours dirname dirname* [p]
  "Returns the directory part of p, up to and including its last separator; \"./\" when p has none.")
(flavours parent parent* [p]
  "Returns the parent directory of p, without a trailing separator.")
(flavours abspath? abspath?* [p]
  "True when p is an absolute path.")
(flavours abspath abspath* [p]
  "Returns p made absolute against (dyn :path-cwd) or the current directory, normalized.")
(flavours parts parts* [p]
  "Splits p at its separators into an array of components.")
(flavours normalize normalize* [p]
  "Returns p with \".\" and empty components removed and \"..\" resolved where possible.")
(flavours relpath relpath* [from to]
  "Returns the relative path that leads from the directory from to to.")

(defn posix/join
  "Joins parts with \"/\" and normalizes the result. Posix flavour."
  [& parts] (join* false parts))
(defn win32/join
  "Joins parts with \"\\\" and normalizes the result. Windows flavour."
  [& parts] (join* true parts))
(def join "(join & parts)\n\nJoins parts with the platform's separator and normalizes the result."
  (if windows? win32/join posix/join))

(defn ext
  ``Returns the extension of the last component of p, the dot included, or nil
  when it has none.``
  [p]
  (def base (basename* windows? p))
  (when-let [i (last (string/find-all "." base))]
    (string/slice base i)))
