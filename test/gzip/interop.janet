# gzip data exchanged with the real gzip command, both ways.
(import ../helper :prefix "")
(import ./_data :prefix "")
(import gzip)

(def data (sample 1500000 2))

(defn gzip-cmd
  "Runs the gzip command with args and input; returns {:status :out :err}."
  [input & args]
  (run [] :argv ["gzip" ;args] :input input :path-search true))

(def tmp (string (or (os/getenv "TMPDIR") "/tmp") "/talvo-gzip-" (os/getpid)))
(os/mkdir tmp)
(defer (do (each f (os/dir tmp) (os/rm (string tmp "/" f))) (os/rmdir tmp))

  (group "gzip -d reads every level"
    (each level (range 10)
      (def r (gzip-cmd (gzip/compress data level) "-d" "-c"))
      (is= 0 (r :status) (string "level " level " " (r :err)))
      (is (= data (r :out)) (string "level " level " gives the data back")))
    (def r (gzip-cmd (gzip/compress "") "-d" "-c"))
    (is= [0 ""] [(r :status) (r :out)] "an empty member")
    (def members (buffer (gzip/compress "one " 1) (gzip/compress "two" 0)))
    (is= "one two" ((gzip-cmd members "-d" "-c") :out) "our members concatenated"))

  (group "gzip's own output"
    (def fast ((gzip-cmd data "-1" "-c") :out))
    (def best ((gzip-cmd data "-9" "-c") :out))
    (is= data (string (gzip/decompress fast)) "gzip -1")
    (is= data (string (gzip/decompress best)) "gzip -9")
    (is= (string data data) (string (gzip/decompress (string fast best))) "concatenated members")
    (def d (gzip/decompressor))
    (def out @"")
    (loop [i :range [0 (length best) 777]]
      (gzip/update d (string/slice best i (min (length best) (+ i 777))) out))
    (gzip/finish d)
    (is (= data (string out)) "gzip -9 in pieces")
    # Compressing a file records its name and time in the header.
    (def path (string tmp "/named.txt"))
    (spit path "named file contents\n")
    (is= 0 ((gzip-cmd "" "-9" "-N" path) :status))
    (def named (slurp (string path ".gz")))
    (is (pos? (band (named 3) 8)) "the header has a name")
    (is= @"named file contents\n" (gzip/decompress named) "a named member"))

  # A member with every optional header part, built by hand; the header CRC is
  # the low half of the CRC-32 of the header bytes, which our own trailer gives.
  (defn crc32 [bytes]
    (def z (gzip/compress bytes))
    (def n (length z))
    (bor (z (- n 8)) (blshift (z (- n 7)) 8) (blshift (z (- n 6)) 16) (blshift (z (- n 5)) 24)))
  (defn member-with-fields [body]
    (def header (buffer "\x1F\x8B\x08" (string/from-bytes (bor 1 2 4 8 16)) "\x12\x34\x56\x78\x02\x03"
                        "\x06\0" "AB\x02\0hi" "file.txt\0" "a comment\0"))
    (def crc (crc32 header))
    (def z (gzip/compress body))
    (buffer header (string/from-bytes (band crc 0xFF) (band (brshift crc 8) 0xFF))
            (buffer/slice z 10)))

  (defn gzip-test
    "gzip -t on bytes written to a file (gzip may stop reading early)."
    [bytes]
    (def path (string tmp "/check.gz"))
    (spit path bytes)
    (gzip-cmd "" "-t" path))

  (group "name, comment, extra field and header CRC"
    (def m (member-with-fields data))
    (def check (gzip-test m))
    (is= 0 (check :status) (string "gzip -t accepts the member " (check :err)))
    (is (= data (string (gzip/decompress m))) "read")
    (is= (string data "x") (string (gzip/decompress (buffer m (gzip/compress "x"))))
         "followed by a plain member")
    # The same member with one byte of its name changed.
    (def bad (buffer m))
    (put bad 22 (chr "F"))
    (def refused (gzip-test bad))
    (is (and (not= 0 (refused :status)) (string/find "checksum" (refused :err)))
        "gzip -t refuses it too")
    (raises |(gzip/decompress bad) "gzip: header checksum mismatch"))

  (group "large input through gzip both ways"
    (def big (string/repeat data 8))
    (def r (gzip-cmd (gzip/compress big 6) "-d" "-c"))
    (is (= big (r :out)) "12 MB through gzip -d")
    (is (= big (string (gzip/decompress ((gzip-cmd big "-6" "-c") :out)))) "12 MB from gzip -6")))

(done)
