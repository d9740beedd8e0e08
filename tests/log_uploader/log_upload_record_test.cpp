// The queue table shared with the main client: layout, writing rules, and that paths
// holding SQL-significant characters are treated like any other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QVariant>

#include "LogUploadRecord.h"
#include "TestSupport.h"

using Vesk::LogUploadRecord;

namespace {

// The queue's folder: <AppDataLocation>/log. Init needs it to exist; see the last test.
QString LogDir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log";
}

class LogUploadRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Wiping the folder gives every test a fresh database.
        QDir(LogDir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(LogDir()));
        ASSERT_TRUE(m_record.Init());
        LogUploadRecord::UserInfo user;
        // These values are checked column by column in AddLogFileWritesEveryColumn. The phone
        // number also lets AddLogFile accept every type; see
        // WithoutPhoneNumberOnlyTypes11And16AreWritten.
        user.uid = 4711;
        user.phoneNum = "13800000000";
        user.userName = "Lin";
        m_record.SetUserInfo(user);
    }
    void TearDown() override { m_record.UnInit(); }

    QVector<LogUploadRecord::UploadRecord> Rows() {
        QVector<LogUploadRecord::UploadRecord> rows;
        // GetRecord appends to what it is given, so the vector starts empty here.
        EXPECT_TRUE(m_record.GetRecord(rows));
        return rows;
    }
    const LogUploadRecord::UploadRecord* Find(const QVector<LogUploadRecord::UploadRecord>& rows,
                                              const QString& path) {
        // The pointer points into `rows`, so callers keep that vector in a local for as long as
        // they use the result.
        for (const auto& row : rows)
            if (row.filePath == path) return &row;
        return nullptr;
    }

    LogUploadRecord m_record;
};

TEST_F(LogUploadRecordTest, TableHasTheSharedLayout) {
    // The main client creates the same table; the stored statement must match column for column.
    QSqlQuery query(QSqlDatabase::database(LogUploadRecord::CONNECTION_NAME));
    ASSERT_TRUE(query.exec("select sql from sqlite_master where name = 'LogUploadRecord_v2'"));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(
        query.value(0).toString().toStdString(),
        "CREATE TABLE LogUploadRecord_v2(id INTEGER PRIMARY KEY autoincrement,logType varchar, "
        "createTime varchar, platform varchar,key varchar, v1 varchar, v2 varchar, uid varchar,userName "
        "varchar, userPhoneNum varchar, system varchar, version varchar,model varchar, filePath varchar, "
        "flag integer)");
    // Init also leaves a file named upload_info in the log folder.
    EXPECT_TRUE(QFile::exists(LogDir() + "/upload_info"));
    // A second Init on an existing table keeps it.
    m_record.UnInit();
    // Init on an existing table must succeed, not fail on the existing CREATE.
    EXPECT_TRUE(m_record.Init());
}

TEST_F(LogUploadRecordTest, AddLogFileWritesEveryColumn) {
    testsupport::TempDir dir;
    const QString path = QString::fromStdString(dir.file("client.log"));
    ASSERT_TRUE(testsupport::write_file(path.toStdString(), "hello"));
    m_record.SetEnv("qa");
    m_record.SetVersion("3.2.1");
    m_record.SetKey("k-1");
    const qint64 before = QDateTime::currentSecsSinceEpoch();

    // Type 5 with flag 0. The type is stored as text, so it reads back as "5".
    ASSERT_TRUE(m_record.AddLogFile(path, 5, 0));

    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1);
    const auto& row = rows[0];
    EXPECT_EQ(row.logType, "5");
    // createTime holds epoch seconds as text, allowed to differ by up to 5 s from the time taken
    // just before the call.
    EXPECT_NEAR(row.createTime.toLongLong(), before, 5);
    EXPECT_EQ(row.platform, "MAC");
    EXPECT_EQ(row.key, "k-1");
    // v1 is the order id column, which UpdateRecordOrderId fills later (see the awkward-paths
    // test), so a new row has none.
    EXPECT_TRUE(row.v1.isEmpty());
    EXPECT_EQ(row.v2, "qa");
    EXPECT_EQ(row.uid, "4711");
    EXPECT_EQ(row.userName, "Lin");
    EXPECT_EQ(row.userPhoneNum, "13800000000");
    EXPECT_EQ(row.system, QSysInfo::prettyProductName());
    EXPECT_EQ(row.version, "3.2.1");
    EXPECT_EQ(row.model, QSysInfo::currentCpuArchitecture());
    EXPECT_EQ(row.filePath, path);
    EXPECT_EQ(row.flag, 0);
}

