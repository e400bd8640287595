#!/usr/bin/env bash
# gzip speed against the gzip command: compress and decompress the same
# compressible data at the same level, file to file, and print talvo's time
# over gzip's. Run from the top of the tree after `make`:
#
#   bench/archives-gzip.sh            # 256 MB, level 6, best of 3
#   LEVELS="1 6 9" RUNS=5 SIZE_MB=64 bench/archives-gzip.sh
#
# talvo is timed whole (start-up, reading the file, the work, writing the
# result), as gzip is: one-shot (gzip/compress, gzip/decompress on the whole
# file) and streamed (gzip/update with 1 MiB pieces, as tar uses it).
set -euo pipefail
. "$(dirname "$0")/_summary.sh"

TALVO=${TALVO:-build/talvo}
LEVELS=${LEVELS:-6}
RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-256}

[ -x "$TALVO" ] || { echo "no $TALVO: run make first" >&2; exit 1; }
command -v gzip >/dev/null || { echo "no gzip command" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-bench-gzip.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/gen.janet" <<'EOF'
# Text-like data: words, numbers and a little noise, the same on every run.
(def [_ path mb] (dyn :args))
(def rng (math/rng 1))
(def words (map |(string $ " ")
                (string/split " " (string "the gzip member writer and reader pass data through "
                                          "deflate inflate window block trailer header checksum "
                                          "length stream piece buffer output input level archive "
                                          "tar entry name mode size time owner group link"))))
(def out (file/open path :wb))
(def b (buffer/new 1048576))
(var left (* (scan-number mb) 1048576))
(while (> left 0)
  (buffer/clear b)
  (while (< (length b) 1048576)
    (def r (math/rng-int rng 100))
    (cond
      (< r 85) (buffer/push b (in words (math/rng-int rng (length words))))
      (< r 95) (buffer/push b (string (math/rng-int rng 100000)) "\n")
      (buffer/push b (math/rng-buffer rng 16))))
  (def n (min left (length b)))
  (file/write out (buffer/slice b 0 n))
  (-= left n))
(file/close out)
EOF

cat >"$work/oneshot.janet" <<'EOF'
(import gzip)
(def [_ how in out level] (dyn :args))
(spit out (if (= how "c")
            (gzip/compress (slurp in) (scan-number level))
            (gzip/decompress (slurp in))))
EOF

cat >"$work/stream.janet" <<'EOF'
(import gzip)
(def [_ how in out level] (dyn :args))
(def z (if (= how "c") (gzip/compressor (scan-number level)) (gzip/decompressor)))
(def src (file/open in :rb))
(def dst (file/open out :wb))
(def piece (buffer/new 1048576))
(def produced (buffer/new 1048576))
(while (file/read src 1048576 (buffer/clear piece))
  (file/write dst (gzip/update z piece (buffer/clear produced))))
(file/write dst (gzip/finish z (buffer/clear produced)))
(file/close dst)
EOF

now() { date +%s%N; }

# Best wall time of RUNS runs of a command, in seconds.
best() {
    local best_ns="" start end ns
    for _ in $(seq "$RUNS"); do
        start=$(now)
        "$@"
        end=$(now)
        ns=$((end - start))
        if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
    done
    awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

data=$work/data
echo "generating ${SIZE_MB} MB of data..."
"$TALVO" "$work/gen.janet" "$data" "$SIZE_MB"

printf '%-6s %-10s %9s %9s %9s %7s %7s\n' level step gzip talvo talvo-str ratio str-ratio
for level in $LEVELS; do
    g_c=$(best sh -c "gzip -$level -c '$data' > '$work/ref.gz'")
    t_c=$(best "$TALVO" "$work/oneshot.janet" c "$data" "$work/one.gz" "$level")
    s_c=$(best "$TALVO" "$work/stream.janet" c "$data" "$work/str.gz" "$level")
    g_d=$(best sh -c "gzip -d -c '$work/ref.gz' > '$work/ref.out'")
    t_d=$(best "$TALVO" "$work/oneshot.janet" d "$work/ref.gz" "$work/one.out" "$level")
    s_d=$(best "$TALVO" "$work/stream.janet" d "$work/ref.gz" "$work/str.out" "$level")

    # The results must be right before their times count.
    cmp -s "$work/one.gz" "$work/str.gz" || { echo "streamed member differs" >&2; exit 1; }
    gzip -d -c "$work/one.gz" | cmp -s - "$data" || { echo "gzip -d disagrees" >&2; exit 1; }
    cmp -s "$work/one.out" "$data" && cmp -s "$work/str.out" "$data" ||
        { echo "decompressed data differs" >&2; exit 1; }

    printf '%-6s %-10s %9s %9s %9s %7s %7s\n' "$level" compress "$g_c" "$t_c" "$s_c" \
        "$(ratio "$t_c" "$g_c")" "$(ratio "$s_c" "$g_c")"
    printf '%-6s %-10s %9s %9s %9s %7s %7s\n' "$level" decompress "$g_d" "$t_d" "$s_d" \
        "$(ratio "$t_d" "$g_d")" "$(ratio "$s_d" "$g_d")"
    bench_ratio "gzip/compress level $level vs gzip" "$(ratio "$t_c" "$g_c")" -
    bench_ratio "gzip/update compress level $level vs gzip" "$(ratio "$s_c" "$g_c")" -
    bench_ratio "gzip/decompress vs gzip -d (level $level data)" "$(ratio "$t_d" "$g_d")" -
    bench_ratio "gzip/update decompress vs gzip -d (level $level data)" "$(ratio "$s_d" "$g_d")" -
    sizes=$(stat -c %s "$work/ref.gz" "$work/one.gz" | paste -sd' ')
    echo "       sizes (gzip, talvo): $sizes bytes"
done
echo "ratio: talvo's time over gzip's; under 1 is faster. Times in seconds, best of $RUNS."
