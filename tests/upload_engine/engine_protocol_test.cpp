// The chunked upload of one record, driven directly against a scripted service so
// that every request, header line and answer is under the test's control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>

#include "TestSupport.h"
#include "md5.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"

using namespace nettest;

namespace {

// The credentials the fake credential endpoint hands out; later tests look for them in request
// headers, stored rows and logs.
const char* const SESSION = "sess-5e1f0a";
const char* const TOKEN = "tok-9b8c7d";

// An honest file service that keeps the contiguous bytes it got; `fault` may replace any answer.
class FakeService {
public:
    using Fault = std::function<std::optional<RawResponse>(const RawRequest&, int upload_index)>;

    // Builds a service for a file of `total` bytes; the server calls answer for each request, and
    // every access to the state below takes mutex_ because the test thread reads and changes that
    // state too.
    explicit FakeService(size_t total)
        : total_(total), server_([this](const RawRequest& r) { return answer(r); }) {}

    ScriptedServer& server() { return server_; }
    // Returns a copy taken under the lock, so a test can compare it while the server may still be
    // appending.
    std::string held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    // Replaces the bytes the service counts as already received, so a test can act as if an
    // earlier session left data behind, or start a case from nothing.
    void set_held(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = bytes;
    }
    // Installs the hook that may replace the answer to each /upload request; passing nullptr
    // brings back the plain behaviour.
    void set_fault(Fault fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = std::move(fault);
    }
    // Sets the reply to every /try_upload request; the default has status_code 1, which lets
    // chunks follow.
    void set_try_answer(RawResponse answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        try_answer_ = std::move(answer);
    }
    // Keeps only requests whose target matches exactly, in the order the server recorded them.
    std::vector<RawRequest> requests_to(const std::string& path) {
        std::vector<RawRequest> out;
        for (const RawRequest& r : server_.requests())
            if (r.target == path) out.push_back(r);
        return out;
    }
    // The X-Content-Range header of each chunk request in order, which is what the chunk-size
    // checks compare.
    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (const RawRequest& r : requests_to("/upload")) out.push_back(r.header("X-Content-Range"));
        return out;
    }

private:
    // Routes by target: fixed answers for the credential, try-upload and metadata endpoints, 404
    // for any other path except /upload, which gets the chunk logic below.
    RawResponse answer(const RawRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.target == "/ask_auth")
            return {200, std::string(R"({"status_code":0,"msg":"{\"session_id\":\")") + SESSION +
                             R"(\",\"token\":\")" + TOKEN + R"(\"}"})"};
        if (r.target == "/try_upload") return try_answer_;
        if (r.target == "/fetch_meta")
            return {200,
                    R"({"status_code":0,"msg":"","filemetas":[{"fileurl":"http://files.brevindal.example/)"
                    R"(secret.log","detail":"log"}]})"};
        if (r.target != "/upload") return {404, "{}"};
        // The index counts every /upload request over the service's life, including answers the
        // hook replaces; set_held does not reset it.
        const int index = uploads_++;
        // The hook runs before any bytes are appended, so a replaced answer leaves held_ unchanged
        // even when it claims the data arrived.
        if (fault_) {
            if (auto replaced = fault_(r, index)) return *replaced;
        }
        // Fields that sscanf cannot fill keep their 0.
        unsigned first = 0, last = 0, total = 0;
        std::sscanf(r.header("X-Content-Range").c_str(), "bytes %u-%u/%u", &first, &last, &total);
        // Only a chunk that starts exactly at the end of the held bytes is appended; a repeated or
        // skipped range is dropped. Example: with 1024 bytes held, a chunk at 1024 is kept and a
        // resent 0-1023 is not.
        if (first == held_.size()) held_ += r.body;
        // Completion is judged against total_, not against the total in the request header.
        if (held_.size() >= total_) return {200, R"({"status_code":0,"msg":"complete"})"};
        // Otherwise a 201 with the held range, e.g. "0-263167/1000000" once the first two chunks
        // of a one-million-byte file have arrived.
        return {201, "0-" + std::to_string(held_.size() - 1) + "/" + std::to_string(total_)};
    }

    size_t total_;
    std::mutex mutex_;
    std::string held_;
    // Incremented under mutex_ once per /upload request.
    int uploads_ = 0;
    Fault fault_;
    RawResponse try_answer_{200, R"({"status_code":1,"msg":"go on"})"};
    // Declared last, so it is built after and destroyed before the members its handler reads.
    ScriptedServer server_;
};

class ProtocolTest : public ::testing::Test {
protected:
    // Shuts the engine down and clears the progress callback, whose context pointer is this
    // fixture and must not be used once the test ends.
    void TearDown() override {
        destroy_upload_sdk();
        register_progress(nullptr, nullptr);
    }

