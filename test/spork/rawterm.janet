(import ../helper :prefix "")
(import spork/rawterm)

(group "monowidth"
  (each-case [["" 0] ["abc" 3] ["repl:1:> " 9]
              ["\xC3\xA9" 1 "precomposed e acute"]
              ["e\xCC\x81" 1 "e and a combining acute"]
              ["\xE6\x97\xA5\xE6\x9C\xAC" 4 "two CJK characters"]
              ["\xF0\x9F\x98\x80" 2 "an emoji"]
              ["\xEF\xBC\xA1" 2 "a full-width letter"]
              ["a\tb\x1b" 2 "control characters take no column"]
              ["a\xE2\x80\x8Bb" 2 "zero-width space"]
              ["\xFF\xFE" 2 "bytes that begin no character"]
              ["\xE6\x97" 2 "a character cut short"]
              ["\xED\xA0\x80" 3 "an encoded surrogate is no character"]]
    (fn [[text want what]] (is= want (rawterm/monowidth text) (or what text)))))

(group "without a terminal"
  # The child's standard streams are pipes here.
  (def r (talvo "-e" ``(import spork/rawterm)
                      (print (last (protect (rawterm/size))))
                      (print (last (protect (rawterm/begin))))
                      (rawterm/end)``))
  (is= 0 (r :status))
  (def [size-err begin-err] (string/split "\n" (r :out)))
  (is (string/has-prefix? "rawterm: cannot read the terminal size: " size-err) size-err)
  (is (string/has-prefix? "rawterm: " begin-err) begin-err))

(group "getch"
  (def r (run ["-e" ``(import spork/rawterm)
                     (def b @"x")
                     (pp (rawterm/getch b))
                     (pp (rawterm/getch))
                     (pp (rawterm/getch))``]
              :input "ab"))
  (is= "@\"xa\"\n@\"b\"\nnil\n" (r :out) "appends one byte; nil at the end of input")
  # While getch waits for a key, other fibers run.
  (def p (os/spawn [(executable) "-e"
                    ``(import spork/rawterm)
                      (ev/spawn (ev/sleep 0.05) (print "tick") (flush))
                      (print "got " (rawterm/getch))``]
                   :p {:in :pipe :out :pipe}))
  (def out @"")
  (ev/read (p :out) 5 out 5)
  (is= "tick\n" (string out) "a fiber ran before the key came")
  (ev/write (p :in) "k")
  (ev/close (p :in))
  (ev/read (p :out) :all out 5)
  (is= "tick\ngot k\n" (string out))
  (is= 0 (os/proc-wait p))
  (os/proc-close p))

(done)
