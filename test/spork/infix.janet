(import ../helper :prefix "")
(import spork/infix :prefix "")

(def xs [10 20 30])
(defn f [x] (* x 100))

(group "evaluation follows precedence and grouping"
  (each-case
    [[($$ 1 + 2 * 3) 7]
     [($$ (1 + 2) * 3) 9]
     [($$ 10 - 4 - 3) 3]
     [($$ 2 ** 3 ** 2) 512]
     [($$ - 2 ** 2) -4]
     [($$ - 2 + 5) 3 "prefix - binds as binary - does"]
     [($$ - 2 * 3) -6]
     [($$ 7 % 4 + 1) 4]
     [($$ 1 + 3 << 2) 16 "shifts bind looser than +"]
     [($$ 256 >>> 4) 16]
     [($$ 6 & 3 bor 8) 10]
     [($$ 6 ^ 3) 5]
     [($$ 1 + 1 = 2 and 3 < 2 or true) true]
     [($$ ! true or 2 != 3) true]
     [($$ 1 not= 1) false]
     [($$ bnot 0) -1]
     [($$ xs[1] + xs[0]) 30]
     [($$ xs[0 + 2]) 30 "an index is an infix expression too"]
     [($$ f (1 + 1)) 200 "a group after an operand calls it"]
     [($$ '(f 2)) '(f 2) "a quoted form is its value"]
     [($$ ,(f 1) / 4) 25]
     [($$ 5) 5]]
    (fn [[got want what]] (is= want got what))))

(group "++ and -- are the core macros"
  (var a 0)
  (is= 11 ($$ ++ a + 10))
  (is= 1 a "the variable is incremented")
  (is= 10 ($$ -- a + 10))
  (is= 0 a))

(group "indexing past the end raises"
  (raises |($$ xs[3]))
  (def t @{:k 1})
  (raises |($$ t[:missing] + 1))
  (def i 1)
  (is= 1 ($$ t[:k] * xs[i - 1] / 10) "an infix expression as an index"))

(group "expansion"
  (is= '(+ a (* b c)) (macex1 '($$ a + b * c)))
  (is= [math/pow 'a 2] (macex1 '($$ a ** 2)) "** is math/pow itself")
  (is= [bxor [blshift 'a 1] 'b] (macex1 '($$ a << 1 ^ b)))
  (is= [not= [not 'a] 'b] (macex1 '($$ ! a != b)))
  (is= [in [in 'm 1] 'k] (macex1 '($$ m[1][k]))))

(group "malformed expressions fail at compile time"
  (each-case [['($$) "expected non-empty expression, got ()"]
              ['($$ 1 2) "expected binary operator, got 2"]
              ['($$ xs[]) "expected non-empty expression, got []"]]
    (fn [[form want]] (raises |(macex1 form) want (string/format "%q" form)))))

(done)
