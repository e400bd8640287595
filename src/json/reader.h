// The JSON reader shared by json-omap/decode (objects become omaps) and
// spork/json's decode (objects become tables): one reader, the same texts
// accepted, the same messages at the same positions.
#pragma once

#include <janet.h>

// Checks the arguments (json-source &opt keywords nils), decodes, and returns the
// value or raises "decode error at position %d: %s".
Janet json_decode_call(int32_t argc, Janet *argv, bool ordered);

// Decodes bytes[0 .. len) (bytes[len] must be a zero byte). Returns nullptr and
// sets *out on success, else the message, with *pos the byte offset.
const char *json_decode_bytes(const uint8_t *bytes, size_t len, bool keywords, bool nils,
                              bool ordered, Janet *out, size_t *pos);
