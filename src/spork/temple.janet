# spork/temple: text templates with Janet inside. {{ expr }} writes the value of
# expr HTML-escaped, {- expr -} writes it as it is, {% code %} runs code (code
# may open a form in one tag and close it in a later one) and {$ code $} runs
# code once when the template is compiled, for imports and definitions, which
# the rest of the template sees; an import of ./name there is found beside
# the template's file. The template's argument dictionary is bound to args,
# and escape is the HTML escaping that {{ }} uses.

(import spork/htmlgen)

(defn- escape
  "HTML-escapes the text of x; nil writes nothing."
  [x]
  (if (nil? x) "" (htmlgen/escape x)))

(defn- emit-raw [x] (unless (nil? x) (prin x)))

(def- template-grammar
  (peg/compile
    ~{:open (+ "{{" "{-" "{%" "{$")
      :text (/ (capture (some (if-not :open 1))) ,|[:text $])
      :escaped (* "{{" (/ (capture (to "}}")) ,|[:escaped $]) "}}")
      :raw (* "{-" (/ (capture (to "-}")) ,|[:raw $]) "-}")
      :code (* "{%" (/ (capture (to "%}")) ,|[:code $]) "%}")
      :compile-time (* "{$" (/ (capture (to "$}")) ,|[:compile-time $]) "$}")
      :main (* (any (+ :escaped :raw :code :compile-time :text)) (+ -1 (error (/ (position) ,|[:unclosed $]))))}))

(defn- parse-template
  [source]
  (def [ok res] (protect (peg/match template-grammar source)))
  (cond
    (not ok) (let [[_ pos] res] (errorf "template has an unclosed tag at byte %d" pos))
    res))

(defn- run-compile-time
  ``Runs the code of a {$ $} tag in a fiber whose environment is the
  template's, so that what it imports or defines is the template's and an
  import of ./name is found beside the template's file.``
  [text env where]
  (def f (fiber/new
           (fn []
             (each form (parse-all text)
               (def thunk (compile form env where))
               (when (table? thunk) (errorf "%s: %s" where (thunk :error)))
               (thunk)))
           :e))
  (fiber/setenv f env)
  (def res (resume f))
  (when (= :error (fiber/status f))
    (propagate res f)))

(defn- compile-template
  ``Compiles source to a function of the argument dictionary that prints the
  output. file, when the template comes from one, is its path; otherwise the
  caller's current file stands for it.``
  [source where &opt file]
  (def where (or where file (dyn :current-file) "temple"))
  (def env (make-env))
  # The caller's dynamic bindings, :current-file among them, as the
  # template's own.
  (loop [[k v] :pairs (curenv) :when (keyword? k)] (put env k v))
  (when file (put env :current-file file))
  (put env 'escape @{:value escape :doc "(escape x)\n\nHTML-escapes the text of x; nil gives \"\"."})
  (put env 'temple/escape @{:value escape :private true})
  (put env 'temple/raw @{:value emit-raw :private true})
  (def code @"")
  (each [kind text] (parse-template source)
    (case kind
      :text (buffer/push code "(prin " (string/format "%j" text) ")")
      :escaped (buffer/push code "(prin (temple/escape (do " text "\n)))")
      :raw (buffer/push code "(temple/raw (do " text "\n))")
      :code (buffer/push code " " text "\n")
      :compile-time (run-compile-time text env where)))
  (def forms
    (let [[ok res] (protect (parse-all code))]
      (if ok res (errorf "%s: %s" where res))))
  (def f (compile ~(fn temple [args] ,;forms nil) env where))
  (when (table? f)
    (errorf "%s:%d: %s" where (or (f :line) 0) (f :error)))
  (f))

(defn create
  ``Compiles the template source and returns a function of one dictionary, the
  template's args, that writes the output to (dyn :out). where names the
  template in error messages.``
  [source &opt where]
  (compile-template source where))

(defn compile
  ``Compiles the template str and returns a function (fn [&keys args]) that
  returns the output in a new buffer.``
  [str]
  (def render (compile-template str nil))
  (fn [&keys args]
    (def buf @"")
    (with-dyns [:out buf] (render args))
    buf))

(defn- temple-loader
  [path &]
  (def render-dict (compile-template (slurp path) path path))
  (defn render [&keys args] (render-dict args))
  (defn capture-dict [args]
    (def buf @"")
    (with-dyns [:out buf] (render-dict args))
    buf)
  (defn capture [&keys args] (capture-dict args))
  @{'render @{:value render :doc "(render &keys args)\n\nWrites the template's output to (dyn :out)."}
    'render-dict @{:value render-dict :doc "(render-dict args)\n\nWrites the template's output for the dictionary args to (dyn :out)."}
    'capture @{:value capture :doc "(capture &keys args)\n\nReturns the template's output in a buffer."}
    'capture-dict @{:value capture-dict :doc "(capture-dict args)\n\nReturns the template's output for the dictionary args in a buffer."}})

(defn add-loader
  ``Lets import load templates: files ending in .temple become modules that
  export render, render-dict, capture and capture-dict.``
  []
  (put module/loaders :temple temple-loader)
  (unless (find |(= (get $ 1) :temple) module/paths)
    (module/add-paths ".temple" :temple))
  nil)
