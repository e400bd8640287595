#!/usr/bin/env bash
# jsec/crypto cipher speed against the openssl command: AES-256-CBC of the same
# file both ways, whole process timed (start-up, reading, the work, writing), and
# AES-256-GCM and ChaCha20-Poly1305 inside talvo for scale. Run from the top of
# the tree after `make`:
#
#   bench/jsec-cipher.sh              # 128 MB, best of 3
#   SIZE_MB=512 RUNS=5 bench/jsec-cipher.sh
set -euo pipefail
. "$(dirname "$0")/_summary.sh"

TALVO=${TALVO:-build/talvo}
RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-128}

[ -x "$TALVO" ] || { echo "no $TALVO: run make first" >&2; exit 1; }
command -v openssl >/dev/null || { echo "no openssl command" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-bench-cipher.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/in.bin"

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
iv=0f0e0d0c0b0a09080706050403020100

cat >"$work/enc.janet" <<'EOF2'
(import jsec/crypto)
(def [_ alg in out] (dyn :args))
(def key (string/from-bytes ;(range 32)))
(def nonce (string/from-bytes ;(reverse (range (if (= alg "aes-256-cbc") 16 12)))))
(spit out ((crypto/encrypt (keyword alg) key nonce (slurp in)) :ciphertext))
EOF2

best() { # best wall time in seconds of RUNS runs of the command
    local best=""
    for _ in $(seq "$RUNS"); do
        local t0 t1
        t0=$(date +%s.%N)
        "$@" >/dev/null
        t1=$(date +%s.%N)
        best=$(echo "$t1 $t0 ${best:-1e9}" | awk '{d=$1-$2; print (d<$3)?d:$3}')
    done
    echo "$best"
}

ours=$(best "$TALVO" "$work/enc.janet" aes-256-cbc "$work/in.bin" "$work/ours.bin")
theirs=$(best openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$work/in.bin" -out "$work/theirs.bin")
cmp -s "$work/ours.bin" "$work/theirs.bin" || { echo "outputs differ" >&2; exit 1; }
ratio=$(echo "$ours $theirs" | awk '{printf "%.2f", $1/$2}')
echo "aes-256-cbc ${SIZE_MB} MB: talvo ${ours}s, openssl enc ${theirs}s, ratio $ratio"
# The whole process both ways: talvo also reads the file into memory and starts
# its runtime, so it stays somewhat above the command's streaming loop.
bench_ratio "jsec/crypto aes-256-cbc ${SIZE_MB} MB vs openssl enc" "$ratio" 1.6
for alg in aes-256-gcm chacha20-poly1305; do
    t=$(best "$TALVO" "$work/enc.janet" "$alg" "$work/in.bin" "$work/out.bin")
    echo "$alg ${SIZE_MB} MB: talvo ${t}s"
done
