# The REPL on a real terminal: tmux runs it, send-keys types, capture-pane reads
# the screen. Every session runs on a tmux server of this test's own, which is
# killed at the end.

(import ../helper :prefix "")

(def fixture "test/talvo/fixtures/repl.janet")
(def server (string "talvo-repl-test-" (os/getpid)))

(defn tmux [& args]
  (run [] :argv ["tmux" "-L" server "-f" "/dev/null" ;args] :path-search true))

(var sessions 0)

(defn start
  ``Starts the REPL in a new session of the given size; env is a list of env(1)
  arguments. When the REPL ends, the pane shows "[exit N]".``
  [width height &opt env]
  (++ sessions)
  (def name (string "s" sessions))
  (def cmd (string/join ["env" "-u" "REPL_JANET_PATH" "-u" "REPL_JANET_PROFILE" ;(or env [])
                         (executable) fixture "; echo \"[exit $?]\"; sleep 60"]
                        " "))
  (def r (tmux "new-session" "-d" "-s" name "-x" (string width) "-y" (string height)
               "-c" (os/cwd) cmd))
  (unless (zero? (r :status)) (error (string "tmux new-session failed: " (r :err))))
  name)

(defn screen [name &opt escapes]
  ((tmux "capture-pane" "-p" "-J" ;(if escapes ["-e"] []) "-t" name) :out))

(defn wait-for
  "Waits until text is on the screen and returns the screen; raises after 10 s."
  [name text]
  (def deadline (+ (os/clock) 10))
  (var shown (screen name))
  (while (not (string/find text shown))
    (when (> (os/clock) deadline)
      (errorf "timed out waiting for %j; the screen:\n%s" text shown))
    (ev/sleep 0.05)
    (set shown (screen name)))
  shown)

(defn type-text [name text] (tmux "send-keys" "-t" name "-l" text))
(defn press [name & ks] (tmux "send-keys" "-t" name ;ks))

(defn enter
  "Types text, presses Enter and waits for the next prompt."
  [name text next-prompt]
  (type-text name text)
  (press name "Enter")
  (wait-for name next-prompt))

(defn lines [text] (string/split "\n" text))

(defn line-after
  "The screen line right after the first line that holds text."
  [shown text]
  (def ls (lines shown))
  (when-let [i (find-index |(string/find text $) ls)]
    (get ls (inc i))))

(defer (tmux "kill-server")
  (group "editing"
    (def s (start 80 24 ["-u" "NO_COLOR"]))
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
    (is= "slurp   slurpy" (line-after (wait-for s "slurpy ") "repl:6:> (slurp")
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

  (group "colour"
    (each-case [[["-u" "NO_COLOR"] true "NO_COLOR unset"]
                [["NO_COLOR=1"] false "NO_COLOR=1"]
                [["NO_COLOR="] true "NO_COLOR empty"]]
      (fn [[env colour what]]
        (def s (start 80 24 env))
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
        (def s (start width 24 ["-u" "NO_COLOR"]))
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
          (is (and unknown (not completed)) (string width " columns: the plain reader"))))))

  (done))
