# spork/infix: infix arithmetic and logic in Janet code. ($$ a + b * c) reads
# the infix expression at compile time and expands to the prefix form.

# Binary operators: symbol -> [precedence Janet-operator]; higher binds tighter.
(def- binary-ops
  {'or [1 'or] 'and [2 'and]
   'bor [3 'bor] '^ [4 'bxor] '& [5 'band] 'band [5 'band]
   '= [6 '=] '!= [6 'not=] 'not= [6 'not=]
   '< [7 '<] '<= [7 '<=] '> [7 '>] '>= [7 '>=]
   '<< [8 'blshift] '>> [8 'brshift] '>>> [8 'brushift]
   '+ [9 '+] '- [9 '-]
   '* [10 '*] '/ [10 '/] '% [10 '%]
   '** [11 'math/pow]})

(def- right-assoc {'** true})

# Prefix operators bind tighter than every binary operator but **.
(def- prefix-ops {'! 'not 'not 'not '- '- 'bnot 'bnot '++ 'inc '-- 'dec})
(def- prefix-precedence 11)

(var- parse-infix nil)

(defn- operand
  "Translates one operand form."
  [form]
  (cond
    (and (tuple? form) (= :parens (tuple/type form)))
    (case (first form)
      'quote (in form 1)
      'unquote (in form 1)
      'quasiquote form
      (parse-infix form))
    form))

(defn- parse-expression
  [toks pos min-prec]
  (var i pos)
  (defn peek [] (get toks i))
  (defn primary []
    (when (>= i (length toks)) (error "infix: expression ends where an operand was expected"))
    (def t (in toks i))
    (++ i)
    (if-let [op (and (symbol? t) (get prefix-ops t))]
      (let [[arg j] (parse-expression toks i prefix-precedence)]
        (set i j)
        ~(,op ,arg))
      (do
        (var x (operand t))
        # x[i] is read as x followed by a bracket tuple: an index.
        (while (and (< i (length toks))
                    (tuple? (in toks i))
                    (= :brackets (tuple/type (in toks i))))
          (def idx (in toks i))
          (unless (= 1 (length idx)) (errorf "infix: an index takes one expression: %q" idx))
          (set x ~(get ,x ,(operand (in idx 0))))
          (++ i))
        x)))
  (var left (primary))
  (forever
    (def t (peek))
    (def entry (and (symbol? t) (get binary-ops t)))
    (unless entry
      (when (< i (length toks))
        (unless (or (symbol? t) (get binary-ops t))
          (errorf "infix: expected an operator, got %q" t)))
      (break))
    (def [prec op] entry)
    (when (< prec min-prec) (break))
    (++ i)
    (def [right j] (parse-expression toks i (if (get right-assoc t) prec (inc prec))))
    (set i j)
    (set left ~(,op ,left ,right)))
  [left i])

(set parse-infix
  (fn parse-infix [toks]
    (when (empty? toks) (error "infix: empty expression"))
    (def [form i] (parse-expression toks 0 0))
    (when (< i (length toks))
      (errorf "infix: unexpected %q" (in toks i)))
    form))

(defmacro $$
  ``Translates the infix expression of body to prefix Janet code. Operators
  from loosest to tightest: or; and; bor; ^; & and band; = != not=; < <= > >=;
  << >> >>>; + -; * / %; ** (the only one grouping to the right). Prefix
  operators: ! not - bnot ++ --. x[i] indexes, parentheses group, and a quoted
  or unquoted form is plain Janet.``
  [& body]
  (parse-infix body))
