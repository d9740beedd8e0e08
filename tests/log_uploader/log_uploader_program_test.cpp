// The log uploader end to end: real uploader, stand-in main client and file service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "AppChannel.h"
#include "ProgramFixture.h"
#include "net_engine_support.h"
#include "net_holding_service.h"

using lutest::ProgramFixture;
using lutest::WaitUntil;

namespace {

constexpr int EXIT_WAIT_MS = 60000;
// For a whole pass of the uploader over its queue (it makes one every five seconds).
constexpr int PASS_WAIT_MS = 60000;

class LogUploaderProgram : public ProgramFixture {
protected:
    QString EngineInfoLog() const {
        return QString::fromStdString(testsupport::read_file((EngineDir() + "/upload_info.log").toStdString()));
    }
    // A crash report uploaded whole, its completion check held by a service that does not
    // answer the metadata query; then app_exit (or the main client's end).
    void RunStalledCompletionCheck(bool byAppExit);
};

TEST_F(LogUploaderProgram, SecondStartEndsAtOnceAndChangesNothing) {
    StartService();
    const QString held = MakeLog("held.log", 2000);
    const QString sent = MakeLog("sent.log", 3000);
    StartClient({"--phone", "13800000000", "--flag", "0", "--add", held, "--flag", "1", "--add", sent}, true);
    QProcess* first = StartUploader();
    ASSERT_TRUE(WaitUntil([&] { return Delivered(sent) && QueueRows().size() == 1; }, EXIT_WAIT_MS));

    const auto rowsBefore = QueueRows();
    const std::string infoLogBefore =
        testsupport::read_file((EngineDir() + "/upload_info.log").toStdString());
    ASSERT_FALSE(infoLogBefore.empty());

    QProcess* second = StartUploader();
    ASSERT_TRUE(WaitExit(second, 15000));
    EXPECT_EQ(ExitCode(second), 0);

    EXPECT_EQ(first->state(), QProcess::Running);
    const auto rowsAfter = QueueRows();
    ASSERT_EQ(rowsAfter.size(), rowsBefore.size());
    EXPECT_EQ(rowsAfter[0].filePath, held);
    EXPECT_EQ(rowsAfter[0].flag, 0);
    // A second engine start would have emptied the first one's log.
    EXPECT_EQ(testsupport::read_file((EngineDir() + "/upload_info.log").toStdString())
                  .substr(0, infoLogBefore.size()),
              infoLogBefore);
    EXPECT_EQ(m_service->stored_files().size(), 1u);
}

TEST_F(LogUploaderProgram, HeldRowsWaitForTheClientAndAreUploadedAfterItEnds) {
    StartService();
    const QString held = MakeLog("held.log", 70000);
    const QString released = MakeLog("released.log", 5000);
    QProcess* client = StartClient(
        {"--phone", "13800000000", "--flag", "0", "--add", held, "--flag", "1", "--add", released}, true);
    QProcess* uploader = StartUploader();

    ASSERT_TRUE(WaitUntil([&] { return Delivered(released); }, EXIT_WAIT_MS));
    // Held back while the client runs, over at least one further pass; the program stays.
    ASSERT_TRUE(WaitForWholePass(PASS_WAIT_MS));
    EXPECT_FALSE(Delivered(held));
    const auto rows = QueueRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].filePath, held);
    EXPECT_EQ(rows[0].flag, 0);
    EXPECT_EQ(uploader->state(), QProcess::Running);

    EndClient(client);
    ASSERT_TRUE(WaitExit(uploader, EXIT_WAIT_MS));
    EXPECT_EQ(ExitCode(uploader), 0);
    EXPECT_TRUE(Delivered(held));
    EXPECT_TRUE(QueueRows().isEmpty());
    EXPECT_TRUE(QFile::exists(held));
    EXPECT_TRUE(QFile::exists(released));
}

