// When an upload counts as done, and where a session may send it: only the service's answer to
// the chunk that ends the file completes it, and a stored session is used only while its address
// answers and its values pass the checks of a fresh credential.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "TestSupport.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"
#include "session_rules.h"

using namespace nettest;

namespace {

const std::map<std::string, std::string> kHeaders = {
    {"X-Key-Biz", "log"}, {"X-Key-Order-Id", "A7"}, {"X-Track-Step", "12"}};

// A service that keeps the contiguous bytes it gets and answers each chunk with the range it
// holds, 200 with the whole range at the end; `override` may replace the answer to any chunk.
class HoldingService {
public:
    using Override = std::function<std::optional<RawResponse>(const RawRequest&, int chunk_index)>;

    explicit HoldingService(size_t total)
        : total_(total), server_([this](const RawRequest& r) { return answer(r); }) {}

    ScriptedServer& server() { return server_; }
    void set_override(Override o) {
        std::lock_guard<std::mutex> lock(mutex_);
        override_ = std::move(o);
    }
    size_t count(const std::string& path) {
        size_t n = 0;
        for (const RawRequest& r : server_.requests()) n += r.target == path;
        return n;
    }

private:
    RawResponse answer(const RawRequest& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.target == "/ask_auth")
            return {200, R"({"status_code":0,"msg":"{\"session_id\":\"s-fresh\",\"token\":\"t-fresh\"}"})"};
        if (r.target == "/try_upload") return {200, R"({"status_code":1,"msg":"go on"})"};
        if (r.target != "/upload") return {404, "{}"};
        const int index = chunks_++;
        if (override_) {
            if (auto replaced = override_(r, index)) return *replaced;
        }
        unsigned first = 0, last = 0, total = 0;
        std::sscanf(r.header("X-Content-Range").c_str(), "bytes %u-%u/%u", &first, &last, &total);
        if (first == held_ && !r.body.empty()) held_ += r.body.size();
        const std::string range = "0-" + std::to_string(held_ - 1) + "/" + std::to_string(total_);
        return {held_ >= total_ ? 200 : 201, range};
    }

    size_t total_;
    size_t held_ = 0;
    int chunks_ = 0;
    std::mutex mutex_;
    Override override_;
    ScriptedServer server_;
};

class EngineCompletion : public ::testing::Test {
protected:
    void TearDown() override { destroy_upload_sdk(); }

