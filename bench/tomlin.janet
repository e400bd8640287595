# tomlin reading generated documents of 5, 10 and 20 MB against Python's tomllib
# reading the same files: the best time of RUNS, each run a process of its own
# (talvo and Python taking turns), and the peak resident memory of those
# processes. Then the 5 MB document written back, for the record.
#
#   build/talvo bench/tomlin.janet [RUNS]        (run by bench/run; RUNS 3)
#   build/talvo bench/tomlin.janet --read FILE   one read: prints seconds, peak KB
(import tomlin)
(import ./_summary)

(defn peak-kb
  "This process's peak resident memory in KB, from /proc (0 where there is none)."
  []
  (def status (try (slurp "/proc/self/status") ([_] "")))
  (if-let [m (peg/match ~(* (thru "VmHWM:") :s* (<- :d+)) status)] (scan-number (m 0)) 0))

(defn read-once [path]
  (def text (slurp path))
  (def start (os/clock :monotonic))
  (tomlin/toml->janet text)
  (printf "%.6f %d" (- (os/clock :monotonic) start) (peak-kb)))

(def python-read
  ``import resource, sys, time, tomllib
text = open(sys.argv[1], encoding="utf-8").read()
start = time.perf_counter()
tomllib.loads(text)
print("%.6f %d" % (time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
``)

(defn document
  "A mixed document of at least mb million bytes: arrays of tables holding
  integers, floats, strings with and without escapes, arrays, dates, inline
  tables and multi-line literal strings."
  [mb]
  (def buf @"")
  (var i 0)
  (while (< (length buf) (* mb 1000000))
    (buffer/push buf "[[item]]\nid = " (string i) "\nname = \"item \\u00e9 number " (string i) "\"\n"
                 "price = " (string (/ i 7)) "\ntags = [\"a\", \"b\", 'c']\n"
                 "when = 2024-09-28T12:34:56.789+02:00\nflags = { on = true, level = 3 }\n"
                 "note = '''\nfree text with ''quotes'' and # marks\n'''\n")
    (++ i))
  buf)

(defn run-child [argv]
  (def p (os/spawn argv :p {:out :pipe}))
  (def out (string (ev/read (p :out) :all)))
  (def status (os/proc-wait p))
  (os/proc-close p)
  (unless (zero? status) (errorf "%s exited with %d" (first argv) status))
  (map scan-number (string/split " " (string/trim out))))

(defn main [& args]
  (when (= (get args 1) "--read")
    (read-once (args 2))
    (os/exit 0))
  (def runs (scan-number (get args 1 "3")))
  (def talvo (dyn :executable))
  (def dir (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-bench-tomlin-" (os/getpid)))
  (os/mkdir dir)
  (def results @{})
  (defer (do (each f (os/dir dir) (os/rm (string dir "/" f))) (os/rmdir dir))
    (each mb [5 10 20]
      (def path (string dir "/" mb ".toml"))
      (spit path (document mb))
      (var t math/inf) (var py math/inf) (var rss 0) (var py-rss 0)
      (repeat runs
        (def [s kb] (run-child [talvo (dyn :current-file) "--read" path]))
        (def [ps pkb] (run-child ["python3" "-c" python-read path]))
        (set t (min t s)) (set py (min py ps))
        (set rss (max rss kb)) (set py-rss (max py-rss pkb)))
      (put results mb {:t t :py py :rss rss :py-rss py-rss})
      (printf "read %2d MB  %7.3f s  %5d MB peak   tomllib %7.3f s  %5d MB peak   time %.2fx  memory %.2fx"
              mb t (div rss 1024) py (div py-rss 1024) (/ t py) (/ rss py-rss)))
    (def value (tomlin/toml->janet (slurp (string dir "/5.toml"))))
    (var w math/inf)
    (repeat runs
      (gccollect)
      (def start (os/clock :monotonic))
      (tomlin/janet->toml value)
      (set w (min w (- (os/clock :monotonic) start))))
    (printf "write 5 MB  %7.3f s" w))
  (defn at [mb k] (get-in results [mb k]))
  (printf "doubling: 5 -> 10 MB %.2fx, 10 -> 20 MB %.2fx" (/ (at 10 :t) (at 5 :t)) (/ (at 20 :t) (at 10 :t)))
  (_summary/ratio "tomlin read 20 MB vs tomllib" (/ (at 20 :t) (at 20 :py)) 1.3)
  (_summary/ratio "tomlin read 10 MB over 5 MB (linear is 2)" (/ (at 10 :t) (at 5 :t)) 2.2)
  (_summary/ratio "tomlin read 20 MB over 10 MB (linear is 2)" (/ (at 20 :t) (at 10 :t)) 2.2)
  (each mb [5 10 20]
    (when (pos? (at mb :py-rss))
      (_summary/ratio (string/format "tomlin read %d MB peak memory vs tomllib" mb)
                      (/ (at mb :rss) (at mb :py-rss)) 3))))
