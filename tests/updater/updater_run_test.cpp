// Update runs, driven as the window drives them, against our file service's static mode on
// loopback, with patches, scripts and installers published by our publisher tool. Every
// change of state a run makes must be one of its table's.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include "DeltaPatch.h"
#include "DeltaTestSupport.h"
#include "FileService.h"
#include "HttpTransfer.h"
#include "Platform.h"
#include "TestSupport.h"
#include "UpdaterTestSupport.h"
#include "UpdateRun.h"
#include "ZipUtility.h"

using Vesk::UpdateRun;
using State = UpdateRun::State;
using namespace updatertest;

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Every file below `root` (relative path -> content), hidden names included.
QMap<QString, QByteArray> Tree(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) files.insert(QDir(root).relativeFilePath(path), f.readAll());
    }
    return files;
}

bool CopyTree(const QString& from, const QString& to) {
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(path, target)) return false;
        QFile::setPermissions(target, QFileInfo(path).permissions());
    }
    return true;
}

// Opens the installer by recording it instead of handing it to the system.
class RecordingPlatform : public Vesk::Platform {
public:
    bool OpenWithSystem(const QString& path) override {
        opened << path;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) openedContent = f.readAll();
        return true;
    }
    bool StartDetached(const QString& program, const QStringList& args, const QString&) override {
        started << program + " " + args.join(' ');
        return true;
    }
    QStringList opened;
    QByteArray openedContent;
    QStringList started;
};

class UpdaterRun : public ::testing::Test {
public:
    void SetUp() override {
        PrepareApplication();
        Vesk::Platform::SetInstance(&platform);
        root = Q(tmp.path());
        serverDir = root + "/server";
        manifest = serverDir + "/update_info";
        QDir().mkpath(serverDir);

        // Three releases of the bundle: v2 changes a resource and adds a library, v3
        // changes the executable and adds a folder.
        v1 = MakeRelease("v1", "1.0.0.0",
                         {{"Contents/Resources/lesson.qss", "board { color: teal; }"},
                          {"Contents/MacOS/brevindal", "#!/bin/sh\necho client 1\n"}});
        v2 = MakeRelease("v2", "2.0.0.0",
                         {{"Contents/Resources/lesson.qss", "board { color: navy; }"},
                          {"Contents/MacOS/brevindal", "#!/bin/sh\necho client 1\n"},
                          {"Contents/Frameworks/libwhiteboard.dylib", "whiteboard 2"}});
        v3 = MakeRelease("v3", "3.0.0.0",
                         {{"Contents/Resources/lesson.qss", "board { color: navy; }"},
                          {"Contents/MacOS/brevindal", "#!/bin/sh\necho client 3\n"},
                          {"Contents/Frameworks/libwhiteboard.dylib", "whiteboard 2"},
                          {"Contents/Resources/sounds/bell.wav", "RIFF bell"}});
        installed = root + "/installed/Brevindal.app";
        ASSERT_TRUE(CopyTree(v1, installed));

        ASSERT_TRUE(ServeStatic());
    }

    // (Re)starts the update server on serverDir, with options a test may adjust.
    ::testing::AssertionResult ServeStatic(
        const std::function<void(testsupport::FileServiceOptions&)>& adjust = nullptr) {
        service.reset();
        testsupport::FileServiceOptions options;
        options.static_dir = serverDir.toStdString();
        if (adjust) adjust(options);
        service = std::make_unique<testsupport::FileService>(options);
        std::string error;
        if (service->start(&error)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "update server did not start: " << error;
    }

    // An update server whose static answers come only after delayMs.
    ::testing::AssertionResult ServeSlowly(int delayMs) {
        return ServeStatic([delayMs](testsupport::FileServiceOptions& o) {
            o.delay_ms = delayMs;
            o.fault_scope = "static";
        });
    }

    void TearDown() override {
        EXPECT_TRUE(unlisted.isEmpty()) << "changes of state outside the run's table: "
                                        << unlisted.join(", ").toStdString();
        delete run.data();
        Vesk::Platform::SetInstance(nullptr);
        Vesk::CHttpTransfer::SetPaceRules(0, 0, 0, 0);
    }

    QString MakeRelease(const QString& name, const QByteArray& version,
                        const QMap<QString, QByteArray>& files) {
        const QString bundle = root + "/releases/" + name + "/Brevindal.app";
        for (auto it = files.begin(); it != files.end(); ++it) {
            const QString path = bundle + "/" + it.key();
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(it.value());
            f.close();
            if (it.key().startsWith("Contents/MacOS/"))
                f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        }
        QFile v(bundle + "/Contents/Resources/version");
        v.open(QIODevice::WriteOnly);
        v.write(version);
        return bundle;
    }

    QString WriteTextFile(const QString& name, const QByteArray& content) {
        const QString path = root + "/inputs/" + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

    // Runs our publisher tool; the entry goes to the top of the manifest. Without
    // `publishDeltas` the release carries the full-file patch only, which the tests of that
    // path tamper with.
    void Publish(const QString& from, const QString& to, const QString& version,
                 const QStringList& extra = {}) {
        const QString program =
            Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch";
        QProcess p;
        p.start(program, QStringList{"--old", from, "--new", to, "--version", version, "--out", serverDir} +
                             (publishDeltas ? QStringList{} : QStringList{"--no-delta"}) + extra);
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // Publishes 1.0.0.0 (nothing to patch), 2.0.0.0 and 3.0.0.0: the manifest lists
    // 3.0.0.0, 2.0.0.0, 1.0.0.0.
    void PublishChain(const QStringList& extra2 = {}, const QStringList& extra3 = {}) {
        Publish(v1, v1, "1.0.0.0");
        Publish(v1, v2, "2.0.0.0",
                QStringList{"--update-log", WriteTextFile("notes2.txt", "<b>2.0</b> whiteboard")} + extra2);
        Publish(v2, v3, "3.0.0.0",
                QStringList{"--update-log", WriteTextFile("notes3.txt", "3.0: a new bell")} + extra3);
    }

    // Unpacks the full-file patch 2.0.0.0, lets `edit` change the unpacked lesson.qss, zips it
    // again with its statement of base and version, and republishes its digest and size.
    void RewriteLessonStyle(const QString& work, const std::function<void(QFile&)>& edit) {
        const QString patch = serverDir + "/2.0.0.0/patch_2.0.0.0.zip";
        ASSERT_TRUE(QDir().mkpath(work));
        ASSERT_EQ(QProcess::execute("unzip", {"-q", patch, "-d", work}), 0);
        QFile qss(work + "/Contents/Resources/lesson.qss");
        edit(qss);
        qss.close();
        ASSERT_TRUE(QFile::remove(patch));
        QProcess zip;
        zip.setWorkingDirectory(work);
        zip.start("sh", {"-c", "zip -q -r -X \"$0\" Contents && printf 'brevindal-patch base=1.0.0.0 version=2.0.0.0' | "
                               "zip -q -z \"$0\"",
                         patch});
        ASSERT_TRUE(zip.waitForFinished(60000));
        ASSERT_EQ(zip.exitCode(), 0) << zip.readAllStandardError().toStdString();
        const QString md5 = QString::fromLatin1(FileMd5(patch));
        const double size = QFileInfo(patch).size();
        EditEntry("2.0.0.0", [md5, size](QJsonObject& e) {
            e.insert("diffPatchMd5", md5);
            e.insert("diffPatchSize", size);
        });
    }

    // Changes the entry of `version` in the manifest.
    void EditEntry(const QString& version, const std::function<void(QJsonObject&)>& edit) {
        QFile f(manifest);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
        f.close();
        QJsonArray patches = doc.value("patches").toArray();
        bool found = false;
        for (int i = 0; i < patches.size(); ++i) {
            QJsonObject entry = patches.at(i).toObject();
            if (entry.value("version").toString() != version) continue;
            edit(entry);
            patches.replace(i, entry);
            found = true;
        }
        ASSERT_TRUE(found) << version.toStdString();
        doc.insert("patches", patches);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(doc).toJson());
    }

    // A run as the window makes it, checked at once (the window checks on its first show).
    UpdateRun& Open() {
        run = new UpdateRun(installed + "/Contents/MacOS/", manifest);
        run->SetBaseUrl(Q(service->base_url()) + "/");
        QObject::connect(run.data(), &UpdateRun::sig_stateChanged, [this](State from, State to) {
            if (!UpdateRun::IsListed(from, to))
                unlisted << UpdateRun::StateName(from) + " --> " + UpdateRun::StateName(to);
        });
        QObject::connect(run.data(), &UpdateRun::sig_progress, [this](int percent) { lastProgress = percent; });
        run->Check();
        return *run;
    }
    bool Is(State state) const { return !run.isNull() && run->GetState() == state; }
    static bool Succeeded(const UpdateRun& r) { return r.GetState() == State::Succeeded; }
    bool AtResult() const { return Is(State::Succeeded) || Is(State::Failed); }
    bool Fetching() const {
        return Is(State::FetchingTree) || Is(State::FetchingDelta) || Is(State::FetchingPatch) ||
               Is(State::FetchingScript) || Is(State::FetchingInstaller);
    }
    // A run that fetches one file more often than this (a failed delta fetched again, a
    // fall-back loop) fails at once, by this count, instead of at the time-out.
    static constexpr int MAX_FETCHES_OF_A_FILE_IN_A_RUN = 10;
    std::map<std::string, int> FetchesByPath() const {
        std::map<std::string, int> fetches;
        if (service)
            for (const auto& r : service->requests()) ++fetches[r.path];
        return fetches;
    }
    // Waits for the end of the run on a result (success or failure).
    bool WaitForResult() {
        const std::map<std::string, int> before = FetchesByPath();
        std::string looping;
        QElapsedTimer sinceCount;
        sinceCount.start();
        const bool ended = WaitFor(
            [&] {
                if (AtResult() || Is(State::InstallerOpened)) return true;
                if (sinceCount.elapsed() < 100) return false;
                sinceCount.restart();
                for (const auto& e : FetchesByPath()) {
                    const auto earlier = before.find(e.first);
                    if (e.second - (earlier == before.end() ? 0 : earlier->second) > MAX_FETCHES_OF_A_FILE_IN_A_RUN)
                        looping = e.first;
                }
                return !looping.empty();
            },
            60000);
        EXPECT_TRUE(looping.empty()) << looping << " fetched more than " << MAX_FETCHES_OF_A_FILE_IN_A_RUN
                                     << " times in one run";
        return ended && looping.empty() && AtResult();
    }
    // Waits for the offer and takes it ("update now").
    void AcceptOffer() {
        ASSERT_TRUE(WaitFor([&] { return Is(State::Offered); })) << UpdateRun::StateName(run->GetState()).toStdString();
        run->Accept();
    }
    QString InstalledVersion() const { return Bundle{installed}.Version(); }
    // Asks the update server for `path` once more, on a connection of its own, and waits for
    // the answer: the server answers every request after the same delay, so by then it has
    // answered each request sent before this one, and whatever the run would receive from
    // them has arrived.
    bool EarlierRequestsAnswered(const QString& path) {
        QNetworkAccessManager fence;
        std::unique_ptr<QNetworkReply> reply(fence.get(QNetworkRequest(QUrl(Q(service->base_url()) + path))));
        return WaitFor([&] { return reply->isFinished(); }, 60000);
    }
    int Requests(const QString& path) const { return service->count(path.toStdString()); }
    void ExpectFailurePage() {
        ASSERT_FALSE(run.isNull());
        EXPECT_EQ(run->GetState(), State::Failed);
        EXPECT_FALSE(Succeeded(*run));
    }

    bool publishDeltas = false;
    testsupport::TempDir tmp;
    RecordingPlatform platform;
    QString root, serverDir, manifest, v1, v2, v3, installed;
    std::unique_ptr<testsupport::FileService> service;
    QPointer<UpdateRun> run;
    QStringList unlisted;
    int lastProgress = -1;
};

TEST_F(UpdaterRun, ChainAppliesNewerPatchesInOrderThenSucceeds) {
    PublishChain();
    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());

    EXPECT_TRUE(Succeeded(w));
    EXPECT_EQ(Tree(installed), Tree(v3));
    EXPECT_TRUE(QFileInfo(installed + "/Contents/MacOS/brevindal").isExecutable());

    // 2.0.0.0 first, then 3.0.0.0; nothing of 1.0.0.0 (not newer) was fetched.
    std::vector<std::string> fetched;
    for (const auto& r : service->requests()) fetched.push_back(r.path);
    EXPECT_EQ(fetched, (std::vector<std::string>{"/2.0.0.0/tree_2.0.0.0.json", "/2.0.0.0/patch_2.0.0.0.zip",
                                                  "/3.0.0.0/tree_3.0.0.0.json", "/3.0.0.0/patch_3.0.0.0.zip"}));
    EXPECT_EQ(lastProgress, 100);
    EXPECT_EQ(w.UpdateLog(), QStringLiteral("3.0: a new bell"));
    EXPECT_FALSE(QDir(w.PatchDir()).exists()) << "patch folder removed after each patch";
    EXPECT_TRUE(platform.started.isEmpty()) << "the client is started only by the result button";
}

// An earlier failed run left an unpack folder holding a file that no digest vouched for.
TEST_F(UpdaterRun, UnpackFolderHoldsOnlyTheVerifiedPatch) {
    PublishChain();
    UpdateRun& w = Open();
    const QString leftover =
        w.PatchDir() + "patch_2.0.0.0/Contents/Resources/unverified.txt";
    QDir().mkpath(QFileInfo(leftover).absolutePath());
    QFile f(leftover);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("not from the patch") > 0);
    f.close();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(w));
    EXPECT_EQ(Tree(installed), Tree(v3));
}

