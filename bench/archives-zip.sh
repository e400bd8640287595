#!/usr/bin/env bash
# spork/zip speed against Python's zipfile (which deflates with zlib too): write
# an archive of many files and one large file, then read every entry back. Run
# from the top of the tree after `make`:
#
#   bench/archives-zip.sh                  # 2000 files of 16 KiB, one of 64 MiB, best of 3
#   FILES=500 BIG_MB=16 RUNS=5 bench/archives-zip.sh
set -euo pipefail

TALVO=${TALVO:-build/talvo}
FILES=${FILES:-2000}
BIG_MB=${BIG_MB:-64}
RUNS=${RUNS:-3}

[ -x "$TALVO" ] || { echo "no $TALVO: run make first" >&2; exit 1; }
. "$(dirname "$0")/_summary.sh"
command -v python3 >/dev/null || { echo "no python3" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-bench-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The same text-like data for both: numbered lines with a little noise.
cat >"$work/gen.janet" <<'EOF2'
(def [_ dir files big-mb] (dyn :args))
(def rng (math/rng 1))
(defn chunk [n]
  (def b (buffer/new n))
  (while (< (length b) n)
    (buffer/push b "line " (string (math/rng-int rng 1000000)) " of the zip benchmark "
                 (math/rng-buffer rng 4) "\n"))
  (buffer/slice b 0 n))
(os/mkdir (string dir "/src"))
(for i 0 (scan-number files) (spit (string dir "/src/f" i) (chunk 16384)))
(with [f (file/open (string dir "/big") :wb)]
  (for i 0 (scan-number big-mb) (file/write f (chunk 1048576))))
EOF2

cat >"$work/talvo.janet" <<'EOF2'
(import spork/zip)
(def [_ how dir files] (dyn :args))
(def path (string dir "/t.zip"))
(if (= how "w")
  (let [w (zip/write-file path)]
    (for i 0 (scan-number files) (zip/add-file w (string "f" i) (string dir "/src/f" i)))
    (zip/add-file w "big" (string dir "/big"))
    (zip/writer-finalize w)
    (zip/writer-close w))
  (let [r (zip/read-file (string dir "/" how))
        out (buffer/new 0)]
    (for i 0 (zip/reader-count r) (zip/extract r i (buffer/clear out)))))
EOF2

cat >"$work/py.py" <<'EOF2'
import sys, zipfile
how, d, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
if how == "w":
    with zipfile.ZipFile(d + "/p.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for i in range(files):
            z.write(f"{d}/src/f{i}", f"f{i}")
        z.write(d + "/big", "big")
else:
    with zipfile.ZipFile(d + "/" + how) as z:
        for info in z.infolist():
            z.read(info)
EOF2

now() { date +%s%N; }
best() {
    local best_ns="" start end ns
    for _ in $(seq "$RUNS"); do
        start=$(now); "$@"; end=$(now)
        ns=$((end - start))
        if [ -z "$best_ns" ] || [ "$ns" -lt "$best_ns" ]; then best_ns=$ns; fi
    done
    awk -v ns="$best_ns" 'BEGIN { printf "%.3f", ns / 1e9 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "generating $FILES files of 16 KiB and one of $BIG_MB MiB..."
"$TALVO" "$work/gen.janet" "$work" "$FILES" "$BIG_MB"

p_w=$(best python3 "$work/py.py" w "$work" "$FILES")
t_w=$(best "$TALVO" "$work/talvo.janet" w "$work" "$FILES")
# Each reads the other's archive, and its own.
python3 "$work/py.py" t.zip "$work" "$FILES" || { echo "Python cannot read talvo's zip" >&2; exit 1; }
p_r=$(best python3 "$work/py.py" p.zip "$work" "$FILES")
t_r=$(best "$TALVO" "$work/talvo.janet" p.zip "$work" "$FILES")

printf '%-8s %9s %9s %7s\n' step python talvo ratio
printf '%-8s %9s %9s %7s\n' write "$p_w" "$t_w" "$(ratio "$t_w" "$p_w")"
printf '%-8s %9s %9s %7s\n' read "$p_r" "$t_r" "$(ratio "$t_r" "$p_r")"
echo "sizes (python, talvo): $(stat -c %s "$work/p.zip" "$work/t.zip" | paste -sd' ') bytes"
echo "ratio: talvo's time over Python's; under 1 is faster. Times in seconds, best of $RUNS."
bench_ratio "spork/zip write, $FILES files and $BIG_MB MiB vs Python zipfile" "$(ratio "$t_w" "$p_w")" 1.2
bench_ratio "spork/zip read, $FILES files and $BIG_MB MiB vs Python zipfile" "$(ratio "$t_r" "$p_r")" 1.2
