# tar extraction: tar/extract, which refuses every entry that would land outside
# the destination or be written through a symbolic link, and writes each file
# under a temporary name until all of its data has arrived. Read into the tar
# module's environment by init.janet, so it shares that module's private helpers.

(defn- refuse [name reason]
  (fail "refusing " (describe name) ": " reason))

# The components of path with "" and "." dropped, or an error naming the entry
# name when path could lead outside the destination.
(defn- parts [path name win]
  (def why
    (cond
      (string/find "\0" path) "a NUL byte"
      (string/has-prefix? "/" path) "an absolute path"
      (and win (or (string/find "\\" path) (string/find ":" path)))
      "a backslash or colon, which Windows reads as a path"))
  (when why
    (refuse name (if (= path name) why (string "a hard link to " (describe path) " with " why))))
  (def out @[])
  (each c (string/split "/" path)
    (cond
      (or (= c "") (= c ".")) nil
      (= c "..")
      (refuse name (if (= path name)
                     "a .. component"
                     (string "a hard link to " (describe path) " with a .. component")))
      (array/push out c)))
  out)

(defn- join [dest comps]
  (string dest "/" (string/join comps "/")))

(defn- mkdirs [path win]
  (unless (os/stat path)
    (def up (paths/dir-of path (if win :windows :linux)))
    (unless (= up path) (mkdirs up win))
    (os/mkdir path)))

(defn- clear [path]
  (def kind (os/lstat path :mode))
  (when (and kind (not= kind :directory)) (os/rm path)))

(defn- current-umask [win]
  (if win
    0
    (let [old (os/umask 0)]
      (os/umask old)
      old)))

# The extraction state: the destination, the options, the directory list,
# and the directories known to be real, found or made by this run. The same
# path never becomes anything else during the run (a directory is never
# removed or replaced), so they need not be looked at again. Files are written
# under ".tar-TOKEN" in their own directory, TOKEN being random for the run.
(defn- context [dest strip win]
  @{:dest dest :strip strip :win win :mask (bnot (current-umask win))
    :dirs @[] :seen @{dest true}
    :token (string/join (map |(string/format "%02x" $) (os/cryptorand 8)))})

# Tests each directory between dest and the entry; returns the entry's parent.
# A parent already known to be real has had its own parents tested.
(defn- check-parents [ctx comps name create]
  (def seen (get ctx :seen))
  (def dest (get ctx :dest))
  (def parent (if (= 1 (length comps)) dest (join dest (array/slice comps 0 -2))))
  (unless (get seen parent)
    (var p dest)
    (for i 0 (- (length comps) 1)
      (set p (string p "/" (in comps i)))
      (unless (get seen p)
        (defn on-the-way [what]
          (refuse name (string "a " what " on the way, " (string/join (array/slice comps 0 (+ i 1)) "/"))))
        (case (os/lstat p :mode)
          :directory (put seen p true)
          nil (cond
                (not create) (refuse name "a missing directory")
                (os/mkdir p) (put seen p true))
          :link (on-the-way "symlink")
          (on-the-way "non-directory")))))
  parent)

# Whether a symbolic link in directory dir (components below dest) to target
# stays inside dest. The target is walked on the destination as it stands:
# an existing symbolic link on the way must itself point inside, and ".." is
# allowed only where every component before it is a real directory, since a
# name not there yet, or a link, may lead elsewhere once later entries exist.
(defn- link-target-ok? [ctx dir target &opt hops]
  (default hops 0)
  (def {:dest dest :win win} ctx)
  (label result
    (when (or (string/has-prefix? "/" target) (and win (string/find ":" target)) (> hops 40))
      (return result false))
    (def at (array/slice dir))
    (var solid true)
    (each c (string/split "/" target)
      (cond
        (or (= c "") (= c ".")) nil
        (= c "..")
        (do
          (when (or (not solid) (empty? at)) (return result false))
          (array/pop at))
        (do
          (when solid
            (def p (join dest [;at c]))
            (case (os/lstat p :mode)
              :directory nil
              :link (do
                      (unless (link-target-ok? ctx at (os/readlink p) (+ hops 1))
                        (return result false))
                      (set solid false))
              (set solid false)))
          (array/push at c))))
    true))

(defn- temp-in [ctx dir]
  (string dir "/.tar-" (get ctx :token)))