TEST_F(LogUploadRecordTest, WithoutPhoneNumberOnlyTypes11And16AreWritten) {
    m_record.SetUserInfo(LogUploadRecord::UserInfo{});
    // With no phone number, type 3 is refused and nothing is written.
    EXPECT_FALSE(m_record.AddLogFile("/tmp/a.log", 3, 1));
    EXPECT_TRUE(Rows().isEmpty());

    struct Case {
        int logType;
        const char* path;
    };
    for (const Case& c : {Case{11, "/tmp/b.log"}, Case{16, "/tmp/c.log"}}) {
        LogUploadRecord fresh;  // phone number starts empty for each case
        fresh.SetUserInfo(LogUploadRecord::UserInfo{});
        EXPECT_TRUE(fresh.AddLogFile(c.path, c.logType, 1)) << c.logType;
        const auto rows = Rows();
        const auto* row = Find(rows, c.path);
        ASSERT_NE(row, nullptr) << c.logType;
        EXPECT_EQ(row->userPhoneNum, "88888888");
        // The stand-in number stays set: another type is accepted afterwards.
        EXPECT_TRUE(fresh.AddLogFile(QString(c.path) + ".2", 3, 1));
        const auto after = Rows();
        ASSERT_NE(Find(after, QString(c.path) + ".2"), nullptr);
        EXPECT_EQ(Find(after, QString(c.path) + ".2")->userPhoneNum, "88888888");
    }
}

TEST_F(LogUploadRecordTest, AwkwardPathsAreUpdatedReleasedAndDeletedExactly) {
    // Quotes, % and _ (LIKE wildcards), and a path shaped like an injected condition: each must
    // match its own row only.
    const QStringList paths = {
        "/tmp/a\"quoted\".log",  "/tmp/100%done.log", "/tmp/it's.log",
        "/tmp/x' or '1'='1.log", "/tmp/plain.log",    "/tmp/%_wild.log",
    };
    for (const QString& p : paths) ASSERT_TRUE(m_record.AddLogFile(p, 11, 0));

    for (const QString& p : paths) {
        SCOPED_TRACE(p.toStdString());
        const QString orderId = "order-" + p;
        ASSERT_TRUE(m_record.UpdateRecordOrderId(p, orderId));
        ASSERT_TRUE(m_record.UpdateRecordFlag(p, 1));
        const auto rows = Rows();
        ASSERT_EQ(rows.size(), paths.size());
        for (const auto& row : rows) {
            // Rows up to and including p's index have been touched. For p = "/tmp/it's.log" (index
            // 2), rows 0 to 2 have flag 1 and an order id, while rows 3 to 5 still have flag 0 and
            // no v1.
            const bool touched = paths.indexOf(row.filePath) <= paths.indexOf(p);
            EXPECT_EQ(row.flag, touched ? 1 : 0) << row.filePath.toStdString();
            EXPECT_EQ(row.v1, touched ? "order-" + row.filePath : QString()) << row.filePath.toStdString();
        }
    }
    for (int i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(m_record.DeleteRecord(paths[i]));
        const auto rows = Rows();
        // Each delete removes exactly one row: after i = 0, 5 of the 6 remain.
        ASSERT_EQ(rows.size(), paths.size() - i - 1);
        EXPECT_EQ(Find(rows, paths[i]), nullptr);
    }
}

TEST_F(LogUploadRecordTest, DeleteRemovesEveryRowOfThePath) {
    // DeleteRecord ignores the flag: both rows of the path go, whether released or held.
    ASSERT_TRUE(m_record.AddLogFile("/tmp/twice.log", 11, 1));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/twice.log", 11, 0));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/other.log", 11, 1));
    ASSERT_TRUE(m_record.DeleteRecord("/tmp/twice.log"));
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].filePath, "/tmp/other.log");
}

