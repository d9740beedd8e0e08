// The metadata query against a scripted service.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"

using namespace nettest;

namespace {

const char* const CREDENTIAL =
    R"({"status_code":0,"msg":"{\"session_id\":\"fs-sid\",\"token\":\"fs-tok\"}"})";

// Each test runs an engine without a worker against a scripted server. /ask_auth always gets
// CREDENTIAL, and every other request gets whatever answer answer_with set last.
class FetchFileTest : public ::testing::Test {
protected:
    FetchFileTest()
        : server_([this](const RawRequest& r) {
              // Credential requests are answered first and never touch answer_, so changing the
              // answer does not affect the credential fetch.
              if (r.target == "/ask_auth") return RawResponse{200, CREDENTIAL};
              // The handler runs on the server's side while tests call answer_with, so answer_ is
              // only read and written under mutex_.
              std::lock_guard<std::mutex> lock(mutex_);
              return answer_;
          }) {}

    void SetUp() override {
        // The file service base is the server's root URL, so each query goes to its /fetch_meta
        // target, the only target meta_requests counts.
        write_config(config_.path(), "qa",
                     {server_.url("/ask_auth"), server_.url("/upload"), server_.url("")});
        ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), "qa"));
    }
    void TearDown() override { destroy_upload_sdk(); }

    void answer_with(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = {status, body};
    }
    std::vector<RawRequest> meta_requests() {
        std::vector<RawRequest> out;
        for (const RawRequest& r : server_.requests())
            if (r.target == "/fetch_meta") out.push_back(r);
        return out;
    }
    std::string info_log() const { return testsupport::read_file(data_.file("upload_info.log")); }
    std::string error_log() const { return testsupport::read_file(data_.file("upload_error.log")); }

    testsupport::TempDir data_, config_;
    std::mutex mutex_;
    RawResponse answer_{200, R"({"status_code":0,"filemetas":[]})"};
    // Declared after mutex_ and answer_, so both exist before the server that uses them is
    // constructed.
    ScriptedServer server_;
};

}  // namespace

// A key needs a business and at least one of user_id and order_id. Otherwise fetch_file returns -1
// and sends no request at all, not even for a credential.
TEST_F(FetchFileTest, IncompleteKeysSendNothing) {
    const FileKey keys[] = {
        {"", "u1", "o1", "k"},
        {"log", "", "", "k"},
        {"", "", "", ""},
    };
    for (const FileKey& key : keys) {
        std::vector<filemeta> out;
        EXPECT_EQ(fetch_file(key, out), -1) << key.business << "/" << key.user_id << "/" << key.order_id;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FetchFileTest, PostsTheKeyWithTheCredentialAndAppendsTheItems) {
    answer_with(200, R"({"status_code":0,"filemetas":[{"fileurl":"http://f/1","detail":"d1"},)"
                     R"({"fileurl":"http://f/2","detail":"d2"}]})");
    // The result vector is appended to and never cleared: 1 kept item plus 2 from each call gives
    // 5.
    std::vector<filemeta> out = {{"kept", "before"}};
    ASSERT_EQ(fetch_file({"log", "", "A1", "app.log"}, out), 0);
    // Empty user_id and order_id are posted as "0", but an empty file_key stays "".
    ASSERT_EQ(fetch_file({"log", "u9", "", ""}, out), 0);

    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].fileurl, "kept");
    EXPECT_EQ(out[1].fileurl, "http://f/1");
    EXPECT_EQ(out[1].detail, "d1");
    EXPECT_EQ(out[2].fileurl, "http://f/2");
    // out[4] is the second item of the second call, which got the same two-item answer.
    EXPECT_EQ(out[4].detail, "d2");

    auto requests = meta_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"business":"log","user_id":"0","order_id":"A1","file_key":"app.log",)"
                                R"("credit":{"session_id":"fs-sid","token":"fs-tok"}})");
    EXPECT_EQ(requests[1].body, R"({"business":"log","user_id":"u9","order_id":"0","file_key":"",)"
                                R"("credit":{"session_id":"fs-sid","token":"fs-tok"}})");

    // The logged body leaves the credential out.
    EXPECT_NE(
        info_log().find(
            R"(http request body: {"business":"log","user_id":"0","order_id":"A1","file_key":"app.log"}.)"),
        std::string::npos);
    // Neither the token nor the session id may appear anywhere in the info log.
    EXPECT_EQ(info_log().find("fs-tok"), std::string::npos);
    EXPECT_EQ(info_log().find("fs-sid"), std::string::npos);
}

