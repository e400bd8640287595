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
     [($$ 7 % 4 + 1) 4]
     [($$ 1 << 4 >> 2) 4]
     [($$ 256 >>> 4) 16]
     [($$ 6 & 3 bor 8) 10]
     [($$ 6 ^ 3) 5]
     [($$ 1 + 1 = 2 and 3 < 2 or true) true]
     [($$ ! true or 2 != 3) true]
     [($$ 1 not= 1) false]
     [($$ ++ 1 * -- 3) 4]
     [($$ bnot 0) -1]
     [($$ xs[1] + xs[0]) 30]
     [($$ '(f 2) + 1) 201]
     [($$ ,(f 1) / 4) 25]
     [($$ 5) 5]]
    (fn [[got want]] (is= want got))))

(group "expansion"
  (is= '(+ a (* b c)) (macex1 '($$ a + b * c)))
  (is= '(get (get m 1) k) (macex1 '($$ m[1][k]))))

(group "malformed expressions fail at compile time"
  (each-case ['($$) '($$ 1 +) '($$ 1 2) '($$ xs[1 2])]
    (fn [form] (raises |(macex1 form) '(* "infix: ") (string/format "%q" form)))))

(done)
