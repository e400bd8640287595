(import ../helper :prefix "")
(import spork/temple)

(group "compile renders with escaping"
  (def page (temple/compile
              ``<ul>{% (each x (args :items) %}<li>{{ x }}</li>{% ) %}</ul>{- (args :raw) -}{$ (def k 3) $}[{{ k }}][{{ nil }}]``))
  (is= @`<ul><li>a&lt;b</li><li>c&amp;&#39;d&quot;&gt;</li></ul><i>raw</i>[3][]`
       (page :items ["a<b" `c&'d">`] :raw "<i>raw</i>"))
  (is= @"<ul></ul>[3][]" (page :items []) "a fresh buffer every call"))

(group "create writes to (dyn :out)"
  (def render (temple/create "n={{ (args :n) }}\n" "inline"))
  (def buf @"")
  (with-dyns [:out buf] (render {:n 5}))
  (is= @"n=5\n" buf))

(group "template errors"
  (raises |(temple/compile "x {{ (oops") "template has an unclosed tag at byte 2")
  (raises |(temple/compile "x {{ (oops }}") '(* (thru "temple.janet: unexpected end of source")))
  (raises |(temple/compile "{$ (error \"at compile time\") $}") "at compile time"
          "an error in a compile-time tag is raised")
  (raises |(temple/create "{{ no-such-binding }}" "page.temple") '(* "page.temple:" (thru "unknown symbol no-such-binding"))))

# Registered twice on purpose: the second call must not add the paths again.
(temple/add-loader)
(def paths-once (length module/paths))
(temple/add-loader)
(import ./fixtures/greeting)
(import ./fixtures/uses-lib)

(group "compile-time imports"
  (def page (temple/compile "{$ (import ./fixtures/temple-lib :as lib) $}{{ (lib/shout (args :w)) }}"))
  (is= @"HI!" (page :w "hi") "an import beside the calling script, seen by {{ }}")
  (is= @"&lt;b&gt;|&amp;lt;" ((temple/compile "{{ (args :x) }}|{- (escape (escape `<`)) -}") :x "<b>")
       "escape is there for templates to call"))

(group "templates as modules"
  (is= paths-once (length module/paths))
  (is= @"Hello, &lt;Ann&gt;! [admin]\n" (greeting/capture :name "<Ann>" :admin true))
  (is= @"Hello, Bo!\n" (greeting/capture-dict {:name "Bo"}))
  (def buf @"")
  (with-dyns [:out buf] (greeting/render :name "Cy"))
  (is= @"Hello, Cy!\n" buf)
  (is= @"<p>LOUD&lt;!</p>Hello, Di!\n\n" (uses-lib/capture :word "loud<" :name "Di")
       "a template's imports are found beside it and seen by the rest of it"))

(done)
