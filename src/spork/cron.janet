# spork/cron: cron schedules, matched against epoch seconds.
#
# A schedule has five fields, minute hour day-of-month month day-of-week, and an
# optional sixth for seconds (0 when left out). As in cron, when both the day of
# the month and the day of the week are restricted, a day that matches either
# matches.

(def- month-names ["jan" "feb" "mar" "apr" "may" "jun" "jul" "aug" "sep" "oct" "nov" "dec"])
(def- day-names ["sun" "mon" "tue" "wed" "thu" "fri" "sat"])

# [name lo hi names name-base] per field, in the order of the schedule text.
(def- fields
  [["minute" 0 59 nil 0]
   ["hour" 0 23 nil 0]
   ["day of the month" 1 31 nil 0]
   ["month" 1 12 month-names 1]
   ["day of the week" 0 7 day-names 0]
   ["second" 0 59 nil 0]])

(defn- bad [src why] (errorf "bad cron %q: %s" src why))

(defn- value-of [src text lo hi names base]
  (def v
    (or (and names (when-let [i (index-of (string/ascii-lower text) names)] (+ i base)))
        (and (peg/match '(* (some (range "09")) -1) text) (scan-number text))
        (bad src (string "not a value: " text))))
  (unless (<= lo v hi) (bad src (string/format "%d is out of range %d-%d" v lo hi)))
  v)

# The values of one field as a table of value -> true, and whether it was "*".
(defn- parse-field [src text [what lo hi names base]]
  (def out @{})
  (var star false)
  (each part (string/split "," text)
    (def [range-text step-text] (let [p (string/split "/" part)]
                                  (when (> (length p) 2) (bad src (string "bad step in " part)))
                                  p))
    (def step (if step-text (value-of src step-text 1 (+ hi 1) nil 0) 1))
    (def [from to]
      (cond
        (= range-text "*") (do (unless step-text (set star true)) [lo hi])
        (string/find "-" range-text)
        (let [[a b & more] (string/split "-" range-text)]
          (unless (and b (empty? more)) (bad src (string "bad range " range-text)))
          [(value-of src a lo hi names base) (value-of src b lo hi names base)])
        (let [v (value-of src range-text lo hi names base)]
          [v (if step-text hi v)])))
    (when (> from to) (bad src (string/format "range %s runs backwards" range-text)))
    (loop [v :range-to [from to] :when (zero? (% (- v from) step))]
      (put out v true)))
  [out star])

(defn parse-cron
  ``Parse the cron schedule `str`: five fields (minute, hour, day of the month,
  month, day of the week) and an optional sixth for seconds, separated by
  spaces. A field is "*", a value, a range "a-b", or either with a step ("*/n",
  "a-b/n", "a/n" from a to the end), or a comma-separated list of these. Months
  and days of the week may be given by their three-letter names in any case, and
  both 0 and 7 stand for Sunday. Returns the parsed schedule, a tuple whose first
  element is `str`.``
  [str]
  (def parts (filter |(not (empty? $)) (string/split " " (string/replace-all "\t" " " str))))
  (unless (<= 5 (length parts) 6)
    (bad str (string/format "expected 5 or 6 fields, got %d" (length parts))))
  (def parsed (seq [i :range [0 (length parts)]] (parse-field str (in parts i) (in fields i))))
  (def [minutes hours dom months dow] (map first parsed))
  (def seconds (if (= 6 (length parsed)) (first (last parsed)) @{0 true}))
  (when (get dow 7) (put dow 0 true) (put dow 7 nil))
  (defn sorted-keys [t] (tuple ;(sort (keys t))))
  [str (sorted-keys seconds) (sorted-keys minutes) (sorted-keys hours)
   (freeze dom) (freeze months) (freeze dow) ((parsed 2) 1) ((parsed 4) 1)])

(defn- schedule [cron]
  (if (bytes? cron) (parse-cron cron) cron))

(defn- day-matches? [[_ _ _ _ dom months dow dom-star dow-star] d]
  (and (get months (inc (d :month)))
       (if (or dom-star dow-star)
         (and (get dom (inc (d :month-day))) (get dow (d :week-day)))
         (or (get dom (inc (d :month-day))) (get dow (d :week-day))))))

(defn check
  ``Whether epoch second `time` (default now) matches schedule `cron`, a parsed
  schedule or a string to parse. With `local` the time is read as local time,
  else as UTC.``
  [cron &opt time local]
  (def c (schedule cron))
  (def d (os/date (math/floor (or time (os/time))) local))
  (def [_ seconds minutes hours] c)
  (truthy? (and (day-matches? c d) (index-of (d :hours) hours) (index-of (d :minutes) minutes)
                (index-of (d :seconds) seconds))))

# The search gives up after this many days: every schedule that matches at all
# matches within 28 years (the calendar repeats), and a later match is no use.
(def- search-days (* 366 29))

(defn next-timestamp
  ``The first epoch second strictly after `time` (default now) that matches
  schedule `cron` (a parsed schedule or a string), read as local time with
  `local`, else as UTC. A schedule that never matches (such as February 30) is
  an error.``
  [cron &opt time local]
  (def c (schedule cron))
  (def [_ seconds minutes hours] c)
  (def after (math/floor (or time (os/time))))
  (def first-day (os/date after local))
  (defn day-start [d]
    (os/mktime {:year (d :year) :month (d :month) :month-day (d :month-day) :hours 0
                :minutes 0 :seconds 0} local))
  (label result
    (var d first-day)
    (for k 0 search-days
      (when (day-matches? c d)
        (def today (= k 0))
        (each h (if today (filter |(>= $ (first-day :hours)) hours) hours)
          (each m (if (and today (= h (first-day :hours)))
                    (filter |(>= $ (first-day :minutes)) minutes)
                    minutes)
            (each s seconds
              (def t (os/mktime {:year (d :year) :month (d :month) :month-day (d :month-day)
                                 :hours h :minutes m :seconds s} local))
              # Local times that a clock change skips do not exist: leave them out.
              (when (> t after)
                (def back (os/date t local))
                (when (and (= h (back :hours)) (= m (back :minutes)) (= (d :month-day) (back :month-day)))
                  (return result t)))))))
      # Noon of the next day steps over clock changes safely.
      (set d (os/date (+ (day-start d) (* 36 3600)) local)))
    (errorf "no time matches cron %q within %d days" (in c 0) search-days)))
