# spork/stream: reading streams by lines, and the standard streams as
# event-loop streams.

# The most a line (with its separator) may hold: a buffer holds no more, and a
# stream read that would take one past that leaves the reading fiber unusable.
(var- max-line 2147483647)

(defn lines
  ``(lines stream &named separator)

  Returns a fiber that reads stream with ev/read and yields its contents line
  by line, as buffers without the separator (default "\n"). A last line without
  a separator is yielded too. A line of more than 2147483647 bytes (what a
  buffer holds) raises "stream/lines: a line of more than 2147483647 bytes"
  before the read that would pass it.``
  [stream &named separator]
  (default separator "\n")
  (def sep (string separator))
  (assert (not (empty? sep)) "separator must not be empty")
  (coro
    (def pending @"")
    (var start 0)
    (var eof false)
    (while (not eof)
      (if-let [i (string/find sep pending start)]
        (do
          (yield (buffer/slice pending start i))
          (set start (+ i (length sep))))
        (do
          # Drop what has been yielded, then search only the new bytes (and the
          # tail that could begin a separator).
          (def rest (buffer/slice pending start))
          (buffer/clear pending)
          (buffer/push pending rest)
          (set start 0)
          (def room (- max-line (length pending)))
          (unless (pos? room)
            (errorf "stream/lines: a line of more than %d bytes" max-line))
          (unless (ev/read stream (min 4096 room) pending)
            (set eof true)))))
    (unless (empty? pending)
      (yield (buffer/slice pending start)))))

(defn- open-std [path mode]
  (when (= :windows (os/which))
    (error "standard streams cannot be opened this way on Windows"))
  (os/open path mode))

(defn make-stdin
  "Opens the standard input as a stream for the event loop (/dev/stdin; not on Windows)."
  []
  (open-std "/dev/stdin" :r))

(defn make-stdout
  "Opens the standard output as a stream for the event loop (/dev/stdout; not on Windows)."
  []
  (open-std "/dev/stdout" :w))

(defn make-stderr
  "Opens the standard error as a stream for the event loop (/dev/stderr; not on Windows)."
  []
  (open-std "/dev/stderr" :w))
