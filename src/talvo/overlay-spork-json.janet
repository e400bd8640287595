# spork/json as scripts import it: the native decoder and encoder, with ordered
# maps added to both. decode's fourth argument makes every object an omap;
# encode writes an omap as an object in the omap's own order. A value that holds
# no omap goes straight to the native functions and comes out unchanged.

(import spork/json :as up)
(import omap)
(import json-omap)

(def- max-depth 1024)

(defn- bytes-like? [x] (bytes? x))

(defn- has-omap?
  ``True when an omap can be reached from x within max-depth levels. A container
  already searched at the same or a smaller depth is not searched again: from
  deeper down it can reach nothing new, so values that share containers, or hold
  themselves, cost one visit each instead of one per path.``
  [x depth &opt seen]
  (def seen (or seen @{}))
  (defn search [x depth]
    (cond
      (> depth max-depth) false
      (omap/omap? x) true
      (or (indexed? x) (dictionary? x))
      (let [before (get seen x)]
        (if (and before (<= before depth))
          false
          (do
            (put seen x depth)
            (def d (+ depth 1))
            (var found false)
            (if (indexed? x)
              (each v x (when (search v d) (set found true) (break)))
              (eachp [_ v] x (when (search v d) (set found true) (break))))
            found)))
      false))
  (search x depth))

(defn- break-line [out tab nl level]
  (buffer/push out nl)
  (unless (zero? (length tab))
    (repeat level (buffer/push out tab))))

(defn- encode-one [x out tab nl depth]
  (when (> depth max-depth)
    (error "encode error: recursed too deeply"))
  # One type test instead of a predicate call per kind: this runs for every value.
  (def t (type x))
  (def om (and (= t :omap) (omap/omap? x)))
  (def object (or om (= t :table) (= t :struct)))
  (if (or object (= t :array) (= t :tuple))
    (let [sep (if (zero? (length tab)) ":" ": ")
          # Nothing to write at a line break in the compact layout.
          layout (not (and (zero? (length nl)) (zero? (length tab))))
          d (+ depth 1)]
      (var first true)
      (if object
        (do
          (buffer/push out "{")
          (each [k v] (if om (omap/pairs x) (pairs x))
            (if first (set first false) (buffer/push out ","))
            (if layout (break-line out tab nl d))
            (unless (bytes-like? k)
              (error "encode error: object key must be a byte sequence"))
            (encode-one k out tab nl d)
            (buffer/push out sep)
            (encode-one v out tab nl d))
          (if (and layout (not first)) (break-line out tab nl depth))
          (buffer/push out "}"))
        (do
          (buffer/push out "[")
          (each v x
            (if first (set first false) (buffer/push out ","))
            (if layout (break-line out tab nl d))
            (encode-one v out tab nl d))
          (if (and layout (not first)) (break-line out tab nl depth))
          (buffer/push out "]"))))
    (buffer/push out (up/encode x))))

# Both docstrings begin with the usage line a script calls, so each is a def
# with a docstring of its own rather than a defn, which would put the parameter
# list of the definition before it as a second usage line.
(def decode
  "(json/decode json-source &opt keywords nils ordered)\n\nReturns a janet object after parsing JSON. If keywords is truthy, string\nkeys will be converted to keywords. If nils is truthy, null will become nil\ninstead of the keyword :null. If ordered is truthy, objects become ordered\nmaps (see the omap module) that hold their keys in the order written, so\nthat json/encode writes them back in that order; without it this is spork's\nown decoder."
  (fn decode [src &opt keywords nils ordered]
    (if ordered
      (json-omap/decode src keywords nils)
      (up/decode src keywords nils))))

(def encode
  "(json/encode x &opt tab newline buf)\n\nEncodes a janet value in JSON (utf-8). tab and newline are optional byte\nsequence which are used to format the output JSON. if buf is provided, the\nformated JSON is append to buf instead of a new buffer. Returns the modifed\nbuffer. An ordered map (see the omap module) is written as an object with its\nkeys in order; a value that holds none is encoded by spork's own encoder."
  (fn encode [x & args]
    (def given (get args 2))
    (def mark (when (buffer? given) (length given)))
    (def [ok result] (protect (up/encode x ;args)))
    (cond
      ok result
      (not (has-omap? x 0)) (error result)
      (do
        # Take back whatever the failed native call wrote into the caller's buffer.
        (when mark
          (buffer/popn given (- (length given) mark)))
        (when (> (length args) 3)
          (error "expected 1 to 4 arguments"))
        (def [tab newline buf] args)
        (def indent (if (nil? tab) "" tab))
        (def nl (cond newline newline (nil? tab) "" "\r\n"))
        (unless (bytes-like? indent)
          (errorf "bad slot #1, expected byte sequence, got %v" indent))
        (unless (bytes-like? nl)
          (errorf "bad slot #2, expected byte sequence, got %v" nl))
        (def out (if buf buf @""))
        # The layout sequences may be the output buffer itself, which grows.
        (encode-one x out
                    (if (= indent out) (string indent) indent)
                    (if (= nl out) (string nl) nl)
                    0)
        out))))