# Builds the program image: gathers every importable module into the prebuilt module
# table, applies the overlays, makes the records of the build configuration, loads the
# program's own modules and marshals `main` with the inverse of the launcher's lookup
# table.
#
# Run by talvo-image-builder from the top of the tree:
#   talvo-image-builder tools/build-image.janet CONFIG OUTPUT

(def [_ config-path out-path] (dyn :args))
(unless (and config-path out-path)
  (error "usage: talvo-image-builder tools/build-image.janet CONFIG OUTPUT"))

(def natives (dyn :talvo-natives))
(def lookup (dyn :talvo-lookup))
(unless (and natives lookup)
  (error "run this script with talvo-image-builder"))

(defn fail [& parts]
  (eprint "build-image: " ;parts)
  (os/exit 1))

(import ../src/talvo/paths)
(def dir-of paths/dir-of)

(defn join [dir rel]
  (cond
    (string/has-prefix? "/" rel) rel
    (string/has-prefix? "./" rel) (join dir (string/slice rel 2))
    (string/has-prefix? "../" rel) (join (dir-of dir) (string/slice rel 3))
    (string dir "/" rel)))

(def config-dir (dir-of config-path))
(def src-dir (dir-of config-dir))
(def config (parse (slurp config-path)))
(unless (struct? config) (fail config-path " is not a struct"))

(defn config-file [rel] (join config-dir rel))
(defn read-config-file [rel]
  (def p (config-file rel))
  (unless (os/stat p) (fail "missing file " p " named in " config-path))
  (string (slurp p)))

# --- modules -------------------------------------------------------------------

(def modules (get config :modules []))
(def overlays (get config :overlays {}))

# Native modules resolve from the module cache, as they will at run time.
(eachp [name tab] natives
  (put module/cache name tab))

(defn janet-source [name]
  (def a (string src-dir "/" name ".janet"))
  (def b (string src-dir "/" name "/init.janet"))
  (cond
    (os/stat a) (string "./" a)
    (os/stat b) (string "./" b)))

(def module-names (tabseq [m :in modules] m true))
(array/insert module/paths 0
              [(fn [name] (when (and (get module-names name) (not (get natives name)))
                            (janet-source name)))
               :source])

(defn binding-table [env]
  "Every symbol binding of env itself, unchanged, in a plain table."
  (def out @{})
  (eachp [k v] env
    (when (symbol? k) (put out k v)))
  out)

(defn load-module [name]
  (cond
    (get natives name) (get natives name)
    (janet-source name) (binding-table (require name))
    (fail "module " name " has neither a native entry nor a source below " src-dir)))

(def prebuilt @{})
(each name modules
  (put prebuilt name (load-module name)))

# An overlay replaces the upstream bindings of the same name with its own public
# definitions; its private bindings and its imports stay out.
(eachp [name rel] overlays
  (def upstream (get prebuilt name))
  (unless upstream (fail "overlay for " name ", which is not in :modules"))
  (def overlay (require (string "./" (config-file (string rel ".janet")))))
  (def env (binding-table upstream))
  (eachp [k v] overlay
    (when (and (symbol? k) (table? v) (not (get v :private)) (nil? (table/getproto v)))
      (put env k v)))
  (put prebuilt name env))

(let [want (sorted modules) have (sorted (keys prebuilt))]
  (unless (deep= want have)
    (fail "prebuilt module table " (string/format "%j" have) " differs from :modules")))

# --- records made from the configuration ------------------------------------------

(defn import-hints []
  (def hints @{})
  (defn add [short mod]
    (put hints short (array/push (get hints short @[]) mod)))
  (each m modules
    (when-let [i (last (string/find-all "/" m))]
      (add (string/slice m (inc i)) m)))
  (eachp [alias m] (get config :import-aliases {})
    (when (get module-names m) (add alias m)))
  (tabseq [[k v] :pairs hints] k (tuple ;v)))

(defn list-files [root]
  (def out @[])
  (defn walk [rel]
    (def p (if (= rel "") root (string root "/" rel)))
    (each e (sorted (os/dir p))
      (def r (if (= rel "") e (string rel "/" e)))
      (case (os/stat (string root "/" r) :mode)
        :directory (walk r)
        :file (array/push out r))))
  (walk "")
  (sort out))

(defn skill-config []
  (def exclude (get config :skill-exclude []))
  (def skills @{})
  (eachp [name rel] (get config :skills {})
    (def root (config-file rel))
    (unless (os/stat root) (fail "missing skill directory " root))
    (put skills name
         (seq [f :in (list-files root)
               :unless (some |(string/has-suffix? $ f) exclude)]
           [f (string (slurp (string root "/" f)))])))
  {:canonical (get config :skill-canonical)
   :links (get config :skill-links)
   :skills skills})

