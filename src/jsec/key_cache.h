// Keys parsed once: the keys that jsec has read from PEM text, kept by the exact
// bytes of the text, so that signing or verifying many times with one key reads
// it once. Each thread has its own cache. It holds at most kCapacity keys, a key
// unused for kIdleSeconds is dropped at the next look-up, and every key goes when
// its thread ends or the process exits; a dropped key's memory and the copy of
// its text are wiped. Only keys read without a password are kept, and only keys
// that read: an error is never remembered.
#pragma once

#include "jsec/material.h"

#include <openssl/evp.h>

#include <cstddef>

namespace talvo::jsec::key_cache {

inline constexpr std::size_t kCapacity = 16;
inline constexpr double kIdleSeconds = 300;
// Texts longer than this are read every time.
inline constexpr std::size_t kMaxText = 65536;

// The key read from exactly these bytes (a new reference), or null. `is_private`
// says whether it was a private key.
EVP_PKEY *find(Bytes text, bool *is_private);

// Remembers a key read from these bytes (taking a reference of its own),
// dropping the least recently used key when full.
void keep(Bytes text, EVP_PKEY *key, bool is_private);

// How many keys this thread's cache holds, and the clock it reads (seconds,
// steady by default): for tests of the bound.
std::size_t size();
using Clock = double (*)();
void set_clock(Clock clock);

} // namespace talvo::jsec::key_cache
