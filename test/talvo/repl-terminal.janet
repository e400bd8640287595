# The REPL on a real terminal.

(import ../helper :prefix "")

(import ./_tmux :prefix "")

(def fixture "test/talvo/fixtures/repl.janet")

(defn start-repl
  "Starts the REPL on a terminal of the given size; env holds env(1) arguments."
  [width height &opt env]
  (start width height ["env" "-u" "REPL_JANET_PATH" "-u" "REPL_JANET_PROFILE" ;(or env [])
                       (executable) fixture]))

(defn enter
  "Types text, presses Enter and waits for the next prompt."
  [name text next-prompt]
  (type-text name text)
  (press name "Enter")
  (wait-for name next-prompt))

(defer (stop-server)
  (group "editing"
    (def s (start-repl 80 24 ["-u" "NO_COLOR"]))
    (wait-for s "repl:1:> ")
    (is= "3" (line-after (enter s "(+ 1 2)" "repl:2:> ") "repl:1:> (+ 1 2)") "a result")

    (press s "Up")
    (wait-for s "repl:2:> (+ 1 2)")
    (press s "Enter")
    (is= "3" (line-after (wait-for s "repl:3:> ") "repl:2:> (+ 1 2)") "history recalls the previous line")

    (enter s "(def zz-alpha 11)" "repl:4:> ")
    (type-text s "zz-al")
    (press s "Tab")
    (wait-for s "repl:4:> zz-alpha")
    (press s "Enter")
    (is= "11" (line-after (wait-for s "repl:5:> ") "repl:4:> zz-alpha") "Tab completes a REPL name")

    (enter s "(def slurpy 2)" "repl:6:> ")
    (type-text s "(slur")
    (press s "Tab")
    (wait-for s "repl:6:> (slurp")
    (press s "Tab")
    # Wait for the listing itself: "slurpy" is already on screen in the def.
    (is= "slurp   slurpy" (line-after (wait-for s "repl:6:> (slurp\nslurp") "repl:6:> (slurp")
         "a core name and a REPL name, each once")
    (press s "C-u")
    (enter s "(def slurp 3)" "repl:7:> ")
    (type-text s "slur")
    (press s "Tab" "Tab")
    (def listed (wait-for s "repl:7:> slurp\nslurp"))
    (is= "slurp   slurpy" (line-after listed "repl:7:> slurp") "a REPL name shadowing a core one, once")
    (press s "C-u")

    (type-text s "(print")
    (press s "C-g")
    (wait-for s "Print values to the console")
    (press s "C-u")

    (enter s "(+ 1" "repl:8:(> ")
    (press s "C-c")
    (wait-for s "repl:8:> ")
    (is= "42" (line-after (enter s "(+ 20 22)" "repl:9:> ") "repl:8:> (+ 20 22)")
         "Ctrl-C drops the open form")

    (press s "C-d")
    (wait-for s "[exit 0]"))

  (group "talvo with no arguments on a terminal"
    (def s (start 100 24 ["env" "NO_COLOR=1" "SSL_CERT_FILE=/nonexistent" (executable)]))
    (def shown (wait-for s "repl:1:> "))
    (is= (string "talvo 0.14.0-dev (unofficial build, not a Janet release) on Janet "
                 janet/version "-talvo-e4b50456 - ca: /nonexistent - '(doc)' or 'talvo -h' for help")
         (first (lines shown)) "the banner")
    (is= (string/format "%j" @[(executable)])
         (line-after (enter s "(print (string/format \"%j\" (dyn :args)))" "repl:2:> ")
                     "repl:1:> (print")
         ":args is the launcher's argument list")
    (press s "C-d")
    (wait-for s "[exit 0]"))

  (group "colour"
    (each-case [[["-u" "NO_COLOR"] true "NO_COLOR unset"]
                [["NO_COLOR=1"] false "NO_COLOR=1"]
                [["NO_COLOR="] true "NO_COLOR empty"]]
      (fn [[env colour what]]
        (def s (start-repl 80 24 env))
        (wait-for s "repl:1:> ")
        (enter s "(+ 1 2)" "repl:2:> ")
        (def result (line-after (screen s true) "(+ 1 2)"))
        (if colour
          (is (and (string/find "\e[" result) (string/find "3" result)) what)
          (is= "3" result what)))))

  (group "narrow terminal"
    # The prompt is 9 columns wide: the editor needs more than 9 + 8.
    (each-case [[17 false] [18 true]]
      (fn [[width editor]]
        (def s (start-repl width 24 ["-u" "NO_COLOR"]))
        (wait-for s "repl:1:> ")
        (enter s "(defn zzq [] :hit)" "repl:2:> ")
        (type-text s "(zz")
        (press s "Tab")
        (type-text s ")")
        (press s "Enter")
        (def shown (wait-for s "repl:3:> "))
        (def completed (index-of ":hit" (lines shown)))
        (def unknown (string/find "unknown symbol zz" shown))
        (if editor
          (is (and completed (not unknown)) (string width " columns: the line editor completes"))
          (is (and unknown (not completed)) (string width " columns: the plain reader")))))))

(done)
