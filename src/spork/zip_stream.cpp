// zlib streams (with header and Adler-32) for zip/compress and zip/decompress.
#include "spork/zip_archive.h"

#include "common/zlib_stream.h"

namespace talvo::zip {

namespace {

// Runs a whole stream over p[0, n) into out; a failure leaves out as it was.
bool whole_stream(zlib::Stream &s, int status, const uint8_t *p, std::size_t n, JanetBuffer *out,
                  ErrorText &err) {
    if (status != Z_OK)
        return err.set("zip: %s", zlib_status_words(status));
    Sink sink{out};
    int32_t start = out->count;
    zlib::Result r = zlib::run(s, zlib::Bytes{nullptr, p, 0, n}, s.deflating, sink);
    zlib::end(s);
    if (r.outcome == zlib::Outcome::done || r.outcome == zlib::Outcome::ended)
        return true;
    out->count = start;
    if (r.outcome == zlib::Outcome::full)
        return err.set("zip: output too large for a buffer");
    if (r.outcome == zlib::Outcome::failed && (s.deflating || r.status != Z_BUF_ERROR))
        return err.set("zip: %s", zlib_status_words(r.status));
    return err.set("zip: truncated zlib stream");
}

} // namespace

bool zlib_compress(const uint8_t *p, std::size_t n, int level, JanetBuffer *out, ErrorText &err) {
    zlib::Stream s;
    int status = zlib::start_deflate(s, level, zlib::Format::zlib, zlib::Output::chunked);
    return whole_stream(s, status, p, n, out, err);
}

bool zlib_decompress(const uint8_t *p, std::size_t n, JanetBuffer *out, ErrorText &err) {
    zlib::Stream s;
    int status = zlib::start_inflate(s, zlib::Format::zlib, zlib::Output::chunked);
    return whole_stream(s, status, p, n, out, err);
}

} // namespace talvo::zip
