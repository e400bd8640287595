// The one way a native module declares and registers its Janet functions.
//
//   TALVO_FN(cfun_gzip_compress, "(gzip/compress bytes &opt level into)",
//            "Compress `bytes` ...") {
//       janet_arity(argc, 1, 3);
//       ...
//   }
//   ...
//   extern "C" void janet_module_entry_gzip(JanetTable *env) {
//       const JanetRegExt regs[] = {
//           TALVO_REG("compress", cfun_gzip_compress),
//           JANET_REG_END,
//       };
//       janet_cfuns_ext(env, "gzip", regs);
//   }
//
// The docstring is the usage line, an empty line and the text. The source file is
// recorded as "src/<module>/<file>" whatever path the compiler was given (the build
// maps the checkout's prefix away), and the line is that of the TALVO_FN.
#pragma once

#include <janet.h>

#define TALVO_FN(cname, usage, doc)                                                                \
    static Janet cname([[maybe_unused]] int32_t argc, [[maybe_unused]] Janet *argv);               \
    static constexpr int32_t cname##_line_ = __LINE__;                                             \
    static constexpr const char cname##_doc_[] = usage "\n\n" doc;                                 \
    static Janet cname([[maybe_unused]] int32_t argc, [[maybe_unused]] Janet *argv)

#define TALVO_REG(name, cname)                                                                     \
    { name, cname, cname##_doc_, __FILE__, cname##_line_ }

// A constant of a module, for janet_def_sm: TALVO_CONST(env, "NAME", value, "doc").
#define TALVO_CONST(env, name, value, doc) janet_def_sm(env, name, value, doc, __FILE__, __LINE__)
