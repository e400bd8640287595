# The offline help, reached from the main function.

(defn print-topics
  "Prints the list of help topics: one line per topic entry, in list order."
  [entries]
  (print "Topics")
  (print)
  (each e entries
    (when (= :topic (get e :kind))
      (print "  " (get e :id) "  " (get e :title)))))