TEST_F(LogUploadRecordTest, GetRecordAppendsInTableOrder) {
    ASSERT_TRUE(m_record.AddLogFile("/tmp/1.log", 11, 1));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/2.log", 16, 0));
    QVector<LogUploadRecord::UploadRecord> rows(1);
    rows[0].filePath = "already here";
    ASSERT_TRUE(m_record.GetRecord(rows));
    // The two rows come after the element already present, in insertion order.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].filePath, "already here");
    EXPECT_EQ(rows[1].filePath, "/tmp/1.log");
    EXPECT_EQ(rows[2].filePath, "/tmp/2.log");
    EXPECT_EQ(rows[2].logType, "16");
}

TEST_F(LogUploadRecordTest, CheckUploadRecordReleasesOnlyHeldRows) {
    ASSERT_TRUE(m_record.AddLogFile("/tmp/held.log", 11, 0));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/released.log", 11, 1));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/other.log", 11, 7));
    // Only flag 0 turns into 1; rows already at 1, and rows with another value such as 7, keep
    // their flag.
    m_record.CheckUploadRecord();
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(Find(rows, "/tmp/held.log")->flag, 1);
    EXPECT_EQ(Find(rows, "/tmp/released.log")->flag, 1);
    EXPECT_EQ(Find(rows, "/tmp/other.log")->flag, 7);
}

// Releasing is for held rows only: a row of another flag for the same path is the main client's.
TEST_F(LogUploadRecordTest, ReleaseLeavesRowsOfOtherFlagsForTheSamePath) {
    ASSERT_TRUE(m_record.AddLogFile("/tmp/shared.log", 11, 0));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/shared.log", 11, 7));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/shared.log", 11, 1));
    EXPECT_TRUE(m_record.CheckUploadRecord());
    QList<int> flags;
    for (const auto& row : Rows()) flags << row.flag;
    // {0,7,1} became {1,7,1}: only the held row changed.
    EXPECT_EQ(flags, (QList<int>{1, 7, 1}));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/shared.log", 11, 0));
    // ReleaseRecord changes only the new held row of this path, turning {1,7,1,0} into {1,7,1,1}.
    EXPECT_TRUE(m_record.ReleaseRecord("/tmp/shared.log"));
    flags.clear();
    for (const auto& row : Rows()) flags << row.flag;
    EXPECT_EQ(flags, (QList<int>{1, 7, 1, 1}));
}

// The rows an upload was offered for go; a row queued later for the same path, a held row and a
// row of another flag stay.
TEST_F(LogUploadRecordTest, DeleteReleasedRecordsTakesOnlyReleasedRowsUpToTheId) {
    const struct {
        const char* path;
        int flag;
    } added[] = {
        {"/tmp/p.log", 1}, {"/tmp/p.log", 7}, {"/tmp/p.log", 0}, {"/tmp/p.log", 1}, {"/tmp/q.log", 1}};
    for (const auto& a : added) ASSERT_TRUE(m_record.AddLogFile(a.path, 11, a.flag));
    const auto ids = [this] {
        QList<qint64> out;
        for (const auto& row : Rows()) out << row.id;
        return out;
    };
    // The ids are 1 p/1, 2 p/7, 3 p/0, 4 p/1 and 5 q/1.
    ASSERT_EQ(ids(), (QList<qint64>{1, 2, 3, 4, 5}));
    // Only id 1 qualifies: it is released, has this path and has id ≤ 3. Id 2 has flag 7, id 3 is
    // held, and id 4 is above the bound.
    ASSERT_TRUE(m_record.DeleteReleasedRecords("/tmp/p.log", 3));
    EXPECT_EQ(ids(), (QList<qint64>{2, 3, 4, 5}));
    // Now id 4 goes; id 5 stays because it belongs to another path.
    ASSERT_TRUE(m_record.DeleteReleasedRecords("/tmp/p.log", 4));
    EXPECT_EQ(ids(), (QList<qint64>{2, 3, 5}));
}

