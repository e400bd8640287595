(import ../helper :prefix "")
(import spork/regex)

(group "matching"
  (each-case
    [["abc" "abcd" @[]]
     ["abc" "abx" nil]
     ["a*b" "aaab" @[]]
     ["a+b" "b" nil]
     ["colou?r" "color" @[]]
     ["a{3}" "aaaa" @[]]
     ["a{3}" "aa" nil]
     ["a{2,3}b" "aaab" @[]]
     ["a{2,}b" "aaaaab" @[]]
     ["[a-c]+x" "cabx" @[]]
     ["[^0-9]+" "12" nil]
     [`\d+\.\d+` "3.14" @[]]
     [`[\d_]+` "1_2" @[]]
     [`\w+\s\W` "ab !" @[]]
     ["(a|b)+(c)" "abac" @["a" "b" "a" "c"]]
     ["(?:ab)+(c)" "ababc" @["c"]]
     ["cat|dog" "dog" @[]]
     ["a.c" "a\nc" nil]
     [`\(x\)` "(x)" @[]]]
    (fn [[re text want]] (is= want (regex/match re text) (string re " on " text)))))

(group "searching and replacing"
  (is= 2 (regex/find `\d+` "ab12c3"))
  (is= @[2 3 5] (regex/find-all `\d` "ab12c3"))
  (is= @"ab#c3" (regex/replace `\d+` "#" "ab12c3"))
  (is= @"ab#c#" (regex/replace-all `\d+` "#" "ab12c3"))
  (is= @[] (regex/match "b" "ab" 1) "start"))

(group "translation"
  (is= '(* "a" (any "b")) (regex/source "ab*"))
  (def compiled (regex/compile "x+"))
  (is (= compiled (regex/compile compiled)) "a compiled PEG passes through")
  (is (peg/match regex/peg "a(b|c)"))
  (each-case ["a(b" "[abc" "a)" "*"]
    (fn [re] (raises |(regex/compile re) nil re))))

(done)
