// Every failure ends, backs off or moves on: a refusal holds the file back, progress must be
// real, a service's Retry-After holds every file, header values and logs stay bounded, a file
// still being written is not restarted at every offer, and credential nonces never repeat.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "FileService.h"
#include "TestSupport.h"
#include "backoff.h"
#include "md5.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"

using namespace nettest;
using testsupport::FileService;
using testsupport::FileServiceOptions;

namespace {

const std::map<std::string, std::string> kHeaders = {
    {"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A7"}, {"X-Track-Step", "12"}};

const char* const kCredential = R"({"status_code":0,"msg":"{\"session_id\":\"s1\",\"token\":\"t1\"}"})";

// A scripted service: answers each request through `answer`, which sees the request and how
// many requests of its path came before; the default is an honest service holding what it got.
class Service {
public:
    using Answer = std::function<std::optional<RawResponse>(const RawRequest&, int index_of_path)>;

    explicit Service(size_t total) : total_(total), server_([this](const RawRequest& r) { return on(r); }) {}
    ScriptedServer& server() { return server_; }
    void set_answer(Answer a) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(a);
    }
    size_t count(const std::string& path) {
        size_t n = 0;
        for (const RawRequest& r : server_.requests()) n += r.target == path;
        return n;
    }
    // Arrival times of the requests, in order.
    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    RawResponse on(const RawRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
        const int index = counts_[r.target]++;
        if (answer_) {
            if (auto a = answer_(r, index)) return *a;
        }
        if (r.target == "/ask_auth") return {200, kCredential};
        if (r.target == "/try_upload") return {200, R"({"status_code":1,"msg":"go on"})"};
        unsigned first = 0, last = 0, total = 0;
        std::sscanf(r.header("X-Content-Range").c_str(), "bytes %u-%u/%u", &first, &last, &total);
        size_t& held = held_[total];
        if (first == held) held += r.body.size();
        const std::string range = "0-" + std::to_string(held - 1) + "/" + std::to_string(total);
        return {held >= total ? 200 : 201, range};
    }

    size_t total_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::map<unsigned, size_t> held_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    Answer answer_;
    ScriptedServer server_;
};

class FailurePolicy : public ::testing::Test {
protected:
    void TearDown() override {
        register_progress(nullptr, nullptr);
        destroy_upload_sdk();
    }
    bool Start(ScriptedServer& server, bool with_worker = false) {
        write_config(config_.path(), "qa", {server.url("/ask_auth"), server.url("/upload"), server.url("")});
        if (with_worker) return init_upload_sdk(data_->path(), config_.path(), nullptr, "qa");
        return start_engine_without_worker(data_->path(), config_.path(), "qa");
    }
    std::string MakeFile(const std::string& name, size_t size) {
        const std::string path = files_.file(name);
        EXPECT_TRUE(testsupport::write_file(path, pattern_bytes(size)));
        return path;
    }
    std::string ErrorLog() const { return testsupport::read_file(data_->file("upload_error.log")); }

    // A data folder of its own for each case of a table: records of one case must not come back in the next.
    void FreshData() { data_ = std::make_unique<testsupport::TempDir>(); }

    std::unique_ptr<testsupport::TempDir> data_ = std::make_unique<testsupport::TempDir>();
    testsupport::TempDir config_, files_;
};

std::optional<RawResponse> none() {
    return std::nullopt;
}

}  // namespace

