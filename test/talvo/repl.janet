(import ../helper :prefix "")
(import ../../src/talvo/repl)

(def fixture "test/talvo/fixtures/repl.janet")

(defn piped
  ``Runs the REPL with input on a pipe: no terminal, so the terminal's size
  cannot be read and Janet's plain getline reads every line.``
  [input &named env]
  (run [fixture] :input input
       :env (merge {"NO_COLOR" nil "JANET_PATH" nil "JANET_PROFILE" nil
                    "REPL_JANET_PATH" nil "REPL_JANET_PROFILE" nil}
                   (or env {}))))

(defn temp-dir []
  (def dir (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-repl-test-" (os/getpid)))
  (os/mkdir dir)
  dir)

(defn rm-tree [path]
  (when (= :directory (os/stat path :mode))
    (each e (os/dir path) (rm-tree (string path "/" e))))
  (os/rm path))

(group "env-var"
  (each-case [["set" "value" "value"] ["empty" "" nil] ["unset" nil nil]]
    (fn [[what value want]]
      (os/setenv "TALVO_REPL_TEST_VAR" value)
      (is= want (repl/env-var "TALVO_REPL_TEST_VAR") what))))

(group "JANET_PATH elements"
  (is= @["a" "b;c"] (repl/path-list "a:b;c" :linux))
  (is= @["a:b" "c"] (repl/path-list "a:b;c" :windows))
  (is= @["C:\\x" "D:\\y"] (repl/path-list "C:\\x;D:\\y" :mingw)))

(group "prompt"
  (each-case [["" "repl:1:> "] ["\n\n(" "repl:3:(> "] ["([{" "repl:1:([{> "] ["(+ 1 2)\n" "repl:2:> "]]
    (fn [[text want]]
      (def p (parser/new))
      (parser/consume p text)
      (is= want (repl/get-prompt p) (string/format "%j" text)))))

(group "piped REPL: plain getline when the terminal size cannot be read"
  (def r (piped "(+ 1 2)\n(+ 1\n2)\n(* _ 10)\n(error \"boom\")\n:still-here\n"))
  (is= 0 (r :status) "the end of input ends the REPL")
  (is= (string "repl:1:> 3\n"
               "repl:2:> repl:3:(> 3\n"
               "repl:4:> 30\n"
               "repl:5:> repl:6:> :still-here\n"
               "repl:7:> ")
       (r :out) "prompts, results without colour, _ bound to the last result")
  (is (string/find "boom" (r :err)) "an error is reported and the REPL goes on"))

(group "JANET_PROFILE"
  (def dir (temp-dir))
  (defer (rm-tree dir)
    (def good (string dir "/profile.janet"))
    (spit good ``(def from-profile 42)
                 (put (curenv) :repl-prompt (fn [p] (string "my" (first (parser/where p)) "> ")))``)
    (def r (piped "from-profile\n(dyn :current-file)\n" :env {"REPL_JANET_PROFILE" good}))
    (is= "my1> 42\nmy2> nil\nmy3> " (r :out) "runs in the REPL's environment before the first prompt")
    (def bad (string dir "/bad.janet"))
    (spit bad "(print \"profile ran\")\n(error \"profile failed\")\n")
    (def r2 (piped "(+ 1 2)\n" :env {"REPL_JANET_PROFILE" bad}))
    (is= 1 (r2 :status) "an error in the profile ends the process")
    (is= "profile ran\n" (r2 :out) "before the first prompt")
    (is (string/find "profile failed" (r2 :err)))
    (def r3 (piped "(+ 1 2)\n" :env {"REPL_JANET_PROFILE" ""}))
    (is= ["repl:1:> 3\nrepl:2:> " 0] [(r3 :out) (r3 :status)] "an empty value is ignored")))

(group "JANET_PATH"
  (def dir (temp-dir))
  (defer (rm-tree dir)
    (each d ["a" "b" "c"] (os/mkdir (string dir "/" d)))
    (spit (string dir "/b/zz_mod.janet") "(defn f [] :from-b)")
    (def jp (string/join [(string dir "/a") (string dir "/b") (string dir "/c")] ":"))
    (def show "(print (string/format \"%j\" [(dyn :syspath) (seq [[p] :in module/paths :when (string? p)] p)]))\n")
    (def mine (piped (string show "(import zz_mod)\n(zz_mod/f)\n") :env {"REPL_JANET_PATH" jp}))
    (def janets (run ["-e" show] :env {"JANET_PATH" jp}))
    (def [shown] (peg/match ~(* "repl:1:> " (<- (to "\n"))) (mine :out)))
    (is= (string/trimr (janets :out)) shown "the same system path and search order as Janet's command line")
    (is (string/find "repl:3:> :from-b" (mine :out)) "a module found on the second element")
    (def none (piped show :env {"REPL_JANET_PATH" ""}))
    (def plain (piped show))
    (is= (plain :out) (none :out) "an empty value is ignored")))

(done)