    // Points the config at the scripted server's endpoints and starts the engine without its
    // worker, so each test calls upload_file itself; every progress percentage is appended to
    // progress_.
    void start(FakeService& service) {
        ScriptedServer& s = service.server();
        write_config(config_.path(), "qa", {s.url("/ask_auth"), s.url("/upload"), s.url("")});
        ASSERT_TRUE(start_engine_without_worker(data_.path(), config_.path(), "qa"));
        register_progress([](const char*, int percent,
                             void* self) { static_cast<ProtocolTest*>(self)->progress_.push_back(percent); },
                          this);
    }

    // A queued file of `size` bytes with the usual log headers.
    resume_record* queue(const std::string& name, size_t size,
                         std::map<std::string, std::string> headers = {
                             {"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A7"}, {"X-Track-Step", "12"}}) {
        // Remembers the path and content of the file queued last; row(), held() comparisons and
        // log checks refer to it.
        path_ = files_.file(name);
        content_ = pattern_bytes(size);
        EXPECT_TRUE(testsupport::write_file(path_, content_));
        return queue_record(path_, std::move(headers));
    }

    // Reads the resume row stored in upload.db for the last queued path.
    StoredRow row() { return stored_row(data_.file("upload.db"), path_); }
    std::string info_log() const { return testsupport::read_file(data_.file("upload_info.log")); }
    std::string error_log() const { return testsupport::read_file(data_.file("upload_error.log")); }

    TrackCapture track_;
    testsupport::TempDir data_, config_, files_;
    std::string path_, content_;
    std::vector<int> progress_;
};

// The header lines the engine itself chose (libcurl adds Host, Accept and Content-Length).
std::vector<std::string> own_lines(const RawRequest& r) {
    // Drops the lines libcurl adds so the fixed indices used below point only at the engine's own
    // lines; rfind at position 0 tests for a prefix.
    std::vector<std::string> out;
    for (const std::string& line : r.header_lines) {
        if (line.rfind("Host:", 0) == 0 || line.rfind("Accept:", 0) == 0 ||
            line.rfind("Content-Length:", 0) == 0)
            continue;
        out.push_back(line);
    }
    return out;
}

}  // namespace

