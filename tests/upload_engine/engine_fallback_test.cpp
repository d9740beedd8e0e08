// The address fallback of every request kind, against our file service on the fixed
// fallback ports of 127.0.0.1, with configured hosts that cannot be resolved.
#include <gtest/gtest.h>
#include <sqlite3.h>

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

namespace {

struct HttpsCase {
    const char* name;
    const char* env;
    std::string top_level;
    // A session stored by an earlier run on the plain-http fallback address.
    bool stored_http_session;
};

void PrintTo(const HttpsCase& c, std::ostream* out) {
    *out << c.name;
}

class HttpsNoDowngradeTest : public ::testing::TestWithParam<HttpsCase> {
protected:
    void TearDown() override { destroy_upload_sdk(); }

    testsupport::TempDir data_, config_, files_;
};

bool store_session(const std::string& db_path, const std::string& file_path, const std::string& url) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE upload_resume SET session_id='s-old', token='t-old', url=? WHERE file_path=?;",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, file_path.c_str(), -1, SQLITE_TRANSIENT);
    const bool written = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return written;
}

}  // namespace

// A network that blocks name lookups must not turn an https configuration into plain http: the
// fallback table is plain http, so neither the credential request, nor try_upload, nor a chunk,
// nor the metadata query, nor a stored session's chunk reaches our service on the fallback ports.
TEST_P(HttpsNoDowngradeTest, NothingGoesOverPlainHttp) {
    const HttpsCase& c = GetParam();
    auto service = start_on_fallback_ports();
    ASSERT_TRUE(service) << "the fallback ports stayed busy";
    write_config(config_.path(), c.env,
                 {"https://nohost.invalid/ask_auth", "https://nohost.invalid/upload", "https://nohost.invalid"},
                 true, c.top_level);
    ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), c.env));
    const std::string path = files_.file("secret.log");
    ASSERT_TRUE(testsupport::write_file(path, pattern_bytes(600000)));
    resume_record* record = queue_record(path, {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "h1"}, {"X-Track-Step", "1"}});
    ASSERT_NE(record, nullptr);
    if (c.stored_http_session) {
        ASSERT_TRUE(store_session(data_.file("upload.db"), path, "http://127.0.0.1:23620/upload"));
        destroy_upload_sdk();
        ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), c.env));
        ASSERT_EQ(g_uploader.records.size(), 1u);
        record = &*g_uploader.records.begin();
        ASSERT_EQ(record->url, "http://127.0.0.1:23620/upload");
    }

    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(g_uploader.upload_file(record), -1);
    std::vector<filemeta> metas;
    EXPECT_EQ(fetch_file({"log", "", "h1", "secret.log"}, metas), -2);

    EXPECT_TRUE(service->requests().empty()) << service->requests().size() << " requests over plain http, first "
                                             << service->requests()[0].path;
    EXPECT_TRUE(service->stored_files().empty());
    {
        std::lock_guard<std::mutex> lock(g_uploader.caproxy_mutex);
        EXPECT_EQ(g_uploader.caproxy_url, "https://nohost.invalid/ask_auth");
    }
    // The stored plain-http session is gone: the next attempt starts through the https address.
    const StoredRow row = stored_row(data_.file("upload.db"), path);
    EXPECT_TRUE(row.exists);
    EXPECT_EQ(row.url, "");
    EXPECT_EQ(row.session_id, "");
}

INSTANTIATE_TEST_SUITE_P(
    Environments, HttpsNoDowngradeTest,
    ::testing::Values(HttpsCase{"qa", "qa", "\"upload_back_host\":\"127.0.0.1\",", false},
                      HttpsCase{"pd", "pd", "\"upload_back_host\":\"127.0.0.1\",", false},
                      HttpsCase{"qa_stored_session", "qa", "\"upload_back_host\":\"127.0.0.1\",", true}),
    [](const ::testing::TestParamInfo<HttpsCase>& info) { return std::string(info.param.name); });

// A stored session's address that leaves TLS is refused by the request itself, whatever path led
// there: the request is never performed.
TEST(HttpsGuard, RequestLeavingTlsIsNotPerformed) {
    auto service = start_on_fallback_ports();
    ASSERT_TRUE(service) << "the fallback ports stayed busy";
    g_uploader.uploader_url = "https://nohost.invalid/upload";
    g_uploader.fileservice_url = "https://nohost.invalid";
    std::string url = "http://127.0.0.1:23620/upload";
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    EXPECT_EQ(g_uploader.retry_dns_resolve(curl, url, 3), CURLE_UNSUPPORTED_PROTOCOL);
    std::string meta_url = "http://127.0.0.1:11001/fetch_meta";
    curl_easy_setopt(curl, CURLOPT_URL, meta_url.c_str());
    EXPECT_EQ(g_uploader.retry_dns_resolve(curl, meta_url, 4), CURLE_UNSUPPORTED_PROTOCOL);
    curl_easy_cleanup(curl);
    g_uploader.uploader_url.clear();
    g_uploader.fileservice_url.clear();
    EXPECT_TRUE(service->requests().empty());
}
