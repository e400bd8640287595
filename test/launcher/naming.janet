(import ../helper :prefix "")

# Every Janet-facing native function is named after its module and its Janet
# name (src/README.md): cfun_<module>_<name>, with "/" and "-" written "_", "->"
# written "_to_", a trailing "?" written "_p", and a method (a usage line naming
# `:name`) cfun_<module>_method_<name>. A file's module is the one whose entry
# function, or whose part of the registrations (<module>_register_<part>), the
# file defines.

(def file-module
  (peg/compile
    ~{:id (some (+ :w "_"))
      :entry (* "janet_module_entry_" (<- :id) "(JanetTable")
      :part (* "void " (<- (some (if-not "_register_" (+ :w "_")))) "_register_" :id "(JanetTable")
      :main (any (+ :entry :part 1))}))

(def functions
  (peg/compile
    ~{:ws (any (set " \t\r\n"))
      :fn (* "TALVO_FN(" :ws (<- (some (+ :w "_"))) :ws "," :ws "\"" (? "(")
             (<- (some (if-not (set " )\"") 1))))
      :main (any (+ (group :fn) 1))}))

(defn mangle [s]
  (->> s
       (string/replace-all "->" "_to_")
       (string/replace-all "/" "_")
       (string/replace-all "-" "_")
       (string/replace-all "?" "_p")))

(defn expected-name [module usage-name]
  (if (string/has-prefix? ":" usage-name)
    (string "cfun_" module "_method_" (mangle (string/slice usage-name 1)))
    (let [[_ name] (string/split "/" usage-name 0 2)]
      (string "cfun_" module "_" (mangle (or name usage-name))))))

(defn sources [dir]
  (def out @[])
  (each e (sorted (os/dir dir))
    (def p (string dir "/" e))
    (case (os/stat p :mode)
      :directory (array/concat out (sources p))
      :file (when (string/has-suffix? ".cpp" p) (array/push out p))))
  out)

(var checked 0)
(group "every TALVO_FN is named cfun_<module>_<name>"
  (each path (sources "src")
    (def text (slurp path))
    (def fns (peg/match functions text))
    (unless (empty? fns)
      (def modules (distinct (map |(->> $ (string/replace-all "_47_" "_")
                                         (string/replace-all "_45_" "_"))
                                  (peg/match file-module text))))
      (is= 1 (length modules) (string path ": one module's entry or registration part"))
      (when (= 1 (length modules))
        (each [cname usage-name] fns
          (++ checked)
          (def want (expected-name (first modules) usage-name))
          (is= want cname (string path ": " usage-name)))))))
(is (> checked 100) "the native functions were found")

(done)
