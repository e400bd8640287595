# md4c/to-html and md4c/version as scripts see them.
(import ../helper :prefix "")
(import md4c)

(def table-md "| a | b |\n|---|---|\n| 1 | 2 |\n")
(def autolink-md "see https://example.com/x and www.example.org and me@example.net")

(defn has? [needle html] (truthy? (string/find needle html)))

(group "each dialect flag produces its construct, and nothing without it"
  (each-case
    [[:tables table-md "<table>\n<thead>\n<tr>\n<th>a</th>"]
     [:strikethrough "~~gone~~" "<del>gone</del>"]
     [:tasklists "- [x] done\n- [ ] todo\n"
      `<input type="checkbox" class="task-list-item-checkbox" disabled checked>done`]
     [:autolinks autolink-md `<a href="https://example.com/x">`]
     [:autolinks autolink-md `<a href="http://www.example.org">www.example.org</a>`]
     [:autolinks autolink-md `<a href="mailto:me@example.net">`]
     [:underline "_u_" "<u>u</u>"]
     [:latex-math "$x^2$ and $$y$$" `<x-equation>x^2</x-equation> and <x-equation type="display">y</x-equation>`]
     [:wikilinks "[[Page|label]]" `<x-wikilink data-target="Page">label</x-wikilink>`]
     [:hard-breaks "a\nb" "<p>a<br>\nb</p>"]
     [:no-indented-code "    code" "<p>code</p>"]
     [:collapse-whitespace "a  \t  b" "<p>a b</p>"]
     [:permissive-atx-headers "#Title" "<h1>Title</h1>"]
     [:verbatim-entities "&copy; &amp;" "<p>&copy; &amp;</p>"]
     [:xhtml "a  \nb\n\n---\n\n![i](x.png)" "<br />\nb</p>\n<hr />\n<p><img src=\"x.png\" alt=\"i\" /></p>"]]
    (fn [[flag md want]]
      (is (has? want (md4c/to-html md {flag true})) (string flag " on"))
      (is (not (has? want (md4c/to-html md))) (string flag " off"))
      # Any value but false turns an option on.
      (is= (md4c/to-html md {flag true}) (md4c/to-html md @{flag 1}) (string flag " truthy")))))

(group ":no-html removes raw HTML blocks and spans, but not link destinations"
  (def md "<div>\nblock\n</div>\n\ninline <span>s</span>\n\n[x](javascript:alert(1))")
  (def raw (md4c/to-html md))
  (def safe (md4c/to-html md {:no-html true}))
  (is (has? "<div>\nblock\n</div>" raw))
  (is (has? "inline <span>s</span>" raw))
  (is (has? "<p>&lt;div&gt;\nblock\n&lt;/div&gt;</p>" safe))
  (is (has? "inline &lt;span&gt;s&lt;/span&gt;" safe))
  (is (has? `<a href="javascript:alert(1)">x</a>` safe) "URLs are not sanitised"))

(group ":github is the linked md4c's dialect, and false takes a part out of it"
  (def md (string table-md "\n~~s~~\n\n- [ ] t\n\n" autolink-md "\n"))
  (def gh (md4c/to-html md {:github true}))
  (is= (md4c/to-html md {:tables true :strikethrough true :tasklists true :autolinks true}) gh)
  (def no-tables (md4c/to-html md {:github true :tables false}))
  (is (not (has? "<table>" no-tables)))
  (is (has? "<del>s</del>" no-tables))
  (def no-links (md4c/to-html md {:github true :autolinks false}))
  (is (not (has? "<a " no-links)) "all three autolink kinds are gone")
  (is (has? "<table>" no-links))
  (is= (md4c/to-html md) (md4c/to-html md {:github false}) ":github false clears nothing")
  (is= (md4c/to-html md) (md4c/to-html md {:tables false}) "false on an unset flag"))

