// The zip format's records and little-endian fields, shared by the archive
// reader, writer and extraction.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace talvo::zip {

// The signatures are compared as rd32 reads them, low byte first, so 0x04034b50 stands in the
// archive as the bytes 50 4B 03 04.
inline constexpr uint32_t kLocalSig = 0x04034b50;
inline constexpr uint32_t kCentralSig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kLocator64Sig = 0x07064b50;
inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kEnd64Size = 56;
inline constexpr std::size_t kLocator64Size = 20;
// All ones in a 32-bit size or offset means that the real value is in a ZIP64 field. A value equal
// to it therefore needs ZIP64 too.
inline constexpr uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr uint16_t kMax16 = 0xFFFF;

// Built byte by byte, so p needs no alignment and the host's byte order does not matter.
inline uint16_t rd16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t rd32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t rd64(const uint8_t *p) {
    return uint64_t{rd32(p)} | (uint64_t{rd32(p + 4)} << 32);
}

inline void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Whether [at, at + len) lies inside [0, size).
inline bool fits(uint64_t at, uint64_t len, uint64_t size) {
    // Subtracting only after at <= size keeps huge values from wrapping, as at + len could.
    return at <= size && len <= size - at;
}

inline uint32_t crc_update(uint32_t crc, const uint8_t *p, std::size_t n) {
    // zlib restarts the CRC when given a null pointer, so an empty piece must not reach it.
    return n == 0 ? crc : static_cast<uint32_t>(crc32_z(crc, p, n));
}

} // namespace talvo::zip
