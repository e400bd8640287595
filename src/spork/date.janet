# spork/date: dates as os/date structs, compared, shifted, formatted and parsed.
#
# A date is a struct (or table) with the keys os/date gives: :year, :month and
# :month-day counted from 0, :hours, :minutes, :seconds, :week-day, :year-day and
# :dst. Arithmetic goes through epoch seconds, so every result is a well-formed
# UTC date.

(def- month-names ["January" "February" "March" "April" "May" "June" "July" "August"
                   "September" "October" "November" "December"])
(def- day-names ["Sunday" "Monday" "Tuesday" "Wednesday" "Thursday" "Friday" "Saturday"])

(defn leap-year?
  ``Whether `y` is a leap year of the Gregorian calendar.``
  [y]
  (and (zero? (% y 4)) (or (not (zero? (% y 100))) (zero? (% y 400)))))

(defn- month-length [year month]
  (if (= month 1)
    (if (leap-year? year) 29 28)
    (in [31 28 31 30 31 30 31 31 30 31 30 31] month)))

(defn- int-in? [x lo hi]
  (and (number? x) (= x (math/floor x)) (>= x lo) (<= x hi)))

(defn date?
  ``Whether `d` is a well-formed date: a struct or table with integer :year,
  :month (0 to 11), :month-day (0 to the month's last day less 1), :hours (0 to
  23), :minutes (0 to 59) and :seconds (0 to 60), and, when present, :week-day
  (0 to 6) and :year-day (0 to 365).``
  [d]
  (and (dictionary? d)
       (int-in? (get d :year) -1e15 1e15)
       (int-in? (get d :month) 0 11)
       (int-in? (get d :month-day) 0 (- (month-length (get d :year) (get d :month)) 1))
       (int-in? (get d :hours) 0 23)
       (int-in? (get d :minutes) 0 59)
       (int-in? (get d :seconds) 0 60)
       (or (nil? (get d :week-day)) (int-in? (get d :week-day) 0 6))
       (or (nil? (get d :year-day)) (int-in? (get d :year-day) 0 365))
       true))

(defn assert-date
  ``Return `d` when it is a well-formed date (see `date?`), else raise an error.``
  [d]
  (unless (date? d) (errorf "not a date: %q" d))
  d)

(defn- seconds-of [d]
  (assert-date d)
  (os/mktime {:year (d :year) :month (d :month) :month-day (d :month-day)
              :hours (d :hours) :minutes (d :minutes) :seconds (d :seconds)}))

(defn utc-now
  ``The current date and time in UTC, as `(os/date)` gives it.``
  []
  (os/date))

(defn local-now
  ``The current date and time in local time, as `(os/date nil true)` gives it.``
  []
  (os/date nil true))

(defn compare-dates
  ``Compare dates `d1` and `d2`: -1 when `d1` is earlier, 1 when it is later, 0
  when they are the same second.``
  [d1 d2]
  (def a (seconds-of d1))
  (def b (seconds-of d2))
  (cond (< a b) -1 (> a b) 1 0))

(defn lt
  ``Whether `dates` are in strictly ascending order.``
  [& dates]
  (all |(= -1 (compare-dates (in dates $) (in dates (inc $)))) (range (dec (length dates)))))

(defn gt
  ``Whether `dates` are in strictly descending order.``
  [& dates]
  (all |(= 1 (compare-dates (in dates $) (in dates (inc $)))) (range (dec (length dates)))))

(defn diff
  ``The seconds from date `earlier` to date `later`; negative when `later` is the
  earlier of the two.``
  [later earlier]
  (- (seconds-of later) (seconds-of earlier)))

(defn between?
  ``Whether date `d` lies between dates `start` and `end`, both included.``
  [d start end]
  (def t (seconds-of d))
  (and (<= (seconds-of start) t) (<= t (seconds-of end))))

(defn add
  ``A new date: `d` moved on by the given amounts, each an integer and possibly
  negative. Years and months move the calendar date, keeping the day of the month
  where the new month has it and taking its last day otherwise (January 31 plus a
  month is the end of February); days, hours, minutes and seconds then add their
  length in seconds.``
  [d &named years months days hours minutes seconds]
  (assert-date d)
  (default years 0)
  (default months 0)
  (each [what n] [["years" years] ["months" months] ["days" days] ["hours" hours]
                  ["minutes" minutes] ["seconds" seconds]]
    (unless (or (nil? n) (int-in? n -1e15 1e15))
      (errorf "add: %s must be an integer, got %q" what n)))
  (def all-months (+ (* 12 (+ (d :year) years)) (d :month) months))
  (def year (math/floor (/ all-months 12)))
  (def month (- all-months (* 12 year)))
  (def day (min (d :month-day) (- (month-length year month) 1)))
  (def base (os/mktime {:year year :month month :month-day day :hours (d :hours)
                        :minutes (d :minutes) :seconds (d :seconds)}))
  (os/date (+ base (* 86400 (or days 0)) (* 3600 (or hours 0)) (* 60 (or minutes 0))
              (or seconds 0))))

(defn sub
  ``A new date: `d` moved back by the given amounts, as `add` with each amount
  negated.``
  [d &named years months days hours minutes seconds]
  (defn neg [x] (if x (- x) 0))
  (add d :years (neg years) :months (neg months) :days (neg days) :hours (neg hours)
       :minutes (neg minutes) :seconds (neg seconds)))

# --- formats -------------------------------------------------------------------

