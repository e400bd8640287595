# The help web server of `talvo --help serve`.

(defn run
  "Serves the help pages until the process is stopped."
  [entries args config help]
  ((help :fail) 1 "serve is not available in this build"))
