// brevindal_updater as a process and beside real processes of the family: the stand-in
// main client, a second updater, a log uploader's command channel; an end-to-end update
// against our file service.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QSharedMemory>
#include <QTest>
#include <memory>

#include "AppChannel.h"
#include "FileService.h"
#include "FileUtility.h"
#include "SingleApplication.h"
#include "TestSupport.h"
#include "TreeHelpers.h"
#include "Updater.h"
#include "UpdaterTestSupport.h"

using Vesk::Updater;
using namespace updatertest;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
QString MacOSDir() {
    return Q(testsupport::env("BREVINDAL_BUNDLE_DIR")) + "/Contents/MacOS/";
}
QString UpdaterExe() {
    return MacOSDir() + "brevindal_updater";
}
QString StandinProgram() {
    return MacOSDir() + "brevindal";
}

// The start records of the stand-in client, one JSON object per start.
QList<QJsonObject> StartRecords(const QString& file) {
    QList<QJsonObject> records;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return records;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty()) records << QJsonDocument::fromJson(line).object();
    }
    return records;
}

// True when `pid` has ended (a zombie that nobody reaps counts as ended).
bool ProcessGone(qint64 pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return true;
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line.at(close + 2) == 'Z';
}

class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareApplication();
        // Every test has its own single-instance keys; children inherit them.
        scope = Q(testsupport::unique_name("updprog"));
        qputenv("BREVINDAL_INSTANCE_SCOPE", scope.toUtf8());
        root = Q(tmp.path());
        records = root + "/client_starts.jsonl";
        qputenv("BREVINDAL_STANDIN_ARGS_FILE", records.toUtf8());
        bundle = Bundle::Create(root, "1.0.0.0");
        ASSERT_TRUE(QFile::copy(StandinProgram(), bundle.appDir + "brevindal"));
        manifest = root + "/update_info.json";
    }

    void TearDown() override {
        delete window.data();
        Vesk::SingleApplication::DestroySingleApp();
        // Clients started detached by the updater: ask them to quit, then make sure.
        Vesk::AppChannel::SendAppMsg(Vesk::MAIN_APP_IDENTIFIER, Vesk::APP_EXIT_MSG);
        for (const QJsonObject& r : StartRecords(records)) {
            const qint64 pid = r.value("pid").toVariant().toLongLong();
            WaitFor([&] { return ProcessGone(pid); }, 5000);
            if (pid > 0 && !ProcessGone(pid)) ::kill(pid, SIGKILL);
        }
        for (auto& p : children) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        qunsetenv("BREVINDAL_STANDIN_ARGS_FILE");
    }

    QProcess& Start(const QString& program, const QStringList& args, const QProcessEnvironment& env = {},
                    QProcess::ProcessChannelMode mode = QProcess::ForwardedErrorChannel) {
        children.push_back(std::make_unique<QProcess>());
        QProcess& p = *children.back();
        p.setProcessChannelMode(mode);
        if (!env.isEmpty()) p.setProcessEnvironment(env);
        p.start(program, args);
        return p;
    }
    // Waits until the child's standard error (started with SeparateChannels) holds `line`,
    // or the child has ended; what it read is kept in `err`.
    bool WaitForLog(QProcess& p, const QByteArray& line, QByteArray& err, int timeoutMs = 120000) {
        WaitFor(
            [&] {
                err += p.readAllStandardError();
                return err.contains(line) || p.state() == QProcess::NotRunning;
            },
            timeoutMs);
        err += p.readAllStandardError();
        return err.contains(line);
    }
    bool Finished(QProcess& p, int timeoutMs = 30000) {
        return WaitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs);
    }
    // Starts the stand-in client holding the main client's key.
    QProcess& StartClient() {
        const QString ready = root + "/client_ready";
        QProcess& p = Start(StandinProgram(), {"--ready-file", ready, "--quit-after", "120000"});
        EXPECT_TRUE(WaitFor([&] { return QFileInfo(ready).size() > 0; })) << "stand-in client not ready";
        return p;
    }

    Updater& Open() {
        window = new Updater({bundle.appDir, manifest}, nullptr);
        window->show();
        return *window;
    }
    Form ui() { return FormOf(*window); }
    bool OnPage(QWidget* page) { return !window.isNull() && ui().stackedWidget->currentWidget() == page; }

    testsupport::TempDir tmp;
    QString scope, root, records, manifest;
    Bundle bundle;
    QPointer<Updater> window;
    std::vector<std::unique_ptr<QProcess>> children;
};