// The bundle has a file where release 2.0.0.0 adds the folder Contents/Frameworks: it is not
// the bundle the patch was made from, so nothing is fetched or changed, and the failure page
// names the path.
TEST_F(UpdaterRun, BundleThatIsNotThePatchBaseStopsBeforeAnythingIsFetched) {
    PublishChain();
    QFile blocker(installed + "/Contents/Frameworks");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly) && blocker.write("a file") > 0);
    blocker.close();
    const auto before = Tree(installed);
    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_FALSE(Succeeded(w));
    EXPECT_EQ(w.ResultDetail(),
              Text("IDS_BUNDLE_FILE_DIFFERS").arg("Contents/Frameworks", "1.0.0.0", Text("IDS_APP_NAME")));
    EXPECT_EQ(Tree(installed), before);
    EXPECT_EQ(Requests("/2.0.0.0/patch_2.0.0.0.zip"), 0);
    EXPECT_FALSE(QFileInfo::exists(w.PatchDir() + "patch_2.0.0.0"));
}

// A manifest with an entry left out (2.0.0.0 withdrawn): 3.0.0.0 was made from 2.0.0.0, so a
// bundle at 1.0.0.0 gets nothing of it; the full installer when the manifest names one, else
// the failure page naming the version file, the bundle unchanged either way.
TEST_F(UpdaterRun, ReleaseMadeFromAMissingEntryIsWithheld) {
    for (const bool withInstaller : {false, true}) {
        SCOPED_TRACE(withInstaller ? "installer named" : "no installer");
        QDir(serverDir).removeRecursively();
        QDir().mkpath(serverDir);
        Publish(v1, v2, "2.0.0.0");
        Publish(v2, v3, "3.0.0.0",
                withInstaller ? QStringList{"--installer", WriteTextFile("Brevindal-3.0.pkg", "pkg 3")} : QStringList{});
        QFile f(manifest);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
        f.close();
        QJsonArray patches = doc.value("patches").toArray();
        patches.removeAt(1);  // 2.0.0.0
        doc.insert("patches", patches);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(doc).toJson());
        f.close();
        const auto before = Tree(installed);
        platform.opened.clear();
        Open();
        AcceptOffer();
        if (withInstaller) {
            ASSERT_TRUE(WaitFor([&] { return !platform.opened.isEmpty(); }, 60000));
            EXPECT_EQ(platform.openedContent, "pkg 3");
        } else {
            ASSERT_TRUE(WaitForResult());
            EXPECT_FALSE(Succeeded(*run));
            EXPECT_EQ(run->ResultDetail(), Text("IDS_BUNDLE_FILE_DIFFERS")
                                               .arg("Contents/Resources/version", "1.0.0.0", Text("IDS_APP_NAME")));
        }
        EXPECT_EQ(Tree(installed), before);
        EXPECT_EQ(InstalledVersion(), "1.0.0.0");
        EXPECT_EQ(Requests("/3.0.0.0/patch_3.0.0.0.zip"), 0);
        delete run.data();
    }
}

// An entry that carries nothing (no patch, no script, no tree) is skipped.
TEST_F(UpdaterRun, EntryWithoutPatchOrScriptIsSkipped) {
    Publish(v1, v2, "2.0.0.0");
    Publish(v2, v3, "3.0.0.0");
    QFile f(manifest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    QJsonArray patches = doc.value("patches").toArray();
    patches.insert(1, QJsonObject{{"version", "2.5.0.0"}});
    doc.insert("patches", patches);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(doc).toJson());
    f.close();
    Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(*run));
    EXPECT_EQ(Tree(installed), Tree(v3));
    EXPECT_EQ(Requests("/3.0.0.0/patch_3.0.0.0.zip"), 1);
    for (const auto& r : service->requests()) EXPECT_EQ(r.path.find("2.5.0.0"), std::string::npos) << r.path;
}

TEST_F(UpdaterRun, ShellScriptRunsAfterItsPatchAndTextFileDoesNot) {
    const QString ranMarker = root + "/script_ran";
    const QString txtMarker = root + "/txt_ran";
    // Records its own path ($0) and the bundle version that was in place when it ran.
    const QString sh =
        WriteTextFile("post_2.sh", QString("#!/bin/sh\nprintf '%s|' \"$0\" > '%1'\ncat '%2' >> '%1'\n")
                                       .arg(ranMarker, installed + "/Contents/Resources/version")
                                       .toUtf8());
    const QString txt = WriteTextFile("readme_3.txt", QString("touch '%1'\n").arg(txtMarker).toUtf8());
    PublishChain({"--config", sh}, {"--config", txt});
    Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());

    EXPECT_TRUE(Succeeded(*run));
    QFile marker(ranMarker);
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly)) << "the .sh script did not run";
    const QList<QByteArray> parts = marker.readAll().split('|');
    ASSERT_EQ(parts.size(), 2);
    EXPECT_TRUE(parts[0].endsWith("/update/update_patch/post_2.sh")) << parts[0].toStdString();
    EXPECT_EQ(parts[1], QByteArray("2.0.0.0")) << "script runs after its own patch, before the next";
    EXPECT_FALSE(QFile::exists(txtMarker)) << "a .txt script must not be run";
    EXPECT_EQ(Requests("/3.0.0.0/readme_3.txt"), 1);
    EXPECT_EQ(Tree(installed), Tree(v3));
}

