# spork/infix: infix arithmetic and logic in Janet code. ($$ a + b * c) reads
# the infix expression at compile time and expands to the prefix form.
#
# The expansion is the one scripts written for this library rely on: ** and
# the bit and logic operators that Janet spells otherwise expand to the core
# functions themselves (** to math/pow, not the symbol), x[i] to (in x i),
# which raises past the end, and ++ and -- to the core macros, so ($$ ++ a)
# increments the variable a. An index may be an infix expression itself,
# x[i + 1].

# How tightly each operator binds; the prefix operators bind at their own
# precedence too (- at that of binary -).
(def- precedence
  {'or 3 'and 4
   'bor 5 'band 5 '^ 6 '& 7
   '= 8 '!= 8 'not= 8 '< 8 '<= 8 '> 8 '>= 8
   '<< 9 '>> 9 '>>> 9
   '+ 10 '- 10
   '* 20 '/ 20 '% 20
   '** 30
   '! 40 'not 40 'bnot 40 '++ 40 '-- 40})

(def- prefix-operators {'! true '- true 'bnot true 'not true '++ true '-- true})

# Operators that expand to something other than themselves.
(def- expansions
  {'** math/pow '>> brshift '<< blshift '>>> brushift '^ bxor '! not '!= not= '& band})

(defn- kind-of [x]
  (when (tuple? x) (tuple/type x)))

(defn- translate
  ``The prefix form of the infix expression in the items of form. A quoted form
  is itself, an unquoted one its content; groups in parentheses are
  translated first. Errors show shown, by default form.``
  [form &opt shown]
  (case (first form)
    'quote form
    'unquote (get form 1)
    (do
      (def items (keep-syntax form (map |(if (= :parens (kind-of $)) (translate $) $) form)))
      (var at -1)
      (defn next-item [] (get items (++ at)))
      (defn expression
        # Reads on from the operand lhs, taking every operator that binds
        # tighter than floor, and returns the form.
        [lhs floor]
        (var left lhs)
        (when (get prefix-operators left)
          (def operand (expression (next-item) (get precedence left 0)))
          (set left (keep-syntax form [(get expansions left left) operand])))
        (var reading true)
        (while reading
          (def op (next-item))
          (def binds (get precedence op 0))
          (cond
            (nil? op) (set reading false)
            # x[i] indexes with in, which raises past the end. The index is
            # read as a group: a form made with the brackets' own syntax
            # would be a tuple constructor, not the call it stands for.
            (= :brackets (kind-of op))
            (set left [in left (translate (tuple/setmap (tuple ;op) ;(tuple/sourcemap op)) op)])
            # A call: math/sin (x + 1).
            (= :parens (kind-of op)) (set left [left op])
            (zero? binds) (errorf "expected binary operator, got %p" op)
            (if (= op '**) (>= binds floor) (> binds floor))
            (let [rhs (expression (next-item) binds)]
              (set left (keep-syntax form [(get expansions op op) left rhs])))
            (do (-- at) (set reading false))))
        left)
      (def result (expression (next-item) 0))
      (when (nil? result)
        (errorf "expected non-empty expression, got %p" (or shown form)))
      result)))

(defmacro $$
  ``Translates the infix expression of body to prefix Janet code. Operators
  from loosest to tightest: or; and; bor and band; ^ (bxor); & (band); = !=
  not= < <= > >=; << >> >>>; + -; * / %; ** (math/pow, the only one grouping to
  the right). Prefix operators: ! and not, bnot, ++ and -- (the core macros,
  for variables) bind tightest, and - as binary - does. x[i] is (in x i),
  parentheses group, a group after an operand calls it (f (x + 1)), and a
  quoted or unquoted form is plain Janet.``
  [& body]
  (translate body))
