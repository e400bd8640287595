# md4c/to-html side of bench/formats-md4c: with a file name and a size, writes
# the Markdown; with a file name, flags option and a run count, times the binding.
(import md4c)

(defn chunk [i]
  (string
    "# Section " i "\n\n"
    "Some *emphasis*, **strong text**, `code spans` and a [link](https://example.com/" i
    " \"title\") in a paragraph that goes on for a while, with an autolink https://example.org/"
    i " and an entity &amp; plus <span>inline html</span>.\n"
    "A second line of the same paragraph, ~~struck~~ text and _underscored_ words.\n\n"
    "> A quoted paragraph\n> over two lines.\n\n"
    "- item one\n- item two with `code`\n  - nested item\n- [x] a task\n\n"
    "1. first\n2. second\n\n"
    "```janet\n(defn f [x] (* x " i "))\n```\n\n"
    "| name | value | note |\n|:-----|------:|------|\n| a | " i " | *x* |\n| b | 2 | [l](/u) |\n\n"
    "    indented code\n\n---\n\n"))

(def [_ path arg runs] (dyn :args))
(if (nil? runs)
  (let [size (scan-number arg)
        buf @""]
    (var i 0)
    (while (< (length buf) size)
      (buffer/push buf (chunk (++ i))))
    (spit path buf))
  (let [md (slurp path)
        opts (if (= arg "github") {:github true} {})]
    (var best math/inf)
    (var out-len 0)
    (repeat (scan-number runs)
      (def t0 (os/clock :monotonic))
      (def html (md4c/to-html md opts))
      (def t (- (os/clock :monotonic) t0))
      (set out-len (length html))
      (when (< t best) (set best t)))
    (printf "%.6f %d" best out-len)))
