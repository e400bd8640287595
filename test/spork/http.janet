# spork/http: grammars, the server and the client against each other over
# loopback TCP, and the bounds and refusals that keep hostile input out.
(import ../helper :prefix "")
(import ./_http :prefix "")
(import spork/http)

(group "query strings"
  (each-case [["a=1&b&a=2" @{"a" @["1" "2"] "b" true}]
              ["" @{}]
              ["x=" @{"x" ""}]
              ["k=a+b%20c%2B&j=%e2%82%ac" @{"k" "a b c+" "j" "\xe2\x82\xac"}]
              ["a=1;b=2&&c" @{"a" "1" "b" "2" "c" true}]
              ["a=1&a=2&a=3" @{"a" @["1" "2" "3"]}]]
    (fn [[qs want]] (is= want (first (peg/match http/query-string-grammar qs)) qs)))
  (is= nil (peg/match http/query-string-grammar "a=%zz") "a broken escape does not parse")
  (with-server [s http/server (fn [req] {:body (string/format "%j" [(req :route) (req :query-string) (get req :query)])})]
    (def r (http/request "GET" (string "http://127.0.0.1:" port "/p/q?a=1&b")))
    (is= ["/p/q" "a=1&b" @{"a" "1" "b" true}] (parse (r :body)) "route, query string and query")
    (def r (http/request "GET" (string "http://127.0.0.1:" port "/p")))
    (is= ["/p" nil nil] (parse (r :body)) "no query")))

(group "urls"
  (each-case [["http://example.com" ["http" "example.com" nil "/"]]
              ["https://a-b.example:8443/x/y?z=1&w" ["https" "a-b.example" "8443" "/x/y?z=1&w"]]
              ["http://127.0.0.1:80/" ["http" "127.0.0.1" "80" "/"]]]
    (fn [[url want]] (is= want (tuple ;(peg/match http/url-grammar url)) url)))
  (each-case ["ftp://x/" "http://user@host/" "http://[::1]/" "http://h/a b" "http://h/#frag"
              "http://h:/" "http://h?q"]
    (fn [url] (raises |(http/request "GET" url) (string "invalid url: " url) url))))

(group "cookies"
  (is= @["a" "1" "b" "x=y"] (peg/match http/cookie-grammar "a=1; b=x=y"))
  (with-server [s http/server (http/cookies (fn [req] {:body (string/format "%j" (req :cookies))}))]
    (def url (string "http://127.0.0.1:" port "/"))
    (is= @{"id" "7" "n" ""} (parse ((http/request "GET" url :headers {"Cookie" "id=7;n="}) :body)))
    (is= {} (parse ((http/request "GET" url) :body)) "no Cookie header")))

(group "middleware, router and logger"
  (def routes {"/s" "text" "/n" 404 "/v" {:status 201 :body "made"} "/f" (fn [_] {:status 202 :body "f"})
               :default 418})
  (def log @"")
  (def logged (http/logger (http/router routes)))
  (do
    (with-server [s http/server (fn [req] (setdyn :out log) (logged req))]
      (def url (string "http://127.0.0.1:" port))
      (each-case [["/s" 200 "text"] ["/n" 404 "Not Found"] ["/v" 201 "made"] ["/f" 202 "f"]
                  ["/other" 418 "I'm a teapot"]]
        (fn [[path status body]]
          (def r (http/request "GET" (string url path)))
          (is= [status body] [(r :status) (string (r :body))] path)))))
  (is (peg/match ~(* "GET 200 /s elapsed " (some :d) "." :d :d :d "ms\n") log) "logger line")
  (is= {:status 404 :body "Not Found"} ((http/router {}) @{:route "/x"}) "no route, no default")
  (raises |(http/middleware 299) "unknown status code 299"))

(defn echo-handler [req]
  (def body (http/read-body req))
  {:status 200 :headers {"X-Method" (req :method)} :body (or body "")})

(group "bodies arrive byte-exact both ways"
  (with-server [s http/server echo-handler]
    (def url (string "http://127.0.0.1:" port "/echo"))
    (each n [0 1 65536 (* 50 1024 1024)]
      (def data (random-bytes n))
      (def r (http/request "POST" url :body data))
      (is= 200 (r :status))
      (is (= (string data) (string (r :body))) (string n " bytes with Content-Length")))
    (def r (http/request "PUT" url :body ["ab" "" (random-bytes 100000) "z"]))
    (is= (+ 3 100000) (length (r :body)) "a chunked request body, an empty element skipped")
    (def r (http/request "POST" url :body (coro (yield "one") (yield "two"))))
    (is= "onetwo" (string (r :body)) "a fiber as the body")
    (def r (http/request "HEAD" url))
    (is= [200 nil] [(r :status) (r :body)] "HEAD reads no body")))

