# The program's main function: the root of the program image.

(def- build (dyn :talvo-build))
(def- prebuilt (get build :prebuilt))

(defn main
  "Runs the program with the process arguments, argument 0 first."
  [& argv]
  # Every carried module imports by name with nothing on disk.
  (eachp [name env] prebuilt
    (put module/cache name env))
  (cli-main (array/slice argv 1)))
