# The netrepl client on a real terminal: tmux runs it, the server runs here.
(import ../helper :prefix "")
(import ../talvo/_tmux :prefix "")
(import spork/netrepl)

(def server (with-dyns [:err @""] (netrepl/server "127.0.0.1" "0")))
(def port (get (net/localname server) 1))

# Keys go in only once the prompt shows: until then the terminal is not yet in
# the editor's raw mode.
(defer (do (stop-server) (:close server))
  (group "a session with the line editor"
    (def s (start 80 24 [(executable) "-e"
                         (string "'(import spork/netrepl) (netrepl/client \"127.0.0.1\" \"" port "\" \"tty\")'")]))
    (wait-for s "tty:1: ")
    (type-text s "(+ 40 2)")
    (press s "Enter")
    (is= "42" (line-after (wait-for s "tty:2: ") "tty:1: (+ 40 2)") "the result")
    (type-text s "(string/has-pre")
    (press s "Tab")
    (is (wait-for s "(string/has-prefix?") "Tab completes from the server's environment")
    (type-text s " \"a\" \"ab\")")
    (press s "Enter")
    (is= "true" (line-after (wait-for s "tty:3: ") "(string/has-prefix? \"a\" \"ab\")"))
    (type-text s "(+ 1")
    (press s "Enter")
    (wait-for s "tty:4:( ")
    (press s "C-c")
    (is (wait-for s "tty:4: ") "Ctrl-C cancels the open form")
    (type-text s "5")
    (press s "Enter")
    (is= "5" (line-after (wait-for s "tty:5: ") "tty:4: 5") "and the next form stands alone")
    (press s "C-d")
    (is (wait-for s "[exit 0]") "Ctrl-D ends the client")))

(done)