// Each case gives the expected return, 0 on success or a negative code that depends on how the
// text is malformed; outputs are compared only for successes.
TEST(ContentRange, ParsesAndRejects) {
    struct Case {
        std::string text;
        int result;
        unsigned first, last, total;
    };
    // "7-x/12" is expected to succeed with last 0, while a missing slash, a missing dash, an empty
    // text, an empty total and a zero or non-numeric total each get their own code.
    const Case cases[] = {
        {"0-1023/1000000", 0, 0, 1023, 1000000},
        {"1024-263167/1000000", 0, 1024, 263167, 1000000},
        {"7-x/12", 0, 7, 0, 12},
        {"0-1023", -2, 0, 0, 0},
        {"01023/5", -1, 0, 0, 0},
        {"", -1, 0, 0, 0},
        {"0-1023/", -3, 0, 0, 0},
        {"0/5-7", -2, 0, 0, 0},
        {"0-1023/0", -4, 0, 0, 0},
        {"0-1023/abc", -4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // 99 marks the outputs as untouched; failing cases are not required to write them.
        unsigned first = 99, last = 99, total = 99;
        EXPECT_EQ(g_uploader.get_content_range(c.text, first, last, total), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(first, c.first) << c.text;
            EXPECT_EQ(last, c.last) << c.text;
            EXPECT_EQ(total, c.total) << c.text;
        }
    }
}

TEST_F(ProtocolTest, SmallFileGoesInOneRequestWithTheHeaderLinesInOrder) {
    FakeService service(1000);
    start(service);
    // Members are passed out of key order and with an empty value, to show they come out sorted
    // and that the missing defaults are appended after them.
    resume_record* record =
        queue("small.log", 1000,
              {{"X-Track-Step", "12"}, {"X-Key-Order-Id", "A7"}, {"X-Tolvy-Room", "r1"}, {"X-Tolvy-V1", ""}});
    ASSERT_NE(record, nullptr);
    const std::string md5 = record->md5;

    // A 1000-byte file fits inside the first 1024-byte probe, so the whole body goes in one POST
    // and the service answers 200 at once.
    EXPECT_EQ(g_uploader.upload_file(record), 0);
    ASSERT_EQ(service.requests_to("/ask_auth").size(), 1u);
    ASSERT_EQ(service.requests_to("/try_upload").size(), 1u);
    auto uploads = service.requests_to("/upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "POST");
    EXPECT_EQ(uploads[0].body, content_);
    EXPECT_EQ(service.held(), content_);
    // The resume row is removed after a completed upload.
    EXPECT_FALSE(row().exists);

    const std::vector<std::string> lines = own_lines(uploads[0]);
    // Sixteen lines: eight fixed ones, the four members given, and four defaults for the members
    // left out.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], std::string("Session-Id: ") + SESSION);
    EXPECT_EQ(lines[1], std::string("X-Token: ") + TOKEN);
    EXPECT_EQ(lines[2], "Content-Disposition: attachment; filename=\"small.log\"");
    // Only the prefix is checked, because the timestamp differs on each run.
    EXPECT_EQ(lines[3].rfind("X-Client-Ts: ", 0), 0u);
    // The header is the md5 of the file's md5 followed by its name, not the md5 of the file alone.
    EXPECT_EQ(lines[4], "X-File-Md5: " + MD5::md5(md5 + "small.log"));
    EXPECT_EQ(lines[5], "X-Sdk-Version: 1_3_0");
    EXPECT_EQ(lines[6], "X-Content-Range: bytes 0-999/1000");
    EXPECT_EQ(lines[7], "Content-Type: application/octet-stream");
    // Stored members in key order, then the defaults that were missing.
    EXPECT_EQ(lines[8], "X-Key-Order-Id: A7");
    EXPECT_EQ(lines[9], "X-Tolvy-Room: r1");
    EXPECT_EQ(lines[10], "X-Tolvy-V1:");  // an empty value is still sent
    EXPECT_EQ(lines[11], "X-Track-Step: 12");
    EXPECT_EQ(lines[12], "X-Key-Biz: default");
    EXPECT_EQ(lines[13], "X-Key-Uid: 0");
    EXPECT_EQ(lines[14], "X-Key-Filekey: small.log");
    EXPECT_EQ(lines[15], "X-Key-Telephone: 0");
    // The try_upload request carries the same lines.
    EXPECT_EQ(own_lines(service.requests_to("/try_upload")[0])[6], "X-Content-Range: bytes 0-999/1000");
    EXPECT_EQ(service.requests_to("/try_upload")[0].method, "GET");

    // One track code 0 for the finished upload, reported with ratio 100.
    EXPECT_EQ(track_.codes(), (std::vector<int>{0}));
    EXPECT_NE(track_.texts()[0].find("\"ratio\":100"), std::string::npos);
    EXPECT_NE(track_.texts()[0].find("\"file_name\":\"default_0_A7_small.log\""), std::string::npos);
    EXPECT_NE(info_log().find("upload file succeed for " + path_), std::string::npos);
}

TEST_F(ProtocolTest, LargeFileFollowsTheProbeThenFullChunks) {
    FakeService service(1000000);
    start(service);
    resume_record* record = queue("big.log", 1000000);
    ASSERT_NE(record, nullptr);
    // Ticks are set to values other than 20 to show that a completed upload sets both to 20.
    record->retry_ticks = 640;
    record->wait_ticks = 0;

    EXPECT_EQ(g_uploader.upload_file(record), 0);
    // A 1024-byte probe first, then chunks of 262144 bytes: 1024+262144-1 = 263167; the last chunk
    // carries the remaining 212544 bytes up to 999999.
    EXPECT_EQ(service.ranges(), (std::vector<std::string>{
                                    "bytes 0-1023/1000000",
                                    "bytes 1024-263167/1000000",
                                    "bytes 263168-525311/1000000",
                                    "bytes 525312-787455/1000000",
                                    "bytes 787456-999999/1000000",
                                }));
    EXPECT_EQ(service.held(), content_);
    EXPECT_EQ(service.requests_to("/try_upload").size(), 1u);
    // Each 201 reports acknowledged bytes over the size, truncated: 1024 gives 0, 263168 gives 26,
    // 525312 gives 52 and 787456 gives 78; the final 200 adds no report here.
    EXPECT_EQ(progress_, (std::vector<int>{0, 26, 52, 78}));
    EXPECT_EQ(track_.codes(), (std::vector<int>{201, 201, 201, 201, 0}));
    EXPECT_EQ(record->retry_ticks, 20);
    EXPECT_EQ(record->wait_ticks, 20);
    EXPECT_FALSE(row().exists);
    // One "partly succ." info line for each of the four 201 answers.
    EXPECT_EQ(lines_with(data_.file("upload_info.log"), "upload partly succ.").size(), 4u);
}

TEST_F(ProtocolTest, ResumedSessionProbesTheStoredUrlAndTakesTheServiceOffset) {
    FakeService service(1000000);
    start(service);
    resume_record* record = queue("resumed.log", 1000000);
    ASSERT_NE(record, nullptr);
    // A record that already carries session, token and chunk URL skips the credential and
    // try-upload requests.
    record->session_id = SESSION;
    record->token = TOKEN;
    record->url = service.server().url("/upload");
    // The service already holds the first 524288 bytes, as if an earlier session had sent them.
    service.set_held(content_.substr(0, 524288));
    service.set_fault([](const RawRequest&, int index) -> std::optional<RawResponse> {
        // The probe's answer claims 0-524287 without the probe being stored, so the engine must go
        // on from 524288: 524288+262144-1 = 786431.
        if (index == 0) return RawResponse{201, "0-524287/1000000"};
        return std::nullopt;
    });

    EXPECT_EQ(g_uploader.upload_file(record), 0);
    EXPECT_TRUE(service.requests_to("/ask_auth").empty());
    EXPECT_TRUE(service.requests_to("/try_upload").empty());
    const auto ranges = service.ranges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "bytes 0-1023/1000000");
    EXPECT_EQ(ranges[1], "bytes 524288-786431/1000000");
    EXPECT_EQ(service.held(), content_);
}

TEST_F(ProtocolTest, WholeFileHeldWithout200SendsOneEmptyChunk) {
    FakeService service(1000000);
    start(service);
    resume_record* record = queue("held.log", 1000000);
    service.set_fault([](const RawRequest&, int index) -> std::optional<RawResponse> {
        // The text after the total is expected to be tolerated; the range covers all 1000000 bytes
        // even though the status is 201.
        if (index == 0) return RawResponse{201, "0-999999/1000000,held"};
        return RawResponse{200, "{}"};
    });
    EXPECT_EQ(g_uploader.upload_file(record), 0);
    const auto uploads = service.requests_to("/upload");
    ASSERT_EQ(uploads.size(), 2u);
    // The follow-up starts one past the last byte, so first exceeds last and the body is empty.
    EXPECT_EQ(uploads[1].header("X-Content-Range"), "bytes 1000000-999999/1000000");
    EXPECT_TRUE(uploads[1].body.empty());
    // 100 means complete: the worker reports it after the 200, never a 201.
    EXPECT_EQ(progress_, (std::vector<int>{99}));
}

// A host that deletes the file at completion (100, or the completion it is to confirm, which this
// service's "complete" answer is), as the log uploader does with crash reports once confirmed.
struct deleting_host {
    std::mutex m;
    std::vector<int> reports;
    static void callback(const char* path, int percent, void* self) {
        auto* host = static_cast<deleting_host*>(self);
        // Deletes the file on 100 or on the unconfirmed completion, then records the percentage
        // under the lock, since the test thread reads reports while callbacks arrive.
        if (percent == 100 || percent == UPLOAD_PROGRESS_UNCONFIRMED) std::remove(path);
        std::lock_guard<std::mutex> lock(host->m);
        host->reports.push_back(percent);
    }
    // Returns a copy taken under the lock.
    std::vector<int> seen() {
        std::lock_guard<std::mutex> lock(m);
        return reports;
    }
};

TEST_F(ProtocolTest, FinalChunkFailingAfterTheWholeFileIsHeldLosesNothing) {
    FakeService service(1000);
    ScriptedServer& s = service.server();
    // The config is written by hand instead of through start, because this test runs the full
    // engine with its worker via init_upload_sdk.
    write_config(config_.path(), "qa", {s.url("/ask_auth"), s.url("/upload"), s.url("")});
    // Worker and protocol together: the whole file is held yet not complete (201), the empty
    // final chunk fails (500), and the retry from a fresh session completes (200).
    service.set_fault([](const RawRequest&, int index) -> std::optional<RawResponse> {
        // The first answer claims all 1000 bytes while the service stores nothing, so held_ stays
        // empty; the 500 on the empty final chunk then leads to a fresh session that resends
        // 0-999, which the plain path stores and answers with 200.
        if (index == 0) return RawResponse{201, "0-999/1000"};
        if (index == 1) return RawResponse{500, "{}"};
        return std::nullopt;
    });
    deleting_host host;
    register_progress(&deleting_host::callback, &host);
    ASSERT_TRUE(init_upload_sdk(data_.path(), config_.path(), nullptr, "qa"));
    path_ = files_.file("crash.dmp");
    const std::string path = path_;
    const std::string content = pattern_bytes(1000);
    ASSERT_TRUE(testsupport::write_file(path, content));
    std::map<std::string, std::string> headers{{"X-Key-Biz", "crash"}, {"X-Key-Uid", "9"}};
    ASSERT_EQ(upload_file(path.c_str(), headers), 0);

    // Waits up to 30 seconds for the last report to be the unconfirmed completion.
    EXPECT_TRUE(wait_until([&] { return !host.seen().empty() && host.seen().back() == UPLOAD_PROGRESS_UNCONFIRMED; },
                           std::chrono::seconds(30)));
    destroy_upload_sdk();
    EXPECT_EQ(service.held(), content);
    const auto reports = host.seen();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), UPLOAD_PROGRESS_UNCONFIRMED), 1);
    // 99 comes from the 201 for the whole file, followed by one unconfirmed completion after the
    // retry's 200; 100 is never reported.
    EXPECT_EQ(reports, (std::vector<int>{99, UPLOAD_PROGRESS_UNCONFIRMED}));
    EXPECT_FALSE(testsupport::file_exists(path));
    EXPECT_FALSE(row().exists);
    const auto ranges = service.ranges();
    ASSERT_EQ(ranges.size(), 3u);
    // The second request is the empty final chunk and the third the full resend from offset 0.
    EXPECT_EQ(ranges[1], "bytes 1000-999/1000");
    EXPECT_EQ(ranges[2], "bytes 0-999/1000");
}

