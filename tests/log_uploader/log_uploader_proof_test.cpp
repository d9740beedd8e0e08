// The built log uploader against peers that are not our file service: a captive portal answering
// the last chunk, metadata answers whose detail is opaque, absent, lying or slow, a service that
// cannot answer the query, and an https configuration on a network that blocks name lookups.
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <mutex>
#include <thread>

#include "AppChannel.h"
#include "FileService.h"
#include "ProgramFixture.h"
#include "net_engine_support.h"
#include "net_scripted_server.h"

using lutest::ProgramFixture;
using lutest::WaitUntil;

namespace {

constexpr int EXIT_WAIT_MS = 120000;

// A file service that keeps the contiguous bytes of each session, with a chosen answer to the
// request that completes a file, and a chosen metadata answer.
class ProofPeer {
public:
    enum class Last { Empty, Word, PortalOnce };
    enum class Meta { Opaque, Absent, SizeOnly, WrongMd5, NotFound, Slow };

    ProofPeer(Last last, Meta meta) : m_last(last), m_meta(meta), m_server([this](const nettest::RawRequest& r) {
                                                                       return Answer(r);
                                                                   }) {}
    nettest::ScriptedServer& Server() { return m_server; }
    void SetMeta(Meta meta) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_meta = meta;
    }
    // The size a lying peer names for every file.
    void SetListedSize(long long size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listedSize = size;
    }
    std::map<std::string, std::string> Completed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completed;
    }
    int Count(const std::string& target) const {
        int n = 0;
        for (const auto& r : m_server.requests()) n += r.target == target;
        return n;
    }

private:
    nettest::RawResponse Answer(const nettest::RawRequest& r) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (r.target == "/ask_auth") {
            const std::string session = "sess-" + std::to_string(++m_sessions);
            return {200, R"({"status_code":0,"msg":"{\"session_id\":\")" + session + R"(\",\"token\":\"tok\"}"})"};
        }
        if (r.target == "/try_upload") return {200, R"({"status_code":1,"msg":"go on"})"};
        if (r.target == "/fetch_meta") return MetaAnswer(r, lock);
        if (r.target != "/upload") return {404, "{}"};
        unsigned first = 0, last = 0, total = 0;
        if (std::sscanf(r.header("X-Content-Range").c_str(), "bytes %u-%u/%u", &first, &last, &total) != 3)
            return {400, "{}"};
        std::string& held = m_held[r.header("Session-Id")];
        std::string next = held;
        if (first == held.size()) next += r.body;
        if (next.size() < total) {
            held = next;
            return {201, "0-" + std::to_string(held.size() - 1) + "/" + std::to_string(total)};
        }
        if (m_last == Last::PortalOnce && !m_portalAnswered) {
            // The portal took the request: the service got none of it.
            m_portalAnswered = true;
            nettest::RawResponse page{200, "<!DOCTYPE html><html><body>Sign in to the campus network</body></html>"};
            page.headers = {"Content-Type: text/html"};
            return page;
        }
        held = next;
        m_completed[FileName(r.header("Content-Disposition"))] = held.substr(0, total);
        return {200, m_last == Last::Word ? "complete" : ""};
    }

    nettest::RawResponse MetaAnswer(const nettest::RawRequest& r, std::unique_lock<std::mutex>& lock) {
        const std::string key = "\"file_key\":\"";
        const size_t at = r.body.find(key);
        const std::string fileKey =
            at == std::string::npos ? "" : r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
        const auto listing = [](const std::string& detail) {
            std::string escaped;
            for (char c : detail) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
            return nettest::RawResponse{200, R"({"status_code":0,"msg":"ok","filemetas":[{"fileurl":"http://files/x","detail":")" +
                                                 escaped + R"("}]})"};
        };
        const nettest::RawResponse none{200, R"({"status_code":0,"msg":"ok","filemetas":[]})"};
        const auto held = m_completed.find(fileKey);
        switch (m_meta) {
            case Meta::Slow:
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::seconds(3));
                lock.lock();
                return m_completed.count(fileKey) ? listing("stored") : none;
            case Meta::Opaque:
                return held != m_completed.end() ? listing("stored") : none;
            case Meta::Absent:
                return none;
            case Meta::SizeOnly:
                return listing(R"({"size":)" + std::to_string(m_listedSize) + "}");
            case Meta::WrongMd5:
                return listing(R"({"size":)" + std::to_string(m_listedSize) + R"(,"md5":"ffffffffffffffffffffffffffffffff"})");
            case Meta::NotFound:
                return {404, "<html><body>Not Found</body></html>"};
        }
        return none;
    }

    static std::string FileName(const std::string& disposition) {
        const size_t eq = disposition.find("filename=\"");
        if (eq == std::string::npos) return disposition;
        return disposition.substr(eq + 10, disposition.find('"', eq + 10) - eq - 10);
    }

    const Last m_last;
    Meta m_meta;
    long long m_listedSize = 0;
    bool m_portalAnswered = false;
    int m_sessions = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_held;
    std::map<std::string, std::string> m_completed;
    nettest::ScriptedServer m_server;
};

