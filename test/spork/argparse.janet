(import ../helper :prefix "")
(import spork/argparse :prefix "")

(def spec
  ["A tool."
   "debug" {:kind :flag :short "d" :help "Set debug mode."}
   "verbose" {:kind :multi :short "v" :help "Verbosity."}
   "key" {:kind :option :short "k" :help "API key." :required true}
   "expr" {:kind :accumulate :short "e" :help "Patterns." :map length}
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

 Required:
 -k, --key VALUE                             API key.

 Optional:
 -d, --debug                                 Set debug mode.
 -e, --expr VALUE                            Patterns.
 -h, --help                                  Show this help message.
     --thing VALUE=123                       Some option?
 -v, --verbose                               Verbosity.
`` "\n\n"))

(group "parsing"
  (def [res out] (parse "-dvv" "-k" "K1" "--expr=a" "-e" "b" "x" "--thing" "7" "--" "-y"))
  (is= "" out)
  (is= @{"debug" true "verbose" 2 "key" "K1" "expr" 2 "thing" 7
         :default @["x" "-y"]
         :order @["debug" "verbose" "verbose" "key" "expr" "expr" :default "thing" :default]}
       res ":map applies to the final value, the whole array of an :accumulate")
  (def [res2] (parse "--key" "-d"))
  (is= "-d" (res2 "key") "an option takes the next argument whatever it is")
  (is= 123 (res2 "thing") "a default is filled in, and mapped")
  (is= nil (res2 :default)))

(group "usage and errors print the usage and return nil"
  (each-case [[["-h"] ""]
              [["--help" "-k" "x"] ""]
              [[] "usage error: option key is required\n"]
              [["-k" "x" "-q"] "usage error: unknown flag -q\n"]
              [["-kx" "v"] "usage error: unknown flag -kx\n" "no value glued to a short option"]
              [["-k" "x" "--nope"] "usage error: unknown option nope\n"]
              [["-k" "x" "--nope=1"] "usage error: unknown option nope\n"]
              [["-k"] "usage error: missing argument for key\n"]]
    (fn [[args head what]]
      (def [res out] (parse ;args))
      (is= nil res (string/format "%q" args))
      (is= (string head usage-text) out (or what (string/format "%q output" args))))))

(group "short-circuit leaves the arguments from there in :rest"
  (var called 0)
  (def res (argparse "x"
                     "run" {:kind :flag :short-circuit true :action (fn [] (++ called))}
                     :default {:kind :option}
                     :args ["p" "file" "--run" "-z" "--w"]))
  (is= "file" (res :default))
  (is= ["--run" "-z" "--w"] (res :rest))
  (is= 1 called)
  (def res2 (argparse "x" "k" {:kind :option :short "k"}
                      :default {:kind :accumulate :short-circuit true}
                      :args ["p" "-k" "1" "cmd" "--flag" "-k"]))
  (is= @{"k" "1" :default @["cmd"] :order @["k" :default] :rest ["cmd" "--flag" "-k"]} res2
       "on the positional arguments: the first one stops option parsing")
  (is= "b" ((argparse "x" :default {:kind :option} :args ["p" "a" "b"]) :default)
       "the last positional argument of an :option wins")
  (with-dyns [:args ["p" "-f"]]
    (is= @{"f" true :order @["f"]} (argparse "x" "f" {:kind :flag :short "f"}) "(dyn :args) is the default")))

(group "a positional flag is counted, not read forever"
  (is= 3 ((argparse "x" :default {:kind :multi} :args ["p" "a" "b" "c"]) :default)))

(done)
