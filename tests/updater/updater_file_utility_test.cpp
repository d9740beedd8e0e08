// Copying over a bundle (with backups and the all-or-nothing tree update), removing
// trees, and file digests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "FileUtility.h"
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

// The bundle has a file where the patch needs a folder ("Contents/M"), so the copy fails
// after "Contents/A..." has been replaced and added and before "Contents/Z" is reached.
TEST_F(FileUtilityTest, UpdateFileFailingMidTreeLeavesTheBundleAsBefore) {
    ASSERT_TRUE(WriteFile(path("app/Contents/A/a.txt"), "old a"));
    ASSERT_TRUE(WriteFile(path("app/Contents/A/keep.txt"), "keep"));
    ASSERT_TRUE(WriteFile(path("app/Contents/M"), "a file, not a folder"));
    ASSERT_TRUE(WriteFile(path("app/Contents/Z/z.txt"), "old z"));
    ASSERT_TRUE(WriteFile(path("app/Contents/.hidden"), "h"));
    const auto before = Snapshot(path("app"));

    ASSERT_TRUE(WriteFile(path("patch/Contents/A/a.txt"), "new a"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/A/added.txt"), "added"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/Anew/deep/n.txt"), "n"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/M/m.txt"), "m"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/Z/z.txt"), "new z"));

    EXPECT_FALSE(FileUtility::UpdateFile(path("patch"), path("app")));
    EXPECT_EQ(Snapshot(path("app")), before);
}

// The same file reached twice (once through a name with a backslash) must end as it was.
TEST_F(FileUtilityTest, RollbackRestoresAFileReplacedTwice) {
    ASSERT_TRUE(WriteFile(path("app/Contents/a/b"), "original"));
    ASSERT_TRUE(WriteFile(path("app/Contents/z"), "blocks the folder z"));
    const auto before = Snapshot(path("app"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/a/b"), "first"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/a\\b"), "second"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/z/y"), "fails"));
    EXPECT_FALSE(FileUtility::UpdateFile(path("patch"), path("app")));
    EXPECT_EQ(Snapshot(path("app")), before);
}

TEST_F(FileUtilityTest, UpdateFileIntoAnUnwritableFolderRollsBack) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    ASSERT_TRUE(WriteFile(path("app/Contents/A/a.txt"), "old a"));
    ASSERT_TRUE(WriteFile(path("app/Contents/B/b.txt"), "old b"));
    ASSERT_TRUE(
        QFile::setPermissions(path("app/Contents/B"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const auto before = Snapshot(path("app"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/A/a.txt"), "new a"));
    ASSERT_TRUE(WriteFile(path("patch/Contents/B/b.txt"), "new b"));
    EXPECT_FALSE(FileUtility::UpdateFile(path("patch"), path("app")));
    EXPECT_EQ(Snapshot(path("app")), before);
    QFile::setPermissions(path("app/Contents/B"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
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
