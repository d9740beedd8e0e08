// The engine's host is never held by a service that stalls: shutting the engine down, and
// handing it another file, end while the service still holds a request of the running upload
// open. The file of that upload stays queued and is uploaded after the next start.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "TestSupport.h"
#include "net_engine_support.h"
#include "net_holding_service.h"

using namespace nettest;

namespace {

const std::map<std::string, std::string> kHeaders = {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "o1"}};

struct stall_case {
    const char* name;
    std::function<bool(const RawRequest&)> hold;
    bool session_stored;  // the held request came after the session was stored
};

const stall_case kCases[] = {
    {"the credential request", [](const RawRequest& r) { return r.target == "/ask_auth"; }, false},
    {"try_upload", [](const RawRequest& r) { return r.target == "/try_upload"; }, false},
    {"a chunk after the probe",
     [](const RawRequest& r) {
         return r.target == "/upload" && r.header("X-Content-Range").find("bytes 0-") != 0;
     },
     true},
};

class ShutdownTest : public ::testing::Test {
protected:
    void TearDown() override { destroy_upload_sdk(); }

    // Points the engine at `service` and starts it on the data folder `data_dir`.
    bool start(HoldingService& service, const std::string& data_dir) {
        ScriptedServer& s = service.server();
        write_config(config_.path(), "qa", {s.url("/ask_auth"), s.url("/upload"), s.url("")});
        return init_upload_sdk(data_dir.c_str(), config_.path(), nullptr, "qa");
    }

    testsupport::TempDir config_;
};

}  // namespace

TEST_F(ShutdownTest, ShutdownEndsWhileTheServiceHoldsARequestOpenAndTheFileResumesLater) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir data, files;
        HoldingService service;
        ProgressRecorder progress;
        service.hold_once(c.hold);
        ASSERT_TRUE(start(service, data.path()));
        const std::string path = files.file("held.log");
        const std::string content = pattern_bytes(2000000, 3);
        ASSERT_TRUE(testsupport::write_file(path, content));
        auto headers = kHeaders;
        ASSERT_EQ(upload_file(path.c_str(), headers), 0);
        ASSERT_TRUE(service.wait_holding());

        const auto started = std::chrono::steady_clock::now();
        destroy_upload_sdk();
        const double latency_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The event, not a time: the service still holds the request the engine gave up.
        EXPECT_EQ(service.holding(), 1);
        std::printf("[ figure ] shutdown while %s is held open: %.3f s\n", c.name, latency_s);
        const StoredRow row = stored_row(data.file("upload.db"), path);
        EXPECT_TRUE(row.exists);
        EXPECT_EQ(!row.session_id.empty(), c.session_stored);
        EXPECT_TRUE(progress.of(path).empty() || progress.of(path).back() < 100);
        service.release();

        // The next start takes the file up again and completes it.
        ASSERT_TRUE(init_upload_sdk(data.path(), config_.path(), nullptr, "qa"));
        EXPECT_TRUE(progress.wait_for(path, 100));
        destroy_upload_sdk();
        const auto completed = service.completed();
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].content, content);
        EXPECT_FALSE(stored_row(data.file("upload.db"), path).exists);
    }
}

TEST_F(ShutdownTest, AnotherFileHandedInIsAnsweredWhileTheServiceHoldsARequestOpen) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir data, files;
        HoldingService service;
        service.hold_once(c.hold);
        ASSERT_TRUE(start(service, data.path()));
        const std::string first = files.file("first.log");
        const std::string second = files.file("second.log");
        ASSERT_TRUE(testsupport::write_file(first, pattern_bytes(2000000, 3)));
        ASSERT_TRUE(testsupport::write_file(second, pattern_bytes(5000, 4)));
        auto headers = kHeaders;
        ASSERT_EQ(upload_file(first.c_str(), headers), 0);
        ASSERT_TRUE(service.wait_holding());

        headers = kHeaders;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(upload_file(second.c_str(), headers), 0);
        const double answered_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(cancel_upload(second.c_str()), 0);
        // Both messages are carried out by the worker while its request is held open.
        g_uploader.wait_until_taken_in();
        // The event, not a time: both calls were answered while the request is still held.
        EXPECT_EQ(service.holding(), 1);
        std::printf("[ figure ] upload_file answered while %s is held open: %.3f s\n", c.name, answered_s);
        EXPECT_FALSE(stored_row(data.file("upload.db"), second).exists);
        EXPECT_TRUE(stored_row(data.file("upload.db"), first).exists);
        destroy_upload_sdk();
        service.release();
    }
}

TEST_F(ShutdownTest, ACancelOfTheFileBeingUploadedEndsItsAttemptWhileTheRequestIsHeld) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir data, files;
        HoldingService service;
        ProgressRecorder progress;
        service.hold_once(c.hold);
        ASSERT_TRUE(start(service, data.path()));
        const std::string path = files.file("cancelled.log");
        ASSERT_TRUE(testsupport::write_file(path, pattern_bytes(2000000, 6)));
        auto headers = kHeaders;
        ASSERT_EQ(upload_file(path.c_str(), headers), 0);
        ASSERT_TRUE(service.wait_holding());

        EXPECT_EQ(cancel_upload(path.c_str()), 0);
        g_uploader.wait_until_taken_in();
        EXPECT_EQ(service.holding(), 1);
        EXPECT_FALSE(stored_row(data.file("upload.db"), path).exists);
        destroy_upload_sdk();
        EXPECT_TRUE(g_uploader.records.empty());
        EXPECT_TRUE(progress.of(path).empty() || progress.of(path).back() < 100);
        service.release();
        EXPECT_TRUE(service.completed().empty());
    }
}

// A metadata query on another thread that the service holds open ends with the engine (the
// shutdown waits for it to leave), while the service still holds its request; a query asked
// after the shutdown sends nothing.
TEST_F(ShutdownTest, AMetadataQueryTheServiceHoldsOpenEndsWithTheEngine) {
    const struct {
        const char* name;
        const char* target;
        int result;
        const char* log;  // where the engine says the request was stopped, and how
        std::string stopped;
    } cases[] = {
        {"its credential request", "/ask_auth", -2, "upload_info.log", "credential request stopped"},
        {"the query itself", "/fetch_meta", -3, "upload_error.log", curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir data;
        HoldingService service(std::chrono::seconds(120));
        const std::string target = c.target;
        service.hold_once([target](const RawRequest& r) { return r.target == target; });
        ASSERT_TRUE(start(service, data.path()));
        auto query = std::async(std::launch::async, [] {
            std::vector<filemeta> out;
            return fetch_file({"log", "u1", "o1", "k"}, out);
        });
        ASSERT_TRUE(service.wait_holding());

        destroy_upload_sdk();
        // Bounded below the query's own 30 s time-out; the service still holds its request.
        ASSERT_EQ(query.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(query.get(), c.result);
        EXPECT_EQ(service.holding(), 1);
        // Ended by the shutdown, not by a time-out of its own.
        const std::string log = testsupport::read_file(data.file(c.log));
        EXPECT_NE(log.find(c.stopped), std::string::npos) << log;
        const size_t requests = service.server().requests().size();
        std::vector<filemeta> out;
        EXPECT_EQ(fetch_file({"log", "u1", "o1", "k"}, out), -3);
        EXPECT_EQ(service.server().requests().size(), requests);
        service.release();
    }
}
