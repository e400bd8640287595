// The one way a unit test starts the Janet runtime: a core environment, with the
// native module under test registered when an entry is given, and calls into it
// that come back with an error instead of unwinding through the test. The
// runtime lives as long as the object.
#pragma once

#include <janet.h>

#include <gtest/gtest.h>

#include <string>

namespace talvo::testing {

class JanetEnv {
  public:
    explicit JanetEnv(void (*entry)(JanetTable *) = nullptr) {
        janet_init();
        // janet_init keeps the collector's lock count; a runtime that an earlier
        // test in this process left locked would stop every collection here.
        janet_gcunlock(0);
        // The module's functions go in under their bare names, as a module
        // table holds them.
        env_ = janet_table(0);
        env_->proto = janet_core_env(nullptr);
        janet_gcroot(janet_wrap_table(env_));
        if (entry != nullptr) {
            entry(env_);
        }
    }
    ~JanetEnv() { janet_deinit(); }
    JanetEnv(const JanetEnv &) = delete;
    JanetEnv &operator=(const JanetEnv &) = delete;

    // Evaluates Janet source in the environment; the value stays rooted until the
    // runtime ends.
    Janet eval(const std::string &source) {
        Janet out = janet_wrap_nil();
        int rc = janet_dostring(env_, source.c_str(), "test", &out);
        EXPECT_EQ(rc, 0) << source;
        janet_gcroot(out);
        return out;
    }

    // Calls a function value; false and the error text when it raises.
    bool call(Janet fn, int32_t argc, const Janet *argv, Janet *out) {
        JanetFiber *fiber = nullptr;
        JanetSignal sig = janet_pcall(janet_unwrap_function(fn), argc, argv, out, &fiber);
        return sig == JANET_SIGNAL_OK;
    }

    static std::string text(Janet v) {
        JanetByteView b;
        if (janet_bytes_view(v, &b.bytes, &b.len)) {
            return {reinterpret_cast<const char *>(b.bytes), static_cast<std::size_t>(b.len)};
        }
        return reinterpret_cast<const char *>(janet_to_string(v));
    }

  private:
    JanetTable *env_;
};

} // namespace talvo::testing
