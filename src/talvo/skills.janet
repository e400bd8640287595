# The skill installer: writes an embedded skill's files into the canonical skill
# directory below the current directory (or the home directory) and links or
# copies the skill into each agent directory.
#
# It never writes through a symbolic link and never replaces a file that is not
# its own: a link in the way, or a file standing where a directory belongs, is
# refused; an installed file that differs from the shipped one is skipped unless
# --force is given. Files are written under a temporary name in their own
# directory and renamed into place, so an interrupted run leaves whole files.

(import ./failure)
(import ./files)
(import ./paths)

(defn usage
  "The usage text of the installer for the named skill."
  [name]
  (string "Usage: talvo --" name " --install [-g|--global] [--copy] [--force]\n"
          "  --install     put the " name " skill in the current directory\n"
          "  -g, --global  put it in the home directory instead\n"
          "  --copy        write real copies into the agent directories, no links\n"
          "  --force       rewrite shipped files that differ from the installed ones\n"))

(def- flags
  {"--install" :install "-g" :global "--global" :global "--copy" :copy
   "--force" :force "-h" :help "--help" :help})

(defn parse-args
  ``The options in args as a table of flags, or [:unknown arg] for the first
  argument that is not an option.``
  [args]
  (def opts @{})
  (var bad nil)
  (each a args
    (if-let [f (get flags a)]
      (put opts f true)
      (unless bad (set bad a))))
  (if bad [:unknown bad] opts))

# --- the file system, seen without following links ---------------------------------

(defn- kind [path]
  (os/lstat path :mode))

(defn- join [& parts]
  (string/join (filter |(not= $ "") parts) "/"))

(defn- split-path [rel]
  (filter |(not= $ "") (string/split "/" rel)))

(defn- replace-file
  ``Writes text to path through a new file in the same directory, created
  exclusively so that nothing planted under the temporary name is followed, then
  renamed over path. On Windows a rename does not replace an existing file, so
  the old one is removed first.``
  [path text win]
  (files/replace-file path text :mode 8r644 :windows win))

# --- one installation -----------------------------------------------------------------

(defn- new-report [base]
  @{:base base :problems 0 :refused-dirs @{}})

(defn- say [& parts]
  (print ;parts))

(defn- problem [report & parts]
  (++ (report :problems))
  (eprint ;parts))

(defn- check-dir
  "Makes sure the directory rel below the base is a real one; true when it is."
  [report rel]
  (def full (join (report :base) rel))
  (case (kind full)
    nil (do (os/mkdir full) true)
    :directory true
    :link (do (problem report "refused: " rel " is a symbolic link; not writing through it") false)
    (do (problem report "refused: " rel " is not a directory") false)))

(defn- ensure-dirs
  ``Makes sure every directory on the way to rel (relative to the base) exists as
  a real directory, creating missing ones. Returns false when a link or a file
  stands in the way, saying so once per place.``
  [report rel]
  (var sofar nil)
  (var ok true)
  (each part (split-path rel)
    (when ok
      (set sofar (if sofar (join sofar part) part))
      (def refused (report :refused-dirs))
      (when (or (get refused sofar) (not (check-dir report sofar)))
        (put refused sofar true)
        (set ok false))))
  ok)

(defn- install-file
  "Puts one shipped file at rel below the base."
  [report rel text opts]
  (when (ensure-dirs report (paths/dir-of rel))
    (def full (join (report :base) rel))
    (case (kind full)
      nil (do (replace-file full text (opts :windows)) (say "wrote " rel))
      :file (unless (= (string (slurp full)) text)
              (if (opts :force)
                (do (replace-file full text (opts :windows)) (say "rewrote " rel))
                (problem report "skipped: " rel " differs from the shipped file (--force rewrites it)")))
      :link (problem report "refused: " rel " is a symbolic link; not writing through it")
      (problem report "refused: " rel " is not a regular file"))))

