// The gzip member writer and reader driven directly: input cut into pieces of
// every size, output room at the limits of the room rule, and the refusals
// after an error.
#include "gzip/member.h"
#include "janet_env.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace talvo::gzip;

class JanetSuite : public testing::Test {
  protected:
    static void SetUpTestSuite() { rt_ = new talvo::testing::JanetEnv(); }
    static void TearDownTestSuite() {
        delete rt_;
        rt_ = nullptr;
    }
    // Nothing is rooted, so this frees every buffer a test made.
    void TearDown() override { janet_collect(); }
    static inline talvo::testing::JanetEnv *rt_ = nullptr;
};
class GzipWriter : public JanetSuite {};
class GzipReader : public JanetSuite {};

// Text-like data with runs, repeats and noise: long enough for several 32 KiB
// windows and several stored blocks.
std::string sample(size_t n, unsigned seed = 7) {
    static const char *words[] = {"gzip ",    "member ",    "deflate ", "window ", "\n",
                                  "trailer ", "0123456789", "  ",       "header "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        unsigned r = rng() % 100;
        if (r < 80) {
            s += words[rng() % 9];
        } else if (r < 90) {
            for (int i = 0; i < 40; i++) {
                s += static_cast<char>(rng());
            }
        } else {
            s.append(300, static_cast<char>('a' + rng() % 26));
        }
    }
    s.resize(n);
    return s;
}

Bytes view(const std::string &s, size_t from = 0, size_t n = std::string::npos) {
    n = std::min(n, s.size() - from);
    return Bytes{nullptr, reinterpret_cast<const uint8_t *>(s.data()) + from, 0,
                 static_cast<uint32_t>(n)};
}

std::string text(const JanetBuffer *b, int32_t from = 0) {
    return std::string(reinterpret_cast<const char *>(b->data) + from,
                       static_cast<size_t>(b->count - from));
}

struct OwnedCompressor {
    Compressor c;
    explicit OwnedCompressor(int level) {
        EXPECT_TRUE(compressor_init(&c, level)) << c.error.c_str();
    }
    ~OwnedCompressor() { compressor_release(&c); }
};

struct OwnedDecompressor {
    Decompressor d;
    OwnedDecompressor() { EXPECT_TRUE(decompressor_init(&d)) << d.error.c_str(); }
    ~OwnedDecompressor() { decompressor_release(&d); }
};

// Compresses `data` in pieces whose sizes cycle through `sizes` (0 is an empty
// piece) into one buffer that starts with `room` bytes of capacity.
std::string compress_pieces(const std::string &data, int level, const std::vector<size_t> &sizes,
                            int32_t room = 0) {
    OwnedCompressor z(level);
    JanetBuffer *out = janet_buffer(room);
    size_t pos = 0;
    for (size_t i = 0; pos < data.size() || i == 0; i++) {
        size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
        EXPECT_TRUE(compressor_update(&z.c, view(data, pos, n), out)) << z.c.error.c_str();
        pos += n;
    }
    EXPECT_TRUE(compressor_finish(&z.c, out)) << z.c.error.c_str();
    return text(out);
}

std::string compress_whole(const std::string &data, int level) {
    return compress_pieces(data, level, {data.size()});
}

// zlib's own gzip reader, as an independent check of what the writer makes.
std::string zlib_gunzip(const std::string &gz) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 16 + 15), Z_OK);
    std::string out(1 << 20, '\0');
    std::string all;
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    int rc;
    do {
        s.next_out = reinterpret_cast<Bytef *>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&s, Z_NO_FLUSH);
        all.append(out.data(), out.size() - s.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);
    inflateEnd(&s);
    return all;
}

// What a reader made of a stream fed in pieces: the output, and the first error
// with the offset of the byte whose update raised it (-1: raised by finish).
struct Read {
    std::string out;
    std::string error;
    long at = 0;
    int members = 0;
};

