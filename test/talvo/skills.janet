# talvo --dev-proc: the skill installer, run as a user runs it, each case in a
# fresh directory; and the Windows branch (copies, no rename over a file) in
# process.
(import ../helper :prefix "")
(import ../../src/talvo/skills)

(def root (string "/tmp/talvo-skills-test-" (os/getpid)))
(def skill-dir ".agents/skills/dev-proc")
(def link-want "../../.agents/skills/dev-proc")

(defn rm-tree [path]
  (case (os/lstat path :mode)
    :directory (do (each e (os/dir path) (rm-tree (string path "/" e))) (os/rmdir path))
    nil nil
    (os/rm path)))

# The shipped files, as the repository holds them, in bytewise order.
(def shipped
  (do
    (def out @[])
    (defn walk [rel]
      (each e (os/dir (string skill-dir "/" rel))
        (def r (string rel e))
        (if (= :directory (os/stat (string skill-dir "/" r) :mode))
          (walk (string r "/"))
          (array/push out [r (string (slurp (string skill-dir "/" r)))]))))
    (walk "")
    (sort out)))

(var counter 0)
(os/mkdir root)
(defn fresh
  "A new empty directory for one case."
  []
  (def d (string root "/case" (++ counter)))
  (os/mkdir d)
  d)

# HOME always points into the test's own tree, so that no case can reach the real
# home directory; :home nil runs without HOME at all.
(def sandbox-home (string root "/home"))
(os/mkdir sandbox-home)

(defn install-in
  "Runs talvo with args in the directory dir."
  [dir args &named home]
  (def home (if (dyn :no-home) nil (or home sandbox-home)))
  (def unset (if home [] ["-u" "HOME"]))
  (run [] :env (if home {"HOME" home} {}) :path-search true
       :argv ["env" ;unset "sh" "-c" "cd \"$1\" && shift && exec \"$@\"" "sh" dir
              (os/realpath (executable)) ;args]))

(defn tree
  "Every entry below dir: path -> [mode, link target or file text, inode]."
  [dir]
  (def out @{})
  (defn walk [rel]
    (each e (os/dir (if (= rel "") dir (string dir "/" rel)))
      (def r (if (= rel "") e (string rel "/" e)))
      (def full (string dir "/" r))
      (def st (os/lstat full))
      (case (st :mode)
        :directory (do (put out r [:directory nil (st :inode)]) (walk r))
        :link (put out r [:link (os/readlink full) (st :inode)])
        (put out r [(st :mode) (string (slurp full)) (st :inode)]))))
  (walk "")
  out)

(defn wrote-lines [prefix]
  (string/join (map |(string "wrote " prefix "/" ($ 0) "\n") shipped)))

(defn files-of [dir]
  (seq [[rel _] :in shipped] [rel (string (slurp (string dir "/" rel)))]))

(def usage (skills/usage "dev-proc"))

(group "usage and argument errors"
  (def dir (fresh))
  (each-case
    # [arguments status stdout stderr]
    [[[] 0 usage ""]
     [["-h"] 0 usage ""]
     [["--help"] 0 usage ""]
     [["--install" "--bogus"] 2 "" (string "talvo --dev-proc: unknown argument --bogus\n" usage)]
     [["install"] 2 "" (string "talvo --dev-proc: unknown argument install\n" usage)]
     [["--copy" "--force"] 2 "" (string "talvo --dev-proc: nothing to do without --install\n" usage)]]
    (fn [[args status out err]]
      (def r (install-in dir ["--dev-proc" ;args]))
      (def what (string/format "%j" args))
      (is= status (r :status) what)
      (is= out (r :out) what)
      (is= err (r :err) what)))
  (is= @{} (tree dir) "nothing written")
  (is (string/has-prefix? "Usage: talvo --dev-proc --install [-g|--global] [--copy] [--force]\n" usage)))

(group "the option word is compared exactly"
  (def dir (fresh))
  (each word ["--DEV-PROC" "--dev-proc=x" "--dev"]
    (def r (install-in dir [word]))
    (is (not (string/find "Usage: talvo --dev-proc" (string (r :out) (r :err)))) word))
  (is= @{} (tree dir) "nothing written"))

