# The module wiring on tables of its own: held-back TLS modules, the hint finder
# and loader, and the missing-symbol hook.
(import ../helper :prefix "")
(import ./_osroots-stub)
(import ../../src/talvo/main)

(def footer "`talvo --help read tasks` lists the bundled modules by goal")

(defn binding [value &opt private] @{:value value :private private})

# A carried module table in the shape of the build's: module name -> environment.
(def json-env @{'encode (binding :encode) 'helper (binding :helper true)})
(def tls-env @{'connect (binding :connect)})
(def https-env @{'request (binding :request)})
(def modules
  @{"spork/json" json-env
    "spork/math" @{'floor2 (binding :floor2)}
    "jsec/tls" tls-env
    "spork-https" https-env
    "tomlin" @{'toml->janet (binding :toml->janet)}
    "alt/json" @{'encode (binding :alt-encode) 'decode (binding :alt-decode)}})
(def hints
  {"json" ["spork/json" "alt/json"]
   "math" ["spork/math"]
   "tls" ["jsec/tls"]
   "https" ["spork-https"]
   "toml" ["tomlin"]})

# Start from Janet's own finders: this process was wired by talvo's main already.
(def janet-paths (filter |(not (has-value? [:talvo-tls :talvo-hint] (get $ 1))) module/paths))
(array/clear module/paths)
(array/concat module/paths janet-paths)

(var trust-calls 0)
(main/defer-tls-modules (fn [] (++ trust-calls) "ca") modules)
(main/add-import-hints hints modules)

(group "tls-module?"
  (each-case [["jsec/tls" true] ["jsec/utils" true] ["spork-https" true] ["jsec" false]
              ["spork-https/x" false] ["spork/http" false] ["xjsec/tls" false]]
    (fn [[name want]] (is= want (main/tls-module? name) name))))

(group "held-back TLS modules"
  (is= json-env (get module/cache "spork/json") "others are cached at once")
  (is= nil (get module/cache "jsec/tls") "TLS modules are not")
  (is= nil (get module/cache "spork-https"))
  (is= :talvo-tls (get (first module/paths) 1) "the TLS finder comes first")
  (require "spork/json")
  (is= 0 trust-calls "a plain module needs no trust")
  (is= tls-env (require "jsec/tls"))
  (is= 1 trust-calls "trust before the first copy")
  (is= tls-env (require "jsec/tls"))
  (is= 1 trust-calls "once")
  (is= https-env (require "spork-https"))
  (is= https-env (get module/cache "spork-https") "cached after its import")
  (is= 2 trust-calls))

(defn error-of [f]
  (def [ok err] (protect (f)))
  (if ok :no-error err))

(group "importing a short name"
  (is= (string "could not find module math; talvo bundles it: "
               "(import spork/math :as math)\n" footer)
       (error-of |(require "math")))
  (is= (string "could not find module json; talvo bundles it: "
               "(import spork/json :as json) or (import alt/json :as json)\n" footer)
       (error-of |(require "json")) "several providers")
  (is= (string "could not find module https; talvo bundles it: "
               "(import spork-https :as https)\n" footer)
       (error-of |(require "https")) "an alias")
  (is (string/has-prefix? "could not find module nosuch:\n" (error-of |(require "nosuch")))
      "a name no module provides keeps Janet's error")
  (is= 2 trust-calls "a hint for a TLS module loads nothing"))

(group "a module on disk wins over the hint"
  (def dir (string "/tmp/talvo-wiring-" (os/getpid)))
  (os/mkdir dir)
  (spit (string dir "/json.janet") "(def where \"syspath\")")
  (os/mkdir (string dir "/here"))
  (spit (string dir "/here/json.janet") "(def where \"relative\")")
  (defer (do (os/rm (string dir "/json.janet")) (os/rm (string dir "/here/json.janet"))
           (os/rmdir (string dir "/here")) (os/rmdir dir))
    (def env (with-dyns [:syspath dir] (require "json")))
    (is= "syspath" (get-in env ['where :value]) "the system path")
    (def env (with-dyns [:current-file (string dir "/here/main.janet")] (require "./json")))
    (is= "relative" (get-in env ['where :value]) "a relative name")
    # As JANET_PATH adds its entries: they go before the hint finder.
    (module/add-syspath (string dir "/here"))
    (is= :talvo-hint (get (last module/paths) 1) "the hint finder stays last")
    (def env (require "json" :fresh true))
    (is= "relative" (get-in env ['where :value]) "an added system path")))

(defn compile-error [code]
  (def [ok err] (protect (eval-string code)))
  (if ok :no-error err))

(group "missing symbols"
  (is= (string "(lookup) unknown symbol json/encode; talvo bundles json: "
               "(import spork/json :as json) or (import alt/json :as json)\n" footer)
       (compile-error "(json/encode 1)") "both providers")
  (is= (string "(lookup) unknown symbol json/decode; talvo bundles json: "
               "(import alt/json :as json)\n" footer)
       (compile-error "(json/decode 1)") "only the module that exports it")
  (is= (string "(lookup) unknown symbol toml/toml->janet; talvo bundles toml: "
               "(import tomlin :as toml)\n" footer)
       (compile-error "(toml/toml->janet 1)") "an alias")
  (is= (string "(lookup) unknown symbol tls/connect; talvo bundles tls: "
               "(import jsec/tls :as tls)\n" footer)
       (compile-error "tls/connect"))
  (each-case [["math/flor" "spork/math exports no flor"]
              ["json/helper" "a private binding"]
              ["json/" "a trailing slash"]
              ["/encode" "a leading slash"]
              ["spork/json/encode" "the prefix spork is no hint name"]
              ["jsonx/encode" "no hint name"]
              ["json" "no slash"]]
    (fn [[code what]]
      (is= (string "unknown symbol " code) (compile-error code) what))))

(group "import-lines and exports?"
  (is= "(import a/b :as b)" (main/import-lines "b" ["a/b"]))
  (is= "(import a/b :as b) or (import c/b :as b)" (main/import-lines "b" ["a/b" "c/b"]))
  (is (main/exports? "spork/json" "encode" modules))
  (is (not (main/exports? "spork/json" "helper" modules)) "private")
  (is (not (main/exports? "spork/json" "nothing" modules)))
  (is (not (main/exports? "nosuch" "encode" modules)))
  (def reexport @{'encode (table/setproto @{:private false} (json-env 'encode))})
  (def imported @{'encode (table/setproto @{:private true} (json-env 'encode))})
  (is (main/exports? "m" "encode" @{"m" reexport}) "a re-exported import")
  (is (not (main/exports? "m" "encode" @{"m" imported})) "a plain import"))

(done)
