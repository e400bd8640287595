(import ../helper :prefix "")
(import spork/test)

(def fixture "test/spork/fixtures/suite.janet")

(group "a suite reports failures with their place and exits 1"
  (def r (run [fixture]))
  (is= 1 (r :status))
  (is= "" (r :out))
  (def lines (string/split "\n" (r :err)))
  (is= "Starting suite demo..." (first lines))
  (is= (string "\e[31m✘\e[0m " fixture ":4: (= 1 2): false") (in lines 1))
  (is= (string "\e[31m✘\e[0m " fixture ":7: does not raise: :no-error") (in lines 2))
  (is (peg/match ~(* "Finished suite demo in " :d+ "." :d :d :d " seconds - 5 of 7 tests passed, 1 skipped.") (in lines 3))
      (in lines 3)))

(group "VERBOSE prints the passing checks in green"
  (def r (run [fixture] :env {"VERBOSE" "1"}))
  (is (string/find (string "\e[32m✔\e[0m " fixture ":3: one is one: true") (r :err))))

(group "a passing suite exits 0"
  (def r (run ["-e" "(import spork/test) (test/start-suite 1) (test/assert true) (test/end-suite)"]))
  (is= 0 (r :status))
  (is (string/has-suffix? " - 1 of 1 tests passed.\n" (r :err)) (r :err)))

(group "capture, suppress and timing"
  (is= [5 "hi\n"] (test/capture-stdout (print "hi") 5))
  (is= [nil "e\n"] (test/capture-stderr (eprint "e")))
  (is= 3 (test/suppress-stdout (print "lost") 3))
  (def [v out] (test/capture-stdout (test/timeit (+ 1 2) "took")))
  (is= 3 v)
  (is (peg/match ~(* "took " :S+ " seconds\n" -1) out) out)
  (def [_ out2] (test/capture-stdout (test/timeit-loop [:timeout 0.01] nil)))
  (is (peg/match ~(* "Elapsed time: " :S+ " seconds, " :d+ " iterations, ") out2) out2)
  (def [_ out3] (test/capture-stdout (test/timeit-loop [i :range [0 4]] nil)))
  (is (string/find " 4 iterations" out3) out3))

(done)
