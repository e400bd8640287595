# A file past the 8 GiB that ustar can hold, exchanged with GNU tar through
# pipes both ways: its size travels in a pax record. The file is sparse and
# the archives are never stored, but 8 GiB still pass through each pipe.
(import ../helper :prefix "")
(import ./_tar :prefix "")
(import tar)

(def dir (scratch "large"))
(def size 8589934593)
(with [f (file/open (string dir "/huge") :wb)]
  (file/seek f :set (- size 1))
  (file/write f "!"))

(group "GNU tar lists talvo's archive"
  (def p (os/spawn ["tar" "-tvf" "-"] :p {:in :pipe :out :pipe :err :pipe}))
  (def [_ out err]
    (ev/gather
      (do (tar/create (p :in) ["huge"] {:dir dir}) (ev/close (p :in)))
      (ev/read (p :out) :all)
      (ev/read (p :err) :all)))
  (is= 0 (os/proc-wait p) (string err))
  (is (string/find (string " " size " ") out) (string out)))

(group "talvo lists GNU tar's pax archive"
  (def p (os/spawn ["tar" "--format=pax" "-cf" "-" "-C" dir "huge"] :p {:out :pipe}))
  (def l (tar/list (p :out)))
  (is= 0 (os/proc-wait p))
  (is= [["huge" size]] (tuple ;(map |[($ :name) ($ :size)] l))))

(cleanup)
(done)
