# Drives programs on a real terminal for the tests: tmux runs them, send-keys
# types, capture-pane reads the screen. Every session runs on a tmux server of
# the test's own; stop it with stop-server in a defer that ends before (done),
# which exits at once.

(import ../helper :prefix "")

(def- server (string "talvo-test-" (os/getpid)))
(var- sessions 0)

(defn tmux [& args]
  (run [] :argv ["tmux" "-L" server "-f" "/dev/null" ;args] :path-search true))

(defn start
  ``Runs the command (a list of words for the shell, run from the current
  directory) in a new session of the given size; when it ends, the pane shows
  "[exit N]". Returns the session's name.``
  [width height words]
  (++ sessions)
  (def name (string "s" sessions))
  (def cmd (string (string/join words " ") "; echo \"[exit $?]\"; sleep 60"))
  (defn new-session []
    (tmux "new-session" "-d" "-s" name "-x" (string width) "-y" (string height)
          "-c" (os/cwd) cmd))
  # Under heavy load a starting tmux server sometimes exits before it answers
  # ("server exited unexpectedly"); that is tmux's, not the program's, so try again.
  (var r (new-session))
  (var tries 1)
  (while (and (not (zero? (r :status))) (< tries 3)
              (string/find "server exited unexpectedly" (r :err)))
    (ev/sleep 0.2)
    (++ tries)
    (set r (new-session)))
  (unless (zero? (r :status)) (error (string "tmux new-session failed: " (r :err))))
  name)

(defn stop-server [] (tmux "kill-server"))

(defn screen
  "The screen's text, wrapped lines joined; with escapes, colours included."
  [name &opt escapes]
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

(defn lines [text] (string/split "\n" text))

(defn line-after
  "The screen line right after the first line that holds text."
  [shown text]
  (def ls (lines shown))
  (when-let [i (find-index |(string/find text $) ls)]
    (get ls (inc i))))
