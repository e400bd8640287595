# JSON against a real peer: Python's json module reads what talvo writes, and
# talvo reads what Python writes, with members in the same order both ways.
(import ../helper :prefix "")
(import spork/json)
(import omap)

(def peer "test/spork/fixtures/peer.py")

(defn python [args &opt input]
  (def r (run [] :argv ["python3" peer ;args] :input input :path-search true))
  (unless (zero? (r :status)) (eprint (r :err)))
  r)

(defn known-document []
  (var deep "bottom")
  (repeat 1023 (set deep @[deep]))
  (omap/new
    "ascii" (string/from-bytes ;(range 128))
    "unicode" "\u00e9\u20ac\U01F600\U10FFFF\uFFFF\u0800\u0080 caf\u00e9"
    "numbers" @[0 -0 1 -1 (math/pow 2 53) (- (math/pow 2 53)) 1e300 5e-324
                1.7976931348623157e308 0.1 (/ 1 3) 123456789.125 1e21 1.5e-07
                -2.5e-300 4503599627370497]
    "order" (omap/new "z" 1 "y" 2 "x" 3 "a" 4)
    "literals" @[true false :null]
    "deep" deep))

(group "Python reads talvo's JSON as the same values"
  (def document (known-document))
  (each [what layout] [["compact" []] ["laid out" ["  " "\n"]] ["CRLF" ["\t"]]]
    (def r (python ["check"] (json/encode document ;layout)))
    (def lines (string/split "\n" (r :out)))
    (is= "ok" (first lines) what)
    (when (= what "compact")
      # And talvo reads Python's writing back, escaped to ASCII or not.
      (each [i how] [[1 "ensure_ascii"] [2 "ensure_ascii=False"]]
        (def back (json/decode (get lines i) false false true))
        (is (omap/equal? document back) (string "talvo reads json.dumps with " how))))))

(group "documents written by Python come back with the same members in order"
  (def n 300)
  (def r (python ["gen" (string n)]))
  (def [ascii _ raw] (partition-by |(= $ "--") (string/split "\n" (string/trimr (r :out)))))
  (is= n (length ascii))
  (is= n (length raw))
  (def pairs @"")
  (each line [;ascii ;raw]
    (def again (json/encode (json/decode line false false true)))
    (buffer/push pairs line "\n" again "\n"))
  (def verdict (python ["same"] pairs))
  (is= "done\n" (verdict :out) "every document the same after decoding and encoding")
  # The same through the table decoder: members the same, order aside.
  (each line ascii
    (def t (json/decode line))
    (def o (json/decode line false false true))
    (unless (deep= (json/decode (json/encode t)) (json/decode (json/encode o)))
      (is false (string "table and omap decoders differ on " line)))))

(done)
