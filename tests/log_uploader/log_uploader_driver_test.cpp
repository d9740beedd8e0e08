// The driver's handling of queue rows around a completion, without an engine: the rows a
// completed upload was offered for go, rows queued for the same path since then stay.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "LogUploadRecord.h"
#include "SingleApplication.h"
#include "TestSupport.h"
#include "Uploader.h"
#include "upload_engine.h"
#include "net_engine_support.h"
#include "net_holding_service.h"
#include "test_seams.h"
#include "upload_file.h"

using Vesk::CompletionProof;
using Vesk::LogUploadRecord;
using Vesk::Uploader;

namespace {

struct Row {
    QString path;
    int flag;
    bool operator==(const Row& other) const { return path == other.path && flag == other.flag; }
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.path.toStdString() << " flag " << row.flag;
}

class UploaderDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // No main client of this scope runs.
        qputenv("BREVINDAL_INSTANCE_SCOPE", QByteArray::fromStdString(testsupport::unique_name("driver")));
        const QString logDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log";
        QDir(logDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(logDir));
        ASSERT_TRUE(m_queue.Init());
        LogUploadRecord::UserInfo user;
        user.phoneNum = "13800000000";
        m_queue.SetUserInfo(user);
    }
    void TearDown() override {
        m_queue.UnInit();
        qunsetenv("BREVINDAL_INSTANCE_SCOPE");
    }

    QString File(const QString& name) {
        const QString path = QString::fromStdString(m_dir.file(name.toStdString()));
        EXPECT_TRUE(testsupport::write_file(path.toStdString(), "log lines\n"));
        return path;
    }
    std::vector<Row> Rows() {
        QVector<LogUploadRecord::UploadRecord> rows;
        EXPECT_TRUE(m_queue.GetRecord(rows));
        std::vector<Row> out;
        for (const auto& r : rows) out.push_back({r.filePath, r.flag});
        return out;
    }

    // Lets a completion check that is asking answer, and its answer reach the driver.
    static void SettleChecks() {
        QThreadPool::globalInstance()->waitForDone();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // Runs the event loop until `done` (bounded): the engine's reports reach the driver as events.
    static bool RunUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return true;
    }
    // Offers the driver has made to the running engine so far (each is a message to its worker).
    static uint64_t OffersPosted() {
        std::lock_guard<std::mutex> lock(g_uploader.inbox_mutex);
        return g_uploader.messages_posted;
    }
    // Whether the driver decides to end the program (no main client of this scope runs): it
    // queues the exit, which the event loop carries out at once; otherwise the loop ends by a
    // timer with another code.
    static bool DecidesToQuit(Uploader& uploader) {
        // Exits queued by earlier calls are spent outside a loop, where they do nothing.
        QCoreApplication::processEvents();
        QTimer undecided;
        undecided.setSingleShot(true);
        QObject::connect(&undecided, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        undecided.start(3000);
        QTimer::singleShot(0, &uploader, [&uploader] { uploader.CheckExitCondition(); });
        const int code = QCoreApplication::exec();
        undecided.stop();
        return code == 0;
    }
    // Makes every removal of a queue row fail (as on a full disk or a read-only folder) while
    // reads go on, until ReleaseDeletes().
    void BlockDeletes() {
        SideSql("CREATE TRIGGER no_delete BEFORE DELETE ON LogUploadRecord_v2 BEGIN SELECT RAISE(ABORT, 'disk full'); "
                "END;");
    }
    void ReleaseDeletes() { SideSql("DROP TRIGGER no_delete;"); }
    // One statement on a connection of its own to the queue database of this test.
    static void SideSql(const char* sql) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "driver_test_side");
            db.setDatabaseName(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log/upload_info");
            ASSERT_TRUE(db.open());
            EXPECT_TRUE(QSqlQuery(db).exec(sql));
            db.close();
        }
        QSqlDatabase::removeDatabase("driver_test_side");
    }

    testsupport::TempDir m_dir;
    LogUploadRecord m_queue;
};

