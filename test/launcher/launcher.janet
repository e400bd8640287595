(import ../helper :prefix "")

(def exe (executable))
(def fixtures "test/launcher/fixtures")

(defn parsed-out [r] (parse (r :out)))

(group "build identity"
  (def r (talvo "-e" "(print janet/build)"))
  (is= "talvo-e4b50456\n" (r :out))
  (is= 0 (r :status))
  # cli-main's own -v (after another option, so that it is Janet's) carries the
  # build id too, not the runtime's "local".
  (is= (string janet/version "-talvo-e4b50456\n") ((talvo "-q" "-v") :out) "janet -v"))

(group ":executable is argument 0 exactly as given"
  (def script (string fixtures "/args.janet"))
  (def abs (if (string/has-prefix? "/" exe) exe (string (os/cwd) "/" exe)))
  (def dir (string/slice abs 0 (last (string/find-all "/" abs))))
  (def [got-exe got-args] (parsed-out (run [] :argv [abs script "a" "b"])))
  (is= abs got-exe "absolute path")
  (is= [script "a" "b"] (tuple ;got-args) "a script sees its own arguments")
  # env(1) looks the name up on its PATH and passes it on as argument 0.
  (def bare (run [] :argv ["env" (string "PATH=" dir ":" (os/getenv "PATH")) "talvo" script]
                 :path-search true))
  (is= "talvo" (first (parsed-out bare)) "bare name found on PATH")
  (def cwd (os/cwd))
  (when (string/has-prefix? (string cwd "/") abs)
    (def rel (string "./" (string/slice abs (inc (length cwd)))))
    (is= rel (first (parsed-out (run [] :argv [rel script])))) "relative path"))

(group "arguments keep their bytes"
  (def odd "\xff\xfe caf\xc3\xa9 \x01")
  (def r (talvo "-e" "(prin (get (dyn :args) 2))" odd))
  (is= odd (r :out) "invalid UTF-8 and control bytes"))

(group "exit status"
  (def ok (talvo (string fixtures "/prints-error.janet")))
  (is= 0 (ok :status) "a script that prints errors and returns")
  (is= "error: reported by the script itself\n" (ok :err))
  (def bad (talvo (string fixtures "/raises.janet")))
  (is= 1 (bad :status) "a script that raises")
  (is (string/find "deliberate failure" (bad :err)) "the error on stderr")
  (is (string/find "in inner" (bad :err)) "with a stack trace")
  (is= "" (bad :out)))

(group "prebuilt modules"
  # A Janet module keeps its private bindings (imports among them), marked private, with
  # their values;
  # native module bindings hold the running executable's own functions.
  (def r (talvo "-e" ``
    (def getline (get module/cache "spork/getline"))
    (def private (filter |(get-in getline [$ :private]) (keys getline)))
    (printf "%j" [(not (empty? private))
                  (all |(get-in getline [$ :value]) private)
                  (cfunction? (get-in module/cache ["gzip" 'compress :value]))])``))
  (is= "(true true true)\n" (r :out) "private bindings and native functions"))

(group "linked statically: only the C runtime is a shared library"
  # A copied or self-updated executable must start on a machine that has none of
  # its libraries. A sanitizer build links the sanitizers' runtimes and a shared
  # C++ runtime as well.
  (def allowed @["linux-vdso.so" "libc.so" "libm.so" "ld-linux-x86-64.so" "libpthread.so"
                 "libdl.so" "librt.so"])
  (when (os/getenv "TALVO_SANITIZED")
    (array/push allowed "libasan.so" "libubsan.so" "libstdc++.so" "libgcc_s.so"))
  (def r (run [] :argv ["ldd" exe] :path-search true))
  (is= 0 (r :status) "ldd reads the executable")
  (def libs (seq [line :in (string/split "\n" (r :out))
                  :let [name (first (string/split " " (string/trim line)))]
                  :when (not (empty? name))]
              (last (string/split "/" name))))
  (is (not (empty? libs)) "ldd lists the C runtime")
  (each lib libs
    (is (some |(string/has-prefix? $ lib) allowed) (string "no shared " lib))))

# The native modules as the build finds them: every module entry function that a
# source below src/ defines.
(defn native-module-names []
  (def entry ~(* "extern \"C\" void janet_module_entry_" (<- (some (+ :w "_"))) "(JanetTable"))
  (def names @[])
  (defn walk [dir]
    (each e (sorted (os/dir dir))
      (def p (string dir "/" e))
      (case (os/stat p :mode)
        :directory (walk p)
        :file (when (string/has-suffix? ".cpp" p)
                (each line (string/split "\n" (slurp p))
                  (when-let [[m] (peg/match entry line)]
                    (array/push names (->> m (string/replace-all "_47_" "/")
                                           (string/replace-all "_45_" "-")))))))))
  (walk "src")
  names)

(group "the native modules are the entries the sources define"
  (def names (native-module-names))
  (is= (length names) (length (distinct names)) "each defined once")
  (each name ["gzip" "jsec/dtls-stream" "json-omap" "osroots" "spork/zip" "sqlite3"]
    (is (index-of name names) name)))

(group "every native function records its source file below src/ and its line"
  (def names (native-module-names))
  (var checked 0)
  (each name names
    # Modules that scripts cannot import (osroots) are left out.
    (def [ok env] (protect (require name)))
    (when ok
      (eachp [sym b] env
        (when (and (symbol? sym) (table? b) (cfunction? (b :value)))
          (++ checked)
          (def [file line] (or (b :source-map) [nil nil]))
          (is (and (string? file) (string/has-prefix? "src/" file) (int? line) (pos? line))
              (string/format "%s %s: %j" name sym (b :source-map)))))))
  (is (> checked 0) "some native functions were found"))

(done)