// ---- the program's entry --------------------------------------------------------

TEST_F(UpdaterProgram, WithoutArgumentsStartsClientBesideItAndEnds) {
    const QString updater = bundle.appDir + "brevindal_updater";
    ASSERT_TRUE(QFile::copy(UpdaterExe(), updater));
    QProcess& p = Start(updater, {"-v", "updateInfoPath=" + manifest});  // no appDir
    ASSERT_TRUE(Finished(p));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    ASSERT_TRUE(WaitFor([&] { return StartRecords(records).size() == 1; }));
    EXPECT_EQ(StartRecords(records).first().value("args").toArray(), QJsonArray());
}

TEST_F(UpdaterProgram, NothingNewerRestartsClientWithNoCheckUpdate) {
    ASSERT_TRUE(WriteManifest(manifest, {{"1.0.0.0"}, {"0.9.0.0"}}));
    // One joined argument, the directory in double quotes.
    QProcess& p = Start(UpdaterExe(), {"appDir=\"" + bundle.appDir + "\"&&updateInfoPath=" + manifest});
    ASSERT_TRUE(Finished(p));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    ASSERT_TRUE(WaitFor([&] { return StartRecords(records).size() == 1; }));
    const QJsonObject start = StartRecords(records).first();
    EXPECT_EQ(start.value("args").toArray(), QJsonArray({"noCheckUpdate=1"}));
    EXPECT_EQ(QFileInfo(start.value("cwd").toString()).canonicalFilePath(),
              QFileInfo(bundle.appDir).canonicalFilePath());
}

TEST_F(UpdaterProgram, NothingNewerRaisesRunningClientInsteadOfStartingAnother) {
    ASSERT_TRUE(WriteManifest(manifest, {{"1.0.0.0"}}));
    const QString messages = root + "/client_messages";
    const QString ready = root + "/client_ready";
    Start(StandinProgram(), {"--ready-file", ready, "--message-log", messages, "--quit-after", "120000"});
    ASSERT_TRUE(WaitFor([&] { return QFileInfo(ready).size() > 0; }));
    QProcess& p = Start(UpdaterExe(), {"appDir=" + bundle.appDir, "updateInfoPath=" + manifest});
    ASSERT_TRUE(Finished(p));
    EXPECT_EQ(p.exitCode(), 0);
    ASSERT_TRUE(WaitFor([&] {
        QFile f(messages);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("app_show");
    }));
    EXPECT_EQ(StartRecords(records).size(), 1) << "only the client started by the test";
}

TEST_F(UpdaterProgram, SecondUpdaterShowsFirstWindowAndEnds) {
    ASSERT_TRUE(WriteManifest(manifest, {{"2.0.0.0"}}));
    ASSERT_TRUE(Vesk::SingleApplication::CreateSingleApp(Vesk::UPDATER_IDENTIFIER) != nullptr);
    ASSERT_FALSE(Vesk::SingleApplication::GetSingleApp()->isRunning());
    Updater& w = Open();
    w.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return w.isMinimized(); }, 5000));

    QProcess& second = Start(UpdaterExe(), {"appDir=" + bundle.appDir, "updateInfoPath=" + manifest});
    ASSERT_TRUE(Finished(second));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(WaitFor([&] { return !w.isMinimized() && w.isVisible(); }, 10000)) << "window not restored";
    EXPECT_TRUE(StartRecords(records).isEmpty()) << "a second updater starts no client";
}

// ---- refusal while the client runs, and the log uploader -------------------------

TEST_F(UpdaterProgram, RefusesWhileClientRunsAndUpdatesOnceItHasQuit) {
    ASSERT_TRUE(WriteManifest(manifest, {{"2.0.0.0"}}));
    QProcess& client = StartClient();
    Open();
    ASSERT_TRUE(WaitFor([&] { return ui().btnUpdate->isVisible(); }));

    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    EXPECT_TRUE(OnPage(ui().stCheckUpdate));
    EXPECT_EQ(ui().lbUpdateInfo->text(), Text("IDS_APP_NAME") + Text("IDS_APP_RUNNING"));
    EXPECT_TRUE(ui().btnUpdate->isVisible()) << "the offer stays so the user can try again";
    EXPECT_TRUE(ui().btnNotUpdate->isVisible());

    ASSERT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::MAIN_APP_IDENTIFIER, Vesk::APP_EXIT_MSG));
    ASSERT_TRUE(Finished(client));
    ASSERT_TRUE(WaitFor([] { return !Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER); }));

    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return OnPage(ui().stUpdateResult); }));
    EXPECT_EQ(window->Run().GetState(), Vesk::UpdateRun::State::Succeeded);
}

