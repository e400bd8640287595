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
     ["a{2,}" "a{2,}" @[] "{n,} is literal text"]
     ["[a-c]+x" "cabx" @[]]
     ["[^0-9]+" "12" nil]
     [`\d+\.\d+` "3.14" @[]]
     [`[\d_]+` "1_2" @[]]
     [`\w+\s\W` "ab !" @[]]
     [`\a+` "Zq" @[] "\\a is a letter"]
     [`\a` "1" nil]
     [`\A\D\S` "1x " nil]
     [`\A\D\S` "_x!" @[]]
     [`[\s]+` "\t\n " @[] "\\s in a class"]
     [`[\s]` "\r" nil "\\s in a class is space, tab and newline"]
     [`\s` "\r" @[] "\\s outside a class takes \\r too"]
     [`\x41\e\z` "A\e\0" @[]]
     [`[\]\-]+` "]-" @[] "escaped ] and - in a class"]
     ["(a|b)+(c)" "abac" @["a" "b" "a" "c"]]
     ["(?:ab)+(c)" "ababc" @["c"]]
     ["cat|dog" "dog" @[]]
     ["a.c" "a\nc" @[] ". is any byte"]
     [`\(x\)` "(x)" @[]]]
    (fn [[re text want what]] (is= want (regex/match re text) (or what (string re " on " text))))))

(group "searching and replacing"
  (is= 2 (regex/find `\d+` "ab12c3"))
  (is= @[2 3 5] (regex/find-all `\d` "ab12c3"))
  (is= @"ab#c3" (regex/replace `\d+` "#" "ab12c3"))
  (is= @"ab#c#" (regex/replace-all `\d+` "#" "ab12c3"))
  (is= @[] (regex/match "b" "ab" 1) "start"))

(group "the PEG source of a translation"
  (each-case
    [["ab*c" '(* "a" (any "b") "c")]
     ["x(?:y)z" "xyz" "literals merge across a group"]
     ["q|r|s" '(choice "q" "r" "s")]
     ["q|(?:r|s)" '(choice "q" "r" "s") "a choice on the right folds in"]
     ["(q)?" '(? (capture "q"))]
     ["a*?" '(? (any "a"))]
     ["x{04}" '(repeat 4 "x")]
     ["(x){1,2}" '(between 1 2 (capture "x"))]
     [`[a-cX\d]` '(range "ac" "XX" "09")]
     [`[^\w]` '(if-not (range "AZ" "az" "09" "__") 1)]
     [`\s` '(set "\n\t\r\v\f ")]
     ["." 1]
     [`\q\` "q\\" "\\ before a byte, and a trailing \\"]
     [`\x4g` "x4g" "\\x without two hex digits"]]
    (fn [[re want what]]
      (def got (regex/source re))
      (is (and (deep= want got) (= (string/format "%q" want) (string/format "%q" got)))
          (string/format "%s: want %q got %q" (or what re) want got))))
  (def compiled (regex/compile "x+"))
  (is (= compiled (regex/compile compiled)) "a compiled PEG passes through")
  (is= @['(* "a" (capture (choice "b" "c")))] (peg/match regex/peg "a(b|c)"))
  (is= nil (peg/match regex/peg "a)") "the PEG does not match an invalid pattern")
  (def long (string (string/repeat "ab|" 3000) "c"))
  (is= @[] (regex/match long "c") "thousands of alternatives")
  (each-case ["a(b" "[abc" "a)" "*" "" "a|" "[a-]" "(?:)"]
    (fn [re] (raises |(regex/compile re) nil (string/format "%q" re)))))

(done)
