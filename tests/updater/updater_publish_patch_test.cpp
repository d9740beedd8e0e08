// The publisher tool: what it publishes, applied with the updater's own functions,
// turns the old bundle into the new one, and its manifest reads back as published.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

#include "FileUtility.h"
#include "TestSupport.h"
#include "TreeHelpers.h"
#include "UpdateSignature.h"
#include "UpdateUtility.h"
#include "ZipUtility.h"

using treetest::ReadFile;
using treetest::Snapshot;
using treetest::WriteFile;

namespace {

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

RunResult RunPublisher(const QStringList& args) {
    QProcess process;
    process.start(QString::fromStdString(testsupport::env("BREVINDAL_BUILD_DIR")) +
                      "/tools/publish_patch/publish_patch",
                  args);
    RunResult result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

bool MakeExecutable(const QString& path) {
    return QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner |
                                           QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

QByteArray Pattern(int size, int seed) {
    QByteArray data(size, '\0');
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

class PublishPatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString o = path("v1/Brevindal.app/Contents/");
        ASSERT_TRUE(WriteFile(o + "MacOS/brevindal", "client v1"));
        ASSERT_TRUE(MakeExecutable(o + "MacOS/brevindal"));
        ASSERT_TRUE(WriteFile(o + "MacOS/brevindal_updater", "updater v1"));
        ASSERT_TRUE(MakeExecutable(o + "MacOS/brevindal_updater"));
        ASSERT_TRUE(WriteFile(o + "Resources/version", "1.0.0.0"));
        ASSERT_TRUE(WriteFile(o + "Resources/same.txt", "unchanged"));
        ASSERT_TRUE(WriteFile(o + "Resources/old_only.txt", "dropped in v2"));
        ASSERT_TRUE(WriteFile(o + "Frameworks/Core/lib.dylib", Pattern(300000, 1)));

        const QString n = path("v2/Brevindal.app/Contents/");
        ASSERT_TRUE(WriteFile(n + "MacOS/brevindal", "client v2"));
        ASSERT_TRUE(MakeExecutable(n + "MacOS/brevindal"));
        ASSERT_TRUE(WriteFile(n + "MacOS/brevindal_updater", "updater v1"));
        ASSERT_TRUE(MakeExecutable(n + "MacOS/brevindal_updater"));
        ASSERT_TRUE(WriteFile(n + "Resources/version", "2.0.0.0"));
        ASSERT_TRUE(WriteFile(n + "Resources/same.txt", "unchanged"));
        ASSERT_TRUE(WriteFile(n + QString::fromUtf8("Resources/课程.txt"), "new lessons"));
        ASSERT_TRUE(WriteFile(n + "Resources/.DS_Store", "finder"));
        ASSERT_TRUE(QDir().mkpath(n + "Resources/new/empty"));
        ASSERT_TRUE(WriteFile(n + "Frameworks/Core/lib.dylib", Pattern(300000, 2)));

        const QString t = path("v3/Brevindal.app/Contents/");
        ASSERT_TRUE(QDir().mkpath(t));
        ASSERT_TRUE(QProcess::execute("cp", {"-a", path("v2/Brevindal.app/."), path("v3/Brevindal.app")}) ==
                    0);
        ASSERT_TRUE(WriteFile(t + "Resources/version", "3.0.0.0"));
        ASSERT_TRUE(WriteFile(t + "Resources/new/empty/now_full.txt", "v3"));
        ASSERT_TRUE(WriteFile(path("post.sh"), "#!/bin/sh\necho configured\n"));
        ASSERT_TRUE(WriteFile(path("Brevindal-3.0.pkg"), Pattern(5000, 3)));
        ASSERT_TRUE(WriteFile(path("notes.txt"), QString::fromUtf8("修复了若干问题").toUtf8()));
    }

    QString path(const QString& rel) const { return tmp.path() + "/" + rel; }

    RunResult Publish(const QString& from, const QString& to, const QString& version,
                      QStringList extra = {}) {
        return RunPublisher(QStringList{"--old", path(from + "/Brevindal.app"), "--new",
                                        path(to + "/Brevindal.app"), "--version", version, "--out",
                                        path("server"), "--date", "2026-12-16"} +
                            extra);
    }

    Vesk::UpdateInfo Manifest() {
        Vesk::UpdateInfo info;
        EXPECT_TRUE(Vesk::UpdateUtility::ParseUpdateInfo(ReadFile(path("server/update_info")), info));
        return info;
    }

    // Downloads (copies) a published patch and applies it like the updater does.
    bool Apply(const Vesk::UpdateEntry& entry, const QString& bundle) {
        const QString patchDir = path("appdata/update/update_patch/");
        QDir().mkpath(patchDir);
        const QString download = patchDir + entry.diffPatch;
        if (!QFile::copy(path("server/") + entry.version + "/" + entry.diffPatch, download)) return false;
        if (!Vesk::FileUtility::CheckFileMd5(download, entry.diffPatchMd5)) return false;
        QString unpackDir;
        const bool ok = Vesk::ZipUtility::ZipUncompress(download, unpackDir) &&
                        Vesk::FileUtility::UpdateFile(unpackDir, bundle + "/Contents/MacOS/../../");
        Vesk::FileUtility::DeleteDir(patchDir);
        return ok;
    }

    QTemporaryDir tmp;
};

// What the patched bundle must look like: the new tree without hidden names, plus the
// files that only the old one had (a patch cannot delete).
treetest::Tree Expected(const QString& newBundle, const treetest::Tree& leftovers) {
    treetest::Tree tree = Snapshot(newBundle);
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string& key = it->first;
        const bool hidden =
            key[key.find_last_of('/') == std::string::npos ? 0 : key.find_last_of('/') + 1] == '.';
        it = hidden ? tree.erase(it) : std::next(it);
    }
    for (const auto& entry : leftovers) tree[entry.first] = entry.second;
    return tree;
}

}  // namespace

