(import ../helper :prefix "")
(import spork/msg)
(import spork/stream)

(group "messages round trip through a pipe"
  (def [r w] (os/pipe))
  (def [send recv] (msg/make-proto w))
  (def recv (msg/make-recv r))
  (ev/spawn
    (send "hello")
    (send "")
    (send (string/repeat "x" 100000))
    (:close w))
  (is= "hello" (recv))
  (is= nil (recv) "an empty message reads as nil")
  (is= 100000 (length (recv)) "and the next one after it")
  (is= nil (recv) "end of stream")
  (:close r))

(group "packing and a frame cut short"
  (def [r w] (os/pipe))
  (def send (msg/make-send w |(string/format "%j" $)))
  (def recv (msg/make-recv r parse))
  (send {:a [1 2]})
  (is= {:a [1 2]} (recv))
  # A header announcing 1 GiB, then a few bytes and the end of the stream.
  (:write w "\x00\x00\x00\x40abc")
  (:close w)
  (is= nil (recv))
  (:close r))

(group "a message too long for a buffer is refused before it is read"
  (each [head n] [["\x00\x00\x00\x80" 2147483648] ["\xFF\xFF\xFF\xFF" 4294967295]]
    (def [r w] (os/pipe))
    (def recv (msg/make-recv r))
    (:write w head)
    (:write w "abc")
    (raises recv (string/format "msg: a message of %d bytes is over the limit of 2147483647" n))
    (is= @"abc" (ev/read r 3) "the fiber reads on, from the first byte after the head")
    (:close w)
    (:close r)))

(group "a frame written one byte at a time"
  (def [r w] (os/pipe))
  (def recv (msg/make-recv r))
  (ev/spawn
    (each b "\x03\x00\x00\x00abc" (:write w (string/from-bytes b)) (ev/sleep 0))
    (:close w))
  (is= "abc" (recv))
  (:close r))

(group "lines"
  (defn lines-of [text & opts]
    (def [r w] (os/pipe))
    (ev/spawn (:write w text) (:close w))
    (def out (map string (stream/lines r ;opts)))
    (:close r)
    out)
  (is= @["a" "" "b"] (lines-of "a\n\nb\n"))
  (is= @["a" "b"] (lines-of "a\nb"))
  (is= @["x" "y" "z"] (lines-of "x\r\ny\r\nz" :separator "\r\n"))
  (def long (string/repeat "q" 10000))
  (is= @[long "end"] (lines-of (string long "\nend")))
  # The bound on a line, lowered here so the test needs few bytes: the read
  # that would pass it is not made.
  (def limit (get-in (require "spork/stream") ['max-line :ref]))
  (def saved (in limit 0))
  (put limit 0 6)
  (defer (put limit 0 saved)
    (is= @["ab" "cd"] (lines-of "ab\ncd\n") "short lines pass")
    (raises |(lines-of "ab\nlong line\n") "stream/lines: a line of more than 6 bytes")))

(group "the standard streams"
  (def r (run ["-e" "(import spork/stream) (def out (stream/make-stdout)) (each l (stream/lines (stream/make-stdin)) (:write out (string \"<\" l \">\\n\"))) (:write (stream/make-stderr) \"end\")"]
              :input "one\ntwo\n\nlast"))
  (is= 0 (r :status) (r :err))
  (is= "<one>\n<two>\n<>\n<last>\n" (r :out))
  (is= "end" (r :err)))

(done)
