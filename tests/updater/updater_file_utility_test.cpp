// Copying over a bundle (with backups and the all-or-nothing tree update), removing
// trees, and file digests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <set>

#include <sys/stat.h>

#include <functional>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "FileUtility.h"
#include "Platform.h"
#include "TreeHelpers.h"

using treetest::ReadFile;
using treetest::Snapshot;
using treetest::WriteFile;
using Vesk::FileUtility;

namespace {

class FileUtilityTest : public ::testing::Test {
protected:
    QString path(const QString& rel) const { return tmp.path() + "/" + rel; }
    QTemporaryDir tmp;
};

}  // namespace

TEST_F(FileUtilityTest, CopyTurnsBackslashesOfTheDestinationIntoSlashes) {
    ASSERT_TRUE(WriteFile(path("src.txt"), "payload"));
    ASSERT_TRUE(QDir().mkpath(path("Contents/Resources")));
    ASSERT_TRUE(
        FileUtility::CopyFileToPath(path("src.txt"), tmp.path() + "\\Contents\\Resources\\out.txt", true));
    EXPECT_EQ(ReadFile(path("Contents/Resources/out.txt")), "payload");
    const QStringList top = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_EQ(top, (QStringList{"Contents", "src.txt"}));
}

TEST_F(FileUtilityTest, OverwriteReplacesAndLeavesNoBackup) {
    ASSERT_TRUE(WriteFile(path("new/f.bin"), "new content"));
    ASSERT_TRUE(WriteFile(path("bundle/f.bin"), "old"));
    ASSERT_TRUE(FileUtility::CopyFileToPath(path("new/f.bin"), path("bundle/f.bin"), true));
    EXPECT_EQ(ReadFile(path("bundle/f.bin")), "new content");
    EXPECT_EQ(QDir(path("bundle")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"f.bin"});
}

TEST_F(FileUtilityTest, CopyWithoutOverwriteOrWithoutSourceFails) {
    ASSERT_TRUE(WriteFile(path("a"), "A"));
    ASSERT_TRUE(WriteFile(path("b"), "B"));
    EXPECT_FALSE(FileUtility::CopyFileToPath(path("a"), path("b"), false));
    EXPECT_EQ(ReadFile(path("b")), "B");
    EXPECT_FALSE(FileUtility::CopyFileToPath(path("missing"), path("c"), true));
    EXPECT_FALSE(QFile::exists(path("c")));
    EXPECT_TRUE(FileUtility::CopyFileToPath(path("a"), path("a"), true));
    EXPECT_EQ(ReadFile(path("a")), "A");
}

TEST_F(FileUtilityTest, CopyKeepsTheExecutableBit) {
    ASSERT_TRUE(WriteFile(path("tool"), "#!/bin/sh\n"));
    ASSERT_TRUE(
        QFile::setPermissions(path("tool"), QFile::permissions(path("tool")) | QFileDevice::ExeOwner));
    ASSERT_TRUE(FileUtility::CopyFileToPath(path("tool"), path("copy"), true));
    EXPECT_TRUE(QFile::permissions(path("copy")) & QFileDevice::ExeOwner);
}

TEST_F(FileUtilityTest, DirectoryCopySkipsDotFiles) {
    ASSERT_TRUE(WriteFile(path("src/.DS_Store"), "finder"));
    ASSERT_TRUE(WriteFile(path("src/.git/config"), "x"));
    ASSERT_TRUE(WriteFile(path("src/a.txt"), "a"));
    ASSERT_TRUE(WriteFile(path("src/sub/b.txt"), "b"));
    ASSERT_TRUE(QDir().mkpath(path("src/empty")));
    ASSERT_TRUE(FileUtility::CopyDirectoryFiles(path("src"), path("dst"), true));
    const auto tree = Snapshot(path("dst"));
    EXPECT_EQ(treetest::Keys(tree), (std::vector<std::string>{"a.txt", "empty", "sub", "sub/b.txt"}));
}