TEST_F(ProtocolTest, UnusableContentRangesFailAndKeepTheSession) {
    struct Case {
        std::string body;
        std::string detail_part;
    };
    // "0-1000000" ends one byte past the last index 999999; 4294967295 is far past the end too,
    // and three texts cannot be read as a range at all.
    const Case cases[] = {
        {"0-1023/999999", "ret_size=999999, file_size=1000000"},
        {"0-1000000/1000000", "ret_size=1000000, file_size=1000000"},  // last byte past the end
        {"0-4294967295/1000000", "ret_size=1000000"},
        {"garbage", "body: garbage"},
        {"0-1023/", "body: 0-1023/"},
        {"", "body: ,"},
    };
    FakeService service(1000000);
    start(service);
    for (const Case& c : cases) {
        resume_record* record = queue("range.log", 1000000);
        ASSERT_NE(record, nullptr);
        record->session_id = SESSION;
        record->token = TOKEN;
        record->url = service.server().url("/upload");
        const size_t before = service.requests_to("/upload").size();
        // Every chunk answer is replaced, so the probe itself fails and each case sends exactly
        // one request.
        service.set_fault([body = c.body](const RawRequest&, int) { return RawResponse{201, body}; });

        EXPECT_EQ(g_uploader.upload_file(record), -1) << c.body;
        EXPECT_EQ(service.requests_to("/upload").size(), before + 1) << c.body;
        // Nothing was acknowledged, so the session stays on the record and the offset stays 0.
        EXPECT_EQ(record->session_id, SESSION);
        EXPECT_EQ(record->offset, 0u);
        // An unusable answer is tracked with code 210 and failure code -1, and the detail names
        // the bad value.
        EXPECT_EQ(track_.codes().back(), 210);
        EXPECT_EQ(track_.failure_codes().back(), -1);
        EXPECT_NE(track_.texts().back().find(c.detail_part), std::string::npos) << track_.texts().back();
        // Empties the engine's records before the next case queues the same file name again.
        g_uploader.records.clear();
    }
}

