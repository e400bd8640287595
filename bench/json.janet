# JSON decode (plain and ordered) and encode of a generated mixed document,
# against Python's C-accelerated json in the same run.
#
#   build/talvo bench/json.janet [MEGABYTES] [RUNS]   (run by bench/run; helpers in bench/json/)
(import spork/json)
(import ./_summary)

(def args (dyn :args))
(def megabytes (scan-number (get args 1 "20")))
(def runs (scan-number (get args 2 "5")))
(def here "bench/json")
(def doc-path (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-bench-json-"
                      (os/getpid) ".json"))

(defn sh [& argv]
  (def p (os/spawn argv :p {:out :pipe}))
  (def out (ev/read (p :out) :all))
  (def status (os/proc-wait p))
  (os/proc-close p)
  (unless (zero? status) (error (string/format "%j failed with %d" argv status)))
  (string (or out "")))

(defn best [f]
  (var t math/inf)
  (var r nil)
  (repeat runs
    (gccollect)
    (def start (os/clock :monotonic))
    (set r (f))
    (set t (min t (- (os/clock :monotonic) start))))
  [t r])

(spit doc-path (sh "python3" (string here "/gen.py") (string (math/floor (* megabytes 1e6)))))
(def text (slurp doc-path))
(printf "document: %.1f MB, best of %d runs" (/ (length text) 1e6) runs)

(def [t-plain tab] (best |(json/decode text)))
(def [t-ordered om] (best |(json/decode text false false true)))
(def [t-enc-plain _] (best |(json/encode tab)))
(def [t-enc-ordered _] (best |(json/encode om)))

(def py (sh "python3" (string here "/peer.py") doc-path (string runs)))
(os/rm doc-path)
(def py-times (tabseq [line :in (string/split "\n" (string/trim py))
                       :let [[k v] (string/split " " line)]]
                (keyword k) (scan-number v)))

# Goal: no slower than Python's C-accelerated json, either way.
(defn row [what t ref]
  (printf "%-22s %8.3f s   python %8.3f s   ratio %.2fx" what t ref (/ t ref))
  (_summary/ratio (string "json " what " vs Python") (/ t ref) 1))
(row "decode (tables)" t-plain (py-times :decode))
(row "decode (ordered)" t-ordered (py-times :decode))
(row "encode (tables)" t-enc-plain (py-times :encode))
(row "encode (ordered)" t-enc-ordered (py-times :encode))