Read decompress_pieces(const std::string &gz, const std::vector<size_t> &sizes, int32_t room = 0) {
    OwnedDecompressor z;
    JanetBuffer *out = janet_buffer(room);
    Read r;
    size_t pos = 0;
    for (size_t i = 0; pos < gz.size(); i++) {
        size_t n = std::min(sizes[i % sizes.size()], gz.size() - pos);
        if (!decompressor_update(&z.d, view(gz, pos, n), out)) {
            r.error = z.d.error.c_str();
            r.at = static_cast<long>(pos + n - 1);
            break;
        }
        pos += n;
    }
    if (r.error.empty() && !decompressor_finish(&z.d)) {
        r.error = z.d.error.c_str();
        r.at = -1;
    }
    r.out = text(out);
    r.members = z.d.members;
    return r;
}

enum : uint8_t { FTEXT = 1, FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16 };

// A member with the optional header parts that `flg` names, around the deflate
// data and trailer of the writer's own member.
std::string member_with(const std::string &data, uint8_t flg, const std::string &extra = "xy",
                        const std::string &name = "name.txt",
                        const std::string &comment = "a comment") {
    std::string plain = compress_whole(data, 6);
    std::string h = {'\x1f', '\x8b', '\x08', static_cast<char>(flg), '\x12', '\x34', '\x56',
                     '\x78', '\x00', '\x03'};
    if (flg & FEXTRA) {
        h += static_cast<char>(extra.size() & 0xFF);
        h += static_cast<char>(extra.size() >> 8);
        h += extra;
    }
    if (flg & FNAME) {
        h += name + '\0';
    }
    if (flg & FCOMMENT) {
        h += comment + '\0';
    }
    if (flg & FHCRC) {
        auto crc = crc32(0, reinterpret_cast<const Bytef *>(h.data()), static_cast<uInt>(h.size()));
        h += static_cast<char>(crc & 0xFF);
        h += static_cast<char>((crc >> 8) & 0xFF);
    }
    return h + plain.substr(10);
}

// A buffer of `count` bytes with `room` bytes free, over reserved but untouched
// memory, so that the limits near 2^31 bytes can be reached without using RAM.
// It cannot be reallocated.
struct BigBuffer {
    void *memory = MAP_FAILED;
    size_t size = 0;
    JanetBuffer *buffer = nullptr;
    BigBuffer(int32_t count, int32_t room) {
        size = static_cast<size_t>(count) + static_cast<size_t>(room);
        memory = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(memory, MAP_FAILED);
        buffer = janet_pointer_buffer_unsafe(memory, static_cast<int32_t>(size), count);
    }
    ~BigBuffer() {
        if (memory != MAP_FAILED) {
            munmap(memory, size);
        }
    }
};

const std::string kData = sample(200000);
// A buffer holding this many bytes or more is not grown again.
constexpr int32_t kGrowLimit = static_cast<int32_t>(talvo::kOutputLimit - kMinRoom);

// --- writer ---------------------------------------------------------------------

TEST_F(GzipWriter, HeaderAndTrailerOfEveryLevel) {
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE(level);
        std::string empty = compress_whole("", level);
        char xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
        EXPECT_EQ(empty.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + xfl + '\xff');
        EXPECT_EQ(empty.substr(empty.size() - 8), std::string(8, '\0'))
            << "CRC and ISIZE of nothing";
        EXPECT_EQ(zlib_gunzip(empty), "");
        std::string full = compress_whole(kData, level);
        EXPECT_EQ(zlib_gunzip(full), kData);
    }
}

TEST_F(GzipWriter, IsizeWrapsModulo2To32) {
    OwnedCompressor z(1);
    z.c.isize = 0xFFFFFFF0u; // as if 4 GiB less 16 bytes had been taken
    JanetBuffer *out = janet_buffer(0);
    ASSERT_TRUE(compressor_update(&z.c, view(std::string(32, 'a')), out));
    ASSERT_TRUE(compressor_finish(&z.c, out));
    EXPECT_EQ(text(out).substr(static_cast<size_t>(out->count - 4)), std::string("\x10\0\0\0", 4));
}

TEST_F(GzipWriter, OneByteAtATimeEqualsWholeInputForEveryLevel) {
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE(level);
        EXPECT_EQ(compress_pieces(kData, level, {1}), compress_whole(kData, level));
    }
}

