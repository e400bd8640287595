(import ../helper :prefix "")
(import ../../src/talvo/paths)

(group "windows?"
  (each-case [[:windows true] [:mingw true] [:linux false] [:macos false] [:posix false]]
    (fn [[os want]] (is= want (paths/windows? os) (string os))))
  (is (boolean? (paths/windows?)) "a boolean on this machine"))

(group "dir-of on other platforms"
  (each-case [["" "."] ["file" "."] ["/" "/"] ["/etc" "/"] ["a/b" "a"] ["a/b/" "a/b"]
              ["a//b" "a/"] ["/a/b/c.txt" "/a/b"] ["a\\b" "."] ["./x" "."] ["../x/y" "../x"]]
    (fn [[path want]] (is= want (paths/dir-of path :linux) path)))
  (is= "a" (paths/dir-of "a/b") "the running platform by default"))

(group "dir-of on Windows"
  (each-case [["" "."] ["file" "."] ["\\" "/"] ["\\x" "/"] ["/x" "/"] ["D:\\x\\y" "D:\\x"]
              ["D:\\x" "D:"] ["D:\\" "D:"] ["a/b\\c" "a/b"] ["a\\b/c" "a\\b"] ["a\\\\b" "a\\"]]
    (fn [[path want]]
      (is= want (paths/dir-of path :windows) path)
      (is= want (paths/dir-of path :mingw) (string "mingw " path)))))

(done)