// Counts the driver's warnings that it offered `path` to the engine (which is not started here).
class OfferCounter {
public:
    explicit OfferCounter(const QString& path) {
        s_path = path;
        s_count = 0;
        s_previous = qInstallMessageHandler(&OfferCounter::Handler);
    }
    ~OfferCounter() { qInstallMessageHandler(s_previous); }
    int Count() const { return s_count; }

private:
    static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains("upload_file failed") && text.contains(s_path)) ++s_count;
        if (s_previous) s_previous(type, context, text);
    }
    static QString s_path;
    static std::atomic<int> s_count;
    static QtMessageHandler s_previous;
};
QString OfferCounter::s_path;
std::atomic<int> OfferCounter::s_count{0};
QtMessageHandler OfferCounter::s_previous = nullptr;

TEST_F(UploaderDriver, CompletionRemovesTheOfferedRowsOnly) {
    const QString log = File("client.log");
    const QString other = File("other.log");
    ASSERT_TRUE(m_queue.AddLogFile(log, 11, 1));
    ASSERT_TRUE(m_queue.AddLogFile(log, 11, 7));  // the main client's own use of the path
    ASSERT_TRUE(m_queue.AddLogFile(other, 11, 1));
    Uploader uploader;
    uploader.OnUploadFileTimer();                 // offers both released files (the engine is not started)
    ASSERT_TRUE(m_queue.AddLogFile(log, 11, 1));  // queued again while its upload runs

    uploader.OnUploadProgress(log, 100);
    EXPECT_EQ(Rows(), (std::vector<Row>{{log, 7}, {other, 1}, {log, 1}}));
    EXPECT_TRUE(QFile::exists(log));

    // The newer row goes with the completion after it was offered.
    uploader.OnUploadFileTimer();
    uploader.OnUploadProgress(log, 100);
    EXPECT_EQ(Rows(), (std::vector<Row>{{log, 7}, {other, 1}}));
}

TEST_F(UploaderDriver, CrashReportStaysWhileARowStillNamesIt) {
    const QString crash = File("app.crash");
    ASSERT_TRUE(m_queue.AddLogFile(crash, 11, 1));
    Uploader uploader;
    uploader.SetCompletionCheck([](const CompletionProof::Query&) { return CompletionProof::Answer::Held; });
    uploader.OnUploadFileTimer();
    ASSERT_TRUE(m_queue.AddLogFile(crash, 11, 1));

    uploader.OnUploadProgress(crash, 100);
    SettleChecks();
    EXPECT_EQ(Rows(), (std::vector<Row>{{crash, 1}}));
    EXPECT_TRUE(QFile::exists(crash)) << "its newer row is due";

    uploader.OnUploadFileTimer();
    uploader.OnUploadProgress(crash, 100);
    SettleChecks();
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(QFile::exists(crash));
}

// One rule: a crash report leaves the disk, and its rows the queue, only once the service has
// confirmed that it holds it; otherwise both stay, the rows are offered again only after a wait,
// and they do not keep the program alive once the main client has gone.
TEST_F(UploaderDriver, ACrashReportGoesOnlyOnceTheServiceConfirmsIt) {
    const struct {
        const char* name;
        bool confirmed;
    } cases[] = {{"the service lists it", true}, {"the service does not list it", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString crash = File(QString("report%1.crash").arg(n++));
        ASSERT_TRUE(m_queue.AddLogFile(crash, 11, 1));
        Uploader uploader;
        std::mutex mutex;
        std::vector<CompletionProof::Query> asked;
        const bool confirmed = c.confirmed;
        uploader.SetCompletionCheck([&, confirmed](const CompletionProof::Query& q) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(q);
            return confirmed ? CompletionProof::Answer::Held : CompletionProof::Answer::NotHeld;
        });
        uploader.OnUploadFileTimer();
        uploader.OnUploadProgress(crash, 100);
        SettleChecks();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].path, crash);
        EXPECT_EQ(asked[0].business, "dorvaNe");
        EXPECT_EQ(asked[0].fileKey, QFileInfo(crash).fileName().toStdString());
        EXPECT_EQ(asked[0].orderId, "13800000000" + QDate::currentDate().toString("yyyyMMdd").toStdString());
        EXPECT_EQ(QFile::exists(crash), !c.confirmed);
        EXPECT_EQ(Rows().empty(), c.confirmed);
        if (!c.confirmed) {
            OfferCounter offers(crash);
            uploader.OnUploadFileTimer();
            EXPECT_EQ(offers.Count(), 0) << "offered again before its wait";
        }
        EXPECT_TRUE(DecidesToQuit(uploader));
        m_queue.DeleteRecord(crash);
    }
}

