# tomlin reading and writing a generated mixed document, against Python's tomllib
# reading the same file in the same run.
#
#   build/talvo bench/tomlin.janet [SECTIONS] [RUNS]   (run by bench/run)
(import tomlin)

(def args (dyn :args))
(def sections (scan-number (get args 1 "20000")))
(def runs (scan-number (get args 2 "3")))
(def doc-path (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-bench-tomlin-"
                      (os/getpid) ".toml"))

(defn best [f]
  (var t math/inf)
  (var r nil)
  (repeat runs
    (gccollect)
    (def start (os/clock :monotonic))
    (set r (f))
    (set t (min t (- (os/clock :monotonic) start))))
  [t r])

(def buf @"")
(for i 0 sections
  (buffer/push buf "[[item]]\nid = " (string i) "\nname = \"item \\u00e9 number " (string i) "\"\n"
               "price = " (string (/ i 7)) "\ntags = [\"a\", \"b\", 'c']\n"
               "when = 2024-09-28T12:34:56.789+02:00\nflags = { on = true, level = 3 }\n"
               "note = '''\nfree text with ''quotes'' and # marks\n'''\n"))
(spit doc-path buf)
(printf "document: %.1f MB, %d sections, best of %d runs" (/ (length buf) 1e6) sections runs)

(def [t-read value] (best |(tomlin/toml->janet buf)))
(def [t-write _] (best |(tomlin/janet->toml value)))

(def p (os/spawn ["python3" "-c" (string "import sys, time, tomllib\n"
                                         "text = open(sys.argv[1], encoding='utf-8').read()\n"
                                         "ts = []\n"
                                         "for _ in range(int(sys.argv[2])):\n"
                                         "    t0 = time.perf_counter(); tomllib.loads(text)\n"
                                         "    ts.append(time.perf_counter() - t0)\n"
                                         "print(min(ts))\n")
                  doc-path (string runs)]
                 :p {:out :pipe}))
(def py (scan-number (string/trim (string (ev/read (p :out) :all)))))
(os/proc-wait p)
(os/proc-close p)
(os/rm doc-path)

(printf "%-8s %8.3f s   tomllib %8.3f s   ratio %.2fx" "read" t-read py (/ t-read py))
(printf "%-8s %8.3f s" "write" t-write)