// A read that meets a corrupt page fails as a whole, wherever the page lies: rows read before it
// are no complete queue, and the end of a cut-short read is no end of the rows.
TEST_F(LogUploadRecordTest, CorruptTableIsAFailedReadNotAShortOne) {
    const struct {
        const char* name;
        int markedRow;
    } cases[] = {{"first page of rows", 0}, {"a later page", 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_record.UnInit();
        // Each case starts from a new database, so the first corruption does not affect the
        // second.
        ASSERT_TRUE(QFile::remove(LogUploadRecord::DatabasePath()));
        ASSERT_TRUE(m_record.Init());
        // Long paths, so that the rows fill several pages.
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(m_record.AddLogFile(
                QString("/tmp/row-%1-%2.log").arg(i, 3, 10, QChar('0')).arg(QString(300, 'x')), 11, 1));
        // Closed before the file is damaged, so no open connection holds stale pages.
        m_record.UnInit();
        // Zero-padded, so "row-045-" matches exactly one row's path.
        const std::string marker = QString("row-%1-").arg(c.markedRow, 3, 10, QChar('0')).toStdString();
        ASSERT_TRUE(
            testsupport::corrupt_sqlite_page_holding(LogUploadRecord::DatabasePath().toStdString(), marker));
        ASSERT_TRUE(m_record.Init());
        // One element is there beforehand, to show that a failed read appends nothing.
        QVector<LogUploadRecord::UploadRecord> rows(1);
        EXPECT_FALSE(m_record.GetRecord(rows));
        EXPECT_EQ(rows.size(), 1) << "nothing of a failed read is appended";
        EXPECT_FALSE(m_record.LastReadFailureIsTransient());
        // CheckUploadRecord reports the failure too, instead of releasing only part of the queue.
        EXPECT_FALSE(m_record.CheckUploadRecord());
    }
}

// A lock the main client holds past the busy timeout fails the read too, but as one worth
// another try.
TEST_F(LogUploadRecordTest, ReadMeetingAnotherConnectionsLockFailsAsTransient) {
    ASSERT_TRUE(m_record.AddLogFile("/tmp/a.log", 11, 1));
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "main-client");
        other.setDatabaseName(LogUploadRecord::DatabasePath());
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        // A second connection to the same file takes an exclusive lock and holds it while the read
        // runs.
        ASSERT_TRUE(lock.exec("begin exclusive"));
        QVector<LogUploadRecord::UploadRecord> rows;
        EXPECT_FALSE(m_record.GetRecord(rows));
        EXPECT_TRUE(m_record.LastReadFailureIsTransient());
        EXPECT_TRUE(rows.isEmpty());
        EXPECT_TRUE(lock.exec("rollback"));
        // The query is released before the connection closes, so removeDatabase below finds the
        // connection unused.
        lock = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("main-client");
    // The rolled-back lock changed nothing; the row is still readable.
    EXPECT_EQ(Rows().size(), 1);
}

// Opening a queue another program holds locked fails as one worth another try, within the busy
// time-out asked for, and leaves no connection; once the lock is gone the next Init opens it.
TEST_F(LogUploadRecordTest, InitMeetingAnotherConnectionsLockFailsAsTransient) {
    ASSERT_TRUE(m_record.AddLogFile("/tmp/a.log", 11, 1));
    // Closed first, so the Init below has to open the database while the lock is held.
    m_record.UnInit();
    {
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "main-client");
        other.setDatabaseName(LogUploadRecord::DatabasePath());
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec("begin exclusive"));
        LogUploadRecord record;
        // Short, so the failed open returns quickly.
        record.SetBusyTimeoutMs(50);
        EXPECT_FALSE(record.Init());
        EXPECT_TRUE(record.LastInitFailureIsTransient());
        // A failed Init must not leave the named connection registered.
        EXPECT_FALSE(QSqlDatabase::contains(LogUploadRecord::CONNECTION_NAME));
        EXPECT_TRUE(lock.exec("rollback"));
        lock = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase("main-client");
    ASSERT_TRUE(m_record.Init());
    EXPECT_EQ(Rows().size(), 1);
}

