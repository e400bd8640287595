// Byte classes shared by the text readers (JSON, YAML), independent of the C locale.
#pragma once

#include <cstdint>

namespace talvo {

// The value of a hexadecimal digit, or -1 for any other byte.
inline int hex_digit_value(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace talvo