// One rule: a crash report whose completion the service did not confirm is offered again, file
// and rows unchanged, once its wait has passed (30 s, doubled after each failure) and not before;
// the engine sends it again, and it leaves disk and queue only after a confirmed completion. The
// driver's clock is the test's own, so no wait is real.
TEST_F(UploaderDriver, AnUnconfirmedCrashReportIsOfferedAgainOnceItsWaitHasPassed) {
    const struct {
        const char* name;
        int unconfirmed;  // asks answered "not held" before the one that confirms
    } cases[] = {{"confirmed at the second ask", 1}, {"confirmed at the third ask", 2}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nettest::HoldingService service;  // an honest service: each offer sends the report whole
        testsupport::TempDir data, config;
        nettest::ScriptedServer& server = service.server();
        nettest::write_config(config.path(), "pd", {server.url("/ask_auth"), server.url("/upload"), server.url("")});
        ASSERT_TRUE(init_upload_sdk(data.path(), config.path(), nullptr, "pd"));
        register_progress(&Vesk::callback, nullptr);

        const QString crash = File(QString("unconfirmed%1.crash").arg(n++));
        ASSERT_TRUE(m_queue.AddLogFile(crash, 11, 1));
        {
            Uploader uploader;
            // Written a while ago by the driver's clock, so at rest: an unchanged file is offered
            // again only because its wait has passed.
            std::atomic<qint64> clockNs{(QDateTime::currentMSecsSinceEpoch() + 10000) * 1000000};
            uploader.SetClock([&clockNs] { return clockNs.load(); });
            std::atomic<int> asks{0};
            const int unconfirmed = c.unconfirmed;
            uploader.SetCompletionCheck(
                [&asks, unconfirmed](const CompletionProof::Query&) {
                    return ++asks > unconfirmed ? CompletionProof::Answer::Held : CompletionProof::Answer::NotHeld;
                });

            uploader.OnUploadFileTimer();
            qint64 waitMs = Uploader::PROOF_RETRY_FIRST_MS;
            for (int failure = 1; failure <= c.unconfirmed; ++failure) {
                SCOPED_TRACE(failure);
                ASSERT_TRUE(RunUntil([&] { return asks.load() == failure; })) << "no completion was checked";
                SettleChecks();
                EXPECT_TRUE(QFile::exists(crash));
                EXPECT_EQ(Rows(), (std::vector<Row>{{crash, 1}}));

                const uint64_t offers = OffersPosted();
                clockNs += (waitMs - 1) * 1000000;
                uploader.OnUploadFileTimer();
                EXPECT_EQ(OffersPosted(), offers) << "offered again before its wait had passed";
                clockNs += 1000000;
                uploader.OnUploadFileTimer();
                EXPECT_EQ(OffersPosted(), offers + 1) << "not offered again once its wait had passed";
                uploader.OnUploadFileTimer();
                EXPECT_EQ(OffersPosted(), offers + 1) << "offered again while it is being sent";
                waitMs *= 2;
            }
            ASSERT_TRUE(RunUntil([&] { return asks.load() == c.unconfirmed + 1; })) << "the re-sent report was not checked";
            SettleChecks();
            EXPECT_TRUE(Rows().empty());
            EXPECT_FALSE(QFile::exists(crash));
            EXPECT_EQ(service.completed().size(), static_cast<size_t>(c.unconfirmed + 1));
            EXPECT_EQ(asks.load(), c.unconfirmed + 1);
        }  // the driver ends the engine
    }
}

