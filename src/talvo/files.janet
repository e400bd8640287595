# Replacing a file in one step, for everything the program writes whose
# integrity matters (a new executable, the CA cache, a skill's files, a
# download): the new bytes go into a temporary file in the target's own
# directory, and only a complete file is renamed over the target, so a reader
# sees the old file or the new one, never a part of either.

(import ./paths)

# The bytes after path's last separator (as dir-of counts separators).
(defn- base-name [path os]
  (def win (paths/windows? os))
  (var start 0)
  (for i 0 (length path)
    (def c (in path i))
    (when (or (= c (chr "/")) (and win (= c (chr "\\"))))
      (set start (+ i 1))))
  (string/slice path start))

(defn temp-name
  ``A fresh name for a temporary file beside path: "." and path's file name, a
  dot, 16 random hex digits (the operating system's secure random source) and
  ".tmp", in path's directory.``
  [path &opt os]
  (def dir (paths/dir-of path os))
  (def prefix (case dir "." "" "/" "/" (string dir "/")))
  (string prefix "." (base-name path os) "."
          (string/join (map |(string/format "%02x" $) (os/cryptorand 8))) ".tmp"))

(defn replace-file
  ``Writes path anew. The content (bytes, or a function given the open file
  stream, which writes through it) goes into a temporary file in path's
  directory, created exclusively, so that nothing already under that name (a
  planted link among them) is opened or followed, and written through that
  one handle; then the file is renamed over path.

  Options: :mode, the mode the temporary file is created with (default 8r666,
  less the umask); :chmod, a mode the file is given exactly before the
  rename; :sync, true to have every write reach the disk before it returns
  (O_SYNC), for a file that must survive a crash once renamed; :temp, the
  temporary file's name instead of a fresh one (temp-name); :windows, whether
  the platform is Windows (default: this one), where a rename does not replace
  a file, so the old one is first removed, or with :aside moved to path + ".old"
  (a running executable cannot be removed there, but it can be renamed); :fail,
  a function of a stage (:create when the temporary file cannot be made,
  :content for an error that the content function raised, :write for every
  other step) and the error, which raises the caller's own error (default:
  the error is raised again as it is).

  Any failure closes and removes the temporary file and leaves path as it was.``
  [path content &named mode chmod sync temp windows aside fail]
  (def win (if (nil? windows) (paths/windows?) windows))
  (def fail (or fail (fn [_ err] (error err))))
  (def tmp (or temp (temp-name path (if win :windows :linux))))
  (def [opened f] (protect (os/open tmp (if sync :wcex :wce) (or mode 8r666))))
  (unless opened (fail :create f))
  (var stage :write)
  (def [ok err]
    (protect
      (defer (:close f)
        (if (function? content)
          (do
            (set stage :content)
            (content f)
            (set stage :write))
          (ev/write f content)))
      (when chmod (os/chmod tmp chmod))
      (when (and win (os/stat path))
        (if aside
          (let [old (string path ".old")]
            (when (os/stat old) (os/rm old))
            (os/rename path old))
          (os/rm path)))
      (os/rename tmp path)))
  (unless ok
    (protect (os/rm tmp))
    (fail stage err))
  nil)