TEST_F(ProtocolTest, AcknowledgedChunkStoresTheSessionWithTheAnsweringAddress) {
    FakeService service(1000000);
    start(service);
    resume_record* record = queue("stored.log", 1000000);
    // A wrong total on the second chunk stops the call after the first one was stored.
    service.set_fault([](const RawRequest&, int index) -> std::optional<RawResponse> {
        // A total of 5 against a file of 1000000 is rejected, after the probe's 201 was already
        // stored.
        if (index == 1) return RawResponse{201, "0-263167/5"};
        return std::nullopt;
    });
    EXPECT_EQ(g_uploader.upload_file(record), -1);
    StoredRow stored = row();
    EXPECT_EQ(stored.session_id, SESSION);
    EXPECT_EQ(stored.token, TOKEN);
    EXPECT_EQ(stored.url, "http://127.0.0.1:" + std::to_string(service.server().port()) + "/upload");
    // 1024 is where the acknowledged probe ends.
    EXPECT_EQ(record->offset, 1024u);
    EXPECT_TRUE(record->chunk_acked);
    EXPECT_EQ(track_.codes(), (std::vector<int>{201, 210}));
    EXPECT_NE(error_log().find("get content range failed, body: 0-263167/5, ret_size=5, file_size=1000000\n"),
              std::string::npos);
}

TEST_F(ProtocolTest, ServiceThatHoldsTheFileEndsWithoutSending) {
    FakeService service(5000);
    start(service);
    // status_code 0 tells the engine the service already has this file.
    service.set_try_answer({200, R"({"status_code":0,"msg":"have it"})"});
    resume_record* record = queue("dup.log", 5000);
    EXPECT_EQ(g_uploader.upload_file(record), 0);
    EXPECT_TRUE(service.requests_to("/upload").empty());
    EXPECT_FALSE(row().exists);
    // No chunk was sent, so nothing was tracked.
    EXPECT_TRUE(track_.codes().empty());
    EXPECT_NE(info_log().find("try upload file=" + path_ + " succ.\n"), std::string::npos);
}

TEST_F(ProtocolTest, TryUploadRefusalsDropTheSessionId) {
    struct Case {
        RawResponse answer;
        int mark_code;
    };
    // An HTTP error is marked with its status, a status_code other than 1 with that value, and a
    // reply that is not valid JSON or has the wrong types or members with -1.
    const Case cases[] = {
        {{404, R"({"status_code":1,"msg":"x"})"}, 404},
        {{200, R"({"status_code":-7,"msg":"quota"})"}, -7},
        {{200, "not json"}, -1},
        {{200, R"({"status_code":"1","msg":"x"})"}, -1},
        {{200, R"({"status_code":1})"}, -1},
        {{200, "[]"}, -1},
    };
    FakeService service(3000);
    start(service);
    for (const Case& c : cases) {
        service.set_try_answer(c.answer);
        resume_record* record = queue("try.log", 3000);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(g_uploader.upload_file(record), -1) << c.answer.body;
        // Every refusal clears the record's session id.
        EXPECT_TRUE(record->session_id.empty());
        EXPECT_EQ(track_.codes().back(), 210);
        EXPECT_EQ(track_.failure_codes().back(), c.mark_code);
        g_uploader.records.clear();
    }
    EXPECT_TRUE(service.requests_to("/upload").empty());
    // The second track text belongs to the quota case, whose msg becomes the detail.
    EXPECT_NE(track_.texts()[1].find("\"detail\":\"quota\""), std::string::npos);
    EXPECT_NE(error_log().find("try upload failed with http status: 404\n"), std::string::npos);
}

