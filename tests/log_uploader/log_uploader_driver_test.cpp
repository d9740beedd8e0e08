// The driver's handling of queue rows around a completion, without an engine: the rows a
// completed upload was offered for go, rows queued for the same path since then stay.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>

#include "LogUploadRecord.h"
#include "TestSupport.h"
#include "Uploader.h"
#include "net_engine_support.h"
#include "net_holding_service.h"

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

    testsupport::TempDir m_dir;
    LogUploadRecord m_queue;
};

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
    uploader.OnUploadFileTimer();
    ASSERT_TRUE(m_queue.AddLogFile(crash, 11, 1));

    uploader.OnUploadProgress(crash, 100);
    EXPECT_EQ(Rows(), (std::vector<Row>{{crash, 1}}));
    EXPECT_TRUE(QFile::exists(crash)) << "its newer row is due";

    uploader.OnUploadFileTimer();
    uploader.OnUploadProgress(crash, 100);
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(QFile::exists(crash));
}

TEST_F(UploaderDriver, ReportOfAPathNeverOfferedRemovesNothing) {
    const QString log = File("late.log");
    Uploader uploader;
    uploader.OnUploadFileTimer();
    ASSERT_TRUE(m_queue.AddLogFile(log, 11, 1));
    uploader.OnUploadProgress(log, 100);
    EXPECT_EQ(Rows(), (std::vector<Row>{{log, 1}}));
}

// Only reads that meet another program's lock in a row end the program: a queue locked for a
// moment, over and over, while the uploader runs, is read again each time it is free.
TEST_F(UploaderDriver, OnlyBusyReadsInARowEndTheProgram) {
    const struct {
        const char* name;
        int rounds;
        int lockedTicks;  // per round, each round ending with one tick of a free queue
        bool ends;
    } cases[] = {
        {"locked for a moment, over and over", 3 * Uploader::MAX_BUSY_READS, 1, false},
        {"locked tick after tick", 1, Uploader::MAX_BUSY_READS, true},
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

}  // namespace
