# Every fenced Janet example of the help topics runs as written: as a script of
# its own, in an empty directory, with no error and no compile warning (a
# binding that shadows a core macro warns), and binds no name of the core. An
# example whose fence names what it needs (`needs-server`, `needs-file`,
# `needs-terminal`) cannot run here as written: it must parse and its imports
# load.
(import ../helper :prefix "")

(def tmp (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-help-examples-" (os/getpid)))

(defn rm-tree [path]
  (when (os/lstat path)
    (if (= :directory (os/lstat path :mode))
      (do (each e (os/dir path) (rm-tree (string path "/" e))) (os/rmdir path))
      (os/rm path))))

(def markers ["needs-server" "needs-file" "needs-terminal"])
# The examples run in directories of their own.
(def exe (os/realpath (executable)))

(defn examples
  "The fenced blocks of a topic's text whose language is janet: [info code] pairs."
  [text]
  (def out @[])
  (var open nil)
  (var lines @[])
  (each line (string/split "\n" text)
    (cond
      (and open (string/has-prefix? "```" line))
      (do (array/push out [open (string/join lines "\n")]) (set open nil))
      open (array/push lines line)
      (string/has-prefix? "```" line)
      (let [info (string/trim (string/slice line 3))]
        (when (= "janet" (first (string/split " " info)))
          (set open info)
          (set lines @[])))))
  out)

(defn forms
  "The top-level forms of code; raises on a syntax error."
  [code]
  (def p (parser/new))
  (parser/consume p code)
  (parser/eof p)
  (when (= :error (parser/status p)) (error (parser/error p)))
  (def out @[])
  (while (parser/has-more p) (array/push out (parser/produce p)))
  out)

(defn defined-names
  "The symbols that the top-level def, var and defn forms of code bind."
  [code]
  (def names @[])
  (defn walk [x]
    (cond
      (symbol? x) (array/push names x)
      (or (indexed? x) (dictionary? x)) (each v (if (dictionary? x) (values x) x) (walk v))))
  (each form (forms code)
    (when (and (tuple? form) (has-value? ['def 'def- 'var 'var- 'defn 'defn- 'defmacro] (first form)))
      (walk (get form 1))))
  names)

(defn check-unrun
  ``What can be checked of an example that cannot run here: it parses and its
  imports load. Returns nil, or what went wrong.``
  [code]
  (def [ok err]
    (protect
      (def env (make-env))
      (each form (forms code)
        (when (and (tuple? form) (= 'import (first form)))
          (eval form env)))))
  (unless ok (string err)))

(def topic-ids (peg/match ~(* (thru "Topics\n\n") (some (* "  " (<- (to "  ")) (thru "\n"))))
                          ((talvo "-h") :out)))

(os/mkdir tmp)
(defer (rm-tree tmp)
  (group "the topics hold examples"
    (is (< 10 (length topic-ids)) "the topic list"))

  (var n 0)
  (each id topic-ids
    (def text ((talvo "--help" "read" id) :out))
    (each [info code] (examples text)
      (++ n)
      (def what (string id " example " n ": " (first (string/split "\n" code))))
      (group what
        (each name (defined-names code)
          (is (nil? (get root-env name)) (string "binds " name ", a core name")))
        (def dir (string tmp "/" n))
        (os/mkdir dir)
        (spit (string dir "/example.janet") code)
        (if (some |(string/find $ info) markers)
          (is= nil (check-unrun code) "parses, and its imports load")
          (let [r (run [] :path-search true
                       :argv ["env" "-C" dir "timeout" "60" exe "example.janet"])]
            (is= [0 ""] [(r :status) (r :err)] "runs without an error or a warning"))))))
  (group "every example was found"
    (is (< 20 n) (string n " examples"))))

(done)
