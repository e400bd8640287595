// The executable's native entry: start the runtime with the native modules, then
// run the program image that the build placed in read-only data.
#include "startup.h"

#include <cstddef>

extern "C" const unsigned char talvo_image[];
extern "C" const unsigned char talvo_image_end[];

int main(int argc, char **argv) {
    talvo::Runtime rt;
    talvo::start(rt);
    auto length = static_cast<std::size_t>(talvo_image_end - talvo_image);
    return talvo::run_image(rt, talvo_image, length, argc, argv);
}
