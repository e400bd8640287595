(import ../helper :prefix "")
(import spork/htmlgen :as h)
(import spork/schema)

(group "htmlgen"
  (each-case
    [[[:p "a<b & 'c' \"d\""] "<p>a&lt;b &amp; &#39;c&#39; &quot;d&quot;</p>"]
     [[:a {:href "x?a=1&b=\"2\"" :hidden true :skip nil :off false} "t"]
      `<a hidden href="x?a=1&amp;b=&quot;2&quot;">t</a>`]
     [[:div [:br] [:img {:src "i.png"}] [:span]] `<div><br /><img src="i.png" /><span></span></div>`]
     [@[h/doctype-html [:html]] "<!DOCTYPE html><html></html>"]
     [["ul" @[[:li 1] [:li true] nil] (coro (yield [:li "f"]))] "<ul><li>1</li><li>true</li><li>f</li></ul>"]
     [[:p (h/raw "<b>bold</b>") (fn [buf] (buffer/push buf "<i>"))] "<p><b>bold</b><i></p>"]]
    (fn [[data want]] (is= want (string (h/html data)) (string/format "%q" data))))
  (is= "&lt;&amp;&gt;" (h/escape "<&>"))
  (def buf @"pre:")
  (is (= buf (h/html [:p] buf)) "renders into the given buffer")
  (is= @"pre:<p></p>" buf)
  (raises |(h/html [:p :kw]) '(* "cannot render"))
  (raises |(h/html [42]) '(* "element tag must be")))

(def person
  (schema/validator
    (props :name :string
           :age (and :number (pred pos?))
           :tags (or :nil (values :keyword)))))

(group "schema validators"
  (is= {:name "a" :age 3} (person {:name "a" :age 3}))
  (each-case
    [[{:name "a" :age -3} "failed clause (pred pos?), got -3"]
     [{:name 1 :age 3} "failed clause :string, got 1"]
     [{:name "a" :age 3 :tags [:a "b"]} `failed clause (or :nil (values :keyword)), got (:a "b")`]
     [[1 2] "failed clause (props :name :string :age (and :number (pred pos?)) :tags (or :nil (values :keyword))), got (1 2)"]]
    (fn [[x msg]] (raises |(person x) msg))))

(group "schema predicates"
  (def p (schema/predicate (or (enum 1 2 "x") (length 2 3) (peg "ab"))))
  (each-case [[1 true] ["x" true] [[1 2] true] ["abc" true] [5 false] ["zz" true] [[1] false] [{:a 1 :b 2} true]]
    (fn [[x want]] (is= want (p x) (string/format "%q" x))))
  (is= false ((schema/predicate (keys :keyword)) {:a 1 "b" 2}))
  (is= true ((schema/predicate (any)) nil))
  (is= true ((schema/predicate (not :string)) 1))
  (is= true ((schema/predicate [1 2]) [1 2]) "another value is compared for equality")
  (is= false ((schema/predicate {:a 1}) {:a 2})))

(group "schemas compiled at run time"
  (def v ((schema/make-validator '(and :string (not (enum "bad"))))))
  (is= "ok" (v "ok"))
  (raises |(v "bad") `failed clause (not (enum "bad")), got "bad"`)
  (def p ((schema/make-predicate [:tuple])))
  (is (function? p)))

(done)
