(import ../helper :prefix "")
(import spork/argparse :prefix "")

(def spec
  ["A tool."
   "debug" {:kind :flag :short "d" :help "Set debug mode."}
   "verbose" {:kind :multi :short "v" :help "Verbosity."}
   "key" {:kind :option :short "k" :help "API key." :required true}
   "expr" {:kind :accumulate :short "e" :help "Patterns."}
   "thing" {:kind :option :help "Some option?" :default "123" :map scan-number}
   :default {:kind :accumulate :help "Files"}])

(defn parse [& args]
  (def out @"")
  (def res (with-dyns [:out out] (argparse ;spec :args ["prog" ;args])))
  [res (string out)])

(def usage-text
  # A long string drops its final newline.
  (string ``usage: prog [option] ... 

A tool.

 Optional:
 -d, --debug                                 Set debug mode.
 -e, --expr VALUE                            Patterns.
 -h, --help                                  Show this help message.
     --thing VALUE=123                       Some option?
 -v, --verbose                               Verbosity.

 Required:
 -k, --key VALUE                             API key.
`` "\n"))

(group "parsing"
  (def [res out] (parse "-dvv" "-kK1" "--expr=a" "-e" "b" "x" "--thing" "7" "--" "-y"))
  (is= "" out)
  (is= @{"debug" true "verbose" 2 "key" "K1" "expr" @["a" "b"] "thing" 7
         :default @["x" "-y"]
         :order @["debug" "verbose" "verbose" "key" "expr" "expr" "thing"]}
       res)
  (def [res2] (parse "--key" "z"))
  (is= "123" (res2 "thing") "a default is filled in")
  (is= nil (res2 :default)))

(group "usage and errors print the usage and return nil"
  (each-case [[["-h"] ""]
              [["--help" "-k" "x"] ""]
              [[] "usage error: option --key is required\n"]
              [["-k" "x" "-q"] "usage error: unknown option -q\n"]
              [["-k" "x" "--nope"] "usage error: unknown option --nope\n"]
              [["-k"] "usage error: missing argument for -k\n"]
              [["-k" "x" "--debug=1"] "usage error: option --debug takes no value\n"]]
    (fn [[args tail]]
      (def [res out] (parse ;args))
      (is= nil res (string/format "%q" args))
      (is= (string usage-text tail) out (string/format "%q output" args)))))

(group "short-circuit, actions and positional options"
  (var called 0)
  (def res (argparse "x"
                     "run" {:kind :flag :short-circuit true :action (fn [] (++ called))}
                     :default {:kind :option}
                     :args ["p" "file" "--run" "-z" "--w"]))
  (is= "file" (res :default))
  (is= @["-z" "--w"] (res :rest))
  (is= 1 called)
  (def out @"")
  (is= nil (with-dyns [:out out] (argparse "x" :default {:kind :option} :args ["p" "a" "b"])))
  (is (string/has-suffix? "usage error: too many arguments: b\n" out))
  (with-dyns [:args ["p" "-f"]]
    (is= @{"f" true :order @["f"]} (argparse "x" "f" {:kind :flag :short "f"}) "(dyn :args) is the default")))

(done)
