(import ../helper :prefix "")
(import spork/sh-dsl :prefix "")

(def tmp (string "/tmp/talvo-sh-dsl-" (os/getpid)))
(def pat "b")

(group "pipelines and captures"
  (is= @"b\n" ($< echo a b c | tr " " "\n" | grep ,pat))
  (is= @"100000\n" ($< seq 100000 | wc -l) "a large stream through the pipes")
  (is= @"hi" ($<_ echo hi))
  (is= @"hi\n" ($<_ printf "hi\n\n") "only one newline goes")
  (is= 1 ($ false))
  (is= 0 ($ true))
  (is ($? true))
  (is (not ($? false)))
  (is= @[1 0] (run-pipeline '[false | true]))
  (is= [@[0] @"x\n"] (run-pipeline '[echo x] :capture-output true)))

(group "words"
  (is= @"42\n" ($< X=42 sh -c "echo $X"))
  (is= @"A=1\n" ($< echo A=1) "an assignment only before the command")
  (is= (buffer (os/getenv "HOME") "\n") ($< echo $HOME))
  (is= @"x y ab 3\n" ($< echo ,["x" "y"] (string "a" "b") 3))
  (def op ">out")
  (is= @">out x |y\n" ($< echo ,op x "|y") "evaluated values are plain arguments")
  (raises |($ no-such-program-anywhere-xyz)))

(group "redirections"
  (os/mkdir tmp)
  (def f (string tmp "/f.txt"))
  (is= 0 ($ echo hello >out ,f))
  (is= "hello\n" (string (slurp f)))
  ($ echo more >> ,f)
  (is= "hello\nmore\n" (string (slurp f)))
  (is= @"hello\nmore\n" ($< cat <in ,f))
  (is= @"hello\nmore\n" ($< cat < ,f))
  (is= @"e\n" ($< sh -c "echo e >&2" >err-to-out))
  (is= @"e\n" ($< sh -c "echo e >&2" :err-to-out))
  ($ sh -c "echo oops >&2" >err ,f)
  (is= "oops\n" (string (slurp f)))
  ($ sh -c "echo again >&2" >>err ,f)
  (is= "oops\nagain\n" (string (slurp f)))
  (os/rm f)
  (os/rmdir tmp))

(group "pipefail and errexit"
  (is= 0 ($ false | true))
  (with-dyns [*pipefail* true]
    (is= 1 ($ false | true))
    (is= 0 ($ true | true)))
  (with-dyns [*errexit* true]
    (raises |($ false) "sh-dsl: pipeline failed with status 1")
    (raises |($< sh -c "echo x; exit 3") "sh-dsl: pipeline failed with status 3")
    (is= 0 ($ true))))

(done)
