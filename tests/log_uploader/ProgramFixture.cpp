#include "ProgramFixture.h"

#include <signal.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <iostream>
#include <random>

#include "AppChannel.h"
#include "Locale.h"

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitLocaleResource() {
    // Registers the compiled resource, so the ":/LogUploader/..." locale file below can be opened.
    Q_INIT_RESOURCE(log_uploader_locale);
}

namespace lutest {

namespace {

QString AppName() {
    // A function-local static, so the locale is loaded only on the first call in the process;
    // later tests reuse the same name.
    static const QString name = [] {
        InitLocaleResource();
        Vesk::Locale::GetInstance()->Init(QStringLiteral(":/LogUploader/Resources/Locales/zh-CN.txt"));
        // SetUp uses this string both as the application name and as the folder name under the
        // data folder.
        return Vesk::Locale::GetInstance()->GetStringFromID("IDS_APP_NAME_EN");
    }();
    return name;
}

}  // namespace

// The condition is tested before the deadline on each round, so a condition that already holds
// returns true even with a zero timeout. After the deadline passes, done() still gets one more
// check before false is returned. Each round pumps events for up to 50 ms and then sleeps 50 ms.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

// Lowercase hex, the form StoredByMd5 looks keys up by.
QByteArray Md5Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

void ProgramFixture::SetUp() {
    // m_root comes first: Path, and everything below that uses it, reads m_root->path().
    m_root = std::make_unique<testsupport::TempDir>();
    ASSERT_FALSE(m_root->path().empty());
    // A unique scope per test keeps its single-instance keys apart from those of any other test.
    m_strScope = QString::fromStdString(testsupport::unique_name("lu"));
    // The test itself probes and messages the programs under the same scope.
    qputenv("BREVINDAL_INSTANCE_SCOPE", m_strScope.toUtf8());
    // ... and reads their queue through the same class, in the same data folder.
    qputenv("XDG_DATA_HOME", Path("data").toUtf8());
    QCoreApplication::setApplicationName(AppName());
    // EngineDir and the engine logs in ProcessOutput build on this folder.
    m_strAppData = Path("data") + "/" + AppName();

    m_strBundle = Path("Test.app");
    ASSERT_TRUE(QDir().mkpath(m_strBundle + "/Contents/MacOS"));
    ASSERT_TRUE(QDir().mkpath(m_strBundle + "/Contents/Resources"));
    ASSERT_TRUE(QDir().mkpath(Path("logs")));
    // A failed ASSERT inside CopyProgram only returns from that helper. The failure is still
    // recorded, so HasFailure in TearDown sees it.
    CopyProgram("brevindal_loguploader");
    CopyProgram("brevindal");
}

void ProgramFixture::TearDown() {
    for (auto& process : m_processes) {
        if (process->state() != QProcess::NotRunning) {
            // Kill, then wait up to 5 s each, so no child still writes into the root when it is
            // deleted below.
            process->kill();
            process->waitForFinished(5000);
        }
    }
    // Must run before m_root.reset(), because the output files live under the root.
    if (HasFailure()) std::cerr << ProcessOutput();
    m_processes.clear();
    // A program killed above leaves its key's segment and socket behind; the scope is this
    // test's alone, so nobody would ever clear them. The probe drops a segment nobody holds.
    for (const QString& identifier : {Vesk::MAIN_APP_IDENTIFIER, Vesk::UPLOADER_IDENTTIFIER}) {
        Vesk::AppChannel::IsAppRunning(identifier);
        // Removes the socket file left for the scoped key, if any.
        QLocalServer::removeServer(Vesk::AppChannel::InstanceKey(identifier));
    }
    m_service.reset();
    m_root.reset();
}

void ProgramFixture::CopyProgram(const QString& name) {
    // A copy, not a link: the program finds its Resources folder next to its real location.
    const QString source = qEnvironmentVariable("BREVINDAL_BUNDLE_DIR") + "/Contents/MacOS/" + name;
    const QString target = m_strBundle + "/Contents/MacOS/" + name;
    ASSERT_TRUE(QFile::copy(source, target)) << source.toStdString();
    // Gives the copy the source's permission bits, so it stays executable.
    QFile::setPermissions(target, QFile::permissions(source));
}

void ProgramFixture::StartService(testsupport::FileServiceOptions options) {
    m_service = std::make_unique<testsupport::FileService>(options);
    std::string error;
    ASSERT_TRUE(m_service->start(&error)) << error;
    const std::string base = m_service->base_url();
    // One service plays all three roles: auth at /ask_auth, upload at /upload, and the file
    // service at the base itself.
    WriteConfig(base + "/ask_auth", base + "/upload", base, m_service->key_hex());
}

void ProgramFixture::WriteConfig(const std::string& caproxyUrl, const std::string& uploaderUrl,
                                 const std::string& fileserviceUrl, const std::string& keyHex,
                                 const std::string& topLevel) {
    // Built by plain concatenation with no escaping, so the arguments must not contain quotes.
    // topLevel lands right after write_log; for example, "\"x\":1," yields
    // {"in_use":"pd","write_log":1,"x":1,"pd":{...}}.
    const std::string config = R"({"in_use":"pd","write_log":1,)" + topLevel + R"("pd":{"caproxy_url":")" +
                               caproxyUrl + R"(","uploader_url":")" + uploaderUrl + R"(","fileservice_url":")" +
                               fileserviceUrl + R"(","secret_key":")" + keyHex + R"("}})";
    ASSERT_TRUE(
        testsupport::write_file((m_strBundle + "/Contents/Resources/upload.json").toStdString(), config));
}

