# The spork-https overlay: its nine client calls send "User-Agent:
# talvo/<version>" on every request whose headers name no user agent of their
# own, since some services refuse requests without one. The caller's options
# and headers are copied, never changed; every other binding, server included,
# is spork-https's own.

(import spork-https :as up)

# The version is the build's, read from the configuration beside this file
# while the image is made; it is a constant of the functions below.
(def- version
  (let [here (dyn :current-file)
        dir (if-let [i (last (string/find-all "/" here))] (string/slice here 0 i) ".")]
    (get (parse (slurp (string dir "/talvo.jdn"))) :version)))

(def- default-user-agent (string "talvo/" version))

(defn- has-user-agent?
  "True when some key of headers, whatever its type and letter case, names User-Agent."
  [headers]
  (truthy? (some |(= "user-agent" (string/ascii-lower (string $))) (keys headers))))

(defn- fix-headers [headers]
  (def out (merge-into @{} (or headers {})))
  (unless (has-user-agent? out)
    (put out "User-Agent" default-user-agent))
  out)

(defn- fix-opts
  "The options as a flat key/value list, with :headers a fixed copy of the caller's."
  [opts]
  (def out (merge-into @{} opts))
  (put out :headers (fix-headers (get opts :headers)))
  (kvs out))

(defmacro- wrap
  "Defines name as upstream's function of that name, called with fixed-opts."
  [name params]
  (def upstream (symbol "up/" name))
  (def up-doc (get-in (curenv) [upstream :doc] ""))
  # defn puts the wrapper's own usage line before this text.
  ~(defn ,name
     ,(string up-doc "\n\ntalvo adds: a default User-Agent header.")
     [,;params &keys opts]
     (,upstream ,;params ;(,fix-opts opts))))

(wrap request [method url])
(wrap open-stream [url])
(wrap download [url dest])
(wrap get [url])
(wrap post [url])
(wrap put [url])
(wrap patch [url])
(wrap delete [url])
(wrap head [url])
