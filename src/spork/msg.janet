# spork/msg: messages over a stream, each framed as a 4-byte little-endian
# length followed by that many bytes of payload.

# A payload is read in pieces of at most this size, so that a peer announcing a
# huge length gets memory only as fast as it really sends bytes.
(def- piece 65536)

# The longest payload a message may announce. A Janet buffer holds at most
# 2^31 - 1 bytes, and a stream read that would take one past that leaves the
# reading fiber unusable, so longer messages are refused before any of their
# bytes is read.
(def- max-message 2147483647)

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

(defn- read-frame
  ``Reads one message from stream: its payload as a buffer, or nil at the end of
  the stream, on a message cut short and for an empty message. A message that
  announces more than limit bytes (at most max-message) is not read: (refuse n)
  is called with its length and should raise.``
  [stream limit refuse]
  (when-let [head (read-exactly stream 4)]
    (def n (+ (in head 0) (* 256 (in head 1)) (* 65536 (in head 2)) (* 16777216 (in head 3))))
    (when (> n (min limit max-message)) (refuse n))
    (unless (zero? n) (read-exactly stream n))))

(defn make-recv
  ``(make-recv stream &opt unpack)

  Returns a function of no arguments that reads the next message from stream
  and returns (unpack payload) (unpack is string by default). It returns nil at
  the end of the stream, on a message cut short, and for an empty message. A
  message announcing more than 2147483647 bytes (the most a buffer holds) is
  refused before it is read: the function raises "msg: a message of N bytes is
  over the limit of 2147483647".``
  [stream &opt unpack]
  (default unpack string)
  (defn refuse [n] (errorf "msg: a message of %d bytes is over the limit of %d" n max-message))
  (fn recv []
    (when-let [payload (read-frame stream max-message refuse)]
      (unpack payload))))

(defn make-send
  ``(make-send stream &opt pack)

  Returns a function of one value that writes (pack value) (pack is string by
  default) to stream as one message. The function returns nil.``
  [stream &opt pack]
  (default pack string)
  (fn send [x]
    (def payload (pack x))
    (def n (length payload))
    (def head (buffer/new (if (<= n (- max-message 4)) (+ 4 n) 4)))
    (var m n)
    (repeat 4
      (buffer/push-byte head (% m 256))
      (set m (math/floor (/ m 256))))
    # One write per message, so that messages sent from several fibers do not
    # interleave; only a payload too long to share a buffer with its head
    # goes out in a second write.
    (if (<= n (- max-message 4))
      (:write stream (buffer/push head payload))
      (do (:write stream head) (:write stream payload)))
    nil))

(defn make-proto
  ``(make-proto stream &opt pack unpack)

  Returns [send recv], the functions of make-send and make-recv over stream.``
  [stream &opt pack unpack]
  [(make-send stream pack) (make-recv stream unpack)])