(defn update-config []
  (when-let [u (get config :update)]
    (def channels @{})
    (eachp [k ch] (get u :channels {})
      (put channels k {:base (get ch :base) :key (read-config-file (get ch :key))}))
    {:base (get u :base)
     :targets (get u :targets)
     :version (get config :version)
     :key (read-config-file (get u :key))
     :channels channels}))

(defn serve-config []
  (def hs (get config :help-serve {}))
  {:version (get config :version)
   :host (get hs :host)
   :port (get hs :port)
   :style (when (get hs :style) (read-config-file (get hs :style)))})

# --- help entries ------------------------------------------------------------------

(import ./help-entries)

(def help
  (help-entries/make
    {:help-dir (string (dir-of src-dir) "/help")
     :modules modules
     :prebuilt prebuilt
     :core root-env
     :extra (tabseq [[id rel] :pairs (get config :help-extra {})]
              id [(config-file rel) (read-config-file rel)])
     :goals (get config :help-goals "tasks")
     :rules (help-entries/source-rules (get config :help-source []) config-dir)
     :checked-rules (get config :help-source [])
     :list-files list-files}))

# The entries are one marshalled blob that only the help commands read, so that
# start-up does not pay for them, and the search index another (a database
# file); the bindings' source texts are a third, read only by the commands that
# show them. The blobs are buffers, not strings: reading the image hashes every
# string it holds, which for a megabyte of blobs would cost every start
# milliseconds. The entries are stored without compression (a gzip member at
# level 0): every query reads them, and inflating them would cost as much as
# the search. TALVO_IMAGE_NO_HELP=1 leaves all three out, for the start-up
# benchmark's image without help entries only.
(def- no-help (= "1" (os/getenv "TALVO_IMAGE_NO_HELP")))
(defn- help-blob [x level]
  (unless no-help
    (buffer ((get-in natives ["gzip" 'compress :value]) (marshal x) level))))
(def- help-list (map (fn [e] (table/to-struct (put (merge e) :source-text nil))) (help :entries)))
(def help-blobs
  {:entries (help-blob help-list 0)
   :index (unless no-help (buffer (help-entries/search-index help-list (string out-path ".index"))))
   :sources (help-blob (tabseq [e :in (help :entries) :when (e :source-text)]
                         (e :id) (e :source-text))
                       9)})

(defn generated-texts []
  (def texts @{})
  (eachp [id rel] (get config :help-extra {})
    (put texts id (read-config-file rel)))
  (put texts "modules" (help :modules-text))
  texts)

(def build
  {:config config
   :prebuilt prebuilt
   :import-hints (import-hints)
   :texts (generated-texts)
   :help-blobs help-blobs
   :update-config (update-config)
   :skill-config (skill-config)
   :serve-config (serve-config)})

# The program's own modules read the build through this dynamic binding while they
# load (module environments descend from the root environment); what they keep
# becomes constants of their functions.
(put root-env :talvo-build build)

(def main-env (require (string "./" config-dir "/main.janet")))
(def main-fn (get-in main-env ['main :value]))
(unless (function? main-fn) (fail "src/talvo/main defines no main function"))

# --- marshal --------------------------------------------------------------------

# Numbers, booleans and nil are written as themselves, never as references.
(def rlookup @{})
(eachp [k v] lookup
  (unless (or (number? v) (boolean? v) (nil? v))
    (put rlookup v k)))

(def image (marshal main-fn rlookup))

# A registry name that is missing at run time unmarshals as nil without a word, so
# read the image back with the launcher's table and check the prebuilt bindings.
(let [back (unmarshal image lookup)]
  (unless (function? back) (fail "image does not read back as a function")))
(let [back (unmarshal (marshal prebuilt rlookup) lookup)]
  (eachp [name env] prebuilt
    (def env2 (get back name))
    (eachp [k b] env
      (when (table? b)
        (def b2 (get env2 k))
        (when (and (not (nil? (get b :value))) (nil? (get b2 :value)))
          (fail "binding " k " of " name " loses its value in the image"))
        (when (and (get b :ref) (nil? (get b2 :ref)))
          (fail "variable " k " of " name " loses its value in the image"))))))

(def tmp (string out-path ".tmp"))
(spit tmp image)
(os/rename tmp out-path)
(print "build-image: " (length image) " bytes, " (length prebuilt) " modules")
