// The launcher's module numbering and its refusal of an image that is not a function.
#include "startup.h"

#include <gtest/gtest.h>

#include <string>

TEST(Launcher, ModuleNumbersFollowTheBytewiseOrderOfNames) {
    // Every compiled-in module gets a distinct number below the count, and the
    // numbers follow strcmp order of the names.
    for (std::size_t i = 0; i < talvo::kNativeModuleCount; i++) {
        for (std::size_t j = 0; j < talvo::kNativeModuleCount; j++) {
            int a = talvo::module_number(i), b = talvo::module_number(j);
            int c =
                std::string(talvo::kNativeModules[i].name).compare(talvo::kNativeModules[j].name);
            EXPECT_EQ(a < b, c < 0);
            EXPECT_EQ(a == b, i == j);
        }
        EXPECT_LT(talvo::module_number(i), static_cast<int>(talvo::kNativeModuleCount));
    }
}

TEST(Launcher, RefusesAnImageThatIsNotAFunction) {
    talvo::Runtime rt;
    talvo::start(rt);
    JanetBuffer *buf = janet_buffer(16);
    janet_marshal(buf, janet_wrap_integer(42), nullptr, 0);
    char arg0[] = "talvo";
    char *argv[] = {arg0, nullptr};
    testing::internal::CaptureStderr();
    int status = talvo::run_image(rt, buf->data, static_cast<std::size_t>(buf->count), 1, argv);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "invalid bytecode image - expected function, got 42\n");
}