TEST_F(UpdaterProgram, ForcedUpdateWhileClientRunsLeavesOnlyMinimiseAndClose) {
    Entry forced{"2.0.0.0"};
    forced.forceUpdate = true;
    ASSERT_TRUE(WriteManifest(manifest, {forced}));
    StartClient();
    Open();
    ASSERT_TRUE(
        WaitFor([&] { return ui().lbUpdateInfo->text() == Text("IDS_APP_NAME") + Text("IDS_APP_RUNNING"); }));
    EXPECT_TRUE(OnPage(ui().stCheckUpdate));
    EXPECT_FALSE(ui().btnUpdate->isVisible());
    EXPECT_FALSE(ui().btnNotUpdate->isVisible());
    EXPECT_FALSE(ui().btnReCheckUpdate->isVisible());
    EXPECT_TRUE(ui().btnMin->isVisible());
    EXPECT_TRUE(ui().btnClose->isVisible());
}

TEST_F(UpdaterProgram, BeginningAsksRunningLogUploaderToQuit) {
    // A log uploader's presence and command channel under its key.
    const QString key = Vesk::AppChannel::InstanceKey(Vesk::UPLOADER_IDENTTIFIER);
    QSharedMemory presence(key);
    ASSERT_TRUE(presence.create(1));
    QLocalServer server;
    QLocalServer::removeServer(key);
    ASSERT_TRUE(server.listen(key));
    QByteArray received;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        QLocalSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QLocalSocket::readyRead, [&, s] { received += s->readAll(); });
    });

    ASSERT_TRUE(WriteManifest(manifest, {{"2.0.0.0"}}));
    Open();
    ASSERT_TRUE(WaitFor([&] { return ui().btnUpdate->isVisible(); }));
    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return received == "app_exit"; }, 10000)) << received.toStdString();
    EXPECT_TRUE(WaitFor([&] { return OnPage(ui().stUpdateResult); }))
        << "the run does not wait for the uploader";
}

// ---- success and restart -----------------------------------------------------------