TEST_F(GzipWriter, EveryPieceSizeGivesTheSameMember) {
    // Sizes around the stored-block size and the window, empty pieces between
    // others, and every small size.
    std::vector<std::vector<size_t>> cuts = {{kStoredBlock - 1},
                                             {kStoredBlock},
                                             {kStoredBlock + 1},
                                             {2 * kStoredBlock + 3},
                                             {32767},
                                             {32768},
                                             {0, 5, 0, 70000},
                                             {1, 65536, 3, 0, 100000}};
    for (size_t n = 2; n <= 300; n++) {
        cuts.push_back({n});
    }
    std::string data = kData.substr(0, 140000);
    for (int level : {0, 1, 4, 6, 9}) {
        std::string whole = compress_whole(data, level);
        for (const auto &sizes : cuts) {
            SCOPED_TRACE(testing::Message() << "level " << level << " first size " << sizes[0]);
            ASSERT_EQ(compress_pieces(data, level, sizes), whole);
        }
        janet_collect();
    }
}

TEST_F(GzipWriter, OutputRoomDoesNotChangeTheMember) {
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE(level);
        std::string want = compress_whole(kData, level);
        // Every step into a fresh buffer with exactly the minimum room, one byte
        // less (grown before the engine call), or plenty; a buffer that already
        // holds bytes keeps them in front.
        for (int32_t room : {kMinRoom, kMinRoom - 1, 4 * kMinRoom + 17}) {
            OwnedCompressor z(level);
            JanetBuffer *first = janet_buffer(3 + room + 10);
            janet_buffer_push_bytes(first, reinterpret_cast<const uint8_t *>("abc"), 3);
            ASSERT_TRUE(compressor_update(&z.c, view(""), first));
            std::string got = text(first);
            for (size_t pos = 0; pos < kData.size(); pos += 50000) {
                JanetBuffer *out = janet_buffer(room);
                ASSERT_TRUE(compressor_update(&z.c, view(kData, pos, 50000), out));
                got += text(out);
            }
            JanetBuffer *last = janet_buffer(room);
            ASSERT_TRUE(compressor_finish(&z.c, last));
            EXPECT_EQ(got + text(last), "abc" + want) << "room " << room;
        }
    }
}

TEST_F(GzipWriter, EnsureRoomLimits) {
    talvo::ErrorText error;
    // Enough room already: nothing moves.
    JanetBuffer *roomy = janet_buffer(kMinRoom + 10);
    roomy->count = 10;
    uint8_t *before = roomy->data;
    ASSERT_TRUE(ensure_room(roomy, error));
    EXPECT_EQ(roomy->data, before);
    EXPECT_EQ(roomy->capacity, kMinRoom + 10);
    // One byte short: length + 64 KiB, doubled.
    JanetBuffer *tight = janet_buffer(kMinRoom + 9);
    tight->count = 10;
    ASSERT_TRUE(ensure_room(tight, error));
    EXPECT_EQ(tight->capacity, 2 * (10 + kMinRoom));

    // At the limit with little room: refused, contents untouched.
    BigBuffer full(kGrowLimit, kMinRoom - 1);
    EXPECT_FALSE(ensure_room(full.buffer, error));
    EXPECT_STREQ(error.c_str(), "gzip: output too large for a buffer");
    EXPECT_EQ(full.buffer->count, kGrowLimit);

    // One byte below the limit: grown once more, to Janet's largest buffer.
    JanetBuffer *last = janet_buffer(0);
    janet_buffer_ensure(last, kGrowLimit - 1, 1); // reserved, never touched
    last->count = kGrowLimit - 1;
    ASSERT_TRUE(ensure_room(last, error));
    EXPECT_EQ(last->capacity, INT32_MAX);
    EXPECT_EQ(last->capacity - last->count, kMinRoom);
    std::free(last->data);
    last->data = nullptr;
    last->capacity = last->count = 0;
}

