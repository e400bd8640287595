# Importing spork-https in a fresh talvo: it waits in the TLS loader, which runs
# the trust function, and plain modules never go through it.
(import ../helper :prefix "")

(def script ``
(def loader (get module/loaders :talvo-tls))
(def loads @[])
(put module/loaders :talvo-tls (fn [name & rest] (array/push loads name) (loader name ;rest)))
(print "cached before: " (has-key? module/cache "spork-https"))
(import spork/json)
(import spork/http)
(print "after plain modules: " (length loads))
(import jsec/tls)
(import spork-https :as https)
(import spork-https)
(print "loads: " (string/join loads " "))
(print "cached after: " (= (module/cache "spork-https") (require "spork-https")))
(print "get: " (function? https/get))
``)

(group "jsec/tls and spork-https go through the TLS loader once each"
  (def r (run [] :input script))
  (is= (string "cached before: false\nafter plain modules: 0\nloads: jsec/tls spork-https\n"
               "cached after: true\nget: true\n")
       (r :out) (r :err)))

(done)