(group "responses: chunked, trailers, close-delimited, broken"
  (def canned
    {"/chunked" "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n"
     "/close" "HTTP/1.0 200 OK\r\n\r\nuntil the end"
     "/nobody" "HTTP/1.1 204 No Content\r\n\r\n"
     "/cut" "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"
     "/cutchunk" "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"
     "/badlen" "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"
     "/garbage" "NOT HTTP\r\n\r\n"
     "/interim" "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
     "/repeat" "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n"
     "/huge" "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nabc"
     "/hugechunk" "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc"})
  (def s (net/server "127.0.0.1" 0
                     (fn [c]
                       (defer (:close c)
                         (def buf @"")
                         (:read c 4096 buf)
                         (def path (get (string/split " " buf) 1))
                         (:write c (get canned path ""))))))
  (def url (string "http://127.0.0.1:" (port-of s)))
  (defer (:close s)
    (def r (http/request "GET" (string url "/chunked")))
    (is= ["hello world" "chunked"] [(string (r :body)) ((r :headers) "transfer-encoding")])
    (is= "until the end" (string ((http/request "GET" (string url "/close")) :body))
         "no length: the body runs to the close")
    (is= nil ((http/request "GET" (string url "/nobody")) :body) "204 has no body")
    (raises |(http/request "GET" (string url "/cut")) "end of stream")
    (raises |(http/request "GET" (string url "/cutchunk")) "end of stream")
    (raises |(http/request "GET" (string url "/badlen")) `invalid content-length: "-1"`)
    (is= [false :error] (protect (http/request "GET" (string url "/garbage"))) "a head that is no HTTP")
    (def r (http/request "GET" (string url "/interim")))
    (is= [200 "ok"] [(r :status) (string (r :body))] "an interim 103 is passed over")
    (is= @["a=1" "b=2"] ((get (http/request "GET" (string url "/repeat")) :headers) "set-cookie")
         "a repeated header becomes an array")
    # A read that would take a buffer past 2^31 - 1 bytes would leave the
    # fiber unable to wait again; it is refused before it starts.
    (raises |(http/request "GET" (string url "/huge")) "body too large for a buffer: more than 2147483647 bytes")
    (raises |(http/request "GET" (string url "/hugechunk")) "body too large for a buffer: more than 2147483647 bytes")
    (is= "hello world" (string ((http/request "GET" (string url "/chunked")) :body)) "the same fiber goes on reading")))

(group "keep-alive"
  (def seen @[])
  (with-server [s http/server (fn [req] (array/push seen (req :connection)) {:body (req :path)})]
    (def two (raw port "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
    (is= "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/1HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/2" two
         "pipelined requests, answered in order, then the close that was asked for, said so")
    (is= 2 (length seen))
    (is (= (seen 0) (seen 1)) "one connection served both")
    (def old (raw port "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n"))
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/a" old "HTTP/1.0 gets one answer, then the close")
    (def kept (raw port "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c HTTP/1.0\r\n\r\n"))
    (is= (string "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n/a"
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/b")
         kept "HTTP/1.0 with keep-alive keeps the connection, and says so")
    # A body the handler did not read is skipped, so the next request still parses.
    (def r (raw port "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /q HTTP/1.1\r\nConnection: close\r\n\r\n"))
    (is= "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n/pHTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/q" r
         "an unread body is skipped")
    (def r (raw port "POST /big HTTP/1.1\r\nContent-Length: 5000000\r\n\r\nxyz" 2))
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\n/big" r
         "an unread body too long to skip ends the connection, and says so")))

(group "a streamed body to an HTTP/1.0 client: as it is, ended by the close"
  (with-server [s http/server (fn [req] {:body ["ab" "" "cd"]})]
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd"
         (raw port "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n")
         "no chunk framing, and no second request on that connection")
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"
         (raw port "GET / HTTP/1.1\r\nConnection: close\r\n\r\n" 1)
         "HTTP/1.1 still gets chunks")))

(group "a nil body on an open connection is an empty one"
  (with-server [s http/server (fn [req] {:status 200})]
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
         (raw port "GET / HTTP/1.1\r\nConnection: close\r\n\r\n" 2)
         "the client asked to close: the close ends it")
    (def r (raw port "GET / HTTP/1.1\r\n\r\n" 0.5))
    (is= "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" r "kept open: a length of 0")))

