// The size-capped log file: lines are appended run after run, and the file and the one moved
// aside never pass the cap, however many runs write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QString>
#include <QtDebug>
#include <string>

#include "LogFile.h"
#include "TestSupport.h"

namespace {

// Tests a log file that appends one newline-terminated line per Write and keeps earlier runs'
// lines when it is opened again. A size cap passed to Open bounds it: before a line would take the
// file past the cap, the file is moved aside to a ".1" file. The tests show no ".2" ever appears,
// so at most two files hold lines. SizeOf reads the size through stat and returns -1 for a missing
// file, so an absent ".1" still passes the size checks. CaptureMessages routes Qt messages into an
// open log, and passing null stops that.
qint64 SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
}

TEST(LogFile, LinesAreWrittenOwnerOnlyAndAppendedByTheNextRun) {
    testsupport::TempDir dir;
    const std::string path = dir.file("update/updater.log");  // the folder is made
    {
        Vesk::LogFile log;
        ASSERT_TRUE(log.Open(QString::fromStdString(path)));
        log.Write("first run");
    }
    {
        Vesk::LogFile log;
        ASSERT_TRUE(log.Open(QString::fromStdString(path)));
        log.Write("second run");
    }
    EXPECT_EQ(testsupport::read_file(path), "first run\nsecond run\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the low nine permission bits are compared, so the file must give read and write to its
    // owner and nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFile, TheCapHoldsAcrossRuns) {
    testsupport::TempDir dir;
    const std::string path = dir.file("updater.log");
    const qint64 cap = 1000;
    std::string last;
    for (int run = 0; run < 20; ++run) {
        Vesk::LogFile log;
        ASSERT_TRUE(log.Open(QString::fromStdString(path), cap));
        for (int line = 0; line < 30; ++line) {
            last = "run " + std::to_string(run) + " line " + std::to_string(line) + std::string(30, '.');
            log.Write(QByteArray::fromStdString(last));
        }
        log.Close();
        SCOPED_TRACE(run);
        EXPECT_LE(SizeOf(path), cap);
        EXPECT_LE(SizeOf(path + ".1"), cap);
    }
    // The newest lines are kept, the oldest went.
    const std::string kept = testsupport::read_file(path + ".1") + testsupport::read_file(path);
    EXPECT_NE(kept.find(last + "\n"), std::string::npos);
    // After 19 further runs of about 1300 bytes each, nothing of the first run can fit in the two
    // capped files, and the older ".1" is overwritten rather than shifted to ".2".
    EXPECT_EQ(kept.find("run 0 line"), std::string::npos);
    EXPECT_FALSE(testsupport::file_exists(path + ".2"));
}

TEST(LogFile, AFileEarlierRunsFilledIsMovedAsideBeforeTheFirstLine) {
    testsupport::TempDir dir;
    const std::string path = dir.file("updater.log");
    // The earlier file is exactly at the cap, so even the first short line of the new run would
    // pass it and must go to a fresh file.
    ASSERT_TRUE(testsupport::write_file(path, std::string(1000, 'o')));
    Vesk::LogFile log;
    ASSERT_TRUE(log.Open(QString::fromStdString(path), 1000));
    log.Write("new run");
    EXPECT_EQ(testsupport::read_file(path), "new run\n");
    EXPECT_EQ(testsupport::read_file(path + ".1"), std::string(1000, 'o'));
}

TEST(LogFile, ALongLineIsCut) {
    testsupport::TempDir dir;
    const std::string path = dir.file("updater.log");
    Vesk::LogFile log;
    ASSERT_TRUE(log.Open(QString::fromStdString(path), 100));
    log.Write(QByteArray(500, 'x'));
    // With a cap of 100, one line alone may fill the file: 99 bytes of text plus the newline make
    // exactly 100.
    EXPECT_EQ(testsupport::read_file(path), std::string(99, 'x') + "\n");
}

TEST(LogFile, QtMessagesAreCapturedWithTheirLevel) {
    testsupport::TempDir dir;
    const std::string path = dir.file("updater.log");
    {
        Vesk::LogFile log;
        ASSERT_TRUE(log.Open(QString::fromStdString(path)));
        Vesk::LogFile::CaptureMessages(&log);
        // The captured line has the level after a prefix and the streamed values separated by
        // spaces, as qWarning prints them.
        qWarning() << "download failed" << 7;
        // Capture is switched off before the log leaves its scope, and the warning after this must
        // not reach the file.
        Vesk::LogFile::CaptureMessages(nullptr);
        qWarning() << "not captured";
    }
    const std::string text = testsupport::read_file(path);
    EXPECT_NE(text.find(" warning: download failed 7\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not captured"), std::string::npos) << text;
}

}  // namespace