TEST_F(FileUtilityTest, UpdateFileReplacesAndAddsWithoutLeftovers) {
    ASSERT_TRUE(WriteFile(path("patch/Contents/MacOS/brevindal"), "v2 binary"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/Resources/new/icon.png"), "icon"));
    ASSERT_TRUE(WriteFile(path("app/Contents/MacOS/brevindal"), "v1 binary"));
    ASSERT_TRUE(WriteFile(path("app/Contents/Resources/version"), "1.0"));
    ASSERT_TRUE(FileUtility::UpdateFile(path("patch"), path("app/Contents/MacOS/../../")));
    const auto tree = Snapshot(path("app"));
    EXPECT_EQ(treetest::Keys(tree),
              (std::vector<std::string>{"Contents", "Contents/MacOS", "Contents/MacOS/brevindal",
                                        "Contents/Resources", "Contents/Resources/new",
                                        "Contents/Resources/new/icon.png", "Contents/Resources/version"}));
    EXPECT_EQ(ReadFile(path("app/Contents/MacOS/brevindal")), "v2 binary");
    EXPECT_EQ(ReadFile(path("app/Contents/Resources/version")), "1.0");
}

TEST_F(FileUtilityTest, UpdateFileWithoutSourceFails) {
    ASSERT_TRUE(WriteFile(path("app/x"), "x"));
    EXPECT_FALSE(FileUtility::UpdateFile(path("nothing"), path("app")));
    EXPECT_EQ(ReadFile(path("app/x")), "x");
}

// A copy that fails part-way leaves the bundle exactly as it was, whatever it had
// already replaced or added, and with a journal of its own, no journal either.
TEST_F(FileUtilityTest, UpdateFileFailingPartWayLeavesTheBundleAsBefore) {
    using Files = std::vector<std::pair<QString, QByteArray>>;
    // Root meets the last failure too: the backup name of a target with a 250-byte name is
    // longer than a file system allows.
    const QString longName = "Contents/B/" + QString(250, 'n');
    struct Case {
        const char* name;
        Files bundle;
        Files patch;
        bool withJournal;
    };
    const Case cases[] = {
        {"a file where the patch needs a folder, reached after A was replaced and added to",
         {{"Contents/A/a.txt", "old a"},
          {"Contents/A/keep.txt", "keep"},
          {"Contents/M", "a file, not a folder"},
          {"Contents/Z/z.txt", "old z"},
          {"Contents/.hidden", "h"}},
         {{"Contents/A/a.txt", "new a"},
          {"Contents/A/added.txt", "added"},
          {"Contents/Anew/deep/n.txt", "n"},
          {"Contents/M/m.txt", "m"},
          {"Contents/Z/z.txt", "new z"}},
         false},
        {"the same file replaced twice, once through a name with a backslash",
         {{"Contents/a/b", "original"}, {"Contents/z", "blocks the folder z"}},
         {{"Contents/a/b", "first"}, {"Contents/a\\b", "second"}, {"Contents/z/y", "fails"}},
         false},
        {"a target that cannot be backed up, after A was replaced and added to",
         {{"Contents/A/a.txt", "old a"}, {longName, "old b"}},
         {{"Contents/A/a.txt", "new a"}, {"Contents/A/added.txt", "added"}, {longName, "new b"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(path("app")).removeRecursively());
        ASSERT_TRUE(QDir(path("patch")).removeRecursively());
        for (const auto& file : c.bundle) ASSERT_TRUE(WriteFile(path("app/" + file.first), file.second));
        for (const auto& file : c.patch) ASSERT_TRUE(WriteFile(path("patch/" + file.first), file.second));
        const auto before = Snapshot(path("app"));
        if (c.withJournal) {
            EXPECT_FALSE(FileUtility::UpdateFile(path("patch"), path("app"), path("journal")));
            EXPECT_FALSE(QFileInfo::exists(path("journal")));
        } else {
            EXPECT_FALSE(FileUtility::UpdateFile(path("patch"), path("app")));
        }
        EXPECT_EQ(Snapshot(path("app")), before);
    }
}

TEST_F(FileUtilityTest, FolderReplacedByAFileLeavesNoBackup) {
    ASSERT_TRUE(WriteFile(path("app/Contents/PlugIns/codec/old.so"), "old"));
    ASSERT_TRUE(WriteFile(path("app/Contents/PlugIns/codec/.hidden"), "h"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/PlugIns/codec"), "a file now"));
    ASSERT_TRUE(FileUtility::UpdateFile(path("patch"), path("app"), path("journal")));
    EXPECT_EQ(treetest::Keys(Snapshot(path("app"))),
              (std::vector<std::string>{"Contents", "Contents/PlugIns", "Contents/PlugIns/codec"}));
    EXPECT_EQ(ReadFile(path("app/Contents/PlugIns/codec")), "a file now");
}

// ---- an update cut short by the process's death ---------------------------------

namespace {

// A bundle and a patch that together take every kind of change: files replaced, added
// into old and into new folders, a folder replaced by a file, one target reached twice.
class InterruptedUpdateTest : public FileUtilityTest {
protected:
    void SetUp() override {
        const QString o = path("old/Contents/");
        ASSERT_TRUE(WriteFile(o + "MacOS/brevindal", "client 1"));
        ASSERT_TRUE(WriteFile(o + "Resources/version", "1.0.0.0"));
        ASSERT_TRUE(WriteFile(o + "Resources/same.txt", "same"));
        ASSERT_TRUE(WriteFile(o + "Resources/a/b", "b 1"));
        ASSERT_TRUE(WriteFile(o + "Resources/.hidden", "kept"));
        ASSERT_TRUE(WriteFile(o + "PlugIns/codec/old.so", "codec 1"));
        ASSERT_TRUE(WriteFile(o + "Resources/zz_last.txt", "last 1"));

        const QString n = path("patch/Contents/");
        ASSERT_TRUE(WriteFile(n + "MacOS/brevindal", "client 2"));
        ASSERT_TRUE(WriteFile(n + "Resources/version", "2.0.0.0"));
        ASSERT_TRUE(WriteFile(n + "Resources/a/b", "b 2"));
        ASSERT_TRUE(WriteFile(n + "Resources/a\\b", "b 2 again"));
        ASSERT_TRUE(WriteFile(n + "Resources/added.txt", "added"));
        ASSERT_TRUE(WriteFile(n + "Resources/sounds/deep/bell.wav", "bell"));
        ASSERT_TRUE(WriteFile(n + "PlugIns/codec", "codec is a file now"));
        ASSERT_TRUE(WriteFile(n + "Resources/zz_last.txt", "last 2"));
        // An apply moves the unpacked files into the bundle: each apply gets a fresh copy.
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("patch"), path("patch.pristine")}), 0);

        oldTree = Snapshot(path("old"));
        Reset();
        ASSERT_TRUE(FileUtility::UpdateFile(path("patch"), bundle(), journal()));
        newTree = Snapshot(bundle());
        ASSERT_NE(newTree, oldTree);
    }
    void TearDown() override { FileUtility::SetStopAfterChangesForTest(-1); }

    QString bundle() const { return path("app"); }
    QString journal() const { return path("data/update/apply_journal"); }
    void Reset() {
        QDir(bundle()).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("old"), bundle()}), 0);
        ASSERT_EQ(Snapshot(bundle()), oldTree);
        RefreshPatch();
    }
    void RefreshPatch() {
        QDir(path("patch")).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("patch.pristine"), path("patch")}), 0);
    }
    // Applies the patch to a fresh old bundle, stopped as if killed after `changes`
    // changes; false when the update was complete before that.
    bool ApplyStopped(int changes) {
        Reset();
        FileUtility::SetStopAfterChangesForTest(changes);
        const bool done = FileUtility::UpdateFile(path("patch"), bundle(), journal());
        FileUtility::SetStopAfterChangesForTest(-1);
        return !done;
    }
    // "old", "new" or "mixed".
    std::string State() const {
        const auto tree = Snapshot(bundle());
        return tree == oldTree ? "old" : tree == newTree ? "new" : "mixed";
    }

    treetest::Tree oldTree, newTree;
};

}  // namespace

