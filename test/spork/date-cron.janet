# spork/date against GNU date, spork/cron schedules, and spork/randgen.
(import ../helper :prefix "")
(import spork/date)
(import spork/cron)
(import spork/randgen)

(defn t-of [y mo d &opt h mi s]
  (os/mktime {:year y :month (dec mo) :month-day (dec d) :hours (or h 0) :minutes (or mi 0)
              :seconds (or s 0)}))

(group "to-string agrees with date -u on 1000 random times"
  (math/seedrandom 3)
  # From 1900 to 2200, so leap centuries and negative epochs are among them.
  (def times (seq [_ :range [0 1000]]
               (math/floor (+ -2208988800 (* (math/random) 9467280000)))))
  (def input (string/join (map |(string "@" $) times) "\n"))
  (def path (string (os/getenv "TMPDIR" "/tmp") "/talvo-date-" (os/getpid)))
  (spit path input)
  (def r (run [] :argv ["date" "-u" "-f" path "+%Y-%m-%d %H:%M:%S|%b %B %-m %-d %-H %-I %p %y"]
              :path-search true))
  (os/rm path)
  (def theirs (filter |(not (empty? $)) (string/split "\n" (r :out))))
  (is= 1000 (length theirs))
  (var same 0)
  (for i 0 (length times)
    (def ours (date/to-string (os/date (times i)) "yyyy-MM-dd HH:mm:ss|MMM MMMM M d H h AM yy"))
    (if (= ours (theirs i)) (++ same) (is= (theirs i) ours (string "@" (times i)))))
  (is= 1000 same "every time formats as date does")
  (for i 0 50
    (def text (theirs i))
    (def back (date/from-string (first (string/split "|" text)) "yyyy-MM-dd HH:mm:ss"))
    (is= (os/date (times i)) back (string "from-string reads back " text))))

(group "from-string"
  (each-case [["2024-02-29" "yyyy-MM-dd" [2024 1 28 0 0 0]]
              ["29 june 2023 12:05 am" "d MMMM yyyy hh:mm AM" [2023 5 28 0 5 0]]
              ["1/2/99 1:02:03 PM" "M/d/yy h:mm:ss AM" [2099 0 1 13 2 3]]
              ["MAR 3 2020" "MMM d yyyy" [2020 2 2 0 0 0]]
              ["20240102" "yyyyMMdd" [2024 0 1 0 0 0]]]
    (fn [[text fmt [y mo d h mi s]]]
      (def got (date/from-string text fmt))
      (is= [y mo d h mi s] [(got :year) (got :month) (got :month-day) (got :hours)
                            (got :minutes) (got :seconds)] text)
      (is (date/date? got))))
  (each-case [["2023-02-29" "yyyy-MM-dd" "from-string: no such date: \"2023-02-29\""]
              ["2023-13-01" "yyyy-MM-dd" "from-string: no such date: \"2023-13-01\""]
              ["2023-01-01x" "yyyy-MM-dd" "from-string: unexpected text at 10 of \"2023-01-01x\""]
              ["2023/01/01" "yyyy-MM-dd" "from-string: expected \"-\" at 4 of \"2023/01/01\""]
              ["13:00 PM" "hh:mm AM" "from-string: hour 13 is not on a 12-hour clock"]
              ["Foo 1" "MMM d" "from-string: expected a month name at 0 of \"Foo 1\""]]
    (fn [[text fmt want]] (raises |(date/from-string text fmt) want text))))

(group "date arithmetic"
  (def d (os/date (t-of 2024 1 31 10 30)))
  (each-case [[[:months 1] [2024 1 28]] [[:months 13] [2025 1 27]] [[:months -2] [2023 10 29]]
              [[:years 1 :months 1] [2025 1 27]] [[:days 30] [2024 2 0]]
              [[:days -31] [2023 11 30]] [[:hours 14] [2024 1 0]]
              [[:seconds (* 366 86400)] [2025 0 30]]]
    (fn [[args [y mo day]]]
      (def got (date/add d ;args))
      (is= [y mo day] [(got :year) (got :month) (got :month-day)] (string/format "%q" args))))
  (def leap (os/date (t-of 2024 2 29)))
  (is= [2025 1 27] (let [g (date/add leap :years 1)] [(g :year) (g :month) (g :month-day)])
       "Feb 29 plus a year is Feb 28")
  (is= (date/add d :days -3 :hours -2) (date/sub d :days 3 :hours 2))
  (def later (date/add d :days 2 :seconds 5))
  (is= 172805 (date/diff later d))
  (is= -172805 (date/diff d later))
  (is= [-1 0 1] [(date/compare-dates d later) (date/compare-dates d d) (date/compare-dates later d)])
  (is (date/lt d later (date/add later :seconds 1)))
  (is (not (date/lt d d)) "lt is strict")
  (is (date/gt later d))
  (is (date/between? d d later) "between? includes its ends")
  (is (not (date/between? (date/add later :seconds 1) d later)))
  (is= @[true false true false] (map date/leap-year? [2000 1900 2024 2023]))
  (is (not (date/date? {:year 2023 :month 1 :month-day 28 :hours 0 :minutes 0 :seconds 0}))
      "February 29 of 2023 is not a date")
  (is (not (date/date? {:year 2023 :month 12 :month-day 0 :hours 0 :minutes 0 :seconds 0})))
  (raises |(date/assert-date {:year 2023}) "not a date: {:year 2023}")
  (raises |(date/add d :days 1.5) "add: days must be an integer, got 1.5")
  (is (date/date? (date/utc-now)))
  (is (date/date? (date/local-now))))