TEST_F(GzipWriter, AFailedStepLeavesItsOutputAndRefusesFurtherUse) {
    for (bool in_update : {true, false}) {
        SCOPED_TRACE(in_update ? "update" : "finish");
        OwnedCompressor z(6);
        // Header bytes fit; the engine call after them finds the buffer full.
        BigBuffer full(kGrowLimit - 5, 100);
        bool ok = in_update ? compressor_update(&z.c, view(kData), full.buffer)
                            : compressor_finish(&z.c, full.buffer);
        ASSERT_FALSE(ok);
        EXPECT_STREQ(z.c.error.c_str(), "gzip: output too large for a buffer");
        EXPECT_EQ(full.buffer->count, kGrowLimit + 5) << "the header stays";
        EXPECT_EQ(std::memcmp(full.buffer->data + kGrowLimit - 5, "\x1f\x8b\x08", 3), 0);
        // The piece was counted, so no member with a right checksum can follow.
        JanetBuffer *fresh = janet_buffer(0);
        EXPECT_FALSE(compressor_finish(&z.c, fresh));
        EXPECT_STREQ(z.c.error.c_str(), "gzip: the compressor cannot be used after an error");
        EXPECT_FALSE(compressor_update(&z.c, view("more"), fresh));
        EXPECT_STREQ(z.c.error.c_str(), "gzip: the compressor cannot be used after an error");
        EXPECT_EQ(fresh->count, 0);
    }
}

TEST_F(GzipWriter, FinishedCompressorRefusesMore) {
    OwnedCompressor z(6);
    JanetBuffer *out = janet_buffer(0);
    ASSERT_TRUE(compressor_finish(&z.c, out));
    EXPECT_EQ(z.c.live, 0);
    EXPECT_FALSE(compressor_update(&z.c, view("x"), out));
    EXPECT_STREQ(z.c.error.c_str(), "gzip: the compressor is already finished");
    EXPECT_FALSE(compressor_finish(&z.c, out));
    EXPECT_STREQ(z.c.error.c_str(), "gzip: the compressor is already finished");
}

TEST_F(GzipWriter, InputInsideTheGrowingOutputBuffer) {
    // The input is the output buffer's own contents; appending moves them.
    for (int level : {0, 6}) {
        JanetBuffer *b = janet_buffer(0);
        janet_buffer_push_bytes(b, reinterpret_cast<const uint8_t *>(kData.data()),
                                static_cast<int32_t>(kData.size()));
        b->capacity = b->count; // no spare room: the first append reallocates
        OwnedCompressor z(level);
        ASSERT_TRUE(compressor_update(&z.c, bytes_of(b->data, b->count, b, b), b));
        ASSERT_TRUE(compressor_finish(&z.c, b));
        EXPECT_EQ(text(b).substr(0, kData.size()), kData);
        EXPECT_EQ(text(b, static_cast<int32_t>(kData.size())), compress_whole(kData, level));
    }
}

// --- reader ---------------------------------------------------------------------

TEST_F(GzipReader, EveryPieceSizeGivesTheSameOutput) {
    std::string a = kData.substr(0, 120000), b = sample(70000, 3);
    std::string stream = member_with(a, FTEXT | FEXTRA | FNAME | FCOMMENT | FHCRC) +
                         compress_whole(b, 0) + member_with("", FEXTRA, "") + compress_whole(b, 9);
    std::string want = a + b + b;
    std::vector<std::vector<size_t>> cuts = {{stream.size()}, {65536}, {10, 1, 7}};
    for (size_t n = 1; n <= 300; n++) {
        cuts.push_back({n});
    }
    for (const auto &sizes : cuts) {
        SCOPED_TRACE(sizes[0]);
        Read r = decompress_pieces(stream, sizes);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.out, want);
        EXPECT_EQ(r.members, 4);
    }
}

TEST_F(GzipReader, ReadsWhatZlibsOwnGzipWriterMakes) {
    z_stream s{};
    ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header head{};
    head.text = 1;
    head.time = 0x5F000000;
    head.os = 3;
    std::string name = "zlib.txt", comment = "made by zlib";
    head.name = reinterpret_cast<Bytef *>(name.data());
    head.comment = reinterpret_cast<Bytef *>(comment.data());
    head.hcrc = 1;
    ASSERT_EQ(deflateSetHeader(&s, &head), Z_OK);
    std::string gz(kData.size() + 1000, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(kData.data()));
    s.avail_in = static_cast<uInt>(kData.size());
    s.next_out = reinterpret_cast<Bytef *>(gz.data());
    s.avail_out = static_cast<uInt>(gz.size());
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    gz.resize(gz.size() - s.avail_out);
    deflateEnd(&s);
    Read r = decompress_pieces(gz, {gz.size()});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, kData);
}