TEST_F(InterruptedUpdateTest, StoppedAfterAnyChangeRecoversWhole) {
    int stops = 0;
    std::set<std::string> seen;
    for (int k = 0; k < 500 && ApplyStopped(k); ++k, ++stops) {
        SCOPED_TRACE("stopped after change " + std::to_string(k));
        ASSERT_TRUE(QFileInfo::exists(journal()));
        EXPECT_TRUE(FileUtility::RecoverUpdate(bundle() + "/Contents/MacOS/../../", journal()));
        const std::string state = State();
        EXPECT_NE(state, "mixed");
        seen.insert(state);
        if (k == 0) EXPECT_EQ(state, "old");
        EXPECT_FALSE(QFileInfo::exists(journal()));
        EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal())) << "nothing left to recover";
        EXPECT_EQ(State(), state);

        RefreshPatch();
        ASSERT_TRUE(FileUtility::UpdateFile(path("patch"), bundle(), journal()));
        EXPECT_EQ(State(), "new");
        EXPECT_FALSE(QFileInfo::exists(journal()));
    }
    EXPECT_GT(stops, 15);
    // Undone before the copy was complete, finished after it.
    EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST_F(InterruptedUpdateTest, RecoveryStoppedHalfWayEndsTheSameWhenRunAgain) {
    for (int k = 1; k < 500 && ApplyStopped(k); k += 3) {
        // What a recovery that runs through makes of it.
        ASSERT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
        const std::string whole = State();

        for (int j = 0; j < 500; ++j) {
            SCOPED_TRACE("apply stopped after " + std::to_string(k) + ", recovery after " +
                         std::to_string(j));
            ASSERT_TRUE(ApplyStopped(k));
            FileUtility::SetStopAfterChangesForTest(j);
            const bool finished = FileUtility::RecoverUpdate(bundle(), journal());
            FileUtility::SetStopAfterChangesForTest(-1);
            if (finished) break;
            ASSERT_TRUE(QFileInfo::exists(journal()));
            EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
            EXPECT_EQ(State(), whole);
            EXPECT_FALSE(QFileInfo::exists(journal()));
        }
    }
}

