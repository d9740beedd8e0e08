// Hostile answers at every place the engine reads one: a text nested 200,000 levels deep and
// an answer without end. Each must fail its call with the usual failure result while the
// process lives on and keeps at most a bounded part of the answer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "TestSupport.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"

using namespace nettest;

namespace {

// Opening brackets only, never closed. It is used as a whole answer and also inside the
// credential's msg string, so the nesting limit is hit both in the outer answer and in the text
// parsed from msg.
const std::string DEEP(200000, '[');
// The msg field carries a second JSON text as a string holding session_id and token; the deep
// credential cases put DEEP in that same place.
const std::string GOOD_CREDENTIAL = R"({"status_code":0,"msg":"{\"session_id\":\"s1\",\"token\":\"t1\"}"})";

// Builds an answer whose body or headers never end, depending on `kind`; the status stays 200
// unless given, and the chunk cases pass 201.
RawResponse endless(RawResponse::Endless kind, int status = 200) {
    RawResponse r;
    r.status = status;
    r.endless = kind;
    return r;
}

// A service that answers every request well unless the test replaced the answer for its path.
class HostileAnswerTest : public ::testing::Test {
protected:
    // A replaced answer for the request's target wins. Otherwise /ask_auth gets a good credential,
    // /try_upload gets status_code 1, /fetch_meta gets an empty list, and any other path gets
    // "complete".
    HostileAnswerTest()
        : server_([this](const RawRequest& r) {
              // replace() runs on the test thread while this handler answers requests, so both
              // take mutex_ before touching replaced_.
              std::lock_guard<std::mutex> lock(mutex_);
              auto it = replaced_.find(r.target);
              if (it != replaced_.end()) return it->second;
              if (r.target == "/ask_auth") return RawResponse{200, GOOD_CREDENTIAL};
              if (r.target == "/try_upload") return RawResponse{200, R"({"status_code":1,"msg":"go on"})"};
              if (r.target == "/fetch_meta") return RawResponse{200, R"({"status_code":0,"filemetas":[]})"};
              return RawResponse{200, R"({"status_code":0,"msg":"complete"})"};
          }) {}

    void SetUp() override {
        // The third address is the server's base URL, used for the metadata query.
        write_config(config_.path(), "qa",
                     {server_.url("/ask_auth"), server_.url("/upload"), server_.url("")});
        // With no worker thread, each test calls the engine directly and nothing else uploads the
        // queued record meanwhile.
        ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), "qa"));
    }
    void TearDown() override { destroy_upload_sdk(); }

    void replace(const std::string& path, RawResponse answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        replaced_[path] = std::move(answer);
    }

    // Collects the telemetry and failure codes the engine reports; each case compares the count
    // before and after its call.
    TrackCapture track_;
    testsupport::TempDir data_, config_, files_;
    std::mutex mutex_;
    std::map<std::string, RawResponse> replaced_;
    // Declared last, so it is built after mutex_ and replaced_ and destroyed before them: its
    // handler never sees them gone.
    ScriptedServer server_;
};

struct UploadCase {
    const char* name;
    const char* path;
    RawResponse answer;
    int track_code;    // telemetry code of the failure
    int failure_code;  // code of its failure mark
};

}  // namespace