(group "Expect: 100-continue"
  (with-server [s http/server echo-handler]
    (def r (raw port "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"))
    (is (string/has-prefix? "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" r) "100 before the answer")))

(group "bad request heads"
  (def served @[])
  (with-server [s http/server (fn [req] (array/push served (req :path)) {:body "ok"})]
    (each-case [["GET /\x01 HTTP/1.1\r\n\r\n" 400 "a control byte in the target"]
                ["GET / HTTP/2.0\r\n\r\n" 400 "not HTTP/1.x"]
                ["get / HTTP/1.1\r\n\r\n" 400 "a lower-case method"]
                ["GET / HTTP/1.1\r\nBad Name: x\r\n\r\n" 400 "a blank in a header name"]
                ["GET / HTTP/1.1\r\nX: a\nY: b\r\n\r\n" 400 "a bare LF"]
                ["GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n" 400 "a folded line"]
                ["GET / HTTP/1.1\r\nX: a" 400 "the head cut short"]
                [(string "GET /" (string/repeat "a" 9000) " HTTP/1.1\r\n\r\n") 414 "a long request line"]
                [(string "GET / HTTP/1.1\r\nX: " (string/repeat "a" 100000) "\r\n\r\n") 431 "a 100 KB header line"]
                [(string "GET / HTTP/1.1\r\n" (string/repeat "X: a\r\n" 10000) "\r\n") 431 "10,000 headers"]
                [(string "GET / HTTP/1.1\r\n" (string/repeat "X: a\r\n" 101) "\r\n") 431 "101 headers"]
                ["POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n" 501 "a transfer coding not served"]
                ["POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" 501 "codings before chunked"]
                ["POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" 501 "a repeated coding"]
                ["POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n" 400 "a length that is no number"]
                ["POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab" 400 "two lengths"]]
      (fn [[bytes status what]]
        (def got (raw port bytes))
        (is (string/has-prefix? (string "HTTP/1.1 " status " ") got) what)
        (is (string/find "Connection: close\r\n" got) (string what ": closes"))))
    (is= @[] served "no handler saw any of them")
    (def got (raw port "POST /both HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n"))
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok" got
         "both framings: answered, then closed, so nothing can hide behind the body")
    (def got (raw port (string "GET /ok HTTP/1.1\r\n" (string/repeat "X: a\r\n" 100) "Connection: close\r\n\r\n")))
    (is (string/has-prefix? "HTTP/1.1 431 " got) "100 headers plus Connection is 101")
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"
         (raw port (string "GET /ok HTTP/1.1\r\n" (string/repeat "X: a\r\n" 99) "Connection: close\r\n\r\n"))
         "100 headers are served")))

(group "200 concurrent clients while others send hostile heads"
  (with-server [s http/server (fn [req] (ev/sleep 0.01) {:body (req :path)})]
    (def url (string "http://127.0.0.1:" port))
    (def results (ev/chan 400))
    (def n 200)
    (for i 0 n
      (ev/spawn
        (ev/give results
                 (try (= (string "/" i) (string ((http/request "GET" (string url "/" i)) :body)))
                   ([_] false)))))
    (def hostile
      (seq [bytes :in [(string "GET / HTTP/1.1\r\nX: " (string/repeat "a" 100000) "\r\n\r\n")
                       (string "GET / HTTP/1.1\r\n" (string/repeat "X: a\r\n" 10000) "\r\n")]]
        (ev/spawn (ev/give results (raw port bytes)))))
    (def answers (seq [_ :range [0 (+ n 2)]] (ev/with-deadline 30 (ev/take results))))
    (is= n (count true? answers) "every client answered")
    (is (all |(or (= $ "") (string/has-prefix? "HTTP/1.1 431 " $)) (filter string? answers))
        "the hostile ones got 431 or a closed connection")))