(group "plain CommonMark by default"
  (each-case [nil {} @{}]
    (fn [opts]
      (is= "<p>| a | b |\n|---|---|\n| 1 | 2 |</p>\n" (md4c/to-html table-md opts)
           (string/format "opts %q" opts))))
  (is= "" (md4c/to-html ""))
  (is= "<h1>b</h1>\n" (md4c/to-html @"# b") "a buffer is taken as well")
  # Options are the value's own: a prototype is never consulted.
  (is= (md4c/to-html table-md) (md4c/to-html table-md (table/setproto @{} @{:tables true}))))

(group "hostile or odd input renders"
  (def body "# T\n\ntext *em*\n")
  (is= (md4c/to-html body) (md4c/to-html (string "\xEF\xBB\xBF" body)) "a BOM is skipped")
  (is= "<p>x\xEF\xBB\xBF</p>\n" (md4c/to-html "x\xEF\xBB\xBF") "only a leading BOM")
  (is= "<p>a\xEF\xBF\xBDb</p>\n" (md4c/to-html "a\0b") "NUL becomes U+FFFD")
  # md4c makes tables of at most 128 columns; wider ones stay paragraphs, and
  # extra cells in a body row are dropped. None of it is an error.
  (defn row [n cell] (string "|" (string/repeat (string cell "|") n) "\n"))
  (defn count-of [tag html] (length (string/find-all tag html)))
  (def at-limit (md4c/to-html (string (row 128 "c") (row 128 "-") (row 128 "x")) {:tables true}))
  (is= [128 128] [(count-of "<th>" at-limit) (count-of "<td>" at-limit)])
  (def too-wide (md4c/to-html (string (row 5000 "c") (row 5000 "-") (row 5000 "x")) {:tables true}))
  (is (string/has-prefix? "<p>|c|c|" too-wide))
  (def long-row (md4c/to-html (string (row 3 "c") (row 3 "-") (row 5000 "x")) {:tables true}))
  (is= [3 3] [(count-of "<th>" long-row) (count-of "<td>" long-row)]))

(group "option errors"
  (each-case
    [[{"tables" true} "md4c: unknown option \"tables\""]
     [{:tables true "tables" true} "md4c: unknown option \"tables\""]
     [{1 true} "md4c: unknown option 1"]
     [{:tabels true} "md4c: unknown option :tabels"]
     [{(keyword "tables\0x") true} "md4c: unknown option :tables\0x"]
     [[:tables] "md4c: opts must be a table or a struct"]
     [:tables "md4c: opts must be a table or a struct"]
     ["x" "md4c: opts must be a table or a struct"]]
    (fn [[opts want]] (raises |(md4c/to-html "x" opts) want)))
  (raises |(md4c/to-html) nil "no markdown")
  (raises |(md4c/to-html "x" nil 3) nil "three arguments")
  (raises |(md4c/to-html 42) nil "a number is not markdown"))

(def linked
  (let [r (run [] :argv ["pkg-config" "--modversion" "md4c"] :path-search true)]
    (string/trim (r :out))))

(group "the linked md4c is the one reported"
  (is= linked (md4c/version))
  (is (peg/match ~(* :d+ "." :d+ "." :d+ -1) (md4c/version))))

(group "extensions the linked md4c lacks are refused by name"
  (def newer [:footnotes :admonitions :spoilers :superscripts :subscripts :highlight :insert])
  (def [major minor] (map scan-number (string/split "." linked)))
  (if (and (zero? major) (< minor 6))
    (each-case newer
      (fn [flag]
        (raises |(md4c/to-html "x" {flag true})
                (string/format "md4c: option %j is not supported by the linked md4c %s"
                               flag linked))
        # Turning one off asks nothing of the library.
        (is= "<p>x</p>\n" (md4c/to-html "x" {flag false :github true}))))
    (each-case newer
      (fn [flag] (is (string? (md4c/to-html "x" {flag true})))))))

(done)