TEST_F(ProtocolTest, UnexpectedStatusOrEmptyReplyResetsTheSession) {
    struct Case {
        RawResponse answer;
        int track_code;
        int mark_code;
    };
    // The last answer, with its third field set, comes back as CURLE_GOT_NOTHING and track code
    // 209; HTTP errors use 210 with the status as failure code.
    const Case cases[] = {
        {{500, "oops"}, 210, 500},
        {{404, ""}, 210, 404},
        {{0, "", true}, 209, CURLE_GOT_NOTHING},
    };
    FakeService service(1000000);
    start(service);
    for (const Case& c : cases) {
        resume_record* record = queue("reset.log", 1000000);
        ASSERT_NE(record, nullptr);
        // Every chunk after the first fails (libcurl itself retries a request whose reused
        // connection was closed, so one dropped reply alone would go unnoticed).
        const int first_failing = static_cast<int>(service.requests_to("/upload").size()) + 1;
        service.set_fault([&c, first_failing](const RawRequest&, int index) -> std::optional<RawResponse> {
            if (index >= first_failing) return c.answer;
            return std::nullopt;
        });
        // Empties the service so each case's probe starts at 0 and is stored.
        service.set_held("");
        EXPECT_EQ(g_uploader.upload_file(record), -1);
        // Session, token and URL are cleared on the record and in the stored row, which is kept
        // for a later attempt.
        EXPECT_TRUE(record->session_id.empty());
        EXPECT_TRUE(record->token.empty());
        EXPECT_TRUE(record->url.empty());
        EXPECT_EQ(record->offset, 0u);
        StoredRow stored = row();
        EXPECT_TRUE(stored.exists);
        EXPECT_TRUE(stored.session_id.empty() && stored.token.empty() && stored.url.empty());
        EXPECT_EQ(track_.codes().back(), c.track_code);
        EXPECT_EQ(track_.failure_codes().back(), c.mark_code);
        g_uploader.records.clear();
    }
    EXPECT_NE(error_log().find("http return status code: 500, the whole header: HTTP/1.1 500"),
              std::string::npos);
}

// One address of the exchange is dead (or the service drops the try-upload request): the
// attempt fails with the step's track code and libcurl's code, and only an empty reply to the
// try-upload request, which may have reached a service in trouble, gives up the whole session.
TEST_F(ProtocolTest, DeadAddressOrDroppedReplyFailsTheAttempt) {
    // Selects which address is pointed at a port with no listener.
    enum class Dead { None, Credential, TryUpload, Chunk };
    struct Case {
        const char* name;
        Dead dead;
        bool resumes;  // the record carries a session whose chunk URL is used directly
        std::vector<std::string> service_saw;
        int track_code;
        int mark_code;
        bool keeps_session;
        bool has_token_and_url;  // from the credential answer, or carried in
    };
    const Case cases[] = {
        {"credential service refuses", Dead::Credential, false, {}, 302, CURLE_COULDNT_CONNECT, false, false},
        {"try-upload reply dropped",
         Dead::None,
         false,
         {"/ask_auth", "/try_upload"},
         209,
         CURLE_GOT_NOTHING,
         false,
         false},
        {"try-upload address refuses",
         Dead::TryUpload,
         false,
         {"/ask_auth"},
         209,
         CURLE_COULDNT_CONNECT,
         false,
         true},
        {"chunk address refuses", Dead::Chunk, true, {}, 209, CURLE_COULDNT_CONNECT, true, true},
    };
    FakeService service(3000);
    start(service);
    testsupport::DeadPort dead;
    // Every try-upload reply is dropped; this only matters where the try-upload address is live.
    service.set_try_answer({0, "", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer& s = service.server();
        {
            std::lock_guard<std::mutex> lock(g_uploader.caproxy_mutex);
            // The credential URL is read under caproxy_mutex, so it is changed under that lock.
            g_uploader.caproxy_url = (c.dead == Dead::Credential ? dead.base() : s.url("")) + "/ask_auth";
        }
        g_uploader.fileservice_url = c.dead == Dead::TryUpload ? dead.base() : s.url("");
        resume_record* record = queue(std::string(c.name) + ".log", 3000);
        ASSERT_NE(record, nullptr);
        if (c.resumes) {
            record->session_id = SESSION;
            record->token = TOKEN;
            // The resuming case sends its chunk straight to the dead port.
            record->url = dead.base() + "/upload";
        }
        // Copy taken before the call, to compare the session afterwards.
        const resume_record before = *record;
        const size_t requests_before = s.requests().size();
        const size_t tracks_before = track_.codes().size();

        EXPECT_EQ(g_uploader.upload_file(record), -1);
        std::vector<std::string> saw;
        const auto requests = s.requests();
        // Only requests made during this case are compared.
        for (size_t i = requests_before; i < requests.size(); ++i) saw.push_back(requests[i].target);
        EXPECT_EQ(saw, c.service_saw);
        const std::vector<int> codes = track_.codes();
        // Each case adds exactly one track code.
        EXPECT_EQ(std::vector<int>(codes.begin() + tracks_before, codes.end()),
                  std::vector<int>{c.track_code});
        EXPECT_EQ(track_.failure_codes().back(), c.mark_code);
        EXPECT_EQ(record->session_id, c.keeps_session ? before.session_id : "");
        EXPECT_EQ(!record->token.empty(), c.has_token_and_url);
        EXPECT_EQ(!record->url.empty(), c.has_token_and_url);
        const StoredRow stored = row();
        EXPECT_TRUE(stored.exists);
        if (!c.keeps_session) EXPECT_TRUE(stored.session_id.empty());
        g_uploader.records.clear();
    }
}

TEST_F(ProtocolTest, MalformedCredentialTextFailsWithoutSending) {
    const char* texts[] = {
        R"({"status_code":0,"msg":"not json"})",
        R"({"status_code":0,"msg":"{\"session_id\":5,\"token\":\"t\"}"})",
        R"({"status_code":0,"msg":"{\"session_id\":\"s\"}"})",
        R"({"status_code":0,"msg":"{\"session_id\":\"s\\r\\nX-Evil: 1\",\"token\":\"t\"}"})",
    };
    for (const char* text : texts) {
        // A separate server answers the credential request, so the file service must see no
        // request at all.
        ScriptedServer ca([text](const RawRequest&) { return RawResponse{200, text}; });
        FakeService service(2000);
        // Starts a fresh engine each round; it is shut down at the end of the round.
        start(service);
        {
            std::lock_guard<std::mutex> lock(g_uploader.caproxy_mutex);
            g_uploader.caproxy_url = ca.url("/ask_auth");
        }
        resume_record* record = queue("cred.log", 2000);
        EXPECT_EQ(g_uploader.upload_file(record), -1) << text;
        EXPECT_TRUE(record->session_id.empty()) << text;
        EXPECT_TRUE(service.server().requests().empty()) << text;
        EXPECT_EQ(track_.codes().back(), 302);
        // Shut down so the next round's start begins from scratch.
        destroy_upload_sdk();
    }
}

