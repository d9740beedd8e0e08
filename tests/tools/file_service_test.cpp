#include <gtest/gtest.h>
#include <httplib.h>

#include "FileService.h"

using testsupport::FileService;

TEST(FileServiceSmoke, StartsAndAnswers) {
    FileService service;
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    httplib::Client client("127.0.0.1", service.port());
    auto res = client.Get("/ask_auth");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
}