TEST_F(HostileAnswerTest, UploadFailsOnEveryHostileAnswer) {
    // libcurl reports CURLE_WRITE_ERROR when the engine's write callback refuses more data, so
    // this code shows the engine cut the endless answer off itself.
    const int write_error = CURLE_WRITE_ERROR;
    const UploadCase cases[] = {
        {"deep ask_auth answer", "/ask_auth", {200, DEEP}, GetCaFailed, -3},
        {"deep credential text",
         "/ask_auth",
         {200, R"({"status_code":0,"msg":")" + DEEP + "\"}"},
         GetCaFailed,
         -3},
        {"deep try_upload answer", "/try_upload", {200, DEEP}, ServerRespFailed, -1},
        {"deep chunk answer", "/upload", {201, DEEP}, ServerRespFailed, -1},
        {"endless ask_auth answer", "/ask_auth", endless(RawResponse::Endless::body), GetCaFailed,
         write_error},
        {"endless try_upload answer", "/try_upload", endless(RawResponse::Endless::body), CurlPerformFailed,
         write_error},
        {"endless chunk answer", "/upload", endless(RawResponse::Endless::body, 201), CurlPerformFailed,
         write_error},
        {"endless try_upload headers", "/try_upload", endless(RawResponse::Endless::headers),
         CurlPerformFailed, write_error},
        {"endless chunk headers", "/upload", endless(RawResponse::Endless::headers, 201), CurlPerformFailed,
         write_error},
    };
    int index = 0;
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Clears the previous case's hostile answer so only this case's path is replaced.
            replaced_.clear();
        }
        replace(c.path, c.answer);
        // Each case gets its own file name, e.g. hostile0.log, hostile1.log, so one case's queued
        // record never stands for the next.
        const std::string path = files_.file("hostile" + std::to_string(index++) + ".log");
        ASSERT_TRUE(testsupport::write_file(path, pattern_bytes(1000)));
        resume_record* record =
            queue_record(path, {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A7"}, {"X-Track-Step", "12"}});
        ASSERT_NE(record, nullptr);
        // Taken before the call so exactly one new telemetry code can be required of this failed
        // upload.
        const size_t seen = track_.codes().size();

        EXPECT_EQ(g_uploader.upload_file(record), -1);

        const std::vector<int> codes = track_.codes();
        ASSERT_EQ(codes.size(), seen + 1);
        EXPECT_EQ(codes.back(), c.track_code);
        EXPECT_EQ(track_.failure_codes().back(), c.failure_code);
        // The record stays queued for the next attempt.
        EXPECT_TRUE(stored_row(data_.file("upload.db"), path).exists);
        // Drops the still-queued record so the next case starts with only its own file.
        g_uploader.carry_out_cancel(path.c_str());
    }
    // The engine stopped reading each endless answer long before the server's own limit.
    EXPECT_LT(server_.endless_bytes(), size_t(64) * 1024 * 1024);
}

TEST_F(HostileAnswerTest, MetadataQueryFailsOnEveryHostileAnswer) {
    struct Case {
        const char* name;
        const char* path;
        RawResponse answer;
        int result;
    };
    const Case cases[] = {
        {"deep ask_auth answer", "/ask_auth", {200, DEEP}, -2},
        {"deep credential text", "/ask_auth", {200, R"({"status_code":0,"msg":")" + DEEP + "\"}"}, -2},
        {"deep fetch_meta answer", "/fetch_meta", {200, DEEP}, -4},
        {"deep filemetas", "/fetch_meta", {200, R"({"status_code":0,"filemetas":)" + DEEP}, -4},
        {"endless ask_auth answer", "/ask_auth", endless(RawResponse::Endless::body), -2},
        {"endless fetch_meta answer", "/fetch_meta", endless(RawResponse::Endless::body), -3},
        {"endless fetch_meta headers", "/fetch_meta", endless(RawResponse::Endless::headers), -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            replaced_.clear();
        }
        replace(c.path, c.answer);
        // Starts with one entry; every hostile answer must fail without adding to or clearing it,
        // so the size stays 1.
        std::vector<filemeta> out{{"kept", "before"}};
        // Credential failures give -2, an unreadable fetch_meta answer -4, and an endless
        // fetch_meta answer -3.
        EXPECT_EQ(fetch_file({"log", "", "A1", "k"}, out), c.result);
        EXPECT_EQ(out.size(), 1u);
    }
    EXPECT_LT(server_.endless_bytes(), size_t(64) * 1024 * 1024);
}

// The answer texts the service really sends still pass the bounded parser.
TEST_F(HostileAnswerTest, NestedButBoundedAnswerIsRead) {
    // The extra field nests 1 object plus 60 arrays inside the outer object, 62 levels in all, far
    // below DEEP. The engine must still read it and return the one filemeta after it.
    std::string nested = "{\"a\":";
    for (int i = 0; i < 60; ++i) nested += "[";
    for (int i = 0; i < 60; ++i) nested += "]";
    nested += "}";
    replace("/fetch_meta", {200, R"({"status_code":0,"extra":)" + nested +
                                     R"(,"filemetas":[{"fileurl":"u","detail":"d"}]})"});
    std::vector<filemeta> out;
    EXPECT_EQ(fetch_file({"log", "", "A1", "k"}, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].fileurl, "u");
}