// One rule: a 4xx other than 408 and 429 to a request made with a fresh credential is the
// service's word on the file. The worker tries such a file once, reports it refused and holds it
// back; any other failure is tried again within the same few dozen passes.
TEST_F(FailurePolicy, ARefusalHoldsTheFileBackAndIsReported) {
    struct Case {
        const char* name;
        const char* path;  // the request that fails
        int status;
        bool stored_session;
        bool refused;
        size_t requests_until_refused;  // of `path`, when refused
    };
    const Case cases[] = {
        {"a chunk answered 400", "/upload", 400, false, true, 1},
        {"a chunk answered 403 with a fresh credential", "/upload", 403, false, true, 1},
        {"a chunk answered 413", "/upload", 413, false, true, 1},
        {"try_upload answered 400", "/try_upload", 400, false, true, 1},
        {"the credential request answered 403", "/ask_auth", 403, false, true, 1},
        {"a stored session answered 403 first, then the fresh one too", "/upload", 403, true, true, 2},
        {"a chunk answered 408", "/upload", 408, false, false, 0},
        {"a chunk answered 429", "/upload", 429, false, false, 0},
        {"a chunk answered 500", "/upload", 500, false, false, 0},
        {"the credential request answered 502", "/ask_auth", 502, false, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshData();
        Service service(5000);
        ASSERT_TRUE(Start(service.server()));
        ProgressRecorder progress;
        const std::string path = MakeFile("refused" + std::to_string(n++) + ".log", 5000);
        resume_record* record = queue_record(path, kHeaders);
        ASSERT_NE(record, nullptr);
        if (c.stored_session) {
            record->session_id = "s-old";
            record->token = "t-old";
            record->url = service.server().url("/upload");
        }
        const std::string failing = c.path;
        const int status = c.status;
        service.set_answer([failing, status](const RawRequest& r, int) -> std::optional<RawResponse> {
            if (r.target == failing) return RawResponse{status, "{\"status_code\":" + std::to_string(status) + "}"};
            return none();
        });
        // A hundred passes (ten seconds of the worker's pace, without its pauses).
        for (int pass = 0; pass < 100; ++pass) g_uploader.worker_pass();
        const std::vector<int> reports = progress.of(path);
        const bool reported = std::find(reports.begin(), reports.end(), UPLOAD_PROGRESS_REFUSED) != reports.end();
        EXPECT_EQ(reported, c.refused);
        if (c.refused) {
            EXPECT_EQ(service.count(c.path), c.requests_until_refused);
            ASSERT_EQ(g_uploader.records.size(), 1u);
            EXPECT_EQ(g_uploader.records.front().retry_ticks, REFUSED_RETRY_TICKS);
            EXPECT_NE(ErrorLog().find("was refused by the service"), std::string::npos);
        } else {
            EXPECT_GE(service.count(c.path), 3u);
        }
        destroy_upload_sdk();
    }
}

// One rule: an answer is progress only when the held range passes the attempt's highest mark by
// half the chunk it answers; after three that are not, the attempt ends and is not a one-off.
TEST_F(FailurePolicy, CreepingProgressEndsTheAttempt) {
    const size_t size = 16 * 1024 * 1024;
    struct Case {
        const char* name;
        size_t step;  // bytes the held range grows by per answer after the probe
        bool stalls;
    };
    const Case cases[] = {
        {"one byte per answer", 1, true},
        {"a quarter chunk per answer", 65536, true},
        {"just under half a chunk per answer", 131071, true},
        {"half a chunk per answer", 131072, false},
        {"the whole chunk per answer", 262144, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshData();
        Service service(size);
        ASSERT_TRUE(Start(service.server()));
        const std::string path = MakeFile("creep.log", size);
        resume_record* record = queue_record(path, kHeaders);
        ASSERT_NE(record, nullptr);
        const size_t step = c.step;
        // After 40 chunks the service fails every chunk, which bounds the attempt either way.
        service.set_answer([step, size](const RawRequest& r, int index) -> std::optional<RawResponse> {
            if (r.target != "/upload") return none();
            if (index >= 40) return RawResponse{500, "enough"};
            const size_t held = 1024 + static_cast<size_t>(index) * step;
            return RawResponse{201, "0-" + std::to_string(held - 1) + "/" + std::to_string(size)};
        });
        record->service_answered = false;
        EXPECT_EQ(g_uploader.upload_file(record), -1);
        const size_t chunks = service.count("/upload");
        if (c.stalls) {
            EXPECT_EQ(chunks, 4u);  // the probe and three answers that are not progress
            EXPECT_FALSE(record->service_answered);
        } else {
            EXPECT_EQ(chunks, 41u);
        }
        destroy_upload_sdk();
    }
}

// One rule: after a 503 or 429 with Retry-After, no request of any file reaches the service
// before the wait has passed.
TEST_F(FailurePolicy, RetryAfterHoldsEveryFile) {
    struct Case {
        const char* name;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"the credential request answered 503", "/ask_auth", 503},
        {"a chunk answered 429", "/upload", 429},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshData();
        std::chrono::steady_clock::time_point told{};
        std::mutex told_mutex;
        Service service(3000);
        const std::string failing = c.path;
        const int status = c.status;
        service.set_answer([&, failing, status](const RawRequest& r, int index) -> std::optional<RawResponse> {
            if (r.target != failing || index != 0) return none();
            std::lock_guard<std::mutex> lock(told_mutex);
            told = std::chrono::steady_clock::now();
            RawResponse busy{status, "busy"};
            busy.headers.push_back("Retry-After: 2");
            return busy;
        });
        ASSERT_TRUE(Start(service.server(), true));
        ProgressRecorder progress;
        std::vector<std::string> paths;
        for (int i = 0; i < 6; ++i) {
            paths.push_back(MakeFile(std::string("held") + std::to_string(i) + ".log", 3000));
            std::map<std::string, std::string> headers = kHeaders;
            ASSERT_EQ(upload_file(paths.back().c_str(), headers), 0);
        }
        for (const std::string& p : paths) ASSERT_TRUE(progress.wait_for(p, 100));
        std::chrono::steady_clock::time_point when;
        {
            std::lock_guard<std::mutex> lock(told_mutex);
            when = told;
        }
        ASSERT_NE(when, std::chrono::steady_clock::time_point{});
        size_t early = 0, later = 0;
        for (const auto& t : service.arrivals()) {
            if (t <= when) continue;
            if (t < when + std::chrono::seconds(2))
                ++early;
            else
                ++later;
        }
        EXPECT_EQ(early, 0u);
        EXPECT_GE(later, 6u);
        destroy_upload_sdk();
    }
}

// One rule: values that go into request headers are bounded before they are queued or sent;
// a stored record beyond the bounds is dropped at start instead of failing every attempt.
TEST_F(FailurePolicy, HeaderValuesAreBounded) {
    Service service(3000);
    ASSERT_TRUE(Start(service.server(), true));
    const std::string path = MakeFile("bounded.log", 3000);
    EXPECT_TRUE(ext_header_sendable("X-Key-Order-Id", std::string(MAX_EXT_HEADER_VALUE, 'a')));
    std::map<std::string, std::string> many;
    for (int i = 0; i < 250; ++i) many["X-Tolvy-" + std::to_string(i)] = "v";
    many["X-Key-Biz"] = "log";
    many["X-Key-Order-Id"] = "A7";
    const struct {
        const char* name;
        std::map<std::string, std::string> headers;
        int result;
    } offers[] = {
        {"a value past the bound",
         {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A7"}, {"X-Tolvy-User-Name", std::string(20 << 20, 'u')}},
         -2},
        {"a name past the bound",
         {{"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A7"}, {std::string(MAX_EXT_HEADER_NAME + 1, 'N'), "v"}},
         -2},
        {"too many members", many, -2},
    };
    for (const auto& o : offers) {
        std::map<std::string, std::string> headers = o.headers;
        EXPECT_EQ(upload_file(path.c_str(), headers), o.result) << o.name;
    }
    destroy_upload_sdk();

    // Stored rows as an older version or another program may have left them.
    std::string huge_members = "{\"X-Track-Step\":\"1\"";
    for (int i = 0; i < 100000; ++i) huge_members += ",\"X-M" + std::to_string(i) + "\":\"v\"";
    huge_members += "}";
    const struct {
        const char* name;
        std::string ext_headers;
        bool kept;
    } stored[] = {
        {"a twenty-megabyte value", "{\"X-Track-Step\":\"1\",\"X-Tolvy-User-Name\":\"" + std::string(20 << 20, 'u') + "\"}",
         false},
        {"a hundred thousand members", huge_members, false},
        {"ordinary headers", R"({"X-Key-Biz":"log","X-Track-Step":"1"})", true},
    };
    for (const auto& s : stored) {
        SCOPED_TRACE(s.name);
        FreshData();
        ASSERT_TRUE(Start(service.server()));
        g_uploader.records.clear();
        ASSERT_NE(queue_record(path, kHeaders), nullptr);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(data_->file("upload.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "UPDATE upload_resume SET ext_headers=? WHERE file_path=?;", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, s.ext_headers.data(), static_cast<int>(s.ext_headers.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(db);
        destroy_upload_sdk();
        ASSERT_TRUE(Start(service.server()));
        EXPECT_EQ(g_uploader.records.size(), s.kept ? 1u : 0u);
        EXPECT_EQ(stored_row(data_->file("upload.db"), path).exists, s.kept);
        destroy_upload_sdk();
    }
}

// One rule: whatever an error answer holds, its log line stays within a few hundred bytes of
// each part, and a log file never grows past its cap.
TEST_F(FailurePolicy, ErrorAnswersAreLoggedBounded) {
    // Within what the engine takes of an answer at all (MAX_ANSWER_BODY).
    const std::string page(900 * 1024, 'x');
    const struct {
        const char* name;
        std::function<std::optional<RawResponse>(const RawRequest&)> answer;
    } cases[] = {
        {"a one-megabyte error page",
         [&](const RawRequest& r) -> std::optional<RawResponse> {
             if (r.target == "/upload") return RawResponse{500, page};
             return none();
         }},
        {"a long header line on an error",
         [&](const RawRequest& r) -> std::optional<RawResponse> {
             if (r.target != "/upload") return none();
             RawResponse a{500, "e"};
             a.headers.push_back("X-Trace: " + std::string(60000, 'h'));
             return a;
         }},
        {"a one-megabyte held range",
         [&](const RawRequest& r) -> std::optional<RawResponse> {
             if (r.target == "/upload") return RawResponse{201, "0-1023/9" + page};
             return none();
         }},
        {"a one-megabyte refusal message",
         [&](const RawRequest& r) -> std::optional<RawResponse> {
             if (r.target == "/try_upload") return RawResponse{200, "{\"status_code\":-5,\"msg\":\"" + page + "\"}"};
             return none();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshData();
        Service service(3000);
        auto answer = c.answer;
        service.set_answer([answer](const RawRequest& r, int) { return answer(r); });
        ASSERT_TRUE(Start(service.server()));
        resume_record* record = queue_record(MakeFile("error.log", 3000), kHeaders);
        ASSERT_NE(record, nullptr);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(g_uploader.upload_file(record), -1);
        const std::string log = ErrorLog();
        EXPECT_GT(log.size(), 0u);
        EXPECT_LT(log.size(), 10u * 2048);
        destroy_upload_sdk();
    }
}

TEST_F(FailurePolicy, LogFilesStayWithinTheirCap) {
    Service service(3000);
    ASSERT_TRUE(Start(service.server()));
    const std::string line(3000, 'l');
    const uint64_t lines = 3 * LOG_FILE_CAP / line.size();
    for (uint64_t i = 0; i < lines; ++i) log_error("%s\n", line.c_str());
    log_error("%s\n", std::string(3 * LOG_LINE_MAX, 'w').c_str());
    log_error("last line\n");
    struct stat now {}, older {};
    ASSERT_EQ(stat(data_->file("upload_error.log").c_str(), &now), 0);
    ASSERT_EQ(stat(data_->file("upload_error.log.1").c_str(), &older), 0);
    EXPECT_LE(static_cast<uint64_t>(now.st_size), LOG_FILE_CAP);
    EXPECT_LE(static_cast<uint64_t>(older.st_size), LOG_FILE_CAP);
    const std::string log = ErrorLog();
    EXPECT_EQ(log.substr(log.size() - 10), "last line\n");
    EXPECT_NE(log.find(std::string(LOG_LINE_MAX - 20, 'w') + "...(cut)\n"), std::string::npos);
    EXPECT_EQ(log.find(std::string(LOG_LINE_MAX, 'w')), std::string::npos);
}

TEST_F(FailurePolicy, CredentialNoncesComeFromACryptographicSource) {
    Service service(3000);
    ASSERT_TRUE(Start(service.server()));
    // Two processes started in the same second seeded the C library's generator alike.
    for (int i = 0; i < 2; ++i) {
        srand(42);
        std::string credit;
        TrackMarkUploadFailData fail;
        ASSERT_EQ(g_uploader.getca(credit, fail), 0);
    }
    const auto requests = service.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("X-Key").size(), 44u);
    EXPECT_NE(requests[0].header("X-Key"), requests[1].header("X-Key"));
}

// A log still being written, offered again and again as the log uploader does: it is sent
// once it has stopped changing, not started again at every offer. The worker's passes run on
// this thread, so that an attempt, when the engine makes one, runs whole between two offers.
TEST_F(FailurePolicy, AGrowingLogIsSentOnceItIsQuiet) {
    Service service(0);
    ASSERT_TRUE(Start(service.server()));
    g_uploader.change_quiet = std::chrono::milliseconds(5000);
    const std::string path = files_.file("growing.log");
    std::string content = pattern_bytes(1024 * 1024, 3);
    ASSERT_TRUE(testsupport::write_file(path, content));
    ASSERT_NE(queue_record(path, kHeaders), nullptr);
    for (int round = 1; round <= 8; ++round) {
        const std::string more = pattern_bytes(512 * 1024, 100 + round);
        content += more;
        std::ofstream(path, std::ios::binary | std::ios::app) << more;
        ASSERT_NE(queue_record(path, kHeaders), nullptr);
        for (int pass = 0; pass < 30; ++pass) g_uploader.worker_pass();
    }
    // Quiet now: the worker's passes go on (bounded) until the file is done.
    ASSERT_TRUE(wait_until([&] {
        g_uploader.worker_pass();
        return g_uploader.records.empty();
    }));
    size_t sent = 0, completions = 0;
    for (const RawRequest& r : service.server().requests()) {
        if (r.target != "/upload") continue;
        sent += r.body.size();
        completions += r.header("X-Content-Range").find("/" + std::to_string(content.size())) != std::string::npos &&
                       r.header("X-Content-Range").find("-" + std::to_string(content.size() - 1) + "/") !=
                           std::string::npos;
    }
    EXPECT_EQ(completions, 1u);
    EXPECT_LE(sent, content.size() * 3 / 2);
}