TEST_F(LogUploaderProgram, FinishedRowsGoCrashReportsAreRemovedRejectedFilesAreDropped) {
    StartService();
    enum class Kind { File, Fifo, Folder, Sparse };
    struct Entry {
        QString name;
        qint64 size;
        bool uploaded;
        bool keptOnDisk;
        Kind kind = Kind::File;
    };
    const std::vector<Entry> entries = {
        {"client.log", 300000, true, true},  // more than one chunk
        {"app.Crash", 4000, true, false},    // crash reports, any case
        {"helper.CRASH", 5000, true, false},    {"report.crash.log", 6000, true, true},  // ends in .log: kept
        {"we\"ird 100%.log", 7000, true, true},  // double quote and percent sign
        {"empty.log", 0, false, true},           // rejected by the engine, row dropped
        {"empty.crash", 0, false, false},        // rejected and, being an empty crash report, removed
        {"line\nbreak.crash", 2000, false, true},  // a path the engine refuses: row dropped, file kept
        // Refused without being read: never uploaded, so never removed.
        {"unreadable.crash", 0, false, true, Kind::Fifo},
        {"folder.crash", 0, false, true, Kind::Folder},
        {"too-large.crash", 600000000, false, true, Kind::Sparse},
    };
    QStringList args = {"--phone", "13800000000"};
    QStringList paths;
    std::vector<int> fifoFds;
    for (const Entry& e : entries) {
        switch (e.kind) {
            case Kind::File:
                paths << MakeLog(e.name, e.size);
                break;
            case Kind::Fifo:
                paths << Path("logs/" + e.name);
                ASSERT_EQ(::mkfifo(QFile::encodeName(paths.last()).constData(), 0600), 0);
                // Held open for writing, so that opening it for reading cannot block.
                fifoFds.push_back(::open(QFile::encodeName(paths.last()).constData(), O_RDWR | O_NONBLOCK));
                ASSERT_GE(fifoFds.back(), 0);
                break;
            case Kind::Folder:
                paths << Path("logs/" + e.name);
                ASSERT_TRUE(QDir().mkpath(paths.last()));
                break;
            case Kind::Sparse: {
                paths << Path("logs/" + e.name);
                QFile file(paths.last());
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                ASSERT_TRUE(file.resize(e.size));
                break;
            }
        }
        args << "--add" << paths.last();
    }
    const QString missing = Path("logs/missing.log");
    args << "--add" << missing;
    StartClient(args, false);
    // Rows of other writers: no path at all, an empty path, and a flag that is not ours.
    {
        Vesk::LogUploadRecord queue;
        ASSERT_TRUE(queue.Init());
        Vesk::LogUploadRecord::UploadRecord row;
        row.flag = 1;
        row.filePath = QString();  // NULL
        ASSERT_TRUE(queue.AddRecord(row));
        row.flag = 0;
        row.filePath = QStringLiteral("");
        ASSERT_TRUE(queue.AddRecord(row));
        row.flag = 7;
        row.filePath = Path("logs/foreign.log");
        ASSERT_TRUE(queue.AddRecord(row));
        queue.UnInit();
    }
    ASSERT_EQ(QueueRows().size(), static_cast<int>(entries.size()) + 4);
    QMap<QString, QByteArray> contents;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind == Kind::File)
            contents[paths[i]] = QByteArray::fromStdString(testsupport::read_file(paths[i].toStdString()));
    }

    QProcess* uploader = StartUploader();
    ASSERT_TRUE(WaitExit(uploader, EXIT_WAIT_MS));
    EXPECT_EQ(ExitCode(uploader), 0);
    for (int fd : fifoFds) ::close(fd);

    // Only the row with the foreign flag is left, untouched.
    const auto left = QueueRows();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].flag, 7);
    EXPECT_EQ(left[0].filePath, Path("logs/foreign.log"));
    const auto stored = StoredByMd5();
    size_t expectedUploads = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        SCOPED_TRACE(e.name.toStdString());
        EXPECT_EQ(QFileInfo::exists(paths[i]), e.keptOnDisk);
        if (!e.uploaded) continue;
        ++expectedUploads;
        const auto it = stored.find(lutest::Md5Hex(contents[paths[i]]).toStdString());
        ASSERT_NE(it, stored.end());
        EXPECT_EQ(QByteArray::fromStdString(it->second.content()), contents[paths[i]]);
        EXPECT_EQ(it->second.header("X-Key-Filekey"), e.name.toStdString());
    }
    EXPECT_EQ(m_service->stored_files().size(), expectedUploads);
}

