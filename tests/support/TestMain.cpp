// GoogleTest main for tests without a Qt application object.
#include <gtest/gtest.h>

#include "TestSupport.h"

int main(int argc, char** argv) {
    const testsupport::PrivateHome home;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
