# jsec/crypto signatures with one key against Python's cryptography module:
# 10,000 Ed25519 signatures of distinct messages with the key given as PEM on
# every call (as scripts pass it), and 10,000 verifications with the public key,
# beside cryptography signing and verifying the same messages with the same key
# loaded once. Ed25519 is deterministic, so both sides must make the same
# signatures. The work alone is timed in each process, best of RUNS, the two
# alternating. Without python3 and its cryptography module the ratios are "-".
#
#   build/talvo bench/jsec-keys.janet [COUNT] [RUNS]   (run by bench/run)
(import ./_summary)
(import jsec/crypto)

(def args (dyn :args))
(def count (scan-number (get args 1 "10000")))
(def runs (scan-number (get args 2 "3")))
(def goal 1.5)

(def key (crypto/generate-key :ed25519))
(def pub (crypto/export-public-key key))
(def messages (seq [i :range [0 count]] (string "message number " i)))

(defn timed [f]
  (def start (os/clock :monotonic))
  (def result (f))
  [(- (os/clock :monotonic) start) result])

(defn talvo-run []
  (def [t-sign sigs] (timed (fn [] (map |(crypto/sign key $) messages))))
  (def [t-verify ok] (timed (fn [] (all |(crypto/verify pub (messages $) (sigs $)) (range count)))))
  (assert ok "a signature did not verify")
  {:sign t-sign :verify t-verify :digest (crypto/digest :sha256 (string ;sigs))})

(def python-script ```
import hashlib, sys, time
from cryptography.hazmat.primitives import serialization
pem = sys.stdin.buffer.read()
count = int(sys.argv[1])
messages = [b"message number %d" % i for i in range(count)]
t0 = time.monotonic()
key = serialization.load_pem_private_key(pem, None)
sigs = [key.sign(m) for m in messages]
t1 = time.monotonic()
pub = key.public_key()
for m, s in zip(messages, sigs):
    pub.verify(s, m)
t2 = time.monotonic()
print(t1 - t0, t2 - t1, hashlib.sha256(b"".join(sigs)).hexdigest())
```)

(defn python-run []
  (def p (os/spawn ["python3" "-c" python-script (string count)] :p {:in :pipe :out :pipe :err :pipe}))
  (ev/write (p :in) key)
  (:close (p :in))
  (def [out err] (ev/gather (ev/read (p :out) :all) (ev/read (p :err) :all)))
  (def status (os/proc-wait p))
  (os/proc-close p)
  (when (zero? status)
    (def [s v d] (string/split " " (string/trim (string out))))
    {:sign (scan-number s) :verify (scan-number v) :digest d}))

(defn has-peer? []
  (def r (protect (os/execute ["python3" "-c" "import cryptography.hazmat.primitives.asymmetric.ed25519"]
                              :p {:out (file/open "/dev/null" :w) :err (file/open "/dev/null" :w)})))
  (and (r 0) (zero? (r 1))))

(def peer (has-peer?))
(var best-talvo nil)
(var best-python nil)
(defn better [best run]
  (if best
    {:sign (min (best :sign) (run :sign)) :verify (min (best :verify) (run :verify)) :digest (run :digest)}
    run))
(repeat runs
  (set best-talvo (better best-talvo (talvo-run)))
  (when peer
    (def r (python-run))
    (when r (set best-python (better best-python r)))))

(def hex (string/join (map |(string/format "%02x" $) (best-talvo :digest))))
(when (and best-python (not= hex (best-python :digest)))
  (error "talvo and cryptography made different signatures"))

(each what [:sign :verify]
  (def name (string "jsec ed25519 " what " x" count ", one key / py cryptography"))
  (if best-python
    (let [r (/ (best-talvo what) (best-python what))]
      (printf "%s: talvo %.3f s, cryptography %.3f s, ratio %.2f (goal %.1f)"
              name (best-talvo what) (best-python what) r goal)
      (_summary/ratio name r goal))
    (do
      (printf "%s: talvo %.3f s, cryptography missing: -" name (best-talvo what))
      (_summary/ratio name nil goal))))