TEST_F(ProtocolTest, MalformedRecordsFailWithoutSending) {
    FakeService service(100);
    start(service);
    const std::string path = files_.file("m.log");
    ASSERT_TRUE(testsupport::write_file(path, std::string(100, 'm')));
    // Invalid JSON, an array, no step, a numeric step, an object value, a value with CR LF that
    // would open a new header line, and a name containing a colon.
    const char* headers[] = {
        "not json",
        "[]",
        R"({"X-Key-Biz":"log"})",  // no X-Track-Step
        R"({"X-Track-Step":698})",
        R"({"X-Track-Step":"698","X-Key-Biz":{"a":"b"}})",
        R"({"X-Track-Step":"698","X-Evil":"a\r\nHost: elsewhere"})",
        R"({"X-Track-Step":"698","Bad:Name":"a"})",
    };
    for (const char* text : headers) {
        // Built by hand rather than queued, so only the checks inside upload_file are exercised.
        resume_record record;
        record.file_path = path;
        record.ext_headers = text;
        record.md5 = MD5::md5file(path.c_str());
        record.file_size = 100;
        EXPECT_EQ(g_uploader.upload_file(&record), -1) << text;
    }
    // No record sends any request, not even for credentials.
    EXPECT_TRUE(service.server().requests().empty());
}

