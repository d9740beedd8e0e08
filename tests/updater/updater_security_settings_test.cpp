// The update public key and base address decide what code the updater runs: only a
// build configured for development and tests lets the environment replace them.
#include <gtest/gtest.h>

#include "UpdateUtility.h"

TEST(UpdaterSecuritySettings, EnvironmentReplacesThemOnlyWhenTheBuildAllowsIt) {
    ASSERT_EQ(qEnvironmentVariable("BREVINDAL_UPDATE_BASE_URL_MAC"), "http://127.0.0.1:9/from-env/");
#if EXPECT_RUNTIME_OVERRIDES
    EXPECT_EQ(Vesk::UPDATE_PUBLIC_KEY, qEnvironmentVariable("BREVINDAL_UPDATE_PUBLIC_KEY"));
    EXPECT_EQ(Vesk::UPDATE_BASE_URL_MAC, "http://127.0.0.1:9/from-env/");
#else
    EXPECT_EQ(Vesk::UPDATE_PUBLIC_KEY, QStringLiteral(BUILT_IN_PUBLIC_KEY));
    EXPECT_EQ(Vesk::UPDATE_BASE_URL_MAC, QStringLiteral(BUILT_IN_BASE_URL_MAC));
#endif
}
