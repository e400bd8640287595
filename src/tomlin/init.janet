# TOML 1.0 documents to Janet values and back.
#
# The reader (read.janet) is a hand-written recursive-descent parser: the common
# tokens it reads byte by byte, the rest (strings with escapes, multi-line
# strings, numbers with separators or prefixes) with small compiled PEGs, so its
# time is linear in the input; nesting of arrays and inline tables is bounded.
# Every error names the line and column where the input went wrong. The writer
# (write.janet) makes sections of tables and inline values of the rest.

(import json-omap)
(import ../talvo/include :prefix "")

(def- max-depth 512)

# Valid UTF-8: runs of ASCII, and the multi-byte sequences of the scalar values
# (no surrogates, nothing past U+10FFFF, no overlong forms).
(def- utf8-multi
  ~(+ (* (range "\xc2\xdf") (range "\x80\xbf"))
      (* "\xe0" (range "\xa0\xbf") (range "\x80\xbf"))
      (* (range "\xe1\xec") (range "\x80\xbf") (range "\x80\xbf"))
      (* "\xed" (range "\x80\x9f") (range "\x80\xbf"))
      (* (range "\xee\xef") (range "\x80\xbf") (range "\x80\xbf"))
      (* "\xf0" (range "\x90\xbf") (range "\x80\xbf") (range "\x80\xbf"))
      (* (range "\xf1\xf3") (range "\x80\xbf") (range "\x80\xbf") (range "\x80\xbf"))
      (* "\xf4" (range "\x80\x8f") (range "\x80\xbf") (range "\x80\xbf"))))

(def- utf8-peg (peg/compile ~(* (any (+ (some (range "\x00\x7f")) ,utf8-multi)) ($))))

(defn- utf8-end
  "The index of the first byte of s that does not belong to valid UTF-8."
  [s]
  (first (peg/match utf8-peg s)))

(defn- leap? [y] (and (zero? (% y 4)) (or (not (zero? (% y 100))) (zero? (% y 400)))))

(defn- days-in [y m]
  (case m 2 (if (leap? y) 29 28) 4 30 6 30 9 30 11 30 31))

# Janet collects garbage after a fixed number of allocated bytes, and every
# collection walks everything alive. Building a large value in many small steps
# under a fixed interval costs time that grows with the square of its size; one
# large interval set up front costs memory instead, all of it garbage. So while
# reading or writing, the interval is kept in step with the work done so far,
# which is what the value built so far grows with: collections then come at
# sizes that grow geometrically, their total cost stays in proportion to the
# input, and the garbage between two of them stays in proportion to what is
# alive. The caller's interval is put back after.
(def- gc-bytes-per-byte 8)

(defn- gc-pace
  "Raises the collection interval to match done bytes of work; returns where
  the next check is due."
  [done]
  (def want (* gc-bytes-per-byte done))
  (when (> want (gcinterval)) (gcsetinterval want))
  (+ done (div done 8) 65536))

(defn- with-gc-pacing [f]
  (def old (gcinterval))
  (defer (gcsetinterval old) (f)))

# The reader and the writer live in files of their own beside this one. Each is
# read into this module's environment while the module is built, so both share
# the private helpers above; nothing is read at run time.
(include "read.janet")
(include "write.janet")
