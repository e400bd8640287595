(import ../helper :prefix "")
(import spork/test)

(def fixture "test/spork/fixtures/suite.janet")

(group "a suite reports failures with the top-level line and exits 1"
  (def r (run [fixture]))
  (is= 1 (r :status))
  (is= "" (r :out))
  (def lines (string/split "\n" (r :err)))
  (is= (string "\e[31m✘\e[0m " fixture ":5: (= 3 (+ a b)): false") (in lines 0)
       "an assertion in a helper names the line that called it")
  (is= (string "\e[31m✘\e[0m " fixture ":8: does not raise: false") (in lines 1))
  (is (peg/match ~(* "test suite demo finished in " :d+ "." :d :d :d
                     " seconds - 6 of 8 tests passed, 1 skipped." -1)
                 (in lines 2))
      (in lines 2))
  (is= 4 (length lines)))

(group "VERBOSE prints the passing checks in green"
  (def r (run [fixture] :env {"VERBOSE" "1"}))
  (is (string/find (string "\e[32m✔\e[0m " fixture ":3: one is one: true") (r :err)))
  (is (string/find (string "\e[32m✔\e[0m " fixture ":14: assert error: \"a value\"") (r :err))
      "a message that evaluates to nil"))

(group "a passing suite exits 0; the results of the assertions"
  (def r (run ["-e" ``(import spork/test)
                     (test/start-suite 1)
                     (pp [(test/assert 7) (test/assert-not nil) (test/assert-error "e" (error 1))
                          (test/assert-no-error "n" 1)])
                     (test/end-suite)``]))
  (is= 0 (r :status))
  (is= "(7 true true true)\n" (r :out))
  (is= "test suite 1 finished in " (string/slice (r :err) 0 25))
  (is (string/has-suffix? " - 4 of 4 tests passed.\n" (r :err)) (r :err)))

(group "a default message shows the form, even one holding functions"
  (def [_ err] (test/capture-stderr (test/assert-not (+ 1 2))))
  (is (string/find ": (not (+ 1 2)): false" err) err)
  (def [_ err2] (test/capture-stderr (test/assert-error nil 1)))
  (is (string/find ": (do 1): false" err2) err2))

(group "capture, suppress and timing"
  (is= [5 "hi\n"] (test/capture-stdout (print "hi") 5))
  (is= [nil "e\n"] (test/capture-stderr (eprint "e")))
  (is= 3 (test/suppress-stdout (print "lost") 3))
  (def [v out] (test/capture-stdout (test/timeit (+ 1 2) "took")))
  (is= 3 v)
  (is (peg/match ~(* "took " :S+ " seconds\n" -1) out) out)
  (def [_ out2] (test/capture-stdout (test/timeit-loop [:timeout 0.01] "spin" nil)))
  (is (peg/match ~(* "spin 0.01" :d "s, " (thru "s/body\n") -1) out2) out2)
  (var n 0)
  (def [_ out3] (test/capture-stdout (test/timeit-loop [i :range [0 4]] (+= n i))))
  (is= 6 n "the body ran once per iteration")
  (is (string/has-prefix? "Elapsed time: " out3) out3))

(group "assert-docs skips vars and wants text past a usage line"
  (def mod "build/docs-fixture.janet")
  (spit mod ``(var counter 0)
             (defn good "Does a thing." [] 1)
             (def odd "(odd x)" 2)
             (def bare 3)
             (defn- hidden [] 4)``)
  (defer (os/rm mod)
    (def [_ err] (test/capture-stderr (test/assert-docs "/build/docs-fixture")))
    (is (string/find "odd does not have proper doc" err) err)
    (is (string/find "bare does not have proper doc" err) err)
    (is (not (string/find "counter" err)) err)
    (is (not (string/find "good" err)) err)
    (is (not (string/find "hidden" err)) err)))

(done)