QString ProgramFixture::Path(const QString& name) const {
    return QString::fromStdString(m_root->path()) + "/" + name;
}

QString ProgramFixture::MakeLog(const QString& name, qint64 size) {
    const QString path = Path("logs/" + name);
    // Seeded from the name and the size, so the same pair gives the same bytes within a run. The
    // content is lowercase letters only.
    std::mt19937_64 rng(qHash(name) ^ size);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < static_cast<int>(size); ++i) bytes[i] = static_cast<char>('a' + rng() % 26);
    EXPECT_TRUE(testsupport::write_file(path.toStdString(), bytes.toStdString()));
    return path;
}

QProcess* ProgramFixture::Launch(const QString& program, const QStringList& args, const QString& tag) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVINDAL_INSTANCE_SCOPE", m_strScope);
    env.insert("XDG_DATA_HOME", Path("data"));
    // HOME also points into the root, so nothing the children write lands in the real home folder.
    env.insert("HOME", Path("home"));
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(QString::fromStdString(m_root->path()));
    // N is the count of all processes launched so far, across every tag. For example, a client
    // started after one uploader writes to "client-1.out".
    const QString output = Path(QString("%1-%2.out").arg(tag).arg(m_processes.size()));
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(output);
    m_outputFiles << output;
    process->start(m_strBundle + "/Contents/MacOS/" + program, args);
    EXPECT_TRUE(process->waitForStarted(10000)) << program.toStdString();
    // The process is kept even if it did not start, so TearDown still handles it and its output
    // file is listed.
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

QProcess* ProgramFixture::StartUploader() {
    return Launch("brevindal_loguploader", {}, "uploader");
}

QProcess* ProgramFixture::StartClient(const QStringList& args, bool keepRunning) {
    // Uses the same N as the output file name, because Launch has not yet added this process.
    const QString ready = Path(QString("client-ready-%1").arg(m_processes.size()));
    QStringList all = args;
    all << "--ready-file" << ready;
    if (!keepRunning)
        all << "--quit-after"
            << "0";
    QProcess* client = Launch("brevindal", all, "client");
    if (keepRunning) {
        // Also stops waiting when the client exits, so a crash does not cost the full 20 s; the
        // next check then fails.
        EXPECT_TRUE(WaitUntil([&] { return QFile::exists(ready) || client->state() == QProcess::NotRunning; },
                              20000));
        EXPECT_TRUE(QFile::exists(ready)) << "stand-in client did not get ready";
    } else {
        EXPECT_TRUE(WaitExit(client, 20000));
        EXPECT_EQ(ExitCode(client), 0);
    }
    return client;
}

