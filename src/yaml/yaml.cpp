// The yaml module's Janet surface: argument rules and errors over the reader
// (reader.cpp) and the writer (writer.cpp).
#include "common/error.h"
#include "common/module.h"
#include "common/options.h"
#include "omap/omap.h"
#include "yaml/codec.h"

namespace {

Janet decode_call(int32_t argc, Janet *argv, bool all) {
    janet_arity(argc, 1, 4);
    JanetByteView src = janet_getbytes(argv, 0);
    talvo::yaml::DecodeOptions opts;
    opts.keywords = argc > 1 && janet_truthy(argv[1]);
    opts.nils = argc > 2 && janet_truthy(argv[2]);
    opts.ordered = argc > 3 && janet_truthy(argv[3]);
    talvo::ErrorText err;
    Janet result;
    int status =
        talvo::yaml::decode(src.bytes, static_cast<size_t>(src.len), opts, all, &result, err);
    if (status < 0)
        janet_panicv(result);
    if (status == 0)
        janet_panicf("yaml: %s", err.c_str());
    return result;
}

TALVO_FN(cfun_yaml_decode, "(yaml/decode src &opt keywords nils ordered)",
         "Returns a Janet value after parsing one YAML document. Mappings become tables and "
         "sequences become arrays. If keywords is truthy, string keys will be converted to "
         "keywords. Null becomes the keyword :null, as in spork/json; if nils is truthy it "
         "becomes nil instead, and a mapping entry whose value is null is then left out, because "
         "a table cannot hold nil. If ordered is truthy, mappings become ordered maps (see the "
         "omap module) that hold their keys in the order written, so that yaml/encode writes "
         "them back in that order; merged keys follow the mapping's own."
         "\n\n"
         "Plain scalars follow the YAML 1.2 Core schema: null (~, null, Null, NULL, or empty), "
         "true and false in three spellings (so yes, no, on and off stay strings), integers "
         "(decimal, 0o octal, 0x hex) and floats (1.5, 1e3, .inf, -.inf, .nan). Integers are "
         "Janet numbers, so those beyond 2^53 lose precision. Quoted and block scalars are "
         "always strings. The tags !!str, !!int, !!float, !!bool, !!null, !!map and !!seq are "
         "honoured; any other tag is an error."
         "\n\n"
         "Anchors and aliases work, and so does the << merge key, with a mapping or a sequence "
         "of mappings, where the mapping's own keys win and then earlier sources. Every alias is "
         "expanded into a copy, and an input whose aliases expand to more than 1,000,000 nodes "
         "in total is an error, as is nesting deeper than 512 levels. A duplicate key in a "
         "mapping is an error. A stream with more than one document is an error; use "
         "yaml/decode-all. An empty stream is null."
         "\n\n"
         "Errors carry libyaml's message with the line and column.") {
    return decode_call(argc, argv, false);
}

TALVO_FN(cfun_yaml_decode_all, "(yaml/decode-all src &opt keywords nils ordered)",
         "Returns an array with every document in the YAML stream src, each decoded as by "
         "yaml/decode, which also describes keywords, nils and ordered. Aliases are cut off at "
         "the same total of 1,000,000 expanded nodes for the whole stream. An empty stream "
         "gives an empty array.") {
    return decode_call(argc, argv, true);
}

// Keys of encode's opts; other keys are ignored.
constexpr const char *kEncodeKeys[] = {"indent"};

TALVO_FN(cfun_yaml_encode, "(yaml/encode x &opt opts)",
         "Encodes a Janet value as a YAML document (utf-8) and returns it in a new buffer. "
         "Tables and structs become block mappings with their keys sorted, so the same value "
         "always gives the same text. Ordered maps (see the omap module) become block mappings "
         "in their own order. Arrays and tuples become block sequences. Strings, buffers, "
         "keywords and symbols become strings, quoted when a reader would take them for "
         "something else (true, null, 1.5, ~, the empty string, and yes and no, which YAML 1.1 "
         "readers take for booleans) and as a literal block when they hold a newline. Numbers "
         "print without .0 when integral. Booleans print as true and false, and nil and :null "
         "as null. Any other value is an error."
         "\n\n"
         "opts is a table or struct. :indent sets the indentation, 2 to 9 spaces, 2 by default.") {
    janet_arity(argc, 1, 2);
    int indent = 2;
    Janet given[1];
    if (talvo::read_options(argc, argv, 1, "yaml", kEncodeKeys, given, talvo::OtherKeys::ignore) &&
        !janet_checktype(given[0], JANET_NIL)) {
        Janet n = given[0];
        if (!janet_checkint(n) || janet_unwrap_integer(n) < 2 || janet_unwrap_integer(n) > 9)
            janet_panic("yaml: :indent must be an integer from 2 to 9");
        indent = janet_unwrap_integer(n);
    }
    JanetBuffer *out = janet_buffer(256);
    talvo::ErrorText err;
    bool overflow = false;
    if (!talvo::yaml::encode(argv[0], indent, out, &overflow, err))
        janet_panicf("yaml: %s",
                     overflow ? "the output is too large for a Janet buffer" : err.c_str());
    return janet_wrap_buffer(out);
}

} // namespace

extern "C" void janet_module_entry_yaml(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("decode", cfun_yaml_decode),
        TALVO_REG("decode-all", cfun_yaml_decode_all),
        TALVO_REG("encode", cfun_yaml_encode),
        JANET_REG_END,
    };
    omap_get_type();
    janet_cfuns_ext(env, "yaml", regs);
}
