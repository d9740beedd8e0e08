// The publisher tool: what it publishes, applied with the updater's own functions,
// turns the old bundle into the new one, and its manifest reads back as published.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstring>
#include <functional>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "DeltaPatch.h"
#include "FileUtility.h"
#include "PatchPublisher.h"
#include "PublishSupport.h"
#include "TestSupport.h"
#include "TreeHelpers.h"
#include "UpdateSignature.h"
#include "UpdateUtility.h"
#include "ZipUtility.h"

using treetest::ReadFile;
using treetest::Snapshot;
using treetest::WriteFile;

namespace {

// Tests the release publisher. Most tests run it as a child process through RunPublisher or
// PublishLimited; one calls PatchPublisher::Publish in-process to step into its progress callback.
// The PublishPatchTest fixture builds three bundle versions in a temporary folder. Publish adds a
// release to one shared "server" folder, and Manifest reads the resulting update_info back with
// the updater's own parser. Apply and ApplyWithTree then fetch a published patch and apply it with
// the updater's unzip and file functions, so each check compares the patched bundle with the tree
// it should reach. Table-driven tests reset every folder a case touches before running it.
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Returns exitCode -1 when the child runs past two minutes; it is killed and reaped first, so a
// hung publish fails the expectation instead of hanging the suite. Both output streams are read
// only once the child has ended.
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
    // A publisher that crashed or died of a signal also reports -1, the same as a timeout;
    // PublishLimited relies on this value for a run killed by the file size limit.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The statement the updater builds for a published file of entry `version`.
QByteArray Statement(const QString& file, const char* role, const QString& version) {
    Vesk::UpdateSignature::FileDigests digests;
    // An unreadable file gives a fixed placeholder text instead of a statement, so the caller's
    // Verify gets a statement no file produced rather than an empty one.
    if (!Vesk::UpdateSignature::DigestFile(file, digests)) return QByteArray("<unreadable>");
    return Vesk::UpdateSignature::Statement(QString::fromLatin1(role), version, QFileInfo(file).fileName(),
                                            digests.size, digests.sha256);
}

// Adds the execute bits for owner, group and others on top of the bits already set; false when the
// mode cannot be changed.
bool MakeExecutable(const QString& path) {
    return QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner |
                                           QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

// Fills `size` bytes from a 32-bit generator seeded from `seed`, so equal seeds give equal bytes
// and different seeds give contents that differ throughout and barely compress; the two library
// versions (seeds 1 and 2) are the same size but share almost nothing.
QByteArray Pattern(int size, int seed) {
    QByteArray data(size, '\0');
    // All arithmetic is on quint32 and wraps modulo 2^32; the +1 keeps a seed of 0 from starting
    // the state at 0.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Each byte is the top eight bits of the state after one step.
        data[i] = char(x >> 24);
    }
    return data;
}

// Each test gets its own QTemporaryDir, so the bundles, the server folder, keys and downloads
// never carry over between tests; table-driven tests inside one test must clean up between their
// rows themselves.
class PublishPatchTest : public ::testing::Test {
protected:
    // v1 and v2 differ in exactly the ways a patch has to handle: a changed client, an identical
    // updater, a new version file, an unchanged file, a file only v1 has, a new file with a
    // non-ASCII name, a hidden file, a new empty folder, and a large library that changes
    // throughout.
    void SetUp() override {
        const QString o = path("v1/Brevindal.app/Contents/");
        ASSERT_TRUE(WriteFile(o + "MacOS/brevindal", "client v1"));
        ASSERT_TRUE(MakeExecutable(o + "MacOS/brevindal"));
        ASSERT_TRUE(WriteFile(o + "MacOS/brevindal_updater", "updater v1"));
        ASSERT_TRUE(MakeExecutable(o + "MacOS/brevindal_updater"));
        ASSERT_TRUE(WriteFile(o + "Resources/version", "1.0.0.0"));
        ASSERT_TRUE(WriteFile(o + "Resources/same.txt", "unchanged"));
        ASSERT_TRUE(WriteFile(o + "Resources/old_only.txt", "dropped in v2"));
        // 300000 pattern bytes; the dry-run test expects this size on its "changed" line for the
        // library.
        ASSERT_TRUE(WriteFile(o + "Frameworks/Core/lib.dylib", Pattern(300000, 1)));

        const QString n = path("v2/Brevindal.app/Contents/");
        ASSERT_TRUE(WriteFile(n + "MacOS/brevindal", "client v2"));
        ASSERT_TRUE(MakeExecutable(n + "MacOS/brevindal"));
        ASSERT_TRUE(WriteFile(n + "MacOS/brevindal_updater", "updater v1"));
        ASSERT_TRUE(MakeExecutable(n + "MacOS/brevindal_updater"));
        ASSERT_TRUE(WriteFile(n + "Resources/version", "2.0.0.0"));
        ASSERT_TRUE(WriteFile(n + "Resources/same.txt", "unchanged"));
        // "new lessons" is 11 bytes, which the dry run prints as the added size; the non-ASCII
        // name checks that names survive the zip, the manifest and the listing.
        ASSERT_TRUE(WriteFile(n + QString::fromUtf8("Resources/课程.txt"), "new lessons"));
        // A hidden name: the publisher names it on stderr and leaves it out of the patch, and
        // Expected drops hidden names from the tree a patched bundle must match.
        ASSERT_TRUE(WriteFile(n + "Resources/.DS_Store", "finder"));
        // An empty folder must still reach the patch as a folder, which the first test checks
        // after unpacking.
        ASSERT_TRUE(QDir().mkpath(n + "Resources/new/empty"));
        ASSERT_TRUE(WriteFile(n + "Frameworks/Core/lib.dylib", Pattern(300000, 2)));

        const QString t = path("v3/Brevindal.app/Contents/");
        ASSERT_TRUE(QDir().mkpath(t));
        // The trailing "/." copies the contents of v2's bundle into the v3 bundle folder made just
        // above instead of nesting a second bundle inside it; -a keeps modes, links and hidden
        // files.
        ASSERT_TRUE(QProcess::execute("cp", {"-a", path("v2/Brevindal.app/."), path("v3/Brevindal.app")}) ==
                    0);
        ASSERT_TRUE(WriteFile(t + "Resources/version", "3.0.0.0"));
        // The folder that was empty in v2 gets a file in v3, so the v2-to-v3 patch changes a
        // folder's contents without adding the folder.
        ASSERT_TRUE(WriteFile(t + "Resources/new/empty/now_full.txt", "v3"));
        // Inputs for --config, --installer and --update-log; the notes are non-ASCII so the test
        // can check that updateLog reads back unchanged.
        ASSERT_TRUE(WriteFile(path("post.sh"), "#!/bin/sh\necho configured\n"));
        ASSERT_TRUE(WriteFile(path("Brevindal-3.0.pkg"), Pattern(5000, 3)));
        ASSERT_TRUE(WriteFile(path("notes.txt"), QString::fromUtf8("修复了若干问题").toUtf8()));
    }

public:
    // Plain concatenation under the temporary folder; `rel` may name files that do not exist yet.
    QString path(const QString& rel) const { return tmp.path() + "/" + rel; }

    // `from` and `to` are version folder names such as "v1", each holding the bundle folder.
    // Output always goes to the same server folder, so successive calls extend one manifest, and a
    // fixed --date keeps the entry's date predictable. `extra` is appended after the fixed
    // arguments.
    RunResult Publish(const QString& from, const QString& to, const QString& version,
                      QStringList extra = {}) {
        return RunPublisher(QStringList{"--old", path(from + "/Brevindal.app"), "--new",
                                        path(to + "/Brevindal.app"), "--version", version, "--out",
                                        path("server"), "--date", "2026-12-16"} +
                            extra);
    }

    Vesk::UpdateInfo Manifest() {
        Vesk::UpdateInfo info;
        // A failed parse fails the test but still returns the default UpdateInfo, so callers such
        // as patches.value(0) go on with an empty entry instead of crashing.
        EXPECT_TRUE(Vesk::UpdateUtility::ParseUpdateInfo(ReadFile(path("server/update_info")), info));
        return info;
    }

    // Downloads (copies) a published patch and applies it like the updater does.
    bool Apply(const Vesk::UpdateEntry& entry, const QString& bundle) {
        // A download folder shaped like the updater's data folder; it is deleted at the end of
        // every call, because QFile::copy never overwrites an existing file and a chain of Apply
        // calls would otherwise fail on the second patch of the same name.
        const QString patchDir = path("appdata/update/update_patch/");
        QDir().mkpath(patchDir);
        const QString download = patchDir + entry.diffPatch;
        if (!QFile::copy(path("server/") + entry.version + "/" + entry.diffPatch, download)) return false;
        // The MD5 from the manifest is checked before anything is unpacked, so a damaged copy
        // never reaches the bundle.
        if (!Vesk::FileUtility::CheckFileMd5(download, entry.diffPatchMd5)) return false;
        QString unpackDir;
        // && stops before UpdateFile when the unzip fails. The target is the bundle's MacOS folder
        // plus two levels up, which names the bundle folder itself.
        const bool ok = Vesk::ZipUtility::ZipUncompress(download, unpackDir) &&
                        Vesk::FileUtility::UpdateFile(unpackDir, bundle + "/Contents/MacOS/../../");
        // Runs on success and failure alike, before the result is returned.
        Vesk::FileUtility::DeleteDir(patchDir);
        return ok;
    }

    // As the updater does with a release that has a tree: its signed base checked first, then
    // the patch applied so that the bundle ends exactly on the tree. Empty on success, else
    // the path and the reason.
    QString ApplyWithTree(const Vesk::UpdateEntry& entry, const QString& bundle) {
        // Order matters: the tree is read and the bundle checked against its recorded base before
        // the patch is copied or unpacked. A bundle that differs from that base therefore fails
        // with "base:", the path and the reason, and nothing is changed.
        Vesk::BundleTree tree;
        QString why;
        if (!Vesk::BundleTree::Read(path("server/") + entry.version + "/" + entry.bundleTree, tree, why))
            return "tree: " + why;
        QString failedPath;
        if (!tree.CheckBase(bundle, failedPath, why)) return "base: " + failedPath + " " + why;
        const QString patchDir = path("appdata/update/update_patch/");
        QDir().mkpath(patchDir);
        const QString download = patchDir + entry.diffPatch;
        // Clears a copy left by an earlier call, since QFile::copy does not overwrite.
        QFile::remove(download);
        if (!QFile::copy(path("server/") + entry.version + "/" + entry.diffPatch, download)) return "no patch";
        QString unpackDir;
        if (!Vesk::ZipUtility::ZipUncompress(download, unpackDir)) return "unzip";
        Vesk::ApplyFailure failure;
        // Passing the tree lets the apply remove entries, replace links and kinds of entries and
        // set modes, none of which file contents alone can carry; the journal goes inside the
        // bundle, and `failure` names the path and reason when the apply stops.
        const bool ok = Vesk::FileUtility::UpdateFile(unpackDir, bundle, bundle + "/.journal", tree, &failure);
        Vesk::FileUtility::DeleteDir(patchDir);
        return ok ? QString() : failure.path + ": " + failure.why;
    }

