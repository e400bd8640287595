# spork/httpf: routes, data read by content type, output in the MIME type the
# route names or the client accepts, schemas, errors and the worker modes of
# listen, over loopback, with curl as the client where it matters.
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
  {:path "/made" :render-mime "application/jdn"}
  [req data]
  (setdyn :response-code 201)
  (put (dyn :response-headers) "x-made" "yes")
  {:got (dyn :data) :route (dyn :route)})

(defn boom {:path "/boom"} [req data] (error "it broke"))

(defn status {:path "/status"} [req data] {:ok true :note "<b>&"})

(defn picture {:path "/picture" :render-mime "image/png"} [req data] (if data {:not "bytes"} "\x89PNG"))

(defn start [server n-workers]
  (def port (free-port))
  (def f (ev/spawn (httpf/listen server "127.0.0.1" port n-workers)))
  (wait-port port)
  [port f])

(defn call [port method path &named body headers]
  (http/request method (string "http://127.0.0.1:" port path) :body body :headers headers))

(defn curl [& args]
  (run [] :argv ["curl" "-sS" ;args] :path-search true))

(defn payload [r] (get (json/decode (r :body) true) :data))

(def server (httpf/server))
(httpf/add-bindings-as-routes server)
(httpf/add-route server "/echo" "Echoes the data." nil (fn [req data] data))

(def err @"")
(def out @"")
(def [port listening] (with-dyns [:err err :out out] (start server nil)))

(group "rendering: the route's type, else Accept, else the type read"
  (def json-h {"Content-Type" "application/json" "Accept" "application/json"})
  (def r (call port "POST" "/add" :body `{"a": 1, "b": 2}` :headers json-h))
  (is= [200 "application/json" "spork/httpf"] [(r :status) ((r :headers) "content-type") ((r :headers) "server")])
  (def w (json/decode (r :body) true))
  (is= [3 janet/version janet/build "linux"] [(w :data) (w :janet-version) (w :janet-build) (w :os)]
       "JSON shows the payload wrapped with where it was made")
  (is (string/has-prefix? "{\n  \"" (string (r :body))) "indented, one key a line")
  (def r (call port "POST" "/add" :body "{:a 2 :b 5}" :headers {"Content-Type" "application/jdn" "Accept" "application/jdn"}))
  (is= [200 "7\n"] [(r :status) (string (r :body))] "JDN shows the payload alone")
  (def r (call port "POST" "/echo" :body "x=1&y" :headers {"Content-Type" "application/x-www-form-urlencoded"
                                                          "Accept" "text/plain;q=1, application/jdn"}))
  (is= [200 "@{\"x\" \"1\" \"y\" true}\n" "application/jdn"] [(r :status) (string (r :body)) ((r :headers) "content-type")]
       "a form read; an Accept entry with parameters passed over")
  (def r (call port "GET" (string "/echo?data=" "%7B%3Aa%201%7D") :headers {"Accept" "application/json"}))
  (is= @{:a 1} (payload r) "GET data from the JDN of the data parameter")
  (def r (call port "GET" "/page"))
  (is= [200 `<p class="x">a &lt; b</p>` "text/html"] [(r :status) (string (r :body)) ((r :headers) "content-type")]
       "HTML from htmlgen, the route without its slash")
  (is= 200 ((call port "GET" "/page/") :status) "and with it")
  (def r (call port "POST" "/made" :body "[1]" :headers json-h))
  (is= [201 "yes" "application/jdn"] [(r :status) ((r :headers) "x-made") ((r :headers) "content-type")]
       "the route's type wins over Accept; status and headers from the handler")
  (is= {:got @[1] :route "/made"} (parse (r :body)) "the data and the request as dynamic bindings")
  (def r (curl "-i" (string "http://127.0.0.1:" port "/status")))
  (is= 0 (r :status) (r :err))
  (is (string/has-prefix? "HTTP/1.1 200 OK\r\n" (r :out)) "curl's Accept */* on a GET: no error")
  (is (string/find "content-type: text/html\r\n" (r :out)) "rendered as the HTML a GET reads")
  (is (string/find "<pre><code>{\n  \"ok\": true,\n  \"note\": \"&lt;b&gt;&amp;\"\n}</code></pre>" (r :out))
      "a dictionary shows as escaped JSON in a pre block")
  (def r (curl "-s" "-H" "Accept: application/json" (string "http://127.0.0.1:" port "/status")))
  (is= @{:ok true :note "<b>&"} (get (json/decode (r :out) true) :data) "curl asking for JSON")
  (def r (call port "GET" "/picture"))
  (is= [200 "\x89PNG" "image/png"] [(r :status) (string (r :body)) ((r :headers) "content-type")]
       "a type with no renderer sends the bytes as they are")
  (def r (call port "GET" "/picture?data=1"))
  (is= [400 "cannot render {:not \"bytes\"} as plain text"] [(r :status) (string (r :body))]
       "and refuses anything else"))

