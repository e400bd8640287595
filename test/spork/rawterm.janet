(import ../helper :prefix "")
(import ../talvo/_tmux :prefix "")
(import spork/rawterm)

(group "rune-monowidth"
  (each-case [[0x41 1] [0 0 "NUL"] [0x0A -1 "a control character"] [0x9B -1 "a C1 control"]
              [0x301 0 "a combining mark"] [0x200D 0 "zero-width joiner"] [0xAD 1 "soft hyphen"]
              [0x1160 0 "a Hangul medial vowel"] [0x3042 2 "hiragana"] [0xFF21 2 "full width"]
              [0x1F680 2 "an emoji"] [0x2FFFD 2] [0x10FFFF 1] [-1 1 "no code point at all"]]
    (fn [[rune want what]] (is= want (rawterm/rune-monowidth rune) (or what (string rune))))))

(group "monowidth sums the code points of a text or a slice of it"
  (each-case [[[""] 0] [["prompt> "] 8]
              [["\xC3\xA9"] 1 "precomposed e acute"]
              [["e\xCC\x81"] 1 "e and a combining acute"]
              [["\xE6\x97\xA5\xE6\x9C\xAC"] 4 "two CJK characters"]
              [["\xF0\x9F\x98\x80"] 2 "an emoji"]
              [["a\tb"] 1 "a tab counts -1"]
              [["\xED\xA0\x80"] 1 "an encoded surrogate passes the check"]
              [["ab\xE6\x97\xA5cd" 2 5] 2 "a slice"]
              [["ab\xE6\x97\xA5cd" -6] 4 "a slice from the end, as string/slice takes it"]]
    (fn [[args want what]] (is= want (rawterm/monowidth ;args) (or what (first args)))))
  (each-case [["\xFF"] ["\xE6\x97"] ["a\x80"] ["\xF8\x88\x80\x80\x80"]]
    (fn [[text]] (raises |(rawterm/monowidth text) "invalid codepoint" (string/format "%q" text))))
  (raises |(rawterm/monowidth "abc" 0 9) nil "a slice past the end"))

(group "slice-monowidth takes the code points that fit"
  (def jp "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")
  (is= @"\xE6\x97\xA5\xE6\x9C\xAC" (rawterm/slice-monowidth jp 5) "a wide character half in is left out")
  (is= @"\xE6\x9C\xAC\xE8\xAA\x9E" (rawterm/slice-monowidth jp 4 3) "from a byte index")
  (is= @"" (rawterm/slice-monowidth jp 1))
  (is= @"" (rawterm/slice-monowidth "abc" 2 10) "a start past the end")
  (def into @"> ")
  (is (= into (rawterm/slice-monowidth "e\xCC\x81xyz" 2 0 into)) "appends to into")
  (is= @"> e\xCC\x81x" into "a combining mark rides on its letter")
  (raises |(rawterm/slice-monowidth "a\xFFb" 5) "invalid codepoint"))

(group "buffer-traverse steps over whole code points"
  # a, e + combining acute, 日, b at bytes 0, 1, 2, 4, 7
  (def text "ae\xCC\x81\xE6\x97\xA5b")
  (each-case [[[0 1] 1] [[1 1] 2] [[1 2] 4] [[4 1] 7] [[7 1] nil "off the end"]
              [[7 -1] 4] [[4 -2] 1] [[0 -1] nil "before the start"] [[8 -1] 7 "from the end"]
              [[4 0] 4] [[0 3] 4] [[0 9] nil]
              [[0 1 true] 1] [[1 1 true] 4 "the combining mark is stepped over"]
              [[4 -1 true] 1] [[7 -2 true] 1]]
    (fn [[args want what]] (is= want (rawterm/buffer-traverse text ;args) (or what (string/format "%q" args)))))
  (raises |(rawterm/buffer-traverse text 9 -1) nil "an index past the end"))

(group "without a terminal"
  # The child's standard streams are pipes here.
  (def r (talvo "-e" ``(import spork/rawterm)
                      (each f [rawterm/getch rawterm/begin rawterm/end rawterm/ctrl-z rawterm/size]
                        (print (last (protect (f)))))
                      (print (rawterm/isatty))``))
  (is= 0 (r :status) (r :err))
  (def [getch begin end ctrl-z size tty] (string/split "\n" (r :out)))
  (is= "call rawterm/begin to initialize" getch)
  (is= "input is not a tty" begin)
  (is= "not in raw mode" end)
  (is= "not in raw mode" ctrl-z)
  (is (string/has-prefix? "rawterm: cannot read the terminal size: " size) size)
  (is= "false" tty))

(def script "build/rawterm-test.janet")
(spit script ``
(import spork/rawterm)
(print "tty " (rawterm/isatty))
(rawterm/begin (fn [rows cols] (print "resized " rows "x" cols) (flush)))
(print (last (protect (rawterm/begin))))
# Other fibers run while getch waits for a key.
(ev/spawn (ev/sleep 0.1) (print "ticked") (flush))
(def into @"<")
(print "ready") (flush)
(print "key " (rawterm/getch into) " " (= into (rawterm/getch into)))
(flush)
(print "press z") (flush)
(rawterm/getch)
(rawterm/ctrl-z)
(print "back in raw mode: " (last (protect (rawterm/begin))))
(rawterm/end)
(print "cooked again: " (last (protect (rawterm/end))))
``)

(defer (do (stop-server) (os/rm script))
  (group "on a terminal"
    # Under a shell with job control, so that Ctrl-Z's stop can be continued.
    (def s (start 50 12 ["bash" "--norc" "-i"]))
    (type-text s (string (executable) " " script "\n"))
    (wait-for s "ready")
    (def shown (wait-for s "ticked"))
    (is (string/find "tty true" shown))
    (is (string/find "already in raw mode" shown) "begin twice")
    (type-text s "xy")
    (wait-for s "key <xy true")
    (is (not (string/find "xy\n" (screen s))) "no echo in raw mode")
    (tmux "resize-window" "-t" s "-x" "60" "-y" "15")
    (wait-for s "resized 15x60")
    (type-text s "z")
    (wait-for s "Stopped")
    (type-text s "fg\n")
    (wait-for s "back in raw mode: already in raw mode")
    (wait-for s "cooked again: not in raw mode")))

(done)
