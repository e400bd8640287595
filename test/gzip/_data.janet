# Test data for the gzip tests: text-like bytes with repeats and noise, the
# same for the same length and seed.

(defn sample
  "n bytes of compressible data."
  [n &opt seed]
  (def rng (math/rng (or seed 1)))
  (def words ["gzip " "member " "deflate " "window\n" "0123456789" "trailer " "  "])
  (def b (buffer/new n))
  (while (< (length b) n)
    (if (< (math/rng-int rng 10) 8)
      (buffer/push b (words (math/rng-int rng (length words))))
      (buffer/push b (math/rng-buffer rng 30))))
  (string (buffer/slice b 0 n)))