TEST_F(PublishPatchTest, PublishedPatchTurnsTheOldBundleIntoTheNewOne) {
    const auto oldTree = Snapshot(path("v1/Brevindal.app"));
    const RunResult run = Publish("v1", "v2", "2.0.0.0");
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Contents/Resources/old_only.txt")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Contents/Resources/.DS_Store")) << run.err.toStdString();

    const Vesk::UpdateInfo info = Manifest();
    EXPECT_EQ(info.latestVer, "2.0.0.0");
    ASSERT_EQ(info.patches.size(), 1);
    const Vesk::UpdateEntry& entry = info.patches[0];
    EXPECT_EQ(entry.version, "2.0.0.0");
    EXPECT_EQ(entry.date, "2026-12-16");
    EXPECT_EQ(entry.diffPatch, "patch_2.0.0.0.zip");
    const QString patch = path("server/2.0.0.0/patch_2.0.0.0.zip");
    EXPECT_EQ(entry.diffPatchSize, quint64(QFileInfo(patch).size()));
    EXPECT_EQ(entry.diffPatchMd5, Vesk::FileUtility::GetFileMd5(patch));
    EXPECT_TRUE(entry.configUrl.isEmpty());
    EXPECT_FALSE(entry.forceUpdate || entry.totalUpdate);

    // Only new and changed files travel.
    QString listing;
    {
        QString unpacked;
        QDir().mkpath(path("inspect"));
        ASSERT_TRUE(QFile::copy(patch, path("inspect/p.zip")));
        ASSERT_TRUE(Vesk::ZipUtility::ZipUncompress(path("inspect/p.zip"), unpacked));
        EXPECT_FALSE(QFileInfo::exists(unpacked + "/Contents/Resources/same.txt"));
        EXPECT_FALSE(QFileInfo::exists(unpacked + "/Contents/MacOS/brevindal_updater"));
        EXPECT_FALSE(QFileInfo::exists(unpacked + "/Contents/Resources/.DS_Store"));
        EXPECT_TRUE(QFileInfo(unpacked + "/Contents/Resources/new/empty").isDir());
    }

    ASSERT_TRUE(Apply(entry, path("v1/Brevindal.app")));
    EXPECT_EQ(Snapshot(path("v1/Brevindal.app")),
              Expected(path("v2/Brevindal.app"),
                       {{"Contents/Resources/old_only.txt", oldTree.at("Contents/Resources/old_only.txt")}}));
}

