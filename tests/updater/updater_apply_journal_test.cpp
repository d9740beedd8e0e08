// The apply journal: the version file is written only once the rest of the bundle is the
// release, and the recovery of an interrupted apply acts only inside the bundle: whatever its
// journal names, nothing is removed or renamed through a link in the bundle.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <unistd.h>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "Platform.h"
#include "TreeHelpers.h"

namespace {

QByteArray Header(const QString& bundle) {
    return "brevindal-apply-journal 3\nbundle " + QUrl::toPercentEncoding(bundle, "/") +
           "\nidentity 1:2\npatch /nowhere/patch\n";
}

// Sees every file whose data the apply writes (each one is synced before its rename).
class WrittenFiles : public Vesk::Platform {
public:
    bool SyncFile(int fd, const QString& path) override {
        files << path;
        return Vesk::Platform::SyncFile(fd, path);
    }
    QStringList files;
};

}  // namespace

// A bundle that differs from the release after the copy (here a file the patch leaves) is
// undone before its version file is ever written: a kill at no moment leaves it claiming the
// new version, and the version file is the release's only once everything else is.
TEST(ApplyJournalTree, VersionFileIsWrittenOnlyAfterTheComparisonHolds) {
    QTemporaryDir tmp;
    const QString bundle = tmp.path() + "/Brevindal.app";
    const QString release = tmp.path() + "/release/Brevindal.app";
    ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/version", "1.0.0.0"));
    ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/a.txt", "a 1"));
    ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/same.txt", "same"));
    ASSERT_TRUE(treetest::WriteFile(release + "/Contents/Resources/version", "2.0.0.0"));
    ASSERT_TRUE(treetest::WriteFile(release + "/Contents/Resources/a.txt", "a 2"));
    ASSERT_TRUE(treetest::WriteFile(release + "/Contents/Resources/same.txt", "same"));
    for (const char* rel : {"Contents/Resources/version", "Contents/Resources/a.txt"})
        ASSERT_TRUE(treetest::WriteFile(tmp.path() + "/patch/" + rel, treetest::ReadFile(release + "/" + rel)));
    Vesk::BundleTree tree;
    QString why;
    ASSERT_TRUE(Vesk::BundleTree::Scan(release, tree.nodes, why)) << why.toStdString();
    tree.version = "2.0.0.0";
    const QString journal = Vesk::ApplyJournal::PathFor(bundle);

    WrittenFiles written;
    Vesk::Platform::SetInstance(&written);
    struct Restore {
        ~Restore() { Vesk::Platform::SetInstance(nullptr); }
    } restore;
    ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/same.txt", "edited"));
    const auto before = treetest::Snapshot(bundle);
    Vesk::ApplyFailure failure;
    EXPECT_FALSE(Vesk::ApplyJournal::Apply(tmp.path() + "/patch", bundle, journal, tree, &failure));
    EXPECT_EQ(failure.path, "Contents/Resources/same.txt");
    EXPECT_EQ(treetest::Snapshot(bundle), before);
    ASSERT_EQ(written.files.size(), 1) << written.files.join(' ').toStdString();
    EXPECT_TRUE(written.files.first().contains("/a.txt.new")) << written.files.first().toStdString();

    // The same apply on the intact bundle writes the version file, last.
    written.files.clear();
    ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/same.txt", "same"));
    // An apply moves the unpacked files it places: the patch is unpacked afresh.
    for (const char* rel : {"Contents/Resources/version", "Contents/Resources/a.txt"})
        ASSERT_TRUE(treetest::WriteFile(tmp.path() + "/patch/" + rel, treetest::ReadFile(release + "/" + rel)));
    EXPECT_TRUE(Vesk::ApplyJournal::Apply(tmp.path() + "/patch", bundle, journal, tree, &failure))
        << failure.path.toStdString() << " " << failure.why.toStdString();
    ASSERT_EQ(written.files.size(), 2) << written.files.join(' ').toStdString();
    EXPECT_TRUE(written.files.last().contains("/version.new")) << written.files.last().toStdString();
    EXPECT_EQ(treetest::ReadFile(bundle + "/Contents/Resources/version"), "2.0.0.0");
}

