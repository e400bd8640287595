# Numbers are read and written with "." whatever locale a script chose with
# os/setlocale. The test builds a German locale (decimal comma) into a private
# directory when localedef can; otherwise it runs under C.UTF-8 and says so.
(import ../helper :prefix "")

(def dir (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-yaml-locale-" (os/getpid)))
(os/mkdir dir)
(def built
  (= 0 (os/execute ["localedef" "-i" "de_DE" "-f" "UTF-8" (string dir "/de_DE.UTF-8")]
                   :p {:out (os/open "/dev/null" :w) :err (os/open "/dev/null" :w)})))
(def [loc env] (if built ["de_DE.UTF-8" {"LOCPATH" dir}] ["C.UTF-8" {}]))
(unless built (eprint "note: localedef failed; numbers checked under C.UTF-8 only"))

(def script
  (string/format
    ``(import yaml)
    (os/setlocale %j)
    (print (string/format "%%.1f" 1.5))
    (def rng (math/rng 5))
    (def bad @[])
    (defn check [what ok] (unless ok (array/push bad what)))
    (check "decode" (deep= @[1.5 0.0025 1000 0.5 -1.25e-300] (yaml/decode "[1.5, 2.5e-3, 1e3, .5, -1.25e-300]")))
    (check "tagged" (= 2.5 (yaml/decode "!!float '2.5'")))
    (check "encode" (= "- 1.5\n- 0.1\n- 1.0e-07\n- -2.5e+300\n" (string (yaml/encode [1.5 0.1 1e-7 -2.5e300]))))
    (for i 0 2000
      (def x (* (- (math/rng-uniform rng) 0.5) (math/pow 10 (- (math/rng-int rng 600) 300))))
      (def back (yaml/decode (yaml/encode x)))
      (unless (= x back) (array/push bad (string/format "%%.17g" x))))
    (print (string/join (array/slice bad 0 (min 6 (length bad))) " "))``
    loc))

(group (string "numbers under " loc)
  (def r (run ["-e" script] :env env))
  (is= 0 (r :status) (r :err))
  (def [point bad] (string/split "\n" (r :out)))
  (when built (is= "1,5" point "the locale's decimal comma is in force"))
  (is= "" bad "checks that failed"))

(os/execute ["rm" "-rf" dir] :p)
(done)
