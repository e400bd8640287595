# The lexbor module: documents, nodes, selectors, text, attributes and HTML.
(import ../helper :prefix "")
(import lexbor)

(defn body-of [html]
  (lexbor/inner-html (lexbor/select-first (lexbor/parse html) "body")))

(group "an empty document"
  (def d (lexbor/parse ""))
  (is= "html" (lexbor/tag d))
  (is= "" (lexbor/text d))
  (is= {} (lexbor/attrs d))
  (is= "<html><head></head><body></body></html>" (lexbor/html d)))

(group "malformed markup comes back repaired"
  (each-case
    [["<p>a<p>b" "<p>a</p><p>b</p>"]
     ["<b><i>x</b>y</i>" "<b><i>x</i></b><i>y</i>"]
     ["<table><tr><td>1<td>2</table>" "<table><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"]
     ["<div><span>unclosed" "<div><span>unclosed</span></div>"]
     ["<a href=x><a href=y>z" `<a href="x"></a><a href="y">z</a>`]
     ["<p>a</div>b" "<p>ab</p>"]
     ["</p>" ""]
     ["a\0b" "ab"]
     ["<p \"=x>q" `<p "="x">q</p>`]]
    (fn [[in want]] (is= want (body-of in) in))))

(group "html and inner-html"
  (def d (lexbor/parse "<!doctype html><title>t</title><div id=a><em>x</em> y</div>"))
  (is= "<!DOCTYPE html><html><head><title>t</title></head><body><div id=\"a\"><em>x</em> y</div></body></html>"
       (lexbor/html d))
  (def div (lexbor/select-first d "div"))
  (is= `<div id="a"><em>x</em> y</div>` (lexbor/html div))
  (is= "<em>x</em> y" (lexbor/inner-html div)))

(group "selection"
  (def d (lexbor/parse "<div class=a id=o><div class=a id=i><p>1</p></div></div><p>2</p>"))
  (is= @["html"] (map lexbor/tag (lexbor/select d "html")) "the document root finds <html>")
  (def outer (lexbor/select-first d "#o"))
  (is= @["i"] (map |(lexbor/attr $ "id") (lexbor/select outer ".a"))
       "a node root is never its own match")
  (is= @["1" "2"] (map lexbor/text (lexbor/select d "p, div p, p:first-child"))
       "a list matches each element once, in document order")
  (is= @[] (lexbor/select d "span"))
  (is= nil (lexbor/select-first d "span"))
  (is= "i" (lexbor/attr (lexbor/select-first d @"div div") "id") "a buffer selector"))

(group "node identity"
  (def d (lexbor/parse "<ul><li>a<li>b</ul>"))
  (def [a b] (lexbor/select d "li"))
  (def again (lexbor/select-first d "li"))
  (is (= a again) "select and select-first give equal values")
  (is (not= a b))
  (is= (hash a) (hash again))
  (def seen @{a 1})
  (put seen again 2)
  (put seen b 3)
  (is= 2 (length seen) "one element is one table key")
  (is= 2 (seen a))
  (is= 3 (get (struct a 1 b 3) (lexbor/select-first d "li + li"))))

(group "nodes keep their document alive"
  # The document value is made and dropped inside a function of its own, so no
  # register of this frame still holds it.
  (defn nodes []
    (def d (lexbor/parse "<div id=k title='kept'><p>inner <b>text</b></p></div>"))
    (def div (lexbor/select-first d "div"))
    [div (lexbor/select-first div "b")])
  (def [div b] (nodes))
  (repeat 3
    (gccollect)
    # Fresh documents and garbage, so freed memory would be reused.
    (for i 0 200 (lexbor/select (lexbor/parse (string/repeat "<div id=x title=y>z</div>" 20)) "div"))
    (gccollect))
  (is= "kept" (lexbor/attr div "title"))
  (is= "inner text" (lexbor/text div))
  (is= "b" (lexbor/tag b))
  (is= `<p>inner <b>text</b></p>` (lexbor/inner-html div))
  (is= [b] (tuple ;(lexbor/select div "b"))))

(group "text"
  (def d (lexbor/parse "<p>  a\n <b> b </b>\t</p><!-- c --><script>s()</script>"))
  (is= "  a\n  b \ts()" (lexbor/text d) "whitespace is kept, comments dropped")
  (is= " b " (lexbor/text (lexbor/select-first d "b"))))

(group "attributes"
  (def d (lexbor/parse `<html lang=en><input disabled Value="v" data-x=""><a>`))
  (def input (lexbor/select-first d "input"))
  (is= "" (lexbor/attr input "disabled") "written without a value")
  (is= "" (lexbor/attr input "data-x"))
  (is= nil (lexbor/attr input "checked"))
  (is= "v" (lexbor/attr input "VALUE") "HTML names in any case")
  (is= "v" (lexbor/attr input @"value"))
  (is= {"disabled" "" "value" "v" "data-x" ""} (lexbor/attrs input))
  (is= {} (lexbor/attrs (lexbor/select-first d "a")))
  (is= {"lang" "en"} (lexbor/attrs d) "a document gives its <html>'s")
  (is= "en" (lexbor/attr d "lang")))