# A format as a list of tokens: [letter count] for a field, a string for text.
(defn- tokens [fmt]
  (def out @[])
  (var i 0)
  (def n (length fmt))
  (while (< i n)
    (def c (in fmt i))
    (cond
      (and (or (= c (chr "A")) (= c (chr "P"))) (< (inc i) n) (= (in fmt (inc i)) (chr "M")))
      (do (array/push out [:ampm 2]) (+= i 2))
      (index-of c (string/bytes "yMdHhms"))
      (do
        (var j i)
        (while (and (< j n) (= (in fmt j) c)) (++ j))
        (array/push out [(keyword (string/from-bytes c)) (- j i)])
        (set i j))
      (do (array/push out (string/from-bytes c)) (++ i))))
  out)

(defn- pad [n width]
  (def s (string (math/abs n)))
  (string (if (neg? n) "-" "") (string/repeat "0" (max 0 (- width (length s)))) s))

(defn to-string
  ``The text of date `d` in format `fmt`. Letters stand for fields, repeated for
  width: "yyyy" the year (four digits), "yy" its last two; "M" the month number,
  "MM" the number in two digits, "MMM" the month's short name ("Jan") and "MMMM"
  its full name; "d", "H" (0-23), "h" (1-12), "m" and "s" the day of the month,
  hours, minutes and seconds, in two digits when doubled; "AM" or "PM" the half
  of the day. Every other character is copied.``
  [d fmt]
  (assert-date d)
  (def h12 (let [h (% (d :hours) 12)] (if (zero? h) 12 h)))
  (def out @"")
  (each t (tokens fmt)
    (if (string? t)
      (buffer/push out t)
      (let [[field count] t]
        (buffer/push
          out
          (case field
            :y (if (= count 2) (pad (% (d :year) 100) 2) (pad (d :year) count))
            :M (case count
                 1 (string (inc (d :month)))
                 2 (pad (inc (d :month)) 2)
                 3 (string/slice (in month-names (d :month)) 0 3)
                 (in month-names (d :month)))
            :d (pad (inc (d :month-day)) count)
            :H (pad (d :hours) count)
            :h (pad h12 count)
            :m (pad (d :minutes) count)
            :s (pad (d :seconds) count)
            :ampm (if (< (d :hours) 12) "AM" "PM"))))))
  (string out))

(defn- read-number [s at max-digits]
  (var j at)
  (while (and (< j (length s)) (< (- j at) max-digits) (<= 48 (in s j) 57)) (++ j))
  (when (= j at) (errorf "from-string: expected digits at %d of %q" at s))
  [(scan-number (string/slice s at j)) j])

(defn- read-name [s at names]
  (def rest (string/ascii-lower (string/slice s at)))
  # Full names first, so that "June" is not read as "Jun" followed by "e".
  (label found
    (each len [nil 3]
      (eachp [i name] names
        (def name (string/ascii-lower (if len (string/slice name 0 len) name)))
        (when (string/has-prefix? name rest)
          (return found [i (+ at (length name))]))))
    (errorf "from-string: expected a month name at %d of %q" at s)))

(defn from-string
  ``The date (in UTC) that text `s` gives in format `fmt`, the formats of
  `to-string`: a month name matches in any case, numbers take at most the digits
  their field allows, and fields left out are 0 (the first month and day for
  those). A two-digit year is taken as 2000 to 2099. Text that does not fit the
  format, or a date that does not exist, is an error.``
  [s fmt]
  (var at 0)
  (var year 1970)
  (var month 0)
  (var day 0)
  (var hours 0)
  (var minutes 0)
  (var seconds 0)
  (var pm nil)
  (var h12 false)
  (each t (tokens fmt)
    (if (string? t)
      (do
        (unless (= t (string/slice s at (min (length s) (+ at (length t)))))
          (errorf "from-string: expected %q at %d of %q" t at s))
        (+= at (length t)))
      (let [[field count] t]
        (case field
          :ampm (let [piece (string/ascii-upper (string/slice s at (min (length s) (+ at 2))))]
                  (unless (index-of piece ["AM" "PM"])
                    (errorf "from-string: expected AM or PM at %d of %q" at s))
                  (set pm (= piece "PM"))
                  (+= at 2))
          :M (if (>= count 3)
               (let [[idx next] (read-name s at month-names)]
                 (set month idx)
                 (set at next))
               (let [[v next] (read-number s at 2)]
                 (set month (dec v))
                 (set at next)))
          (let [[v next] (read-number s at (if (and (= field :y) (not= count 2)) 4 2))]
            (set at next)
            (case field
              :y (set year (if (= count 2) (+ 2000 v) v))
              :d (set day (dec v))
              :H (set hours v)
              :h (do (set hours v) (set h12 true))
              :m (set minutes v)
              :s (set seconds v)))))))
  (unless (= at (length s)) (errorf "from-string: unexpected text at %d of %q" at s))
  (when (or h12 (not (nil? pm)))
    (when (and h12 (not (<= 1 hours 12)))
      (errorf "from-string: hour %d is not on a 12-hour clock" hours))
    (when pm (set hours (+ (% hours 12) 12)))
    (when (and (= pm false) (= hours 12)) (set hours 0)))
  (def d {:year year :month month :month-day day :hours hours :minutes minutes
          :seconds seconds})
  (unless (date? d) (errorf "from-string: no such date: %q" s))
  (os/date (os/mktime d)))