TEST_F(InterruptedUpdateTest, JournalOfAnotherBundleIsIgnored) {
    ASSERT_TRUE(ApplyStopped(4));
    const auto stopped = Snapshot(bundle());
    ASSERT_EQ(QProcess::execute("cp", {"-a", path("old"), path("other")}), 0);

    EXPECT_TRUE(FileUtility::RecoverUpdate(path("other"), journal()));
    EXPECT_EQ(Snapshot(path("other")), oldTree);
    EXPECT_EQ(Snapshot(bundle()), stopped);
    EXPECT_TRUE(QFileInfo::exists(journal())) << "kept for its own bundle";
    EXPECT_FALSE(FileUtility::UpdateFile(path("patch"), path("other"), journal()))
        << "a pending journal is never overwritten";
    EXPECT_EQ(Snapshot(path("other")), oldTree);

    EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
    EXPECT_EQ(State(), "old");
}

TEST_F(InterruptedUpdateTest, UnreadableJournalIsSetAsideUnapplied) {
    ASSERT_TRUE(ApplyStopped(6));
    const QByteArray good = ReadFile(journal());
    const int headerEnd = good.indexOf('\n', good.indexOf("\npatch ") + 1);
    ASSERT_GT(headerEnd, 0);
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"empty", ""},
        {"not ours", "PK\x03\x04 something else\n"},
        {"other format version", QByteArray(good).replace("apply-journal 3", "apply-journal 9")},
        {"header cut short", good.left(good.indexOf("\npatch "))},
        {"unknown record", good + "X Contents/x\n"},
        {"record leaving the bundle", good + "A Contents/../../outside\n"},
        {"absolute record", good + "A /etc/hosts\n"},
        {"backup missing its name", good.left(headerEnd) + "\nB Contents/MacOS/brevindal\n"},
        {"record after the commit", good + "C\nA Contents/x\n"},
    };
    const auto stopped = Snapshot(bundle());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(journal(), c.content));
        EXPECT_FALSE(FileUtility::RecoverUpdate(bundle(), journal()));
        EXPECT_FALSE(QFileInfo::exists(journal()));
        const QStringList aside = QDir(path("data/update")).entryList({"apply_journal.unreadable*"});
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(ReadFile(path("data/update/") + aside.first()), c.content);
        QFile::remove(path("data/update/") + aside.first());
        EXPECT_EQ(Snapshot(bundle()), stopped) << "nothing of it applied";
    }
    // A record cut short at the end was never acted on; the rest is read.
    ASSERT_TRUE(WriteFile(journal(), good + "B Contents/Resou"));
    EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
    EXPECT_EQ(State(), "old");
}

TEST_F(FileUtilityTest, DeleteDirLeavesDotFilesAndReportsIt) {
    ASSERT_TRUE(WriteFile(path("d/.DS_Store"), "finder"));
    ASSERT_TRUE(WriteFile(path("d/a.txt"), "a"));
    ASSERT_TRUE(WriteFile(path("d/sub/b.txt"), "b"));
    EXPECT_FALSE(FileUtility::DeleteDir(path("d")));
    EXPECT_EQ(treetest::Keys(Snapshot(path("d"))), std::vector<std::string>{".DS_Store"});
}

TEST_F(FileUtilityTest, DeleteDirRemovesLinksWithoutFollowingThem) {
    ASSERT_TRUE(WriteFile(path("outside/precious.txt"), "keep me"));
    ASSERT_TRUE(WriteFile(path("d/sub/file"), "x"));
    ASSERT_TRUE(QFile::link(path("outside"), path("d/sub/link_to_outside")));
    ASSERT_TRUE(QFile::link(path("nowhere"), path("d/dangling")));
    EXPECT_TRUE(FileUtility::DeleteDir(path("d")));
    EXPECT_FALSE(QFileInfo::exists(path("d")));
    EXPECT_EQ(ReadFile(path("outside/precious.txt")), "keep me");
}

TEST_F(FileUtilityTest, DeleteDirEdgeArguments) {
    EXPECT_FALSE(FileUtility::DeleteDir(QString()));
    EXPECT_TRUE(FileUtility::DeleteDir(path("never/was")));
}

TEST_F(FileUtilityTest, CreateDirMakesParents) {
    EXPECT_TRUE(FileUtility::CreateDir(path("x/y/z")));
    EXPECT_TRUE(QFileInfo(path("x/y/z")).isDir());
    EXPECT_TRUE(FileUtility::CreateDir(path("x/y/z")));
    ASSERT_TRUE(WriteFile(path("file"), "f"));
    EXPECT_FALSE(FileUtility::CreateDir(path("file/sub")));
}

