# spork/date: dates as os/date structs, compared, shifted, formatted and parsed.
#
# A date is the struct os/date gives: :year, :month and :month-day counted from
# 0, :hours, :minutes, :seconds, :week-day, :year-day and :dst. Times are UTC
# throughout; arithmetic goes through epoch seconds and os/mktime, which also
# carries fields past their range into the next unit.

(import ./schema)

(def- short-months ["jan" "feb" "mar" "apr" "may" "jun" "jul" "aug" "sep" "oct" "nov" "dec"])
(def- long-months ["january" "february" "march" "april" "may" "june" "july" "august"
                   "september" "october" "november" "december"])

(def- date-fields
  [:dst :boolean :hours :number :minutes :number :month :number :month-day :number
   :seconds :number :week-day :number :year :number :year-day :number])

(def- date-pattern ~(and :struct (props ,;date-fields)))

(def date?
  ``(date? d)

  Whether `d` is a well-formed date: a struct (as `os/date` returns, not a
  table) holding at least :dst (a boolean) and the numbers :year, :year-day,
  :month, :month-day, :week-day, :hours, :minutes and :seconds.``
  ((schema/make-predicate date-pattern)))

(def assert-date
  ``(assert-date d)

  Returns `d` when it is a well-formed date (see `date?`); raises an error
  naming the first requirement it fails otherwise.``
  ((schema/make-validator date-pattern)))

(defn utc-now
  ``(utc-now)

  The current date and time in UTC, as `(os/date)` gives it.``
  []
  (os/date))

(defn local-now
  ``(local-now)

  The current date and time in the local time zone, as `(os/date nil true)`
  gives it.``
  []
  (os/date nil true))

(defn- seconds-of [d]
  (assert-date d)
  (os/mktime d))

(defn compare-dates
  ``(compare-dates d1 d2)

  Compares dates `d1` and `d2`: -1 when `d1` is the earlier, 1 when it is the
  later, 0 when both are the same second.``
  [d1 d2]
  (cmp (seconds-of d1) (seconds-of d2)))

(defn lt
  ``(lt & dates)

  Whether `dates` are in strictly ascending order (usable as a `sort`
  comparator).``
  [& dates]
  (< ;(map seconds-of dates)))

(defn gt
  ``(gt & dates)

  Whether `dates` are in strictly descending order (usable as a `sort`
  comparator).``
  [& dates]
  (> ;(map seconds-of dates)))

(defn diff
  ``(diff later-date earlier-date)

  The seconds from `earlier-date` to `later-date`: negative when `later-date`
  is in fact the earlier one.``
  [later-date earlier-date]
  (- (seconds-of later-date) (seconds-of earlier-date)))

(defn between?
  ``(between? d start end)

  Whether date `d` lies strictly between `start` and `end`, in either order:
  the ends themselves are not between.``
  [d start end]
  (or (lt start d end) (gt start d end)))

(defn leap-year?
  ``(leap-year? year)

  Whether `year` is a leap year of the Gregorian calendar.``
  [year]
  (and (zero? (% year 4)) (or (not (zero? (% year 100))) (zero? (% year 400)))))

(defn- month-length [year month]
  (if (= month 1)
    (if (leap-year? year) 29 28)
    (in [31 28 31 30 31 30 31 31 30 31 30 31] month)))

(defn- shift
  "Moves date d by the amounts (nil amounts are left out), each negated first
  when sign is -1."
  [d sign years months days hours minutes seconds]
  (assert-date d)
  (each [what n] [["years" years] ["months" months] ["days" days] ["hours" hours]
                  ["minutes" minutes] ["seconds" seconds]]
    (unless (or (nil? n) (and (number? n) (= n (math/floor n))))
      (errorf "%s must be an integer, got %q" what n)))
  (defn amount [n unit] (if n (* sign n unit) 0))
  # The clock amounts move the instant; years and months then move the
  # calendar date of that instant.
  (def t (+ (os/mktime d) (amount days 86400) (amount hours 3600) (amount minutes 60)
            (amount seconds 1)))
  (def r (thaw (os/date t)))
  (when years
    (put r :year (+ (r :year) (amount years 1)))
    # February 29 of a year that has none becomes February 28.
    (when (and (= 1 (r :month)) (= 28 (r :month-day)) (not (leap-year? (r :year))))
      (put r :month-day 27)))
  (when months
    (def all-months (+ (* 12 (r :year)) (r :month) (amount months 1)))
    (def year (math/floor (/ all-months 12)))
    (def month (- all-months (* 12 year)))
    (put r :year year)
    (put r :month month)
    # A day the new month lacks becomes its last day: January 31 plus a month
    # is the end of February.
    (put r :month-day (min (r :month-day) (dec (month-length year month)))))
  (os/date (os/mktime r)))

(defn add
  ``(add d &named years months days hours minutes seconds)

  A new date: `d` moved on by the given amounts, each an integer and possibly
  negative. Days, hours, minutes and seconds move the instant by their length
  in seconds; years and months then move its calendar date, a day the new month
  lacks becoming its last day (January 31 plus a month is the last day of
  February, February 29 plus a year is February 28).``
  [d &named years months days hours minutes seconds]
  (shift d 1 years months days hours minutes seconds))

(defn sub
  ``(sub d &named years months days hours minutes seconds)

  A new date: `d` moved back by the given amounts, as `add` with each amount
  negated.``
  [d &named years months days hours minutes seconds]
  (shift d -1 years months days hours minutes seconds))

# --- formats -------------------------------------------------------------------

