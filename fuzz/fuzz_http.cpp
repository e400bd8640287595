// spork/http's request and response readers over an in-memory connection that
// hands the input out in pieces whose sizes come from its first byte, then the
// body reader on what the head announced. The second byte chooses request or
// response. What was read (the status class, how many header fields, the body's
// framing) is the outcome the fuzzer steers by.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import spork/http)
(import spork/http-wire :as wire)
(defn conn-of [s seed]
  (var at 0)
  (var step seed)
  (defn take [n buf]
    (when (< at (length s))
      (def k (min n (+ 1 (% step 113)) (- (length s) at)))
      (set step (+ (* step 31) 7))
      (buffer/push buf (string/slice s at (+ at k)))
      (+= at k)
      buf))
  @{:read (fn [_ n buf &opt _] (take n buf))
    :chunk (fn [_ n buf &opt _]
             (def start (length buf))
             (while (and (< (- (length buf) start) n)
                         (take (- n (- (length buf) start)) buf)))
             (when (> (length buf) start) buf))
    :write (fn [_ & _] nil)
    :close (fn [_] nil)})
(fn [d]
  (def seed (if (empty? d) 1 (+ 1 (in d 0))))
  (def response (and (> (length d) 1) (odd? (in d 1))))
  (def s (string/slice d (min 2 (length d))))
  (def conn (conn-of s seed))
  (def msg (if response
             (http/read-response conn @"")
             (http/read-request conn @"")))
  (if (table? msg)
    (let [framing (first (wire/body-framing msg))
          body (http/read-body msg)]
      (string/format "%s %v %c %v %v" (if response "response" "request")
                     (when-let [s (msg :status)] (string/from-bytes (+ 65 (div s 100))))
                     (+ 65 (min 8 (length (msg :headers)))) framing (nil? body)))
    msg)))")