(defn- extract-in [src dest opts win]
  (def strip (get opts :strip 0))
  (unless (and (number? strip) (>= strip 0) (< strip math/inf) (= strip (math/floor strip)))
    (fail ":strip must be a non-negative integer"))
  (def dest (if (and (> (length dest) 1) (string/has-suffix? "/" dest))
              (string/slice dest 0 -2)
              dest))
  (def ctx (context dest strip win))
  (def mask (get ctx :mask))
  (mkdirs dest win)
  (def done @[])
  # While a file or its temporary name is made, creating holds the file's
  # path, so that a failure there reads "cannot create"; until the rename,
  # temp holds the stream and temp-name the temporary name, for removal on
  # failure.
  (var creating nil)
  (var temp nil)
  (var temp-name nil)
  # Where the last file went when its name was in normal form: the name's
  # directory part and that directory's temporary name. A file whose name has
  # the same directory part, and a last component that is not empty, "." or
  # "..", needs no parent checked again: directories found or made in this
  # run stay what they are.
  (var last-dir nil)
  (var last-tmp nil)
  (def fast (and (= strip 0) (not win)))
  # Paths below dest are made from this buffer, which starts with dest and
  # "/": a string sliced from a buffer costs less than one joined from parts.
  (def below (buffer dest "/"))
  (def below-n (length below))

  # Writes a file's data under the temporary name tmp, created exclusively (so
  # never through a link), and renames it to path once all of the data has
  # arrived. Only one file is written at a time, so each directory needs one
  # temporary name.
  (defn extract-file [tmp path mode mtime read-data]
    (set creating path)
    # Windows has no modes to give; the file is made as file/open would make it.
    (def s (os/open tmp :wce (if win 8r666 mode)))
    (set temp s)
    (set temp-name tmp)
    (set creating nil)
    (var more true)
    (while more
      (def chunk (read-data piece))
      (ev/write s chunk)
      (set more (= (length chunk) piece)))
    (ev/close s)
    (os/touch tmp mtime mtime)
    (set creating path)
    # Only Windows refuses to rename over a file that is there.
    (when win (clear path))
    (os/rename tmp path)
    (set temp nil)
    (set creating nil))

  (defn extract-entry [e read-data]
    (def [name kind size emode emtime link dir] e)
    (def mode (band (% emode 512) mask))
    (if (and fast (= kind :file) dir (= dir last-dir)
             (let [at (length dir) n (- (length name) at)]
               (and (> n 0) (not (and (<= n 2) (= 46 (in name at)) (or (= n 1) (= 46 (in name (+ at 1)))))))))
      (do
        (extract-file last-tmp (string/slice (buffer/blit below name below-n) 0 (+ below-n (length name)))
                      mode (math/floor emtime) read-data)
        name)
      (do
        (def all (parts name name win))
        (when (> (length all) strip)
          (def comps (if (= strip 0) all (array/slice all strip)))
          (def parent (check-parents ctx comps name true))
          (def path (string parent "/" (in comps (- (length comps) 1))))
          (case kind
            :dir
            (do
              (clear path)
              (when (or (os/stat path) (os/mkdir path)) (put (get ctx :seen) path true))
              (array/push (get ctx :dirs) [path mode emtime]))
            :file
            (do
              (def tmp (temp-in ctx parent))
              (extract-file tmp path mode (math/floor emtime) read-data)
              (when (and (= strip 0) (= (length all) (length (string/split "/" name))))
                (set last-dir (string/slice name 0 (- (length name) (length (last all)))))
                (set last-tmp tmp)))
            :symlink
            (do
              (when win (fail "cannot create symlink " name " on Windows"))
              (when (has-nul? link)
                (refuse name (string "a symlink to " (describe link) " with a NUL byte")))
              (unless (link-target-ok? ctx (array/slice comps 0 -2) link)
                (refuse name (string "a symlink to " (describe link) ", outside the directory")))
              (clear path)
              (os/symlink link path))
            :hardlink
            (do
              (def tall (parts link name win))
              (when (<= (length tall) strip) (refuse name "a hard link to a stripped name"))
              (def tcomps (array/slice tall strip))
              (when (deep= tcomps comps) (refuse name "a hard link to itself"))
              (check-parents ctx tcomps name false)
              (def tpath (join dest tcomps))
              (unless (= :file (os/lstat tpath :mode))
                (refuse name (string "a hard link to " (describe link) ", not an extracted file")))
              (clear path)
              (if win (spit path (slurp tpath)) (os/link tpath path)))
            (fail "cannot extract " name ", a " kind " entry"))
          (string/join comps "/")))))

  (with-reader src
    (fn [next-entry read-data]
      (try
        (while (def e (next-entry))
          (when-let [rel (extract-entry e read-data)]
            (array/push done rel)))
        ([err fib]
          # A file that did not arrive whole leaves nothing under any name.
          (when temp
            (protect (ev/close temp))
            (protect (os/rm temp-name)))
          (if creating
            (fail "cannot create " creating)
            (propagate err fib)))))
    true)
  (unless win
    (each [path mode mtime] (reverse (get ctx :dirs))
      (os/chmod path mode)
      (let [t (math/floor mtime)] (os/touch path t t))))
  done)

(defn extract
  ``Extract the tar archive `src` into directory `dest`, which is created if
  missing, and return the names written, relative to `dest`. `src` is as for
  `tar/list`. Options:

  * :strip - drop this many leading components from each name; entries with no
    more are skipped, as with tar's --strip-components.

  Modes are applied less the umask, and mtimes are kept, as tar does for a
  user who is not root; owners are not. On Windows only files keep mtimes. An entry that would land outside
  `dest` is an error, and so is an entry type that cannot be extracted (devices
  and fifos, and links on Windows); entries before it stay extracted. Each
  file is written under a temporary name beside its own and given its name
  only once all of its data has been read, so an archive that ends early
  leaves no partial file.``
  [src dest &opt opts]
  (extract-in src dest (or opts {}) (paths/windows?)))