// A refused row takes only itself: the same path queued again and held stays, and is uploaded
// once the client has written the file and released the row.
TEST_F(LogUploaderProgram, RefusedRowLeavesTheHeldRowOfTheSamePath) {
    StartService();
    const QString log = MakeLog("twice.log", 0);
    QProcess* client = StartClient(
        {"--phone", "13800000000", "--flag", "1", "--add", log, "--flag", "0", "--add", log}, true);
    QProcess* uploader = StartUploader();
    // A whole pass has offered the released row of the empty file, and the engine refused it.
    ASSERT_TRUE(WaitForWholePass(PASS_WAIT_MS));
    const auto rows = QueueRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].filePath, log);
    EXPECT_EQ(rows[0].flag, 0);

    ASSERT_TRUE(testsupport::write_file(log.toStdString(), std::string(3000, 'l')));
    {
        Vesk::LogUploadRecord queue;
        ASSERT_TRUE(queue.Init());
        ASSERT_TRUE(queue.ReleaseRecord(log));
        queue.UnInit();
    }
    ASSERT_TRUE(WaitUntil([&] { return Delivered(log); }, EXIT_WAIT_MS));
    EndClient(client);
    ASSERT_TRUE(WaitExit(uploader, EXIT_WAIT_MS));
    EXPECT_EQ(ExitCode(uploader), 0);
    EXPECT_TRUE(QueueRows().isEmpty());
}

TEST_F(LogUploaderProgram, HeadersCarryTheRowAndTheOrderId) {
    StartService();
    const QString withOrder = MakeLog("with-order.log", 1000);
    const QString withoutOrder = MakeLog("without-order.log", 1100);
    const QString noPhone = MakeLog("no-phone.log", 1200);
    const QString lineBreaks = MakeLog("line-breaks.log", 1300);
    const QDate dayBefore = QDate::currentDate();
    StartClient({"--env", "qa",      "--client-version", "3.2.1",       "--key", "k1",         "--uid",
                 "4711",  "--phone", "13800000000",      "--user-name", "Lin",   "--log-type", "5",
                 "--add", withOrder, "--order-id",       "ORD-77",      "--add", withoutOrder},
                false);
    StartClient({"--log-type", "16", "--add", noPhone}, false);
    StartClient({"--phone", "139", "--user-name", "two\nlines\r", "--add", lineBreaks}, false);
    // A row of another writer with a NUL in a value, which no header line can carry.
    const QString nulByte = MakeLog("nul-byte.log", 1400);
    {
        Vesk::LogUploadRecord queue;
        ASSERT_TRUE(queue.Init());
        Vesk::LogUploadRecord::UploadRecord row;
        row.flag = 1;
        row.filePath = nulByte;
        row.userName = QStringLiteral("nul") + QChar(0) + QStringLiteral("byte");
        ASSERT_TRUE(queue.AddRecord(row));
        queue.UnInit();
    }

    QProcess* uploader = StartUploader();
    ASSERT_TRUE(WaitExit(uploader, EXIT_WAIT_MS));
    EXPECT_EQ(ExitCode(uploader), 0);
    EXPECT_TRUE(QueueRows().isEmpty());

    const auto stored = StoredByMd5();
    auto headersOf = [&](const QString& path) {
        const auto it =
            stored.find(lutest::Md5Hex(QByteArray::fromStdString(testsupport::read_file(path.toStdString())))
                            .toStdString());
        return it == stored.end() ? testsupport::StoredUpload{} : it->second;
    };
    const auto dateSuffixOk = [&](const std::string& orderId, const std::string& phone) {
        for (const QDate& day : {dayBefore, QDate::currentDate()}) {
            if (orderId == phone + day.toString("yyyyMMdd").toStdString()) return true;
        }
        return false;
    };

    const auto a = headersOf(withOrder);
    ASSERT_FALSE(a.id.empty());
    EXPECT_EQ(a.header("X-Key-Order-Id"), "ORD-77");
    EXPECT_EQ(a.header("X-Tolvy-V1"), "ORD-77");
    EXPECT_EQ(a.header("X-Key-Biz"), "dorvaNe");
    EXPECT_EQ(a.header("X-File-Type"), "5");
    EXPECT_EQ(a.header("X-Tolvy-Platform"), "MAC");
    EXPECT_EQ(a.header("X-Tolvy-Key"), "k1");
    EXPECT_EQ(a.header("X-Tolvy-V2"), "qa");
    EXPECT_EQ(a.header("X-Tolvy-Uid"), "4711");
    EXPECT_EQ(a.header("X-Tolvy-User-Name"), "Lin");
    EXPECT_EQ(a.header("X-Key-Telephone"), "13800000000");
    EXPECT_EQ(a.header("X-Tolvy-App"), "3.2.1");
    EXPECT_EQ(a.header("Forward-Service-Name"), "default");
    EXPECT_EQ(a.header("X-Key-Filekey"), "with-order.log");

    const auto b = headersOf(withoutOrder);
    ASSERT_FALSE(b.id.empty());
    EXPECT_TRUE(dateSuffixOk(b.header("X-Key-Order-Id"), "13800000000")) << b.header("X-Key-Order-Id");
    // Headers with empty values are sent (and kept), not left out.
    const auto v1 = b.headers.find("X-Tolvy-V1");
    ASSERT_NE(v1, b.headers.end()) << "the empty order id of the row was not sent";
    EXPECT_EQ(v1->second, "");

    const auto c = headersOf(noPhone);
    ASSERT_FALSE(c.id.empty());
    EXPECT_EQ(c.header("X-Key-Order-Id").size(), 16u);
    EXPECT_TRUE(dateSuffixOk(c.header("X-Key-Order-Id"), "88888888")) << c.header("X-Key-Order-Id");
    EXPECT_EQ(c.header("X-File-Type"), "16");

    // A row holding line breaks is uploaded like any other, the breaks sent as spaces.
    const auto d = headersOf(lineBreaks);
    ASSERT_FALSE(d.id.empty());
    EXPECT_EQ(d.header("X-Tolvy-User-Name"), "two lines");
    const auto e = headersOf(nulByte);
    ASSERT_FALSE(e.id.empty()) << "the row with a NUL was not uploaded";
    EXPECT_EQ(e.header("X-Tolvy-User-Name"), "nul byte");
}