// The result button ends the process, so the run happens in a child: this test
// executable again, told by the environment which folder and keys to use.
TEST_F(UpdaterProgram, SuccessButtonRestartsClientAndEndsWithStatusZero) {
    const QString childDir = qEnvironmentVariable("UPDPROG_RESULT_BUTTON_DIR");
    if (!childDir.isEmpty()) {
        qputenv("BREVINDAL_INSTANCE_SCOPE", qgetenv("UPDPROG_PARENT_SCOPE"));
        qputenv("BREVINDAL_STANDIN_ARGS_FILE", (childDir + "/client_starts.jsonl").toUtf8());
        QDir(root).removeRecursively();  // this child's own folder is not used
        auto* w = new Updater({childDir + "/Brevindal.app/Contents/MacOS/", childDir + "/update_info.json"},
                              nullptr);
        w->show();
        const Form u = FormOf(*w);
        WaitFor([&] { return u.stackedWidget->currentWidget() == u.stUpdateResult; });
        if (w->Run().GetState() == Vesk::UpdateRun::State::Succeeded) QTest::mouseClick(u.btnResult, Qt::LeftButton);
        std::_Exit(3);  // reached only when the button did not end the process
    }

    Entry forced{"2.0.0.0"};
    forced.forceUpdate = true;
    ASSERT_TRUE(WriteManifest(manifest, {forced}));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("UPDPROG_RESULT_BUTTON_DIR", root);
    env.insert("UPDPROG_PARENT_SCOPE", scope);
    env.insert("BREVINDAL_TEST_EXPECTS_EXIT", "1");
    QProcess child;
    child.setProcessEnvironment(env);
    // No pipes: the client it starts outlives it and must not hold them open.
    child.setStandardOutputFile(root + "/child.log");
    child.setStandardErrorFile(root + "/child.log", QIODevice::Append);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=UpdaterProgram.SuccessButtonRestartsClientAndEndsWithStatusZero"});
    ASSERT_TRUE(Finished(child, 60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << QString::fromUtf8(bundle.ReadFile("../child.log")).toStdString();

    ASSERT_TRUE(WaitFor([&] { return StartRecords(records).size() == 1; }));
    const QJsonObject start = StartRecords(records).first();
    EXPECT_EQ(start.value("args").toArray(), QJsonArray({"noCheckUpdate=1"}));
    EXPECT_EQ(QFileInfo(start.value("cwd").toString()).canonicalFilePath(),
              QFileInfo(bundle.appDir).canonicalFilePath());
}

// ---- end to end --------------------------------------------------------------------

TEST_F(UpdaterProgram, ForcedUpdateOfBundleThroughChainOfPublishedPatches) {
    // Releases 2 and 3 of the bundle, published with our tool into the server's tree.
    const QString serverDir = root + "/server";
    auto release = [&](const QString& name, const char* version, const QByteArray& lesson) {
        Bundle r = Bundle::Create(root + "/releases/" + name, version);
        r.WriteFile("Contents/Resources/lesson.txt", lesson);
        QFile::copy(StandinProgram(), r.appDir + "brevindal");
        return r;
    };
    bundle.WriteFile("Contents/Resources/lesson.txt", "lesson 1");
    const Bundle r2 = release("v2", "2.0.0.0", "lesson 2");
    const Bundle r3 = release("v3", "3.0.0.0", "lesson 3");
    r3.WriteFile("Contents/Resources/extra/new.txt", "new in 3");
    const QString publisher =
        Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch";
    for (const auto& step : {std::make_pair(bundle.root, r2), std::make_pair(r2.root, r3)}) {
        QProcess pub;
        pub.start(publisher, {"--old", step.first, "--new", step.second.root, "--version",
                              step.second.Version(), "--out", serverDir, "--force-update"});
        ASSERT_TRUE(pub.waitForFinished(60000));
        ASSERT_EQ(pub.exitCode(), 0) << pub.readAllStandardError().toStdString();
    }

    testsupport::FileServiceOptions options;
    options.static_dir = serverDir.toStdString();
    testsupport::FileService service(options);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVINDAL_UPDATE_BASE_URL_MAC", Q(service.base_url()) + "/");
    QProcess& p =
        Start(UpdaterExe(), {"appDir=" + bundle.appDir, "updateInfoPath=" + serverDir + "/update_info"}, env,
              QProcess::SeparateChannels);
    // The success page is the end of the run: every copy is made and settled by then.
    QByteArray err;
    ASSERT_TRUE(WaitForLog(p, "updateResult succ.", err)) << err.toStdString();
    EXPECT_EQ(bundle.Version(), QStringLiteral("3.0.0.0"));
    EXPECT_EQ(bundle.ReadFile("Contents/Resources/lesson.txt"), QByteArray("lesson 3"));
    EXPECT_EQ(bundle.ReadFile("Contents/Resources/extra/new.txt"), QByteArray("new in 3"));
    // Each version travelled as its delta patch.
    EXPECT_EQ(service.count("/2.0.0.0/delta_2.0.0.0.bdelta"), 1);
    EXPECT_EQ(service.count("/3.0.0.0/delta_3.0.0.0.bdelta"), 1);
    EXPECT_EQ(service.count("/2.0.0.0/patch_2.0.0.0.zip"), 0);
    EXPECT_EQ(service.count("/3.0.0.0/patch_3.0.0.0.zip"), 0);

    // The window waits on its success page; "app_exit" ends it with status 0.
    EXPECT_EQ(p.state(), QProcess::Running);
    ASSERT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::UPDATER_IDENTIFIER, Vesk::APP_EXIT_MSG));
    ASSERT_TRUE(Finished(p));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(StartRecords(records).isEmpty()) << "no client start without the result button";
}