// Only the body decides the result: HTTP 500 with a valid body still returns 0. Any body that is
// not an object with a numeric status_code of 0 and a filemetas array of objects with string
// fileurl and detail gives -4.
TEST_F(FetchFileTest, AnswersDecideByTheirStatusCode) {
    struct Case {
        int http_status;
        std::string body;
        int result;
        size_t items;
    };
    const Case cases[] = {
        {200, R"({"status_code":0,"filemetas":[]})", 0, 0},
        {500, R"({"status_code":0,"filemetas":[{"fileurl":"u","detail":"d"}]})", 0, 1},
        {200, R"({"status_code":3,"msg":"no such file"})", -4, 0},
        {200, R"({"status_code":3})", -4, 0},
        {200, "", -4, 0},
        {200, "<html>", -4, 0},
        {200, "[]", -4, 0},
        {200, R"({"filemetas":[]})", -4, 0},
        {200, R"({"status_code":"0","filemetas":[]})", -4, 0},
        {200, R"({"status_code":0})", -4, 0},
        {200, R"({"status_code":0,"filemetas":{}})", -4, 0},
        {200, R"({"status_code":0,"filemetas":[{"fileurl":"u","detail":"d"},{"fileurl":"u"}]})", -4, 0},
        {200, R"({"status_code":0,"filemetas":[{"fileurl":1,"detail":"d"}]})", -4, 0},
        {200, R"({"status_code":0,"filemetas":["u"]})", -4, 0},
    };
    for (const Case& c : cases) {
        answer_with(c.http_status, c.body);
        std::vector<filemeta> out = {{"a", "b"}};
        EXPECT_EQ(fetch_file({"log", "u", "o", "k"}, out), c.result) << c.body;
        EXPECT_EQ(out.size(), 1 + c.items) << c.body;
        EXPECT_EQ(out[0].fileurl, "a");
    }
    // A non-zero status_code is logged together with the service's msg.
    EXPECT_NE(error_log().find("query filemetas failed, status:3, msg:no such file\n"), std::string::npos);
}

TEST_F(FetchFileTest, CredentialAndTransferFailures) {
    const testsupport::DeadPort dead_port;
    const std::string dead = dead_port.base();
    std::vector<filemeta> out;

    // The file service cannot be reached.
    g_uploader.fileservice_url = dead;
    // An unreachable file service returns -3 and logs the full query URL.
    EXPECT_EQ(fetch_file({"log", "u", "o", "k"}, out), -3);
    EXPECT_NE(error_log().find("url=" + dead + "/fetch_meta\n"), std::string::npos);

    // No credential: nothing is posted.
    g_uploader.fileservice_url = server_.url("");
    {
        std::lock_guard<std::mutex> lock(g_uploader.caproxy_mutex);
        // The credential proxy is now dead too, so no credential can be fetched.
        g_uploader.caproxy_url = dead + "/ask_auth";
    }
    const size_t before = meta_requests().size();
    // With no credential the result is -2 and nothing is posted. secret_key_valid set to false
    // gives the same result.
    EXPECT_EQ(fetch_file({"log", "u", "o", "k"}, out), -2);
    g_uploader.secret_key_valid = false;
    EXPECT_EQ(fetch_file({"log", "u", "o", "k"}, out), -2);
    EXPECT_EQ(meta_requests().size(), before);
    EXPECT_TRUE(out.empty());
}