bool ProgramFixture::WaitExit(QProcess* process, int timeoutMs) {
    return WaitUntil([process] { return process->state() == QProcess::NotRunning; }, timeoutMs);
}

int ProgramFixture::ExitCode(QProcess* process) {
    // A running or killed process gives -1, which no test expects as a real exit code.
    if (process->state() != QProcess::NotRunning || process->exitStatus() != QProcess::NormalExit) return -1;
    return process->exitCode();
}

void ProgramFixture::EndClient(QProcess* client) {
    // Goes through this process's own BREVINDAL_INSTANCE_SCOPE, set in SetUp, so it reaches the
    // client of this test only.
    EXPECT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::MAIN_APP_IDENTIFIER, Vesk::APP_EXIT_MSG));
    EXPECT_TRUE(WaitExit(client, 20000));
    EXPECT_EQ(ExitCode(client), 0);
}

QVector<Vesk::LogUploadRecord::UploadRecord> ProgramFixture::QueueRows() {
    QVector<Vesk::LogUploadRecord::UploadRecord> rows;
    // A fresh queue object for each read, closed at once, so the test never keeps the queue open
    // between polls.
    Vesk::LogUploadRecord queue;
    EXPECT_TRUE(queue.Init());
    EXPECT_TRUE(queue.GetRecord(rows));
    queue.UnInit();
    return rows;
}

bool ProgramFixture::WaitForWholePass(int timeoutMs) {
    for (int i = 0; i < 2; ++i) {
        Vesk::LogUploadRecord::UploadRecord marker;
        // The counter makes every marker path unique across calls. Because the path lies under the
        // root and is never created, the uploader drops the row.
        marker.filePath = Path(QString("never-written-%1.log").arg(m_nPassMarkers++));
        marker.flag = 1;
        Vesk::LogUploadRecord queue;
        if (!queue.Init()) return false;
        const bool added = queue.AddRecord(marker);
        queue.UnInit();
        if (!added) return false;
        // The timeout applies to each marker, so the whole call may take up to twice timeoutMs.
        const bool dropped = WaitUntil(
            [&] {
                const auto rows = QueueRows();
                return std::none_of(rows.begin(), rows.end(),
                                    [&](const Vesk::LogUploadRecord::UploadRecord& row) {
                                        return row.filePath == marker.filePath;
                                    });
            },
            timeoutMs);
        if (!dropped) return false;
    }
    return true;
}

QString ProgramFixture::EngineDir() const {
    return m_strAppData + "/log_uploader";
}

std::map<std::string, testsupport::StoredUpload> ProgramFixture::StoredByMd5() {
    std::map<std::string, testsupport::StoredUpload> byMd5;
    // Files with equal content collapse into one entry; the last one listed wins.
    for (const auto& upload : m_service->stored_files()) byMd5[upload.md5] = upload;
    return byMd5;
}

bool ProgramFixture::Delivered(const QString& path) {
    const std::string local = testsupport::read_file(path.toStdString());
    const auto stored = StoredByMd5();
    const auto it = stored.find(Md5Hex(QByteArray::fromStdString(local)).toStdString());
    // Compares the content as well as the md5, so a hash match alone does not count as delivered.
    return it != stored.end() && it->second.content() == local;
}

std::string ProgramFixture::ProcessOutput() const {
    std::string text;
    for (const QString& file : m_outputFiles) {
        text += "----- " + QFileInfo(file).fileName().toStdString() + "\n";
        text += testsupport::read_file(file.toStdString());
    }
    // The engine's own logs follow the process outputs, read from EngineDir.
    for (const char* log : {"/upload_info.log", "/upload_error.log"}) {
        text += std::string("----- engine") + log + "\n";
        text += testsupport::read_file((EngineDir() + log).toStdString());
    }
    return text;
}

}  // namespace lutest
