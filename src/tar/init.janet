# tar archives: list, extract and create, gzipped or not.
#
# Reading streams the archive in pieces and never holds it whole; extraction
# refuses every entry that would land outside the destination or be written
# through a symbolic link; creation writes plain ustar, with pax records only
# where ustar cannot hold a value.

(import gzip)
(import ../talvo/include :prefix "")
(import ../talvo/paths)

(def- piece 65536)
(def- meta-max 1048576)
(def- octal-max 8589934591)
# The most bytes a Janet buffer holds.
(def- buffer-max 2147483647)
# The largest integer a double holds exactly; no number read may pass it.
(def- exact-max 9007199254740992)
(def- exact-max-text "9007199254740992")
(def- zeros (string/repeat "\0" 1024))
(def- zero-block (buffer/slice zeros 0 512))

(def- types
  {0 :file 48 :file 49 :hardlink 50 :symlink 51 :char 52 :block 53 :dir
   54 :fifo 55 :file})

(defn- fail [& parts]
  (error (string "tar: " ;parts)))

# The smaller of a and b; a macro, since this runs for every read and min is
# a function call.
(defmacro- least [a b]
  (with-syms [x y]
    ~(let [,x ,a ,y ,b] (if (< ,x ,y) ,x ,y))))

(defn- padding [size]
  (% (- 512 (% size 512)) 512))

(defn- has-nul? [s]
  (truthy? (string/find "\0" s)))

# Four bytes a step: the sums of names are on the hot path of every header.
# With from, the sum of the bytes from that index on.
(defn- byte-sum [s &opt from]
  (def n (length s))
  (var a 0)
  (var i (or from 0))
  # get rather than in: both read a byte here, get a little faster.
  (while (< (+ i 3) n)
    (+= a (+ (get s i) (get s (+ i 1)) (get s (+ i 2)) (get s (+ i 3))))
    (+= i 4))
  (while (< i n)
    (+= a (get s i))
    (++ i))
  a)

# Reading, extraction and creation live in files of their own beside this one.
# Each is read into this module's environment while the module is built, so all
# three share the private helpers above; nothing is read at run time.
(include "read.janet")
(include "extract.janet")
(include "create.janet")