TEST_F(ProtocolTest, FileGoneOrNoLongerRegularGivesMinusTwo) {
    FakeService service(100);
    start(service);
    struct gone_case {
        const char* name;
        std::function<void(const std::string&)> replace;
    };
    const gone_case cases[] = {
        {"removed", [](const std::string& p) { std::remove(p.c_str()); }},
        // A FIFO without a writer would hold the worker in its open for ever.
        {"replaced by a FIFO",
         [](const std::string& p) {
             std::remove(p.c_str());
             // A named pipe now sits at the same path.
             mkfifo(p.c_str(), 0600);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resume_record* record = queue(std::string(c.name) + ".log", 100);
        record->session_id = SESSION;
        record->token = TOKEN;
        c.replace(path_);
        const std::string path = path_;
        // Runs on another thread so that an open that blocks is noticed after 10 seconds instead
        // of hanging the test.
        auto result = std::async(std::launch::async, [record] { return g_uploader.upload_file(record); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked opening " << path;
            while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                // Opening for writing without blocking gives a blocked reader its writer, so the
                // open returns and the loop can end.
                int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the test end
                if (writer >= 0) close(writer);
            }
        }
        // -2 is expected for a file that cannot be opened for upload, after the error line is
        // logged.
        EXPECT_EQ(result.get(), -2);
        EXPECT_NE(error_log().find("open file " + path + " for upload failed\n"), std::string::npos);
    }
    EXPECT_TRUE(service.requests_to("/upload").empty());
}

TEST_F(ProtocolTest, CancelOfThisFileStopsAfterTheAcknowledgedChunk) {
    FakeService service(1000000);
    start(service);
    resume_record* record = queue("cancel.log", 1000000);
    const std::string path = path_;
    // A cancel arrives while the first chunk is in flight; the worker side takes it in.
    service.set_fault([&](const RawRequest&, int index) -> std::optional<RawResponse> {
        // Sent while the chunk is in flight, before it is answered: a message, nothing waits.
        if (index == 0) g_uploader.cancel_upload(path.c_str());
        return std::nullopt;
    });
    // Result 1 means the upload stopped on request: one chunk went out, and both the record and
    // its row are gone.
    EXPECT_EQ(g_uploader.upload_file(record), 1);
    EXPECT_EQ(service.ranges().size(), 1u);
    EXPECT_TRUE(g_uploader.records.empty());
    EXPECT_FALSE(row().exists);
}

TEST_F(ProtocolTest, CancelOfAnotherFileDoesNotStopThisUpload) {
    FakeService service(300000);
    start(service);
    // A second queued record, whose cancel must leave the main upload alone.
    resume_record* other = queue("other.log", 10);
    ASSERT_NE(other, nullptr);
    const std::string other_path = path_;
    resume_record* record = queue("main.log", 300000);
    service.set_fault([&](const RawRequest&, int index) -> std::optional<RawResponse> {
        // Sent while the chunk is in flight, before it is answered: a message, nothing waits.
        if (index == 0) g_uploader.cancel_upload(other_path.c_str());
        return std::nullopt;
    });
    EXPECT_EQ(g_uploader.upload_file(record), 0);
    EXPECT_EQ(service.held(), content_);
    // Only the main record remains once the other one is cancelled.
    ASSERT_EQ(g_uploader.records.size(), 1u);
    EXPECT_EQ(g_uploader.records.front().file_path, path_);
    // The cancelled file has no stored row.
    EXPECT_FALSE(stored_row(data_.file("upload.db"), other_path).exists);
}

TEST_F(ProtocolTest, StoppingEngineInterruptsBetweenChunks) {
    FakeService service(1000000);
    start(service);
    resume_record* record = queue("stop.log", 1000000);
    // Stopped once the second chunk is acknowledged: a request still running when the engine
    // stops is abandoned instead (see engine_shutdown_test).
    int reports = 0;
    register_progress(
        [](const char*, int, void* count) {
            // Counts reports; the second comes after the first full chunk, and that is where
            // running is cleared.
            if (++*static_cast<int*>(count) == 2) g_uploader.running = false;
        },
        &reports);
    EXPECT_EQ(g_uploader.upload_file(record), 1);
    EXPECT_EQ(service.ranges().size(), 2u);
    // 1024 + 262144 = 263168, the end of the second acknowledged chunk.
    EXPECT_EQ(record->offset, 263168u);
}

TEST_F(ProtocolTest, NoSecretReachesTheLogs) {
    FakeService service(600000);
    start(service);
    resume_record* record = queue("secret.log", 600000);
    // One failure that logs the answer headers, then a full upload.
    service.set_fault([](const RawRequest&, int index) -> std::optional<RawResponse> {
        // Index 1 is the first full chunk; its 500 makes the engine log the answer headers.
        if (index == 1) return RawResponse{500, "no"};
        return std::nullopt;
    });
    EXPECT_EQ(g_uploader.upload_file(record), -1);
    // Without the hook and with nothing held, the second call sends the file again and completes.
    service.set_fault(nullptr);
    service.set_held("");
    EXPECT_EQ(g_uploader.upload_file(record), 0);
    // The metadata query carries the credential too.
    std::vector<filemeta> out;
    ASSERT_EQ(fetch_file({"log", "", "A7", "secret.log"}, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].fileurl, "http://files.brevindal.example/secret.log");
    const std::vector<RawRequest> queries = service.requests_to("/fetch_meta");
    ASSERT_EQ(queries.size(), 1u);
    // The metadata query is expected to carry the token in its body.
    EXPECT_NE(queries[0].body.find(TOKEN), std::string::npos);

    // The values that must not appear in any log: session, token, the key in hex, and the X-Key
    // and X-Token values sent to the credential endpoint.
    std::vector<std::string> secrets = {SESSION, TOKEN, KEY_HEX};
    for (const RawRequest& r : service.requests_to("/ask_auth")) {
        secrets.push_back(r.header("X-Key"));
        secrets.push_back(r.header("X-Token"));
    }
    const std::string logs = info_log() + error_log();
    // Confirms the logs were written at all, so the absence checks below mean something.
    EXPECT_NE(info_log().find("upload partly succ."), std::string::npos);
    for (const std::string& secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}
