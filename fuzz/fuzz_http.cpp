// spork/http's request and response readers over an in-memory connection that
// hands the input out in pieces whose sizes come from its first byte, then the
// body reader on what the head announced. The second byte chooses request or
// response (bit 0) and the body's bound (bits 1-3: none, or 8^k bytes); every
// read runs under a deadline, as a server's and a client's do. Responses are
// read as a client reads them, interim (1xx) ones passed over up to their
// limit. What was read (the status class, how many header fields, the body's
// framing, the status a refused request body gets) is the outcome the fuzzer
// steers by; a body longer than its bound is a fault.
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
  (def mode (if (> (length d) 1) (in d 1) 0))
  (def response (odd? mode))
  (def k (band (brshift mode 1) 7))
  (def limit (when (> k 0) (math/pow 8 k)))
  (def s (string/slice d (min 2 (length d))))
  (def conn (conn-of s seed))
  (def msg (if response
             (let [[res why] (wire/read-final-response conn 60)] (or res why))
             (http/read-request conn @"")))
  (wire/release conn)
  (if (table? msg)
    (let [framing (first (wire/body-framing msg))]
      (unless response
        (put msg :max-body-size limit)
        (put msg :body-timeout 60))
      (def [ok body] (protect (if response
                                (let [b @""] (when (wire/pass-body msg (wire/body-framing msg) b limit 60) b))
                                (http/read-body msg))))
      (wire/release conn)
      (if (and ok limit body (> (length body) limit))
        [:fault "a body longer than its bound"]
        (string/format "%s %v %c %v %v %v" (if response "response" "request")
                       (when-let [s (msg :status)] (string/from-bytes (+ 65 (div s 100))))
                       (+ 65 (min 8 (length (msg :headers)))) framing
                       (if ok (nil? body) body) (msg :body-error))))
    msg)))")