TEST_F(GzipReader, CorruptStreamsFailAtTheSameByteInAnyPieces) {
    std::string good = compress_whole(kData.substr(0, 5000), 6);
    std::string hcrc = member_with("abc", FNAME | FHCRC);
    auto with = [](std::string s, size_t at, char byte) {
        s[at] = byte;
        return s;
    };
    size_t n = good.size();
    struct Case {
        const char *what;
        std::string stream;
        const char *error;
        long at; // offset of the byte at which the update fails; -1: finish fails
    };
    std::vector<Case> cases = {
        {"empty", "", "gzip: no data", -1},
        {"first byte", with(good, 0, 'x'), "gzip: not gzip data", 0},
        {"second byte", with(good, 1, 0x1f), "gzip: not gzip data", 1},
        {"method 0", with(good, 2, 0), "gzip: unknown compression method 0", 2},
        {"method 255", with(good, 2, '\xff'), "gzip: unknown compression method 255", 2},
        {"reserved flag", with(good, 3, 0x20), "gzip: reserved header flags are set", 3},
        // The second header CRC byte follows 10 header bytes and "name.txt\0".
        {"name changed, header CRC kept", with(hcrc, 12, 'X'), "gzip: header checksum mismatch",
         20},
        // Block type 3 does not exist.
        {"bad block type", with(good, 10, 0x07), "gzip: the compressed data is corrupt", 10},
        {"wrong CRC-32", with(good, n - 8, static_cast<char>(good[n - 8] ^ 1)),
         "gzip: CRC-32 mismatch, the data is corrupt", static_cast<long>(n - 1)},
        {"wrong ISIZE", with(good, n - 1, 1), "gzip: length mismatch, the data is corrupt",
         static_cast<long>(n - 1)},
        {"zero byte after the member", good + '\0', "gzip: trailing data after the last member",
         static_cast<long>(n)},
        {"0x1F 0x00 after the member", good + "\x1f" + '\0', "gzip: not gzip data",
         static_cast<long>(n + 1)},
        {"single 0x1F after the member", good + "\x1f", "gzip: the data is truncated", -1},
        {"cut in the header", good.substr(0, 5), "gzip: the data is truncated", -1},
        {"cut in the data", good.substr(0, n / 2), "gzip: the data is truncated", -1},
        {"cut in the trailer", good.substr(0, n - 3), "gzip: the data is truncated", -1},
    };
    for (const auto &c : cases) {
        for (size_t size :
             {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1 << 20}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", pieces of " << size);
            Read r = decompress_pieces(c.stream, {size});
            EXPECT_EQ(r.error, c.error);
            if (size == 1) {
                EXPECT_EQ(r.at, c.at);
            }
        }
    }
}

TEST_F(GzipReader, WholeOutputIsAppendedBeforeAChecksumError) {
    std::string good = compress_whole(kData, 6);
    good[good.size() - 6] ^= 0x40;
    Read r = decompress_pieces(good, {good.size()});
    EXPECT_EQ(r.error, "gzip: CRC-32 mismatch, the data is corrupt");
    EXPECT_EQ(r.out, kData);
}

