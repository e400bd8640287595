(import ../helper :prefix "")
(import spork/path)

(defn check [f cases]
  (each-case cases (fn [[in want]] (is= want (f ;(if (tuple? in) in [in])) (string/format "%q" in)))))

(group "normalize, both flavours"
  (check path/posix/normalize
         [["a/./b/../c" "a/c"] ["/../a" "/a"] ["../a/.." ".."] ["" "."]
          ["a/" "a"] ["//a//b/" "/a/b"] ["a/b/../../.." ".."]])
  (check path/win32/normalize
         [["C:\\a\\..\\b" "C:\\b"] ["a/b\\..\\c" "a\\c"] ["\\x\\..\\.." "\\"]
          ["C:/a/./b" "C:\\a\\b"]]))

(group "components"
  (check path/posix/dirname [["a/b/c" "a/b/"] ["c" "./"] ["/a" "/"]])
  (check path/win32/dirname [["a\\b\\c" "a\\b\\"] ["c" ".\\"] ["C:c" "C:"]])
  (check path/posix/parent [["a/b/c" "a/b"] ["c" "."] ["/a" "/"] ["/" "/"] ["a/b/" "a"]])
  (check path/win32/parent [["C:\\a" "C:\\"] ["a\\b" "a"]])
  (check path/posix/basename [["a/b/c" "c"] ["a/b/" ""] ["a\\b" "a\\b"]])
  (check path/win32/basename [["a\\b/c" "c"]])
  (check path/posix/parts [["a/b/c" @["a" "b" "c"]]])
  (check path/ext [["a.b/c.tar.gz" ".gz"] ["a.b/c" nil]]))

(group "absolute paths"
  (check path/posix/abspath? [["/x" true] ["x" false] ["C:\\x" false]])
  (check path/win32/abspath? [["C:\\x" true] ["C:/x" true] ["C:x" false] ["\\x" true] ["x" false]])
  (with-dyns [:path-cwd "/x/y"]
    (is= "/x/z" (path/posix/abspath "../z"))
    (is= "/q" (path/posix/abspath "/q/.")))
  (with-dyns [:path-cwd "D:\\w"]
    (is= "D:\\w\\v" (path/win32/abspath "v"))))

(group "join and relpath"
  (is= "a/c" (path/posix/join "a" "b/" "../c"))
  (is= "a\\c" (path/win32/join "a" "b/" "..\\c"))
  (is= "." (path/posix/join))
  (check path/posix/relpath [[["/a/b/c" "/a/d"] "../../d"] [["/a/b" "/a/b"] "."]
                             [["/a" "/a/b/c"] "b/c"]])
  (check path/win32/relpath [[["C:\\A\\b" "c:\\a\\c\\d"] "..\\c\\d"]
                             [["C:\\a" "D:\\b"] "D:\\b"]]))

(group "the platform flavour"
  (def windows (= :windows (os/which)))
  (is= (if windows "\\" "/") path/sep)
  (is= (if windows ";" ":") path/delim)
  (is (= path/normalize (if windows path/win32/normalize path/posix/normalize))))

(done)
