# spork/date against GNU date, spork/cron schedules, and spork/randgen.
(import ../helper :prefix "")
(import spork/date)
(import spork/cron)
(import spork/randgen)

(defn t-of [y mo d &opt h mi s]
  (os/mktime {:year y :month (dec mo) :month-day (dec d) :hours (or h 0) :minutes (or mi 0)
              :seconds (or s 0)}))

(defn ymd [d] [(d :year) (d :month) (d :month-day)])

(group "to-string agrees with date -u on 1000 random times"
  (math/seedrandom 3)
  # From 1900 to 2200, so leap centuries and negative epochs are among them.
  (def times (seq [_ :range [0 1000]]
               (math/floor (+ -2208988800 (* (math/random) 9467280000)))))
  (def input (string/join (map |(string "@" $) times) "\n"))
  (def path (string (os/getenv "TMPDIR" "/tmp") "/talvo-date-" (os/getpid)))
  (spit path input)
  (def r (run [] :argv ["date" "-u" "-f" path "+%Y-%m-%d %H:%M:%S|%^b %B %-m %-d %-H %-I %p %y"]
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
    (def text (first (string/split "|" (theirs i))))
    (def fmt "yyyy-MM-dd HH:mm:ss")
    (is= (struct :date-str text :format-str fmt ;(kvs (os/date (times i))))
         (date/from-string text fmt) (string "from-string reads back " text))))

(group "to-string: letters and separators"
  (def noon (os/date (t-of 2024 7 6 12 5 9)))
  (each-case [["h:mm AM" "12:05 PM"] ["hh:mm:ss am" "12:05:09 PM"] ["dd-MMM-yy" "06-JUL-24"]
              ["MMMM d" "July 6"] ["y m s" "y m s"] ["yyyyy" "2024y"] ["H/HH" "12/12"]]
    (fn [[fmt want]] (is= want (date/to-string noon fmt) fmt)))
  (is= "12:00 AM" (date/to-string (os/date (t-of 2024 1 1)) "hh:mm AM") "midnight"))

(group "from-string"
  (each-case [["2024-02-29" "yyyy-MM-dd" [2024 1 28 0 0 0]]
              ["29 june 2023 12:05 am" "d MMMM yyyy hh:mm AM" [2023 5 28 0 5 0]]
              ["1/2/99 1:02:03 PM" "M/d/yy h:mm:ss AM" [2099 0 1 13 2 3]]
              ["12:30 pm" "hh:mm am" [1970 0 0 12 30 0]]
              ["04:30 AM" "hh:mm AM" [1970 0 0 4 30 0]]
              ["04:30" "hh:mm" [1970 0 0 4 30 0]]
              ["MAR 3 2020" "MMM d yyyy" [2020 2 2 0 0 0]]
              ["20240102" "yyyyMMdd" [2024 0 1 0 0 0]]
              # Separators stand for any one character.
              ["2023/01/05" "yyyy-MM-dd" [2023 0 4 0 0 0]]
              # Values past their range carry into the next unit.
              ["2023-02-29" "yyyy-MM-dd" [2023 2 0 0 0 0]]
              ["2023-13-01" "yyyy-MM-dd" [2024 0 0 0 0 0]]]
    (fn [[text fmt want]]
      (def got (date/from-string text fmt))
      (is= want [;(ymd got) (got :hours) (got :minutes) (got :seconds)] text)
      (is= [text fmt] [(got :date-str) (got :format-str)] (string text " keeps its text"))
      (is (date/date? got) (string text " is a date"))))
  (each-case [["1/2/2024" "MM/dd/yyyy"] ["01/2/2024" "MM/dd/yyyy"] ["1/2/24" "M/d/yyyy"]
              ["1/2/2024" "M/d/yy"] ["2023-01-01x" "yyyy-MM-dd"] ["7:5" "H:mm"] ["" ""]]
    (fn [[text fmt]]
      (raises |(date/from-string text fmt)
              (string/format "could not match date with provided format: %q and %q" text fmt)
              (string text " in " fmt)))))

(group "date? and assert-date"
  (def d (os/date (t-of 2024 3 1)))
  (is (date/date? d))
  (is (not (date/date? (thaw d))) "a table is not a date")
  (is (not (date/date? (table/to-struct (put (thaw d) :dst nil)))) "every field is needed")
  (is (not (date/date? (merge d {:year "2024"}))) "fields have their types")
  (is= d (date/assert-date d))
  (raises |(date/assert-date (thaw d)))
  (raises |(date/compare-dates d @{}) nil "comparisons check their dates")
  (is (date/date? (date/utc-now)))
  (is (date/date? (date/local-now))))

(group "date arithmetic"
  (def d (os/date (t-of 2024 1 31 10 30)))
  (each-case [[[:months 1] [2024 1 28]] [[:months 13] [2025 1 27]] [[:months -2] [2023 10 29]]
              [[:months -11] [2023 1 27]] [[:years 1 :months 1] [2025 1 27]]
              [[:days 30] [2024 2 0]] [[:days -31] [2023 11 30]] [[:hours 14] [2024 1 0]]
              [[:seconds (* 366 86400)] [2025 0 30]] [[:days 30 :months 1] [2024 3 0]]]
    (fn [[args want]]
      (is= want (ymd (date/add d ;args)) (string/format "add %q" args))))
  (is= [2025 1 27] (ymd (date/add (os/date (t-of 2024 2 29)) :years 1))
       "February 29 plus a year is February 28")
  (is= (date/add d :days -3 :hours -2 :months -1) (date/sub d :days 3 :hours 2 :months 1))
  (is= (date/add d :days 3) (date/sub d :days -3))
  (def from-text (date/from-string "2024-01-31 10:30" "yyyy-MM-dd HH:mm"))
  (is= (date/add d :days 1) (date/add from-text :days 1) "the text keys are not carried on")
  (def later (date/add d :days 2 :seconds 5))
  (is= 172805 (date/diff later d))
  (is= -172805 (date/diff d later))
  (is= [-1 0 1] [(date/compare-dates d later) (date/compare-dates d d) (date/compare-dates later d)])
  (is (date/lt d later (date/add later :seconds 1)))
  (is (not (date/lt d d)) "lt is strict")
  (is (date/gt later d))
  (is= @[d later] (sorted @[later d] date/lt) "lt sorts")
  (def mid (date/add d :days 1))
  (each-case [[[mid d later] true] [[mid later d] true] [[d d later] false] [[later d later] false]
              [[(date/add later :seconds 1) d later] false]]
    (fn [[args want]] (is= want (date/between? ;args) "between? is strict, ends in either order")))
  (is= @[true false true false] (map date/leap-year? [2000 1900 2024 2023]))
  (raises |(date/add d :days 1.5) "days must be an integer, got 1.5"))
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
  # Seed 7 draws the sequences scripts written for the library expect from it.
  (randgen/set-seed 7)
  (is= @[-5 18 4 17 17 -2] (randgen/sample-n |(randgen/rand-int -5 20) 6) "rand-int")
  (def gs (randgen/sample-n |(randgen/rand-gaussian 10 2) 3))
  (is (all |(< (math/abs (- $0 $1)) 1e-12) gs [9.3965926914881752 10.743825283822767 9.0376530343533101])
      (string/format "rand-gaussian %j" gs))
  (is= @[1 0 2 4 4 0] (randgen/sample-n |(randgen/rand-index [1 2 3 4 5]) 6) "rand-index")
  (is= @[97 100 100 98 103 101] (randgen/sample-n |(randgen/rand-value "abcdefg") 6) "rand-value")
  (is= @[1 1 4 1 1 1 4 1] (randgen/sample-n |(randgen/rand-weights [1 5 2 0 3]) 8) "rand-weights")
  (is= [0 nil] [(randgen/rand-index []) (randgen/rand-value [])] "an empty collection")
  (randgen/set-seed 7)
  (is= @[:a :c :b :c :c :a :b :c :a :b :c :c] (randgen/sample-n |(randgen/rand-path :a :b :c) 12)
       "rand-path")
  (is= @[:x :x :x :z :z :x :x :x :x :x :z :x]
       (randgen/sample-n |(randgen/rand-weights-path [3 0 1] :x :y :z) 12) "rand-weights-path")
  # Without a seed, runs differ: the RNG is not fixed when the image is built.
  (def once |((run ["-e" "(import spork/randgen) (print (randgen/rand-uniform))"]) :out))
  (is (not= (once) (once)) "an unseeded RNG differs between runs"))

(done)
