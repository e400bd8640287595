# spork-https as scripts import it, over plain http on loopback: the default
# User-Agent of the overlay, redirects, sinks, response streams and downloads
# that never leave a partial file.
(import ../helper :prefix "")
(import ../spork/_http :prefix "")
(import spork/http)
(import spork-https :as https)

(def version ((parse (slurp "src/talvo/talvo.jdn")) :version))

# A server that records every request head it receives.
(def seen @[])
(defn recorder [routes]
  (fn [req]
    (array/push seen req)
    (def h (get routes (req :route)))
    (if h (h req) {:status 200 :body (string "at " (req :path))})))

(defn last-headers [] ((last seen) :headers))

(group "the default User-Agent"
  (with-server [s http/server (recorder {})]
    (def url (string "http://127.0.0.1:" port "/ua"))
    (https/get url)
    (is= (string "talvo/" version) (get (last-headers) "user-agent") "no options")
    (def mine @{"user-agent" "my-tool"})
    (def before (table/clone mine))
    (https/get url :headers mine)
    (is= "my-tool" (get (last-headers) "user-agent") "a lower-case key: the caller's value alone")
    (is= before mine "the caller's headers table is unchanged")
    (https/get url :headers {"USER-AGENT" "Loud"})
    (is= "Loud" (get (last-headers) "user-agent") "a key in capitals")
    (https/get url :headers {:User-Agent "kw-tool"})
    (is= "kw-tool" (get (last-headers) "user-agent") "a keyword key counts: no default beside it")
    (https/get url :headers {'user-agent "sym-tool" "X-Other" "1"})
    (is= ["sym-tool" "1"] [(get (last-headers) "user-agent") (get (last-headers) "x-other")] "a symbol key")
    (def opts {:headers {"Accept" "text/plain"}})
    (https/post url :body "b" ;(kvs opts))
    (is= [(string "talvo/" version) "text/plain" "b"]
         [(get (last-headers) "user-agent") (get (last-headers) "accept") (string ((last seen) :body))]
         "other headers and the body pass through")
    (def ua-dir (temp-dir))
    (def calls [[|(https/request "PUT" url) "PUT"] [|(https/put url) "PUT"] [|(https/patch url) "PATCH"]
                [|(https/delete url) "DELETE"] [|(https/head url) "HEAD"]
                [|(https/download url (string ua-dir "/ua-download")) "GET"] [|(:close (https/open-stream url :method "POST")) "POST"]])
    (each [call method] calls
      (call)
      (is= [method (string "talvo/" version)] [((last seen) :method) (get (last-headers) "user-agent")]
           (string method " sends the default too")))
    (rm-tree ua-dir)))

(group "what the overlay wraps"
  (def env (require "spork-https"))
  (def wrapped ['request 'open-stream 'download 'get 'post 'put 'patch 'delete 'head])
  (each name wrapped
    (def b (env name))
    (is (string/has-suffix? "\n\ntalvo adds: a default User-Agent header." (b :doc)) (string name " doc"))
    (is (string/find "overlay-spork-https" (first (b :source-map))) (string name " is the overlay's")))
  (is= (string "(get url &keys opts)\n\n(get url &keys opts)\n\nSends a GET request to url and returns"
               " the response; see request for the options.\n\ntalvo adds: a default User-Agent header.")
       (get-in env ['get :doc]) "signature, upstream's docstring, the note")
  (eachp [name b] env
    (unless (or (index-of name wrapped) (get b :private))
      (is (string/find "spork-https/init.janet" (first (get b :source-map ["?"])))
          (string name " is upstream's"))))
  (is (not (string/find "talvo adds" (get-in env ['server :doc]))) "server is not wrapped")
  (raises |(https/server (fn [_] {}) "127.0.0.1" 0 {}) "https server needs :cert and :key in its options"))

(group "redirects"
  (with-server [other http/server (recorder {})]
    (def other-url (string "http://127.0.0.1:" port))
    (with-server [s http/server
                  (recorder
                    {"/hop1" (fn [_] {:status 301 :headers {"Location" "/hop2"}})
                     "/hop2" (fn [_] {:status 302 :headers {"Location" "hop3?x=1"}})
                     "/hop3" (fn [_] {:status 307 :headers {"Location" "/dest#frag"}})
                     "/see-other" (fn [_] {:status 303 :headers {"Location" "/dest"}})
                     "/keep" (fn [_] {:status 308 :headers {"Location" "/dest"}})
                     "/loop" (fn [_] {:status 302 :headers {"location" "/loop"}})
                     "/away" (fn [_] {:status 302 :headers {"Location" (string other-url "/there")}})
                     "/no-location" (fn [_] {:status 302 :body "stay"})
                     "/dest" (fn [req] {:status 200 :body (string (req :method) " " (req :path) " "
                                                                    (or (http/read-body req) ""))})})]
      (def url (string "http://127.0.0.1:" port))
      (def r (https/get (string url "/hop1") :max-redirects 3))
      (is= [200 "GET /dest "] [(r :status) (string (r :body))] "three hops within :max-redirects 3")
      (is= "/hop3?x=1" ((seen (- (length seen) 2)) :path) "a relative Location")
      (raises |(https/get (string url "/hop1") :max-redirects 2)
              (string "too many redirects (more than 2): " url "/dest"))
      (raises |(https/get (string url "/loop")) (string "too many redirects (more than 10): " url "/loop")
              "the default bound")
      (is= "POST /dest data" (string ((https/post (string url "/hop3") :body "data") :body)) "307 keeps POST")
      (is= "POST /dest data" (string ((https/post (string url "/keep") :body "data") :body)) "308 keeps POST")
      (is= "GET /dest " (string ((https/post (string url "/see-other") :body "data") :body)) "303 makes GET")
      (is= "GET /dest " (string ((https/post (string url "/hop1") :body "data") :body)) "301 turns POST into GET")
      (raises |(https/put (string url "/keep") :body ["streamed"])
              (string "cannot send a streamed body again after a redirect to " url "/dest"))
      (def r (https/get (string url "/no-location")))
      (is= [302 "stay"] [(r :status) (string (r :body))] "a redirect without Location is the answer")
      (def secrets {"Authorization" "Bearer t" "Cookie" "c=1" "X-Keep" "k"})
      (https/get (string url "/away") :headers secrets)
      (def h (last-headers))
      (is= ["/there" nil nil "k"] [((last seen) :path) (h "authorization") (h "cookie") (h "x-keep")]
           "credentials stay with their origin")
      (https/get (string url "/hop1") :headers secrets)
      (is= "Bearer t" (get (last-headers) "authorization") "and go along on the same origin"))))

(group "Location values"
  (def resolve (get-in (require "spork-https") ['resolve-location :value]))
  (def here {:scheme "http" :host "h" :port "80" :path "/b/a?q"})
  (each-case [["c" "http://h:80/b/c"]
              ["?z" "http://h:80/b/a?z"]
              ["/top#part" "http://h:80/top"]
              ["//x/y" "http://x/y"]
              ["https://o:1/p" "https://o:1/p"]]
    (fn [[loc want]] (is= want (resolve here loc) loc))))

(group "bodies into sinks and streams"
  (def big (random-bytes 3000000))
  (with-server [s http/server
                (fn [req]
                  (case (req :route)
                    "/big" {:status 200 :body big}
                    "/chunks" {:status 200 :body (seq [i :range [0 50]] (string/repeat (string (% i 10)) 1000))}
                    "/cut" {:status 200 :headers {"Content-Length" "1000" "Connection" "close"} :body (string/repeat "x" 10)}
                    "/missing" {:status 404 :body "no"}
                    {:status 200 :body "small"}))]
    (def url (string "http://127.0.0.1:" port))
    (def buf @"prefix:")
    (def r (https/get (string url "/big") :sink buf))
    (is (and (= buf (r :body)) (= (string "prefix:" big) (string buf))) "a buffer sink is the body")
    (def pieces @[])
    (def r (https/get (string url "/big") :sink |(array/push pieces (string $))))
    (is= [nil (string big)] [(r :body) (string/join pieces)] "a function sink gets every piece")
    (def dir (temp-dir))
    (defer (rm-tree dir)
      (with [f (file/open (string dir "/f") :wb)]
        (https/get (string url "/chunks") :sink f))
      (is= 50000 (length (slurp (string dir "/f"))) "a file sink")
      (def r (https/download (string url "/big") (string dir "/dl")))
      (is= [200 nil] [(r :status) (r :body)])
      (is (= (string big) (string (slurp (string dir "/dl")))) "a download byte-exact")
      (spit (string dir "/keep") "old")
      (raises |(https/download (string url "/missing") (string dir "/keep"))
              (string "download failed: 404 Not Found: " url "/missing"))
      (raises |(https/download (string url "/cut") (string dir "/keep")) "end of stream")
      (is= "old" (string (slurp (string dir "/keep"))) "a failed download leaves dest as it was")
      (is= @["dl" "f" "keep"] (sort (os/dir dir)) "and no partial file")
      (each [what path] [["a directory" dir] ["a device" "/dev/null"]]
        (raises |(https/download (string url "/big") path)
                (string "download: " path " is not a regular file") (string "refuses " what)))
      (is (= :character (os/stat "/dev/null" :mode)) "/dev/null stays a device"))
    (with [st (https/open-stream (string url "/chunks"))]
      (is= 200 (st :status))
      (is= "0000" (string (:read st 4)) "the first bytes")
      (def rest @"")
      (while (:read st 777 rest))
      (is= 49996 (length rest) "the rest, in pieces")
      (is= nil (:read st 10) "nil at the end"))
    (def st (https/open-stream (string url "/big")))
    (is= (length big) (length (:read st)) "without a count, everything")
    (:close st)))

(group "a response without length runs to the close"
  (def s (net/server "127.0.0.1" 0
                     (fn [c] (defer (:close c) (:read c 4096) (:write c "HTTP/1.1 200 OK\r\n\r\nall of it")))))
  (defer (:close s)
    (is= "all of it" (string ((https/get (string "http://127.0.0.1:" (port-of s) "/")) :body)))))

(done)
