# spork/sh: running programs and working with files. Programs are started with
# their arguments as a list, never through a shell, so that no argument is ever
# reinterpreted; a caller who wants a shell names it, as in (exec "sh" "-c" s).

(import spork/path)

(def- windows? (= :windows (os/which)))

(defn- argv [args] (map string (flatten args)))

(defn devnull
  "Opens the null device for reading and writing and returns the file."
  []
  (os/open (if windows? "NUL" "/dev/null") :rw))

(defn exec
  "Runs the program named by the first argument with the others as its arguments. Returns its exit code."
  [& args]
  (os/execute (argv args) :p))

(defn exec-fail
  "Runs a program like exec and raises an error when its exit code is not zero."
  [& args]
  (os/execute (argv args) :px))

(defn exec-slurp-all
  "Runs a program like exec and returns {:out :err :status}: its standard output and error as strings, and its exit code."
  [& args]
  (def proc (os/spawn (argv args) :p {:out :pipe :err :pipe}))
  (def [out err]
    (ev/gather
      (ev/read (proc :out) :all)
      (ev/read (proc :err) :all)))
  (def status (os/proc-wait proc))
  (os/proc-close proc)
  {:out (string (or out "")) :err (string (or err "")) :status status})

(defn exec-slurp
  "Runs a program like exec and returns its standard output with trailing whitespace removed. Raises an error when its exit code is not zero."
  [& args]
  (def proc (os/spawn (argv args) :p {:out :pipe}))
  (def out (ev/read (proc :out) :all))
  (def status (os/proc-wait proc))
  (os/proc-close proc)
  (unless (zero? status)
    (errorf "command %q failed with exit code %d" (first (argv args)) status))
  (string/trimr (string (or out ""))))

(defn rm
  "Removes path; a directory with everything below it. Symbolic links are removed, never followed. A missing path is not an error."
  [path]
  (case (os/lstat path :mode)
    nil nil
    :directory (do
                 (each entry (os/dir path)
                   (rm (string path "/" entry)))
                 (os/rmdir path))
    (os/rm path)))

(defn rm-readonly
  "Removes path like rm; on Windows its read-only attributes are cleared first."
  [path]
  (when (and windows? (os/lstat path))
    (os/execute ["attrib" "-R" "/S" "/D" path] :p))
  (rm path))

(defn exists?
  "True when path names an existing file, directory or other entry."
  [path]
  (not (nil? (os/lstat path))))

(defn scan-directory
  "Calls (f entry-path) for every entry below dir, recursively; a directory before the entries it holds. Symbolic links to directories are not followed."
  [dir f]
  (each entry (sorted (os/dir dir))
    (def p (string dir "/" entry))
    (f p)
    (when (= :directory (os/lstat p :mode))
      (scan-directory p f))))

(defn list-all-files
  "Returns an array of the paths of every file below dir, recursively, pushed onto into when given."
  [dir &opt into]
  (default into @[])
  (scan-directory dir (fn [p] (unless (= :directory (os/lstat p :mode)) (array/push into p))))
  into)

(defn create-dirs
  "Creates the directory p and every missing directory above it. Returns nil."
  [p]
  (def norm (path/normalize p))
  (def parts (path/parts norm))
  (def abs (path/abspath? norm))
  (var dir (if abs (first parts) nil))
  (each part (if abs (slice parts 1) parts)
    (unless (= part "")
      (set dir (if (nil? dir) part (string dir path/sep part)))
      (unless (os/stat dir)
        (os/mkdir dir))))
  nil)

(defn create-dirs-to
  "Creates every missing directory above the file path p. Returns nil."
  [p]
  (def parent (path/parent p))
  (unless (index-of parent ["" "."]) (create-dirs parent))
  nil)

(defn make-new-file
  "Creates the directories above p, then opens p with file/open in mode (default :w) and returns the file."
  [p &opt mode]
  (create-dirs-to p)
  (file/open p (or mode :w)))

(defn copy-file
  "Copies the contents of the file src to the file dst, replacing it."
  [src dst]
  (with [in (file/open src :rb)]
    (with [out (file/open dst :wb)]
      (def buf (buffer/new 65536))
      (while (file/read in 65536 (buffer/clear buf))
        (file/write out buf))))
  nil)

(defn copy
  "Copies src to dst, directories recursively, with the system's copy command (cp -rf, or xcopy on Windows)."
  [src dst]
  (if windows?
    (os/execute ["xcopy" src dst "/y" "/s" "/e" "/i"] :px)
    # "--" keeps a name that begins with "-" from being read as an option.
    (os/execute ["cp" "-rf" "--" src dst] :px))
  nil)

(def- split-grammar
  (peg/compile
    ~{:ws (set " \t\r\n")
      :escape (* "\\" (capture 1))
      :single (* "'" (capture (any (if-not "'" 1))) "'")
      :dq-escape (* "\\" (capture (set "\\\"$`\n")))
      :double (* `"` (any (+ :dq-escape (capture (if-not (set `"\`) 1)) (capture "\\"))) `"`)
      :bare (capture (some (if-not (+ :ws (set `'"\`)) 1)))
      :token (/ (some (+ :escape :single :double :bare)) ,string)
      :main (* (any :ws) (any (* :token (any :ws))) -1)}))

(defn split
  "Splits s into words as a shell would: whitespace separates, single quotes keep text as it is, double quotes and backslashes escape. Returns an array of the words, or nil when a quote is left open."
  [s]
  (when-let [words (peg/match split-grammar s)]
    (array ;words)))

(defn- quote1 [arg]
  (string "'" (string/replace-all "'" `'\''` (string arg)) "'"))

(defn escape
  "Quotes every argument for a posix shell, in single quotes, and joins them with spaces."
  [& args]
  (string/join (map quote1 args) " "))

(defn- executable? [p]
  (def st (os/stat p))
  (and st (= :file (st :mode))
       (or windows? (not (zero? (band (st :int-permissions) 8r111))))))

(defn which
  "Finds the program name on the search path, the PATH variable or paths (a list of directories, or a path list text). On Windows the extensions of PATHEXT are tried too. Returns the path found, or nil."
  [name &opt paths]
  (def dirs
    (cond
      (indexed? paths) paths
      (bytes? paths) (string/split path/delim paths)
      (string/split path/delim (or (os/getenv (if windows? "Path" "PATH")) (os/getenv "PATH") ""))))
  (def exts (if windows?
              ["" ;(string/split ";" (or (os/getenv "PATHEXT") ".COM;.EXE;.BAT;.CMD"))]
              [""]))
  (if (or (string/find "/" name) (and windows? (string/find "\\" name)))
    (find executable? (map |(string name $) exts))
    (do
      (var found nil)
      (loop [dir :in dirs :when (not= dir "") e :in exts :until found]
        (def candidate (string dir path/sep name e))
        (when (executable? candidate) (set found candidate)))
      found)))

(defn self-exe
  "Returns the path of the running executable: from the :executable dynamic binding, /proc/self/exe, or a search of the path."
  []
  (def exe (dyn *executable*))
  (cond
    (and exe (path/abspath? exe)) exe
    (and exe (or (string/find "/" exe) (and windows? (string/find "\\" exe)))) (path/abspath exe)
    (and (= :linux (os/which)) (os/stat "/proc/self/exe")) (os/readlink "/proc/self/exe")
    exe (which exe)))