// Windows scripts cannot start here ("cmd" is missing, a downloaded ".exe" is not
// executable); a script that does not start does not stop the chain.
TEST_F(UpdaterRun, ScriptsThatCannotStartLeaveTheChainGoing) {
    const QString marker = root + "/script_ran";
    PublishChain({"--config", WriteTextFile("post_2.bat", QString("touch '%1'\n").arg(marker).toUtf8())},
                 {"--config", WriteTextFile("post_3.exe", QString("touch '%1'\n").arg(marker).toUtf8())});
    Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(*run));
    EXPECT_EQ(Requests("/2.0.0.0/post_2.bat"), 1);
    EXPECT_EQ(Requests("/3.0.0.0/post_3.exe"), 1);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(Tree(installed), Tree(v3));
}

// Each failure of a download ends on the failure page with the bundle left as the steps
// before it made it, and the bad file neither used nor kept. The column `what` names the
// download that fails: the second patch of the chain, the first entry's script (after its
// patch), or the installer of a total update.
struct FailureCase {
    const char* name;
    enum What { SecondPatch, Script, Installer } what;
    std::function<void(UpdaterRun&)> breakIt;
    bool fileReachesDisk;  // whether the broken download was stored before it was rejected
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunFailure : public UpdaterRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdaterRunFailure, EndsOnFailurePageAndUsesNothingOfTheBadFile) {
    const FailureCase& c = GetParam();
    const QString marker = root + "/script_ran";
    switch (c.what) {
        case FailureCase::SecondPatch:
            PublishChain();
            break;
        case FailureCase::Script:
            PublishChain(
                {"--config", WriteTextFile("post.sh", QString("touch '%1'\n").arg(marker).toUtf8())});
            break;
        case FailureCase::Installer:
            Publish(v1, v3, "3.0.0.0",
                    {"--installer", WriteTextFile("Brevindal-3.0.0.0.pkg", "installer payload 3.0"),
                     "--total-update"});
            break;
    }
    c.breakIt(*this);
    UpdateRun& w = Open();
    QPointer<Vesk::CHttpTransfer> transfer;
    if (c.what == FailureCase::Installer) {
        // No offer: a total update begins at once.
        ASSERT_TRUE(WaitFor([&] { return w.CurrentTransfer() != nullptr; }));
        transfer = w.CurrentTransfer();
    } else {
        AcceptOffer();
    }
    ASSERT_TRUE(WaitForResult());
    ExpectFailurePage();
    const QString patchDir = w.PatchDir();
    switch (c.what) {
        case FailureCase::SecondPatch:
            EXPECT_EQ(InstalledVersion(), QStringLiteral("2.0.0.0"));
            EXPECT_EQ(Tree(installed), Tree(v2));
            if (c.fileReachesDisk) {
                EXPECT_FALSE(QFile::exists(patchDir + "patch_3.0.0.0.zip")) << "rejected file kept";
                EXPECT_FALSE(QDir(patchDir + "patch_3.0.0.0").exists()) << "rejected patch unpacked";
            }
            break;
        case FailureCase::Script:
            EXPECT_FALSE(QFile::exists(marker)) << "the script ran";
            EXPECT_FALSE(QFile::exists(patchDir + "post.sh")) << "rejected file kept";
            EXPECT_EQ(InstalledVersion(), QStringLiteral("2.0.0.0"))
                << "the patch before the script stays applied";
            break;
        case FailureCase::Installer:
            EXPECT_TRUE(w.IsTotalUpdate());
            EXPECT_TRUE(platform.opened.isEmpty()) << "the installer was opened";
            EXPECT_FALSE(QFile::exists(patchDir + "Brevindal-3.0.0.0.pkg")) << "rejected file kept";
            EXPECT_TRUE(WaitFor([&] { return transfer.isNull(); }, 5000))
                << "rejected installer's transfer kept";
            EXPECT_EQ(Tree(installed), Tree(v1));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRunFailure,
    ::testing::Values(
        FailureCase{
            "download_fails", FailureCase::SecondPatch,
            [](UpdaterRun& t) { ASSERT_TRUE(QFile::remove(t.serverDir + "/3.0.0.0/patch_3.0.0.0.zip")); },
            false},
        FailureCase{"digest_mismatch", FailureCase::SecondPatch,
                    [](UpdaterRun& t) {
                        t.EditEntry("3.0.0.0", [](QJsonObject& e) {
                            e.insert("diffPatchMd5", QStringLiteral("0123456789abcdef0123456789abcdef"));
                        });
                    },
                    true},
        FailureCase{
            "digest_missing", FailureCase::SecondPatch,
            [](UpdaterRun& t) { t.EditEntry("3.0.0.0", [](QJsonObject& e) { e.remove("diffPatchMd5"); }); },
            true},
        FailureCase{"digest_in_upper_case", FailureCase::SecondPatch,
                    [](UpdaterRun& t) {
                        t.EditEntry("3.0.0.0", [](QJsonObject& e) {
                            e.insert("diffPatchMd5", e.value("diffPatchMd5").toString().toUpper());
                        });
                    },
                    true},
        FailureCase{"script_with_wrong_digest", FailureCase::Script,
                    [](UpdaterRun& t) {
                        t.EditEntry("2.0.0.0", [](QJsonObject& e) {
                            e.insert("configMd5", QStringLiteral("ffffffffffffffffffffffffffffffff"));
                        });
                    },
                    true},
        FailureCase{
            "installer_without_digest", FailureCase::Installer,
            [](UpdaterRun& t) { t.EditEntry("3.0.0.0", [](QJsonObject& e) { e.remove("installerMd5"); }); },
            true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(UpdaterRun, ResultButtonAfterFailureChecksAgainFromInstalledVersion) {
    PublishChain();
    const QString patch3 = serverDir + "/3.0.0.0/patch_3.0.0.0.zip";
    ASSERT_TRUE(QFile::rename(patch3, patch3 + ".away"));
    Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    ExpectFailurePage();
    ASSERT_EQ(InstalledVersion(), QStringLiteral("2.0.0.0"));

    // The file is back: the new check starts at 3.0.0.0, the version after the installed one.
    ASSERT_TRUE(QFile::rename(patch3 + ".away", patch3));
    run->ConfirmResult();
    EXPECT_EQ(run->GetState(), State::Offered);
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(*run));
    EXPECT_EQ(Tree(installed), Tree(v3));
    EXPECT_EQ(Requests("/2.0.0.0/patch_2.0.0.0.zip"), 1);
}

TEST_F(UpdaterRun, ResultButtonWithManifestGoneShowsCheckFailure) {
    PublishChain();
    ASSERT_TRUE(QFile::remove(serverDir + "/2.0.0.0/patch_2.0.0.0.zip"));
    Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    ExpectFailurePage();
    ASSERT_TRUE(QFile::remove(manifest));
    run->ConfirmResult();
    EXPECT_EQ(run->GetState(), State::CheckFailed);
    EXPECT_EQ(Tree(installed), Tree(v1));
}

TEST_F(UpdaterRun, TotalUpdateOpensVerifiedInstallerAndEnds) {
    const QString installer = WriteTextFile("Brevindal-3.0.0.0.pkg", "installer payload 3.0");
    Publish(v1, v2, "2.0.0.0");
    Publish(v2, v3, "3.0.0.0", {"--installer", installer, "--total-update"});
    UpdateRun& w = Open();
    ASSERT_TRUE(WaitFor([&] { return w.CurrentTransfer() != nullptr; }));
    QPointer<Vesk::CHttpTransfer> transfer = w.CurrentTransfer();
    // No offer: a total update begins at once and ends once the installer is opened.
    ASSERT_TRUE(WaitFor([&] { return Is(State::InstallerOpened); }, 60000))
        << UpdateRun::StateName(w.GetState()).toStdString();
    EXPECT_TRUE(WaitFor([&] { return transfer.isNull(); })) << "the installer's transfer was kept";
    ASSERT_EQ(platform.opened.size(), 1);
    EXPECT_TRUE(platform.opened[0].endsWith("/update/update_patch/Brevindal-3.0.0.0.pkg"));
    EXPECT_EQ(platform.openedContent, QByteArray("installer payload 3.0"));
    EXPECT_EQ(Requests("/3.0.0.0/Brevindal-3.0.0.0.pkg"), 1);
    EXPECT_EQ(Tree(installed), Tree(v1)) << "a total update patches nothing";
    EXPECT_TRUE(platform.started.isEmpty());
}

// An installer name that names no file cannot be downloaded: the run ends instead of
// waiting. ".." (here behind an encoded slash) would name a folder, which no digest
// check can vouch for.
TEST_F(UpdaterRun, TotalUpdateWithoutInstallerFileNameFailsInsteadOfWaiting) {
    for (const char* name : {"", "x%2F.."}) {
        SCOPED_TRACE(name);
        // A fresh tree each time: a version is published once.
        ASSERT_TRUE(QDir(serverDir).removeRecursively() && QDir().mkpath(serverDir));
        Publish(v1, v3, "3.0.0.0", {"--total-update"});
        EditEntry("3.0.0.0", [name](QJsonObject& e) {
            e.insert("installer", QString::fromLatin1(name));
            e.insert("installerMd5", QStringLiteral("0123456789abcdef0123456789abcdef"));
        });
        Open();
        ASSERT_TRUE(WaitForResult());
        ExpectFailurePage();
        EXPECT_TRUE(platform.opened.isEmpty());
        EXPECT_TRUE(service->requests().empty());
        delete run.data();
    }
}

TEST_F(UpdaterRun, RepeatedFailureReportKeepsFailurePageAndReleasesTransferOnce) {
    // The static files answer slowly so that the download is still running when the
    // transfer reports its failures.
    ASSERT_TRUE(ServeSlowly(1500));
    PublishChain();

    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(Fetching());
    QPointer<Vesk::CHttpTransfer> transfer = w.CurrentTransfer();
    ASSERT_FALSE(transfer.isNull());

    emit transfer->sig_downloadFailed(-1, QStringLiteral("first report"));
    ExpectFailurePage();
    emit transfer->sig_downloadFailed(-1, QStringLiteral("second report"));
    ExpectFailurePage();
    EXPECT_TRUE(WaitFor([&] { return transfer.isNull(); }, 5000)) << "transfer not released";

    // The released transfer took its request with it; nothing arrives later to be applied.
    ASSERT_TRUE(EarlierRequestsAnswered("/2.0.0.0/patch_2.0.0.0.zip"));
    QCoreApplication::processEvents();
    EXPECT_LE(Requests("/2.0.0.0/patch_2.0.0.0.zip"), 2) << "the run's request and the fence";
    ExpectFailurePage();
    EXPECT_EQ(Tree(installed), Tree(v1));

    // Still responsive: the result button leads back to a check.
    run->ConfirmResult();
    EXPECT_EQ(run->GetState(), State::Offered);
}

// Qt delivers a failed transfer's signals in this order: the failure (the run ends and
// schedules the transfer's deletion), the deletion, then a success queued before it,
// which arrives without a sender. Nothing may be applied behind the failure page.
TEST_F(UpdaterRun, QueuedSuccessAfterTheFailurePageChangesNothing) {
    ASSERT_TRUE(ServeSlowly(1500));
    PublishChain();

    UpdateRun& w = Open();
    AcceptOffer();
    QPointer<Vesk::CHttpTransfer> transfer = w.CurrentTransfer();
    ASSERT_FALSE(transfer.isNull());
    // A verified patch is where the success would find it.
    const QString stored = w.PatchDir() + "patch_2.0.0.0.zip";
    QFile::remove(stored);
    ASSERT_TRUE(QFile::copy(serverDir + "/2.0.0.0/patch_2.0.0.0.zip", stored));

    emit transfer->sig_downloadFailed(-1, QStringLiteral("failed"));
    emit transfer->sig_downloadSucc(stored);  // queued
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(transfer.isNull());
    QCoreApplication::processEvents();
    ExpectFailurePage();
    ASSERT_TRUE(EarlierRequestsAnswered("/2.0.0.0/patch_2.0.0.0.zip"));
    QCoreApplication::processEvents();
    ExpectFailurePage();
    EXPECT_EQ(Tree(installed), Tree(v1));
    EXPECT_EQ(Requests("/3.0.0.0/patch_3.0.0.0.zip"), 0) << "the chain went on";
}

TEST_F(UpdaterRun, SilentServerEndsOnFailurePageAndReUpdateWorks) {
    ASSERT_TRUE(ServeSlowly(5000));
    PublishChain();
    Vesk::CHttpTransfer::SetPaceRules(300, 0, 0, 0);

    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    ExpectFailurePage();
    EXPECT_EQ(Tree(installed), Tree(v1));

    // The server answers again: 重新更新 checks again and the run completes (at the usual
    // pace rules: a 300 ms window would ask a loaded machine for the whole patch within it).
    Vesk::CHttpTransfer::SetPaceRules(0, 0, 0, 0);
    testsupport::FileServiceOptions plain;
    plain.static_dir = serverDir.toStdString();
    testsupport::FileService answering(plain);
    ASSERT_TRUE(answering.start());
    w.SetBaseUrl(Q(answering.base_url()) + "/");
    run->ConfirmResult();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(w));
    EXPECT_EQ(Tree(installed), Tree(v3));
}

// An answer that never ends, for each file a run fetches: the failure page names the file
// and why, the download folder holds nothing past the file's limit and no record resumes
// it. A delta patch that runs over falls back to the full-file patch.
TEST_F(UpdaterRun, EndlessAnswersEndOnAFailurePageNamingTheFile) {
    const QString sh = WriteTextFile("post_2.sh", "#!/bin/sh\nexit 0\n");
    const struct {
        const char* name;
        const char* path;        // the answer that never ends
        bool deltas;             // published with delta patches
        bool dropScriptSize;     // the entry publishes no script size (an older publisher)
        const char* failedFile;  // null: the run succeeds
        qint64 limit;            // bytes allowed; -1: the published size of failedFile
    } cases[] = {
        {"patch", "/2.0.0.0/patch_2.0.0.0.zip", false, false, "patch_2.0.0.0.zip", -1},
        {"delta patch, then the full-file patch", "/2.0.0.0/delta_2.0.0.0.bdelta", true, false, nullptr, 0},
        {"script with its size", "/2.0.0.0/post_2.sh", false, false, "post_2.sh", -1},
        {"script without a size", "/2.0.0.0/post_2.sh", false, true, "post_2.sh",
         Vesk::CHttpTransfer::UNPUBLISHED_SCRIPT_MAX_BYTES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delete run.data();
        QDir(serverDir).removeRecursively();
        QDir().mkpath(serverDir);
        QDir(installed).removeRecursively();
        ASSERT_TRUE(CopyTree(v1, installed));
        publishDeltas = c.deltas;
        Publish(v1, v1, "1.0.0.0");
        Publish(v1, v2, "2.0.0.0", {"--config", sh});
        if (c.dropScriptSize) EditEntry("2.0.0.0", [](QJsonObject& e) { e.remove("configSize"); });
        ASSERT_TRUE(ServeStatic([&c](testsupport::FileServiceOptions& o) {
            o.fault_scope = c.path;
            o.extra_args = {"--extra-bytes", "endless"};
        }));
        UpdateRun& w = Open();
        AcceptOffer();
        ASSERT_TRUE(WaitForResult());
        EXPECT_EQ(Requests(c.path), 1);
        if (!c.failedFile) {
            EXPECT_TRUE(Succeeded(w));
            EXPECT_EQ(Tree(installed), Tree(v2));
            continue;
        }
        EXPECT_FALSE(Succeeded(w));
        const qint64 limit = c.limit > 0 ? c.limit : QFileInfo(serverDir + "/2.0.0.0/" + c.failedFile).size();
        const QString reason = QString("more than the %1 bytes %2 arrived")
                                   .arg(limit)
                                   .arg(c.limit > 0 ? "allowed" : "published");
        EXPECT_EQ(w.ResultDetail(), Text("IDS_DOWNLOAD_FAILED").arg(c.failedFile, reason));
        const QString held = w.PatchDir() + c.failedFile;
        EXPECT_EQ(QFileInfo(held).size(), limit);
        EXPECT_FALSE(QFileInfo::exists(Vesk::CHttpTransfer::RecordPath(held)));
    }
}

// Pseudo-random bytes: a zip cannot make them smaller.
QByteArray Noise(int size) {
    QByteArray data(size, '\0');
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x);
    }
    return data;
}

TEST_F(UpdaterRun, PatchCutAt40PercentIsResumedByReUpdate) {
    const QString big = MakeRelease("v2big", "2.0.0.0",
                                    {{"Contents/Resources/lesson.qss", "board { color: navy; }"},
                                     {"Contents/MacOS/brevindal", "#!/bin/sh\necho client 1\n"},
                                     {"Contents/Resources/intro.mov", Noise(3 * 1024 * 1024)}});
    Publish(v1, v1, "1.0.0.0");
    Publish(v1, big, "2.0.0.0");
    const qint64 size = QFileInfo(serverDir + "/2.0.0.0/patch_2.0.0.0.zip").size();
    ASSERT_TRUE(ServeStatic([size](testsupport::FileServiceOptions& o) {
        o.cut_after = size * 40 / 100;
        o.cut_times = 2;  // the release's tree (whole: shorter than the cut), then its patch
    }));

    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    ExpectFailurePage();
    const QString partial = w.PatchDir() + "patch_2.0.0.0.zip";
    EXPECT_TRUE(QFile::exists(Vesk::CHttpTransfer::RecordPath(partial)));
    // What the cut left on disk; the service counts what it wrote to the socket, and bytes
    // still in flight when the connection broke never reached the file.
    const qint64 held = QFileInfo(partial).size();
    EXPECT_GT(held, 0);

    run->ConfirmResult();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(w));
    EXPECT_EQ(Tree(installed), Tree(big));

    std::vector<int> statuses;
    long long resumed = -1;
    for (const auto& r : service->requests()) {
        if (r.path != "/2.0.0.0/patch_2.0.0.0.zip") continue;  // the tree is fetched whole each time
        statuses.push_back(r.status);
        if (r.status == 206) resumed = r.sent;
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 206}));
    if (statuses.size() != 2) {
        // Which request was the extra one (a re-send, another run's, a range): every request
        // the service logged, in its order.
        for (const auto& r : service->requests())
            std::printf("request %lld port %d %s %s range \"%s\" status %d sent %lld\n",
                        static_cast<long long>(r.seq), r.port, r.method.c_str(), r.path.c_str(), r.range.c_str(),
                        r.status, static_cast<long long>(r.sent));
    }
    EXPECT_EQ(resumed, size - held) << "the second run asks only for what the first did not hold";
    std::printf("patch of %lld bytes cut at 40 %%, %lld held, resumed with %lld bytes\n",
                static_cast<long long>(size), static_cast<long long>(held), resumed);
}