(group "fresh install, then an identical second one"
  (def dir (fresh))
  (def r (install-in dir ["--dev-proc" "--install"]))
  (is= 0 (r :status))
  (is= "" (r :err))
  (is= (string "installing dev-proc into " dir "\n" (wrote-lines skill-dir)
               "linked .claude/skills/dev-proc -> " link-want "\n")
       (r :out) "stdout, files in bytewise order")
  (is= shipped (files-of (string dir "/" skill-dir)) "canonical files")
  (is= link-want (os/readlink (string dir "/.claude/skills/dev-proc")) "relative link")
  (is= shipped (files-of (string dir "/.claude/skills/dev-proc")) "reachable through the link")
  (def before (tree dir))
  (def again (install-in dir ["--dev-proc" "--install"]))
  (is= [0 (string "installing dev-proc into " dir "\n") ""]
       [(again :status) (again :out) (again :err)] "second run")
  (is= before (tree dir) "nothing changed, not even rewritten")
  (def moved (string dir "-moved"))
  (os/rename dir moved)
  (is= shipped (files-of (string moved "/.claude/skills/dev-proc")) "link still resolves after a move"))

(group "an edited installed file"
  (def dir (fresh))
  (install-in dir ["--dev-proc" "--install"])
  (def edited (string dir "/" skill-dir "/templates/PLAN.md"))
  (spit edited "my own plan\n")
  (def r (install-in dir ["--dev-proc" "--install"]))
  (is= 1 (r :status))
  (is= (string "installing dev-proc into " dir "\n") (r :out))
  (is= (string "skipped: " skill-dir "/templates/PLAN.md differs from the shipped file (--force rewrites it)\n")
       (r :err))
  (is= "my own plan\n" (string (slurp edited)) "left alone")
  (def f (install-in dir ["--dev-proc" "--install" "--force"]))
  (is= [0 (string "installing dev-proc into " dir "\nrewrote " skill-dir "/templates/PLAN.md\n") ""]
       [(f :status) (f :out) (f :err)] "--force")
  (is= shipped (files-of (string dir "/" skill-dir)) "rewritten")
  (is= @[] (filter |(string/has-suffix? ".tmp" $) (keys (tree dir))) "no temporary files left"))

(group "--copy"
  (def dir (fresh))
  (def r (install-in dir ["--dev-proc" "--install" "--copy"]))
  (is= 0 (r :status))
  (is= (string "installing dev-proc into " dir "\n" (wrote-lines skill-dir)
               (wrote-lines ".claude/skills/dev-proc"))
       (r :out))
  (is= :directory (os/lstat (string dir "/.claude/skills/dev-proc") :mode) "a real directory")
  (is= shipped (files-of (string dir "/.claude/skills/dev-proc")))
  (def again (install-in dir ["--dev-proc" "--install"]))
  (is= [0 (string "installing dev-proc into " dir "\n")] [(again :status) (again :out)]
       "an existing copy is kept, not replaced by a link")
  (def linked (fresh))
  (install-in linked ["--dev-proc" "--install"])
  (def to-copy (install-in linked ["--dev-proc" "--install" "--copy"]))
  (is= [0 (string "installing dev-proc into " linked "\nunlinked .claude/skills/dev-proc\n"
                  (wrote-lines ".claude/skills/dev-proc"))]
       [(to-copy :status) (to-copy :out)] "our own link gives way to a copy")
  (is= :directory (os/lstat (string linked "/.claude/skills/dev-proc") :mode)))

(group "-g and HOME"
  (def home (fresh))
  (def cwd (fresh))
  (def r (install-in cwd ["--dev-proc" "--install" "-g"] :home home))
  (is= 0 (r :status))
  (is (string/has-prefix? (string "installing dev-proc into " home "\n") (r :out)))
  (is= shipped (files-of (string home "/.claude/skills/dev-proc")) "in HOME")
  (is= @{} (tree cwd) "nothing in the current directory")
  (each-case [[:unset nil] [:empty ""]]
    (fn [[what value]]
      (def u (with-dyns [:no-home (= what :unset)]
               (install-in cwd ["--dev-proc" "--global" "--install"] :home value)))
      (is= [2 "" "talvo --dev-proc: no HOME to install into\n"]
           [(u :status) (u :out) (u :err)] (string "HOME " what))))
  (def gone (install-in cwd ["--dev-proc" "--install" "-g"] :home (string root "/no-such-home")))
  (is= [1 (string "talvo --dev-proc: " root "/no-such-home is not a directory\n")]
       [(gone :status) (gone :err)] "HOME that does not exist")
  (is= nil (os/stat (string root "/no-such-home")) "and it is not made")
  (is= @{} (tree cwd) "still nothing"))

