(import ../helper :prefix "")
(import ../talvo/_tmux :prefix "")

(var reads 0)

(defn read-with
  ``Sends keys to the next read (strings are typed, keywords pressed) and returns
  what the editor gave back.``
  [s ks]
  (++ reads)
  (wait-for s (string "gl" reads "> "))
  (each k ks
    (if (keyword? k) (press s (string k)) (type-text s k)))
  (def marker (string "[" reads " "))
  (def shown (wait-for s marker))
  (def [got] (peg/match ~(* (thru ,marker) (<- (to "]\n"))) shown))
  (parse got))

(defer (stop-server)
  (def s (start 60 20 [(executable) "test/spork/fixtures/getline.janet"]))
  (group "editing keys"
    (each-case [[["abc" :Enter] "abc\n" "typed text and a newline"]
                [["abc" :Home "X" :End "Y" :Enter] "XabcY\n" "Home and End"]
                [["abc" :C-a "X" :C-e "Y" :Enter] "XabcY\n" "Ctrl-A and Ctrl-E"]
                [["abcd" :Left :Left :BSpace :Enter] "acd\n" "Left and Backspace"]
                [["abcd" :C-b :C-b :C-d "X" :C-f "Y" :Enter] "abXdY\n" "Ctrl-B, Ctrl-D, Ctrl-F"]
                [["abcd" :Home :DC :Enter] "bcd\n" "Delete"]
                [["ab cd" :Left :C-k :Enter] "ab c\n" "Ctrl-K"]
                [["ab cd" :Left :C-u :Enter] "d\n" "Ctrl-U"]
                [["(foo bar-baz" :C-w :Enter] "(foo \n" "Ctrl-W deletes the word before the cursor"]
                [["one two" :M-b "X" :M-f :M-f "Y" :Enter] "one XtwoY\n" "Alt-B and Alt-F"]
                [["a\xC3\xA9\xE6\x97\xA5b" :Left :Left :BSpace :Enter] "a\xE6\x97\xA5b\n"
                 "a character of several bytes moves and goes as one"]]
      (fn [[ks want what]] (is= want (read-with s ks) what))))
  (group "history"
    (is= "first\n" (read-with s ["first" :Enter]))
    (is= "second\n" (read-with s ["second" :Enter]))
    (is= "first!\n" (read-with s [:Up :Up "!" :Enter]) "Up walks back")
    (is= "pending\n" (read-with s ["pending" :Up :Down :Enter]) "Down returns to the line being typed")
    (is= "pending\n" (read-with s [:C-p :Enter]) "Ctrl-P recalls the last line entered"))
  (group "context environment"
    (is= "(zz-default)\n" (read-with s ["(zz-d" :Tab ")" :Enter]) "Tab completes from it")
    (is= "(zz-default\n" (read-with s ["(zz-default" :C-g :Enter]) "Ctrl-G keeps the line")
    (is (string/find "\n    A docstring from the context.\n" (screen s)) "and shows its docstring"))
  (group "cancel and end of input"
    (is= :cancel (read-with s ["abandoned" :C-c]) "Ctrl-C")
    (is= "" (read-with s ["x" :BSpace :C-d]) "Ctrl-D on an empty line")
    (wait-for s "[exit 0]")))

(done)
