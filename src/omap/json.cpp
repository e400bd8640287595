// The json-omap module: JSON decoding with every object as an ordered map, over
// the reader in src/json/.
#include "common/module.h"
#include "json/reader.h"

#include <janet.h>

namespace {

TALVO_FN(cfun_json_omap_decode, "(json-omap/decode json-source &opt keywords nils)",
         "Decodes JSON as spork/json does, except that every object becomes an ordered map "
         "(see the omap module) holding its keys in the order they are written. Not for "
         "calling directly: json/decode takes it as its ordered argument.") {
    return json_decode_call(argc, argv, true);
}

} // namespace

extern "C" void janet_module_entry_json_45_omap(JanetTable *env) {
    const JanetRegExt regs[] = {
        TALVO_REG("decode", cfun_json_omap_decode),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "json-omap", regs);
}