TEST_F(LogUploadRecordTest, RowsWithoutPathAreReleasedAndDeletedByTheEmptyPath) {
    // Another writer may leave the path NULL or empty; both must still be releasable and
    // deletable, or they would pin the log uploader.
    LogUploadRecord::UploadRecord record;
    record.flag = 0;
    record.filePath = QString();  // bound as NULL
    ASSERT_TRUE(m_record.AddRecord(record));
    record.filePath = QStringLiteral("");
    ASSERT_TRUE(m_record.AddRecord(record));
    ASSERT_TRUE(m_record.AddLogFile("/tmp/kept.log", 11, 0));
    QSqlQuery query(QSqlDatabase::database(LogUploadRecord::CONNECTION_NAME));
    ASSERT_TRUE(query.exec("select count(*) from LogUploadRecord_v2 where filePath is null"));
    ASSERT_TRUE(query.next());
    // Only one row is NULL: an empty QString is stored as '' rather than NULL.
    ASSERT_EQ(query.value(0).toInt(), 1);

    m_record.CheckUploadRecord();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3);
    // Both rows without a path were released along with the normal one.
    for (const auto& row : rows) EXPECT_EQ(row.flag, 1) << row.filePath.toStdString();

    // An empty path removes both the NULL row and the '' row.
    ASSERT_TRUE(m_record.DeleteRecord(QString()));
    rows = Rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].filePath, "/tmp/kept.log");
}

TEST_F(LogUploadRecordTest, DatabaseIsReadableByItsOwnerOnly) {
    // The queue holds names, phone numbers and user ids.
    const QString path = LogUploadRecord::DatabasePath();
    const auto mode = [](const QString& file) {
        struct stat st;
        // 01000 marks a failed stat; it never equals 0600.
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? (st.st_mode & 07777) : 01000;
    };
    // With umask 022, a file created without explicit tightening would be readable by group and
    // others, so 0600 shows that the queue set the mode itself.
    const mode_t previousMask = ::umask(022);
    m_record.UnInit();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(m_record.Init());
    ASSERT_TRUE(m_record.AddLogFile("/tmp/a.log", 11, 1));  // a write creates and removes a journal
    EXPECT_EQ(mode(path), 0600u) << "created";

    // An existing database of an earlier version, with the journal of an interrupted run.
    m_record.UnInit();
    const QString journal = path + "-journal";
    // An empty journal left beside the database, as an interrupted run would leave one.
    ASSERT_TRUE(testsupport::write_file(journal.toStdString(), ""));
    for (const QString& file : {path, journal})
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    // Reopening must tighten both files to 0600 without losing the existing row.
    ASSERT_TRUE(m_record.Init());
    EXPECT_EQ(mode(path), 0600u) << "tightened";
    EXPECT_EQ(mode(journal), 0600u) << "journal tightened";
    EXPECT_EQ(Rows().size(), 1) << "the rows are kept";
    ::umask(previousMask);
}

TEST_F(LogUploadRecordTest, AddRecordLetsSqliteAssignIds) {
    LogUploadRecord::UploadRecord record;
    record.filePath = "/tmp/raw.log";
    record.flag = 1;
    // The same record is added twice and gets ids 1 and 2, so its id field does not decide the row
    // id.
    ASSERT_TRUE(m_record.AddRecord(record));
    ASSERT_TRUE(m_record.AddRecord(record));
    QSqlQuery query(QSqlDatabase::database(LogUploadRecord::CONNECTION_NAME));
    ASSERT_TRUE(query.exec("select id from LogUploadRecord_v2 order by id"));
    QList<int> ids;
    while (query.next()) ids << query.value(0).toInt();
    EXPECT_EQ(ids, (QList<int>{1, 2}));
}

TEST(LogUploadRecordInit, FailsWithoutLogFolderAndLeavesNoConnection) {
    // Runs without the fixture; later fixture tests recreate the folder in their SetUp.
    QDir(LogDir()).removeRecursively();
    LogUploadRecord record;
    // A missing folder is a lasting failure, not one worth another try.
    EXPECT_FALSE(record.Init());
    EXPECT_FALSE(record.LastInitFailureIsTransient());
    EXPECT_FALSE(QSqlDatabase::contains(LogUploadRecord::CONNECTION_NAME));
    QVector<LogUploadRecord::UploadRecord> rows;
    // Without an open connection, every operation fails instead of touching another database.
    EXPECT_FALSE(record.GetRecord(rows));
    EXPECT_FALSE(record.DeleteRecord("/tmp/a.log"));
    EXPECT_FALSE(record.UpdateRecordFlag("/tmp/a.log", 1));
}

}  // namespace