TEST_F(GzipReader, InputAfterAnErrorIsRefusedWithinTheHeldArea) {
    std::string good = compress_whole("payload", 6);
    std::string hcrc = member_with("abc", FHCRC);
    hcrc[11] ^= 1; // the stored header CRC
    struct Case {
        const char *what;
        std::string stream;
        const char *error;
    } cases[] = {
        {"header", "\x1f\x8b\x07", "gzip: unknown compression method 7"},
        {"header CRC", hcrc.substr(0, 12), "gzip: header checksum mismatch"},
        {"trailer", good.substr(0, good.size() - 1) + "\x55",
         "gzip: length mismatch, the data is corrupt"},
        {"between members", good + "!", "gzip: trailing data after the last member"},
    };
    std::string more(300, '\x1f');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OwnedDecompressor z;
        JanetBuffer *out = janet_buffer(0);
        ASSERT_FALSE(decompressor_update(&z.d, view(c.stream), out));
        ASSERT_STREQ(z.d.error.c_str(), c.error);
        int32_t count = z.d.count, state = z.d.state;
        for (size_t i = 0; i < more.size(); i++) {
            ASSERT_FALSE(decompressor_update(&z.d, view(more, i, 1), out));
            ASSERT_STREQ(z.d.error.c_str(), c.error);
        }
        ASSERT_FALSE(decompressor_update(&z.d, view(more), out));
        EXPECT_EQ(z.d.count, count);
        EXPECT_EQ(z.d.state, state);
        // Data that failed never finishes as complete.
        EXPECT_FALSE(decompressor_finish(&z.d));
        EXPECT_STREQ(z.d.error.c_str(), c.error);
        EXPECT_FALSE(decompressor_update(&z.d, view(more), out));
        EXPECT_STREQ(z.d.error.c_str(), "gzip: the decompressor is already finished");
    }
}

TEST_F(GzipReader, FinishRules) {
    std::string good = compress_whole("payload", 6);
    OwnedDecompressor ok;
    JanetBuffer *out = janet_buffer(0);
    ASSERT_TRUE(decompressor_update(&ok.d, view(good), out));
    ASSERT_TRUE(decompressor_update(&ok.d, view(""), out)) << "an empty piece does nothing";
    ASSERT_TRUE(decompressor_finish(&ok.d));
    EXPECT_EQ(ok.d.live, 0) << "the inflater is released";
    EXPECT_FALSE(decompressor_finish(&ok.d));
    EXPECT_STREQ(ok.d.error.c_str(), "gzip: the decompressor is already finished");

    // Finishing inside a member ends the object all the same.
    OwnedDecompressor cut;
    ASSERT_TRUE(decompressor_update(&cut.d, view(good, 0, 12), out));
    EXPECT_FALSE(decompressor_finish(&cut.d));
    EXPECT_STREQ(cut.d.error.c_str(), "gzip: the data is truncated");
    EXPECT_FALSE(decompressor_update(&cut.d, view(good, 12), out));
    EXPECT_STREQ(cut.d.error.c_str(), "gzip: the decompressor is already finished");
}

TEST_F(GzipReader, OutputRoomDoesNotChangeTheOutput) {
    std::string gz = compress_whole(kData, 6) + compress_whole(kData, 0);
    for (int32_t room : {kMinRoom, kMinRoom - 1, 5 * kMinRoom}) {
        for (size_t size : {size_t{1000}, gz.size()}) {
            Read r = decompress_pieces(gz, {size}, room);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.out, kData + kData) << "room " << room << " pieces " << size;
        }
    }
}

TEST_F(GzipReader, FullOutputBufferFailsAndRefusesMore) {
    std::string gz = compress_whole(kData, 6);
    OwnedDecompressor z;
    BigBuffer full(kGrowLimit, 1000);
    ASSERT_FALSE(decompressor_update(&z.d, view(gz), full.buffer));
    EXPECT_STREQ(z.d.error.c_str(), "gzip: output too large for a buffer");
    EXPECT_EQ(full.buffer->count, kGrowLimit);
    JanetBuffer *fresh = janet_buffer(0);
    EXPECT_FALSE(decompressor_update(&z.d, view(gz), fresh));
    EXPECT_STREQ(z.d.error.c_str(), "gzip: output too large for a buffer");
    EXPECT_EQ(fresh->count, 0);
}

TEST_F(GzipReader, InputInsideTheGrowingOutputBuffer) {
    std::string gz = compress_whole(kData, 6);
    JanetBuffer *b = janet_buffer(0);
    janet_buffer_push_bytes(b, reinterpret_cast<const uint8_t *>(gz.data()),
                            static_cast<int32_t>(gz.size()));
    b->capacity = b->count;
    OwnedDecompressor z;
    ASSERT_TRUE(decompressor_update(&z.d, bytes_of(b->data, b->count, b, b), b));
    ASSERT_TRUE(decompressor_finish(&z.d));
    EXPECT_EQ(text(b), gz + kData);
}

} // namespace
