(import ../helper :prefix "")
(import spork/netrepl)
(import spork/msg)

(defn connect [port hello]
  (def conn (net/connect "127.0.0.1" port))
  (def [send recv] (msg/make-proto conn))
  (send hello)
  [conn send recv])

(defn local-port [listener] (get (net/localname listener) 1))

(group "defaults bind to the loopback address"
  (is= "127.0.0.1" netrepl/default-host)
  (is= "9365" netrepl/default-port))

(def cleaned @[])
(def server (netrepl/server "127.0.0.1" "0" nil |(array/push cleaned $) |(string "hi " $ "\n")))
(def port (local-port server))

(defer (:close server)
  (group "a session: prompts, output, results and errors"
    (def [conn send recv] (connect port "ann"))
    (is= "\xFFhi ann\n" (recv) "the welcome comes first")
    (is= "ann:1:> " (recv))
    (send "(print \"x\") (+ 1 2)\n")
    (is= "\xFFx\n\e[36mnil\e[0m\n\e[32m3\e[0m\n" (recv) "results are printed with %.20Q")
    (is= "ann:2:> " (recv))
    (send "(def big (range 30)) (length big)\n")
    (is (string/has-suffix? "\e[32m30\e[0m\n" (recv)))
    (recv)
    (send "(+ 1\n")
    (is= "ann:4:(> " (recv) "an open form shows in the prompt")
    (send "\xFE:cancel")
    (is= "ann:4:> " (recv) "cancel drops the open form")
    (send "(error \"boom\")\n")
    (is (string/has-prefix? "\xFFerror: boom" (recv)))
    (recv)
    (send "\xFF(+ 40 2)")
    (is= "42" (recv) "a query comes back as JDN")
    (send "\xFF(fn [] 1)")
    (is= "nil" (recv) "a value that is not JDN comes back as nil")
    (:close conn)
    (ev/sleep 0.05)
    (is= 1 (length cleaned) "cleanup ran for the closed stream"))

  (group "settings frame and separate environments"
    (def [c1 s1 r1] (connect port (string "\xFF" (string/format "%j" {:name "bob"}))))
    (r1)
    (is= "bob:1:> " (r1))
    (s1 "(def secret 7)\n")
    (r1) (r1)
    (def [c2 s2 r2] (connect port "cy"))
    (r2) (r2)
    (s2 "secret\n")
    (is (string/find "unknown symbol secret" (r2)) "each client has its own environment")
    (:close c1)
    (:close c2))

  (group "auto-flush sends the output of each form at once"
    (def [c s r] (connect port (string "\xFF" (string/format "%j" {:name "af" :auto-flush true}))))
    (is= "\xFFhi af\n" (r))
    (r)
    (s "(print 1) 2\n")
    (is= "\xFF1\n\e[36mnil\e[0m\n" (r))
    (is= "\xFF\e[32m2\e[0m\n" (r))
    (is= "af:2:> " (r))
    (:close c)))

(group "server-single shares one environment"
  (def s (netrepl/server-single "127.0.0.1" "0"))
  (def p (local-port s))
  (defer (:close s)
    (def [c1 s1 r1] (connect p "a"))
    (r1)
    (s1 "(def shared 5)\n")
    (r1) (r1)
    (def [c2 s2 r2] (connect p "b"))
    (r2)
    (s2 "(* 2 shared)\n")
    (is= "\xFF10\n" (r2))
    (:close c1)
    (:close c2)))

(group "the client with piped input"
  (def s (netrepl/server "127.0.0.1" "0"))
  (def p (local-port s))
  (defer (:close s)
    (def r (run ["-e" (string/format "(import spork/netrepl) (netrepl/client \"127.0.0.1\" %j \"me\")" (string p))]
                :input "(+ 20 22)\n(print :side)\n"))
    (is= 0 (r :status) (r :err))
    (is= "me:1:> \e[32m42\e[0m\nme:2:> side\n\e[36mnil\e[0m\nme:3:> " (r :out))))

(done)
