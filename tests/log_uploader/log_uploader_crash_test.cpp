// The log uploader killed with SIGKILL in the middle of uploads and started again: every
// queued file reaches the service byte for byte.
#include <signal.h>

#include <QFile>
#include <QFileInfo>
#include <iostream>

#include "ProgramFixture.h"

using lutest::ProgramFixture;
using lutest::WaitUntil;

namespace {

class LogUploaderCrash : public ProgramFixture {};

TEST_F(LogUploaderCrash, KilledDuringUploadsAndRestartedDeliversEveryFileIntact) {
    testsupport::FileServiceOptions options;
    options.delay_ms = 60;  // slow enough that a kill lands inside an upload
    StartService(options);
    QStringList paths;
    QStringList args = {"--phone", "13800000000"};
    for (int i = 0; i < 3; ++i) {
        paths << MakeLog(QString("big-%1.log").arg(i), 1500000 + i * 7777);
        args << "--add" << paths.last();
    }
    paths << MakeLog("small.crash", 900);
    args << "--add" << paths.last();
    const QByteArray crashContent =
        QByteArray::fromStdString(testsupport::read_file(paths.last().toStdString()));
    StartClient(args, false);

    // Two kills, each after the service has acknowledged a few more chunks, while files remain.
    for (int kill = 0; kill < 2; ++kill) {
        const size_t chunksBefore = m_service->upload_ranges().size();
        QProcess* uploader = StartUploader();
        ASSERT_TRUE(WaitUntil([&] { return m_service->upload_ranges().size() >= chunksBefore + 4; }, 60000))
            << "no upload progress before kill " << kill;
        ASSERT_LT(m_service->stored_files().size(), static_cast<size_t>(paths.size()))
            << "everything was delivered before kill " << kill;
        ::kill(static_cast<pid_t>(uploader->processId()), SIGKILL);
        ASSERT_TRUE(WaitExit(uploader, 10000));
        EXPECT_EQ(uploader->exitStatus(), QProcess::CrashExit);
    }

    QProcess* last = StartUploader();
    ASSERT_TRUE(WaitExit(last, 180000));
    EXPECT_EQ(ExitCode(last), 0);

    EXPECT_TRUE(QueueRows().isEmpty());
    for (const QString& path : paths.mid(0, 3)) EXPECT_TRUE(Delivered(path)) << path.toStdString();
    EXPECT_FALSE(QFile::exists(paths.last()));
    const auto stored = StoredByMd5();
    const auto it = stored.find(lutest::Md5Hex(crashContent).toStdString());
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(QByteArray::fromStdString(it->second.content()), crashContent);
    // Resumed, not restarted: each kill may cost at most the chunk in flight and the probes
    // of the restart; starting a file over would resend everything it had acknowledged.
    long long sent = 0;
    for (const auto& request : m_service->requests())
        if (request.path == "/upload") sent += request.bytes;
    long long queued = crashContent.size();
    for (const QString& path : paths.mid(0, 3)) queued += QFileInfo(path).size();
    std::cout << "bytes sent " << sent << " for " << queued << " queued\n";
    EXPECT_LE(sent, queued + 2 * (262144 + 2048));
}

// A server error ends the session; the next session of the same file goes on from the bytes
// the service already holds instead of from byte 0.
TEST_F(LogUploaderCrash, ServerErrorsMidFileCostOnlyTheFailedChunk) {
    testsupport::FileServiceOptions options;
    options.fail_status = 500;
    options.fail_every = 7;
    StartService(options);
    const QString path = MakeLog("big.log", 2600000);
    StartClient({"--phone", "13800000000", "--add", path}, false);

    QProcess* uploader = StartUploader();
    ASSERT_TRUE(WaitExit(uploader, 180000));
    EXPECT_EQ(ExitCode(uploader), 0);
    EXPECT_TRUE(Delivered(path));
    EXPECT_TRUE(QueueRows().isEmpty());

    int failedChunks = 0;
    long long sent = 0;
    for (const auto& request : m_service->requests()) {
        if (request.path != "/upload") continue;
        sent += request.bytes;
        failedChunks += request.fault == "fail";
    }
    EXPECT_GT(failedChunks, 0);
    // Each failure costs the failed chunk and the first chunk of the next session.
    EXPECT_LE(sent, QFileInfo(path).size() + 1024 + failedChunks * 2 * 262144LL);
}

}  // namespace