TEST_F(LogUploaderProgram, AppExitEndsTheProgramWhileTheClientRuns) {
    StartService();
    QProcess* client = StartClient({}, true);
    QProcess* uploader = StartUploader();
    ASSERT_TRUE(WaitUntil([] { return Vesk::AppChannel::IsAppRunning(Vesk::UPLOADER_IDENTTIFIER); }, 20000));
    // With the client running and nothing queued it stays.
    ASSERT_TRUE(WaitForWholePass(PASS_WAIT_MS));
    ASSERT_EQ(uploader->state(), QProcess::Running);

    EXPECT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::UPLOADER_IDENTTIFIER, Vesk::APP_EXIT_MSG));
    ASSERT_TRUE(WaitExit(uploader, 20000));
    EXPECT_EQ(ExitCode(uploader), 0);
    EXPECT_EQ(client->state(), QProcess::Running);
    EXPECT_FALSE(Vesk::AppChannel::IsAppRunning(Vesk::UPLOADER_IDENTTIFIER));
}

// The updater's app_exit while the service holds a chunk open: the program ends at once, without
// waiting for the service (the chunk is still held when it has ended), the file stays queued,
// and the next start uploads it whole. Rows queued behind it are offered by passes while the
// chunk is held: none of those offers waits for the worker, or app_exit would wait for them all.
TEST_F(LogUploaderProgram, AppExitDuringAStalledChunkEndsTheProgramWithTheFileStillQueued) {
    constexpr int BEHIND = 150;
    nettest::HoldingService service(std::chrono::seconds(300));
    service.hold_once([](const nettest::RawRequest& r) {
        return r.target == "/upload" && r.header("X-Content-Range").find("bytes 0-") != 0;
    });
    nettest::ScriptedServer& server = service.server();
    const std::string config = R"({"in_use":"pd","write_log":1,"pd":{"caproxy_url":")" +
                               server.url("/ask_auth") + R"(","uploader_url":")" + server.url("/upload") +
                               R"(","fileservice_url":")" + server.url("") + R"(","secret_key":")" +
                               nettest::KEY_HEX + R"("}})";
    ASSERT_TRUE(
        testsupport::write_file((m_strBundle + "/Contents/Resources/upload.json").toStdString(), config));
    const QString log = MakeLog("stalled.log", 2000000);
    QStringList args = {"--phone", "13800000000", "--add", log};
    for (int i = 0; i < BEHIND; ++i) args << "--add" << MakeLog(QString("behind-%1.log").arg(i), 64);
    QProcess* client = StartClient(args, true);
    QProcess* uploader = StartUploader();
    ASSERT_TRUE(service.wait_holding(std::chrono::seconds(120))) << ProcessOutput();

    EXPECT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::UPLOADER_IDENTTIFIER, Vesk::APP_EXIT_MSG));
    ASSERT_TRUE(WaitExit(uploader, EXIT_WAIT_MS)) << ProcessOutput();
    EXPECT_EQ(ExitCode(uploader), 0);
    EXPECT_EQ(service.holding(), 1) << "the program waited for the service";
    const auto rows = QueueRows();
    ASSERT_EQ(rows.size(), BEHIND + 1);
    EXPECT_EQ(rows[0].filePath, log);
    EXPECT_TRUE(service.completed().empty());

    // The next start, with the client gone, resumes the file and delivers it whole.
    service.release();
    EndClient(client);
    QProcess* again = StartUploader();
    ASSERT_TRUE(WaitExit(again, EXIT_WAIT_MS)) << ProcessOutput();
    EXPECT_EQ(ExitCode(again), 0);
    const auto completed = service.completed();
    ASSERT_EQ(completed.size(), static_cast<size_t>(BEHIND + 1));
    const auto stalled = std::find_if(completed.begin(), completed.end(),
                                      [](const auto& c) { return c.file_name == "stalled.log"; });
    ASSERT_NE(stalled, completed.end());
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stalled->content == file.readAll().toStdString());
    EXPECT_TRUE(QueueRows().isEmpty());
}

