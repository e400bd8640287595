# How the program's own commands (--help, --self-update and the skill
# installer) fail: each raises one kind of value, and main reports every one the
# same way: the command's prefix and the message on standard error, then the
# process ends with the failure's exit status.

(defn failure
  ``A command failure: the exit status, the message (nil for none: the command
  has said what went wrong already) and a text printed after the message line
  (a usage text, say).``
  [status &opt message after]
  {:talvo/failure true :status status :message message :after after})

(defn failure?
  "True when x is a command failure."
  [x]
  (and (struct? x) (= true (get x :talvo/failure))))

(defn fail
  "Raises a command failure with the exit status and the parts joined as its message."
  [status & parts]
  (error (failure status (string ;parts))))

(defn report
  ``Reports a command failure raised by a command whose messages begin with
  prefix: the prefix and the message on one line of standard error (no line
  when there is no message), then the failure's after-text; then the process
  exits with the failure's status. Any other error goes on as it was raised.``
  [prefix err &opt fib]
  (unless (failure? err)
    (propagate err fib))
  (when-let [message (err :message)]
    (eprint prefix message))
  (when-let [after (err :after)]
    (eprin after))
  (flush)
  (eflush)
  (os/exit (err :status)))

(defn run-command
  "Calls (f); a command failure that it raises is reported with prefix (see report)."
  [prefix f]
  (try (f) ([err fib] (report prefix err fib))))
