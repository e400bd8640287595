# spork/channel: channels fed from iterables.

(defn from-each
  ``Returns a channel that yields each item of iterable and is closed once the
  items are exhausted. The items are given by a background fiber, and a second
  fiber closes the channel when the first one ends, also when it fails; its
  events go to supervisor when given. The channel is only for taking: closing
  it stops the feeding.``
  [iterable &named supervisor]
  (def chan (ev/chan))
  (def done (ev/chan))
  (defn feed []
    (defer (ev/give done true)
      (each x iterable
        # Giving to a channel that the taker closed raises: that ends the feeding.
        (unless (first (protect (ev/give chan x)))
          (break)))))
  (ev/go feed nil supervisor)
  (ev/go (fn [] (ev/take done) (ev/chan-close chan)) nil supervisor)
  chan)