// The main client holds a write lock on the queue as the uploader starts: the first open meets
// it, and the program waits for the queue instead of ending; once the lock is gone the file is
// uploaded, and the program ends after the client as always.
TEST_F(LogUploaderProgram, QueueLockedAtStartOnlyDelaysTheUploads) {
    StartService();
    const QString log = MakeLog("behind-a-lock.log", 3000);
    QProcess* client = StartClient({"--phone", "13800000000", "--add", log}, true);
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "main-client-lock");
        other.setDatabaseName(Vesk::LogUploadRecord::DatabasePath());
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec("begin exclusive"));
        QProcess* uploader = StartUploader();
        const QString output = m_outputFiles.last();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return uploader->state() == QProcess::NotRunning ||
                       QString::fromStdString(testsupport::read_file(output.toStdString()))
                           .contains("The log upload queue is busy");
            },
            EXIT_WAIT_MS));
        ASSERT_EQ(uploader->state(), QProcess::Running) << "a busy queue ended the program";
        // Still locked over a whole pass: the program stays and has uploaded nothing.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return QString::fromStdString(testsupport::read_file(output.toStdString()))
                           .count("database is locked") >= 2;
            },
            PASS_WAIT_MS));
        EXPECT_EQ(uploader->state(), QProcess::Running);
        EXPECT_TRUE(m_service->stored_files().empty());
        ASSERT_TRUE(lock.exec("rollback"));
        lock = QSqlQuery();
        other.close();

        ASSERT_TRUE(WaitUntil([&] { return Delivered(log); }, EXIT_WAIT_MS)) << ProcessOutput();
        EndClient(client);
        ASSERT_TRUE(WaitExit(uploader, EXIT_WAIT_MS));
        EXPECT_EQ(ExitCode(uploader), 0);
    }
    QSqlDatabase::removeDatabase("main-client-lock");
    EXPECT_TRUE(QueueRows().isEmpty());
}

