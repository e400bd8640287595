# The offline help's cost: a query against plain start-up, a query of 8,000
# bytes of words against a two-word one, and start-up with the help entries in
# the image against an image without them (build/talvo-nohelp, made by `make
# bench`). Many runs each, interleaved; medians and their ratios.
#
#   build/talvo bench/help.janet [runs]

(import ./_summary)

(def runs (scan-number (get (dyn :args) 1 "100")))
(def build (or (os/getenv "TALVO_BUILD_DIR") "build"))
(def talvo (string build "/talvo"))
(def nohelp (string build "/talvo-nohelp"))
(unless (os/stat nohelp) (error (string nohelp " is missing: make bench builds it")))

(defn once [argv]
  (def t0 (os/clock :monotonic))
  (def p (os/spawn argv :p {:in :pipe :out :pipe :err :pipe}))
  (ev/gather
    (ev/close (p :in))
    (ev/read (p :out) :all)
    (ev/read (p :err) :all))
  (os/proc-wait p)
  (os/proc-close p)
  (- (os/clock :monotonic) t0))

(defn median [xs]
  (get (sorted xs) (div (length xs) 2)))

# Common words, which match the most entries and cost the most.
(def long-words
  (let [words ["string" "the" "a" "json" "decode" "file" "of" "tar" "read" "value"]
        b @""]
    (var i 0)
    (while (< (length b) 8000)
      (buffer/push b (words (% i (length words))) " ")
      (++ i))
    (string (buffer/slice b 0 8000))))

(def cases
  [["talvo -e ''" [talvo "-e" ""]]
   ["talvo-nohelp -e ''" [nohelp "-e" ""]]
   ["talvo --help query 'json decode'" [talvo "--help" "query" "json decode"]]
   ["talvo --help query (8,000 bytes of words)" [talvo "--help" "query" long-words]]])

(def times (tabseq [[name] :in cases] name @[]))
(for i 0 runs
  (each [name argv] cases
    (array/push (times name) (once argv))))

(def m (tabseq [[name] :in cases] name (median (times name))))
(each [name] cases
  (printf "%-42s median %7.2f ms" name (* 1000 (m name))))
(_summary/ratio "help query 'json decode' vs talvo -e ''"
                (/ (m "talvo --help query 'json decode'") (m "talvo -e ''")) 1.5)
(_summary/ratio "help query of 8,000 bytes of words vs 'json decode'"
                (/ (m "talvo --help query (8,000 bytes of words)")
                   (m "talvo --help query 'json decode'"))
                3)
(_summary/ratio "start-up with help entries vs without"
                (/ (m "talvo -e ''") (m "talvo-nohelp -e ''")) 1.15)
(printf "query / start-up:                  %.2f (goal 1.5)"
        (/ (m "talvo --help query 'json decode'") (m "talvo -e ''")))
(printf "8,000 bytes of words / two words:  %.2f (goal 3)"
        (/ (m "talvo --help query (8,000 bytes of words)") (m "talvo --help query 'json decode'")))
(printf "start-up with help / without:      %.3f (goal 1.15)"
        (/ (m "talvo -e ''") (m "talvo-nohelp -e ''")))
