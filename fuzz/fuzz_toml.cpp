// tomlin's reader, and its writer over what the reader made: a document the
// writer produces must read back, and writing that again must give the same
// text. The shape of what was read (the kinds of value met, by depth) is the
// outcome the fuzzer steers by.
#include "target.h"

TALVO_FUZZ_JANET(R"(
(import tomlin)
(defn shape [x depth seen]
  (put seen (string (type x) depth) true)
  (when (and (< depth 8) (or (dictionary? x) (indexed? x)))
    (each v x (shape v (inc depth) seen)))
  seen)
(fn [d]
  (def t (tomlin/toml->janet d))
  (def [ok once] (protect (tomlin/janet->toml t)))
  (when ok
    (def [read-ok again] (protect (tomlin/toml->janet once)))
    (cond
      (not read-ok) [:fault (string "the writer's output does not read back: " again)]
      (not= once (tomlin/janet->toml again)) [:fault "writing what was read back changed the text"]))
  (string/join (sorted (keys (shape t 0 @{}))) " ")))")