void LogUploaderProgram::RunStalledCompletionCheck(bool byAppExit) {
    testsupport::FileServiceOptions options;
    options.fault_scope = "/fetch_meta";
    options.delay_ms = 600000;  // the metadata query is not answered while the test runs
    StartService(options);
    const QString report = MakeLog("app.crash", 5000);
    QProcess* client = StartClient({"--phone", "13800000000", "--add", report}, true);
    QProcess* uploader = StartUploader();
    // The service holds the whole report, and the driver's check has begun asking it.
    ASSERT_TRUE(WaitUntil([&] { return Delivered(report) && EngineInfoLog().contains("http request body"); },
                          EXIT_WAIT_MS))
        << ProcessOutput();

    if (byAppExit)
        EXPECT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::UPLOADER_IDENTTIFIER, Vesk::APP_EXIT_MSG));
    else
        EndClient(client);
    // Bounded below the query's own 30 s time-out: ending only when the query gives up would be
    // waiting on the network.
    ASSERT_TRUE(WaitExit(uploader, 20000)) << "the exit waited for the completion check\n" << ProcessOutput();
    EXPECT_EQ(ExitCode(uploader), 0);
    // Unconfirmed, so kept: the report and its row stay for the next start.
    EXPECT_TRUE(QFile::exists(report));
    ASSERT_EQ(QueueRows().size(), 1);

    // The next start, with a service that answers and the client gone, confirms and removes it.
    m_service->options().delay_ms = 0;
    m_service->options().fault_scope.clear();
    std::string error;
    // Killed: a service stopped politely would first wait for the request it holds.
    ASSERT_TRUE(m_service->restart(&error, true)) << error;
    if (byAppExit) EndClient(client);
    QProcess* again = StartUploader();
    ASSERT_TRUE(WaitExit(again, EXIT_WAIT_MS)) << ProcessOutput();
    EXPECT_EQ(ExitCode(again), 0);
    EXPECT_FALSE(QFile::exists(report));
    EXPECT_TRUE(QueueRows().isEmpty());
}

TEST_F(LogUploaderProgram, AppExitAbandonsAStalledCompletionCheck) {
    RunStalledCompletionCheck(true);
}

TEST_F(LogUploaderProgram, TheClientsEndAbandonsAStalledCompletionCheck) {
    RunStalledCompletionCheck(false);
}

// A queue database with a corrupt page: the reason is logged once and the program ends, also while
// the main client runs, instead of polling for ever; it offers none of the rows (those before
// the corrupt page included: a read cut short is no queue).
TEST_F(LogUploaderProgram, UnreadableQueueIsLoggedOnceAndEndsTheProgram) {
    StartService();
    QStringList args = {"--phone", "13800000000"};
    // Long names, so that the rows fill several pages of the table.
    for (int i = 0; i < 60; ++i)
        args << "--add"
             << MakeLog(QString("row-%1-%2.log").arg(i, 3, 10, QChar('0')).arg(QString(200, 'x')), 100);
    StartClient(args, false);
    ASSERT_TRUE(testsupport::corrupt_sqlite_page_holding((m_strAppData + "/log/upload_info").toStdString(),
                                                         "row-045-"));
    QProcess* client = StartClient({}, true);
    QProcess* uploader = StartUploader();
    const QString output = m_outputFiles.last();
    ASSERT_TRUE(WaitExit(uploader, 30000)) << ProcessOutput();
    EXPECT_EQ(ExitCode(uploader), 0);
    const QString text = QString::fromStdString(testsupport::read_file(output.toStdString()));
    EXPECT_EQ(text.count("Read log records failed"), 1) << text.toStdString();
    EXPECT_TRUE(text.contains("malformed")) << text.toStdString();
    EXPECT_TRUE(m_service->stored_files().empty());
    EXPECT_EQ(client->state(), QProcess::Running);
}

// The stand-in main client is also what the updater restarts and raises.
TEST_F(LogUploaderProgram, StandInClientRecordsItsStartsAndAnswersCommands) {
    const QString starts = Path("starts.jsonl");
    const QString messages = Path("messages.txt");
    QProcess* client = StartClient({"--record-args", starts, "--message-log", messages}, true);
    QProcess* second = StartClient({"noCheckUpdate=1", "--record-args", starts}, false);
    EXPECT_EQ(ExitCode(second), 0);
    ASSERT_TRUE(WaitUntil([&] { return QFile(messages).size() > 0; }, 20000));
    EXPECT_EQ(testsupport::read_file(messages.toStdString()), "app_show\n");

    const QList<QByteArray> lines =
        QByteArray::fromStdString(testsupport::read_file(starts.toStdString())).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject last = QJsonDocument::fromJson(lines[1]).object();
    const QJsonArray args = last["args"].toArray();
    ASSERT_FALSE(args.isEmpty());
    EXPECT_EQ(args[0].toString(), "noCheckUpdate=1");
    EXPECT_EQ(last["cwd"].toString(), QString::fromStdString(m_root->path()));

    EndClient(client);
    EXPECT_FALSE(Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER));
}

}  // namespace
