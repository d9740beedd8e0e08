// The address fallback of every request kind, against our file service on the fixed
// fallback ports of 127.0.0.1, with configured hosts that cannot be resolved.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FileService.h"
#include "TestSupport.h"
#include "net_engine_support.h"

using namespace nettest;
using testsupport::FileService;
using testsupport::FileServiceOptions;

namespace {

struct EnvCase {
    const char* env;
    std::string top_level;      // fallback settings of upload.json
    std::string fallback_host;  // where the requests must end up
};

class FallbackTest : public ::testing::TestWithParam<EnvCase> {
protected:
    void TearDown() override { destroy_upload_sdk(); }

    TrackCapture track_;
    ProgressRecorder progress_;
    testsupport::TempDir data_, config_, files_;
};

// The fixed ports may briefly be held by another program's run: retry for a while.
std::unique_ptr<FileService> start_on_fallback_ports() {
    FileServiceOptions options;
    options.ports = {9501, 11001, 23620};
    for (int attempt = 0; attempt < 60; ++attempt) {
        auto service = std::make_unique<FileService>(options);
        if (service->start()) return service;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return nullptr;
}

}  // namespace

TEST_P(FallbackTest, EveryRequestKindReachesTheFallback) {
    const EnvCase& c = GetParam();
    auto service = start_on_fallback_ports();
    ASSERT_TRUE(service) << "the fallback ports stayed busy";
    write_config(config_.path(), c.env,
                 {"http://ca.brevindal.invalid/ask_auth", "http://up.brevindal.invalid/upload",
                  "http://fs.brevindal.invalid"},
                 true, c.top_level);
    ASSERT_TRUE(init_upload_sdk(data_.path(), config_.path(), nullptr, c.env));

    const std::string path = files_.file("fallback.log");
    ASSERT_TRUE(testsupport::write_file(path, pattern_bytes(300000)));
    std::map<std::string, std::string> headers = {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "fb1"}};
    // Metadata queries on this thread share the credential URL with the worker's upload.
    std::atomic<bool> uploaded{false};
    std::vector<int> query_results;
    std::thread querier([&] {
        for (int i = 0; i < 200 && !uploaded; ++i) {
            std::vector<filemeta> found;
            query_results.push_back(fetch_file({"log", "", "fb1", "fallback.log"}, found));
        }
    });
    ASSERT_EQ(upload_file(path.c_str(), headers), 0);
    const bool completed = progress_.wait_for(path, 100);
    uploaded = true;
    querier.join();
    ASSERT_TRUE(completed);
    ASSERT_FALSE(query_results.empty());
    for (int result : query_results) EXPECT_EQ(result, 0);

    auto stored = service->stored_files();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content(), pattern_bytes(300000));

    std::vector<filemeta> metas;
    EXPECT_EQ(fetch_file({"log", "", "fb1", "fallback.log"}, metas), 0);
    EXPECT_EQ(metas.size(), 1u);

    const std::map<std::string, int> port_of = {
        {"/ask_auth", 9501}, {"/try_upload", 11001}, {"/upload", 23620}, {"/fetch_meta", 11001}};
    std::map<std::string, int> seen;
    for (const auto& r : service->requests()) {
        ASSERT_TRUE(port_of.count(r.path)) << r.path;
        EXPECT_EQ(r.port, port_of.at(r.path)) << r.path;
        ++seen[r.path];
    }
    EXPECT_EQ(seen.size(), 4u);

    // Later credential requests go straight to the fallback.
    std::lock_guard<std::mutex> lock(g_uploader.caproxy_mutex);
    EXPECT_EQ(g_uploader.caproxy_url, "http://" + c.fallback_host + ":9501/ask_auth");
}

INSTANTIATE_TEST_SUITE_P(
    Environments, FallbackTest,
    ::testing::Values(
        // Environment 2: the fallback address; the host name would not resolve.
        EnvCase{"qa", "\"upload_back_host\":\"backhost.brevindal.invalid\",", "127.0.0.1"},
        // "pd": the fallback host name; the address would not resolve.
        EnvCase{"pd", "\"upload_back_host\":\"localhost\",\"upload_back_ip\":\"backip.brevindal.invalid\",",
                "localhost"}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.env); });
