# The interactive loop for a terminal.

(defn run
  "Runs Janet's REPL until its input ends."
  []
  (repl))
