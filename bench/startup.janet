# Start-up time: talvo against a bare launcher on the same libjanet (core environment
# and cli-main, no image, no native modules). Many runs each, interleaved; medians and
# their ratio.
#
#   build/talvo bench/startup.janet [runs]

(import ./_summary)

(def runs (scan-number (get (dyn :args) 1 "200")))
(def build (or (os/getenv "TALVO_BUILD_DIR") "build"))
(def talvo (string build "/talvo"))
(def bare (string build "/talvo-bare"))
(unless (os/stat bare) (error (string bare " is missing: make bench builds it")))

(defn once [argv input]
  (def t0 (os/clock :monotonic))
  (def p (os/spawn argv :p {:in :pipe :out :pipe :err :pipe}))
  (ev/gather
    (do (when input (ev/write (p :in) input)) (ev/close (p :in)))
    (ev/read (p :out) :all)
    (ev/read (p :err) :all))
  (os/proc-wait p)
  (os/proc-close p)
  (- (os/clock :monotonic) t0))

(defn median [xs]
  (def s (sorted xs))
  (get s (div (length s) 2)))

# name, argv, stdin
(def cases
  @[["bare -e ''" [bare "-e" ""] nil]
    ["talvo -e ''" [talvo "-e" ""] nil]
    ["talvo -v" [talvo "-v"] nil]
    ["talvo < one-line script" [talvo] "(+ 1 2)\n"]])

(def times (tabseq [[name] :in cases] name @[]))
(for i 0 runs
  (each [name argv input] cases
    (array/push (times name) (once argv input))))

(def base (median (times "bare -e ''")))
(each [name] cases
  (def m (median (times name)))
  (printf "%-28s median %7.2f ms  ratio %.2f" name (* 1000 m) (/ m base))
  (unless (= name "bare -e ''")
    # Goal: the image, the native modules and the wiring cost at most twice the
    # bare runtime's own start-up (a ratio of 3).
    (_summary/ratio (string "start-up " name " vs bare -e ''") (/ m base) 3)))
