// The recovery of an interrupted apply acts only inside the bundle: whatever its journal
// names, nothing is removed or renamed through a link in the bundle.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include "ApplyJournal.h"
#include "TreeHelpers.h"

namespace {

QByteArray Header(const QString& bundle) {
    return "brevindal-apply-journal 3\nbundle " + QUrl::toPercentEncoding(bundle, "/") +
           "\nidentity 1:2\npatch /nowhere/patch\n";
}

}  // namespace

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