// Signed releases: with a public key configured a patch is applied only when its
// signature verifies; without one the digest alone decides, as before.
struct SignatureCase {
    const char* name;
    enum Key { Publisher, Other, None } key;
    std::function<void(UpdaterRun&)> edit;
    bool applies;
};

void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunSignature : public UpdaterRun, public ::testing::WithParamInterface<SignatureCase> {
public:
    // Writes a key pair with our publisher tool; the public key's Base64.
    QString GenerateKey(const QString& path) {
        QProcess p;
        p.start(Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch",
                {"--generate-key", path});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
    }
    QString SigOf(const QString& version) {
        QFile f(manifest);
        f.open(QIODevice::ReadOnly);
        for (const auto& e : QJsonDocument::fromJson(f.readAll()).object().value("patches").toArray())
            if (e.toObject().value("version").toString() == version)
                return e.toObject().value("diffPatchSig").toString();
        return QString();
    }
};

TEST_P(UpdaterRunSignature, PatchIsAppliedOnlyWithAValidSignature) {
    const QString publisherKey = GenerateKey(root + "/keys/publisher");
    const QString otherKey = GenerateKey(root + "/keys/other");
    const QStringList sign{"--signing-key", root + "/keys/publisher"};
    PublishChain(sign, sign);
    ASSERT_FALSE(SigOf("2.0.0.0").isEmpty());
    GetParam().edit(*this);

    UpdateRun& w = Open();
    const auto key = GetParam().key;
    w.SetPublicKey(key == SignatureCase::Publisher ? publisherKey
                                       : key == SignatureCase::Other   ? otherKey
                                                                       : QString());
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    if (GetParam().applies) {
        EXPECT_TRUE(Succeeded(w));
        EXPECT_EQ(Tree(installed), Tree(v3));
        return;
    }
    ExpectFailurePage();
    EXPECT_EQ(Tree(installed), Tree(v1));
    const QString stored = w.PatchDir() + "patch_2.0.0.0.zip";
    EXPECT_FALSE(QFile::exists(stored)) << "rejected patch kept";
    EXPECT_FALSE(QFile::exists(Vesk::CHttpTransfer::RecordPath(stored)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRunSignature,
    ::testing::Values(
        SignatureCase{"valid", SignatureCase::Publisher, [](UpdaterRun&) {}, true},
        SignatureCase{"wrong_key", SignatureCase::Other, [](UpdaterRun&) {}, false},
        SignatureCase{"signature_of_another_file", SignatureCase::Publisher,
                      [](UpdaterRun& t) {
                          const QString other = static_cast<UpdaterRunSignature&>(t).SigOf("3.0.0.0");
                          t.EditEntry("2.0.0.0",
                                      [other](QJsonObject& e) { e.insert("diffPatchSig", other); });
                      },
                      false},
        SignatureCase{"truncated", SignatureCase::Publisher,
                      [](UpdaterRun& t) {
                          t.EditEntry("2.0.0.0", [](QJsonObject& e) {
                              e.insert("diffPatchSig", e.value("diffPatchSig").toString().chopped(4));
                          });
                      },
                      false},
        SignatureCase{"not_base64", SignatureCase::Publisher,
                      [](UpdaterRun& t) {
                          t.EditEntry("2.0.0.0", [](QJsonObject& e) {
                              e.insert("diffPatchSig", "!!!!" + e.value("diffPatchSig").toString().mid(4));
                          });
                      },
                      false},
        SignatureCase{
            "missing_with_key", SignatureCase::Publisher,
            [](UpdaterRun& t) { t.EditEntry("2.0.0.0", [](QJsonObject& e) { e.remove("diffPatchSig"); }); },
            false},
        SignatureCase{
            "missing_without_key", SignatureCase::None,
            [](UpdaterRun& t) { t.EditEntry("2.0.0.0", [](QJsonObject& e) { e.remove("diffPatchSig"); }); },
            true},
        // Whoever controls the host can replace a file and its digest, not its signature:
        // here a valid patch of another release.
        SignatureCase{"replaced_digest_recomputed", SignatureCase::Publisher,
                      [](UpdaterRun& t) {
                          const QString patch = t.serverDir + "/2.0.0.0/patch_2.0.0.0.zip";
                          ASSERT_TRUE(QFile::remove(patch));
                          ASSERT_TRUE(QFile::copy(t.serverDir + "/3.0.0.0/patch_3.0.0.0.zip", patch));
                          const QString md5 = QString::fromLatin1(FileMd5(patch));
                          const double size = QFileInfo(patch).size();
                          t.EditEntry("2.0.0.0", [md5, size](QJsonObject& e) {
                              e.insert("diffPatchMd5", md5);
                              e.insert("diffPatchSize", size);
                          });
                      },
                      false}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- release integrity: what a signature binds, the order of the chain -------------

// The entry of `version` in the manifest, as published.
QJsonObject EntryOf(const QString& manifest, const QString& version) {
    QFile f(manifest);
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const auto& e : QJsonDocument::fromJson(f.readAll()).object().value("patches").toArray())
        if (e.toObject().value("version").toString() == version) return e.toObject();
    return {};
}

// Whoever controls the update host moves signed files around: each case must end on the
// failure page with nothing of the moved file used.
struct ReplayCase {
    const char* name;
    std::function<void(UpdaterRun&, const QString& marker)> publishAndMove;
    // The bundle the run leaves: the entry before the moved one was applied.
    const char* leaves;
};

void PrintTo(const ReplayCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunReplay : public UpdaterRun, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(UpdaterRunReplay, SignedFileOutOfItsPlaceIsRefused) {
    QProcess keygen;
    keygen.start(Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch",
                 {"--generate-key", root + "/keys/publisher"});
    ASSERT_TRUE(keygen.waitForFinished(60000));
    ASSERT_EQ(keygen.exitCode(), 0) << keygen.readAllStandardError().toStdString();
    const QString publicKey = QString::fromLatin1(keygen.readAllStandardOutput()).trimmed();
    const QString marker = root + "/ran";
    GetParam().publishAndMove(*this, marker);

    UpdateRun& w = Open();
    w.SetPublicKey(publicKey);
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    ExpectFailurePage();
    const QString leaves = GetParam().leaves;
    EXPECT_EQ(Tree(installed), Tree(leaves == "v3" ? v3 : leaves == "v2" ? v2 : v1));
    QFile ran(marker);
    EXPECT_TRUE(!ran.exists() || (ran.open(QIODevice::ReadOnly) && ran.readAll() == "once\n"))
        << "a moved script ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRunReplay,
    ::testing::Values(
        // An older signed patch under a newer entry (same file name in both folders): a
        // downgrade, or here a release that never arrives and is offered at every start.
        ReplayCase{"older_patch_under_newer_entry",
                   [](UpdaterRun& t, const QString&) {
                       const QStringList sign{"--signing-key", t.root + "/keys/publisher", "--patch-name",
                                              "patch.zip"};
                       t.PublishChain(sign, sign);
                       const QJsonObject older = EntryOf(t.manifest, "2.0.0.0");
                       ASSERT_TRUE(QFile::remove(t.serverDir + "/3.0.0.0/patch.zip"));
                       ASSERT_TRUE(QFile::copy(t.serverDir + "/2.0.0.0/patch.zip",
                                               t.serverDir + "/3.0.0.0/patch.zip"));
                       t.EditEntry("3.0.0.0", [older](QJsonObject& e) {
                           for (const char* key : {"diffPatchMd5", "diffPatchSig", "diffPatchSize"})
                               e.insert(key, older.value(key));
                       });
                   },
                   "v2"},
        // The signed script of 2.0.0.0 given to 3.0.0.0 as well.
        ReplayCase{"script_given_to_another_entry",
                   [](UpdaterRun& t, const QString& marker) {
                       const QString script =
                           t.WriteTextFile("post.sh", QString("echo once >> '%1'\n").arg(marker).toUtf8());
                       const QString key = t.root + "/keys/publisher";
                       t.PublishChain({"--signing-key", key, "--config", script}, {"--signing-key", key});
                       const QJsonObject second = EntryOf(t.manifest, "2.0.0.0");
                       ASSERT_TRUE(
                           QFile::copy(t.serverDir + "/2.0.0.0/post.sh", t.serverDir + "/3.0.0.0/post.sh"));
                       t.EditEntry("3.0.0.0", [second](QJsonObject& e) {
                           for (const char* key : {"configUrl", "configMd5", "configSig"})
                               e.insert(key, second.value(key));
                       });
                   },
                   "v3"},
        // A signed text file renamed so that its name makes the updater run it.
        ReplayCase{"file_renamed_to_be_run",
                   [](UpdaterRun& t, const QString& marker) {
                       const QString notes = t.WriteTextFile(
                           "readme.txt", QString("echo moved >> '%1'\n").arg(marker).toUtf8());
                       const QString key = t.root + "/keys/publisher";
                       t.PublishChain({"--signing-key", key, "--config", notes}, {"--signing-key", key});
                       ASSERT_TRUE(QFile::copy(t.serverDir + "/2.0.0.0/readme.txt",
                                               t.serverDir + "/2.0.0.0/readme.sh"));
                       t.EditEntry("2.0.0.0", [](QJsonObject& e) { e.insert("configUrl", "readme.sh"); });
                   },
                   "v2"},
        // A signed installer of the same version and name served in the script's role.
        ReplayCase{"installer_served_as_script",
                   [](UpdaterRun& t, const QString& marker) {
                       const QString tool =
                           t.WriteTextFile("tool.sh", QString("echo moved >> '%1'\n").arg(marker).toUtf8());
                       const QString key = t.root + "/keys/publisher";
                       t.PublishChain({"--signing-key", key, "--installer", tool}, {"--signing-key", key});
                       t.EditEntry("2.0.0.0", [](QJsonObject& e) {
                           e.insert("configUrl", e.value("installer"));
                           e.insert("configMd5", e.value("installerMd5"));
                           e.insert("configSig", e.value("installerSig"));
                       });
                   },
                   "v2"}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return std::string(info.param.name); });

// Listed 2.0.0.0 above 3.0.0.0: the manifest is refused before anything is fetched.
// ---- the release path fails closed: nothing is switched off by leaving it out ----------

// Writes a key pair with our publisher tool; the public key's Base64.
QString GenerateReleaseKey(const QString& path) {
    QProcess p;
    p.start(Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch", {"--generate-key", path});
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

// The manifest is not signed: a host without the key removes the signed trees and bases of a
// signed chain (and may drop an entry). An updater that trusts a key withholds such a release
// like an unsigned file: the installer when the manifest names one, else the failure page,
// nothing of the patches fetched and the bundle as it was.
TEST_F(UpdaterRun, SignedChainWithItsTreesLeftOutIsWithheld) {
    const QString publicKey = GenerateReleaseKey(root + "/keys/publisher");
    const auto strip = [](QJsonObject& e) {
        for (const char* key : {"bundleTree", "bundleTreeSize", "bundleTreeMd5", "bundleTreeSig", "patchBase"})
            e.remove(QLatin1String(key));
    };
    const struct {
        const char* name;
        std::function<void(UpdaterRun&)> edit;
    } cases[] = {
        {"trees and bases removed, the middle entry dropped",
         [&](UpdaterRun& t) {
             t.EditEntry("3.0.0.0", strip);
             t.EditEntry("2.0.0.0", strip);
             QFile f(t.manifest);
             ASSERT_TRUE(f.open(QIODevice::ReadOnly));
             QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
             f.close();
             QJsonArray patches = doc.value("patches").toArray();
             patches.removeAt(1);  // 2.0.0.0
             doc.insert("patches", patches);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
             f.write(QJsonDocument(doc).toJson());
         }},
        {"trees and bases removed", [&](UpdaterRun& t) { t.EditEntry("2.0.0.0", strip); }},
        {"only the base removed", [](UpdaterRun& t) { t.EditEntry("2.0.0.0", [](QJsonObject& e) { e.remove("patchBase"); }); }},
        {"only the tree removed", [](UpdaterRun& t) { t.EditEntry("2.0.0.0", [](QJsonObject& e) { e.remove("bundleTree"); }); }},
    };
    for (const auto& c : cases) {
        for (const bool withInstaller : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withInstaller ? ", installer named" : ", no installer"));
            ASSERT_TRUE(QDir(serverDir).removeRecursively() && QDir().mkpath(serverDir));
            const QStringList sign{"--signing-key", root + "/keys/publisher"};
            Publish(v1, v1, "1.0.0.0", sign);
            Publish(v1, v2, "2.0.0.0", sign);
            Publish(v2, v3, "3.0.0.0",
                    sign + (withInstaller ? QStringList{"--installer", WriteTextFile("Brevindal-3.0.pkg", "pkg 3")}
                                          : QStringList{}));
            c.edit(*this);
            ASSERT_TRUE(ServeStatic());
            platform.opened.clear();
            const auto before = Tree(installed);
            UpdateRun& w = Open();
            w.SetPublicKey(publicKey);
            AcceptOffer();
            if (withInstaller) {
                ASSERT_TRUE(WaitFor([&] { return Is(State::InstallerOpened) || AtResult(); }, 60000));
                EXPECT_TRUE(Is(State::InstallerOpened)) << UpdateRun::StateName(w.GetState()).toStdString();
                EXPECT_EQ(platform.openedContent, "pkg 3");
            } else {
                ASSERT_TRUE(WaitForResult());
                ExpectFailurePage();
            }
            EXPECT_EQ(Tree(installed), before);
            for (const char* file : {"/2.0.0.0/patch_2.0.0.0.zip", "/3.0.0.0/patch_3.0.0.0.zip"})
                EXPECT_EQ(Requests(file), 0) << file;
            delete run.data();
        }
    }
}

// Without a key (nor a tree) the full-file patch still says, in its own bytes, which release it
// takes to which: 3.0.0.0's patch on a 1.0.0.0 bundle is refused, the bundle left as it was.
TEST_F(UpdaterRun, FullFilePatchOfAnotherBaseIsRefusedWithoutATree) {
    PublishChain();
    const auto strip = [](QJsonObject& e) {
        for (const char* key : {"bundleTree", "bundleTreeSize", "bundleTreeMd5", "bundleTreeSig", "patchBase"})
            e.remove(QLatin1String(key));
    };
    EditEntry("3.0.0.0", strip);
    EditEntry("2.0.0.0", [](QJsonObject& e) {
        e.remove("diffPatch");
        e.remove("diffPatchSize");
    });
    const auto before = Tree(installed);
    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_FALSE(Succeeded(w));
    EXPECT_EQ(Tree(installed), before);
    EXPECT_EQ(InstalledVersion(), "1.0.0.0");
}

// A file the release does not touch, edited on the student's machine: the bundle is no base of
// the release, which is known from the tree before any patch is fetched. The installer when the
// manifest names one; else the failure page says which file, that it differs from the installed
// release, and that reinstalling mends it. What is tolerated stays so: hidden files, and a mode
// on an untouched file, which the tree resets.
TEST_F(UpdaterRun, BundleThatIsNotTheBaseIsKnownBeforeAnyPatchIsFetched) {
    const QString edited = "Contents/MacOS/brevindal";  // the same in 1.0.0.0 and 2.0.0.0
    for (const bool withInstaller : {false, true}) {
        SCOPED_TRACE(withInstaller ? "installer named" : "no installer");
        ASSERT_TRUE(QDir(serverDir).removeRecursively() && QDir().mkpath(serverDir));
        Publish(v1, v2, "2.0.0.0");
        Publish(v2, v3, "3.0.0.0",
                withInstaller ? QStringList{"--installer", WriteTextFile("Brevindal-3.0.pkg", "pkg 3")} : QStringList{});
        ASSERT_TRUE(ServeStatic());
        QDir(installed).removeRecursively();
        ASSERT_TRUE(CopyTree(v1, installed));
        QFile f(installed + "/" + edited);
        ASSERT_TRUE(f.open(QIODevice::Append) && f.write("# a local edit\n") > 0);
        f.close();
        const auto before = Tree(installed);
        platform.opened.clear();
        UpdateRun& w = Open();
        AcceptOffer();
        if (withInstaller) {
            ASSERT_TRUE(WaitFor([&] { return Is(State::InstallerOpened) || AtResult(); }, 60000));
            EXPECT_TRUE(Is(State::InstallerOpened)) << UpdateRun::StateName(w.GetState()).toStdString();
        } else {
            ASSERT_TRUE(WaitForResult());
            ExpectFailurePage();
            EXPECT_EQ(w.ResultDetail(), Text("IDS_BUNDLE_FILE_DIFFERS").arg(edited, "1.0.0.0", Text("IDS_APP_NAME")));
        }
        EXPECT_EQ(Tree(installed), before);
        EXPECT_EQ(Requests("/2.0.0.0/tree_2.0.0.0.json"), 1);
        EXPECT_EQ(Requests("/2.0.0.0/patch_2.0.0.0.zip"), 0);
        delete run.data();
    }

    QDir(installed).removeRecursively();
    ASSERT_TRUE(CopyTree(v1, installed));
    ASSERT_TRUE(QFile::setPermissions(installed + "/" + edited, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                    QFileDevice::ExeOwner));
    QFile ds(installed + "/Contents/.DS_Store");
    ASSERT_TRUE(ds.open(QIODevice::WriteOnly) && ds.write("finder") > 0);
    ds.close();
    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(w));
    auto expected = Tree(v3);
    expected.insert("Contents/.DS_Store", "finder");
    EXPECT_EQ(Tree(installed), expected);
    EXPECT_EQ(QFileInfo(installed + "/" + edited).permissions(), QFileInfo(v3 + "/" + edited).permissions())
        << "the tree's mode is back";
}

// A patch that does not make its tree (no key: the host rewrote it with a valid statement and
// a file of the same size but other content) is undone after the final comparison; the
// installer follows when the manifest names one.
TEST_F(UpdaterRun, FailedFinalComparisonTakesTheInstaller) {
    Publish(v1, v2, "2.0.0.0", {"--installer", WriteTextFile("Brevindal-2.0.pkg", "pkg 2")});
    ASSERT_NO_FATAL_FAILURE(RewriteLessonStyle(root + "/rewrite", [](QFile& qss) {
        ASSERT_TRUE(qss.open(QIODevice::ReadWrite));
        const QByteArray content = qss.readAll();
        ASSERT_TRUE(qss.seek(0) && qss.write(QByteArray(content).replace("navy", "pink")) == content.size());
    }));
    const auto before = Tree(installed);
    Open();
    AcceptOffer();
    ASSERT_TRUE(WaitFor([&] { return Is(State::InstallerOpened) || AtResult(); }, 60000));
    EXPECT_TRUE(Is(State::InstallerOpened)) << UpdateRun::StateName(run->GetState()).toStdString();
    EXPECT_EQ(Requests("/2.0.0.0/patch_2.0.0.0.zip"), 1);
    EXPECT_EQ(Tree(installed), before);
}

// A total update whose installer names no file is refused before anything is fetched: the run
// never enters the installer's download.
TEST_F(UpdaterRun, TotalUpdateWithoutAnInstallerIsRefusedBeforeFetching) {
    for (const char* name : {"", ".", "..", " ", "a/b"}) {
        SCOPED_TRACE(std::string("installer \"") + name + "\"");
        ASSERT_TRUE(QDir(serverDir).removeRecursively() && QDir().mkpath(serverDir));
        Publish(v1, v3, "3.0.0.0", {"--total-update"});
        EditEntry("3.0.0.0", [name](QJsonObject& e) {
            e.insert("installer", QString::fromLatin1(name));
            e.insert("installerMd5", QStringLiteral("0123456789abcdef0123456789abcdef"));
        });
        QStringList entered;
        run = new UpdateRun(installed + "/Contents/MacOS/", manifest);
        run->SetBaseUrl(Q(service->base_url()) + "/");
        QObject::connect(run.data(), &UpdateRun::sig_stateChanged,
                         [&](State, State to) { entered << UpdateRun::StateName(to); });
        run->Check();
        ASSERT_TRUE(WaitForResult());
        ExpectFailurePage();
        EXPECT_FALSE(entered.contains(UpdateRun::StateName(State::FetchingInstaller))) << entered.join(", ").toStdString();
        EXPECT_TRUE(service->requests().empty());
        EXPECT_TRUE(platform.opened.isEmpty());
        delete run.data();
    }
}

TEST_F(UpdaterRun, ManifestNotNewestFirstIsRefused) {
    PublishChain();
    QFile f(manifest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    QJsonArray patches = doc.value("patches").toArray();
    const QJsonValue newest = patches.at(0);
    patches.replace(0, patches.at(1));
    patches.replace(1, newest);
    doc.insert("patches", patches);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(doc).toJson());
    f.close();

    Open();
    EXPECT_EQ(run->GetState(), State::CheckFailed);
    EXPECT_FALSE(run->IsChoiceOffered());
    EXPECT_TRUE(service->requests().empty());
    EXPECT_EQ(Tree(installed), Tree(v1));
    EXPECT_TRUE(platform.started.isEmpty());
}

// The patch of 2.0.0.0 (here 3.0.0.0's, digest and size to match, no key) already brings
// the bundle to 3.0.0.0: the entry 3.0.0.0 is then not newer and is not applied.
// Patch 3.0.0.0 served (digest recomputed) under entry 2.0.0.0. Without trees (an older
// manifest and a patch that does not state its base) it is applied, and then 3.0.0.0 is not
// newer than the bundle; with the release's
// tree the patch's own signed comment says it takes 2.0.0.0 to 3.0.0.0, and nothing is applied.
TEST_F(UpdaterRun, EntryNotNewerThanTheBundleWhenItsTurnComesIsNotApplied) {
    for (const bool withTrees : {false, true}) {
        SCOPED_TRACE(withTrees ? "with trees" : "without trees");
        QDir(serverDir).removeRecursively();
        QDir().mkpath(serverDir);
        QDir(installed).removeRecursively();
        ASSERT_TRUE(CopyTree(v1, installed));
        PublishChain();
        const QString patch2 = serverDir + "/2.0.0.0/patch_2.0.0.0.zip";
        ASSERT_TRUE(QFile::remove(patch2));
        ASSERT_TRUE(QFile::copy(serverDir + "/3.0.0.0/patch_3.0.0.0.zip", patch2));
        if (!withTrees) {
            // As an older publisher made it: without the statement of its base in the comment
            // (a statement there is checked with or without a tree).
            QFile::setPermissions(patch2, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            ASSERT_EQ(QProcess::execute("sh", {"-c", "printf '' | zip -q -z \"$0\"", patch2}), 0);
            QString base, version;
            ASSERT_FALSE(Vesk::ZipUtility::ReadPatchBase(patch2, base, version));
        }
        const QString md5 = QString::fromLatin1(FileMd5(patch2));
        const double size = QFileInfo(patch2).size();
        EditEntry("2.0.0.0", [md5, size](QJsonObject& e) {
            e.insert("diffPatchMd5", md5);
            e.insert("diffPatchSize", size);
        });
        if (!withTrees) {
            for (const char* version : {"1.0.0.0", "2.0.0.0", "3.0.0.0"})
                EditEntry(version, [](QJsonObject& e) {
                    e.remove("bundleTree");
                    e.remove("patchBase");
                });
        }
        const int before3 = Requests("/3.0.0.0/patch_3.0.0.0.zip");
        Open();
        AcceptOffer();
        ASSERT_TRUE(WaitForResult());
        ExpectFailurePage();
        EXPECT_EQ(InstalledVersion(), withTrees ? QStringLiteral("1.0.0.0") : QStringLiteral("3.0.0.0"));
        EXPECT_EQ(Requests("/3.0.0.0/patch_3.0.0.0.zip"), before3) << "an entry not newer was fetched";
        delete run.data();
    }
}

}  // namespace

namespace {

// ---- delta patches ---------------------------------------------------------------

class UpdaterRunDelta : public UpdaterRun {
public:
    void SetUp() override {
        UpdaterRun::SetUp();
        publishDeltas = true;
        // A library that each release changes a little: it travels as a real delta.
        const QByteArray lib = Noise(512 * 1024);
        QByteArray lib2 = lib;
        lib2.replace(4096, 16, "release 2.0.0.0.");
        QByteArray lib3 = lib2;
        lib3.insert(300000, QByteArray("release 3 adds a function here"));
        for (const auto& [tree, content] : {std::make_pair(v1, lib), std::make_pair(installed, lib),
                                            std::make_pair(v2, lib2), std::make_pair(v3, lib3)}) {
            QFile f(tree + "/Contents/Frameworks/libcore.dylib");
            QDir().mkpath(QFileInfo(f).absolutePath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        }
    }
    QString DeltaPath(const QString& version) const {
        return serverDir + "/" + version + "/delta_" + version + ".bdelta";
    }
    // Sets an entry's published digest and size to those of its delta file as it is now.
    void RepublishDeltaDigest(const QString& version) {
        const QString md5 = QString::fromLatin1(FileMd5(DeltaPath(version)));
        const double size = QFileInfo(DeltaPath(version)).size();
        EditEntry(version, [md5, size](QJsonObject& e) {
            e.insert("deltaPatchMd5", md5);
            e.insert("deltaPatchSize", size);
        });
    }
};

TEST_F(UpdaterRunDelta, ChainTravelsAsDeltasAndGivesTheNewBundle) {
    PublishChain();
    {
        Vesk::DeltaPatch::Index index;
        QString why;
        ASSERT_TRUE(Vesk::DeltaPatch::ReadIndex(DeltaPath("3.0.0.0"), index, why)) << why.toStdString();
        bool libIsDelta = false;
        for (const auto& e : index.entries)
            libIsDelta |= e.path == "Contents/Frameworks/libcore.dylib" &&
                          (e.encoding == Vesk::DeltaPatch::Encoding::Delta ||
                           e.encoding == Vesk::DeltaPatch::Encoding::Approx);
        ASSERT_TRUE(libIsDelta) << "the changed library should travel as a delta";
        ASSERT_LT(QFileInfo(DeltaPath("3.0.0.0")).size() * 20,
                  QFileInfo(serverDir + "/3.0.0.0/patch_3.0.0.0.zip").size());
    }
    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(w));
    EXPECT_EQ(Tree(installed), Tree(v3));
    EXPECT_TRUE(QFileInfo(installed + "/Contents/MacOS/brevindal").isExecutable());
    EXPECT_FALSE(QFileInfo(installed + "/Contents/Resources/lesson.qss").isExecutable());
    std::vector<std::string> fetched;
    for (const auto& r : service->requests()) fetched.push_back(r.path);
    EXPECT_EQ(fetched, (std::vector<std::string>{"/2.0.0.0/tree_2.0.0.0.json", "/2.0.0.0/delta_2.0.0.0.bdelta",
                                                  "/3.0.0.0/tree_3.0.0.0.json", "/3.0.0.0/delta_3.0.0.0.bdelta"}));
    EXPECT_FALSE(QDir(w.PatchDir()).exists()) << "nothing of the deltas left behind";
}

// Whatever goes wrong with the delta of 2.0.0.0, the run takes its full-file patch instead,
// without a failure page, and goes on with the delta of 3.0.0.0.
struct DeltaFallbackCase {
    const char* name;
    std::function<void(UpdaterRunDelta&)> damage;
    int deltaRequests;  // of 2.0.0.0's delta
    bool withKey;
};

void PrintTo(const DeltaFallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterRunDeltaFallback : public UpdaterRunDelta,
                                public ::testing::WithParamInterface<DeltaFallbackCase> {};

TEST_P(UpdaterRunDeltaFallback, FullFilePatchTakesOver) {
    const DeltaFallbackCase& c = GetParam();
    QString publicKey;
    QStringList sign;
    if (c.withKey) {
        QProcess p;
        p.start(Q(testsupport::env("BREVINDAL_BUILD_DIR")) + "/tools/publish_patch/publish_patch",
                {"--generate-key", root + "/keys/publisher"});
        ASSERT_TRUE(p.waitForFinished(60000));
        publicKey = QString::fromLatin1(p.readAllStandardOutput()).trimmed();
        sign = QStringList{"--signing-key", root + "/keys/publisher"};
    }
    PublishChain(sign, sign);
    c.damage(*this);

    UpdateRun& w = Open();
    w.SetPublicKey(publicKey);
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    EXPECT_TRUE(Succeeded(w));
    EXPECT_EQ(Tree(installed), Tree(v3));
    EXPECT_EQ(Requests("/2.0.0.0/delta_2.0.0.0.bdelta"), c.deltaRequests);
    EXPECT_EQ(Requests("/2.0.0.0/patch_2.0.0.0.zip"), 1);
    EXPECT_EQ(Requests("/3.0.0.0/delta_3.0.0.0.bdelta"), 1);
    EXPECT_EQ(Requests("/3.0.0.0/patch_3.0.0.0.zip"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRunDeltaFallback,
    ::testing::Values(
        // The student's copy of a file the delta changes is not the released one.
        // Without its tree (an entry published before trees): with a tree, a changed base file
        // stops the release before anything is fetched (BundleThatIsNotThePatchBase...).
        DeltaFallbackCase{"changed_base_file",
                          [](UpdaterRunDelta& t) {
                              QFile f(t.installed + "/Contents/Frameworks/libcore.dylib");
                              ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                              f.seek(100);
                              f.write("x");
                              t.EditEntry("2.0.0.0", [](QJsonObject& e) {
                                  e.remove("bundleTree");
                                  e.remove("patchBase");
                              });
                          },
                          1, false},
        DeltaFallbackCase{"corrupt_download",
                          [](UpdaterRunDelta& t) {
                              QFile f(t.DeltaPath("2.0.0.0"));
                              ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                              f.seek(20);
                              f.write("\xff\xff");
                          },
                          1, false},
        DeltaFallbackCase{"missing_on_the_server",
                          [](UpdaterRunDelta& t) { ASSERT_TRUE(QFile::remove(t.DeltaPath("2.0.0.0"))); }, 1,
                          false},
        // A valid signature, but of the full-file patch's statement.
        DeltaFallbackCase{"wrong_signature",
                          [](UpdaterRunDelta& t) {
                              t.EditEntry("2.0.0.0", [](QJsonObject& e) {
                                  e.insert("deltaPatchSig", e.value("diffPatchSig").toString());
                              });
                          },
                          1, true},
        // Digest recomputed (no key), but the index promises another result than the frame gives.
        DeltaFallbackCase{"result_with_another_sha256",
                          [](UpdaterRunDelta& t) {
                              ASSERT_TRUE(deltatest::RewriteEntry(
                                  t.DeltaPath("2.0.0.0"), "Contents/Frameworks/libcore.dylib",
                                  [](QJsonObject& e) { e.insert("sha256", QString(64, 'a')); }));
                              t.RepublishDeltaDigest("2.0.0.0");
                          },
                          1, false},
        // A delta in an encoding or a format this updater does not know (as a later publisher
        // may make): refused as it is read, the full-file patch is taken.
        DeltaFallbackCase{"encoding_it_cannot_read",
                          [](UpdaterRunDelta& t) {
                              ASSERT_TRUE(deltatest::RewriteEntry(
                                  t.DeltaPath("2.0.0.0"), "Contents/Frameworks/libcore.dylib",
                                  [](QJsonObject& e) { e.insert("encoding", "approx2"); }));
                              t.RepublishDeltaDigest("2.0.0.0");
                          },
                          1, false},
        DeltaFallbackCase{"format_it_cannot_read",
                          [](UpdaterRunDelta& t) {
                              ASSERT_TRUE(deltatest::RewriteIndex(t.DeltaPath("2.0.0.0"),
                                                                  [](QJsonObject& index) { index.insert("format", 2); }));
                              t.RepublishDeltaDigest("2.0.0.0");
                          },
                          1, false},
        // A frame the approximate-match decoder refuses: the library's frame made unreadable
        // as one (its first byte when it is one, else called one), digest recomputed.
        DeltaFallbackCase{"approx_frame_it_cannot_decode",
                          [](UpdaterRunDelta& t) {
                              qint64 offset = -1;
                              ASSERT_TRUE(deltatest::RewriteEntry(
                                  t.DeltaPath("2.0.0.0"), "Contents/Frameworks/libcore.dylib",
                                  [&offset](QJsonObject& e) {
                                      if (e.value("encoding").toString() == "approx")
                                          offset = qint64(e.value("offset").toDouble());
                                      e.insert("encoding", "approx");
                                  }));
                              if (offset >= 0) {
                                  QFile f(t.DeltaPath("2.0.0.0"));
                                  ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.seek(offset) && f.write("X") == 1);
                              }
                              t.RepublishDeltaDigest("2.0.0.0");
                          },
                          1, false},
        DeltaFallbackCase{"made_for_another_base",
                          [](UpdaterRunDelta& t) {
                              ASSERT_TRUE(deltatest::RewriteIndex(
                                  t.DeltaPath("2.0.0.0"),
                                  [](QJsonObject& index) { index.insert("baseVersion", "1.5.0.0"); }));
                              t.RepublishDeltaDigest("2.0.0.0");
                          },
                          1, false},
        // The manifest already says so: the delta is not even fetched.
        DeltaFallbackCase{"manifest_names_another_base",
                          [](UpdaterRunDelta& t) {
                              t.EditEntry("2.0.0.0",
                                          [](QJsonObject& e) { e.insert("deltaPatchBase", "1.5.0.0"); });
                          },
                          0, false}),
    [](const ::testing::TestParamInfo<DeltaFallbackCase>& info) { return std::string(info.param.name); });

// A copy that fails is the same failure with either patch: the journal puts the bundle back
// and the run ends on the failure page, without fetching the full-file patch as well.
TEST_F(UpdaterRunDelta, FailedCopyOfTheRebuiltFilesEndsOnTheFailurePage) {
    PublishChain();
    QFile blocker(installed + "/Contents/Resources/sounds");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly) &&
                blocker.write("a file where 3.0.0.0 needs a folder") > 0);
    blocker.close();
    UpdateRun& w = Open();
    AcceptOffer();
    ASSERT_TRUE(WaitForResult());
    // The path is in no release: refused before any delta is fetched, the path named.
    EXPECT_FALSE(Succeeded(w));
    EXPECT_EQ(w.ResultDetail(),
              Text("IDS_BUNDLE_FILE_DIFFERS").arg("Contents/Resources/sounds", "1.0.0.0", Text("IDS_APP_NAME")));
    EXPECT_EQ(InstalledVersion(), QStringLiteral("1.0.0.0"));
    EXPECT_EQ(Requests("/3.0.0.0/delta_3.0.0.0.bdelta"), 0);
    EXPECT_EQ(Requests("/3.0.0.0/patch_3.0.0.0.zip"), 0);
    EXPECT_FALSE(QFileInfo::exists(w.PatchDir() + "delta_3.0.0.0.rebuilt"));
}

// Bytes this process has handed to write() so far.
qint64 BytesWritten() {
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:")) return line.mid(6).trimmed().toLongLong();
    return -1;
}

// What a host without the signing key can serve (digests recomputed): a delta whose index
// claims more than its frames, frames shared by many entries, a zip entry that inflates past
// the release's tree. Nothing past what the tree and the index allow is written: the delta is
// refused from its index and the full-file patch applied, the zip refused at the tree's size.
TEST_F(UpdaterRunDelta, BombsWriteNoMoreThanWasSigned) {
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    const QString lib = QStringLiteral("Contents/Frameworks/libwhiteboard.dylib");
    // A delta of 2.0.0.0 whose one "whole" entry is 64 MiB of zeros (a few KiB of frame).
    const auto zeroDelta = [&](UpdaterRunDelta& t) {
        const QString source = t.root + "/zeros.bin";
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(zeros) == zeros.size());
        f.close();
        Vesk::DeltaPatch::Source s;
        s.path = lib;
        s.newFile = source;
        Vesk::DeltaPatch::WriteStats stats;
        QString why;
        ASSERT_TRUE(QFile::remove(t.DeltaPath("2.0.0.0")));
        ASSERT_TRUE(Vesk::DeltaPatch::Write(t.DeltaPath("2.0.0.0"), "1.0.0.0", "2.0.0.0", {s}, stats, why))
            << why.toStdString();
    };
    const struct {
        const char* name;
        std::function<void(UpdaterRunDelta&)> serve;
        bool succeeds;
    } cases[] = {
        {"a whole entry claiming 1 TiB",
         [&](UpdaterRunDelta& t) {
             zeroDelta(t);
             ASSERT_TRUE(deltatest::RewriteEntry(t.DeltaPath("2.0.0.0"), lib,
                                                 [](QJsonObject& e) { e.insert("size", double(1LL << 40)); }));
             t.RepublishDeltaDigest("2.0.0.0");
         },
         true},
        {"40 entries sharing one frame",
         [&](UpdaterRunDelta& t) {
             zeroDelta(t);
             ASSERT_TRUE(deltatest::RewriteIndex(t.DeltaPath("2.0.0.0"), [](QJsonObject& index) {
                 QJsonArray entries = index.value("entries").toArray();
                 QJsonObject shared = entries.last().toObject();
                 for (int i = 0; i < 40; ++i) {
                     shared.insert("path", QStringLiteral("Contents/Frameworks/copy%1.dylib").arg(i));
                     entries.append(shared);
                 }
                 index.insert("entries", entries);
             }));
             t.RepublishDeltaDigest("2.0.0.0");
         },
         true},
        {"a zip entry inflating past its tree size",
         [&](UpdaterRunDelta& t) {
             t.EditEntry("2.0.0.0", [](QJsonObject& e) { e.remove("deltaPatch"); });
             ASSERT_NO_FATAL_FAILURE(t.RewriteLessonStyle(t.root + "/zipbomb", [&](QFile& qss) {
                 ASSERT_TRUE(qss.open(QIODevice::WriteOnly | QIODevice::Truncate) && qss.write(zeros) == zeros.size());
             }));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(serverDir).removeRecursively() && QDir().mkpath(serverDir));
        QDir(installed).removeRecursively();
        ASSERT_TRUE(CopyTree(v1, installed));
        Publish(v1, v2, "2.0.0.0");
        c.serve(*this);
        ASSERT_TRUE(ServeStatic());
        const qint64 before = BytesWritten();
        QElapsedTimer clock;
        clock.start();
        UpdateRun& w = Open();
        AcceptOffer();
        ASSERT_TRUE(WaitForResult());
        const qint64 written = BytesWritten() - before;
        const qint64 ms = clock.elapsed();
        EXPECT_LT(written, 8 * 1024 * 1024) << "bytes written by the run";
        EXPECT_EQ(Succeeded(w), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(Tree(installed), Tree(v2));
            EXPECT_EQ(Requests("/2.0.0.0/patch_2.0.0.0.zip"), 1) << "the full-file patch took over";
        } else {
            EXPECT_EQ(InstalledVersion(), "1.0.0.0");
        }
        std::cout << "[ bytes    ] " << c.name << ": " << written << " bytes written by the run, " << ms
                  << " ms to its result\n";
        delete run.data();
    }
}

}  // namespace