// One rule: rows the program can do nothing more for in this run (a completed upload whose rows
// cannot be removed, a file the service refused) are not offered again and do not keep the
// program alive after the main client has gone.
TEST_F(UploaderDriver, RowsThisRunCannotFinishDoNotKeepItAlive) {
    const QString log = File("stuck.log");
    ASSERT_TRUE(m_queue.AddLogFile(log, 11, 1));
    {
        SCOPED_TRACE("rows of a completed upload that cannot be removed");
        Uploader uploader;
        uploader.OnUploadFileTimer();
        BlockDeletes();
        uploader.OnUploadProgress(log, 100);
        EXPECT_EQ(Rows(), (std::vector<Row>{{log, 1}}));
        OfferCounter offers(log);
        uploader.OnUploadFileTimer();
        uploader.OnUploadFileTimer();
        EXPECT_EQ(offers.Count(), 0) << "a completed upload was offered again";
        EXPECT_TRUE(DecidesToQuit(uploader));
        // A removal that works again finishes the rows, without another offer.
        ReleaseDeletes();
        uploader.OnUploadFileTimer();
        EXPECT_TRUE(Rows().empty());
        EXPECT_EQ(offers.Count(), 0);
    }
    ASSERT_TRUE(m_queue.AddLogFile(log, 11, 1));
    {
        SCOPED_TRACE("a file the service refused");
        Uploader uploader;
        uploader.OnUploadFileTimer();
        uploader.OnUploadProgress(log, UPLOAD_PROGRESS_REFUSED);
        EXPECT_EQ(Rows(), (std::vector<Row>{{log, 1}}));
        EXPECT_TRUE(DecidesToQuit(uploader));
        // A later completion (the file changed, or the service took it after all) still counts.
        uploader.OnUploadProgress(log, 100);
        EXPECT_TRUE(Rows().empty());
    }
}

TEST_F(UploaderDriver, ReportOfAPathNeverOfferedRemovesNothing) {
    const QString log = File("late.log");
    Uploader uploader;
    uploader.OnUploadFileTimer();
    ASSERT_TRUE(m_queue.AddLogFile(log, 11, 1));
    uploader.OnUploadProgress(log, 100);
    EXPECT_EQ(Rows(), (std::vector<Row>{{log, 1}}));
}

// Only reads that meet another program's lock in a row, with the main client gone, end the
// program: a queue locked for a moment, over and over, is read again each time it is free, and
// while the main client runs a lock only delays, however long it lasts.
TEST_F(UploaderDriver, OnlyBusyReadsInARowEndTheProgram) {
    const struct {
        const char* name;
        int rounds;
        int lockedTicks;  // per round, each round ending with one tick of a free queue
        bool clientRuns;
        bool ends;
    } cases[] = {
        {"locked for a moment, over and over", 3 * Uploader::MAX_BUSY_READS, 1, false, false},
        {"locked tick after tick", 1, Uploader::MAX_BUSY_READS, false, true},
        {"locked tick after tick while the main client runs", 1, 3 * Uploader::MAX_BUSY_READS, true, false},
    };
    // A locked read fails at once instead of after the busy timeout.
    ASSERT_TRUE(
        QSqlQuery(QSqlDatabase::database(LogUploadRecord::CONNECTION_NAME)).exec("pragma busy_timeout = 0"));
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-program");
        other.setDatabaseName(LogUploadRecord::DatabasePath());
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        // A released row of a file that is gone: every pass that reads the queue drops it.
        const QString gone = QString::fromStdString(m_dir.file("gone.log"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The main client's single-instance key, held by this process.
            if (c.clientRuns) ASSERT_FALSE(Vesk::SingleApplication::CreateSingleApp(Vesk::MAIN_APP_IDENTIFIER)->isRunning());
            Uploader uploader;
            for (int round = 0; round < c.rounds; ++round) {
                ASSERT_TRUE(m_queue.AddLogFile(gone, 11, 1));
                ASSERT_TRUE(lock.exec("begin exclusive"));
                for (int tick = 0; tick < c.lockedTicks; ++tick) uploader.OnUploadFileTimer();
                ASSERT_TRUE(lock.exec("rollback"));
                ASSERT_EQ(Rows(), (std::vector<Row>{{gone, 1}})) << "read through the lock";
                uploader.OnUploadFileTimer();
                if (!c.ends) ASSERT_TRUE(Rows().empty()) << "ended after round " << round;
            }
            EXPECT_EQ(Rows().empty(), !c.ends);
            ASSERT_TRUE(m_queue.DeleteRecord(gone));
            Vesk::SingleApplication::DestroySingleApp();
        }
        lock = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("other-program");
}

// The main thread never waits for the network or the engine's worker: with the worker held
// inside a request the service never answers, passes with new rows and a changed file return,
// and none of them sends a request of its own.
TEST_F(UploaderDriver, APassNeverWaitsForTheNetwork) {
    nettest::HoldingService service(std::chrono::seconds(120));
    service.hold_once([](const nettest::RawRequest&) { return true; });
    testsupport::TempDir data, config;
    nettest::ScriptedServer& server = service.server();
    nettest::write_config(config.path(), "pd",
                          {server.url("/ask_auth"), server.url("/upload"), server.url("")});
    ASSERT_TRUE(init_upload_sdk(data.path(), config.path(), nullptr, "pd"));

    const QString first = File("first.log");
    const QString second = File("second.log");
    ASSERT_TRUE(m_queue.AddLogFile(first, 11, 1));
    ASSERT_TRUE(m_queue.AddLogFile(second, 11, 1));
    Uploader uploader;
    uploader.OnUploadFileTimer();
    ASSERT_TRUE(service.wait_holding());  // the worker is inside the held request (first.log)

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_queue.AddLogFile(File(QString("more-%1.log").arg(i)), 11, 1));
        // A queued file that changed is offered again (not the one being sent: that would end its
        // own transfer, and the worker would begin another request).
        ASSERT_TRUE(testsupport::write_file(second.toStdString(), "changed " + std::to_string(i)));
        uploader.OnUploadFileTimer();
    }
    EXPECT_EQ(service.holding(), 1);  // every pass returned while the request is still held
    EXPECT_EQ(server.requests().size(), 1u);
    destroy_upload_sdk();  // ends the held transfer at once
    EXPECT_EQ(service.holding(), 1);
    service.release();
}

