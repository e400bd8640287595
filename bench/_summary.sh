# Sourced by the shell benchmarks. bench_ratio NAME RATIO GOAL adds one row to
# the summary table that bench/run prints after every benchmark has run: the
# ratio of talvo's time over the reference's, and the most it should be ("-"
# where no goal is set). Run alone, a benchmark records nothing.
bench_ratio() {
  if [ -n "${TALVO_BENCH_SUMMARY:-}" ]; then
    printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$TALVO_BENCH_SUMMARY"
  fi
}