(group "refused, and left untouched"
  # [what to set up in the base, the refusal, what must stay as it was]
  (def outside (fresh))
  (def outside-file (string outside "/SKILL.md"))
  (each-case
    [["agent directory is a link to a directory outside"
      (fn [dir]
        (os/mkdir (string dir "/.claude"))
        (os/symlink outside (string dir "/.claude/skills")))
      "refused: .claude/skills is a symbolic link; not writing through it\n"
      true]
     ["the agent entry is a regular file"
      (fn [dir]
        (os/mkdir (string dir "/.claude"))
        (os/mkdir (string dir "/.claude/skills"))
        (spit (string dir "/.claude/skills/dev-proc") "mine\n"))
      "refused: .claude/skills/dev-proc is a file, not the skill's link or copy\n"
      true]
     ["the agent entry is a dangling link"
      (fn [dir]
        (os/mkdir (string dir "/.claude"))
        (os/mkdir (string dir "/.claude/skills"))
        (os/symlink "/nonexistent/x" (string dir "/.claude/skills/dev-proc")))
      (string "refused: .claude/skills/dev-proc links to /nonexistent/x, not to " link-want "\n")
      true]
     ["the agent entry links elsewhere"
      (fn [dir]
        (os/mkdir (string dir "/.claude"))
        (os/mkdir (string dir "/.claude/skills"))
        (os/symlink outside (string dir "/.claude/skills/dev-proc")))
      (string "refused: .claude/skills/dev-proc links to " outside ", not to " link-want "\n")
      true]
     ["a shipped file is a link to a file outside"
      (fn [dir]
        (spit outside-file "outside\n")
        (os/mkdir (string dir "/.agents"))
        (os/mkdir (string dir "/.agents/skills"))
        (os/mkdir (string dir "/" skill-dir))
        (os/symlink outside-file (string dir "/" skill-dir "/SKILL.md")))
      (string "refused: " skill-dir "/SKILL.md is a symbolic link; not writing through it\n")
      false]
     ["a file stands where the canonical directory belongs"
      (fn [dir] (spit (string dir "/.agents") "x\n"))
      "refused: .agents is not a directory\n"
      false]]
    (fn [[what setup refusal canonical-whole]]
      (def dir (fresh))
      (setup dir)
      (def outside-before (tree outside))
      (def before (tree dir))
      (def r (install-in dir ["--dev-proc" "--install"]))
      (is= 1 (r :status) what)
      (is= refusal (r :err) what)
      (is= outside-before (tree outside) (string what ": outside unchanged"))
      (def after (tree dir))
      (eachp [k v] before
        (is= v (get after k) (string what ": " k " unchanged")))
      (when canonical-whole
        (is= shipped (files-of (string dir "/" skill-dir)) (string what ": the rest installed")))
      (def forced (install-in dir ["--dev-proc" "--install" "--force"]))
      (is= [1 refusal] [(forced :status) (forced :err)] (string what ": --force refuses too"))
      (is= outside-before (tree outside) (string what ": outside unchanged after --force"))))
  (is= "outside\n" (string (slurp outside-file))))

(group "the rest is installed around a refused file"
  (def dir (fresh))
  (def outside (fresh))
  (spit (string outside "/f") "outside\n")
  (each d [".agents" ".agents/skills" skill-dir] (os/mkdir (string dir "/" d)))
  (os/symlink (string outside "/f") (string dir "/" skill-dir "/SKILL.md"))
  (def r (install-in dir ["--dev-proc" "--install"]))
  (is= 1 (r :status))
  (each [rel text] (array/slice shipped 1)
    (is= text (string (slurp (string dir "/" skill-dir "/" rel))) rel))
  (is= link-want (os/readlink (string dir "/.claude/skills/dev-proc")) "linked all the same"))

(group "on Windows: copies, and a forced rewrite replaces the file"
  (def dir (fresh))
  (def bundle [["SKILL.md" "skill\n"] ["templates/a.md" "a\n"]])
  (def opts {:canonical ".agents/skills" :links [".claude/skills"] :windows true})
  (def out @"")
  (def err @"")
  (with-dyns [:out out :err err]
    (is= 0 (skills/install dir "s" bundle opts) "first")
    (spit (string dir "/.claude/skills/s/templates/a.md") "edited\n")
    (is= 1 (skills/install dir "s" bundle opts) "edited copy skipped")
    (is= 0 (skills/install dir "s" bundle (merge opts {:force true})) "forced"))
  (is= :directory (os/lstat (string dir "/.claude/skills/s") :mode) "a copy, no link")
  (is= "a\n" (string (slurp (string dir "/.claude/skills/s/templates/a.md"))))
  (is= "skipped: .claude/skills/s/templates/a.md differs from the shipped file (--force rewrites it)\n"
       (string err)))

(is= @{} (tree sandbox-home) "nothing went into HOME without -g")
(rm-tree root)
(done)
