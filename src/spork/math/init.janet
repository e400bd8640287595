# spork/math: statistics, probability distributions, number theory and small
# dense matrices (arrays of row arrays).
#
# The modular arithmetic of spork/cmath is part of this module: jacobi, invmod,
# mulmod and powmod.
#
# The statistics take any indexed collection of numbers, spork/tarray views
# included. The matrix routines keep a fixed order of floating-point operations
# (sums run left to right, reflections are built as I - 2vv'), so that every
# decomposition gives the same bits from the same input.

(import spork/cmath :export true :prefix "")
(import ../../talvo/include :prefix "")

# Helpers that every part below uses.

(defn- view? [xs] (= :ta/view (type xs)))

(defn- as-array
  "xs itself, or a typed-array view's elements as a new array, for the core
  functions that take only arrays and tuples."
  [xs]
  (if (view? xs) (:slice xs) xs))

(defn- fresh-array
  "A new array of the elements of xs, which callers may reorder."
  [xs]
  (if (view? xs) (:slice xs) (array/slice xs)))

(defn- whole? [n]
  (and (number? n) (= n (math/floor n)) (< (math/abs n) math/inf)))

# The module is long; its parts live in files of their own beside this one, read
# in this order into this one environment while the module is built.
(include "stats.janet")
(include "distributions.janet")
(include "numbers.janet")
(include "matrix.janet")
