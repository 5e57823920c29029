// The unit tests' entry point: core gets the platform's hooks first, as in
// the program itself, then GoogleTest runs.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    zel::platform::installCoreHooks();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