(group "cron: parsing"
  (def c (cron/parse-cron "0 12 * * sun"))
  (is= "0 12 * * sun" (first c) "the first element is the source")
  (each-case [["* * *" "bad cron \"* * *\": expected 5 or 6 fields, got 3"]
              ["60 * * * *" "bad cron \"60 * * * *\": 60 is out of range 0-59"]
              ["* * 0 * *" "bad cron \"* * 0 * *\": 0 is out of range 1-31"]
              ["* * * foo *" "bad cron \"* * * foo *\": not a value: foo"]
              ["5-1 * * * *" "bad cron \"5-1 * * * *\": range 5-1 runs backwards"]
              ["*/0 * * * *" "bad cron \"*/0 * * * *\": 0 is out of range 1-60"]
              ["1-2-3 * * * *" "bad cron \"1-2-3 * * * *\": bad range 1-2-3"]]
    (fn [[text want]] (raises |(cron/parse-cron text) want text))))

(group "cron: check and next-timestamp"
  (def base (t-of 2026 3 2 10 7 30)) # a Monday
  (each-case
    [["*/15 * * * *" [2026 3 2 10 15 0]]
     ["0 9-17/4 * * *" [2026 3 2 13 0 0]]
     ["30 8 * * mon-fri" [2026 3 3 8 30 0]]
     ["0 0 1 jan *" [2027 1 1 0 0 0]]
     ["0 0 * * 7" [2026 3 8 0 0 0]]
     ["0 0 * * 0" [2026 3 8 0 0 0]]
     ["0 0 13 * fri" [2026 3 6 0 0 0]]
     ["0 0 29 feb *" [2028 2 29 0 0 0]]
     ["7 10 * * * 31,45" [2026 3 2 10 7 31]]
     ["* * * * * */10" [2026 3 2 10 7 40]]
     ["0 0 1,15 * *" [2026 3 15 0 0 0]]
     ["5/20 * * * *" [2026 3 2 10 25 0]]
     ["0 0 * DEC Sat" [2026 12 5 0 0 0]]]
    (fn [[text want]]
      (def t (cron/next-timestamp text base))
      (is= (t-of ;want) t text)
      (is (cron/check text t) (string "check agrees: " text))
      (is (not (cron/check text (- t 1))) (string "the second before does not match: " text))))
  (is (cron/check "7 10 * * *" (t-of 2026 3 2 10 7 0)) "five fields match second 0")
  (is (not (cron/check "7 10 * * *" (t-of 2026 3 2 10 7 1))))
  (def exact (t-of 2026 3 2 10 15 0))
  (is= (t-of 2026 3 2 10 30 0) (cron/next-timestamp "*/15 * * * *" exact) "strictly after")
  (raises |(cron/next-timestamp "0 0 30 feb *" base) "no time matches cron \"0 0 30 feb *\" within 10614 days"))

(group "cron in local time across clock changes"
  # New York springs forward on 2026-03-08 (02:30 does not exist) and falls back
  # on 2026-11-01 (01:30 happens twice).
  (def code ```
(import spork/cron)
(defn at [mo d] (os/mktime {:year 2026 :month (dec mo) :month-day (dec d) :hours 0 :minutes 0 :seconds 0} true))
(defn show [t] (def d (os/date t true)) [(inc (d :month)) (inc (d :month-day)) (d :hours) (d :minutes) (d :dst)])
(def skipped (cron/next-timestamp "30 2 * * *" (at 3 8) true))
(def twice (cron/next-timestamp "30 1 * * *" (at 11 1) true))
(pp [(show skipped) (cron/check "30 2 * * *" skipped true) (show twice)
     (show (cron/next-timestamp "30 1 * * *" twice true))])
```)
  (def r (run ["-e" code] :env {"TZ" "America/New_York"}))
  (is= "((3 9 2 30 true) true (11 1 1 30 true) (11 2 1 30 false))\n" (r :out) (r :err)))

(group "randgen"
  (randgen/set-seed 99)
  (def a (randgen/sample-n randgen/rand-uniform 5))
  (randgen/set-seed 99)
  (is= a (randgen/sample-n randgen/rand-uniform 5) "a seed repeats")
  (is (all |(and (>= $ 0) (< $ 1)) a))
  (def ints (randgen/sample-n |(randgen/rand-int -3 4) 2000))
  (is= @[-3 -2 -1 0 1 2 3] (sorted (distinct ints)) "rand-int covers [lo, hi)")
  (def cdf (randgen/weights-to-cdf [1 0 3]))
  (is= @[0.25 0.25 1] cdf)
  (def picks (randgen/sample-n |(randgen/rand-weights [1 0 3]) 4000))
  (def counts (frequencies picks))
  (is (nil? (counts 1)) "a weight of 0 is never picked")
  (is (< 800 (counts 0) 1200) "weight 1 of 4")
  (def g (randgen/sample-n randgen/rand-gaussian 4000))
  (def mean (/ (sum g) (length g)))
  (is (< (math/abs mean) 0.1) "gaussian mean near 0")
  (is (index-of (randgen/rand-value [:a :b :c]) [:a :b :c]))
  (def paths (frequencies (randgen/sample-n |(randgen/rand-path :x :y) 200)))
  (is= @[:x :y] (sorted (keys paths)) "rand-path takes every path")
  (is= @{:only 50} (frequencies (randgen/sample-n |(randgen/rand-weights-path [0 1] :never :only) 50)))
  (is= :b (randgen/rand-cdf-path [0 1] :a :b))
  # Without a seed, runs differ: the RNG is not fixed when the image is built.
  (def once |((run ["-e" "(import spork/randgen) (print (randgen/rand-uniform))"]) :out))
  (is (not= (once) (once)) "an unseeded RNG differs between runs"))

(done)