// Killed (SIGKILL) while it copies a patch over the bundle, the updater leaves a mix of old
// and new files; the next start undoes the copy before it reads the version, and the start
// after that applies the patch whole. The same for the files rebuilt from a delta patch (the
// parameter) as for a full-file patch.
class UpdaterProgramKilled : public UpdaterProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdaterProgramKilled, DuringCopyLeavesTheBundleWholeAfterTheNextStart) {
    const bool delta = GetParam();
    const int files = 3000;
    Bundle r2 = Bundle::Create(root + "/releases/v2", "2.0.0.0");
    ASSERT_TRUE(QFile::copy(StandinProgram(), r2.appDir + "brevindal"));
    for (int i = 0; i < files; ++i) {
        const QString rel = QString("Contents/Resources/lessons/d%1/f%2.txt").arg(i % 30).arg(i);
        ASSERT_TRUE(bundle.WriteFile(rel, "old " + QByteArray::number(i)));
        ASSERT_TRUE(r2.WriteFile(rel, QByteArray(2000, 'n') + QByteArray::number(i)));
    }
    const QString serverDir = root + "/server";
    QProcess pub;
    pub.start(Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch",
              QStringList{"--old", bundle.root, "--new", r2.root, "--version", "2.0.0.0", "--out", serverDir,
                          "--force-update"} +
                  (delta ? QStringList{} : QStringList{"--no-delta"}));
    ASSERT_TRUE(pub.waitForFinished(120000));
    ASSERT_EQ(pub.exitCode(), 0) << pub.readAllStandardError().toStdString();
    const auto oldTree = treetest::Snapshot(bundle.root);
    const auto newTree = treetest::Snapshot(r2.root);

    testsupport::FileServiceOptions options;
    options.static_dir = serverDir.toStdString();
    testsupport::FileService service(options);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVINDAL_UPDATE_BASE_URL_MAC", Q(service.base_url()) + "/");
    const QStringList updateArgs{"appDir=" + bundle.appDir, "updateInfoPath=" + serverDir + "/update_info"};
    // The same data folder as the child's: same HOME, same application name.
    const QString journal = Vesk::FileUtility::JournalPath(bundle.root);
    const auto journalLines = [&] {
        QFile f(journal);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    };

    // Killed once the journal holds more records than one batch: the first batch is made.
    QProcess& first = Start(UpdaterExe(), updateArgs, env);
    ASSERT_TRUE(
        WaitFor([&] { return journalLines() > 300 || first.state() == QProcess::NotRunning; }, 120000));
    first.kill();
    ASSERT_TRUE(Finished(first));
    ASSERT_TRUE(QFileInfo::exists(journal)) << "killed too late: the copy had finished";
    const auto killedTree = treetest::Snapshot(bundle.root);
    EXPECT_NE(killedTree, oldTree);
    EXPECT_NE(killedTree, newTree);

    // Next start, with nothing newer on offer: the copy is undone and the client started.
    ASSERT_TRUE(WriteManifest(root + "/nothing.json", {{"1.0.0.0"}}));
    QProcess& second =
        Start(UpdaterExe(), {"appDir=" + bundle.appDir, "updateInfoPath=" + root + "/nothing.json"});
    ASSERT_TRUE(Finished(second));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(treetest::Snapshot(bundle.root), oldTree);
    EXPECT_FALSE(QFileInfo::exists(journal));
    ASSERT_TRUE(WaitFor([&] { return StartRecords(records).size() == 1; }));
    // The client records its start before its command channel listens.
    ASSERT_TRUE(
        WaitFor([] { return Vesk::AppChannel::SendAppMsg(Vesk::MAIN_APP_IDENTIFIER, Vesk::APP_EXIT_MSG); }));
    ASSERT_TRUE(WaitFor([] { return !Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER); }));

    // The start after that: the forced update applies from the start.
    QProcess& third = Start(UpdaterExe(), updateArgs, env, QProcess::SeparateChannels);
    QByteArray err;
    ASSERT_TRUE(WaitForLog(third, "updateResult succ.", err)) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_EQ(treetest::Snapshot(bundle.root), newTree);
    EXPECT_EQ(service.count("/2.0.0.0/patch_2.0.0.0.zip"), delta ? 0 : 2);
    EXPECT_EQ(service.count("/2.0.0.0/delta_2.0.0.0.bdelta"), delta ? 2 : 0);
    ASSERT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::UPDATER_IDENTIFIER, Vesk::APP_EXIT_MSG));
    ASSERT_TRUE(Finished(third));
}