class LogUploaderProof : public ProgramFixture {
protected:
    void UsePeer(ProofPeer& peer) {
        nettest::ScriptedServer& s = peer.Server();
        WriteConfig(s.url("/ask_auth"), s.url("/upload"), s.url(""), nettest::KEY_HEX);
    }
    // Queues `files` (the main client quits at once) and runs the uploader until it ends.
    void RunOnce(const QStringList& files) {
        QStringList args = {"--phone", "13800000000"};
        for (const QString& f : files) args << "--add" << f;
        if (!files.isEmpty()) StartClient(args, false);
        QProcess* uploader = StartUploader();
        ASSERT_TRUE(WaitExit(uploader, EXIT_WAIT_MS)) << ProcessOutput();
        EXPECT_EQ(ExitCode(uploader), 0);
    }
    std::string Content(const QString& path) { return testsupport::read_file(path.toStdString()); }
};

// One rule: a 200 that is a web page answering the last chunk completes nothing, for a log as for
// a crash report: the row stays, the file is sent again after a back-off, and only the service's
// completion ends it (a crash report then through one check that lists it).
TEST_F(LogUploaderProof, APortalsPageOnTheLastChunkIsNoCompletion) {
    const struct {
        const char* name;
        qint64 size;
    } cases[] = {{"portal.log", 600000}, {"portal.crash", 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProofPeer peer(ProofPeer::Last::PortalOnce, ProofPeer::Meta::Opaque);
        UsePeer(peer);
        const QString path = MakeLog(c.name, c.size);
        const std::string content = Content(path);
        RunOnce({path});
        const auto completed = peer.Completed();
        const auto got = completed.find(c.name);
        EXPECT_TRUE(got != completed.end() && got->second == content) << "the service never got the file whole"
                                                                        << ProcessOutput();
        EXPECT_TRUE(QueueRows().isEmpty());
        const bool crash = QString(c.name).endsWith("crash");
        EXPECT_EQ(QFile::exists(path), !crash);
        EXPECT_EQ(peer.Count("/fetch_meta"), crash ? 1 : 0);
    }
}

// One rule: a log completed on a 200 whose body is neither empty nor the whole range ("complete")
// goes only once the metadata query lists it (an opaque detail, or one naming its size, is proof);
// a listing missing, of another digest, or a query that cannot be answered keep its row.
TEST_F(LogUploaderProof, ALogCompletedOnAWordGoesOnlyOnceTheQueryListsIt) {
    const struct {
        const char* name;
        ProofPeer::Meta meta;
        bool goes;
    } cases[] = {
        {"opaque.log", ProofPeer::Meta::Opaque, true},     {"slow.log", ProofPeer::Meta::Slow, true},
        {"sized.log", ProofPeer::Meta::SizeOnly, true},    {"absent.log", ProofPeer::Meta::Absent, false},
        {"wrongmd5.log", ProofPeer::Meta::WrongMd5, false}, {"notfound.log", ProofPeer::Meta::NotFound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProofPeer peer(ProofPeer::Last::Word, c.meta);
        UsePeer(peer);
        const QString path = MakeLog(c.name, 300000);
        peer.SetListedSize(300000);
        RunOnce({path});
        EXPECT_EQ(peer.Completed().count(c.name), 1u);
        EXPECT_EQ(peer.Count("/fetch_meta"), 1) << ProcessOutput();
        EXPECT_EQ(QueueRows().isEmpty(), c.goes) << ProcessOutput();
        EXPECT_TRUE(QFile::exists(path));
        // The next run starts from an empty queue.
        Vesk::LogUploadRecord queue;
        ASSERT_TRUE(queue.Init());
        queue.DeleteRecord(path);
        queue.UnInit();
    }
}

// One rule: a crash report is proven by the real service's answer, whatever its detail says, unless
// it names another size or digest. A peer that lists the report with its size but holds nothing (a
// lying proxy that knows the size) passes as well: only https keeps such a peer out.
TEST_F(LogUploaderProof, ACrashReportIsProvenByAListingUnlessItsDetailDiffers) {
    const struct {
        const char* name;
        ProofPeer::Meta meta;
        bool removed;
    } cases[] = {
        {"opaque.crash", ProofPeer::Meta::Opaque, true},
        {"slow.crash", ProofPeer::Meta::Slow, true},
        {"lying.crash", ProofPeer::Meta::SizeOnly, true},
        {"wrongmd5.crash", ProofPeer::Meta::WrongMd5, false},
        {"absent.crash", ProofPeer::Meta::Absent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProofPeer peer(ProofPeer::Last::Empty, c.meta);
        UsePeer(peer);
        const QString path = MakeLog(c.name, 5000);
        peer.SetListedSize(5000);
        RunOnce({path});
        EXPECT_EQ(peer.Count("/fetch_meta"), 1);
        EXPECT_EQ(QFile::exists(path), !c.removed) << ProcessOutput();
        EXPECT_EQ(QueueRows().isEmpty(), c.removed);
        Vesk::LogUploadRecord queue;
        ASSERT_TRUE(queue.Init());
        queue.DeleteRecord(path);
        queue.UnInit();
    }
}

// One rule: a service that cannot answer the metadata query does not get the report again at every
// start: the next start asks the query again and sends nothing; once the query answers with a
// listing the report goes.
TEST_F(LogUploaderProof, AQueryWithoutAnswerIsAskedAgainAtTheNextStartWithoutSendingAgain) {
    ProofPeer peer(ProofPeer::Last::Empty, ProofPeer::Meta::NotFound);
    UsePeer(peer);
    const QString path = MakeLog("unanswered.crash", 5000);
    RunOnce({path});
    ASSERT_EQ(peer.Completed().count("unanswered.crash"), 1u);
    const int uploads = peer.Count("/upload");
    const int tries = peer.Count("/try_upload");
    EXPECT_EQ(peer.Count("/fetch_meta"), 1);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(QueueRows().size(), 1);

    RunOnce({});
    EXPECT_EQ(peer.Count("/fetch_meta"), 2);
    EXPECT_EQ(peer.Count("/upload"), uploads) << "sent again" << ProcessOutput();
    EXPECT_EQ(peer.Count("/try_upload"), tries);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(QueueRows().size(), 1);

    peer.SetMeta(ProofPeer::Meta::Opaque);
    RunOnce({});
    EXPECT_EQ(peer.Count("/fetch_meta"), 3);
    EXPECT_EQ(peer.Count("/upload"), uploads);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QueueRows().isEmpty());
}

// The fixed ports may briefly be held by another program's run: retry for a while.
std::unique_ptr<testsupport::FileService> StartOnFallbackPorts() {
    testsupport::FileServiceOptions options;
    options.ports = {9501, 11001, 23620};
    for (int attempt = 0; attempt < 60; ++attempt) {
        auto service = std::make_unique<testsupport::FileService>(options);
        if (service->start()) return service;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return nullptr;
}

// One rule: with every address https on a network that blocks name lookups, nothing goes to the
// plain-http fallback ports (our file service listens there): no credential, no byte of the file.
TEST_F(LogUploaderProof, AnHttpsConfigurationNeverFallsBackToPlainHttp) {
    auto service = StartOnFallbackPorts();
    ASSERT_TRUE(service) << "the fallback ports stayed busy";
    WriteConfig("https://nohost.invalid/ask_auth", "https://nohost.invalid/upload", "https://nohost.invalid",
                service->key_hex(), R"("upload_back_host":"127.0.0.1","upload_back_ip":"127.0.0.1",)");
    const QString log = MakeLog("secret.log", 600000);
    const QString crash = MakeLog("secret.crash", 5000);
    StartClient({"--phone", "13800000000", "--add", log, "--add", crash}, false);
    QProcess* uploader = StartUploader();
    const std::string errors = (EngineDir() + "/upload_error.log").toStdString();
    // Both files were attempted, and one of them twice (after a back-off); or something went out.
    ASSERT_TRUE(WaitUntil(
        [&] { return nettest::lines_with(errors, "has no fallback").size() >= 3 || !service->requests().empty(); },
        60000))
        << ProcessOutput();
    EXPECT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::UPLOADER_IDENTTIFIER, Vesk::APP_EXIT_MSG));
    ASSERT_TRUE(WaitExit(uploader, 30000));
    EXPECT_TRUE(service->requests().empty()) << service->requests().size() << " requests over plain http, first "
                                             << service->requests()[0].path;
    EXPECT_TRUE(service->stored_files().empty());
    EXPECT_EQ(QueueRows().size(), 2);
    EXPECT_TRUE(QFile::exists(crash));
}

}  // namespace