// A pass while the worker is busy with an attempt (here held in it, taking no message in): it
// offers new rows and a changed file and returns; the worker takes them in when it is free.
TEST_F(UploaderDriver, APassNeverWaitsForTheWorker) {
    struct HeldAttempt {
        std::mutex mutex;
        std::condition_variable cv;
        bool inside = false;
        bool released = false;
        bool gaveUp = false;
    } held;
    // Whatever the outcome, the engine stops (its worker freed) before `held` goes.
    struct Stop {
        HeldAttempt& held;
        ~Stop() {
            {
                std::lock_guard<std::mutex> lock(held.mutex);
                held.released = true;
                held.cv.notify_all();
            }
            destroy_upload_sdk();
            set_attempt_seam(g_uploader, nullptr);
        }
    } stop{held};
    testsupport::TempDir data, config;
    nettest::write_config(config.path(), "pd",
                          {"http://127.0.0.1:9/ask_auth", "http://127.0.0.1:9/upload", "http://127.0.0.1:9"});
    set_attempt_seam(g_uploader, [&held](resume_record*) {
        std::unique_lock<std::mutex> lock(held.mutex);
        held.inside = true;
        held.cv.notify_all();
        // Bounded, so that a pass that waits for the worker fails the test instead of hanging it.
        held.gaveUp = !held.cv.wait_for(lock, std::chrono::seconds(20), [&held] { return held.released; });
        return -1;
    });
    ASSERT_TRUE(init_upload_sdk(data.path(), config.path(), nullptr, "pd"));

    const QString first = File("first.log");
    const QString second = File("second.log");
    ASSERT_TRUE(m_queue.AddLogFile(first, 11, 1));
    ASSERT_TRUE(m_queue.AddLogFile(second, 11, 1));
    Uploader uploader;
    uploader.OnUploadFileTimer();
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(60), [&held] { return held.inside; }));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_queue.AddLogFile(File(QString("more-%1.log").arg(i)), 11, 1));
        ASSERT_TRUE(testsupport::write_file(second.toStdString(), "changed " + std::to_string(i)));
        uploader.OnUploadFileTimer();
    }
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        EXPECT_FALSE(held.gaveUp) << "a pass waited for the worker";
        held.released = true;
        held.cv.notify_all();
    }
    g_uploader.wait_until_taken_in();  // the worker, free again, takes every offer in
    destroy_upload_sdk();
    EXPECT_EQ(g_uploader.records.size(), 5u);
}

}  // namespace

