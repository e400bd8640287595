# PyYAML, with libyaml underneath, as a second reader and writer: it must read
# what yaml/encode writes as the same values, and yaml/decode must read what
# yaml.safe_dump writes as the same values.
(import ../helper :prefix "")
(import yaml)
(import ./_corpus :prefix "")

(defn peer-canon
  "The canonical text that fixtures/peer.py prints for a value."
  [v]
  (defn hex [s] (string/join (map |(string/format "%02x" $) s)))
  (cond
    (or (nil? v) (= v :null)) "N"
    (= v true) "T"
    (= v false) "F"
    (number? v) (if (nan? v) "n:nan" (string/format "n:%.17g" v))
    (bytes? v) (string "s:" (hex v))
    (indexed? v) (string "[" (string/join (map peer-canon v) ",") "]")
    (or (dictionary? v) (= :omap (type v)))
    (string "{" (string/join (sort (map (fn [[k x]] (string (peer-canon k) "=" (peer-canon x)))
                                        (pairs v))) ",") "}")
    (error (string/format "unexpected %q" v))))

(defn without-differences [v]
  (if (array? v) (filter |(not (index-of $ schema-differences)) v) v))

# Python dicts cannot hold both 1 and true as keys; that case stays with the
# round-trip test.
(def cases (filter |(not (and (dictionary? $) (has-key? $ true))) (map without-differences corpus)))

(def probe (run [] :argv ["python3" "-c" "import yaml; yaml.CSafeLoader"] :path-search true))
(if (not= 0 (probe :status))
  (eprint "skipped: python3 with PyYAML and libyaml is not available")
  (do
    (def r (run [] :argv ["python3" "test/yaml/fixtures/peer.py"] :path-search true
                :input (yaml/encode cases)))
    (is= 0 (r :status) (string "peer.py ran: " (r :err)))
    (def [loaded dumped flow] (string/split "=====\n" (r :out)))
    (group "PyYAML reads what yaml/encode writes"
      (def lines (string/split "\n" loaded))
      (each-case (range (length cases))
        (fn [i] (is= (peer-canon (cases i)) (lines i) (string/format "%.40q" (cases i))))))
    (each [name text] [["safe_dump" dumped] ["flow, folded, unsorted" flow]]
      (group (string "yaml/decode reads what PyYAML writes: " name)
        (def back (yaml/decode text))
        (is= (length cases) (length back))
        (each-case (range (length cases))
          (fn [i] (is= (peer-canon (cases i)) (peer-canon (back i))
                       (string/format "%.40q" (cases i)))))))))

(done)
