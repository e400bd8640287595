(import ../helper :prefix "")

(def path-names ["sep" "delim" "basename" "dirname" "parent" "abspath?" "abspath" "parts"
                 "normalize" "join" "relpath"])

# The public bindings of each module, as the upstream library has them.
(def modules
  {"spork/argparse" ["argparse"]
   "spork/channel" ["from-each"]
   "spork/data" ["diff"]
   "spork/ev-utils" ["wait-cancel" "nursery" "go-nursery" "spawn-nursery" "join-nursery" "pcall"
                     "pmap-full" "pmap-limited" "pmap" "pdag" "multithread-service"]
   "spork/fmt" ["*user-indent-2-forms*" "format-print" "format" "format-file"]
   "spork/generators" ["from-iterable" "range" "to-array" "run" "concat" "map" "mapcat" "filter"
                       "take" "take-while" "take-until" "drop" "drop-while" "drop-until" "cycle"
                       "interleave" "interpose" "partition" "partition-by" "keep"]
   "spork/htmlgen" ["escape" "raw" "doctype-html" "html"]
   "spork/infix" ["$$"]
   "spork/misc" ["dedent" "set*" "format-table" "print-table" "dfs" "randomize-array" "trim-prefix"
                 "trim-suffix" "log" "map-keys" "map-keys-flat" "map-vals" "select-keys" "cond->"
                 "cond->>" "make" "do-var" "do-def" "capout" "caperr" "vars" "defs" "always"
                 "second" "third" "penultimate" "antepenultimate" "int/" "gett" "until"
                 "table-filter" "string->int" "int->string" "binary-search" "binary-search-by"
                 "insert-sorted" "insert-sorted-by" "merge-sorted" "merge-sorted-by" "make-id"
                 "pivot" "column-combine"]
   "spork/msg" ["make-recv" "make-send" "make-proto"]
   "spork/netrepl" ["default-host" "default-port" "server" "server-single" "run-server"
                    "run-server-single" "client"]
   "spork/path" [;path-names "ext" ;(map |(string "posix/" $) [;path-names "ext"])
                 ;(map |(string "win32/" $) [;path-names "ext"])]
   "spork/regex" ["peg" "source" "compile" "match" "find" "find-all" "replace" "replace-all"]
   "spork/rpc" ["default-host" "default-port" "server" "client"]
   "spork/schema" ["validator" "predicate" "make-validator" "make-predicate"]
   "spork/sh" ["devnull" "exec" "exec-fail" "exec-slurp" "exec-slurp-all" "rm" "rm-readonly"
               "exists?" "scan-directory" "list-all-files" "create-dirs" "create-dirs-to"
               "make-new-file" "copy-file" "copy" "split" "escape" "which" "self-exe"]
   "spork/sh-dsl" ["*pipefail*" "*errexit*" "$" "$?" "$<" "$<_" "run-pipeline"]
   "spork/stream" ["lines" "make-stdin" "make-stdout" "make-stderr"]
   "spork/temple" ["create" "compile" "add-loader"]
   "spork/test" ["num-tests-passed" "num-tests-run" "suite-num" "start-time" "skip-count" "skip-n"
                 "assert" "assert-not" "assert-error" "assert-no-error" "skip-asserts"
                 "start-suite" "end-suite" "timeit" "timeit-loop" "capture-stdout"
                 "capture-stderr" "suppress-stdout" "suppress-stderr" "assert-docs"]})

(defn public-bindings [env]
  (sorted (seq [[k b] :pairs env
                :when (symbol? k)
                :when (and (table? b) (not (get b :private)))]
            (string k))))

(eachp [name want] modules
  (group name
    (def env (require name))
    (is= (sorted want) (public-bindings env) "public bindings")
    (each sym (public-bindings env)
      (def docstring (get-in env [(symbol sym) :doc]))
      (is (and (string? docstring) (not (empty? docstring))) (string sym " has a docstring"))
      (def b (in env (symbol sym)))
      (when (or (function? (get b :value)) (get b :macro))
        (is (string/has-prefix? (string "(" sym) docstring) (string sym " docstring starts with its usage"))))))

(group "importable by name"
  (each name (keys modules)
    (def r (run ["-e" (string "(import " name ") (print :ok)")]))
    (is= "ok\n" (r :out) name)))

(done)
