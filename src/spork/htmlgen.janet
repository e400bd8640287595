# spork/htmlgen: renders HTML from Janet data. An element is a tuple
# [tag attributes? & children]; text is escaped unless wrapped with raw.

(def- raw-proto @{:htmlgen/raw true})

(def- escapes
  {(chr "&") "&amp;" (chr "<") "&lt;" (chr ">") "&gt;"
   (chr `"`) "&quot;" (chr "'") "&#39;"})

(defn- escape-into
  [buf text]
  (each b text
    (if-let [e (get escapes b)]
      (buffer/push buf e)
      (buffer/push-byte buf b)))
  buf)

(defn escape
  ``Returns the text of x with the HTML special characters & " < > ' replaced by
  character references.``
  [x]
  (string (escape-into @"" (string x))))

(defn raw
  ``Marks text to be inserted into the document as it is, without escaping.``
  [text]
  (table/setproto @{:text (string text)} raw-proto))

(defn- raw? [x] (and (table? x) (= (table/getproto x) raw-proto)))

(def doctype-html
  "The document type declaration of HTML5, inserted unescaped."
  (raw "<!DOCTYPE html>"))

(def- void-tags
  (tabseq [t :in [:area :base :br :col :embed :hr :img :input :link :meta
                  :param :source :track :wbr]]
    t true))

(var- render nil)

(defn- render-attributes
  [buf attrs]
  (each k (sorted (keys attrs) |(< (string $0) (string $1)))
    (def v (get attrs k))
    (cond
      (or (nil? v) (false? v)) nil
      (true? v) (buffer/push buf " " k)
      (do
        (buffer/push buf " " k "=\"")
        (escape-into buf (if (raw? v) (v :text) (string v)))
        (buffer/push buf "\"")))))

(defn- render-element
  [buf [tag & more]]
  (unless (or (keyword? tag) (string? tag) (symbol? tag))
    (errorf "element tag must be a keyword or string, got %q" tag))
  (def has-attrs (and (dictionary? (first more)) (not (raw? (first more)))))
  (def attrs (if has-attrs (first more) {}))
  (def children (if has-attrs (slice more 1) more))
  (buffer/push buf "<" tag)
  (render-attributes buf attrs)
  (if (and (get void-tags (keyword tag)) (empty? children))
    (buffer/push buf " />")
    (do
      (buffer/push buf ">")
      (each child children (render child buf))
      (buffer/push buf "</" tag ">"))))

(set render
  (fn render [data buf]
    (cond
      (nil? data) nil
      (raw? data) (buffer/push buf (data :text))
      (tuple? data) (render-element buf data)
      (or (array? data) (fiber? data)) (each x data (render x buf))
      (or (string? data) (buffer? data)) (escape-into buf data)
      (or (number? data) (boolean? data)) (escape-into buf (string data))
      (function? data) (data buf)
      (cfunction? data) (data buf)
      (errorf "cannot render %q as HTML" data))
    buf))

(defn html
  ``Renders data as HTML into buf (a new buffer by default) and returns it. A
  tuple [tag attributes? & children] is an element (the tag a keyword or
  string, the attributes an optional struct or table; a true value writes a
  bare attribute, nil and false leave it out); void tags such as :br, :img and
  :meta close themselves. Arrays and fibers are sequences; strings, numbers
  and booleans are escaped; nil is skipped; a function is called with the
  buffer; values made by raw are inserted as they are. Other values raise an
  error.``
  [data &opt buf]
  (render data (or buf @"")))
