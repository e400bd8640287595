# The deadlines of spork/http-wire: one watchdog fiber for every connection's
# read, the timeouts of a step with no connection yet, and the checks of the
# bounds a server is given. Read into http-wire's environment while the image
# is built, after the constants at the top of http-wire.janet.

# conn -> the monotonic time by which its read must end, math/inf while a
# kept connection waits for no read, or :expired once the watchdog closed it
# for passing its time.
(def- armed @{})
# Connections that stay in armed between reads, for their whole life: a
# server's, so that one client's requests do not start and stop the watchdog
# each time. A client's leave armed after each read.
(def- kept @{})
(var- dog nil)
# When the sleeping watchdog wakes next; nil while it is awake.
(var- dog-wake nil)

(def- due @[])

(defn- watch []
  (var going true)
  (while going
    (def now (os/clock :monotonic))
    (var soonest nil)
    (array/clear due)
    (eachp [c d] armed
      (when (and (number? d) (< d math/inf))
        (if (<= d now)
          (array/push due c)
          (when (or (nil? soonest) (< d soonest)) (set soonest d)))))
    (each c due
      (put armed c :expired)
      (protect (:close c)))
    (if (next armed)
      (do
        # With no deadline set, kept connections are looked at again within a
        # second: a read that starts meanwhile would rather not wake the
        # watchdog each time. arm wakes it early for a sooner deadline, and
        # release when nothing is left.
        (set dog-wake (if soonest (min soonest (+ now 1)) (+ now 1)))
        (protect (ev/sleep (- dog-wake now)))
        (set dog-wake nil))
      (set going false)))
  (set dog nil))

(defn- wake-if-idle []
  # A sleeping watchdog would hold the program open until its next deadline.
  (when (and dog dog-wake (nil? (next armed)))
    (set dog-wake nil)
    (ev/cancel dog "idle")))

(defn arm
  ``Closes conn unless settle or release is called for it before the monotonic
  time deadline (nil: never).``
  [conn deadline]
  (when (and deadline (< deadline math/inf))
    (put armed conn deadline)
    (cond
      (= dog nil) (set dog (ev/go (fiber/new watch)))
      (and dog-wake (< deadline dog-wake)) (do (set dog-wake nil) (ev/cancel dog "wake")))))

(defn settle
  "Ends conn's deadline; true when conn was closed for passing it."
  [conn]
  (def d (get armed conn))
  (when d
    # A kept connection stays in armed, so the watchdog has work left.
    (if (get kept conn)
      (put armed conn math/inf)
      (do (put armed conn nil) (wake-if-idle))))
  (= d :expired))

(defn keep
  "Keeps conn watched between its reads, until release."
  [conn]
  (put kept conn true)
  (unless (armed conn) (put armed conn math/inf)))

(defn release
  "Forgets conn; true when it was closed for passing a deadline."
  [conn]
  (def d (get armed conn))
  (put kept conn nil)
  (put armed conn nil)
  (wake-if-idle)
  (= d :expired))

(defn deadline-in
  "The monotonic time secs seconds from now, or nil for nil or infinite secs."
  [secs]
  (when (and secs (< secs math/inf))
    (+ (os/clock :monotonic) secs)))

(defn timeout-text
  "The message of a timeout of secs seconds while doing what."
  [what secs]
  (string/format "timed out after %gs %s" secs what))

(defn with-timeout
  ``Calls f and returns its result, raising the timeout of what instead when
  secs seconds (nil or math/inf: no bound) pass first. For a step with no
  connection to close yet, such as making one; the event loop cancels it.``
  [secs what f]
  (if (or (nil? secs) (= secs math/inf))
    (f)
    (let [start (os/clock :monotonic)
          [ok v] (protect (ev/with-deadline secs (f)))]
      (cond
        ok v
        # The same words come from a deadline of the caller's own, which is
        # left as it is.
        (and (= v "deadline expired") (>= (- (os/clock :monotonic) start) (* 0.9 secs)))
        (error (timeout-text what secs))
        (error v)))))

(defn check-timeout
  "Raises unless secs is nil or a positive number; returns secs."
  [name secs]
  (unless (or (nil? secs) (and (number? secs) (> secs 0)))
    (errorf "%s must be a positive number of seconds, got %q" name secs))
  secs)

(defn- check-size [name n]
  (unless (and (int? n) (<= 0 n buffer-max))
    (errorf "%s must be an integer from 0 to %d, got %q" name buffer-max n))
  n)

(defn server-limits
  ``The bounds of a server from its options opts (a table or struct, or nil):
  :max-body-size, :head-timeout and :body-timeout, each defaulting to the
  server's defaults above. Raises for a value out of range.``
  [&opt opts]
  (default opts {})
  {:max-body-size (check-size :max-body-size (get opts :max-body-size max-body-size))
   :head-timeout (check-timeout :head-timeout (get opts :head-timeout head-timeout))
   :body-timeout (check-timeout :body-timeout (get opts :body-timeout body-timeout))})