// Paths that sort after Contents/Resources/version (a localisation folder, a file removed):
// wherever an apply stops, the bundle claims the new version only once every other change
// of the release is in place, and the last state before it does holds all of them.
TEST(ApplyJournalTree, VersionFileIsTheLastChangeEvenWhenPathsSortAfterIt) {
    QTemporaryDir tmp;
    const QString release = tmp.path() + "/release/Brevindal.app";
    const QString patch = tmp.path() + "/patch";
    const QString version = "Contents/Resources/version";
    const QString zh = "Contents/Resources/zh.lproj/Localizable.strings";
    const QString added = "Contents/Resources/zh.lproj/Added.strings";
    const QString removed = "Contents/Resources/zz_removed.txt";
    const auto makeBundle = [&](const QString& bundle) {
        return treetest::WriteFile(bundle + "/" + version, "1.0.0.0") &&
               treetest::WriteFile(bundle + "/Contents/Resources/a.txt", "a 1") &&
               treetest::WriteFile(bundle + "/" + zh, "zh 1") && treetest::WriteFile(bundle + "/" + removed, "gone");
    };
    ASSERT_TRUE(treetest::WriteFile(release + "/" + version, "2.0.0.0"));
    ASSERT_TRUE(treetest::WriteFile(release + "/Contents/Resources/a.txt", "a 1"));
    ASSERT_TRUE(treetest::WriteFile(release + "/" + zh, "zh 2"));
    ASSERT_TRUE(treetest::WriteFile(release + "/" + added, "added"));
    // An apply moves the unpacked files it places: each apply gets the patch unpacked afresh.
    const auto makePatch = [&] {
        for (const QString& rel : {version, zh, added})
            if (!treetest::WriteFile(patch + "/" + rel, treetest::ReadFile(release + "/" + rel))) return false;
        return true;
    };
    Vesk::BundleTree tree;
    QString why;
    ASSERT_TRUE(Vesk::BundleTree::Scan(release, tree.nodes, why)) << why.toStdString();
    tree.version = "2.0.0.0";
    struct Restore {
        ~Restore() { Vesk::ApplyJournal::SetStopAfterChangesForTest(-1); }
    } restore;

    // The whole apply, to count its changes.
    const QString whole = tmp.path() + "/whole/Brevindal.app";
    ASSERT_TRUE(makeBundle(whole));
    ASSERT_TRUE(makePatch());
    const long before = Vesk::ApplyJournal::ChangesMadeForTest();
    Vesk::ApplyFailure failure;
    ASSERT_TRUE(Vesk::ApplyJournal::Apply(patch, whole, Vesk::ApplyJournal::PathFor(whole), tree, &failure))
        << failure.path.toStdString() << " " << failure.why.toStdString();
    const long changes = Vesk::ApplyJournal::ChangesMadeForTest() - before;
    ASSERT_GE(changes, 4);
    EXPECT_EQ(treetest::Snapshot(whole), treetest::Snapshot(release));

    // Stopped after each number of changes, as a kill would leave it.
    long lastOld = -1;
    bool restBeforeVersion = false;  // the rest was in place in the last state with the old version
    for (long k = 0; k < changes; ++k) {
        SCOPED_TRACE(k);
        const QString bundle = tmp.path() + "/stop" + QString::number(k) + "/Brevindal.app";
        ASSERT_TRUE(makeBundle(bundle));
        ASSERT_TRUE(makePatch());
        Vesk::ApplyJournal::SetStopAfterChangesForTest(int(k));
        EXPECT_FALSE(Vesk::ApplyJournal::Apply(patch, bundle, Vesk::ApplyJournal::PathFor(bundle), tree, &failure));
        Vesk::ApplyJournal::SetStopAfterChangesForTest(-1);
        const bool isNew = treetest::ReadFile(bundle + "/" + version) == "2.0.0.0";
        const bool restInPlace = treetest::ReadFile(bundle + "/" + zh) == "zh 2" &&
                                 treetest::ReadFile(bundle + "/" + added) == "added" &&
                                 !QFileInfo::exists(bundle + "/" + removed);
        if (isNew) {
            EXPECT_TRUE(restInPlace) << "the version file went before the rest of the release";
        } else {
            lastOld = k;
            restBeforeVersion = restInPlace;
        }
    }
    ASSERT_GE(lastOld, 0);
    EXPECT_TRUE(restBeforeVersion) << "the version file was the next change while the release was not in place";
}

