// The error text of one call, and "release, then raise".
//
// Janet errors leave by longjmp, so a function that holds library resources must
// not raise while it holds them. Helpers that do the work take an ErrorText, fill
// it on failure and return false; the Janet-facing function releases what it holds
// and only then calls raise(). ErrorText has no destructor, so it may live in a
// frame that a panic crosses.
#pragma once

#include <janet.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace talvo {

class ErrorText {
  public:
    static constexpr std::size_t kSize = 512;

    // Sets the text, printf-style (C formats, not Janet's), and returns false so
    // that a helper can end with `return err.set(...)`.
    [[gnu::format(printf, 2, 3)]] bool set(const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text_, kSize, format, ap);
        va_end(ap);
        set_ = true;
        return false;
    }

    // Sets the text to a prefix and then the given bytes (which need not end in 0).
    bool set_bytes(const char *prefix, const char *bytes, std::size_t length) {
        std::size_t p = std::strlen(prefix);
        if (p >= kSize)
            p = kSize - 1;
        std::memcpy(text_, prefix, p);
        std::size_t n = length < kSize - 1 - p ? length : kSize - 1 - p;
        std::memcpy(text_ + p, bytes, n);
        text_[p + n] = '\0';
        set_ = true;
        return false;
    }

    bool is_set() const { return set_; }
    const char *c_str() const { return text_; }

  private:
    char text_[kSize] = {0};
    bool set_ = false;
};

// Raises the text as a Janet error. Call only once nothing is left to release.
[[noreturn]] inline void raise(const ErrorText &err) {
    janet_panic(err.c_str());
}

// The thin binding over a helper `bool f(args..., Janet *out, ErrorText &err)`:
// returns what the helper put in out, or raises its text. The helper has released
// everything by the time it returns, so raising here leaves nothing behind.
template <class F, class... Args> Janet result_or_raise(F &&f, Args &&...args) {
    ErrorText err;
    Janet out;
    if (!f(static_cast<Args &&>(args)..., &out, err))
        raise(err);
    return out;
}

} // namespace talvo
