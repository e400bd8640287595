(import ../helper :prefix "")

# The commands' one way to fail, seen from outside: run in a child so that the
# exit it ends with can be watched.
(defn with-failure [code]
  (talvo "-e" (string "(import ./src/talvo/failure) " code)))

(group "a failure prints its prefix, message and after-text, and exits with its status"
  (each-case [["(failure/run-command \"cmd: \" |(failure/fail 2 \"bad \" 42))" 2 "cmd: bad 42\n"]
              ["(failure/run-command \"cmd: \" |(error (failure/failure 1)))" 1 ""]
              ["(failure/run-command \"cmd: \" |(error (failure/failure 3 \"m\" \"usage\\n\")))"
               3 "cmd: m\nusage\n"]]
    (fn [[code status err]]
      (def r (with-failure code))
      (is= [status "" err] [(r :status) (r :out) (r :err)] code))))

(group "any other error goes on as raised, with its stack trace"
  (def r (with-failure "(failure/run-command \"cmd: \" |(error \"plain\"))"))
  (is= 1 (r :status))
  (is (string/has-prefix? "error: plain\n" (r :err)) (r :err))
  (is (string/find "in " (r :err)) "a stack trace")
  (def ok (with-failure "(print (failure/run-command \"cmd: \" |:value))"))
  (is= [0 "value\n"] [(ok :status) (ok :out)] "a command that returns is left alone"))

(done)