// Records that lead through Contents/Resources/out, a link to a folder beside the bundle (a
// bundle changed since the apply, or a journal written by someone else): undone or finished,
// they leave that folder as it was.
TEST(ApplyJournalRecovery, NothingIsRemovedThroughALinkInTheBundle) {
    const struct {
        const char* name;
        QByteArray records;
    } cases[] = {
        {"copy_cut_short_under_its_temporary_name",
         "A Contents/Resources/out/a.txt Contents/Resources/out/a.txt\n"},
        {"replaced_file_under_its_temporary_name",
         "B Contents/Resources/x Contents/Resources/x.1 Contents/Resources/out/a.txt\n"},
        {"folder_made", "D Contents/Resources/out/empty\n"},
        {"committed_backup_of_a_file", "B Contents/Resources/x Contents/Resources/out/a.txt Contents/Resources/x.new\nC\n"},
        {"committed_backup_of_a_folder", "R Contents/Resources/y Contents/Resources/out/keep\nC\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        const QString bundle = tmp.path() + "/Brevindal.app";
        const QString outside = tmp.path() + "/outside";
        ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/version", "1.0.0.0"));
        ASSERT_TRUE(treetest::WriteFile(outside + "/a.txt", "outside"));
        ASSERT_TRUE(treetest::WriteFile(outside + "/keep/inner.txt", "outside too"));
        ASSERT_TRUE(QDir().mkpath(outside + "/empty"));
        ASSERT_TRUE(QFile::link(outside, bundle + "/Contents/Resources/out"));
        const auto before = treetest::Snapshot(outside);
        const QString journal = Vesk::ApplyJournal::PathFor(bundle);
        ASSERT_TRUE(treetest::WriteFile(journal, Header(bundle) + c.records));

        EXPECT_TRUE(Vesk::ApplyJournal::Recover(bundle, journal, tmp.path() + "/aside"));
        EXPECT_EQ(treetest::Snapshot(outside), before);
        EXPECT_FALSE(QFileInfo::exists(journal));
    }
}

// The apply gives an unpacked file a second name in the bundle instead of writing its data
// again. A file that already has another name (outside the unpack folder), or an unpack folder
// on another disk, is copied instead: nothing written to the other name later reaches the bundle.
TEST(ApplyJournalPlace, TheBundleSharesNoFileWithAnythingButTheUnpackFolder) {
    const struct {
        const char* name;
        bool otherName;
        bool otherDisk;
    } cases[] = {
        {"unpacked file with a name outside the unpack folder", true, false},
        {"unpack folder on another disk", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        QTemporaryDir shm(QStringLiteral("/dev/shm/apply_journal_test.XXXXXX"));
        if (c.otherDisk && !shm.isValid()) GTEST_SKIP() << "no second file system at /dev/shm";
        const QString bundle = tmp.path() + "/Brevindal.app";
        const QString patch = (c.otherDisk ? shm.path() : tmp.path()) + "/patch";
        ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/version", "1.0.0.0"));
        ASSERT_TRUE(treetest::WriteFile(bundle + "/Contents/Resources/a.txt", "old a"));
        ASSERT_TRUE(treetest::WriteFile(patch + "/Contents/Resources/version", "2.0.0.0"));
        ASSERT_TRUE(treetest::WriteFile(patch + "/Contents/Resources/a.txt", "new a"));
        const QString other = tmp.path() + "/other-name";
        if (c.otherName)
            ASSERT_EQ(::link(QFile::encodeName(patch + "/Contents/Resources/a.txt").constData(),
                             QFile::encodeName(other).constData()),
                      0);

        ASSERT_TRUE(Vesk::ApplyJournal::Apply(patch, bundle, Vesk::ApplyJournal::PathFor(bundle)));
        EXPECT_EQ(treetest::ReadFile(bundle + "/Contents/Resources/a.txt"), "new a");
        EXPECT_EQ(treetest::ReadFile(bundle + "/Contents/Resources/version"), "2.0.0.0");
        if (c.otherName) {
            QFile file(other);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));  // the same file, written in place
            ASSERT_EQ(file.write("NEW A"), 5);
            file.close();
            EXPECT_EQ(treetest::ReadFile(bundle + "/Contents/Resources/a.txt"), "new a");
        }
    }
}
