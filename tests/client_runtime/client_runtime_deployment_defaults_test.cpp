// Without BREVINDAL_<NAME> variables the hosts are the ones the build was configured with.
#include <gtest/gtest.h>

#include "AvailableServerConfig.h"
#include "QtPrinters.h"
#include "ServerConfig.h"

namespace {

TEST(DeploymentDefaultsTest, BuildSettingsGiveTheHosts) {
    // A set variable would replace the build's host, so the test first requires it to be empty.
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("BREVINDAL_PD_SERVER_HOST"));
    EXPECT_EQ(
        Vesk::AvailableServerConfig::Get()->allAvailableCourseService(),
        (QStringList{"https://" DEFAULT_PD_SERVER_HOST ":9667/", "http://" DEFAULT_PD_SERVER_ADDRESS ":9668/",
                     "https://" DEFAULT_PD_SERVER_HOST ":9667/"}));
    Vesk::ServerConfig cfg;
    // The room service uses the same host name as the course service, over http on port 8600.
    EXPECT_EQ(cfg.GetRoomServiceHost(), QStringLiteral("http://" DEFAULT_PD_SERVER_HOST ":8600/"));
    // DEV switches the back-end host to the separate dev address on port 13667.
    cfg.SetEnv(Vesk::ServerConfig::DEV);
    EXPECT_EQ(cfg.GetBackEndServiceHost(), QStringLiteral("https://" DEFAULT_DEV_SERVER_ADDRESS ":13667/"));
}

}  // namespace
