(import ../helper :prefix "")
(import spork/fmt)

(group "layout"
  (each-case
    [["(defn  bar   [x y]\n      (pp x\n  y))" "(defn bar [x y]\n  (pp x\n      y))\n"]
     ["(\n pp\n  1)" "(pp\n  1)\n" "a head on the line after the paren"]
     ["(go\n1 2)" "(go\n  1 2)\n" "a head alone on its line"]
     ["(let [p 1\n q 2]\n p)" "(let [p 1\n      q 2]\n  p)\n"]
     ["{:k 1\n:v @[1\n2]}" "{:k 1\n :v @[1\n      2]}\n"]
     ["@(1\n2)" "@[1\n  2]\n" "an array is written with brackets"]
     ["(ev/with-lock m\n(g))" "(ev/with-lock m\n              (g))\n" "a prefixed name is not a control form"]
     ["(with-x m\n(g))" "(with-x m\n  (g))\n"]
     ["(if-some c\n(g))" "(if-some c\n  (g))\n"]
     ["( p  q )" "(p q)\n"]
     ["()" "()\n"]
     ["\n\n(p)\n\n\n\n\n(q)\n\n" "(p)\n\n\n(q)\n" "two blank lines at most at the top"]
     ["(p q\n\n\n\nr)" "(p q\n\n   r)\n" "one blank line at most inside"]
     ["(p # note\n q)" "(p # note\n   q)\n"]
     ["[1\n# last\n]" "[1\n # last\n ]\n" "a closing delimiter after a comment"]
     ["# alone" "# alone\n\n"]
     ["" "\n"]
     ["(x 'y ;[1] |(+ $ 1) ~(a ,b))" "(x 'y ;[1] |(+ $ 1) ~(a ,b))\n"]
     ["(s \"a  (b\"   ``x\n   y``   @\"q\")" "(s \"a  (b\" ``x\n   y`` @\"q\")\n"]]
    (fn [[src want what]] (is= want (string (fmt/format src)) (or what src))))
  (each-case ["(a" "a)" "(a]" "\"open" "(p \"\\q\")" "\\x"]
    (fn [src] (raises |(fmt/format src) nil src))))

(group "a long string moved to another column keeps its value"
  # The reader takes the opening column's indentation from a long string's
  # lines, so a literal that formatting moves has its lines moved with it.
  (each-case ["(foo   ``x\n        y``)"
              "(defn f\n       ```\n       Doc.\n       ```\n  [] 1)"
              "(let [x 1]\n    (f    @``\n         inner\n         text``))"]
    (fn [src]
      (def out (fmt/format src))
      (is (deep= (parse-all src) (parse-all out)) (string/format "%q -> %q" src out))))
  (is= "(f ``\n    text\n    ``)\n" (string (fmt/format "(f ``\n    text\n    ``)"))
       "one that stays put is written as it is")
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
  (with-dyns [:out out] (is= nil (fmt/format-print "( a )")))
  (is= @"(a)\n" out))

(done)
