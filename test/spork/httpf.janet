# spork/httpf: routes, data read by content type, output in the accepted MIME
# type, schemas, errors and the worker modes of listen, over loopback.
(import ../helper :prefix "")
(import ./_http :prefix "")
(import spork/http)
(import spork/httpf)
(import spork/json)

(defn add
  "Adds two numbers."
  {:path "/add" :schema (props :a :number :b :number)}
  [req data]
  (+ (data :a) (data :b)))

(defn page
  {:path "/page/" :route-doc "A page." :render-mime "text/html"}
  [req data]
  [:p {:class "x"} "a < b"])

(defn made
  {:path "/made"}
  [req data]
  (setdyn :response-code 201)
  (put (dyn :response-headers) "x-made" "yes")
  {:got (dyn :data) :route (dyn :route)})

(defn boom {:path "/boom"} [req data] (error "it broke"))

(defn start [server n-workers]
  (def port (free-port))
  (def f (ev/spawn (httpf/listen server "127.0.0.1" port n-workers)))
  (wait-port port)
  [port f])

(def server (httpf/server))
(httpf/add-bindings-as-routes server)
(httpf/add-route server "/echo" "Echoes the data." nil (fn [req data] data) nil nil)

(defn call [port method path &named body headers]
  (http/request method (string "http://127.0.0.1:" port path) :body body :headers headers))

(group "routes, MIME types and errors"
  (def err @"")
  (def [port f] (with-dyns [:err err :out @""] (start server nil)))
  (def json-h {"Content-Type" "application/json" "Accept" "application/json"})
  (def r (call port "POST" "/add" :body `{"a": 1, "b": 2}` :headers json-h))
  (is= [200 "3" "application/json" "spork/httpf"]
       [(r :status) (string (r :body)) ((r :headers) "content-type") ((r :headers) "server")] "JSON in, JSON out")
  (def r (call port "POST" "/add" :body "{:a 2 :b 5}" :headers {"Content-Type" "application/jdn" "Accept" "application/jdn"}))
  (is= [200 "7"] [(r :status) (string (r :body))] "JDN in, JDN out")
  (def r (call port "POST" "/echo" :body "x=1&y" :headers {"Content-Type" "application/x-www-form-urlencoded"
                                                          "Accept" "text/plain;q=1, application/jdn"}))
  (is= [200 `@{"x" "1" "y" true}` "application/jdn"] [(r :status) (string (r :body)) ((r :headers) "content-type")]
       "a form, and an Accept entry with parameters passed over")
  (def r (call port "GET" (string "/echo?data=" "%7B%3Aa%201%7D") :headers {"Accept" "application/json"}))
  (is= `{"a":1}` (string (r :body)) "GET data from the data parameter")
  (def r (call port "GET" "/page"))
  (is= [200 `<p class="x">a &lt; b</p>` "text/html"] [(r :status) (string (r :body)) ((r :headers) "content-type")]
       "HTML from htmlgen, the route without its slash")
  (is= 200 ((call port "GET" "/page/") :status) "and with it")
  (def r (call port "POST" "/made" :body "[1]" :headers json-h))
  (is= [201 "yes"] [(r :status) ((r :headers) "x-made")] "response code and headers from the handler")
  (is= @{:got @[1] :route "/made"} (json/decode (r :body) true) "the data and the request as dynamic bindings")
  (def r (call port "OPTIONS" "/add" :headers {"Accept" "application/jdn"}))
  (is= {:doc "(add req data)\n\nAdds two numbers." :schema '(props :a :number :b :number)} (parse (r :body))
       "OPTIONS gives the doc and the schema")
  (each-case [["POST" "/add" `{"a": "x", "b": 2}` 400 "a value the schema refuses"]
              ["POST" "/add" `{"a": ` 400 "broken JSON"]
              ["POST" "/boom" `{}` 400 "a handler error"]
              ["DELETE" "/add" nil 405 "another method"]
              ["GET" "/nowhere" nil 404 "an unknown route"]]
    (fn [[method path body status what]]
      (is= status ((call port method path :body body :headers {"Content-Type" "application/json"}) :status) what)))
  ((server :close))
  (ev/sleep 0.05)
  (is= :dead (fiber/status f) "listen returns once closed")
  (is (string/find "server closed" err)))

(group "add-route"
  (def s (httpf/server))
  (httpf/add-route s "/a" "doc" nil (fn [_ _] 1))
  (raises |(httpf/add-route s "/a" "doc" nil (fn [_ _] 2)) "duplicate route /a")
  (def child (httpf/server s))
  (is (get-in child [:routes "/a"]) "a child server inherits its parent's routes")
  (httpf/add-route child "/b" "doc" nil (fn [_ _] 2))
  (is= nil (get-in s [:routes "/b"]) "and adds its own without touching the parent's")
  (def w (httpf/default-payload-wrapper 5))
  (is= [5 janet/version janet/build (os/which)] [(w :data) (w :janet-version) (w :janet-build) (w :os)]))

(group "worker modes serve many clients"
  (each n [1 4]
    (def s (httpf/server))
    (httpf/add-route s "/n" "" nil (fn [_ data] data))
    (def [port f] (with-dyns [:err @"" :out @""] (start s n)))
    (def results (ev/chan 20))
    (for i 0 20
      (ev/spawn (ev/give results (string ((call port "GET" (string "/n?data=" i) :headers {"Accept" "application/jdn"}) :body)))))
    (def got (sort (seq [_ :range [0 20]] (scan-number (ev/with-deadline 10 (ev/take results))))))
    (is= (range 20) got (string n " workers"))
    ((s :close))))

(done)