(group "SVG keeps its attribute and element names"
  (def d (lexbor/parse `<svg viewbox="0 0 8 8" CLASS=q><linearGradient gradientunits=u xlink:href="#g"/><foreignObject><p>x</p></foreignObject></svg>`))
  (def svg (lexbor/select-first d "svg"))
  (is= {"viewBox" "0 0 8 8" "class" "q"} (lexbor/attrs svg))
  (is= "0 0 8 8" (lexbor/attr svg "viewBox"))
  (def grad (lexbor/select-first d "linearGradient"))
  (is= "linearGradient" (lexbor/tag grad))
  (is= {"gradientUnits" "u" "xlink:href" "#g"} (lexbor/attrs grad))
  (is= "#g" (lexbor/attr grad "xlink:href"))
  (is= [svg] (tuple ;(lexbor/select d "[viewBox]")))
  (is= @["foreignObject" "p"] (map lexbor/tag (lexbor/select svg "foreignObject, foreignObject > *")))
  (is (string/has-prefix? `<svg viewBox="0 0 8 8" class="q"><linearGradient gradientUnits="u" xlink:href="#g">`
                          (lexbor/html svg))))

(group "how nodes print"
  (def d (lexbor/parse "<div></div>"))
  (def div (lexbor/select-first d "div"))
  (is= "div" (string div))
  (is= "<lexbor/node div>" (string/format "%v" div))
  (is (string/has-prefix? "<lexbor/document 0x" (string/format "%v" d))))

(group "bad selectors"
  (def d (lexbor/parse "<p>x</p>"))
  (each-case
    [["p[" "lexbor: bad selector \"p[\": Syntax error. Selectors. Unexpected token: END-OF-FILE"]
     [@"p >" "lexbor: bad selector @\"p >\": Syntax error. Selectors. Unexpected token: END-OF-FILE"]
     [")))" "lexbor: bad selector \")))\": Syntax error. Selectors. Unexpected token: )"]
     ["p:nope" "lexbor: bad selector \"p:nope\": Syntax error. Selectors. Unexpected token: nope"]
     ["" "lexbor: bad selector \"\": Syntax error. Selectors. Unexpected token: END-OF-FILE"]]
    (fn [[sel want]]
      (raises |(lexbor/select d sel) want)
      (raises |(lexbor/select-first d sel) want)))
  # Deep nesting either works or fails as a bad selector, and never crashes.
  (def n 10000)
  (def [ok err] (protect (lexbor/select d (string/repeat ":not(" n))))
  (is (and (not ok) (string/has-prefix? "lexbor: bad selector \":not(:not(" err)))
  (is= @["p"] (map lexbor/tag (lexbor/select d (string (string/repeat ":not(" n) "p"
                                                      (string/repeat ")" n))))))

(group "an :nth-* pseudo-class inside another's \"of S\" is refused"
  (def d (lexbor/parse (string/repeat "<p class=a>x</p><span>y</span>" 5)))
  (def why (string "an :nth-* pseudo-class inside the \"of S\" of another is refused, "
                   "as its cost grows with the cube of the number of siblings"))
  (each-case
    [":nth-child(odd of :nth-child(2n))"
     ":nth-last-child(1 of :is(.b, :nth-of-type(1)))"
     ":nth-child(1 of :not(:has(:nth-last-of-type(2))))"
     "span, :where(:nth-child(1 of :nth-child(1)))"]
    (fn [sel]
      (raises |(lexbor/select d sel) (string/format "lexbor: bad selector %q: %s" sel why))
      (raises |(lexbor/select-first d sel) (string/format "lexbor: bad selector %q: %s" sel why))))
  (each-case
    [["p:nth-child(2n+1)" 5]
     [":nth-child(2n of p)" 2]
     [":nth-last-child(1 of .a)" 1]
     [":is(:nth-child(1 of p), :nth-child(2 of span)):nth-of-type(odd)" 1]
     [":not(:nth-child(1 of p)):nth-child(odd)" 4]]
    (fn [[sel want]] (is= want (length (lexbor/select (lexbor/select-first d "body") sel)) sel))))

(group "argument errors"
  (def d (lexbor/parse "<p>x</p>"))
  (each-case [lexbor/text lexbor/attrs lexbor/tag lexbor/html lexbor/inner-html]
    (fn [f] (raises |(f 42) "lexbor: expected a document or a node, got 42")))
  (raises |(lexbor/select "<p>" "p") "lexbor: expected a document or a node, got \"<p>\"")
  (raises |(lexbor/attr :div "id") "lexbor: expected a document or a node, got :div")
  (raises |(lexbor/attr d 1) nil "a name must be bytes, even for a document")
  (raises |(lexbor/select d 1) nil)
  (raises |(lexbor/parse 1) nil)
  (raises |(lexbor/text) nil)
  (raises |(lexbor/select d) nil)
  (raises |(lexbor/tag d d) nil))

(group "version"
  (is (peg/match ~(* :d+ "." :d+ "." :d+ -1) (lexbor/version))))

(done)
