# lexbor side of bench/formats-lexbor: with a file name and a size, writes the
# page; with a file name, a run count and selectors, times parse + select.
(import lexbor)

(defn block [i]
  (string
    `<div class="item" id="item-` i `" data-n="` i `">`
    `<h2 class="title"><a href="/items/` i `">Item ` i `</a></h2>`
    `<ul class="tags"><li>one</li><li class="hot"><span class="price">` (% i 97) `.50</span></li><li>three<li>four</ul>`
    `<p>Some <b>bold</b> text, <i>italics</i> and a <a href="#x` i `" rel=nofollow>link</a>.`
    `<table><tr><td>` i `<td>cell</table>`
    `<img src="/img/` i `.png" alt="">`
    `</div>` "\n"))

(def [_ path arg & selectors] (dyn :args))
(if (empty? selectors)
  (let [size (scan-number arg)
        buf @"<!doctype html><html><head><title>bench</title></head><body>\n"]
    (var i 0)
    (while (< (length buf) size)
      (buffer/push buf (block (++ i))))
    (buffer/push buf "</body></html>\n")
    (spit path buf))
  (let [html (slurp path)]
    (var best math/inf)
    (var matches 0)
    (repeat (scan-number arg)
      (gccollect)
      (def t0 (os/clock :monotonic))
      (def document (lexbor/parse html))
      (set matches (sum (map |(length (lexbor/select document $)) selectors)))
      (def t (- (os/clock :monotonic) t0))
      (when (< t best) (set best t)))
    (printf "%.6f %d" best matches)))