(defn- install-tree
  "Puts every file of the bundle below the directory rel."
  [report rel bundle opts]
  (when (ensure-dirs report rel)
    (each [path text] bundle
      (install-file report (join rel path) text opts))))

(defn- link-target
  "The relative path from the directory link-dir to canonical/name."
  [link-dir canonical name]
  (join ;(map (fn [_] "..") (split-path link-dir)) canonical name))

(defn- install-link
  ``Makes the skill reachable from the agent directory link-dir: a relative link
  to the canonical copy, or a real copy with --copy and on Windows. A copy
  already there is kept up to date like the canonical one (it may hold files of
  its owner's); a link already there must lead to the canonical copy, and gives
  way to a copy when copies are asked for.``
  [report link-dir name bundle opts canonical-ok]
  (def rel (join link-dir name))
  (def full (join (report :base) rel))
  (def target (link-target link-dir (opts :canonical) name))
  (def canonical (join (report :base) (opts :canonical) name))
  (when (ensure-dirs report link-dir)
    (case (kind full)
      :directory (install-tree report rel bundle opts)
      :link (let [points (os/readlink full)
                  resolved (fn [p] (let [[ok real] (protect (os/realpath p))] (when ok real)))
                  ours (or (= points target)
                           (and canonical-ok (= (resolved full) (resolved canonical))))]
              (cond
                (not ours) (problem report "refused: " rel " links to " points ", not to " target)
                # Our own link gives way to a copy when copies are asked for.
                (or (opts :copy) (opts :windows))
                (do (os/rm full) (say "unlinked " rel) (install-tree report rel bundle opts))))
      nil (if (or (opts :copy) (opts :windows))
            (install-tree report rel bundle opts)
            # A link to a canonical copy that was refused could lead anywhere.
            (when canonical-ok
              (os/symlink target full)
              (say "linked " rel " -> " target)))
      (problem report "refused: " rel " is a file, not the skill's link or copy"))))

(defn install
  ``Installs the bundle of the skill name below base. opts: :canonical (the
  canonical skill directory, relative), :links (agent directories, relative),
  :copy, :force, :windows (copies instead of links, and no rename over a file).
  Prints what it writes on standard output and each refusal or skip on standard
  error, and returns how many refusals and skips there were.``
  [base name bundle opts]
  (def report (new-report base))
  (def canonical (join (opts :canonical) name))
  (install-tree report canonical bundle opts)
  (def canonical-ok (= :directory (kind (join base canonical))))
  (each link-dir (opts :links)
    (install-link report link-dir name bundle opts canonical-ok))
  (report :problems))

(defn- fail-usage [name & parts]
  (error (failure/failure 2 (string ;parts) (usage name))))

(defn run
  ``Runs the installer for the skill name with the arguments after its option
  and the skill configuration record. Returns nil when everything was installed.
  Otherwise raises a command failure (see failure.janet), which main reports
  after "talvo --" name ": ": status 1 when anything was refused or skipped
  (each refusal and skip is printed already) or the installation failed, 2 on
  a usage error. os, for tests, stands for the platform (what os/which
  returns).``
  [name args conf &opt os]
  (def opts (parse-args args))
  (cond
    (tuple? opts) (fail-usage name "unknown argument " (opts 1))
    (or (empty? args) (opts :help)) (prin (usage name))
    (not (opts :install)) (fail-usage name "nothing to do without --install")
    (do
      (def home (os/getenv "HOME"))
      (when (and (opts :global) (or (nil? home) (empty? home)))
        (failure/fail 2 "no HOME to install into"))
      (def base (if (opts :global) home (os/cwd)))
      (print "installing " name " into " base)
      (unless (= :directory (os/stat base :mode))
        (failure/fail 1 base " is not a directory"))
      (def problems
        (try
          (install base name (get-in conf [:skills name])
                   (merge opts {:canonical (conf :canonical) :links (conf :links)
                                :windows (paths/windows? os)}))
          ([err] (failure/fail 1 err))))
      (unless (zero? problems) (error (failure/failure 1)))
      nil)))
