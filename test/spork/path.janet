(import ../helper :prefix "")
(import spork/path)

(defn check [f cases]
  (each-case cases (fn [[in want]] (is= want (f ;(if (tuple? in) in [in])) (string/format "%q" in)))))

(group "every operation is bound in both flavours and for the platform"
  (def names ["ext" "sep" "delim" "basename" "dirname" "parent" "abspath?" "abspath"
              "parts" "normalize" "join" "relpath"])
  (def env (require "spork/path"))
  (each name names
    (each flavour ["posix/" "win32/"]
      (def b (get env (symbol flavour name)))
      (is (and b (not (b :private)) (b :doc)) (string flavour name " is public and documented")))
    (is (get env (symbol name)) name))
  (def windows (index-of (os/which) [:windows :mingw]))
  (is= (if windows "\\" "/") path/sep)
  (is= (if windows ";" ":") path/delim)
  (is (= path/parent (if windows path/win32/parent path/posix/parent)))
  (is (= path/ext path/posix/ext path/win32/ext)))

(group "posix components: dirname keeps the separator, parent drops it"
  (check path/posix/dirname [["x/y/z" "x/y/"] ["z" "./"] ["/z" "/"] ["x/" "x/"]])
  (check path/posix/parent [["x/y/z" "x/y"] ["/srv/www/" "/srv/www"] ["z" ""] ["/z" "/"]
                            ["/" "/"] ["./" "."]])
  (check path/posix/basename [["x/y" "y"] ["x/y/" ""] ["x\\y" "x\\y"]])
  (check path/posix/parts [["/x//y/" @["" "x" "" "y" ""]]])
  (check path/ext [["pkg.tar.gz" ".gz"] ["a.d/readme" nil] ["a\\b.c" ".c"] [".profile" ".profile"]
                   ["dir.x/" nil] ["" nil]]))

(group "posix normalize keeps a trailing separator and resolves .."
  (check path/posix/normalize
         [["x/./y/../z" "x/z"] ["/../x" "/x"] ["../x/.." ".."] ["" "."] ["x/" "x/"]
          ["//x//y/" "/x/y/"] ["x/y/../../.." ".."] ["/x/y/../" "/x/"] ["///." "/"]
          ["x/.." "."]])
  # parts joined back give the path again, its trailing slashes included
  (each p ["/x/" "x/y//" "/"]
    (is= (path/posix/normalize p) (reduce2 path/posix/join (path/posix/parts p)) p)))

(group "win32 prefixes: drives, UNC shares and device paths"
  (check path/win32/abspath?
         [["D:" true] ["d:/x" true] [`\\host\vol` true] [`\\?\Q:\x` true] [`\\.\COM1` true]
          [`\\.\` false] [`\x` false] ["/x" false] ["x" false] ["" false]])
  (check path/win32/parts
         [[`D:\x/y\z` @[`D:\` "x" "y" "z"]] [`\\host\vol\x` @[`\\host\vol\` "x"]]
          [`x\y\` @["x" `y\`]] [`\\.\UNC\host\vol\f` @[`\\.\UNC\host\vol\` "f"]]])
  (check path/win32/basename
         [[`D:\x\y.txt` "y.txt"] [`D:` ""] [`\\host\vol` ""] [`\\host\vol\f` "f"]
          [`\\?\UNC\host\vol` ""] [`\\.\dev` ""]])
  (check path/win32/dirname
         [[`x\y` `x\`] ["x" `.\`] [`D:` `D:`] [`\\host\vol` `\\host\vol`]
          [`\\?\Q:\x\y` `\\?\Q:\x\`] [`\\.\UNC\host\vol\` `\\.\UNC\host\vol\`]])
  (check path/win32/parent
         [[`x\y\z` `x\y`] ["z" ""] [`D:\x` `D:\`] [`D:\` `D:\`] [`\\host\vol\x\` `\\host\vol\x`]
          [`\\host\vol\x` `\\host\vol\`] [`\\?\Volume{1}\a\b` `\\?\Volume{1}\a`]
          [`\\.\UNC\host\vol` `\\.\UNC\host\vol`]]))

(group "win32 normalize keeps the prefix as written"
  (check path/win32/normalize
         [[`D:\x\..\y` `D:\y`] ["x/y\\..\\z" `x\z`] [`\x\..\..` `\`] ["D:/x/./y" `D:\x\y`]
          [`\\host\vol\..\x` `\\host\x`] [`\\?\Volume{1}\x\` `\\?\Volume{1}\x\`]
          ["/x/y" `x\y`] [`D:\x\` `D:\x\`]])
  (is= `D:\x\y` (path/win32/join "D:" "x" "y"))
  (is= `\\host\vol\x` (path/win32/join `\\host\\vol` "x")))

(group "abspath and relpath"
  (with-dyns [:path-cwd "/h/u"]
    (is= "/h/v" (path/posix/abspath "../v"))
    (is= "/q" (path/posix/abspath "/q/."))
    (check path/posix/relpath [[["/a/b/c" "/a/d"] "../../d"] [["/a/b" "/a/b"] "."]
                               [["a" "a/b/c"] "b/c"] [["x/y" "z"] "../../z"]]))
  (with-dyns [:path-cwd `E:\w`]
    (is= `E:\w\v` (path/win32/abspath "v"))
    (is= `F:\v` (path/win32/abspath `F:\v`))
    (check path/win32/relpath [[[`E:\a\b` `E:\a\c\d`] `..\c\d`] [["p" "q"] `..\q`]])))

(group "long paths cost no recursion"
  (def long (string "/" (string/repeat "n" 20000) ".log"))
  (is= 20004 (length (path/posix/basename long)))
  (is= ".log" (path/ext long))
  (is= "/" (path/posix/parent long)))

(done)