(group "request bodies past the server's bound"
  (def seen @[])
  (defn counting [req]
    (def body (http/read-body req))
    (array/push seen (length body))
    {:status 200 :body (string (length body))})
  (with-server [s |(http/server $0 $1 $2 {:max-body-size 1000}) counting]
    (each-case [["POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\nabc" 413 "a length past the bound"]
                ["POST / HTTP/1.1\r\nContent-Length: 999999999999999\r\n\r\n" 413 "a length past 2^31"]
                ["POST / HTTP/1.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n" 413 "refused before 100 Continue"]
                ["POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc" 413 "a 4 GiB chunk"]
                [(string "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" (string/repeat "a" 600)
                         "\r\n258\r\n" (string/repeat "a" 600) "\r\n0\r\n\r\n") 413 "chunks that add up past it"]
                ["POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n" 413 "the largest chunk size"]
                ["POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" 400 "a chunk size that is no number"]
                ["POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY" 400 "a chunk not ended by CRLF"]
                [(string "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" (string/repeat "X: y\r\n" 20000))
                 400 "an endless trailer"]
                ["POST / HTTP/1.1\r\nContent-Length: 9999999999999999\r\n\r\n" 400 "a length of 16 digits"]]
      (fn [[bytes status what]]
        (def got (raw port bytes))
        (is (string/has-prefix? (string "HTTP/1.1 " status " ") got) (string what ": " status))
        (is (string/find "Connection: close\r\n" got) (string what ": closes"))
        (is (not (string/find "100 Continue" got)) (string what ": no leave to send"))))
    (is= @[] seen "no handler got any of those bodies")
    (def r (http/request "POST" (string "http://127.0.0.1:" port "/") :body (string/repeat "b" 1000)))
    (is= [200 "1000"] [(r :status) (string (r :body))] "a body at the bound is read, and the server goes on"))
  (with-server [s http/server (fn [req] (def [ok err] (protect (http/read-body req))) {:status 422 :body (string err)})]
    (def got (raw port "POST / HTTP/1.1\r\nContent-Length: 70000000\r\n\r\nabc"))
    (is= "HTTP/1.1 422 Unprocessable Content\r\nConnection: close\r\nContent-Length: 40\r\n\r\nbody too large: more than 67108864 bytes" got
         "64 MiB by default; a handler may answer the refusal itself, and the connection still ends"))
  (each [opts msg] [[{:max-body-size -1} "max-body-size must be an integer from 0 to 2147483647, got -1"]
                    [{:max-body-size 3e9} "max-body-size must be an integer from 0 to 2147483647, got 3000000000"]
                    [{:head-timeout 0} "head-timeout must be a positive number of seconds, got 0"]
                    [{:body-timeout "1"} "body-timeout must be a positive number of seconds, got \"1\""]]
    (raises |(http/server (fn [_] {}) "127.0.0.1" 0 opts) msg msg)))

(group "a deadline for the whole head, an idle timeout for bodies"
  (with-server [s |(http/server $0 $1 $2 {:head-timeout 0.4 :body-timeout 0.3})
                (fn [req] {:status 200 :body (string (length (or (http/read-body req) "")))})]
    (def c (net/connect "127.0.0.1" port))
    (def [took r] (elapsed |(each b (string "GET / HTTP/1.1\r\nX: " (string/repeat "a" 60))
                              (:write c (string/from-bytes b))
                              (ev/sleep 0.03))))
    (is (and (not (first r)) (< 0.35 took 1.2)) (string "a head sent a byte at a time is cut at 0.4 s, not let go on: " took))
    (:close c)
    (def c (net/connect "127.0.0.1" port))
    (:write c "GET / HTTP/1.1\r\n\r\n")
    (def [took r] (elapsed |(do (:read c 1000 @"" 2) (:read c 1000 @"" 2))))
    (is (and (= [true nil] r) (< 0.3 took 1.2)) (string "an idle kept-alive connection ends at the head deadline: " took))
    (:close c)
    (def c (net/connect "127.0.0.1" port))
    (:write c "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789")
    (def [took r] (elapsed |(:read c 1000 @"" 2)))
    (is (and (= [true nil] r) (< 0.25 took 1.0)) (string "a body that stalls is closed unanswered: " took))
    (:close c)
    (def c (net/connect "127.0.0.1" port))
    (:write c "POST / HTTP/1.1\r\nContent-Length: 12\r\nConnection: close\r\n\r\n")
    (repeat 12 (ev/sleep 0.1) (:write c "x"))
    (is= "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n12" (string (:read c 1000 @"" 2))
         "a body that keeps coming, slower than the idle timeout in all, is read")
    (:close c)))

