# spork/http against real peers on loopback: the client fetches from Python's
# http.server, and curl talks to talvo's server; bodies compared by SHA-256.
(import ../helper :prefix "")
(import ./_http :prefix "")
(import spork/http)

(def dir (temp-dir))
(def sizes {"empty" 0 "one" 1 "sixty-four-k" 65536 "fifty-m" (* 50 1024 1024)})
(def names (sorted (keys sizes)))
(each name names
  (spit (string dir "/" name) (random-bytes (sizes name))))
(os/mkdir (string dir "/out"))

(defer (rm-tree dir)
  (group "the client against Python's http.server"
    (def port (free-port))
    (def py (spawn ["python3" "-m" "http.server" "--bind" "127.0.0.1" "--directory" dir (string port)]
                   {:out (file/open "/dev/null" :w) :err (file/open "/dev/null" :w)}))
    (defer (stop py)
      (wait-port port)
      (each name names
        (def r (http/request "GET" (string "http://127.0.0.1:" port "/" name)))
        (def out (string dir "/out/py-" name))
        (spit out (or (r :body) ""))
        (is= [200 (sha256 (string dir "/" name))] [(r :status) (sha256 out)] name))
      (is= 404 ((http/request "GET" (string "http://127.0.0.1:" port "/missing")) :status))))

  (defn serve [req]
    (def route (req :route))
    (cond
      (= route "/upload")
      (let [body (http/read-body req)]
        (spit (string dir "/out/up-" (get-in req [:query "name"])) body)
        {:status 201 :body (string (length body))})
      (= route "/chunked")
      {:status 200 :body (seq [i :range [0 1000]] (string i ","))}
      (let [p (string dir route)]
        (if (and (has-key? sizes (string/slice route 1)) (os/stat p))
          {:status 200 :headers {"Content-Type" "application/octet-stream"} :body (slurp p)}
          {:status 404 :body "Not Found"}))))

  (defn curl [& args]
    (run ["curl" "-sS" ;args] :argv ["curl" "-sS" ;args] :path-search true))

  (group "curl against talvo's server"
    (with-server [s http/server serve]
      (def base (string "http://127.0.0.1:" port))
      (each name names
        (def out (string dir "/out/curl-" name))
        (def r (curl "-o" out (string base "/" name)))
        (is= 0 (r :status) (r :err))
        (is= (sha256 (string dir "/" name)) (sha256 out) (string "download " name))
        (def r (curl "--data-binary" (string "@" dir "/" name) (string base "/upload?name=" name)))
        (is= (string (sizes name)) (r :out) (string "upload " name))
        (is= (sha256 (string dir "/" name)) (sha256 (string dir "/out/up-" name)) (string "upload " name)))
      (def r (curl "-H" "Transfer-Encoding: chunked" "--data-binary" (string "@" dir "/sixty-four-k")
                   (string base "/upload?name=chunked")))
      (is= "65536" (r :out) "a chunked upload")
      (is= (sha256 (string dir "/sixty-four-k")) (sha256 (string dir "/out/up-chunked")))
      (def r (curl (string base "/chunked")))
      (is= (string/join (seq [i :range [0 1000]] (string i ",")) "") (r :out) "a chunked download")
      (def r (curl "--http1.0" "-i" (string base "/chunked")))
      (is (and (not (string/find "Transfer-Encoding" (r :out)))
               (string/has-suffix? (string "\r\n\r\n" (string/join (seq [i :range [0 1000]] (string i ",")) ""))
                                   (r :out)))
          "an HTTP/1.0 client gets a streamed body as it is")
      (def r (curl "-v" "-o" "/dev/null" "-o" "/dev/null" (string base "/one") (string base "/empty")))
      (is (string/find "Re-using existing connection" (r :err)) "curl reuses the connection")
      (def r (curl "-o" "/dev/null" "-w" "%{http_code}" (string base "/nope")))
      (is= "404" (r :out))
      (def r (curl "-v" "--http1.0" "-H" "Connection: keep-alive" "-o" "/dev/null" "-o" "/dev/null"
                   (string base "/one") (string base "/empty")))
      (is (string/find "Re-using existing connection" (r :err)) "HTTP/1.0 with keep-alive keeps the connection")
      (is (string/find "< Connection: keep-alive" (r :err)) "and the answer says so")))

  (group "a client that asks to close: Python's http.client"
    (with-server [s http/server serve]
      (def r (run [] :argv ["python3" "-c" (string/format ```
import http.client
c = http.client.HTTPConnection("127.0.0.1", %d)
c.request("GET", "/one", headers={"Connection": "close"})
r = c.getresponse()
print(r.status, r.getheader("Connection"), len(r.read()), r.will_close)
print(c.sock is None)
``` port)] :path-search true))
      (is= "200 close 1 True\nTrue\n" (r :out) (r :err))))

  (group "a 2.2 GB chunked upload: 413 at the bound, and the next client is served"
    # The body comes from a generator, a megabyte at a time, and the client
    # reads the answer as soon as there is one.
    (with-server [s http/server (fn [req] {:status 200 :body (string (length (or (http/read-body req) "")))})]
      (def r (run [] :argv ["python3" "-c" (string/format ```
import select, socket
def frames(total):
    piece = b"x" * (1 << 20)
    frame = b"%%x\r\n" %% len(piece) + piece + b"\r\n"
    for _ in range(total // len(piece)):
        yield frame
    yield b"0\r\n\r\n"
c = socket.create_connection(("127.0.0.1", %d))
c.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
c.setblocking(False)
body = frames(2200 * 1000 * 1000)
pending, sent, answer = b"", 0, b""
while b"\r\n\r\n" not in answer:
    r, w, _ = select.select([c], [c], [], 20)
    if r:
        try:
            data = c.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        answer += data
    elif w:
        pending = pending or next(body, b"")
        try:
            n = c.send(pending)
        except (BrokenPipeError, ConnectionResetError):
            continue
        sent, pending = sent + n, pending[n:]
    else:
        break
print(answer.split(b"\r\n")[0].decode())
print(sent < 200 * 1000 * 1000)
d = socket.create_connection(("127.0.0.1", %d))
d.sendall(b"POST /next HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")
out = b""
while True:
    part = d.recv(65536)
    if not part:
        break
    out += part
print(out.split(b"\r\n")[0].decode(), out.split(b"\r\n\r\n")[1].decode())
``` port port)] :path-search true))
      (is= "HTTP/1.1 413 Content Too Large\nTrue\nHTTP/1.1 200 OK 3\n" (r :out) (r :err))))

  (group "the client's timeouts against Python peers that stall"
    (def peer ```
import socket, sys, threading, time
mode = sys.argv[1]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
def serve(c):
    try:
        c.recv(65536)
        if mode == "silent":
            time.sleep(30)
        elif mode == "continue":
            while True:
                c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        elif mode == "slow-continue":
            while True:
                c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                time.sleep(0.05)
        elif mode == "stall-body":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            time.sleep(30)
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
```)
    (each-case [["silent" "timed out after 0.4s waiting for the response head" 0.35 1.2]
                ["continue" "too many interim responses: more than 10" 0 0.5]
                ["slow-continue" "timed out after 0.4s waiting for the response head" 0.35 1.2]
                ["stall-body" "timed out after 0.4s waiting for body data" 0.35 1.2]]
      (fn [[mode msg lo hi]]
        (def p (os/spawn ["python3" "-c" peer mode] :p {:out :pipe :err (file/open "/dev/null" :w)}))
        (defer (stop p)
          (def port (scan-number (string/trim (ev/read (p :out) 64 @"" 10))))
          (def [took r] (elapsed |(http/request "GET" (string "http://127.0.0.1:" port "/")
                                                :head-timeout 0.4 :body-timeout 0.4)))
          (is= [false msg] r mode)
          (is (<= lo took hi) (string mode " ends in time: " took)))))
    # A listener whose queue is full takes no more connections: the kernel
    # drops the handshake and the connect waits.
    (def p (os/spawn ["python3" "-c" ```
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(0)
port = s.getsockname()[1]
fill = []
for _ in range(8):
    c = socket.socket()
    c.setblocking(False)
    try:
        c.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    fill.append(c)
time.sleep(0.2)
print(port, flush=True)
time.sleep(30)
```] :p {:out :pipe :err (file/open "/dev/null" :w)}))
    (defer (stop p)
      (def port (scan-number (string/trim (ev/read (p :out) 64 @"" 10))))
      (def [took r] (elapsed |(http/request "GET" (string "http://127.0.0.1:" port "/") :connect-timeout 0.4)))
      (is= [false (string "timed out after 0.4s connecting to 127.0.0.1:" port)] r "a connect that hangs")
      (is (<= 0.35 took 1.2) (string "ends in time: " took)))))

(done)
