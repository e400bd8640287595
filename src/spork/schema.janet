# spork/schema: checks data against patterns. A pattern is compiled into code
# once, by the validator and predicate macros at compile time or by
# make-validator and make-predicate at run time.
#
# Patterns: a keyword checks the type; (any) accepts anything; (enum & values),
# (or & patterns), (and & patterns), (not pattern), (values pattern),
# (keys pattern), (props key pattern ...), (length n), (length min max),
# (peg grammar) and (pred f); any other value must be equal.

(defn- fail
  [clause x]
  (errorf "failed clause %.20q, got %.20q" clause x))

(defn- each-pair
  [f x]
  (unless (or (dictionary? x) (indexed? x)) (fail 'dictionary-or-indexed x))
  (if (dictionary? x)
    (eachp [k v] x (f k v))
    (eachk k x (f k (in x k)))))

(defn- lengthable? [x]
  (or (bytes? x) (indexed? x) (dictionary? x)))

(var- emit nil)

(defn- emit-form
  [pat x]
  (def [op & args] pat)
  (def q ~(quote ,pat))
  (case op
    'any nil
    'enum ~(unless (,index-of ,x ,(tuple/brackets ;(map |~(quote ,$) args)))
             (,fail ,q ,x))
    'or ~(unless (or ,;(map (fn [p] ~(,first (protect ,(emit p x)))) args))
           (,fail ,q ,x))
    'and ~(do ,;(map |(emit $ x) args))
    'not ~(when (,first (protect ,(emit (first args) x)))
            (,fail ,q ,x))
    'values (let [k (gensym) v (gensym)]
              ~(,each-pair (fn [,k ,v] ,(emit (first args) v)) ,x))
    'keys (let [k (gensym) v (gensym)]
            ~(,each-pair (fn [,k ,v] ,(emit (first args) k)) ,x))
    'props (let [body @[]]
             (unless (even? (length args))
               (errorf "props needs key and pattern pairs: %q" pat))
             (each [k p] (partition 2 args)
               (def v (gensym))
               (array/push body ~(let [,v (,get ,x ,k)] ,(emit p v))))
             ~(do
                (unless (,dictionary? ,x) (,fail ,q ,x))
                ,;body))
    'length (let [[lo hi] args]
              ~(unless (and (,lengthable? ,x)
                            (<= ,lo (,length ,x) ,(if (= 1 (length args)) lo hi)))
                 (,fail ,q ,x)))
    'peg ~(unless (and (,bytes? ,x) (,peg/match ,(first args) ,x))
            (,fail ,q ,x))
    'pred ~(unless (,(first args) ,x) (,fail ,q ,x))
    ~(unless (,deep= ,pat ,x) (,fail ,q ,x))))

(set emit
  (fn emit [pat x]
    (cond
      (keyword? pat) ~(unless (= ,pat (,type ,x)) (,fail ,pat ,x))
      (and (tuple? pat) (= :parens (tuple/type pat)) (symbol? (first pat)))
      (emit-form pat x)
      (tuple? pat) ~(unless (,deep= (quote ,pat) ,x) (,fail (quote ,pat) ,x))
      ~(unless (,deep= ,pat ,x) (,fail ,pat ,x)))))

(defn- validator-code
  [pattern]
  (def x (gensym))
  ~(fn validator [,x] ,(emit pattern x) ,x))

(defn- predicate-code
  [pattern]
  (def x (gensym))
  ~(fn predicate [,x] (,first (protect ,(emit pattern x)))))

(defmacro validator
  ``Compiles pattern into a function of one value that returns the value when it
  matches and raises a "failed clause ..." error naming the clause that did not
  match otherwise.``
  [pattern]
  (validator-code pattern))

(defmacro predicate
  ``Compiles pattern into a function of one value that returns true when the
  value matches and false otherwise.``
  [pattern]
  (predicate-code pattern))

(defn- compile-code
  [code]
  (def f (compile code))
  (when (table? f)
    (errorf "cannot compile schema: %s" (or (f :error) "unknown error")))
  f)

(defn make-validator
  ``Compiles schema, a pattern held as data, at run time. Returns a thunk that
  returns the validator function: ((make-validator s)) validates.``
  [schema]
  (compile-code (validator-code schema)))

(defn make-predicate
  ``Compiles schema, a pattern held as data, at run time. Returns a thunk that
  returns the predicate function: ((make-predicate s)) is a predicate.``
  [schema]
  (compile-code (predicate-code schema)))