(group "a handler's error is a 500 that says nothing of it"
  (def [proc port]
    (talvo-server ```
      (import spork/http)
      (def s (http/server (fn [req]
                            (case (req :route)
                              "/boom" (error "secret-token-1234")
                              "/bad" {:headers {"Location" "/x\r\nSet-Cookie: evil=1"} :body "b"}
                              "/gen" {:body (coro (yield "part") (error "gen-broke"))}
                              {:body "ok"}))
                          "127.0.0.1" 0))
      (print (get (net/localname s) 1))
      (flush)
      (ev/sleep 60)```))
  (def err
    (do
      (def boom (raw port "GET /boom HTTP/1.1\r\n\r\n"))
      (is= "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 21\r\n\r\nInternal Server Error"
           boom "a raised error")
      (def bad (raw port "GET /bad HTTP/1.1\r\n\r\n"))
      (is (and (string/has-prefix? "HTTP/1.1 500 " bad) (not (string/find "evil" bad)))
          "a header that would split the answer: 500, and nothing of it sent")
      (def gen (raw port "GET /gen HTTP/1.1\r\n\r\n"))
      (is= "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n" gen
           "a body that fails part way: the answer is cut short, never ended as if whole")
      (def r (run [] :argv ["curl" "-sS" "-w" " %{http_code}" (string "http://127.0.0.1:" port "/boom")] :path-search true))
      (is= [0 "Internal Server Error 500"] [(r :status) (r :out)] "curl gets the 500, not an empty reply")
      (is= "ok" (string ((http/request "GET" (string "http://127.0.0.1:" port "/")) :body)) "and the server goes on")
      (stop-talvo proc)))
  (each what ["secret-token-1234" "invalid value for header Location" "gen-broke"]
    (is (string/find what err) (string what ", with its stack trace, goes to stderr"))))

(group "header fields that would break the message are refused"
  (with-server [s http/server echo-handler]
    (def url (string "http://127.0.0.1:" port "/"))
    (each-case [[{"X" "a\r\nInjected: 1"} "invalid value for header X: \"a\\r\\nInjected: 1\""]
                [{"X" "a\nb"} "invalid value for header X: \"a\\nb\""]
                [{"X" "a\0b"} "invalid value for header X: \"a\\0b\""]
                [{"X\r\nY" "1"} "invalid header name: \"X\\r\\nY\""]
                [{"" "1"} "invalid header name: \"\""]
                [{"X" ["ok" "b\rc"]} "invalid value for header X: \"b\\rc\""]]
      (fn [[headers msg]] (raises |(http/request "GET" url :headers headers) msg msg)))
    (raises |(http/request "GET X" url) "invalid method: \"GET X\""))
  (def out @"")
  (http/send-response @{:write (fn [_ b] (buffer/push out b))}
                      {:status 201 :headers {"A" ["1" "2"] :B 3} :body "xy"})
  (is (string/has-prefix? "HTTP/1.1 201 Created\r\n" out))
  (is (and (string/find "A: 1\r\nA: 2\r\n" out) (string/find "B: 3\r\n" out)
           (string/has-suffix? "Content-Length: 2\r\n\r\nxy" out))
      "one line per value of a tuple, keyword names, a length for bytes"))

(group "the client refuses to send https in clear text"
  (raises |(http/request "GET" "https://127.0.0.1:1/") "https needs a TLS stream factory: https://127.0.0.1:1/")
  (var asked nil)
  (def factory (fn [host port & more] (set asked [host port ;more]) (error "stop here")))
  (raises |(http/request "GET" "https://h.example/" :stream-factory factory) "stop here")
  (is= ["h.example" "443"] asked "the factory gets the host and port 443")
  (raises |(http/request "GET" "https://h.example:8443/" :stream-factory factory :stream-opts {:v 1}) "stop here")
  (is= ["h.example" "8443" {:v 1}] asked "and the stream options when given"))

(group "the request on the wire"
  (def got @"")
  (def s (net/server "127.0.0.1" 0
                     (fn [c]
                       (defer (:close c)
                         (:read c 4096 got)
                         (:write c "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")))))
  (defer (:close s)
    (def port (port-of s))
    (http/request "POST" (string "http://localhost:" port "/a?b") :headers {"X-One" 1} :body "hi")
    (is= (string "POST /a?b HTTP/1.1\r\nHost: localhost:" port "\r\nX-One: 1\r\nContent-Length: 2\r\n\r\nhi")
         (string got) "request line, Host with the port, headers, length, body")
    (buffer/clear got)
    (http/request "GET" (string "http://127.0.0.1:" port "/") :headers {"host" "other"})
    (is= "GET / HTTP/1.1\r\nhost: other\r\n\r\n" (string got) "a Host of the caller's replaces the default")))

(done)