(group "OPTIONS and errors"
  (def r (call port "OPTIONS" "/add" :headers {"Accept" "application/jdn"}))
  (is= [200 "OPTIONS, GET, POST"] [(r :status) ((r :headers) "allow")])
  (is= {:doc "(add req data)\n\nAdds two numbers." :schema '(props :a :number :b :number)} (parse (r :body))
       "the route's doc and schema")
  (def r (curl "-s" "-X" "OPTIONS" (string "http://127.0.0.1:" port "/echo")))
  (is (string/find "Echoes the data." (r :out)) "curl's OPTIONS gets the doc")
  (def r (call port "OPTIONS" "/boom" :headers {"Accept" "application/jdn"}))
  (is= {:doc "(boom req data)\n\n"} (parse (r :body)) "no schema")
  (each-case [["POST" "/add" `{"a": "x", "b": 2}` 400 "a value the schema refuses"]
              ["POST" "/boom" `{}` 400 "a handler error"]
              ["GET" "/add?data=(" nil 400 "broken JDN in data"]
              ["DELETE" "/add" nil 405 "another method"]
              ["GET" "/nowhere" nil 404 "an unknown route"]]
    (fn [[method path body status what]]
      (is= status ((call port method path :body body :headers {"Content-Type" "application/json"}) :status) what)))
  (def r (call port "POST" "/boom" :body "{}" :headers {"Content-Type" "application/json" "Accept" "text/plain"}))
  (is= "it broke" (string (r :body)) "a handler's own error is its message")
  (def r (curl "-s" "-i" "-H" "Content-Type: application/json" "--data" `{"a": ` (string "http://127.0.0.1:" port "/add")))
  (is= 0 (r :status) "a body that does not decode: answered, not dropped")
  (is (string/has-prefix? "HTTP/1.1 500 " (r :out)))
  (is (string/has-suffix? "\r\n\r\ninternal server error" (r :out)) "with nothing of the error")
  (is (string/find "decode error" err) "which goes to stderr")
  (is (peg/match ~(* "POST 500 /add elapsed " (some :d) "." :d :d :d "ms" -1) (last (string/split "\n" (string/trimr out))))
      (string "the logger's line" out)))

(group "request bodies within the server's bound"
  (def s (httpf/server))
  (put s :max-body-size 100)
  (httpf/add-route s "/n" "" nil (fn [_ data] (length data)))
  (def [p f] (with-dyns [:err @"" :out @""] (start s nil)))
  (def h {"Content-Type" "application/jdn" "Accept" "application/jdn"})
  (is= "60\n" (string ((call p "POST" "/n" :body (string "\"" (string/repeat "a" 60) "\"") :headers h) :body)))
  (def r (curl "-s" "-i" "-H" "Content-Type: application/jdn" "--data" (string/repeat "a" 500) (string "http://127.0.0.1:" p "/n")))
  (is (string/has-prefix? "HTTP/1.1 413 Content Too Large\r\n" (r :out)) "past the bound: 413")
  (is (string/find "Connection: close\r\n" (r :out)) "and the connection ends")
  ((s :close)))

(group "add-route and server tables"
  (def s (httpf/server))
  (httpf/add-route s "/a" "doc" nil (fn [_ _] 1))
  (raises |(httpf/add-route s "/a" "doc" nil (fn [_ _] 2)) "duplicate routes for /a")
  (raises |(httpf/add-route s "/a/" "doc" nil (fn [_ _] 2)) "duplicate routes for /a"
          "the bare form of a slashed path counts")
  (httpf/add-route s "/j" "doc" {:a :number} (fn [_ _] 1) "application/jdn" "text/plain")
  (is= ["application/jdn" "text/plain" {:a :number}]
       [(get-in s [:default-mime-read "/j"]) (get-in s [:default-mime-render "/j"]) (get-in s [:schema-sources "/j"])]
       "the MIME types and the schema by route")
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
    (def [p f] (with-dyns [:err @"" :out @""] (start s n)))
    (def results (ev/chan 20))
    (for i 0 20
      (ev/spawn (ev/give results (parse ((call p "GET" (string "/n?data=" i) :headers {"Accept" "application/jdn"}) :body)))))
    (def got (sort (seq [_ :range [0 20]] (ev/with-deadline 10 (ev/take results)))))
    (is= (range 20) got (string n " workers"))
    (:close s)
    (ev/sleep 0.05)
    (is= :dead (fiber/status f) (string n " workers: listen returns once closed"))))

(:close server)
(ev/sleep 0.05)
(is= :dead (fiber/status listening) "listen returns once closed")
(is (string/find (string "listening on 127.0.0.1:" port " with default workers...") err) "where it listens, on stderr")
(is (string/has-suffix? "server closed\n" out) "server closed, on stdout")

(done)