namespace {

// A check answering from a list, one answer per ask (the last one again once it runs out).
class ScriptedCheck {
public:
    explicit ScriptedCheck(std::vector<CompletionProof::Answer> answers) : m_answers(std::move(answers)) {}
    std::function<CompletionProof::Answer(const CompletionProof::Query&)> Fn() {
        return [this](const CompletionProof::Query&) {
            const int n = m_asks++;
            return m_answers[std::min<size_t>(n, m_answers.size() - 1)];
        };
    }
    int Asks() const { return m_asks.load(); }

private:
    std::vector<CompletionProof::Answer> m_answers;
    std::atomic<int> m_asks{0};
};

}  // namespace

// One rule: a log whose completion the engine could not read from the service's answer goes only
// once the service lists it; one the service does not list stays, and so does one whose check got
// no answer. A log completed on the service's own word (100) goes without a check.
TEST_F(UploaderDriver, ALogCompletedOnAnUnreadableAnswerGoesOnlyOnceTheServiceListsIt) {
    const struct {
        const char* name;
        int percent;
        CompletionProof::Answer answer;
        int asks;
        bool goes;
    } cases[] = {
        {"the service's own completion", 100, CompletionProof::Answer::NotHeld, 0, true},
        {"unreadable, then listed", UPLOAD_PROGRESS_UNCONFIRMED, CompletionProof::Answer::Held, 1, true},
        {"unreadable, then not listed", UPLOAD_PROGRESS_UNCONFIRMED, CompletionProof::Answer::NotHeld, 1, false},
        {"unreadable, then no answer", UPLOAD_PROGRESS_UNCONFIRMED, CompletionProof::Answer::NoAnswer, 1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString log = File(QString("unread%1.log").arg(n++));
        ASSERT_TRUE(m_queue.AddLogFile(log, 11, 1));
        Uploader uploader;
        ScriptedCheck check({c.answer});
        uploader.SetCompletionCheck(check.Fn());
        uploader.OnUploadFileTimer();
        uploader.OnUploadProgress(log, c.percent);
        SettleChecks();
        EXPECT_EQ(check.Asks(), c.asks);
        EXPECT_EQ(Rows().empty(), c.goes);
        EXPECT_TRUE(QFile::exists(log)) << "a log file stays on disk";
        EXPECT_TRUE(DecidesToQuit(uploader));
        m_queue.DeleteRecord(log);
    }
}

// One rule: a completion whose check gets no answer (the service cannot answer the query) is not
// sent again, in this run or the next: the check alone is asked again after 30 s (doubling), and
// at each start; file and rows are kept at most a week after the first check without an answer,
// then the completion stands. An answer that does not list the file ends the wait: it is sent again.
TEST_F(UploaderDriver, ACheckWithoutAnswerIsAskedAgainWithoutSendingAgainForAtMostAWeek) {
    testsupport::TempDir state;
    const QString ledger = QString::fromStdString(state.file("unconfirmed_completions.json"));
    const QString crash = File("noanswer.crash");
    ASSERT_TRUE(m_queue.AddLogFile(crash, 11, 1));
    std::atomic<qint64> clockNs{(QDateTime::currentMSecsSinceEpoch() + 10000) * 1000000};
    ScriptedCheck check({CompletionProof::Answer::NoAnswer});
    {
        Uploader uploader;
        uploader.SetClock([&clockNs] { return clockNs.load(); });
        uploader.SetProofLedgerFile(ledger);
        uploader.SetCompletionCheck(check.Fn());
        uploader.OnUploadFileTimer();
        uploader.OnUploadProgress(crash, 100);
        SettleChecks();
        EXPECT_EQ(check.Asks(), 1);
        EXPECT_TRUE(QFile::exists(ledger));
        OfferCounter offers(crash);
        clockNs += (Uploader::PROOF_RETRY_FIRST_MS - 1) * 1000000;
        uploader.OnUploadFileTimer();
        SettleChecks();
        EXPECT_EQ(check.Asks(), 1) << "asked again before its wait";
        clockNs += 1000000;
        uploader.OnUploadFileTimer();
        SettleChecks();
        EXPECT_EQ(check.Asks(), 2) << "not asked again after its wait";
        EXPECT_EQ(offers.Count(), 0) << "sent again";
        EXPECT_TRUE(DecidesToQuit(uploader));
    }
    // The next start asks again at its first pass, without sending the report.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Uploader uploader;
        uploader.SetClock([&clockNs] { return clockNs.load(); });
        uploader.SetProofLedgerFile(ledger);
        uploader.SetCompletionCheck(check.Fn());
        OfferCounter offers(crash);
        const int before = check.Asks();
        uploader.OnUploadFileTimer();
        SettleChecks();
        EXPECT_EQ(check.Asks(), before + 1);
        EXPECT_EQ(offers.Count(), 0) << "sent again at a start";
        EXPECT_TRUE(QFile::exists(crash));
        EXPECT_EQ(Rows(), (std::vector<Row>{{crash, 1}}));
        EXPECT_TRUE(DecidesToQuit(uploader));
        clockNs += (Uploader::PROOF_NO_ANSWER_KEEP_MS / 2) * 1000000;
    }
    // A week after the first check without an answer, the completion stands.
    {
        Uploader uploader;
        uploader.SetClock([&clockNs] { return clockNs.load(); });
        uploader.SetProofLedgerFile(ledger);
        uploader.SetCompletionCheck(check.Fn());
        uploader.OnUploadFileTimer();
        SettleChecks();
        EXPECT_TRUE(Rows().empty());
        EXPECT_FALSE(QFile::exists(crash));
    }
    // A changed file is sent again rather than checked; an answer not listing it ends the wait.
    const struct {
        const char* name;
        bool change;
        CompletionProof::Answer second;
        int asks;   // after the start that follows the first check
        bool sent;  // offered again at that start
    } cases[] = {
        {"changed since", true, CompletionProof::Answer::NoAnswer, 1, true},
        {"then not listed", false, CompletionProof::Answer::NotHeld, 2, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString report = File(QString("again%1.crash").arg(n++));
        ASSERT_TRUE(m_queue.AddLogFile(report, 11, 1));
        ScriptedCheck answers({CompletionProof::Answer::NoAnswer, c.second});
        {
            Uploader uploader;
            uploader.SetClock([&clockNs] { return clockNs.load(); });
            uploader.SetProofLedgerFile(ledger);
            uploader.SetCompletionCheck(answers.Fn());
            uploader.OnUploadFileTimer();
            uploader.OnUploadProgress(report, 100);
            SettleChecks();
        }
        if (c.change) ASSERT_TRUE(testsupport::write_file(report.toStdString(), "other lines, longer\n"));
        Uploader uploader;
        uploader.SetClock([&clockNs] { return clockNs.load(); });
        uploader.SetProofLedgerFile(ledger);
        uploader.SetCompletionCheck(answers.Fn());
        OfferCounter offers(report);
        uploader.OnUploadFileTimer();
        SettleChecks();
        EXPECT_EQ(answers.Asks(), c.asks);
        EXPECT_EQ(offers.Count(), c.sent ? 1 : 0);
        if (!c.sent) {
            // Not listed: offered again once its wait has passed.
            clockNs += Uploader::PROOF_RETRY_LONGEST_MS * 1000000;
            uploader.OnUploadFileTimer();
            EXPECT_EQ(offers.Count(), 1);
        }
        EXPECT_TRUE(QFile::exists(report));
        m_queue.DeleteRecord(report);
    }
}

// A burst of completions (a long queue drained by the engine) costs one look at the queue, not
// one each: with 100,000 rows each look reads every row, and one per completion kept the event
// loop from ever answering app_exit.
TEST_F(UploaderDriver, ABurstOfCompletionsReadsTheQueueOnce) {
    QStringList logs;
    for (int i = 0; i < 20; ++i) {
        logs << File(QString("burst%1.log").arg(i));
        ASSERT_TRUE(m_queue.AddLogFile(logs.last(), 11, 1));
    }
    Uploader uploader;
    uploader.OnUploadFileTimer();  // offers every file (the engine is not started)
    const int before = uploader.QueueReads();
    for (const QString& log : logs) uploader.OnUploadProgress(log, 100);
    EXPECT_TRUE(Rows().empty());
    // The exit check still comes, once, after the burst: the queue is empty and no client runs.
    EXPECT_TRUE(DecidesToQuit(uploader));
    EXPECT_LE(uploader.QueueReads() - before, 2);
}
