// The decisions of one entry with a signed tree, apart from the window: the bundle's version
// must be the entry's base before anything is fetched, and the full-file patch must say,
// inside its signed bytes, that it takes the tree's base to the tree's version.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <QFile>
#include <QTemporaryDir>

#include "ReleaseStep.h"
#include "ZipUtility.h"

using Vesk::ApplyFailure;
using Vesk::ReleaseStep;

namespace {

// A zip holding one file, with `comment` as its global comment (none when empty).
bool WriteZip(const QString& path, const QByteArray& comment) {
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    zip_fileinfo info{};
    bool ok = zipOpenNewFileInZip64(zip, "Contents/Resources/a.txt", &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, "a", 1) == ZIP_OK && zipCloseFileInZip(zip) == ZIP_OK;
    return zipClose(zip, comment.isEmpty() ? nullptr : comment.constData()) == ZIP_OK && ok;
}

}  // namespace

TEST(ReleaseStep, TheBundleMustBeAtTheEntrysBaseBeforeAnythingIsFetched) {
    const struct {
        const char* name;
        const char* patchBase;
        const char* bundleVersion;
        bool accepted;
    } cases[] = {
        {"at_its_base", "2.0.0.0", "2.0.0.0", true},
        {"at_its_base_with_a_line_feed", "2.0.0.0", "2.0.0.0\n", true},
        {"entry_left_out_between", "2.0.0.0", "1.0.0.0", false},
        {"bundle_newer_than_the_base", "2.0.0.0", "2.5.0.0", false},
        {"entry_without_a_base_as_before", "", "1.0.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vesk::UpdateEntry entry;
        entry.version = "3.0.0.0";
        entry.patchBase = c.patchBase;
        ApplyFailure failure;
        EXPECT_EQ(ReleaseStep::CheckBaseVersion(entry, c.bundleVersion, failure), c.accepted);
        EXPECT_EQ(failure.path, c.accepted ? QString() : QString("Contents/Resources/version"));
        if (!c.accepted) {
            EXPECT_TRUE(failure.why.contains(QString("made from ") + c.patchBase)) << failure.why.toStdString();
        }
    }
}

TEST(ReleaseStep, TheFullFilePatchMustSayItTakesTheTreesBaseToItsVersion) {
    QTemporaryDir tmp;
    const struct {
        const char* name;
        QByteArray comment;
        bool accepted;
    } cases[] = {
        {"its_own", Vesk::ZipUtility::PatchComment("2.0.0.0", "3.0.0.0"), true},
        {"another_release", Vesk::ZipUtility::PatchComment("1.0.0.0", "2.0.0.0"), false},
        {"another_base", Vesk::ZipUtility::PatchComment("1.0.0.0", "3.0.0.0"), false},
        {"another_version", Vesk::ZipUtility::PatchComment("2.0.0.0", "4.0.0.0"), false},
        {"no_comment", QByteArray(), false},
        {"other_words", "made by hand", false},
    };
    Vesk::BundleTree tree;
    tree.version = "3.0.0.0";
    tree.baseVersion = "2.0.0.0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString zip = tmp.path() + "/" + c.name + ".zip";
        ASSERT_TRUE(WriteZip(zip, c.comment));
        ApplyFailure failure;
        EXPECT_EQ(ReleaseStep::CheckPatchBase(zip, tree, failure), c.accepted);
        EXPECT_EQ(failure.why.isEmpty(), c.accepted) << failure.why.toStdString();
    }
}