# A format is read left to right into fields and separators. Each field letter
# takes the longest run it allows (y: 4 or 2, M: 4 to 1, d/h/H: 2 or 1, m and s:
# 2 only); am/pm (either case) is the half of the day; every other character,
# a lone y, m or s among them, is a separator.
(def- format-grammar
  (peg/compile
    ~{:field (+ (/ "yyyy" [:year 4]) (/ "yy" [:year 2])
                (/ "MMMM" [:month 4]) (/ "MMM" [:month 3]) (/ "MM" [:month 2]) (/ "M" [:month 1])
                (/ "dd" [:day 2]) (/ "d" [:day 1])
                (/ "hh" [:hour12 2]) (/ "h" [:hour12 1])
                (/ "HH" [:hour 2]) (/ "H" [:hour 1])
                (/ "mm" [:minute 2]) (/ "ss" [:second 2])
                (/ (+ "am" "pm" "AM" "PM") [:ampm 2]))
      :main (any (+ :field '1))}))

(defn- format-tokens [fmt]
  (peg/match format-grammar fmt))

(defn- two [n] (string/format "%02d" n))

(defn to-string
  ``(to-string d format-str)

  The text of date `d` in format `format-str` (case matters):

  - `yyyy` the year in four digits, `yy` its last two;
  - `M` the month number, `MM` in two digits, `MMM` its short name in capitals
    ("JAN"), `MMMM` its full name ("January");
  - `d`/`dd` the day of the month, `H`/`HH` the hour (0-23), `h`/`hh` the hour
    on a 12-hour clock (1-12), in two digits when doubled;
  - `mm` and `ss` the minutes and seconds in two digits;
  - `AM` or `PM` (either case) the half of the day, written "AM" or "PM".

  Every other character is copied as it is.``
  [d format-str]
  (assert-date d)
  (def hours (d :hours))
  (def h12 (let [h (% hours 12)] (if (zero? h) 12 h)))
  (def out @"")
  (each tok (format-tokens format-str)
    (buffer/push
      out
      (if (string? tok)
        tok
        (let [[field width] tok]
          (case field
            :year (let [y (string/format "%04d" (d :year))]
                    (if (= width 2) (string/slice y -3) y))
            :month (case width
                     1 (string (inc (d :month)))
                     2 (two (inc (d :month)))
                     3 (string/ascii-upper (in short-months (d :month)))
                     (let [name (in long-months (d :month))]
                       (string (string/ascii-upper (string/slice name 0 1))
                               (string/slice name 1))))
            :day (if (= width 2) (two (inc (d :month-day))) (string (inc (d :month-day))))
            :hour (if (= width 2) (two hours) (string hours))
            :hour12 (if (= width 2) (two h12) (string h12))
            :minute (two (d :minutes))
            :second (two (d :seconds))
            :ampm (if (> hours 11) "PM" "AM"))))))
  (string out))

(defn- lower-index [names]
  (fn [text] (index-of (string/ascii-lower text) names)))

# What each field of a format reads, as a PEG giving [key value].
(defn- field-reader [[field width]]
  (defn num [digits key f] ~(/ (number ,digits) ,|[key (f $)]))
  (def exactly ~(2 :d))
  (def up-to ~(between 1 2 :d))
  (case field
    :year (if (= width 4) (num ~(4 :d) :year identity) (num exactly :year |(+ 2000 $)))
    :month (case width
             1 (num up-to :month dec)
             2 (num exactly :month dec)
             3 ~(/ '(3 :w) ,|[:month ((lower-index short-months) $)])
             4 ~(/ '(between 1 9 :w) ,|[:month ((lower-index long-months) $)]))
    :day (num (if (= width 2) exactly up-to) :month-day dec)
    :hour (num (if (= width 2) exactly up-to) :hours identity)
    :hour12 (num (if (= width 2) exactly up-to) :hours-12 identity)
    :minute (num exactly :minutes identity)
    :second (num exactly :seconds identity)
    :ampm ~(/ '(2 :w) ,|[:half (string/ascii-lower $)])))

(defn from-string
  ``(from-string date-str format-str)

  Reads the date (UTC) that `date-str` gives in format `format-str`, the
  formats of `to-string`. Fields read digits (`yyyy` four, `yy` two taken as
  2000-2099, doubled letters two, single ones one or two), `MMM` a three-letter
  month name and `MMMM` a full one, in any case; each separator of the format
  stands for any one character. Fields left out take their values from
  1970-01-01 00:00:00, and values past their range carry over (day 32 of a
  month is in the next). An `h` hour is on a 12-hour clock when `AM`/`PM` is
  read. Returns the date struct with :date-str and :format-str added; text
  that does not fit the format raises "could not match date with provided
  format".``
  [date-str format-str]
  (def tokens (format-tokens format-str))
  (def grammar ~(* ,;(map |(if (string? $) 1 (field-reader $)) tokens) -1))
  (def pieces (and (not (empty? tokens)) (peg/match grammar date-str)))
  (unless pieces
    (errorf "could not match date with provided format: %q and %q" date-str format-str))
  (def fields (from-pairs pieces))
  (def hours12 (get fields :hours-12))
  (def hours (or (get fields :hours) hours12))
  (put fields :hours-12 nil)
  (when hours
    (put fields :hours
         (case (get fields :half)
           "pm" (if (< hours 12) (+ hours 12) hours)
           "am" (if (= hours 12) 0 hours)
           hours)))
  (put fields :half nil)
  (def d (os/date (os/mktime (struct/with-proto (os/date 0) ;(kvs fields)))))
  (struct :date-str date-str :format-str format-str ;(kvs d)))
