# jsec/bio: memory BIOs as a byte queue.
(import ../helper :prefix "")
(import jsec/bio)

(group "write, read and peek"
  (def b (bio/new-mem))
  (is= nil (bio/read b 10) "empty reads nil")
  (is= "" (bio/to-string b) "empty holds nothing")
  (is= 0 (bio/write b "") "empty write")
  (is= 6 (bio/write b "ab\0\xffcd") "bytes written")
  (is= 3 (:write b @"efg") "method form, buffer input")
  (is= "ab\0\xffcdefg" (bio/to-string b) "to-string does not consume")
  (is= "ab\0" (bio/read b 3) "read takes from the front")
  (is= "\xffcdefg" (:read b 100) "read takes at most what is there")
  (is= nil (bio/read b 1) "and then nothing")
  (def big (string/repeat "0123456789" 100000))
  (bio/write b big)
  (is= big (bio/read b (length big)) "a megabyte round trip"))

(group "closing"
  (def b (bio/new-mem))
  (bio/write b "x")
  (is= nil (:close b) "close")
  (is= nil (bio/close b) "close again does nothing")
  (each-case [[|(bio/read b 1) "[CRYPTO:IO] bio is closed"]
              [|(bio/write b "y") "[CRYPTO:IO] bio is closed"]
              [|(bio/to-string b) "[CRYPTO:IO] bio is closed"]
              [|(bio/read (bio/new-mem) 0) "[CRYPTO:PARAM] byte count must be an integer from 1 to 2147483647, got 0"]
              [|(bio/write (bio/new-mem) 5) "[CRYPTO:PARAM] data must be a string or a buffer, got number"]
              [|(bio/read "bio" 1) "[CRYPTO:PARAM] expected a jsec/bio, got string"]]
    (fn [[f want]] (raises f want want))))

(done)