    bool Start(ScriptedServer& server) {
        write_config(config_.path(), "qa", {server.url("/ask_auth"), server.url("/upload"), server.url("")});
        return start_engine_without_worker(data_->path(), config_.path(), "qa");
    }
    resume_record* Queue(const std::string& name, size_t size) {
        path_ = files_.file(name);
        if (!testsupport::write_file(path_, pattern_bytes(size))) return nullptr;
        return queue_record(path_, kHeaders);
    }
    // Writes a session into the stored row of the queued file, then restarts the engine so that
    // the record comes back from the database as after a restart.
    resume_record* StoreSessionAndRestart(const std::string& session_id, const std::string& token,
                                         const std::string& url) {
        sqlite3* db = nullptr;
        if (sqlite3_open(data_->file("upload.db").c_str(), &db) != SQLITE_OK) return nullptr;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "UPDATE upload_resume SET session_id=?, token=?, url=? WHERE file_path=?;", -1, &st,
                           nullptr);
        sqlite3_bind_text(st, 1, session_id.data(), static_cast<int>(session_id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, token.data(), static_cast<int>(token.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, url.data(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, path_.data(), static_cast<int>(path_.size()), SQLITE_TRANSIENT);
        const bool written = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        if (!written) return nullptr;
        destroy_upload_sdk();
        if (!start_engine_without_worker(data_->path(), config_.path(), "qa")) return nullptr;
        for (auto& r : g_uploader.records)
            if (r.file_path == path_) return &r;
        return nullptr;
    }
    StoredRow Row() { return stored_row(data_->file("upload.db"), path_); }

    // A data folder of its own for each case of a table: records of one case must not come back in the next.
    void FreshData() { data_ = std::make_unique<testsupport::TempDir>(); }

    std::unique_ptr<testsupport::TempDir> data_ = std::make_unique<testsupport::TempDir>();
    testsupport::TempDir config_, files_;
    std::string path_;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace

// One rule: a 200 completes a file only as the answer to the chunk that ends at its last byte,
// and a range in it must be the whole file. Everything else leaves the file queued, its stored
// row and session in place.
TEST_F(EngineCompletion, OnlyTheAnswerToTheLastChunkCompletesAFile) {
    const RawResponse portal{200, "<html><body>Please log in to use this network</body></html>"};
    struct Case {
        const char* name;
        size_t size;
        bool stored_session;
        std::function<std::optional<RawResponse>(const RawRequest&, int)> answer;
        bool completes;
        // A page from something else leaves a stored session (the service may hold its bytes);
        // the service's own word that it holds the whole file is checked with a fresh session.
        bool keeps_session = true;
        // A completion whose body the engine cannot read is reported to be confirmed by its host.
        bool unconfirmed = false;
    };
    RawResponse typed_page{200, "You are almost online"};
    typed_page.headers = {"Content-Type: text/html; charset=utf-8"};
    RawResponse xhtml_page{200, "{\"status_code\":0}"};
    xhtml_page.headers = {"content-type: application/xhtml+xml"};
    auto always = [](RawResponse a) {
        return [a](const RawRequest&, int) -> std::optional<RawResponse> { return a; };
    };
    auto at = [](int index, RawResponse a) {
        return [index, a](const RawRequest&, int i) -> std::optional<RawResponse> {
            if (i == index) return a;
            return std::nullopt;
        };
    };
    const Case cases[] = {
        {"a resumed session's probe answered by a captive portal", 600000, true, always(portal), false},
        {"a fresh upload's probe answered by a captive portal", 600000, false, at(0, portal), false},
        {"a chunk in the middle answered by a captive portal", 600000, false, at(1, portal), false},
        {"a resumed session's probe answered 200 with the whole file (completed before a restart)", 600000, true,
         always({200, "0-599999/600000"}), false, false},
        {"a 200 to the last chunk naming less than the file", 3000, false, always({200, "0-999/3000"}), false},
        {"a 200 to the last chunk naming another total", 3000, false, always({200, "0-2999/4000"}), false},
        {"a 200 to the last chunk naming a later start", 3000, false, always({200, "5-2999/3000"}), false},
        {"a 200 to the last chunk with a malformed range", 3000, false, always({200, "0-29x9/3000"}), false},
        {"a 200 to the last chunk without a body", 3000, false, always({200, ""}), true},
        {"a 200 to the last chunk with the whole range", 3000, false, always({200, "0-2999/3000"}), true},
        {"a 200 to the last chunk with the whole range and more after a comma", 3000, false,
         always({200, "0-2999/3000,stored"}), true},
        {"a 200 to the last chunk with a JSON body", 3000, false,
         always({200, R"({"status_code":0,"msg":"complete"})"}), true, true, true},
        {"a 200 to the last chunk with a word", 3000, false, always({200, "complete"}), true, true, true},
        {"a 200 to the last chunk with blanks only", 3000, false, always({200, " \r\n"}), true},
        {"a 200 to the last chunk that is a portal's page", 3000, false, always(portal), false},
        {"a 200 to the last chunk of a long file that is a portal's page", 600000, false, at(3, portal), false},
        {"a 200 to the last chunk of a resumed session that is a portal's page", 3000, true, always(portal), false},
        {"a 200 to the last chunk with a doctype after a byte order mark", 3000, false,
         always({200, "\xEF\xBB\xBF\n  <!DOCTYPE html><title>Wi-Fi</title>"}), false},
        {"a 200 to the last chunk with an HTML content type", 3000, false, always(typed_page), false},
        {"a 200 to the last chunk with an XHTML content type", 3000, false, always(xhtml_page), false},
        {"a 200 to the last chunk with a page after some text", 3000, false,
         always({200, "redirecting...\n<HTML><body>log in</body></HTML>"}), false},
        {"an honest service over many chunks", 600000, false, nullptr, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshData();
        HoldingService service(c.size);
        ASSERT_TRUE(Start(service.server()));
        resume_record* record = Queue("file" + std::to_string(n++) + ".log", c.size);
        ASSERT_NE(record, nullptr);
        if (c.stored_session) {
            record = StoreSessionAndRestart("s-stored", "t-stored", service.server().url("/upload"));
            ASSERT_NE(record, nullptr);
        }
        service.set_override(c.answer);
        const int result = g_uploader.upload_file(record);
        if (c.completes) {
            EXPECT_EQ(result, 0);
            EXPECT_FALSE(Row().exists);
            EXPECT_EQ(record->completion_unconfirmed, c.unconfirmed);
        } else {
            EXPECT_EQ(result, -1);
            const StoredRow row = Row();
            EXPECT_TRUE(row.exists);
            EXPECT_EQ(g_uploader.records.size(), 1u);
            if (c.stored_session) {
                EXPECT_EQ(row.session_id, c.keeps_session ? "s-stored" : "");
                EXPECT_EQ(row.url, c.keeps_session ? service.server().url("/upload") : "");
            }
        }
        destroy_upload_sdk();
    }
}

// One rule: a stored session whose address cannot be reached a few times in a row, or whose
// values would not pass as a fresh credential, is dropped; the file then goes through the
// configured addresses with one fresh credential.
TEST_F(EngineCompletion, AStoredSessionThatCannotBeUsedGivesWayToAFreshOne) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/upload";
    struct Case {
        const char* name;
        std::string session_id, token;
        std::string url;  // "LIVE" for the service's own address
        int failed_attempts;
        bool fresh;  // the completing attempt fetched a credential
    };
    const Case cases[] = {
        {"the stored address refuses connections", "s-stored", "t-stored", dead, 3, true},
        {"a stored address that is not HTTP", "s-stored", "t-stored", "file:///etc/hostname", 0, true},
        {"a stored address with a blank", "s-stored", "t-stored", "http://127.0.0.1:1/up load", 0, true},
        {"a stored session id with a blank", "s stored", "t-stored", "LIVE", 0, true},
        {"a stored token far too long", "s-stored", std::string(5000, 't'), "LIVE", 0, true},
        {"a stored address without its session", "", "", "LIVE", 0, true},
        {"a stored session without its address", "s-stored", "t-stored", "", 0, true},
        {"a usable stored session", "s-stored", "t-stored", "LIVE", 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshData();
        HoldingService service(600000);
        ASSERT_TRUE(Start(service.server()));
        ASSERT_NE(Queue("moved" + std::to_string(n++) + ".log", 600000), nullptr);
        resume_record* record = StoreSessionAndRestart(
            c.session_id, c.token, c.url == "LIVE" ? service.server().url("/upload") : c.url);
        ASSERT_NE(record, nullptr);
        int failed = 0;
        while (failed < 8 && g_uploader.upload_file(record) != 0) ++failed;
        EXPECT_EQ(failed, c.failed_attempts);
        EXPECT_FALSE(Row().exists);
        EXPECT_EQ(service.count("/ask_auth"), c.fresh ? 1u : 0u);
        destroy_upload_sdk();
    }
}

TEST_F(EngineCompletion, RequestsSpeakOnlyHttp) {
    // A file:// service address would have libcurl read a local file as the service's answer
    // (the metadata query does not look at an HTTP status): here one listing a stored file.
    testsupport::TempDir fake;
    ASSERT_TRUE(testsupport::write_file(
        fake.file("fetch_meta"),
        R"({"status_code":0,"msg":"ok","filemetas":[{"fileurl":"http://h/f","detail":"{}"}]})"));
    HoldingService service(3000);
    write_config(
        config_.path(), "qa",
        {service.server().url("/ask_auth"), service.server().url("/upload"), service.server().url("")});
    ASSERT_TRUE(start_engine_without_worker(data_->path(), config_.path(), "qa"));
    // upload.json refuses such an address at start; the requests must refuse it all the same.
    g_uploader.fileservice_url = "file://" + fake.path();
    std::vector<filemeta> found;
    EXPECT_EQ(g_uploader.fetch_file({"log", "", "A7", ""}, found), -3);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(service.count("/ask_auth"), 1u);
}

TEST(StoredSessionUrl, PlainHttpNamesTheNodeAndHttpsKeepsItsAddress) {
    const struct {
        const char* used;
        const char* ip;
        long port;
        const char* stored;
    } cases[] = {
        {"http://upload.brevindal.example/upload", "192.0.2.7", 80, "http://192.0.2.7:80/upload"},
        {"http://upload.brevindal.example:8090/upload", "::1", 8090, "http://[::1]:8090/upload"},
        {"https://upload.brevindal.example/upload", "192.0.2.7", 443, "https://upload.brevindal.example/upload"},
        {"https://upload.brevindal.example:8443/u", "192.0.2.7", 8443, "https://upload.brevindal.example:8443/u"},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_session_url(c.used, c.ip, c.port), c.stored) << c.used;
}

TEST(StoredSessionUrl, OnlyHttpAddressesWithAHostAreUsable) {
    const struct {
        std::string url;
        bool usable;
    } cases[] = {
        {"http://127.0.0.1:8090/upload", true}, {"https://upload.brevindal.example/upload", true},
        {"http://[::1]:1/upload", true},        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/upload", false},      {"HTTP://127.0.0.1/upload", false},
        {"http://", false},                     {"http:///upload", false},
        {"http://h/a b", false},                {"http://h/\r\nX: y", false},
        {"", false},                            {"http://h/" + std::string(MAX_SESSION_URL, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(session_url_usable(c.url), c.usable) << c.url;
}
