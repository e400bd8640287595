(import ../helper :prefix "")
(import spork/sh)

(def tmp (string "/tmp/talvo-sh-test-" (os/getpid)))

(group "arguments reach the program as a list, never through a shell"
  (is= "$HOME a;b `x` |y" (sh/exec-slurp "echo" "$HOME" "a;b" "`x`" "|y"))
  (is= 0 (sh/exec "true"))
  (is= 1 (sh/exec "false"))
  (is= {:out "out\n" :err "err\n" :status 3}
       (sh/exec-slurp-all "sh" "-c" "echo out; echo err >&2; exit 3"))
  (raises |(sh/exec-fail "false"))
  (raises |(sh/exec-slurp "sh" "-c" "echo x; exit 2") "command \"sh\" failed with exit code 2"))

(group "split"
  (each-case [[`a 'b c' "d\"e" f\ g "" h` @["a" "b c" `d"e` "f g" "" "h"]]
              [`  ` @[]]
              [`x"a\nb"` @[`xa\nb`]]
              [`a 'b` nil]
              [`"open` nil]]
    (fn [[in want]] (is= want (sh/split in) in))))

(group "escape survives a real shell"
  (def args ["plain" "it's" "$x" "a b" "" `\"`])
  (def out (sh/exec-slurp "sh" "-c" (string "printf '%s|' " (sh/escape ;args))))
  (is= (string (string/join args "|") "|") out))

(group "files"
  (sh/rm tmp)
  (sh/create-dirs (string tmp "/a/b"))
  (spit (string tmp "/a/b/f") "hi")
  (sh/copy-file (string tmp "/a/b/f") (string tmp "/g"))
  (with [f (sh/make-new-file (string tmp "/n/m/h"))] (file/write f "x"))
  (os/symlink (string tmp "/a") (string tmp "/link"))
  (is= @[(string tmp "/a/b/f") (string tmp "/g") (string tmp "/link") (string tmp "/n/m/h")]
       (sorted (sh/list-all-files tmp)))
  (is= "hi" (string (slurp (string tmp "/g"))))
  (sh/copy (string tmp "/a") (string tmp "/c"))
  (is= "hi" (string (slurp (string tmp "/c/b/f"))))
  # A name that looks like an option is still a name.
  (def cwd (os/cwd))
  (os/cd tmp)
  (defer (os/cd cwd)
    (spit "-rf" "dash")
    (sh/copy "-rf" "copied")
    (is= "dash" (string (slurp "copied")))
    (os/rm "-rf")
    (os/rm "copied"))
  (sh/rm (string tmp "/link"))
  (is (sh/exists? (string tmp "/a/b/f")) "rm of a link leaves its target")
  (sh/rm tmp)
  (is (not (sh/exists? tmp)))
  (sh/rm tmp))

(group "which and self-exe"
  (is= "/bin/sh" (sh/which "sh" ["/bin"]))
  (is= nil (sh/which "no-such-program-here"))
  (is= nil (sh/which "sh" "/nonexistent:/also-not"))
  (is (string/has-suffix? "talvo" (sh/self-exe))))

(done)
