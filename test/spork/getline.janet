(import ../helper :prefix "")
(import ../talvo/_tmux :prefix "")

# The lookups a line editor made without functions of its own uses over its
# context environment (the REPL's editor is made that way).
(def getline-env (require "spork/getline"))
(def completer (get-in getline-env ['default-completer :value]))
(def doc-fetcher (get-in getline-env ['default-doc-fetch :value]))

(group "completions"
  (def base @{'alpha @{:value 1} 'alpine @{:value 2} :alpaca 3 "alp-string" 4})
  (def env (table/setproto @{'alpha @{:value 5} 'alps @{:value 6}} base))
  (def complete (completer env))
  (is= @['alpha 'alpine 'alps] (complete "alp") "each name once, sorted, symbols only")
  (is= @['alpha 'alpine 'alps] (complete "alp" @"(alp" 4) "the buffer and position are ignored")
  (is= @[] (complete "zzz"))
  (def shadow (table/setproto @{'print @{:value 1} 'print-more @{:value 2}} root-env))
  (def names ((completer shadow) "print"))
  (is= 1 (length (filter |(= 'print $) names)) "a REPL name shadowing a core name, once")
  (is (index-of 'printf names) "core names too")
  (is (index-of 'print-more names) "with the REPL's own"))

(group "doc-fetch"
  (def base @{'documented @{:value 1 :doc "Adds things together and returns the sum."}})
  (def env (table/setproto @{'bare @{:value 2}} base))
  (def fetch (doc-fetcher env))
  (is= (string "\n" (doc-format "Adds things together and returns the sum." 30 4))
       (fetch "documented" 30 24) "formatted to the width, from a prototype")
  (is= nil (fetch "bare" 30 24) "a binding without a docstring")
  (is= nil (fetch "missing" 30 24) "no binding"))

(var reads 0)

(defn read-with
  ``Sends keys to the next read (strings are typed, keywords pressed, tuples of
  hex bytes sent as they are) and returns
  what the editor gave back.``
  [s ks]
  (++ reads)
  (wait-for s (string "gl" reads "> "))
  (each k ks
    (cond
      (keyword? k) (press s (string k))
      # [byte ...] in hex: bytes as they come, valid UTF-8 or not
      (tuple? k) (tmux "send-keys" "-t" s "-H" ;k)
      (type-text s k)))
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
                 "a character of several bytes moves and goes as one"]
                [["a" ["ff"] "b" :Left :Left :BSpace :Enter] "\xFFb\n"
                 "a byte that begins no character takes a column of its own"]
                [["x" ["c2" "85"] "y" :Enter] "x\xC2\x85y\n" "a C1 control character"]]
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
