# Imported by the Janet benchmarks: (ratio name value goal) adds one row to the
# summary table that bench/run prints after every benchmark has run: the ratio
# of talvo's time over the reference's, and the most it should be (nil where no
# goal is set). A value of nil is a ratio that could not be measured (the
# reference is missing): "-". Run alone, a benchmark records nothing.

(defn ratio [name value &opt goal]
  (when-let [path (os/getenv "TALVO_BENCH_SUMMARY")]
    (spit path (string/format "%s\t%s\t%s\n" name (if value (string/format "%.3f" value) "-")
                              (if goal (string goal) "-")) :ab)))