TEST_F(PublishPatchTest, ChainOfTwoVersionsWithScriptInstallerAndNotes) {
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
    const RunResult run =
        Publish("v2", "v3", "3.0.0.0",
                {"--config", path("post.sh"), "--installer", path("Brevindal-3.0.pkg"), "--update-log",
                 path("notes.txt"), "--force-update", "--patch-name", "diff.zip"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    const Vesk::UpdateInfo info = Manifest();
    EXPECT_EQ(info.latestVer, "3.0.0.0");
    EXPECT_EQ(info.installer, "Brevindal-3.0.pkg");
    ASSERT_EQ(info.patches.size(), 2);  // oldest first once read
    EXPECT_EQ(info.patches[0].version, "2.0.0.0");
    const Vesk::UpdateEntry& v3 = info.patches[1];
    EXPECT_EQ(v3.version, "3.0.0.0");
    EXPECT_EQ(v3.diffPatch, "diff.zip");
    EXPECT_EQ(v3.configUrl, "post.sh");
    EXPECT_TRUE(Vesk::FileUtility::CheckFileMd5(path("server/3.0.0.0/post.sh"), v3.configMd5));
    EXPECT_EQ(v3.installer, "Brevindal-3.0.pkg");
    EXPECT_TRUE(Vesk::FileUtility::CheckFileMd5(path("server/3.0.0.0/Brevindal-3.0.pkg"), v3.installerMd5));
    EXPECT_EQ(v3.updateLog, QString::fromUtf8("修复了若干问题"));
    EXPECT_TRUE(v3.forceUpdate);
    EXPECT_FALSE(v3.totalUpdate);

    const auto oldTree = Snapshot(path("v1/Brevindal.app"));
    for (const Vesk::UpdateEntry& entry : info.patches) ASSERT_TRUE(Apply(entry, path("v1/Brevindal.app")));
    EXPECT_EQ(Snapshot(path("v1/Brevindal.app")),
              Expected(path("v3/Brevindal.app"),
                       {{"Contents/Resources/old_only.txt", oldTree.at("Contents/Resources/old_only.txt")}}));
}

TEST_F(PublishPatchTest, RepublishingReplacesTheEntryAndNothingChangedMeansNoPatch) {
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
    const RunResult again = Publish("v2", "v2", "2.0.0.0", {"--total-update"});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    const Vesk::UpdateInfo info = Manifest();
    ASSERT_EQ(info.patches.size(), 1);
    EXPECT_EQ(info.patches[0].diffPatchSize, 0u);
    EXPECT_TRUE(info.patches[0].diffPatch.isEmpty());
    EXPECT_TRUE(info.patches[0].totalUpdate);
}

// Mending an older version must not move it above newer ones: the updater walks the
// list from the oldest entry and would otherwise apply 2.0.0.0 after 3.0.0.0.
TEST_F(PublishPatchTest, RepublishingAnOlderVersionKeepsItsPlace) {
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
    ASSERT_EQ(Publish("v2", "v3", "3.0.0.0").exitCode, 0);
    const RunResult again = Publish("v1", "v2", "2.0.0.0", {"--force-update"});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();

    const Vesk::UpdateInfo info = Manifest();
    EXPECT_EQ(info.latestVer, "3.0.0.0");
    ASSERT_EQ(info.patches.size(), 2);
    EXPECT_EQ(info.patches[0].version, "2.0.0.0");
    EXPECT_TRUE(info.patches[0].forceUpdate);
    EXPECT_EQ(info.patches[1].version, "3.0.0.0");
}

TEST_F(PublishPatchTest, RefusesBadInputWithoutTouchingTheManifest) {
    EXPECT_EQ(
        RunPublisher({"--new", path("v2/Brevindal.app"), "--version", "2", "--out", path("server")}).exitCode,
        2);
    EXPECT_EQ(Publish("missing", "v2", "2.0.0.0").exitCode, 1);
    EXPECT_EQ(Publish("v1", "v2", "../escape").exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(path("escape")));

    ASSERT_TRUE(WriteFile(path("server/update_info"), "{ not json"));
    EXPECT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 1);
    EXPECT_EQ(ReadFile(path("server/update_info")), "{ not json");
    EXPECT_FALSE(QFileInfo::exists(path("server/2.0.0.0")));
}

// --generate-key writes an owner-only secret key and its public half; --signing-key puts
// a signature of each published file beside its digest, made with that key.
TEST_F(PublishPatchTest, GeneratedKeySignsPatchScriptAndInstaller) {
    const RunResult generated = RunPublisher({"--generate-key", path("keys/release")});
    ASSERT_EQ(generated.exitCode, 0) << generated.err.toStdString();
    const QString publicKey = generated.out.trimmed();
    EXPECT_EQ(Vesk::UpdateSignature::DecodeBase64(publicKey, Vesk::UpdateSignature::PUBLIC_KEY_BYTES).size(),
              Vesk::UpdateSignature::PUBLIC_KEY_BYTES);
    EXPECT_EQ(QString::fromLatin1(ReadFile(path("keys/release.pub"))).trimmed(), publicKey);
    const int mode = int(QFileInfo(path("keys/release")).permissions());
    EXPECT_EQ(mode & 0x00ff, 0) << "group and others get nothing";
    EXPECT_EQ(mode & (QFileDevice::ReadOwner | QFileDevice::WriteOwner),
              int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QByteArray secret = ReadFile(path("keys/release"));
    EXPECT_EQ(RunPublisher({"--generate-key", path("keys/release")}).exitCode, 1)
        << "a key is never replaced";
    EXPECT_EQ(ReadFile(path("keys/release")), secret);

    const RunResult run = Publish("v1", "v2", "2.0.0.0",
                                  {"--config", path("post.sh"), "--installer", path("Brevindal-3.0.pkg"),
                                   "--signing-key", path("keys/release")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Vesk::UpdateEntry entry = Manifest().patches.value(0);
    const struct {
        const char* file;
        QString signature;
    } signedFiles[] = {{"server/2.0.0.0/patch_2.0.0.0.zip", entry.diffPatchSig},
                       {"server/2.0.0.0/post.sh", entry.configSig},
                       {"server/2.0.0.0/Brevindal-3.0.pkg", entry.installerSig}};
    for (const auto& f : signedFiles) {
        QString why;
        EXPECT_TRUE(Vesk::UpdateSignature::VerifyFile(path(f.file), publicKey, f.signature, why))
            << f.file << ": " << why.toStdString();
    }
    QString why;
    EXPECT_FALSE(Vesk::UpdateSignature::VerifyFile(path("server/2.0.0.0/post.sh"), publicKey,
                                                   entry.diffPatchSig, why));

    // Without a key nothing is signed; a file that is no secret key stops the publisher first.
    ASSERT_EQ(Publish("v2", "v3", "3.0.0.0").exitCode, 0);
    EXPECT_TRUE(Manifest().patches.value(1).diffPatchSig.isEmpty());
    EXPECT_EQ(Publish("v2", "v3", "4.0.0.0", {"--signing-key", path("keys/release.pub")}).exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(path("server/4.0.0.0")));
}

// ---- symbolic links ------------------------------------------------------------

namespace {

// A framework laid out with the usual links: Versions/Current -> A, Core -> Versions/Current/Core.
bool AddFramework(const QString& bundle, const QByteArray& core) {
    const QString fw = bundle + "/Contents/Frameworks/Core.framework/";
    return WriteFile(fw + "Versions/A/Core", core) && QFile::link("A", fw + "Versions/Current") &&
           QFile::link("Versions/Current/Core", fw + "Core");
}

}  // namespace

TEST_F(PublishPatchTest, UnchangedLinksStayOutOfThePatchAndStayLinks) {
    ASSERT_TRUE(AddFramework(path("v1/Brevindal.app"), "core 1"));
    ASSERT_TRUE(AddFramework(path("v2/Brevindal.app"), "core 2"));
    const RunResult run = Publish("v1", "v2", "2.0.0.0");
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    QString unpacked;
    QDir().mkpath(path("inspect"));
    ASSERT_TRUE(QFile::copy(path("server/2.0.0.0/patch_2.0.0.0.zip"), path("inspect/p.zip")));
    ASSERT_TRUE(Vesk::ZipUtility::ZipUncompress(path("inspect/p.zip"), unpacked));
    const auto keys = treetest::Keys(Snapshot(unpacked + "/Contents/Frameworks/Core.framework"));
    EXPECT_EQ(keys, (std::vector<std::string>{"Versions", "Versions/A", "Versions/A/Core"}));

    ASSERT_TRUE(Apply(Manifest().patches.at(0), path("v1/Brevindal.app")));
    const QString fw = path("v1/Brevindal.app/Contents/Frameworks/Core.framework/");
    EXPECT_TRUE(QFileInfo(fw + "Versions/Current").isSymLink());
    EXPECT_TRUE(QFileInfo(fw + "Core").isSymLink());
    EXPECT_EQ(ReadFile(fw + "Core"), "core 2");
}

TEST_F(PublishPatchTest, LinkThePatchCannotCarryFailsNamingIt) {
    const QString fwLink = "Contents/Frameworks/Core.framework/Versions/Current";
    const struct {
        const char* name;
        std::function<bool(const QString& newApp)> change;
        QString named;
    } cases[] = {
        {"new link", [](const QString& n) { return QFile::link("brevindal", n + "/Contents/MacOS/client"); },
         "Contents/MacOS/client"},
        {"removed link", [&](const QString& n) { return QFile::remove(n + "/" + fwLink); }, fwLink},
        {"changed link",
         [&](const QString& n) {
             return QFile::remove(n + "/" + fwLink) && QFile::link("B", n + "/" + fwLink);
         },
         fwLink},
        {"link turned into a folder",
         [&](const QString& n) {
             return QFile::remove(n + "/" + fwLink) && WriteFile(n + "/" + fwLink + "/Core", "copy");
         },
         fwLink},
        {"file turned into a link",
         [](const QString& n) {
             return QFile::remove(n + "/Contents/Resources/same.txt") &&
                    QFile::link("version", n + "/Contents/Resources/same.txt");
         },
         "Contents/Resources/same.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("lo")).removeRecursively();
        QDir(path("ln")).removeRecursively();
        QDir(path("server")).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("v1"), path("lo")}), 0);
        ASSERT_TRUE(AddFramework(path("lo/Brevindal.app"), "core"));
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("lo"), path("ln")}), 0);
        ASSERT_TRUE(c.change(path("ln/Brevindal.app")));

        const RunResult run = Publish("lo", "ln", "2.0.0.0");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(c.named)) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(path("server/update_info")));
        EXPECT_FALSE(QFileInfo::exists(path("server/2.0.0.0")));
    }
}