INSTANTIATE_TEST_SUITE_P(FullAndDelta, UpdaterProgramKilled, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("DeltaPatch") : std::string("FullFilePatch");
                         });

// As in `brevindal_updater --help | head`: the reader of the updater's output ends once every
// writer has closed the pipe, so the client the updater starts must not hold it.
TEST_F(UpdaterProgram, StartedClientDoesNotHoldTheUpdatersOutput) {
    const QString updater = bundle.appDir + "brevindal_updater";
    ASSERT_TRUE(QFile::copy(UpdaterExe(), updater));
    QProcess& pipeline = Start("/bin/sh", {"-c", "\"$0\" -v | cat >/dev/null", updater});
    ASSERT_TRUE(WaitFor([&] { return StartRecords(records).size() == 1; })) << "no client started";
    const qint64 pid = StartRecords(records).first().value("pid").toVariant().toLongLong();
    EXPECT_TRUE(Finished(pipeline)) << "the pipe stayed open while the client ran";
    EXPECT_FALSE(ProcessGone(pid)) << "the client ended: nothing was shown";
}

// Started without a job, the updater first settles an interrupted update of its bundle. One
// that cannot be settled starts no client: the window shows the failure page and the log
// names the file.
TEST_F(UpdaterProgram, WithoutArgumentsRecoversFirstAndStartsNoClientOnABrokenBundle) {
    const QString updater = bundle.appDir + "brevindal_updater";
    ASSERT_TRUE(QFile::copy(UpdaterExe(), updater));
    ASSERT_TRUE(bundle.WriteFile("Contents/Resources/a.txt", "old a"));
    const QString target = bundle.root + "/Contents/Resources/a.txt";
    const QString journal = Vesk::FileUtility::JournalPath(bundle.root);
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "a folder where the old file goes back" : "recoverable");
        // Unpacked afresh: an apply moves the files it places.
        ASSERT_TRUE(treetest::WriteFile(root + "/patch/Contents/Resources/a.txt", "new a"));
        // Killed once a.txt went to its backup, before the new one took its place.
        Vesk::FileUtility::SetStopAfterChangesForTest(2);
        EXPECT_FALSE(Vesk::FileUtility::UpdateFile(root + "/patch", bundle.root));
        Vesk::FileUtility::SetStopAfterChangesForTest(-1);
        ASSERT_TRUE(QFileInfo::exists(journal));
        ASSERT_FALSE(QFileInfo::exists(target));
        if (broken) ASSERT_TRUE(QDir().mkpath(target));

        QProcess& p = Start(updater, {}, {}, QProcess::SeparateChannels);
        if (!broken) {
            ASSERT_TRUE(Finished(p));
            EXPECT_EQ(p.exitCode(), 0);
            EXPECT_EQ(bundle.ReadFile("Contents/Resources/a.txt"), QByteArray("old a"));
            EXPECT_FALSE(QFileInfo::exists(journal));
            EXPECT_TRUE(WaitFor([&] { return StartRecords(records).size() == 1; }));
            // The client records its start before its command channel listens.
            ASSERT_TRUE(WaitFor(
                [] { return Vesk::AppChannel::SendAppMsg(Vesk::MAIN_APP_IDENTIFIER, Vesk::APP_EXIT_MSG); }));
            ASSERT_TRUE(WaitFor([] { return !Vesk::AppChannel::IsAppRunning(Vesk::MAIN_APP_IDENTIFIER); }));
            continue;
        }
        // The window's first check (after its first show) repeats the verdict in the log.
        QByteArray err;
        ASSERT_TRUE(WaitFor(
            [&] {
                err += p.readAllStandardError();
                return err.contains("not starting the client") || p.state() == QProcess::NotRunning;
            },
            30000))
            << err.toStdString();
        EXPECT_TRUE(err.contains(target.toUtf8())) << err.toStdString();
        EXPECT_EQ(p.state(), QProcess::Running);
        EXPECT_EQ(StartRecords(records).size(), 1) << "a client was started on a broken bundle";
        EXPECT_TRUE(QFileInfo::exists(journal));
        ASSERT_TRUE(Vesk::AppChannel::SendAppMsg(Vesk::UPDATER_IDENTIFIER, Vesk::APP_EXIT_MSG));
        ASSERT_TRUE(Finished(p));
    }
}

}  // namespace