TEST_F(FileUtilityTest, Digests) {
    ASSERT_TRUE(WriteFile(path("empty"), ""));
    ASSERT_TRUE(WriteFile(path("abc"), "abc"));
    QByteArray big(3 * 4096 + 17, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    ASSERT_TRUE(WriteFile(path("big"), big));

    EXPECT_EQ(FileUtility::GetFileMd5(path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(FileUtility::GetFileMd5(path("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(FileUtility::GetFileMd5(path("big")), FileUtility::GetFileUrlMd5(big));
    EXPECT_EQ(FileUtility::GetFileUrlMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(FileUtility::GetFileMd5(path("missing")).isEmpty());

    EXPECT_TRUE(FileUtility::CheckFileMd5(path("abc"), "900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_FALSE(FileUtility::CheckFileMd5(path("abc"), "900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_FALSE(FileUtility::CheckFileMd5(path("abc"), ""));
    EXPECT_FALSE(FileUtility::CheckFileMd5(path("missing"), "d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_TRUE(FileUtility::CheckFileMd5(tmp.path(), "anything"));
}

// ---- the journal undoes only what this updater did, to this bundle -----------------------

// Until every other file is in place the bundle claims its old version.
TEST_F(InterruptedUpdateTest, VersionFileIsWrittenLast) {
    int undone = 0;
    for (int k = 0; k < 500 && ApplyStopped(k); ++k) {
        SCOPED_TRACE("stopped after change " + std::to_string(k));
        const QByteArray version = ReadFile(bundle() + "/Contents/Resources/version");
        ASSERT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
        if (State() == "old") {
            ++undone;
            EXPECT_NE(version, "2.0.0.0") << "the new version was claimed before the copy was whole";
        }
    }
    EXPECT_GT(undone, 10);
}

// Files that someone else put at the paths of an interrupted update (a fresh install, another
// user's updater) are not the update's: recovery leaves them, and undoes the rest.
TEST_F(InterruptedUpdateTest, RecoveryLeavesFilesTheUpdateDidNotWrite) {
    // The last stop before the commit: every file of the patch is in place.
    int last = -1;
    for (int k = 0; k < 500 && ApplyStopped(k); ++k) {
        if (!ReadFile(journal()).contains("\nC\n")) last = k;
        ASSERT_TRUE(QFile::remove(journal()));
    }
    ASSERT_GT(last, 0);
    ASSERT_TRUE(ApplyStopped(last));
    ASSERT_EQ(ReadFile(bundle() + "/Contents/Resources/added.txt"), "added");
    ASSERT_EQ(ReadFile(bundle() + "/Contents/MacOS/brevindal"), "client 2");
    ASSERT_TRUE(WriteFile(bundle() + "/Contents/Resources/added.txt", "fresh install"));
    ASSERT_TRUE(WriteFile(bundle() + "/Contents/MacOS/brevindal", "fresh client"));

    EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
    EXPECT_FALSE(QFileInfo::exists(journal()));
    EXPECT_EQ(ReadFile(bundle() + "/Contents/Resources/added.txt"), "fresh install");
    EXPECT_EQ(ReadFile(bundle() + "/Contents/MacOS/brevindal"), "fresh client");
    // What the update did write is undone.
    EXPECT_EQ(ReadFile(bundle() + "/Contents/Resources/version"), "1.0.0.0");
    EXPECT_EQ(ReadFile(bundle() + "/Contents/Resources/a/b"), "b 1");
    EXPECT_FALSE(QFileInfo::exists(bundle() + "/Contents/Resources/sounds"));
}

// A path the update was about to add, whose fingerprint never reached the journal (killed while
// the copies were written), is not known to be the update's: what stands there after the kill is
// someone else's (a fresh install) and stays.
TEST_F(InterruptedUpdateTest, RecoveryLeavesAPathTheUpdateAddedWithoutAFingerprint) {
    // The last stop with the add in the journal but not yet its fingerprint.
    int last = -1;
    for (int k = 0; k < 500 && ApplyStopped(k); ++k) {
        const QByteArray pending = ReadFile(journal());
        if (pending.contains("\nA Contents/Resources/added.txt ") &&
            !pending.contains("\nF Contents/Resources/added.txt "))
            last = k;
        ASSERT_TRUE(QFile::remove(journal()));
    }
    ASSERT_GT(last, 0);
    ASSERT_TRUE(ApplyStopped(last));
    ASSERT_FALSE(QFileInfo::exists(bundle() + "/Contents/Resources/added.txt"));
    ASSERT_TRUE(WriteFile(bundle() + "/Contents/Resources/added.txt", "fresh install"));

    EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
    EXPECT_FALSE(QFileInfo::exists(journal()));
    EXPECT_EQ(ReadFile(bundle() + "/Contents/Resources/added.txt"), "fresh install");
    // Everything else the update began is undone.
    ASSERT_TRUE(QFile::remove(bundle() + "/Contents/Resources/added.txt"));
    EXPECT_EQ(Snapshot(bundle()), oldTree);
}

// The journal kept in the bundle goes where the bundle goes.
TEST_F(InterruptedUpdateTest, BundleMovedAfterAKillIsRecoveredWhereItIs) {
    Reset();
    FileUtility::SetStopAfterChangesForTest(9);
    ASSERT_FALSE(FileUtility::UpdateFile(path("patch"), bundle()));
    FileUtility::SetStopAfterChangesForTest(-1);
    ASSERT_TRUE(QFileInfo::exists(FileUtility::JournalPath(bundle())));
    ASSERT_TRUE(QDir().rename(bundle(), path("moved")));

    EXPECT_TRUE(FileUtility::RecoverUpdate(path("moved"), FileUtility::JournalPath(path("moved"))));
    EXPECT_EQ(Snapshot(path("moved")), oldTree);
}

// Applies and recoveries of one bundle exclude each other across processes.
TEST_F(InterruptedUpdateTest, ABundleHeldByAnotherProcessIsLeftAlone) {
    ASSERT_TRUE(ApplyStopped(5));
    const auto stopped = Snapshot(bundle());
    // Another open description of the folder, as another process would hold it.
    const int fd = ::open(QFile::encodeName(bundle()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(FileUtility::RecoverUpdate(bundle(), journal()));
    EXPECT_TRUE(QFileInfo::exists(journal()));
    EXPECT_EQ(Snapshot(bundle()), stopped);
    ::close(fd);

    EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
    EXPECT_EQ(State(), "old");
    const int again = ::open(QFile::encodeName(bundle()).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(FileUtility::UpdateFile(path("patch"), bundle(), journal()));
    EXPECT_EQ(State(), "old");
    EXPECT_FALSE(QFileInfo::exists(journal()));
    ::close(again);
}

// ---- an apply that ends on the release's signed tree ---------------------------------

namespace {

// Records what the apply syncs, then syncs it.
class SyncRecorder : public Vesk::Platform {
public:
    bool SyncFile(int fd, const QString& path) override {
        files << path;
        return Vesk::Platform::SyncFile(fd, path);
    }
    bool FlushDisk(int fd) override {
        ++flushes;
        return Vesk::Platform::FlushDisk(fd);
    }
    QStringList files;
    int flushes = 0;
};

// Old and new release of a bundle whose update removes files and a folder, changes modes,
// turns a file into a link, and adds a framework with its links; the patch carries only the
// new and changed contents, the tree the rest.
class TreeApplyTest : public FileUtilityTest {
public:
    using FileUtilityTest::path;

protected:
    void SetUp() override {
        const QString o = path("old/Contents/");
        ASSERT_TRUE(WriteFile(o + "MacOS/brevindal", "client 1"));
        ASSERT_TRUE(WriteFile(o + "Resources/version", "1.0.0.0"));
        ASSERT_TRUE(WriteFile(o + "Resources/same.txt", "same"));
        ASSERT_TRUE(WriteFile(o + "Resources/private.txt", "private"));
        ASSERT_TRUE(WriteFile(o + "Resources/gone.txt", "removed in 2"));
        ASSERT_TRUE(WriteFile(o + "Resources/old_folder/inner.txt", "removed with its folder"));
        ASSERT_TRUE(WriteFile(o + "Resources/alias.txt", "a file that becomes a link"));
        ASSERT_TRUE(WriteFile(o + "Resources/.hidden", "never managed"));
        ASSERT_EQ(::chmod(QFile::encodeName(o + "MacOS/brevindal").constData(), 0755), 0);
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("old"), path("new")}), 0);

        const QString n = path("new/Contents/");
        ASSERT_TRUE(WriteFile(n + "MacOS/brevindal", "client 2"));
        ASSERT_TRUE(WriteFile(n + "Resources/version", "2.0.0.0"));
        ASSERT_TRUE(QFile::remove(n + "Resources/gone.txt"));
        ASSERT_TRUE(QDir(n + "Resources/old_folder").removeRecursively());
        ASSERT_EQ(::chmod(QFile::encodeName(n + "Resources/private.txt").constData(), 0600), 0);
        ASSERT_TRUE(QFile::remove(n + "Resources/alias.txt"));
        ASSERT_TRUE(QFile::link("same.txt", n + "Resources/alias.txt"));
        const QString fw = n + "Frameworks/Foo.framework/";
        ASSERT_TRUE(WriteFile(fw + "Versions/A/Foo", "foo library"));
        ASSERT_TRUE(QFile::link("A", fw + "Versions/Current"));
        ASSERT_TRUE(QFile::link("Versions/Current/Foo", fw + "Foo"));
        QFile::remove(n + "Resources/.hidden");

        for (const char* rel : {"Contents/MacOS/brevindal", "Contents/Resources/version",
                                "Contents/Frameworks/Foo.framework/Versions/A/Foo"}) {
            ASSERT_TRUE(WriteFile(path("patch/") + rel, ReadFile(path("new/") + rel)));
        }
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("patch"), path("patch.pristine")}), 0);
        QString why;
        ASSERT_TRUE(Vesk::BundleTree::Scan(path("new"), tree.nodes, why)) << why.toStdString();
        tree.version = "2.0.0.0";
        tree.baseVersion = "1.0.0.0";
        oldTree = Snapshot(path("old"));
        Reset();
    }
    void TearDown() override {
        FileUtility::SetStopAfterChangesForTest(-1);
        Vesk::Platform::SetInstance(nullptr);
    }
    QString bundle() const { return path("app"); }
    QString journal() const { return Vesk::ApplyJournal::PathFor(bundle()); }
    // The bundle as released before, and the unpacked patch afresh (an apply moves its files).
    void Reset() {
        QDir(bundle()).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("old"), bundle()}), 0);
        RefreshPatch();
    }
    void RefreshPatch() {
        QDir(path("patch")).removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-a", path("patch.pristine"), path("patch")}), 0);
    }
    bool Apply(Vesk::ApplyFailure* failure = nullptr) {
        return FileUtility::UpdateFile(path("patch"), bundle(), journal(), tree, failure);
    }
    // The bundle is the release: every path, kind, mode, size, digest and link target.
    bool IsNew() const {
        QString at;
        return Vesk::BundleTree::CompareBundle(bundle(), tree.nodes, at).isEmpty();
    }
    // "old", "new" or "mixed" (hidden names apart from "new": the tree never manages them).
    std::string State() const {
        if (Snapshot(bundle()) == oldTree) return "old";
        return IsNew() ? "new" : "mixed";
    }
    Vesk::BundleTree tree;
    treetest::Tree oldTree;
};

}  // namespace

TEST_F(TreeApplyTest, EndsExactlyOnTheTree) {
    Vesk::ApplyFailure failure;
    ASSERT_TRUE(Apply(&failure)) << failure.path.toStdString() << " " << failure.why.toStdString();
    EXPECT_TRUE(IsNew());
    EXPECT_FALSE(QFileInfo::exists(path("app/Contents/Resources/gone.txt")));
    EXPECT_FALSE(QFileInfo::exists(path("app/Contents/Resources/old_folder")));
    EXPECT_EQ(QFile::permissions(path("app/Contents/Resources/private.txt")),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QFile::symLinkTarget(path("app/Contents/Frameworks/Foo.framework/Versions/Current")),
              path("app/Contents/Frameworks/Foo.framework/Versions/A"));
    EXPECT_EQ(ReadFile(path("app/Contents/Frameworks/Foo.framework/Foo")), "foo library");
    EXPECT_EQ(ReadFile(path("app/Contents/Resources/.hidden")), "never managed");
    EXPECT_FALSE(QFileInfo::exists(journal()));
}

// Killed after any change of an apply that removes files and a folder, changes modes and
// adds links: the next start leaves the bundle wholly old or wholly new, and it applies again.
TEST_F(TreeApplyTest, StoppedAfterAnyChangeRecoversWhole) {
    int stops = 0;
    std::set<std::string> seen;
    for (int k = 0; k < 500; ++k) {
        Reset();
        FileUtility::SetStopAfterChangesForTest(k);
        const bool done = Apply();
        FileUtility::SetStopAfterChangesForTest(-1);
        if (done) break;
        ++stops;
        SCOPED_TRACE("stopped after change " + std::to_string(k));
        ASSERT_TRUE(QFileInfo::exists(journal()));
        EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
        const std::string state = State();
        EXPECT_NE(state, "mixed");
        seen.insert(state);
        EXPECT_FALSE(QFileInfo::exists(journal()));
        if (state == "old") {
            RefreshPatch();
            ASSERT_TRUE(Apply());
            EXPECT_TRUE(IsNew());
        }
    }
    EXPECT_GT(stops, 10);
    EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

// The unpack folder lies in the user's data folder: a write there after the apply, or between
// a kill and the next start, must not reach the bundle. Every placed file has the bundle's
// name only, whenever the apply stops, and the recovery ends wholly old or wholly new.
TEST_F(TreeApplyTest, NoSecondNameOfAPlacedFileOutlivesItsPlacing) {
    int stops = 0;
    for (int k = 0; k < 500; ++k) {
        Reset();
        FileUtility::SetStopAfterChangesForTest(k);
        const bool done = Apply();
        FileUtility::SetStopAfterChangesForTest(-1);
        SCOPED_TRACE("stopped after change " + std::to_string(k));
        for (const char* rel : {"Contents/MacOS/brevindal", "Contents/Resources/version",
                                "Contents/Frameworks/Foo.framework/Versions/A/Foo"}) {
            QFile unpacked(path("patch/") + rel);
            if (unpacked.exists()) {
                ASSERT_TRUE(unpacked.open(QIODevice::Append));
                unpacked.write(" changed through the data folder");
            }
        }
        QDirIterator it(bundle(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &st), 0);
            if (S_ISREG(st.st_mode)) EXPECT_EQ(st.st_nlink, 1u) << file.toStdString();
        }
        if (done) {
            EXPECT_TRUE(IsNew());
            break;
        }
        ++stops;
        EXPECT_TRUE(FileUtility::RecoverUpdate(bundle(), journal()));
        EXPECT_NE(State(), "mixed");
    }
    EXPECT_GT(stops, 10);
}

// A bundle that would not end on the tree is left as it was, the path named: refused before
// anything is written when the patch cannot make the tree, undone when the comparison after
// the copy finds a difference.
TEST_F(TreeApplyTest, AnyDifferenceUndoesEverythingAndNamesThePath) {
    const struct {
        const char* name;
        std::function<void(TreeApplyTest&)> damage;
        const char* path;
    } cases[] = {
        {"patch file with other content",
         [](TreeApplyTest& t) { ASSERT_TRUE(WriteFile(t.path("patch/Contents/MacOS/brevindal"), "client X")); },
         "Contents/MacOS/brevindal"},
        {"file the patch should carry is missing",
         [](TreeApplyTest& t) {
             ASSERT_TRUE(QFile::remove(t.path("patch/Contents/Frameworks/Foo.framework/Versions/A/Foo")));
         },
         "Contents/Frameworks/Foo.framework/Versions/A/Foo"},
        {"patch carries a file the tree does not list",
         [](TreeApplyTest& t) { ASSERT_TRUE(WriteFile(t.path("patch/Contents/Resources/extra.txt"), "x")); },
         "Contents/Resources/extra.txt"},
        {"unchanged file differs in the bundle",
         [](TreeApplyTest& t) { ASSERT_TRUE(WriteFile(t.path("app/Contents/Resources/same.txt"), "edited")); },
         "Contents/Resources/same.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(path("patch")).removeRecursively();
        for (const char* rel : {"Contents/MacOS/brevindal", "Contents/Resources/version",
                                "Contents/Frameworks/Foo.framework/Versions/A/Foo"})
            ASSERT_TRUE(WriteFile(path("patch/") + rel, ReadFile(path("new/") + rel)));
        Reset();
        c.damage(*this);
        const auto before = Snapshot(bundle());
        Vesk::ApplyFailure failure;
        EXPECT_FALSE(Apply(&failure));
        EXPECT_EQ(failure.path, QString::fromLatin1(c.path)) << failure.why.toStdString();
        EXPECT_EQ(Snapshot(bundle()), before);
        EXPECT_FALSE(QFileInfo::exists(journal()));
    }
}

// A link inside the bundle is never written through: a patch entry below it (a folder of
// another release, or a hostile one) fails, and nothing lands where the link points.
TEST_F(TreeApplyTest, WritingNeverFollowsALinkInTheBundle) {
    ASSERT_TRUE(QDir().mkpath(path("outside")));
    ASSERT_TRUE(QDir().mkpath(path("app/Contents/Frameworks")));
    ASSERT_TRUE(QFile::link(path("outside"), path("app/Contents/Frameworks/Bar")));
    ASSERT_TRUE(WriteFile(path("legacy/Contents/Frameworks/Bar/lib.dylib"), "through the link"));
    ASSERT_TRUE(WriteFile(path("legacy/Contents/Resources/version"), "2.0.0.0"));
    const auto before = Snapshot(bundle());
    EXPECT_FALSE(FileUtility::UpdateFile(path("legacy"), bundle(), journal()));
    EXPECT_TRUE(QDir(path("outside")).isEmpty());
    EXPECT_EQ(Snapshot(bundle()), before);
}

// The commit waits for the data of the files the apply wrote, each one, and nothing else.
TEST_F(TreeApplyTest, SyncsTheFilesItWroteOnly) {
    SyncRecorder recorder;
    Vesk::Platform::SetInstance(&recorder);
    ASSERT_TRUE(Apply());
    QStringList synced;
    for (const QString& file : recorder.files) {
        EXPECT_TRUE(file.startsWith(bundle() + "/")) << file.toStdString();
        synced << QFileInfo(file).fileName().section(".new.", 0, 0);
    }
    synced.sort();
    EXPECT_EQ(synced, (QStringList{"Foo", "brevindal", "version"}));
    EXPECT_EQ(recorder.flushes, 1);
}

// A journal that cannot be read is moved out of the bundle, into the updater's data folder.
TEST_F(TreeApplyTest, UnreadableJournalLeavesTheBundle) {
    ASSERT_TRUE(WriteFile(journal(), "not a journal\n"));
    EXPECT_FALSE(FileUtility::RecoverUpdate(bundle(), journal(), path("data")));
    EXPECT_EQ(QDir(bundle()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Contents"});
    const QStringList aside = QDir(path("data")).entryList({"*.unreadable*"}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(ReadFile(path("data/") + aside.first()), "not a journal\n");
    EXPECT_TRUE(Apply()) << "nothing pending any more";
}
