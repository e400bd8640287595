# spork/msg: messages over a stream, each framed as a 4-byte little-endian
# length followed by that many bytes of payload.

# A payload is read in pieces of at most this size, so that a peer announcing a
# huge length gets memory only as fast as it really sends bytes.
(def- piece 65536)

(defn- read-exactly
  "Reads n bytes from stream into a new buffer; nil on end of stream before n."
  [stream n]
  (def buf (buffer/new (min n piece)))
  (var ok true)
  (while (and ok (< (length buf) n))
    (def want (min piece (- n (length buf))))
    (def before (length buf))
    (:chunk stream want buf)
    (when (< (- (length buf) before) want) (set ok false)))
  (when ok buf))

(defn make-recv
  ``Returns a function of no arguments that reads the next message from stream
  and returns (unpack payload) (unpack is string by default), or nil at the end
  of the stream or on a message cut short.``
  [stream &opt unpack]
  (default unpack string)
  (fn recv []
    (when-let [head (read-exactly stream 4)]
      (def n (+ (in head 0) (* 256 (in head 1)) (* 65536 (in head 2)) (* 16777216 (in head 3))))
      (when-let [payload (if (zero? n) @"" (read-exactly stream n))]
        (unpack payload)))))

(defn make-send
  ``Returns a function of one value that writes (pack value) (pack is string by
  default) to stream as one message. The function returns nil.``
  [stream &opt pack]
  (default pack string)
  (fn send [x]
    (def payload (pack x))
    (def n (length payload))
    (when (> n 0xFFFFFFFF) (error "message too long for a 4-byte length"))
    (def frame (buffer/new (+ 4 n)))
    (var m n)
    (repeat 4
      (buffer/push-byte frame (% m 256))
      (set m (math/floor (/ m 256))))
    (buffer/push frame payload)
    (:write stream frame)
    nil))

(defn make-proto
  "Returns [send recv], the functions of make-send and make-recv over stream."
  [stream &opt pack unpack]
  [(make-send stream pack) (make-recv stream unpack)])
