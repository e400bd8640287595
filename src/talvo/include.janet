# A module too large for one file reads its parts into its own environment
# while the image is built: each part sees the private helpers defined before
# it, and the module's environment is one, as if the parts were one file.
# Nothing is read at run time.

(defmacro include
  ``Evaluates the forms of the file name, which lies beside the file being
  compiled, in that file's environment.``
  [name]
  (def env (curenv))
  (def here (env :current-file))
  (def dir (if-let [i (last (string/find-all "/" here))] (string/slice here 0 (inc i)) ""))
  (dofile (string dir name) :env env)
  (put env :current-file here)
  nil)