    // Removed with the fixture, and everything path() returns lies below it.
    QTemporaryDir tmp;
};

// What the patched bundle must look like: the new tree without hidden names, plus the
// files that only the old one had (a patch cannot delete).
treetest::Tree Expected(const QString& newBundle, const treetest::Tree& leftovers) {
    // Returns the snapshot of the new bundle minus every entry whose last path component starts
    // with '.', with each of `leftovers` put in or overwritten under its key.
    treetest::Tree tree = Snapshot(newBundle);
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string& key = it->first;
        // The character checked is the first of the last component: for
        // "Contents/Resources/.DS_Store" it is the one after the last '/', which is '.', so the
        // entry is dropped; a key with no '/' is checked from index 0.
        const bool hidden =
            key[key.find_last_of('/') == std::string::npos ? 0 : key.find_last_of('/') + 1] == '.';
        // erase returns the following iterator, so removal never advances through an invalidated
        // one.
        it = hidden ? tree.erase(it) : std::next(it);
    }
    for (const auto& entry : leftovers) tree[entry.first] = entry.second;
    return tree;
}

}  // namespace

TEST_F(PublishPatchTest, PublishedPatchTurnsTheOldBundleIntoTheNewOne) {
    // Taken before the publish because Apply changes v1 in place; the leftover's old snapshot
    // value comes from here.
    const auto oldTree = Snapshot(path("v1/Brevindal.app"));
    const RunResult run = Publish("v1", "v2", "2.0.0.0");
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // stderr names the file that only the old bundle has and the hidden new file, neither of which
    // the patch carries.
    EXPECT_TRUE(run.err.contains("Contents/Resources/old_only.txt")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Contents/Resources/.DS_Store")) << run.err.toStdString();

    const Vesk::UpdateInfo info = Manifest();
    EXPECT_EQ(info.latestVer, "2.0.0.0");
    // The server folder starts empty in each test, so this publish makes the only entry.
    ASSERT_EQ(info.patches.size(), 1);
    const Vesk::UpdateEntry& entry = info.patches[0];
    EXPECT_EQ(entry.version, "2.0.0.0");
    EXPECT_EQ(entry.date, "2026-12-16");
    EXPECT_EQ(entry.diffPatch, "patch_2.0.0.0.zip");
    const QString patch = path("server/2.0.0.0/patch_2.0.0.0.zip");
    // The manifest's size and MD5 must describe the published zip exactly, since Apply checks the
    // download against that MD5.
    EXPECT_EQ(entry.diffPatchSize, quint64(QFileInfo(patch).size()));
    EXPECT_EQ(entry.diffPatchMd5, Vesk::FileUtility::GetFileMd5(patch));
    EXPECT_TRUE(entry.configUrl.isEmpty());
    // Neither --force-update nor --total-update was passed.
    EXPECT_FALSE(entry.forceUpdate || entry.totalUpdate);

    // Only new and changed files travel.
    QString listing;
    {
        // The patch is unpacked from a copy under "inspect", leaving the published file as it was
        // for Apply below.
        QString unpacked;
        QDir().mkpath(path("inspect"));
        ASSERT_TRUE(QFile::copy(patch, path("inspect/p.zip")));
        ASSERT_TRUE(Vesk::ZipUtility::ZipUncompress(path("inspect/p.zip"), unpacked));
        // The unchanged text file, the unchanged updater and the hidden file stay out of the
        // patch: only new and changed entries travel.
        EXPECT_FALSE(QFileInfo::exists(unpacked + "/Contents/Resources/same.txt"));
        EXPECT_FALSE(QFileInfo::exists(unpacked + "/Contents/MacOS/brevindal_updater"));
        EXPECT_FALSE(QFileInfo::exists(unpacked + "/Contents/Resources/.DS_Store"));
        // The new empty folder does travel, as a folder.
        EXPECT_TRUE(QFileInfo(unpacked + "/Contents/Resources/new/empty").isDir());
    }

    ASSERT_TRUE(Apply(entry, path("v1/Brevindal.app")));
    // After the apply, v1 equals v2 without hidden names, plus old_only.txt with its v1 content,
    // since this apply does not delete.
    EXPECT_EQ(Snapshot(path("v1/Brevindal.app")),
              Expected(path("v2/Brevindal.app"),
                       {{"Contents/Resources/old_only.txt", oldTree.at("Contents/Resources/old_only.txt")}}));
}

// Beside the full-file patch the release carries a delta patch that rebuilds the same bundle
// (the empty new folder included), named in the manifest with its base version; --no-delta
// and an old bundle without a release version leave it out.
TEST_F(PublishPatchTest, DeltaPatchBesideTheFullOneRebuildsTheSameBundle) {
    // With --json the publisher prints one JSON object on stdout describing the publish, read here
    // for the delta's path.
    const RunResult run = Publish("v1", "v2", "2.0.0.0", {"--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject out = QJsonDocument::fromJson(run.out.toUtf8()).object();
    const QString delta = path("server/2.0.0.0/delta_2.0.0.0.bdelta");
    EXPECT_EQ(out.value("delta").toObject().value("path").toString(),
              path("server") + "/2.0.0.0/delta_2.0.0.0.bdelta");
    const Vesk::UpdateEntry entry = Manifest().patches.value(0);
    EXPECT_EQ(entry.deltaPatch, "delta_2.0.0.0.bdelta");
    EXPECT_EQ(entry.deltaPatchSize, quint64(QFileInfo(delta).size()));
    EXPECT_EQ(entry.deltaPatchMd5, Vesk::FileUtility::GetFileMd5(delta));
    // The base is the old bundle's release version, read from its version file; removing that file
    // below is what leaves the delta out.
    EXPECT_EQ(entry.deltaPatchBase, "1.0.0.0");

    QString why;
    // Rebuilds the v2 bundle from the delta and the v1 bundle into "rebuilt", naming both
    // versions; `why` holds the reason on failure.
    ASSERT_TRUE(Vesk::DeltaPatch::Rebuild(delta, path("v1/Brevindal.app"), "1.0.0.0", "2.0.0.0",
                                          path("rebuilt"), why))
        << why.toStdString();
    QString unpacked;
    QDir().mkpath(path("inspect"));
    ASSERT_TRUE(QFile::copy(path("server/2.0.0.0/patch_2.0.0.0.zip"), path("inspect/p.zip")));
    ASSERT_TRUE(Vesk::ZipUtility::ZipUncompress(path("inspect/p.zip"), unpacked));
    // The delta's result and the full zip's contents must match entry for entry, modes included,
    // so either patch gives a client the same files.
    EXPECT_EQ(Snapshot(path("rebuilt")), Snapshot(unpacked)) << "both patches carry the same files and modes";

    // A second release with --no-delta: no delta file is written, and its entry, second once the
    // manifest is read oldest first, names none.
    ASSERT_EQ(Publish("v2", "v3", "3.0.0.0", {"--no-delta"}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(path("server/3.0.0.0/delta_3.0.0.0.bdelta")));
    EXPECT_TRUE(Manifest().patches.value(1).deltaPatch.isEmpty());

    // A fresh server and a v1 without its version file: the publish still succeeds, but with no
    // base version there is no delta, and stderr says why.
    QDir(path("server")).removeRecursively();
    ASSERT_TRUE(QFile::remove(path("v1/Brevindal.app/Contents/Resources/version")));
    const RunResult noBase = Publish("v1", "v2", "2.0.0.0");
    ASSERT_EQ(noBase.exitCode, 0) << noBase.err.toStdString();
    EXPECT_TRUE(noBase.err.contains("no delta patch: the old bundle has no release version"))
        << noBase.err.toStdString();
    EXPECT_TRUE(Manifest().patches.value(0).deltaPatch.isEmpty());
}

// The updater refuses a delta whose results pass its caps, so such a release must be published
// with its full-file patch alone. Files past the caps are sparse: only their sizes are read.
TEST(PublishDeltaSize, ReleasesPastTheUpdatersCapsGetNoDelta) {
    using Vesk::DeltaPatch;
    // Calls DeltaSizeProblem directly with hand-made sources; no publish runs, so the files only
    // need the right sizes.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int made = 0;
    // Each call creates a new file named by a running number and sets its length with resize, so
    // the file has that size without any data being written.
    auto sparse = [&](qint64 size) {
        const QString file = dir.filePath(QString::number(made++));
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(size)) << file.toStdString();
        return file;
    };
    {
        struct stat st {};
        const QString probe = sparse(DeltaPatch::MAX_WHOLE_FILE_BYTES + 1);
        ASSERT_EQ(::stat(QFile::encodeName(probe).constData(), &st), 0);
        if (qint64(st.st_blocks) * 512 > 1024 * 1024)
            GTEST_SKIP() << "no sparse files in " << dir.path().toStdString();
    }
    const qint64 whole = DeltaPatch::MAX_WHOLE_FILE_BYTES;
    // In each row the refused index points into `added`: "a file past the cap" names f1 because f0
    // is only 10 bytes; two files at the cap pass together, and one more byte names f2, the file
    // that took the running total past the limit.
    const struct {
        const char* name;
        QVector<qint64> added;  // sizes of the added files, in order
        int refused;            // the file named in the refusal, -1 for none
    } cases[] = {
        {"a file at the cap", {whole}, -1},
        {"a file past the cap", {10, whole + 1}, 1},
        {"results exactly at the total cap", {whole, whole}, -1},
        {"results past the total cap", {whole, whole, 1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with a folder entry, which adds no bytes to the results.
        QVector<DeltaPatch::Source> sources;
        DeltaPatch::Source folder;
        folder.path = "Contents/Frameworks";
        folder.isDir = true;
        sources.append(folder);
        for (int i = 0; i < c.added.size(); ++i) {
            DeltaPatch::Source s;
            s.path = QString("Contents/Frameworks/f%1").arg(i);
            // The file name f%1 uses the same index as `added`, which is how `refused` maps to the
            // name in the expected message.
            s.newFile = sparse(c.added[i]);
            sources.append(s);
        }
        // A removed file writes nothing, however large it was.
        DeltaPatch::Source removed;
        removed.path = "Contents/Resources/old.bin";
        removed.action = DeltaPatch::Action::Remove;
        // A removal whose old file is past the total cap; if removals counted toward the results,
        // every row, even the accepted ones, would be refused.
        removed.oldFile = sparse(DeltaPatch::MAX_RESULT_BYTES + 1);
        sources.append(removed);
        // Empty when the sources fit within the caps; otherwise one sentence that names the first
        // file that does not.
        const QString problem = Vesk::Publishing::DeltaSizeProblem(sources);
        if (c.refused < 0) {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        } else {
            EXPECT_EQ(problem.toStdString(),
                      QString("Contents/Frameworks/f%1 makes the results larger than a delta patch may give")
                          .arg(c.refused)
                          .toStdString());
        }
    }
}

TEST_F(PublishPatchTest, ChainOfTwoVersionsWithScriptInstallerAndNotes) {
    // The first release is published plain, so the second publish adds a newer entry to an
    // existing manifest.
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
    // The second release carries a script, an installer, release notes, the forced flag and a
    // custom patch name, each of which must show up in its entry.
    const RunResult run =
        Publish("v2", "v3", "3.0.0.0",
                {"--config", path("post.sh"), "--installer", path("Brevindal-3.0.pkg"), "--update-log",
                 path("notes.txt"), "--force-update", "--patch-name", "diff.zip"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    const Vesk::UpdateInfo info = Manifest();
    EXPECT_EQ(info.latestVer, "3.0.0.0");
    // The installer is named both at the top of the manifest and in its entry.
    EXPECT_EQ(info.installer, "Brevindal-3.0.pkg");
    ASSERT_EQ(info.patches.size(), 2);  // oldest first once read
    EXPECT_EQ(info.patches[0].version, "2.0.0.0");
    const Vesk::UpdateEntry& v3 = info.patches[1];
    EXPECT_EQ(v3.version, "3.0.0.0");
    EXPECT_EQ(v3.diffPatch, "diff.zip");
    EXPECT_EQ(v3.configUrl, "post.sh");
    // The script and installer are copied into the version folder under their own base names, and
    // the manifest's MD5 for each matches those copies.
    EXPECT_TRUE(Vesk::FileUtility::CheckFileMd5(path("server/3.0.0.0/post.sh"), v3.configMd5));
    EXPECT_EQ(v3.installer, "Brevindal-3.0.pkg");
    EXPECT_TRUE(Vesk::FileUtility::CheckFileMd5(path("server/3.0.0.0/Brevindal-3.0.pkg"), v3.installerMd5));
    // The sizes that bound the updater's downloads of the script and the installer.
    EXPECT_EQ(v3.configSize, quint64(QFileInfo(path("server/3.0.0.0/post.sh")).size()));
    EXPECT_EQ(v3.installerSize, quint64(QFileInfo(path("server/3.0.0.0/Brevindal-3.0.pkg")).size()));
    // Nonzero, so the size equality above cannot pass merely because a missing file also reports
    // size 0.
    EXPECT_GT(v3.configSize, 0u);
    // The notes file's UTF-8 text becomes the entry's updateLog as text, not as a path.
    EXPECT_EQ(v3.updateLog, QString::fromUtf8("修复了若干问题"));
    EXPECT_TRUE(v3.forceUpdate);
    // Only --force-update was passed; the two flags are independent.
    EXPECT_FALSE(v3.totalUpdate);

    const auto oldTree = Snapshot(path("v1/Brevindal.app"));
    for (const Vesk::UpdateEntry& entry : info.patches) ASSERT_TRUE(Apply(entry, path("v1/Brevindal.app")));
    // The chain ends on v3 without hidden names, plus the file only v1 had, which neither patch
    // removes.
    EXPECT_EQ(Snapshot(path("v1/Brevindal.app")),
              Expected(path("v3/Brevindal.app"),
                       {{"Contents/Resources/old_only.txt", oldTree.at("Contents/Resources/old_only.txt")}}));
}

TEST_F(PublishPatchTest, NothingChangedMeansNoPatch) {
    // Identical bundles, published under their own version: an entry without a patch.
    ASSERT_EQ(Publish("v1", "v1", "1.0.0.0", {"--total-update"}).exitCode, 0);
    const Vesk::UpdateInfo info = Manifest();
    ASSERT_EQ(info.patches.size(), 1);
    // A zero size and an empty name mark an entry without a patch, and no zip file is written for
    // it.
    EXPECT_EQ(info.patches[0].diffPatchSize, 0u);
    EXPECT_TRUE(info.patches[0].diffPatch.isEmpty());
    EXPECT_TRUE(info.patches[0].totalUpdate);
    EXPECT_FALSE(QFileInfo::exists(path("server/1.0.0.0/patch_1.0.0.0.zip")));
}

TEST_F(PublishPatchTest, RefusesBadInputWithoutTouchingTheManifest) {
    // No --old and no --total-update: a usage error, status 2.
    EXPECT_EQ(
        RunPublisher({"--new", path("v2/Brevindal.app"), "--version", "2", "--out", path("server")}).exitCode,
        2);
    // An old bundle folder that does not exist is a missing file, status 1, not a refusal.
    EXPECT_EQ(Publish("missing", "v2", "2.0.0.0").exitCode, 1);
    // A version holding "../" is refused with status 3, and nothing is created beside the server
    // folder where that path would lead.
    EXPECT_EQ(Publish("v1", "v2", "../escape").exitCode, 3);
    EXPECT_FALSE(QFileInfo::exists(path("escape")));

    // A manifest that is not JSON: the publish is refused, the file keeps its bytes, and no
    // version folder is left behind.
    ASSERT_TRUE(WriteFile(path("server/update_info"), "{ not json"));
    EXPECT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 3);
    EXPECT_EQ(ReadFile(path("server/update_info")), "{ not json");
    EXPECT_FALSE(QFileInfo::exists(path("server/2.0.0.0")));
}

// --generate-key writes an owner-only secret key and its public half; --signing-key puts
// a signature of each published file beside its digest, made with that key.
TEST_F(PublishPatchTest, GeneratedKeySignsPatchScriptAndInstaller) {
    // The command prints the public half on stdout and writes it beside the secret key as
    // "<key>.pub".
    const RunResult generated = RunPublisher({"--generate-key", path("keys/release")});
    ASSERT_EQ(generated.exitCode, 0) << generated.err.toStdString();
    const QString publicKey = generated.out.trimmed();
    // The printed key must decode to exactly PUBLIC_KEY_BYTES bytes.
    EXPECT_EQ(Vesk::UpdateSignature::DecodeBase64(publicKey, Vesk::UpdateSignature::PUBLIC_KEY_BYTES).size(),
              Vesk::UpdateSignature::PUBLIC_KEY_BYTES);
    EXPECT_EQ(QString::fromLatin1(ReadFile(path("keys/release.pub"))).trimmed(), publicKey);
    // In Qt's permission flags the group bits (0x0070) and the others' bits (0x0007) lie in the
    // low byte, so a zero under mask 0x00ff means neither gets any access.
    const int mode = int(QFileInfo(path("keys/release")).permissions());
    EXPECT_EQ(mode & 0x00ff, 0) << "group and others get nothing";
    EXPECT_EQ(mode & (QFileDevice::ReadOwner | QFileDevice::WriteOwner),
              int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QByteArray secret = ReadFile(path("keys/release"));
    // Generating again at the same path is refused with status 3, and the secret file keeps its
    // bytes.
    EXPECT_EQ(RunPublisher({"--generate-key", path("keys/release")}).exitCode, 3)
        << "a key is never replaced";
    EXPECT_EQ(ReadFile(path("keys/release")), secret);

    // One publish signs three files: the patch, the script and the installer, each with its own
    // signature field in the entry.
    const RunResult run = Publish("v1", "v2", "2.0.0.0",
                                  {"--config", path("post.sh"), "--installer", path("Brevindal-3.0.pkg"),
                                   "--signing-key", path("keys/release")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const Vesk::UpdateEntry entry = Manifest().patches.value(0);
    // Each row pairs a published file with the role it was signed under and the signature the
    // manifest holds for it.
    const struct {
        const char* file;
        const char* role;
        QString signature;
    } signedFiles[] = {{"server/2.0.0.0/patch_2.0.0.0.zip", "patch", entry.diffPatchSig},
                       {"server/2.0.0.0/post.sh", "script", entry.configSig},
                       {"server/2.0.0.0/Brevindal-3.0.pkg", "installer", entry.installerSig}};
    for (const auto& f : signedFiles) {
        QString why;
        EXPECT_TRUE(Vesk::UpdateSignature::Verify(Statement(path(f.file), f.role, "2.0.0.0"), publicKey,
                                                  f.signature, why))
            << f.file << ": " << why.toStdString();
    }
    QString why;
    // The patch's signature does not verify for the script's statement: a signature is bound to
    // its file and role and cannot be moved to another.
    EXPECT_FALSE(Vesk::UpdateSignature::Verify(Statement(path("server/2.0.0.0/post.sh"), "script", "2.0.0.0"),
                                               publicKey, entry.diffPatchSig, why));

    // A signed chain goes on signed; a file that is no secret key stops the publisher first.
    const RunResult unsignedRun = Publish("v2", "v3", "3.0.0.0");
    EXPECT_EQ(unsignedRun.exitCode, 3);
    EXPECT_TRUE(unsignedRun.err.contains("is signed")) << unsignedRun.err.toStdString();
    // The v4 folder holds only its version file; the public half given as --signing-key is refused
    // with status 3, and no version folder is created.
    ASSERT_TRUE(WriteFile(path("v4/Brevindal.app/Contents/Resources/version"), "4.0.0.0"));
    EXPECT_EQ(Publish("v3", "v4", "4.0.0.0", {"--signing-key", path("keys/release.pub")}).exitCode, 3);
    EXPECT_FALSE(QFileInfo::exists(path("server/4.0.0.0")));
}

// ---- symbolic links ------------------------------------------------------------

namespace {

// A framework laid out with the usual links: Versions/Current -> A, Core -> Versions/Current/Core.
bool AddFramework(const QString& bundle, const QByteArray& core) {
    // Both links are relative, "A" and "Versions/Current/Core", so they still resolve after the
    // bundle is copied or moved; the && chain stops at the first step that fails.
    const QString fw = bundle + "/Contents/Frameworks/Core.framework/";
    return WriteFile(fw + "Versions/A/Core", core) && QFile::link("A", fw + "Versions/Current") &&
           QFile::link("Versions/Current/Core", fw + "Core");
}

}  // namespace

TEST_F(PublishPatchTest, UnchangedLinksStayOutOfThePatchAndStayLinks) {
    // Only Versions/A/Core differs between the two bundles; both links have the same targets in
    // each.
    ASSERT_TRUE(AddFramework(path("v1/Brevindal.app"), "core 1"));
    ASSERT_TRUE(AddFramework(path("v2/Brevindal.app"), "core 2"));
    const RunResult run = Publish("v1", "v2", "2.0.0.0");
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    QString unpacked;
    QDir().mkpath(path("inspect"));
    ASSERT_TRUE(QFile::copy(path("server/2.0.0.0/patch_2.0.0.0.zip"), path("inspect/p.zip")));
    ASSERT_TRUE(Vesk::ZipUtility::ZipUncompress(path("inspect/p.zip"), unpacked));
    // The unpacked framework holds just the changed file and the folders leading to it; the two
    // unchanged links are absent from the patch.
    const auto keys = treetest::Keys(Snapshot(unpacked + "/Contents/Frameworks/Core.framework"));
    EXPECT_EQ(keys, (std::vector<std::string>{"Versions", "Versions/A", "Versions/A/Core"}));

    ASSERT_TRUE(Apply(Manifest().patches.at(0), path("v1/Brevindal.app")));
    const QString fw = path("v1/Brevindal.app/Contents/Frameworks/Core.framework/");
    // The links already in the old bundle are left as links, and reading through "Core" reaches
    // the new contents.
    EXPECT_TRUE(QFileInfo(fw + "Versions/Current").isSymLink());
    EXPECT_TRUE(QFileInfo(fw + "Core").isSymLink());
    EXPECT_EQ(ReadFile(fw + "Core"), "core 2");
}

// What a release may now change, each carried by the tree (removals, modes, links, kinds) and
// the patch (contents): published, and the updater's tree apply ends exactly on the new bundle.
TEST_F(PublishPatchTest, LinksKindsModesAndRemovalsArePublishedAndApplyExactly) {
    // Paths inside the framework that AddFramework creates in both bundles before each change.
    const QString fw = "Contents/Frameworks/Core.framework/";
    const QString fwLink = fw + "Versions/Current";
    const struct {
        const char* name;
        // Edits the new bundle in place and returns whether every step succeeded.
        std::function<bool(const QString& newApp)> change;
    } cases[] = {
        {"new link", [](const QString& n) { return QFile::link("brevindal", n + "/Contents/MacOS/client"); }},
        {"removed link", [&](const QString& n) { return QFile::remove(n + "/" + fw + "Core"); }},
        {"changed link",
         [&](const QString& n) {
             // Adds a second framework version and points Versions/Current at it instead of A.
             return WriteFile(n + "/" + fw + "Versions/B/Core", "core b") && QFile::remove(n + "/" + fwLink) &&
                    QFile::link("B", n + "/" + fwLink);
         }},
        {"link turned into a folder",
         [&](const QString& n) {
             // The link's path becomes a real folder holding a file, so an apply has to remove a
             // link and create a folder at the same place.
             return QFile::remove(n + "/" + fwLink) && WriteFile(n + "/" + fwLink + "/Core", "copy");
         }},
        {"file turned into a link",
         [](const QString& n) {
             return QFile::remove(n + "/Contents/Resources/same.txt") &&
                    QFile::link("version", n + "/Contents/Resources/same.txt");
         }},
        {"file turned into a folder",
         [](const QString& n) {
             return QFile::remove(n + "/Contents/Resources/same.txt") &&
                    WriteFile(n + "/Contents/Resources/same.txt/inner", "x");
         }},
        {"folder turned into a file",
         [&](const QString& n) {
             // Removes the whole framework folder and writes a plain file at its path.
             return QDir(n + "/" + fw).removeRecursively() && WriteFile(n + "/Contents/Frameworks/Core.framework", "f");
         }},
        {"mode only: a private file",
         [](const QString& n) {
             // Changes only the mode (to owner read and write), so the contents stay the same and
             // only the tree can carry the change.
             return QFile::setPermissions(n + "/Contents/Resources/same.txt",
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
         }},
        {"mode only: a plain file under MacOS",
         [](const QString& n) {
             // A new non-executable file among the executables, so its mode cannot be taken from
             // the folder it sits in.
             return WriteFile(n + "/Contents/MacOS/readme.txt", "r") &&
                    QFile::setPermissions(n + "/Contents/MacOS/readme.txt",
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadGroup | QFileDevice::ReadOther);
         }},
        {"removed file and renamed file",
         [](const QString& n) {
             // A rename reaches the tree as one removal and one addition; the updater executable
             // is removed outright.
             return QFile::rename(n + "/Contents/Resources/same.txt", n + "/Contents/Resources/renamed.txt") &&
                    QFile::remove(n + "/Contents/MacOS/brevindal_updater");
         }},
        {"removed framework",
         [&](const QString& n) { return QDir(n + "/Contents/Frameworks").removeRecursively(); }},
        {"new framework", [&](const QString& n) {
             const QString other = n + "/Contents/Frameworks/Other.framework/";
             return WriteFile(other + "Versions/A/Other", "other") && QFile::link("A", other + "Versions/Current") &&
                    QFile::link("Versions/Current/Other", other + "Other");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from scratch: no release, an old bundle copied from v1 plus the
        // framework, and a new one copied from that old bundle before its change.
        for (const char* d : {"lo", "ln", "server"}) QDir(path(d)).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("v1"), path("lo")}), 0);
        ASSERT_TRUE(AddFramework(path("lo/Brevindal.app"), "core"));
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("lo"), path("ln")}), 0);
        ASSERT_TRUE(c.change(path("ln/Brevindal.app")));
        // The old bundle keeps v1's version, so each entry's patch base is 1.0.0.0.
        ASSERT_TRUE(WriteFile(path("ln/Brevindal.app/Contents/Resources/version"), "2.0.0.0"));
        const RunResult run = Publish("lo", "ln", "2.0.0.0");
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const Vesk::UpdateEntry entry = Manifest().patches.value(0);
        EXPECT_EQ(entry.patchBase, "1.0.0.0");
        // An empty string is success; on failure the returned "path: reason" appears in the
        // mismatch message.
        EXPECT_EQ(ApplyWithTree(entry, path("lo/Brevindal.app")), QString());
        // Links read back resolved: the same target in the other folder.
        treetest::Tree got = Snapshot(path("lo/Brevindal.app"));
        // Link values in a snapshot hold paths that lie under the bundle being read, so the "lo/"
        // prefix is rewritten to "ln/" before comparing with the new bundle's snapshot.
        for (auto& entry : got) {
            const QString value = QString::fromStdString(entry.second);
            entry.second = QString(value).replace(path("lo/"), path("ln/")).toStdString();
        }
        // No leftovers this time: the tree removes what a plain patch apply would keep.
        EXPECT_EQ(got, Expected(path("ln/Brevindal.app"), {}));
    }
}

// ---- release rules -------------------------------------------------------------

namespace {

// Every file below `root` with its bytes (hidden names included), for "byte for byte".
std::map<std::string, QByteArray> Bytes(const QString& root) {
    // Keys are paths relative to `root`. Only files are listed, so an empty folder does not count,
    // but hidden and system files do.
    std::map<std::string, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Relative paths make snapshots of one folder taken at different times comparable.
        const QString rel = QDir(root).relativeFilePath(file);
        // A staging folder of a killed publish is hidden and named as such; it is not
        // part of the release.
        if (rel.startsWith(".publish-")) continue;
        files[rel.toStdString()] = ReadFile(file);
    }
    return files;
}

// A Unix socket bound at `path`; the file stays after the socket is closed.
bool MakeSocketFile(const QString& path) {
    // Binds a Unix socket only so that a socket file exists at `path`.
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    // sun_path must hold the name and its terminating zero; the zero-initialised address supplies
    // the zero, so a name as long as sun_path or longer is refused.
    if (name.size() >= int(sizeof address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Binding creates the file, and closing the descriptor leaves it in place.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

struct RefusalCase {
    const char* name;
    // Prepares the trees; returns the extra arguments and the new bundle's folder.
    std::function<void(PublishPatchTest&)> setup;
    // Version folder names under the temporary folder and the version to publish, passed to
    // Publish as they are.
    const char* from;
    const char* to;
    const char* version;
    // An argument starting with '@' is replaced by the path under the temporary folder before the
    // run, so "@k/other" becomes the key file made in setup.
    QStringList extra;
    std::vector<const char*> named;  // texts the message must hold
};

}  // namespace

// The same fixture and SetUp as PublishPatchTest; path is used from the row lambdas, which get the
// fixture by reference.
class PublishPatchRefusal : public PublishPatchTest {
public:
    using PublishPatchTest::path;
};

// Each rule: refused with status 3 before anything is written, the message naming the
// value or path and the rule; the published 2.0.0.0 stays byte for byte.
TEST_F(PublishPatchRefusal, EachRuleRefusesBeforeWriting) {
    // Longer than any path a tree may list (a name over 255 bytes cannot be made here).
    const QString longName = QString(200, QLatin1Char('n'));
    // A path inside the v3 bundle, where most rows plant the entry that breaks a rule.
    const auto newApp = [](PublishPatchTest& t, const QString& rel) {
        return t.path("v3/Brevindal.app/") + rel;
    };
    const auto signedV2 = [](PublishPatchTest& t, const QString& key) {
        QDir(t.path("server")).removeRecursively();
        ASSERT_EQ(RunPublisher({"--generate-key", t.path("k/" + key)}).exitCode, 0);
        ASSERT_EQ(t.Publish("v1", "v2", "2.0.0.0", {"--signing-key", t.path("k/" + key)}).exitCode, 0);
    };
    const RefusalCase cases[] = {
        {"three_part_version", {}, "v2", "v3", "3.0.0", {}, {"\"3.0.0\"", "four numeric parts"}},
        {"not_a_version", {}, "v2", "v3", "v3-beta", {}, {"\"v3-beta\"", "four numeric parts"}},
        {"part_too_large", {}, "v2", "v3", "3.0.0.99999999999", {}, {"3.0.0.99999999999", "four numeric"}},
        {"version_differs_from_bundle",
         {},
         "v2",
         "v3",
         "3.0.0.1",
         {},
         {"3.0.0.1", "Contents/Resources/version"}},
        {"bundle_without_version_file",
         [](PublishPatchTest& t) {
             // Without a version file, v3's release version cannot be read; the message names the
             // file.
             ASSERT_TRUE(QFile::remove(t.path("v3/Brevindal.app/Contents/Resources/version")));
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"Contents/Resources/version", "1.0.0.3"}},
        {"older_than_newest",
         [](PublishPatchTest& t) {
             ASSERT_TRUE(WriteFile(t.path("v3/Brevindal.app/Contents/Resources/version"), "1.5.0.0"));
         },
         "v1",
         "v3",
         "1.5.0.0",
         {},
         {"1.5.0.0", "not newer than 2.0.0.0"}},
        {"same_as_newest", {}, "v1", "v2", "2.0.0.0", {}, {"2.0.0.0", "not newer"}},
        {"fewer_parts_compare_older", {}, "v2", "v3", "3.0", {}, {"\"3.0\"", "four numeric parts"}},
        {"date_not_a_date",
         {},
         "v2",
         "v3",
         "3.0.0.0",
         {"--date", "not a date"},
         {"\"not a date\"", "yyyy-MM-dd"}},
        {"date_impossible", {}, "v2", "v3", "3.0.0.0", {"--date", "2026-02-30"}, {"2026-02-30"}},
        {"path_longer_than_a_tree_lists",
         [longName](PublishPatchTest& t) {
             // Six 200-byte names joined with slashes, plus "Contents/Resources/" and "/x", come
             // to 19 + 1200 + 5 + 2 = 1226 bytes, past the 1024 a tree may list, while no single
             // name reaches 255.
             ASSERT_TRUE(WriteFile(t.path("v3/Brevindal.app/Contents/Resources/" +
                                          QStringList{longName, longName, longName, longName, longName, longName}.join("/") + "/x"),
                                   "x"));
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"longer than 1024 bytes", "nnnnnnnnnn"}},
        {"names_equal_but_for_case",
         [newApp](PublishPatchTest& t) { ASSERT_TRUE(WriteFile(newApp(t, "Contents/Resources/Same.TXT"), "x")); },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"equal but for case", "Contents/Resources/Same.TXT", "Contents/Resources/same.txt"}},
        {"special_file",
         [newApp](PublishPatchTest& t) {
             // Made with the mkfifo command; a later row makes one with the system call.
             ASSERT_EQ(QProcess::execute("mkfifo", {newApp(t, "Contents/Resources/pipe")}), 0);
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"Contents/Resources/pipe", "neither a file, a folder nor a link"}},
        {"absolute_link_target",
         [newApp](PublishPatchTest& t) { ASSERT_TRUE(QFile::link("/etc/hosts", newApp(t, "Contents/Resources/hosts"))); },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"absolute link target", "Contents/Resources/hosts"}},
        {"link_target_leaves_the_bundle",
         [newApp](PublishPatchTest& t) {
             // From Contents/Resources, three ".." steps climb past Contents and the bundle
             // folder, so the target lies in the folder that holds the bundle.
             ASSERT_TRUE(QFile::link("../../../outside", newApp(t, "Contents/Resources/out")));
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"leaves the bundle", "Contents/Resources/out"}},
        {"link_through_a_link_leaves_the_bundle",
         [newApp](PublishPatchTest& t) {
             // "up" points at Contents. Read as text, "up/../../x" stays inside the bundle, but
             // with "up" followed the path climbs out of it, so the check has to follow links.
             ASSERT_TRUE(QFile::link("..", newApp(t, "Contents/Resources/up")));
             ASSERT_TRUE(QFile::link("up/../../x", newApp(t, "Contents/Resources/via")));
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"leaves the bundle", "Contents/Resources/via"}},
        {"setuid",
         [newApp](PublishPatchTest& t) {
             // 04755 is 0755 with the setuid bit added.
             ASSERT_EQ(::chmod(QFile::encodeName(newApp(t, "Contents/MacOS/brevindal")).constData(), 04755), 0);
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"setuid or setgid", "Contents/MacOS/brevindal"}},
        {"world_writable",
         [newApp](PublishPatchTest& t) {
             // 0777 makes the Resources folder writable by everyone.
             ASSERT_EQ(::chmod(QFile::encodeName(newApp(t, "Contents/Resources")).constData(), 0777), 0);
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"world-writable", "Contents/Resources"}},
        {"old_is_not_the_newest_release", {}, "v1", "v3", "3.0.0.0", {}, {"is not the bundle of 2.0.0.0"}},
        {"old_differs_from_the_newest_tree",
         [](PublishPatchTest& t) { ASSERT_TRUE(WriteFile(t.path("v2/Brevindal.app/Contents/Resources/same.txt"), "edited")); },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"is not the bundle of 2.0.0.0", "Contents/Resources/same.txt"}},
        // A file the newest release does not have: every client's base check would refuse
        // the patch made from it.
        {"old_holds_a_file_the_newest_does_not",
         [](PublishPatchTest& t) { ASSERT_TRUE(WriteFile(t.path("v2/Brevindal.app/Contents/Resources/zz_extra.txt"), "extra")); },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"is not the bundle of 2.0.0.0", "Contents/Resources/zz_extra.txt", "not part of that release"}},
        {"unsigned_on_signed",
         [signedV2](PublishPatchTest& t) { signedV2(t, "release"); },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"2.0.0.0", "is signed", "--signing-key"}},
        {"another_key",
         [signedV2](PublishPatchTest& t) {
             signedV2(t, "release");
             // A second key, different from the one that signed 2.0.0.0.
             ASSERT_EQ(RunPublisher({"--generate-key", t.path("k/other")}).exitCode, 0);
         },
         "v2",
         "v3",
         "3.0.0.0",
         {"--signing-key", "@k/other"},
         {"differs from the one that signed the newest entry 2.0.0.0", "--change-signing-key"}},
        {"patch_name_with_percent",
         {},
         "v2",
         "v3",
         "3.0.0.0",
         {"--patch-name", "p%41.zip"},
         {"\"p%41.zip\""}},
        {"patch_name_not_zip", {}, "v2", "v3", "3.0.0.0", {"--patch-name", "p.tar"}, {"\"p.tar\"", ".zip"}},
        {"script_named_like_the_patch",
         [](PublishPatchTest& t) { ASSERT_TRUE(WriteFile(t.path("s/patch_3.0.0.0.zip"), "#!/bin/sh\n")); },
         "v2",
         "v3",
         "3.0.0.0",
         {"--config", "@s/patch_3.0.0.0.zip"},
         {"different names"}},
        {"hidden_script_name",
         [](PublishPatchTest& t) { ASSERT_TRUE(WriteFile(t.path("s/.post.sh"), "#!/bin/sh\n")); },
         "v2",
         "v3",
         "3.0.0.0",
         {"--config", "@s/.post.sh"},
         {"\".post.sh\"", "begins with"}},
        {"not_a_key",
         [](PublishPatchTest& t) { ASSERT_TRUE(WriteFile(t.path("k/bad"), "c2hvcnQ=\n")); },
         "v2",
         "v3",
         "3.0.0.0",
         {"--signing-key", "@k/bad"},
         {"k/bad", "not a signing key"}},
        {"key_halves_do_not_match",
         [](PublishPatchTest& t) {
             QByteArray pub, secret;
             ASSERT_TRUE(Vesk::UpdateSignature::GenerateKeyPair(pub, secret));
             secret[40] = char(secret[40] ^ 1);  // the stored public half
             // Written in base64 with a trailing newline, the same form as a generated key file,
             // so only the mismatch between the two halves can cause the refusal.
             ASSERT_TRUE(WriteFile(t.path("k/damaged"), secret.toBase64() + "\n"));
         },
         "v2",
         "v3",
         "3.0.0.0",
         {"--signing-key", "@k/damaged"},
         {"k/damaged", "does not belong to its seed"}},
        {"manifest_out_of_order",
         [](PublishPatchTest& t) {
             QByteArray m = ReadFile(t.path("server/update_info"));
             QJsonObject doc = QJsonDocument::fromJson(m).object();
             QJsonArray patches = doc.value("patches").toArray();
             QJsonObject older = patches.at(0).toObject();
             older.insert("version", "2.5.0.0");
             patches.append(older);  // listed below 2.0.0.0
             doc.insert("patches", patches);
             ASSERT_TRUE(WriteFile(t.path("server/update_info"), QJsonDocument(doc).toJson()));
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"2.5.0.0", "newest first"}},
        // Refused from what lstat says: opening a FIFO would block the publish for ever (the
        // publisher runs as a child with a time limit, so a broken rule fails this row instead).
        {"fifo_in_new_bundle",
         [](PublishPatchTest& t) {
             // A FIFO made by the system call, with mode 0600.
             ASSERT_EQ(
                 ::mkfifo(QFile::encodeName(t.path("v3/Brevindal.app/Contents/Resources/pipe")).constData(),
                          0600),
                 0);
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"Contents/Resources/pipe is neither a file, a folder nor a link"}},
        {"socket_in_new_bundle",
         [](PublishPatchTest& t) {
             // A socket file inside MacOS; the rule covers every kind of entry that is neither a
             // file, a folder nor a link.
             ASSERT_TRUE(MakeSocketFile(t.path("v3/Brevindal.app/Contents/MacOS/control.sock")));
         },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"Contents/MacOS/control.sock is neither a file, a folder nor a link"}},
        {"version_folder_left_over",
         [](PublishPatchTest& t) { ASSERT_TRUE(WriteFile(t.path("server/3.0.0.0/stray.zip"), "x")); },
         "v2",
         "v3",
         "3.0.0.0",
         {},
         {"server/3.0.0.0", "already exists"}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("server")).removeRecursively();
        QDir(path("v3")).removeRecursively();
        QDir(path("s")).removeRecursively();
        QDir(path("k")).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("v2"), path("v3")}), 0);
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("v2"), path("v2saved")}), 0);
        ASSERT_TRUE(WriteFile(path("v3/Brevindal.app/Contents/Resources/version"), "3.0.0.0"));
        ASSERT_TRUE(WriteFile(path("v3/Brevindal.app/Contents/Resources/new3.txt"), "three"));
        ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
        if (c.setup) c.setup(*this);
        // Taken after setup, so anything a row writes into the server folder belongs to the
        // baseline, and the comparison catches only what the refused publish wrote.
        const auto before = Bytes(path("server"));

        QStringList extra;
        // Expands '@' arguments as described at RefusalCase.
        for (const QString& arg : c.extra) extra << (arg.startsWith('@') ? path(arg.mid(1)) : arg);
        const RunResult run = Publish(c.from, c.to, c.version, extra);
        EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
        for (const char* text : c.named)
            EXPECT_TRUE(run.err.contains(QString::fromUtf8(text))) << text << "\n" << run.err.toStdString();
        EXPECT_EQ(Bytes(path("server")), before);
        // No staging folder may be left in the server folder after a refusal.
        EXPECT_TRUE(QDir(path("server")).entryList({".publish-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
        // Puts back the saved v2, undoing any edits a row made to it.
        ASSERT_EQ(QProcess::execute("rm", {"-rf", path("v2")}), 0);
        ASSERT_EQ(QProcess::execute("mv", {path("v2saved"), path("v2")}), 0);
    }
    // The change of key, said on purpose, is published.
    QDir(path("server")).removeRecursively();
    QDir(path("k")).removeRecursively();
    ASSERT_EQ(RunPublisher({"--generate-key", path("k/release")}).exitCode, 0);
    ASSERT_EQ(RunPublisher({"--generate-key", path("k/other")}).exitCode, 0);
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0", {"--signing-key", path("k/release")}).exitCode, 0);
    const RunResult changed =
        Publish("v2", "v3", "3.0.0.0", {"--signing-key", path("k/other"), "--change-signing-key"});
    EXPECT_EQ(changed.exitCode, 0) << changed.err.toStdString();
}

// ---- atomic publish ------------------------------------------------------------

namespace {

// Runs the publisher under a file size limit, so that it cannot finish writing the patch:
// killed by the limit's signal, or (with the signal ignored) failing the write.
RunResult PublishLimited(const QStringList& args, bool killed) {
    // Each argument is wrapped in single quotes for the shell, so none may itself hold a single
    // quote.
    QStringList quoted;
    for (const QString& a : args) quoted << "'" + a + "'";
    const QString program = QString::fromStdString(testsupport::env("BREVINDAL_BUILD_DIR")) +
                            "/tools/publish_patch/publish_patch";
    QProcess process;
    // ulimit -f 64 caps the size of any file written at 64 blocks. exec replaces the shell with
    // the publisher, so the limit applies to it and its status reaches QProcess directly. Without
    // the trap, SIGXFSZ kills it (CrashExit, -1). With "trap '' XFSZ" the signal is ignored and
    // the oversized write fails instead, status 1.
    process.start("/bin/sh", {"-c", QString("%1ulimit -f 64; exec '%2' %3")
                                        .arg(killed ? "" : "trap '' XFSZ; ", program, quoted.join(' '))});
    RunResult result;
    // On timeout the child is not killed here; the default result with -1 is returned.
    if (!process.waitForFinished(120000)) return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

}  // namespace

// A publish that cannot finish leaves the last good release byte for byte, whether it
// fails or is killed half-way through the patch; a first publish leaves nothing a client
// could fetch.
TEST_F(PublishPatchTest, FailedOrKilledPublishLeavesTheLastGoodRelease) {
    // A patch far larger than the limit (64 blocks of 512 bytes).
    ASSERT_TRUE(WriteFile(path("v3/Brevindal.app/Contents/Resources/big.bin"), Pattern(2 * 1024 * 1024, 7)));
    // Each row: whether a release already exists, and whether the limit kills the publisher or
    // makes its write fail, with the status expected.
    const struct {
        const char* name;
        bool first;   // no release yet
        bool killed;  // killed by the signal, or the write fails
        int exitCode;
    } cases[] = {{"later_publish_write_fails", false, false, 1},
                 {"later_publish_killed", false, true, -1},
                 {"first_publish_write_fails", true, false, 1},
                 {"first_publish_killed", true, true, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("server")).removeRecursively();
        if (!c.first) ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
        const auto before = Bytes(path("server"));
        // The old bundle is v1 when there is no release yet, so the base matches the manifest in
        // both kinds of row.
        const RunResult run =
            PublishLimited({"--old", path(c.first ? "v1/Brevindal.app" : "v2/Brevindal.app"), "--new",
                            path("v3/Brevindal.app"), "--version", "3.0.0.0", "--out", path("server")},
                           c.killed);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        // A failed write is reported with the name of the patch that could not be written; a
        // killed run may print nothing.
        if (!c.killed) EXPECT_TRUE(run.err.contains("patch_3.0.0.0.zip")) << run.err.toStdString();
        // Byte for byte the same server folder, staging folders excepted, and no version folder a
        // client could fetch.
        EXPECT_EQ(Bytes(path("server")), before);
        EXPECT_FALSE(QFileInfo::exists(path("server/3.0.0.0")));
        // After either, the next publish goes through.
        ASSERT_EQ(Publish(c.first ? "v1" : "v2", "v3", "3.0.0.0").exitCode, 0);
        EXPECT_TRUE(QFileInfo::exists(path("server/3.0.0.0/patch_3.0.0.0.zip")));
    }
}

// The version folder appears while the patch is written (another publish, a sync to the
// host): the last rename fails and so does the publish. The manifest does not list the version,
// and the folder that appeared is left as it was.
TEST_F(PublishPatchTest, LastRenameFailingLeavesTheManifestWithoutTheVersion) {
    const struct {
        const char* name;
        bool first;  // no release yet
    } cases[] = {{"later publish", false}, {"first publish", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("server")).removeRecursively();
        if (!c.first) ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
        const auto before = Bytes(path("server"));
        // The in-process options, equal to the command-line publish of v3 from the newest bundle.
        Vesk::PublishOptions options;
        options.oldBundle = path(c.first ? "v1/Brevindal.app" : "v2/Brevindal.app");
        options.newBundle = path("v3/Brevindal.app");
        options.version = "3.0.0.0";
        options.outDir = path("server");
        options.date = "2026-12-16";
        const QString intruder = path("server/3.0.0.0/other.zip");
        int calls = 0;
        // On the first progress call, while the patch is being written, the version folder is
        // created with a file in it, so the final rename onto that folder fails.
        options.progress = [&](qint64, qint64) {
            if (calls++ == 0) ASSERT_TRUE(WriteFile(intruder, "someone else's"));
        };
        Vesk::PublishResult result;
        EXPECT_FALSE(Vesk::PatchPublisher::Publish(options, result));
        // At least one progress call proves the folder appeared during the write, not before the
        // publish began.
        ASSERT_GT(calls, 0) << "the patch was written";
        // The failure is an I/O failure, not a refusal, and the error names the version.
        EXPECT_EQ(result.status, Vesk::PUBLISH_IO_FAILED);
        EXPECT_TRUE(result.error.contains("3.0.0.0")) << result.error.toStdString();
        auto after = Bytes(path("server"));
        // The folder that appeared keeps its file; with that file set aside, the server folder is
        // exactly as before, so the manifest has no entry for 3.0.0.0.
        EXPECT_EQ(after["3.0.0.0/other.zip"], "someone else's");
        after.erase("3.0.0.0/other.zip");
        EXPECT_EQ(after, before) << "the manifest lists the version";
        EXPECT_TRUE(QDir(path("server")).entryList({".publish-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    }
}

// ---- keys --------------------------------------------------------------------------

TEST_F(PublishPatchTest, GenerateKeyRefusesToReplaceOrFollowAnything) {
    // Each row plants something at the secret key's path or at its ".pub" path; `named` is the
    // suffix of the path the message must name.
    const struct {
        const char* name;
        std::function<void(const QString& key)> prepare;
        int exitCode;
        const char* named;  // relative to the key
    } cases[] = {
        {"dangling_link_at_the_secret_key",
         [this](const QString& key) { ASSERT_TRUE(QFile::link(path("elsewhere/stolen"), key)); }, 3, ""},
        {"link_to_an_existing_file",
         [this](const QString& key) {
             ASSERT_TRUE(WriteFile(path("elsewhere/target"), "keep"));
             ASSERT_TRUE(QFile::link(path("elsewhere/target"), key));
         },
         3, ""},
        {"existing_public_key",
         [](const QString& key) { ASSERT_TRUE(WriteFile(key + ".pub", "the key clients hold\n")); }, 3,
         ".pub"},
        {"existing_secret_key", [](const QString& key) { ASSERT_TRUE(WriteFile(key, "secret\n")); }, 3, ""},
        {"dangling_link_at_the_public_key",
         [this](const QString& key) { ASSERT_TRUE(QFile::link(path("elsewhere/pub"), key + ".pub")); }, 3,
         ".pub"},
    };
    // The key folder and an outside folder are rebuilt for every row; links point into the outside
    // folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("keys")).removeRecursively();
        QDir(path("elsewhere")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(path("keys")));
        ASSERT_TRUE(QDir().mkpath(path("elsewhere")));
        const QString key = path("keys/release");
        c.prepare(key);
        const auto keysBefore = Bytes(path("keys"));
        const auto elsewhereBefore = Bytes(path("elsewhere"));
        const RunResult run = RunPublisher({"--generate-key", key});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        // The message names the key path itself, or the ".pub" path when that is the one in the
        // way.
        EXPECT_TRUE(run.err.contains(key + c.named)) << run.err.toStdString();
        EXPECT_EQ(Bytes(path("keys")), keysBefore);
        // Equal outside contents show that no file was created or changed through a link.
        EXPECT_EQ(Bytes(path("elsewhere")), elsewhereBefore) << "nothing written through a link";
        // A refused generation prints no public key.
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST_F(PublishPatchTest, PrintPublicKeyAndEverySignatureVerifiesUnderIt) {
    const RunResult generated = RunPublisher({"--generate-key", path("keys/release")});
    ASSERT_EQ(generated.exitCode, 0) << generated.err.toStdString();
    // Reads the public half from the secret key file and prints it; it must match what generation
    // printed and the ".pub" file.
    const RunResult printed = RunPublisher({"--print-public-key", path("keys/release")});
    ASSERT_EQ(printed.exitCode, 0) << printed.err.toStdString();
    EXPECT_EQ(printed.out.trimmed(), generated.out.trimmed());
    EXPECT_EQ(printed.out.trimmed(), QString::fromLatin1(ReadFile(path("keys/release.pub"))).trimmed());

    // The key goes alone, and a damaged key prints nothing.
    EXPECT_EQ(RunPublisher({"--print-public-key", path("keys/release"), "--json"}).exitCode, 2);
    EXPECT_EQ(RunPublisher({"--generate-key", path("keys/other"), "--out", path("server")}).exitCode, 2);
    EXPECT_FALSE(QFileInfo::exists(path("keys/other")));
    // One bit of the decoded secret key is flipped and the key is stored again in base64.
    QByteArray secret = QByteArray::fromBase64(ReadFile(path("keys/release")).trimmed());
    secret[63] = char(secret[63] ^ 0x80);
    ASSERT_TRUE(WriteFile(path("keys/damaged"), secret.toBase64()));
    const RunResult damaged = RunPublisher({"--print-public-key", path("keys/damaged")});
    // The damaged key is refused with status 3, nothing on stdout and its path named on stderr; a
    // missing key file is status 1.
    EXPECT_EQ(damaged.exitCode, 3);
    EXPECT_TRUE(damaged.out.isEmpty());
    EXPECT_TRUE(damaged.err.contains(path("keys/damaged"))) << damaged.err.toStdString();
    EXPECT_EQ(RunPublisher({"--print-public-key", path("keys/missing")}).exitCode, 1);
}

// What a signature covers: the file with its role, its entry's version and its name.
TEST_F(PublishPatchTest, SignatureCoversRoleVersionNameSizeAndDigest) {
    ASSERT_EQ(RunPublisher({"--generate-key", path("keys/release")}).exitCode, 0);
    const QString publicKey = QString::fromLatin1(ReadFile(path("keys/release.pub"))).trimmed();
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0", {"--signing-key", path("keys/release")}).exitCode, 0);
    const Vesk::UpdateEntry entry = Manifest().patches.value(0);
    const QString patch = path("server/2.0.0.0/patch_2.0.0.0.zip");
    Vesk::UpdateSignature::FileDigests d;
    ASSERT_TRUE(Vesk::UpdateSignature::DigestFile(patch, d));
    // DigestFile's MD5 equals the manifest's, so the statements below are built from the same file
    // the entry describes.
    EXPECT_EQ(d.md5Hex, entry.diffPatchMd5);
    // Only the statement as published verifies; changing any one of role, version, name, size or
    // digest makes the signature fail.
    const struct {
        const char* name;
        QByteArray statement;
        bool verifies;
    } cases[] = {
        {"as_published",
         Vesk::UpdateSignature::Statement("patch", "2.0.0.0", "patch_2.0.0.0.zip", d.size, d.sha256), true},
        {"other_version",
         Vesk::UpdateSignature::Statement("patch", "3.0.0.0", "patch_2.0.0.0.zip", d.size, d.sha256), false},
        {"other_role",
         Vesk::UpdateSignature::Statement("script", "2.0.0.0", "patch_2.0.0.0.zip", d.size, d.sha256), false},
        {"other_name",
         Vesk::UpdateSignature::Statement("patch", "2.0.0.0", "patch_2.0.0.0.sh", d.size, d.sha256), false},
        {"other_size",
         Vesk::UpdateSignature::Statement("patch", "2.0.0.0", "patch_2.0.0.0.zip", d.size + 1, d.sha256),
         false},
        {"other_digest",
         Vesk::UpdateSignature::Statement("patch", "2.0.0.0", "patch_2.0.0.0.zip", d.size,
                                          QByteArray(32, '\0')),
         false},
        {"the_file_alone", ReadFile(patch), false},
    };
    for (const auto& c : cases) {
        QString why;
        EXPECT_EQ(Vesk::UpdateSignature::Verify(c.statement, publicKey, entry.diffPatchSig, why), c.verifies)
            << c.name << ": " << why.toStdString();
    }
    // Fields cannot run into each other.
    EXPECT_NE(Vesk::UpdateSignature::Statement("patch", "2.0.0.0\nfile=1:x", "y", 1, d.sha256),
              Vesk::UpdateSignature::Statement("patch", "2.0.0.0", "x\nfile=1:y", 1, d.sha256));
}

// ---- command line ------------------------------------------------------------------

TEST_F(PublishPatchTest, CommandLineHelpUsageErrorsAndMissingFiles) {
    // Each row: the arguments, with '@' replaced by a path under the temporary folder, the status,
    // and texts stdout and stderr must hold.
    const struct {
        const char* name;
        QStringList args;
        int exitCode;
        std::vector<const char*> out;
        std::vector<const char*> err;
    } cases[] = {
        {"help", {"--help"}, 0, {"Usage:", "--verify", "Exit status"}, {}},
        {"short_help", {"-h"}, 0, {"Usage:", "--generate-key"}, {}},
        {"help_wins_over_everything",
         {"--old", "@v1", "--help", "--generate-key", "@keys/k"},
         0,
         {"Usage:"},
         {}},
        {"unknown_option", {"--bogus"}, 2, {}, {"publish_patch: Unknown option 'bogus'.\n", "Usage:"}},
        {"missing_value", {"--old"}, 2, {}, {"publish_patch: Missing value after '--old'.\n", "Usage:"}},
        {"missing_required",
         {"--old", "@v1", "--new", "@v2", "--out", "@server"},
         2,
         {},
         {"--version is required", "Usage:"}},
        {"stray_argument", {"extra"}, 2, {}, {"unexpected argument: extra", "Usage:"}},
        {"missing_old_bundle",
         {"--old", "@nowhere", "--new", "@v2/Brevindal.app", "--version", "2.0.0.0", "--out", "@server"},
         1,
         {},
         {"nowhere", "No such file or directory"}},
        {"missing_script",
         {"--old", "@v1/Brevindal.app", "--new", "@v2/Brevindal.app", "--version", "2.0.0.0", "--out",
          "@server", "--config", "@nothing.sh"},
         1,
         {},
         {"nothing.sh", "No such file or directory"}},
        {"missing_key",
         {"--old", "@v1/Brevindal.app", "--new", "@v2/Brevindal.app", "--version", "2.0.0.0", "--out",
          "@server", "--signing-key", "@nokey"},
         1,
         {},
         {"nokey", "No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args;
        for (const QString& a : c.args) args << (a.startsWith('@') ? path(a.mid(1)) : a);
        const RunResult run = RunPublisher(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        for (const char* text : c.out)
            EXPECT_TRUE(run.out.contains(text)) << text << "\n" << run.out.toStdString();
        for (const char* text : c.err)
            EXPECT_TRUE(run.err.contains(text)) << text << "\n" << run.err.toStdString();
        // Every usage error, status 2, starts its stderr with the program name.
        if (c.exitCode == 2) EXPECT_TRUE(run.err.startsWith("publish_patch: ")) << run.err.toStdString();
        // No row, failing or not, creates the server or key folder.
        EXPECT_FALSE(QFileInfo::exists(path("server"))) << "no side effects";
        EXPECT_FALSE(QFileInfo::exists(path("keys")));
    }
}

// ---- dry run and JSON --------------------------------------------------------------

TEST_F(PublishPatchTest, DryRunWritesNothingAndJsonDescribesThePublish) {
    // With --dry-run, one line per entry: the kind, its size and its path. "removed 13" is the 13
    // bytes of "dropped in v2", and the server folder is never created.
    const RunResult dry = Publish("v1", "v2", "2.0.0.0", {"--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path("server")));
    EXPECT_TRUE(dry.out.contains("added   11  Contents/Resources/" + QString::fromUtf8("课程.txt")))
        << dry.out.toStdString();
    EXPECT_TRUE(dry.out.contains("changed 300000  Contents/Frameworks/Core/lib.dylib"))
        << dry.out.toStdString();
    EXPECT_TRUE(dry.out.contains("removed 13  Contents/Resources/old_only.txt")) << dry.out.toStdString();

    const RunResult dryJson = Publish("v1", "v2", "2.0.0.0", {"--dry-run", "--json"});
    ASSERT_EQ(dryJson.exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(path("server")));
    const QJsonObject planned = QJsonDocument::fromJson(dryJson.out.toUtf8()).object();
    EXPECT_TRUE(planned.value("ok").toBool());
    EXPECT_TRUE(planned.value("dryRun").toBool());
    // The dry run's JSON lists three changed files, the same set as the printed lines.
    EXPECT_EQ(planned.value("changed").toArray().size(), 3);  // client, version, library

    const RunResult done = Publish("v1", "v2", "2.0.0.0", {"--json"});
    ASSERT_EQ(done.exitCode, 0) << done.err.toStdString();
    const QJsonObject result = QJsonDocument::fromJson(done.out.toUtf8()).object();
    EXPECT_TRUE(result.value("ok").toBool());
    const QJsonObject patch = result.value("patch").toObject();
    EXPECT_EQ(patch.value("md5").toString(), Manifest().patches.value(0).diffPatchMd5);
    EXPECT_EQ(qint64(patch.value("size").toDouble()),
              QFileInfo(path("server/2.0.0.0/patch_2.0.0.0.zip")).size());
    EXPECT_EQ(result.value("removed").toArray().at(0).toObject().value("path").toString(),
              "Contents/Resources/old_only.txt");

    const RunResult refused = Publish("v1", "v2", "2.0.0.0", {"--json"});
    EXPECT_EQ(refused.exitCode, 3);
    const QJsonObject refusal = QJsonDocument::fromJson(refused.out.toUtf8()).object();
    EXPECT_FALSE(refusal.value("ok").toBool());
    EXPECT_EQ(refusal.value("status").toInt(), 3);
    EXPECT_TRUE(refusal.value("error").toString().contains("not newer"));
}

// ---- --verify ----------------------------------------------------------------------

struct VerifyCase {
    // `damage` changes the server folder or the bundles after two signed publishes; an empty
    // `problems` list means --verify must pass.
    const char* name;
    std::function<void(PublishPatchTest&)> damage;
    std::vector<const char*> problems;  // empty: verified
};

// Sets 0755 on both executables of all three bundles, so the modes a replay produces can match the
// bundle compared against.
TEST_F(PublishPatchTest, VerifyCatchesEveryDamageBeforeUpload) {
    // Executables as the updater leaves them, so that the replay can match modes.
    for (const char* v : {"v1", "v2", "v3"})
        for (const char* f : {"brevindal", "brevindal_updater"})
            ASSERT_TRUE(QFile::setPermissions(path(QString("%1/Brevindal.app/Contents/MacOS/%2").arg(v, f)),
                                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                  QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther));
    auto editManifest = [](PublishPatchTest& t, const std::function<void(QJsonArray&)>& edit) {
        QJsonObject doc = QJsonDocument::fromJson(ReadFile(t.path("server/update_info"))).object();
        QJsonArray patches = doc.value("patches").toArray();
        edit(patches);
        doc.insert("patches", patches);
        ASSERT_TRUE(WriteFile(t.path("server/update_info"), QJsonDocument(doc).toJson()));
    };
    const VerifyCase cases[] = {
        {"as_published", {}, {}},
        {"patch_tampered_digest_recomputed",
         [](PublishPatchTest& t) {
             // Flips one bit in the middle of the patch and stores a matching MD5, so only the
             // signature can catch the change.
             const QString p = t.path("server/3.0.0.0/patch_3.0.0.0.zip");
             QByteArray data = ReadFile(p);
             data[data.size() / 2] = char(data[data.size() / 2] ^ 1);
             ASSERT_TRUE(WriteFile(p, data));
             QJsonObject doc = QJsonDocument::fromJson(ReadFile(t.path("server/update_info"))).object();
             QJsonArray patches = doc.value("patches").toArray();
             QJsonObject e = patches.at(0).toObject();
             e.insert("diffPatchMd5",
                      QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
             patches.replace(0, e);
             doc.insert("patches", patches);
             ASSERT_TRUE(WriteFile(t.path("server/update_info"), QJsonDocument(doc).toJson()));
         },
         {"signature of", "patch_3.0.0.0.zip"}},
        {"patch_missing",
         [](PublishPatchTest& t) { ASSERT_TRUE(QFile::remove(t.path("server/2.0.0.0/patch_2.0.0.0.zip"))); },
         {"cannot read", "patch_2.0.0.0.zip", "No such file"}},
        {"size_wrong",
         [editManifest](PublishPatchTest& t) {
             editManifest(t, [](QJsonArray& p) {
                 QJsonObject e = p.at(1).toObject();
                 e.insert("diffPatchSize", e.value("diffPatchSize").toDouble() + 1);
                 p.replace(1, e);
             });
         },
         {"entry 2.0.0.0", "the manifest says"}},
        {"older_patch_replayed_under_newer_entry",
         [editManifest](PublishPatchTest& t) {
             // The older patch is copied under the newer name with its MD5, signature and size, so
             // everything matches except the version the signature was made for.
             editManifest(t, [](QJsonArray& p) {
                 QJsonObject newer = p.at(0).toObject();
                 const QJsonObject older = p.at(1).toObject();
                 for (const char* key : {"diffPatchMd5", "diffPatchSig", "diffPatchSize"})
                     newer.insert(key, older.value(key));
                 p.replace(0, newer);
             });
             ASSERT_TRUE(QFile::remove(t.path("server/3.0.0.0/patch_3.0.0.0.zip")));
             ASSERT_TRUE(QFile::copy(t.path("server/2.0.0.0/patch_2.0.0.0.zip"),
                                     t.path("server/3.0.0.0/patch_3.0.0.0.zip")));
         },
         {"entry 3.0.0.0: signature of"}},
        // Signed or not, a delta that does not rebuild the bundle at its base is found by the replay.
        {"delta_damaged_digest_recomputed",
         [editManifest](PublishPatchTest& t) {
             // A damaged delta with a recomputed MD5 fails twice: on its signature, and when the
             // replay cannot rebuild the bundle from it.
             const QString p = t.path("server/3.0.0.0/delta_3.0.0.0.bdelta");
             QByteArray data = ReadFile(p);
             data[12] = char(data[12] ^ 0x55);
             ASSERT_TRUE(WriteFile(p, data));
             const QString md5 =
                 QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
             editManifest(t, [md5](QJsonArray& patches) {
                 QJsonObject e = patches.at(0).toObject();
                 e.insert("deltaPatchMd5", md5);
                 patches.replace(0, e);
             });
         },
         {"entry 3.0.0.0: signature of", "delta_3.0.0.0.bdelta does not rebuild on a bundle at its base"}},
        {"delta_of_another_release",
         [editManifest](PublishPatchTest& t) {
             const QString p = t.path("server/3.0.0.0/delta_3.0.0.0.bdelta");
             ASSERT_TRUE(QFile::remove(p));
             ASSERT_TRUE(QFile::copy(t.path("server/2.0.0.0/delta_2.0.0.0.bdelta"), p));
             editManifest(t, [](QJsonArray& patches) {
                 QJsonObject e = patches.at(0).toObject();
                 const QJsonObject older = patches.at(1).toObject();
                 for (const char* key : {"deltaPatchMd5", "deltaPatchSize"}) e.insert(key, older.value(key));
                 patches.replace(0, e);
             });
         },
         {"takes 1.0.0.0 to 2.0.0.0, the manifest says 2.0.0.0 to 3.0.0.0",
          "delta_3.0.0.0.bdelta does not rebuild on a bundle at its base"}},
        {"middle_entry_missing",
         [editManifest](PublishPatchTest& t) {
             ASSERT_EQ(QProcess::execute("cp", {"-a", t.path("v3"), t.path("v4")}), 0);
             ASSERT_TRUE(WriteFile(t.path("v4/Brevindal.app/Contents/Resources/version"), "4.0.0.0"));
             ASSERT_EQ(t.Publish("v3", "v4", "4.0.0.0", {"--signing-key", t.path("keys/release")}).exitCode, 0);
             QDir(t.path("v4")).removeRecursively();
             editManifest(t, [](QJsonArray& p) { p.removeAt(1); });  // 3.0.0.0 withdrawn
         },
         {"entry 4.0.0.0: its patch is made from 3.0.0.0, but the next older entry is 2.0.0.0"}},
        {"tree_tampered_digest_recomputed",
         [editManifest](PublishPatchTest& t) {
             // One mode in the tree file is widened and the MD5 recomputed, so only the signature
             // catches it.
             const QString p = t.path("server/3.0.0.0/tree_3.0.0.0.json");
             QByteArray data = ReadFile(p);
             data.replace("\"0644\"", "\"0666\"");
             ASSERT_TRUE(WriteFile(p, data));
             const QString md5 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
             editManifest(t, [md5](QJsonArray& patches) {
                 QJsonObject e = patches.at(0).toObject();
                 e.insert("bundleTreeMd5", md5);
                 patches.replace(0, e);
             });
         },
         {"entry 3.0.0.0: signature of", "tree_3.0.0.0.json"}},
        {"publish_left_over",
         [](PublishPatchTest& t) { ASSERT_TRUE(QDir().mkpath(t.path("server/.publish-4.0.0.0-abcdef"))); },
         {".publish-4.0.0.0-abcdef", "did not finish"}},
        {"mis_ordered_manifest",
         [editManifest](PublishPatchTest& t) {
             // Swaps the two entries so the list is oldest first on disk.
             editManifest(t, [](QJsonArray& p) {
                 const QJsonValue first = p.at(0);
                 p.replace(0, p.at(1));
                 p.replace(1, first);
             });
         },
         {"not strictly newest first"}},
        // Added by 2.0.0.0, dropped by 3.0.0.0: no patch deletes it, so a client on 1.0.0.0 keeps
        // a file that neither its bundle nor the new one has.
        {"file_added_then_dropped",
         [editManifest](PublishPatchTest& t) {
             ASSERT_TRUE(
                 QFile::remove(t.path(QString::fromUtf8("v3/Brevindal.app/Contents/Resources/课程.txt"))));
             ASSERT_TRUE(QDir(t.path("server/3.0.0.0")).removeRecursively());
             editManifest(t, [](QJsonArray& p) { p.removeFirst(); });
             ASSERT_EQ(t.Publish("v2", "v3", "3.0.0.0", {"--signing-key", t.path("keys/release")}).exitCode,
                       0);
             // Listed as a release of before the signed tree: its patch removes nothing.
             editManifest(t, [](QJsonArray& p) {
                 QJsonObject last = p.last().toObject();
                 for (const char* key : {"bundleTree", "bundleTreeSize", "bundleTreeMd5", "bundleTreeSig", "patchBase"})
                     last.remove(QLatin1String(key));
                 p.replace(p.size() - 1, last);
             });
         },
         {"after the chain Contents/Resources/课程.txt exists, the new bundle has no such entry"}},
        {"patch_does_not_reproduce_the_new_bundle",
         [](PublishPatchTest& t) {
             // After the publish, v3 changes its content and its version file's mode, so the chain
             // replayed from v1 no longer matches the bundle passed as --new.
             ASSERT_TRUE(WriteFile(t.path("v3/Brevindal.app/Contents/Resources/same.txt"),
                                   "changed after publishing"));
             ASSERT_TRUE(QFile::setPermissions(
                 t.path("v3/Brevindal.app/Contents/Resources/version"),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
         },
         {"Contents/Resources/same.txt has other content", "Contents/Resources/version has mode 0644"}},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("server")).removeRecursively();
        QDir(path("keys")).removeRecursively();
        QDir(path("v3c")).removeRecursively();
        ASSERT_EQ(RunPublisher({"--generate-key", path("keys/release")}).exitCode, 0);
        ASSERT_EQ(Publish("v1", "v2", "2.0.0.0", {"--signing-key", path("keys/release")}).exitCode, 0);
        ASSERT_EQ(Publish("v2", "v3", "3.0.0.0", {"--signing-key", path("keys/release")}).exitCode, 0);
        // The damage may change the new bundle; keep the original for the next case.
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("v3"), path("v3c")}), 0);
        if (c.damage) c.damage(*this);
        // Verify gets the server folder, the clients' key and both ends of the chain, replays
        // every entry from v1, and compares the result with v3.
        const RunResult run =
            RunPublisher({"--verify", "--out", path("server"), "--public-key", path("keys/release.pub"),
                          "--old", path("v1/Brevindal.app"), "--new", path("v3/Brevindal.app")});
        ASSERT_EQ(QProcess::execute("rm", {"-rf", path("v3")}), 0);
        ASSERT_EQ(QProcess::execute("mv", {path("v3c"), path("v3")}), 0);
        // Status 4 whenever any problem is found, 0 when none is.
        EXPECT_EQ(run.exitCode, c.problems.empty() ? 0 : 4) << run.err.toStdString();
        for (const char* text : c.problems)
            EXPECT_TRUE(run.err.contains(text)) << text << "\n" << run.err.toStdString();
        if (c.problems.empty()) {
            EXPECT_TRUE(run.out.contains(
                "verified: 2 entries, 6 files, chain replayed through 2.0.0.0, 3.0.0.0, delta "
                "patches of 2.0.0.0, 3.0.0.0 replayed"))
                << run.out.toStdString();
            // The tree removes old_only.txt during the replay, so verify leaves no note about it.
            EXPECT_FALSE(run.err.contains("old_only.txt")) << "removed by the tree, no note left\n"
                                                           << run.err.toStdString();
        }
    }
}

// A long publish shows its progress to a person at a terminal, and only there: a script
// reading stderr through a pipe gets no progress lines.
TEST_F(PublishPatchTest, ProgressOnATerminalOnly) {
    // script(1) runs the publisher on a pseudo-terminal, so it sees a terminal on its output.
    if (QStandardPaths::findExecutable("script").isEmpty()) GTEST_SKIP() << "no script(1) to make a terminal";
    // A 3 MiB file of pattern bytes so the patch takes long enough to show progress lines.
    ASSERT_TRUE(WriteFile(path("v2/Brevindal.app/Contents/Resources/big.bin"), Pattern(3 * 1024 * 1024, 9)));
    const QString program = QString::fromStdString(testsupport::env("BREVINDAL_BUILD_DIR")) +
                            "/tools/publish_patch/publish_patch";
    const QStringList args{"--old",     path("v1/Brevindal.app"),
                           "--new",     path("v2/Brevindal.app"),
                           "--version", "2.0.0.0",
                           "--out",     path("server")};
    QStringList quoted;
    // The program and each argument are single-quoted for the shell that script(1) starts.
    for (const QString& a : QStringList{program} + args) quoted << "'" + a + "'";

    QProcess terminal;
    // -q leaves out script's own messages, -e passes on the child's status, -c gives the command
    // line, and /dev/null discards the typescript file.
    terminal.start("script", {"-qec", quoted.join(' '), "/dev/null"});
    ASSERT_TRUE(terminal.waitForFinished(120000));
    EXPECT_EQ(terminal.exitCode(), 0);
    // The terminal's whole output, stdout and stderr together, reaches script's stdout.
    const QString shown = QString::fromUtf8(terminal.readAllStandardOutput());
    EXPECT_TRUE(shown.contains("writing the patch: ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("(100 %)")) << shown.toStdString();
    // The delta step says which file it is at and what it kept of each changed one.
    EXPECT_TRUE(shown.contains("delta patch: ") && shown.contains("Contents/Frameworks/Core/lib.dylib: "))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(" kept as ")) << shown.toStdString();

    QDir(path("server")).removeRecursively();
    // The same publish through pipes prints no progress lines at all.
    const RunResult piped = RunPublisher(args);
    EXPECT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    EXPECT_FALSE(piped.err.contains("writing the patch")) << piped.err.toStdString();
    EXPECT_FALSE(piped.err.contains(" kept as ")) << piped.err.toStdString();
    EXPECT_FALSE(piped.out.contains("writing the patch"));
}

// --verify --json: the same findings for a script.
TEST_F(PublishPatchTest, VerifyJsonListsProblems) {
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0").exitCode, 0);
    ASSERT_TRUE(QFile::remove(path("server/2.0.0.0/patch_2.0.0.0.zip")));
    // No --public-key is needed: this manifest is unsigned.
    const RunResult run = RunPublisher({"--verify", "--json", "--out", path("server")});
    EXPECT_EQ(run.exitCode, 4);
    const QJsonObject result = QJsonDocument::fromJson(run.out.toUtf8()).object();
    // The default true makes a missing "ok" field fail the check.
    EXPECT_FALSE(result.value("ok").toBool(true));
    EXPECT_EQ(result.value("entries").toInt(), 1);
    // Exactly one problem: the missing patch, named in the text.
    ASSERT_EQ(result.value("problems").toArray().size(), 1) << run.out.toStdString();
    EXPECT_TRUE(result.value("problems").toArray().at(0).toString().contains("patch_2.0.0.0.zip"));
}

// A signed chain is called verified only with the clients' key: without it the signatures
// were not checked, and that is a problem, not a note.
TEST_F(PublishPatchTest, SignedChainIsVerifiedOnlyWithThePublicKey) {
    ASSERT_EQ(RunPublisher({"--generate-key", path("keys/release")}).exitCode, 0);
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0", {"--signing-key", path("keys/release")}).exitCode, 0);
    // A signed manifest checked without the key is a problem, with status 4, not a pass with a
    // note.
    const RunResult without = RunPublisher({"--verify", "--out", path("server")});
    EXPECT_EQ(without.exitCode, 4);
    EXPECT_TRUE(without.err.contains("problem: the manifest is signed but no --public-key was given"))
        << without.err.toStdString();
    const RunResult with =
        RunPublisher({"--verify", "--out", path("server"), "--public-key", path("keys/release.pub")});
    EXPECT_EQ(with.exitCode, 0) << with.err.toStdString();
}

// An installer-only release: no old bundle, no patch; the installer and the tree, signed.
TEST_F(PublishPatchTest, InstallerOnlyReleaseIsPublishedSignedWithoutAPatch) {
    ASSERT_EQ(RunPublisher({"--generate-key", path("keys/release")}).exitCode, 0);
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0", {"--signing-key", path("keys/release")}).exitCode, 0);
    ASSERT_TRUE(AddFramework(path("v3/Brevindal.app"), "core 3"));
    // An installer-only release: no --old, --total-update, an installer and a signing key.
    const RunResult run = RunPublisher({"--new", path("v3/Brevindal.app"), "--version", "3.0.0.0", "--out",
                                        path("server"), "--total-update", "--installer", path("Brevindal-3.0.pkg"),
                                        "--signing-key", path("keys/release")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The second entry once read oldest first is 3.0.0.0.
    const Vesk::UpdateEntry entry = Manifest().patches.value(1);
    EXPECT_TRUE(entry.totalUpdate);
    // No patch and no delta, but the installer and the tree are both signed.
    EXPECT_EQ(entry.diffPatchSize, 0u);
    EXPECT_TRUE(entry.deltaPatch.isEmpty());
    EXPECT_FALSE(entry.installerSig.isEmpty());
    EXPECT_FALSE(entry.bundleTreeSig.isEmpty());
    // Verify accepts a chain that ends in a release without a patch.
    EXPECT_EQ(RunPublisher({"--verify", "--out", path("server"), "--public-key", path("keys/release.pub")}).exitCode,
              0);
}

// The script's published size bounds the updater's download of it: --verify holds the file to it.
TEST_F(PublishPatchTest, VerifyFindsAScriptOfAnotherSizeThanPublished) {
    // A first release with a script, which verify accepts before the edit.
    ASSERT_EQ(Publish("v1", "v2", "2.0.0.0", {"--config", path("post.sh")}).exitCode, 0);
    EXPECT_EQ(RunPublisher({"--verify", "--json", "--out", path("server")}).exitCode, 0);
    QJsonObject doc = QJsonDocument::fromJson(ReadFile(path("server/update_info"))).object();
    QJsonArray patches = doc.value("patches").toArray();
    QJsonObject entry = patches.at(0).toObject();
    // The manifest's configSize is raised by one byte, so the file on the server no longer has the
    // published size.
    entry.insert("configSize", entry.value("configSize").toDouble() + 1);
    patches.replace(0, entry);
    doc.insert("patches", patches);
    ASSERT_TRUE(WriteFile(path("server/update_info"), QJsonDocument(doc).toJson()));
    const RunResult run = RunPublisher({"--verify", "--json", "--out", path("server")});
    // Verify finds exactly one problem, naming the script and what the manifest says.
    EXPECT_EQ(run.exitCode, 4);
    const QJsonArray problems =
        QJsonDocument::fromJson(run.out.toUtf8()).object().value("problems").toArray();
    ASSERT_EQ(problems.size(), 1) << run.out.toStdString();
    EXPECT_TRUE(problems.at(0).toString().contains("post.sh")) << run.out.toStdString();
    EXPECT_TRUE(problems.at(0).toString().contains("the manifest says")) << run.out.toStdString();
}
