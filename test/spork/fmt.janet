(import ../helper :prefix "")
(import spork/fmt)

(group "formatting"
  (each-case
    [["(defn  foo   [a b]\n      (print a\n  b))" "(defn foo [a b]\n  (print a\n         b))\n"]
     ["(foo\n1 2)" "(foo\n  1 2)\n"]
     ["(let [x 1\n y 2]\n x)" "(let [x 1\n      y 2]\n  x)\n"]
     ["{:a 1\n:b @[1\n2]}" "{:a 1\n :b @[1\n      2]}\n"]
     ["(ev/with-lock l\n(f))" "(ev/with-lock l\n  (f))\n"]
     ["( a  b )" "(a b)\n"]
     ["\n\n(a)\n\n\n\n(b)\n\n" "(a)\n\n(b)\n"]
     ["(a # note\n b)" "(a # note\n  b)\n"]
     ["(a\n  # only\n)" "(a\n  # only\n )\n"]
     ["(x 'y ;[1] |(+ $ 1) ~(a ,b))" "(x 'y ;[1] |(+ $ 1) ~(a ,b))\n"]
     ["(s \"a  (b\"   ``x\n   y``   @\"q\")" "(s \"a  (b\" ``x\n   y`` @\"q\")\n"]
     ["" ""]]
    (fn [[src want]] (is= want (string (fmt/format src)) src)))
  (raises |(fmt/format "(a") "unbalanced delimiters")
  (raises |(fmt/format "a)") "unbalanced delimiters"))

(group "formatting keeps the meaning"
  # How the reader treats the spaces after a line break inside a literal
  # depends on the literal's column, and formatting moves literals.
  (each-case ["(foo   ``x\n        y``)"
              "(foo   ``x\n  y``)"
              "(foo   \"a\n        b\")"
              "(let [x 1]\n    (f    ``\n         inner\n         text``))"]
    (fn [src]
      (def out (fmt/format src))
      (is (deep= (parse-all src) (parse-all out)) (string/format "%q -> %q" src out))))
  (each f (os/dir "src/spork")
    (when (string/has-suffix? ".janet" f)
      (def src (slurp (string "src/spork/" f)))
      (is (deep= (parse-all src) (parse-all (fmt/format src))) f))))

(group "user forms indented like control forms"
  (is= "(my-form x\n         y)\n" (string (fmt/format "(my-form x\ny)")))
  (with-dyns [fmt/*user-indent-2-forms* ["my-form"]]
    (is= "(my-form x\n  y)\n" (string (fmt/format "(my-form x\ny)")))))

(group "formatting is stable"
  (each f ["src/spork/misc.janet" "src/spork/ev-utils.janet" "test/helper.janet"]
    (def once (fmt/format (slurp f)))
    (is= once (fmt/format once) f)))

(group "format-file and format-print"
  (def tmp (string "/tmp/talvo-fmt-" (os/getpid) ".janet"))
  (spit tmp "(def  x\n1)")
  (fmt/format-file tmp)
  (is= "(def x\n  1)\n" (string (slurp tmp)))
  (os/rm tmp)
  (def out @"")
  (with-dyns [:out out] (fmt/format-print "( a )"))
  (is= @"(a)\n" out))

(done)
