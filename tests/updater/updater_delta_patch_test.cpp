// The delta patch: writing and rebuilding a release, when a delta is kept, files too large
// for a delta, every way a rebuild must refuse, and the bounds of the index parser.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>

#include "BundleTree.h"
#include "DeltaPatch.h"
#include "DeltaTestSupport.h"
#include "IndexPacking.h"
#include "TreeHelpers.h"

using treetest::ReadFile;
using treetest::Snapshot;
using treetest::WriteFile;
using Vesk::DeltaPatch;

namespace {

const QString kBase = QStringLiteral("2.0.0.0");
const QString kVersion = QStringLiteral("2.1.0.0");
// The paths are relative to a bundle's root, so the same string names the file under the old
// bundle, the new one and the output folder.
const QString kBinary = QStringLiteral("Contents/MacOS/brevindal");
const QString kText = QStringLiteral("Contents/Resources/notes.txt");

// Bytes that no compressor shrinks, the same for the same seed.
QByteArray RandomBytes(int size, unsigned seed) {
    // A seeded mt19937 keeps the low byte of each draw, so one seed always yields the same bytes
    // and the old/new pairs below are the same on every run; Edited seeds its inserts with their
    // offsets.
    std::mt19937 gen(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = char(gen() & 0xff);
    return bytes;
}

// `old` with a few bytes changed and a few short runs inserted, as a rebuilt binary differs
// from its previous build.
QByteArray Edited(QByteArray old) {
    // Each flip XORs one byte with 0x5a, and offsets past the end are skipped: a 256 KiB input
    // (262144 bytes) gets only the flip at 1000 and no insert, while a 2 MiB input gets all four
    // flips and both inserts.
    for (int at : {1000, 300000, 900000, 1500000})
        if (at < old.size()) old[at] = char(old[at] ^ 0x5a);
    // The inserts run after the flips, so the flips land at offsets of the unedited content; the
    // second insert lands at 1200000 of an array already 300 bytes longer, and the result is 600
    // bytes longer in all.
    for (int at : {700000, 1200000})
        if (at < old.size()) old.insert(at, RandomBytes(300, unsigned(at)));
    return old;
}

// lstat reports a symlink's own mode rather than its target's; the mask keeps the permission bits
// plus setuid, setgid and sticky, and -1 for a path that cannot be stat'd never equals an expected
// mode.
int ModeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

// The chmod runs after the write, so the file gets exactly `mode` whatever the umask left; if the
// write fails the chmod is skipped and false is returned.
bool WriteWithMode(const QString& path, const QByteArray& content, int mode) {
    return WriteFile(path, content) && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// The returned pointer points into index.entries, so it is valid only while that index lives
// unchanged; nullptr when no entry has that path.
const DeltaPatch::Entry* FindEntry(const DeltaPatch::Index& index, const QString& path) {
    for (const DeltaPatch::Entry& e : index.entries)
        if (e.path == path) return &e;
    return nullptr;
}

// Each test gets a fresh QTemporaryDir holding both bundles, the patch file and the output folder,
// all removed with it, so no test sees another's files.
class DeltaPatchTest : public ::testing::Test {
protected:
    // Every location the fixture uses is built here under the temporary folder.
    QString path(const QString& rel) const { return tmp.path() + "/" + rel; }
    QString oldApp() const { return path("old/Brevindal.app"); }
    QString newApp() const { return path("new/Brevindal.app"); }
    QString deltaFile() const { return path("patch.bdelta"); }
    QString outDir() const { return path("out"); }

    // Writes `content` into the old and/or new bundle at `rel`.
    void Put(const QString& rel, const QByteArray* oldContent, const QByteArray* newContent,
             int mode = 0644) {
        // A null pointer leaves that side without the file, which is how removed files exist only
        // in the old bundle and added ones only in the new; a failed ASSERT returns only from Put,
        // not from the calling test.
        if (oldContent)
            ASSERT_TRUE(WriteWithMode(oldApp() + "/" + rel, *oldContent, mode)) << rel.toStdString();
        if (newContent)
            ASSERT_TRUE(WriteWithMode(newApp() + "/" + rel, *newContent, mode)) << rel.toStdString();
    }

    // The Source names both copies of `rel`; `mode` is the mode the rebuilt file must carry.
    DeltaPatch::Source Change(const QString& rel, int mode = 0644) const {
        DeltaPatch::Source s;
        s.path = rel;
        s.action = DeltaPatch::Action::Change;
        s.oldFile = oldApp() + "/" + rel;
        s.newFile = newApp() + "/" + rel;
        s.mode = mode;
        return s;
    }
    // Built from Change and then stripped of oldFile, since an added file has no installed base to
    // diff against.
    DeltaPatch::Source Add(const QString& rel, int mode = 0644) const {
        DeltaPatch::Source s = Change(rel, mode);
        s.action = DeltaPatch::Action::Add;
        s.oldFile.clear();
        return s;
    }

    // Write fills the `stats` member, which each publish overwrites; the failure is only EXPECTed
    // here and the result returned, so callers decide whether to ASSERT on it.
    bool Publish(const QVector<DeltaPatch::Source>& sources) {
        QString why;
        const bool ok = DeltaPatch::Write(deltaFile(), kBase, kVersion, sources, stats, why);
        EXPECT_TRUE(ok) << why.toStdString();
        return ok;
    }

    // A release with a changed binary, a changed text, an added file and a removed one.
    void PublishSmallRelease() {
        // Kept in the fixture so the refusal tests can restore the installed binary between cases;
        // at 256 KiB, Edited changes only byte 1000.
        binaryOld = RandomBytes(256 * 1024, 7);
        binaryNew = Edited(binaryOld);
        const QByteArray textOld = "lesson notes\nversion two\n";
        const QByteArray textNew = "lesson notes\nversion two point one\n";
        const QByteArray added = "added resource\n";
        const QByteArray gone = "removed resource\n";
        Put(kBinary, &binaryOld, &binaryNew, 0755);
        Put(kText, &textOld, &textNew);
        Put("Contents/Resources/added.txt", nullptr, &added);
        Put("Contents/Resources/gone.txt", &gone, nullptr);
        // A removed entry carries the old file's location but no new file and no mode.
        DeltaPatch::Source removed;
        removed.path = "Contents/Resources/gone.txt";
        removed.action = DeltaPatch::Action::Remove;
        removed.oldFile = oldApp() + "/" + removed.path;
        ASSERT_TRUE(
            Publish({Change(kBinary, 0755), Change(kText), Add("Contents/Resources/added.txt"), removed}));
    }

    QTemporaryDir tmp;
    // Holds the counters of the last Publish or Write: bytes written, and how many files went as
    // zstd delta, approximate delta or whole.
    DeltaPatch::WriteStats stats;
    QByteArray binaryOld;
    QByteArray binaryNew;
};

}  // namespace

// A release rebuilt from the delta gives the new files byte for byte with their modes:
// the edited binary travels as a small delta, the rest whole, the removed file is only
// recorded, and the bundle is only read.
TEST_F(DeltaPatchTest, RebuildsTheNewFilesFromTheInstalledOnes) {
    // At 2 MiB the binary gets every flip and both 300-byte inserts of Edited, so the new one is
    // 2097752 bytes.
    const QByteArray binaryOld = RandomBytes(2 * 1024 * 1024, 1);
    const QByteArray binaryNew = Edited(binaryOld);
    const QByteArray textOld = "welcome to the lesson\n";
    const QByteArray textNew = "welcome to the lesson, now with captions\n";
    const QByteArray resource = RandomBytes(5000, 2);
    const QByteArray added = QByteArray("a new plugin\n").repeated(100);
    const QByteArray gone = "an old resource\n";
    const QByteArray unchanged = "the same in both\n";
    Put(kBinary, &binaryOld, &binaryNew, 0755);
    Put(kText, &textOld, &textNew);
    // Random content with one byte appended, a small change to a file that no compressor shrinks.
    const QByteArray resourceNew = resource + "x";
    Put("Contents/Resources/image.dat", &resource, &resourceNew);
    // Present and equal in both bundles but never passed as a Source, so the rebuild must not
    // produce it.
    Put("Contents/Resources/unchanged.txt", &unchanged, &unchanged);
    Put("Contents/Frameworks/Plugin/plugin.so", nullptr, &added, 0755);
    Put("Contents/Resources/gone.txt", &gone, nullptr);
    // The empty folder exists only in the new bundle and travels as a Source with isDir set and no
    // file.
    ASSERT_TRUE(QDir().mkpath(newApp() + "/Contents/Frameworks/Empty"));

    DeltaPatch::Source folder;
    folder.path = "Contents/Frameworks/Empty";
    folder.isDir = true;
    DeltaPatch::Source removed;
    removed.path = "Contents/Resources/gone.txt";
    removed.action = DeltaPatch::Action::Remove;
    removed.oldFile = oldApp() + "/" + removed.path;
    // Six sources, so the index must hold six entries, the folder and the removed file included.
    ASSERT_TRUE(Publish({Change(kBinary, 0755), Change(kText), Change("Contents/Resources/image.dat"),
                         Add("Contents/Frameworks/Plugin/plugin.so", 0755), folder, removed}));
    // The count the writer reports is the size of the file it left on disk.
    EXPECT_EQ(stats.bytes, QFileInfo(deltaFile()).size());

    DeltaPatch::Index index;
    QString why;
    ASSERT_TRUE(DeltaPatch::ReadIndex(deltaFile(), index, why)) << why.toStdString();
    EXPECT_EQ(index.baseVersion, kBase);
    EXPECT_EQ(index.version, kVersion);
    ASSERT_EQ(index.entries.size(), 6);
    const DeltaPatch::Entry* binary = FindEntry(index, kBinary);
    ASSERT_NE(binary, nullptr);
    // Either delta encoding is accepted, since the writer chooses between them by which comes out
    // smaller.
    EXPECT_TRUE(binary->encoding == DeltaPatch::Encoding::Delta || binary->encoding == DeltaPatch::Encoding::Approx);
    EXPECT_EQ(binary->size, binaryNew.size());
    EXPECT_EQ(binary->mode, 0755);
    // The index records the SHA-256 of the base the delta was made against; a rebuild compares the
    // installed file with it.
    EXPECT_EQ(binary->oldSha256, QCryptographicHash::hash(binaryOld, QCryptographicHash::Sha256));
    // For 2097752 bytes the frame must stay under 41955 bytes, and the whole patch under 104887
    // (the twentieth checked below).
    EXPECT_LT(binary->length, binaryNew.size() / 50) << "the delta does not shrink the edited binary";
    EXPECT_LT(stats.bytes, binaryNew.size() / 20);
    EXPECT_GE(stats.deltas, 1);
    const DeltaPatch::Entry* gonePath = FindEntry(index, "Contents/Resources/gone.txt");
    ASSERT_NE(gonePath, nullptr);
    EXPECT_EQ(gonePath->action, DeltaPatch::Action::Remove);

    // Snapshots before and after the rebuild prove it reads the installed bundle and writes only
    // to the output folder.
    const treetest::Tree bundleBefore = Snapshot(oldApp());
    // The arguments are the patch, the installed bundle, the version installed, the version
    // expected from the patch, and where the results go.
    ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), why))
        << why.toStdString();
    EXPECT_EQ(Snapshot(oldApp()), bundleBefore);

    struct Expected {
        QString path;
        QByteArray content;
        int mode;
    };
    const Expected expected[] = {
        {kBinary, binaryNew, 0755},
        {kText, textNew, 0644},
        {"Contents/Resources/image.dat", resourceNew, 0644},
        {"Contents/Frameworks/Plugin/plugin.so", added, 0755},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path.toStdString());
        EXPECT_TRUE(ReadFile(outDir() + "/" + e.path) == e.content);
        EXPECT_EQ(ModeOf(outDir() + "/" + e.path), e.mode);
    }
    EXPECT_TRUE(QFileInfo(outDir() + "/Contents/Frameworks/Empty").isDir());
    // Only what the release brings: no removed file, no unchanged one.
    std::vector<std::string> files;
    // Folders are skipped, so the list holds only the files the release brings, in the order
    // Snapshot yields them, which the expected list follows.
    for (const auto& item : Snapshot(outDir()))
        if (item.second != "dir") files.push_back(item.first);
    EXPECT_EQ(files,
              (std::vector<std::string>{"Contents/Frameworks/Plugin/plugin.so", "Contents/MacOS/brevindal",
                                        "Contents/Resources/image.dat", "Contents/Resources/notes.txt"}));
}

// A delta is kept only when it beats the file compressed on its own: a file whose new
// content has nothing in common with the old travels whole, and still rebuilds.
TEST_F(DeltaPatchTest, UnrelatedNewContentTravelsWhole) {
    // Two seeds give two unrelated random contents, so no delta can be smaller than the new file
    // carried on its own.
    const QByteArray oldContent = RandomBytes(64 * 1024, 3);
    const QByteArray newContent = RandomBytes(64 * 1024, 4);
    Put(kBinary, &oldContent, &newContent, 0755);
    ASSERT_TRUE(Publish({Change(kBinary, 0755)}));
    EXPECT_EQ(stats.deltas, 0);
    EXPECT_EQ(stats.whole, 1);
    DeltaPatch::Index index;
    QString why;
    ASSERT_TRUE(DeltaPatch::ReadIndex(deltaFile(), index, why)) << why.toStdString();
    ASSERT_EQ(index.entries.size(), 1);
    // The encoding falls back to Whole while the action stays Change, since the file still
    // replaces an installed one.
    EXPECT_EQ(index.entries[0].encoding, DeltaPatch::Encoding::Whole);
    EXPECT_EQ(index.entries[0].action, DeltaPatch::Action::Change);
    ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), why))
        << why.toStdString();
    EXPECT_TRUE(ReadFile(outDir() + "/" + kBinary) == newContent);
}

// A file above both delta limits is streamed whole (the writer never holds it) and rebuilds.
TEST_F(DeltaPatchTest, FileAboveTheDeltaLimitTravelsWhole) {
    const QByteArray line = "frame of a large, very repetitive resource 0123456789\n";
    QByteArray big;
    // Reserving up front spares repeated reallocation while the buffer grows past
    // MAX_APPROX_FILE_BYTES.
    big.reserve(int(DeltaPatch::MAX_APPROX_FILE_BYTES) + 4096);
    while (big.size() <= DeltaPatch::MAX_APPROX_FILE_BYTES) big += line;
    // The old copy is the first 1 MiB of the new, so the base is related; the size alone keeps the
    // file from any delta.
    QByteArray bigOld = big.left(1024 * 1024);
    Put("Contents/Resources/large.dat", &bigOld, &big);
    // The buffers are freed, since from here on the test compares only the files on disk.
    big.clear();
    bigOld.clear();
    ASSERT_TRUE(Publish({Change("Contents/Resources/large.dat")}));
    EXPECT_EQ(stats.deltas, 0);
    EXPECT_EQ(stats.whole, 1);
    // The content repeats one line, so even carried whole it compresses under 1 MiB.
    EXPECT_LT(stats.bytes, 1024 * 1024);
    DeltaPatch::Index index;
    QString why;
    ASSERT_TRUE(DeltaPatch::ReadIndex(deltaFile(), index, why)) << why.toStdString();
    ASSERT_EQ(index.entries.size(), 1);
    EXPECT_EQ(index.entries[0].encoding, DeltaPatch::Encoding::Whole);
    EXPECT_GT(index.entries[0].size, DeltaPatch::MAX_APPROX_FILE_BYTES);
    ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), why))
        << why.toStdString();
    const QString result = outDir() + "/Contents/Resources/large.dat";
    // The size must match the index, then the bytes are compared by hashing both files rather than
    // holding the large file twice in one comparison.
    EXPECT_EQ(QFileInfo(result).size(), index.entries[0].size);
    QFile a(result);
    QFile b(newApp() + "/Contents/Resources/large.dat");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QCryptographicHash::hash(a.readAll(), QCryptographicHash::Sha256) ==
                QCryptographicHash::hash(b.readAll(), QCryptographicHash::Sha256));
}

// Between the two limits a changed file is no zstd delta (its window would be too large) but
// travels in the approximate-match encoding, whose rebuild holds only the old file.
TEST_F(DeltaPatchTest, FileBetweenTheLimitsTravelsAsAnApproximateDelta) {
    // A resource pack grown from 1 MiB to 65 by repeating itself, with a few edits.
    const QByteArray bigOld = RandomBytes(1024 * 1024, 12);
    // Sixty-five copies of 1 MiB, 600 bytes longer after Edited; the ASSERTs check it falls
    // between the two limits rather than assume so.
    const QByteArray big = Edited(bigOld.repeated(65));
    ASSERT_GT(big.size(), DeltaPatch::MAX_DELTA_FILE_BYTES);
    ASSERT_LE(big.size(), DeltaPatch::MAX_APPROX_FILE_BYTES);
    Put("Contents/Resources/large.dat", &bigOld, &big);
    ASSERT_TRUE(Publish({Change("Contents/Resources/large.dat")}));
    // `approx` counts the files kept in the approximate-match encoding.
    EXPECT_EQ(stats.approx, 1);
    EXPECT_LT(stats.bytes, 1024 * 1024);
    QString why;
    ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), why))
        << why.toStdString();
    EXPECT_TRUE(ReadFile(outDir() + "/Contents/Resources/large.dat") == big);
}

// Code that moved between two builds of a real program of this build: the publisher keeps the
// approximate-match encoding, several times smaller than the zstd delta, and it rebuilds.
TEST_F(DeltaPatchTest, MovedCodeTravelsInTheApproximateEncoding) {
    // The test program itself serves as realistic machine code that a real build would produce.
    const QByteArray program = ReadFile(QCoreApplication::applicationFilePath());
    ASSERT_GT(program.size(), 100000);
    QByteArray rebuilt = program;
    // The 700 random bytes go in a third of the way in, as if a function there had grown.
    const int at = rebuilt.size() / 3;
    rebuilt.insert(at, RandomBytes(700, 11));
    // Relative addresses pointing back across the insertion shift by its length.
    for (int i = at + 800; i + 4 <= rebuilt.size(); i += 26) {
        quint32 v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | quint8(rebuilt.at(i + k));
        v += 700;
        for (int k = 0; k < 4; ++k, v >>= 8) rebuilt[i + k] = char(v & 0xff);
    }
    Put(kBinary, &program, &rebuilt, 0755);
    QStringList lines;
    QString why;
    // The last argument receives each progress line the writer reports, collected here for the
    // checks below.
    ASSERT_TRUE(DeltaPatch::Write(deltaFile(), kBase, kVersion, {Change(kBinary, 0755)}, stats, why,
                                  [&](const QString& line) { lines << line; }))
        << why.toStdString();
    EXPECT_EQ(stats.approx, 1);
    DeltaPatch::Index index;
    ASSERT_TRUE(DeltaPatch::ReadIndex(deltaFile(), index, why)) << why.toStdString();
    ASSERT_EQ(index.entries.size(), 1);
    EXPECT_EQ(index.entries[0].encoding, DeltaPatch::Encoding::Approx);
    // The kept frame must stay under 1% of the rebuilt program.
    EXPECT_LT(index.entries[0].length, rebuilt.size() / 100);
    // The progress names the file and every encoding tried.
    const QString said = lines.join('\n');
    // The progress must name the file with its 1/1 position, say that approx was kept, and mention
    // the zstd delta it was weighed against.
    EXPECT_TRUE(said.contains("1/1 " + kBinary) && said.contains("kept as approx") && said.contains("zstd delta"))
        << said.toStdString();
    ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), why))
        << why.toStdString();
    EXPECT_TRUE(ReadFile(outDir() + "/" + kBinary) == rebuilt);
    // The mode given to Change survives the approximate path as it does the others.
    EXPECT_EQ(ModeOf(outDir() + "/" + kBinary), 0755);
}

// The rebuild of a file in the approximate-match encoding refuses what it cannot vouch for as
// the zstd delta's does: its base is checked as it is read (the frame itself only knows sizes),
// and the result is checked against the index.
TEST_F(DeltaPatchTest, RebuildRefusesAnApproximateDeltaItCannotVouchFor) {
    // A random 256 KiB base, small enough that the spoiled cases run quickly.
    const QByteArray binaryOld = RandomBytes(256 * 1024, 21);
    QByteArray rebuilt = binaryOld;
    // Relative addresses that point back across a grown function shift by its size.
    rebuilt.insert(60000, RandomBytes(700, 22));
    // One byte every 26 from 61000 gets 0x40 added, wrapping within char, which imitates addresses
    // shifted by the insertion.
    for (int i = 61000; i + 4 <= rebuilt.size(); i += 26) rebuilt[i] = char(rebuilt[i] + 0x40);
    Put(kBinary, &binaryOld, &rebuilt, 0755);
    // The cases below only test the approximate path, so the writer must have chosen it for this
    // content.
    ASSERT_TRUE(Publish({Change(kBinary, 0755)}));
    ASSERT_EQ(stats.approx, 1);
    const QString binaryInBundle = oldApp() + "/" + kBinary;
    const QByteArray pristine = ReadFile(deltaFile());
    DeltaPatch::Index index;
    QString why;
    ASSERT_TRUE(DeltaPatch::ReadIndex(deltaFile(), index, why)) << why.toStdString();
    ASSERT_EQ(index.entries.size(), 1);
    // The file offset of the middle byte of the binary's frame; flipping it damages the encoded
    // data without touching the index.
    const qint64 frameMiddle = index.entries[0].offset + index.entries[0].length / 2;

    // Returns a callable rather than editing at once, so each case rewrites the pristine patch
    // only when its turn comes; `edit` is copied in because the callable outlives this call.
    const auto editEntry = [&](const std::function<void(QJsonObject&)>& edit) {
        return [this, edit] { return deltatest::RewriteEntry(deltaFile(), kBinary, edit); };
    };
    struct Case {
        const char* name;
        std::function<bool()> spoil;
        QString whyHas;
    };
    const Case cases[] = {
        {"the installed file differs by one byte",
         [&] {
             QByteArray changed = binaryOld;
             // One bit of byte 100 flipped is enough for the installed base's SHA-256 to differ
             // from the index.
             changed[100] = char(changed[100] ^ 0x01);
             return WriteWithMode(binaryInBundle, changed, 0755);
         },
         "differs from the file"},
        // Sparse: nothing of it is read.
        {"the installed file is above the limit",
         [&] { return QFile::resize(binaryInBundle, DeltaPatch::MAX_APPROX_FILE_BYTES + 1); },
         "larger than a delta's base"},
        {"a byte flipped inside the frame",
         [&] {
             QByteArray bytes = pristine;
             // One bit flipped mid-frame; the expected reason only has to name the file.
             bytes[int(frameMiddle)] = char(bytes[int(frameMiddle)] ^ 0x01);
             return WriteFile(deltaFile(), bytes);
         },
         kBinary},
        {"the index names a wrong SHA-256 for the result",
         editEntry([](QJsonObject& e) { e.insert("sha256", QString(64, QLatin1Char('0'))); }), "another SHA-256"},
        {"the index names a size one smaller",
         editEntry([](QJsonObject& e) { e.insert("size", e.value("size").toDouble() - 1); }), "does not decode"},
    };
    // Each case restores the pristine patch and base, then a sanity rebuild proves that state
    // works, so the refusal that follows comes from the spoil alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(deltaFile(), pristine));
        // Removing first replaces whatever an earlier case left, such as a file resized to a
        // sparse giant, with a fresh regular file.
        QFile::remove(binaryInBundle);
        ASSERT_TRUE(WriteWithMode(binaryInBundle, binaryOld, 0755));
        QDir(outDir()).removeRecursively();
        QString sanity;
        ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), sanity))
            << sanity.toStdString();
        ASSERT_TRUE(ReadFile(outDir() + "/" + kBinary) == rebuilt);
        QDir(outDir()).removeRecursively();

        // A spoil returns false when its own setup failed, which stops the test rather than
        // testing nothing.
        ASSERT_TRUE(c.spoil());
        QString reason;
        EXPECT_FALSE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), reason));
        EXPECT_TRUE(reason.contains(c.whyHas)) << reason.toStdString();
        // A refused rebuild must leave no output folder, not even a partly written one.
        EXPECT_FALSE(QFileInfo::exists(outDir())) << "nothing half-rebuilt stays behind";
    }
}

// Every way a rebuild must refuse: the delta is for another release or another base, the
// installed files are not the ones it was made against, or the file itself is damaged or
// forged. The bundle is only read; when the base does not match nothing is written.
TEST_F(DeltaPatchTest, RebuildRefusesWhatItCannotVouchFor) {
    // The small release gives one changed binary, one changed text, one added and one removed file
    // to spoil.
    PublishSmallRelease();
    const QString binaryInBundle = oldApp() + "/" + kBinary;
    DeltaPatch::Index index;
    QString why;
    ASSERT_TRUE(DeltaPatch::ReadIndex(deltaFile(), index, why)) << why.toStdString();
    const DeltaPatch::Entry* binary = FindEntry(index, kBinary);
    ASSERT_NE(binary, nullptr);
    ASSERT_TRUE(binary->encoding == DeltaPatch::Encoding::Delta || binary->encoding == DeltaPatch::Encoding::Approx);
    // Middle of the binary's frame, whichever delta encoding the writer chose for it.
    const qint64 frameMiddle = binary->offset + binary->length / 2;
    const QByteArray pristine = ReadFile(deltaFile());

    struct Case {
        const char* name;
        std::function<bool()> spoil;  // false when the setup failed
        QString bundleVersion;
        QString version;
        QString whyHas;
        bool baseCheck;  // refused before anything is written
    };
    // Flips one bit of the pristine patch at `at` and writes the result over the patch file.
    const auto flipDeltaByte = [&](qint64 at) {
        QByteArray bytes = pristine;
        bytes[int(at)] = char(bytes[int(at)] ^ 0x01);
        return WriteFile(deltaFile(), bytes);
    };
    // Rewrites the index entry for `rel` in the patch file through the support helper.
    const auto editResult = [&](const QString& rel, const std::function<void(QJsonObject&)>& edit) {
        return deltatest::RewriteEntry(deltaFile(), rel, edit);
    };
    // The first two cases spoil no file; they pass Rebuild a bundle version or target version
    // other than the patch's.
    const Case cases[] = {
        {"the bundle is of another version", [] { return true; }, "1.9.0.0", kVersion, "applies to version",
         true},
        {"the delta is for another version", [] { return true; }, kBase, "2.2.0.0", "is for version", true},
        {"an installed file differs by one byte",
         [&] {
             // A one-bit change in the installed binary, caught by comparing its SHA-256 with the
             // index before anything is written.
             QByteArray changed = binaryOld;
             changed[100] = char(changed[100] ^ 0x01);
             return WriteWithMode(binaryInBundle, changed, 0755);
         },
         kBase, kVersion, "differs from the file", true},
        {"an installed file is missing", [&] { return QFile::remove(binaryInBundle); }, kBase, kVersion,
         "missing or not a regular file", true},
        {"an installed file is a link to the right content",
         [&] {
             const QString elsewhere = path("elsewhere.bin");
             // The content is still right but the path is now a symlink to it, which the rebuild
             // refuses for not being a regular file.
             return QFile::rename(binaryInBundle, elsewhere) && QFile::link(elsewhere, binaryInBundle);
         },
         kBase, kVersion, "not a regular file", true},
        {"a byte flipped inside the delta frame", [&] { return flipDeltaByte(frameMiddle); }, kBase, kVersion,
         kBinary, false},
        {"the delta patch cut short",
         [&] { return WriteFile(deltaFile(), pristine.left(pristine.size() - 40)); }, kBase, kVersion,
         "not a delta patch", true},
        {"the index names a wrong SHA-256 for a result",
         [&] {
             // The text's entry is edited, and these cases are caught only after decoding, which
             // is why baseCheck is false for them.
             return editResult(kText,
                               [](QJsonObject& e) { e.insert("sha256", QString(64, QLatin1Char('0'))); });
         },
         kBase, kVersion, "another SHA-256", false},
        {"the index names a size one smaller",
         [&] {
             return editResult(kText,
                               [](QJsonObject& e) { e.insert("size", e.value("size").toDouble() - 1); });
         },
         kBase, kVersion, "longer than the index says", false},
        {"the index names a size one larger",
         [&] {
             return editResult(kText,
                               [](QJsonObject& e) { e.insert("size", e.value("size").toDouble() + 1); });
         },
         kBase, kVersion, "shorter than the index says", false},
    };
    // As above, each case starts from the published pair with the original binary reinstalled,
    // confirmed by a sanity rebuild.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the published pair.
        ASSERT_TRUE(WriteFile(deltaFile(), pristine));
        // Removing before writing replaces a symlink left by the link case with a regular file.
        QFile::remove(binaryInBundle);
        ASSERT_TRUE(WriteWithMode(binaryInBundle, binaryOld, 0755));
        QDir(outDir()).removeRecursively();
        QString sanity;
        ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), sanity))
            << sanity.toStdString();
        QDir(outDir()).removeRecursively();

        ASSERT_TRUE(c.spoil());
        const treetest::Tree bundleBefore = Snapshot(oldApp());
        QString reason;
        EXPECT_FALSE(
            DeltaPatch::Rebuild(deltaFile(), oldApp(), c.bundleVersion, c.version, outDir(), reason));
        EXPECT_TRUE(reason.contains(c.whyHas)) << reason.toStdString();
        EXPECT_EQ(Snapshot(oldApp()), bundleBefore);
        // Only cases refused at the base check must leave no output folder; later refusals are
        // checked for the reason and the untouched bundle.
        if (c.baseCheck) EXPECT_FALSE(QFileInfo::exists(outDir()));
    }
}

namespace {

// The smallest index that names every kind of entry.
QJsonObject ValidIndex() {
    // Lower-case hex, which the parser turns into 32 bytes of 0xaa and 0xbb, as
    // AcceptsAMinimalIndex checks.
    const QString sha = QString(64, QLatin1Char('a'));
    const QString oldSha = QString(64, QLatin1Char('b'));
    // A folder carries only path, type and action: no hash, size or frame.
    QJsonObject folder{{"path", "Contents/Frameworks/Empty"}, {"type", "folder"}, {"action", "add"}};
    // The added file's frame covers bytes 8 to 28 of the patch.
    QJsonObject added{{"path", "Contents/Resources/new.txt"},
                      {"type", "file"},
                      {"action", "add"},
                      {"sha256", sha},
                      {"size", 10},
                      {"mode", 0644},
                      {"encoding", "whole"},
                      {"offset", 8},
                      {"length", 20}};
    // The changed file's frame covers bytes 28 to 100, ending exactly at kDataEnd, so a length of
    // 73 passes it.
    QJsonObject changed{{"path", "Contents/MacOS/brevindal"},
                        {"type", "file"},
                        {"action", "change"},
                        {"oldSha256", oldSha},
                        {"sha256", sha},
                        {"size", 1000},
                        {"mode", 0755},
                        {"encoding", "delta"},
                        {"offset", 28},
                        {"length", 72}};
    // A removal names only what goes; it has no hash, size or frame.
    QJsonObject removed{{"path", "Contents/Resources/gone.txt"}, {"type", "file"}, {"action", "remove"}};
    return QJsonObject{{"format", 1},
                       {"baseVersion", "2.0.0.0"},
                       {"version", "2.1.0.0"},
                       {"entries", QJsonArray{folder, added, changed, removed}}};
}

// The frames run from 8, just past the head, to 28 + 72 = 100, where the index would begin.
const qint64 kDataEnd = 100;  // just past the last frame of ValidIndex()

// Compact JSON, so the byte counts the tests derive from it carry no whitespace.
QByteArray Json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// ValidIndex() with entry `at` changed by `edit`.
QByteArray WithEntry(int at, const std::function<void(QJsonObject&)>& edit) {
    // QJsonObject and QJsonArray values come out as copies, so the edited entry has to be put back
    // into the array and the array into the index.
    QJsonObject index = ValidIndex();
    QJsonArray entries = index.value("entries").toArray();
    QJsonObject e = entries.at(at).toObject();
    edit(e);
    entries.replace(at, e);
    index.insert("entries", entries);
    return Json(index);
}

// Applies `edit` to the index's top level for the cases that spoil format, versions or entries.
QByteArray WithRoot(const std::function<void(QJsonObject&)>& edit) {
    QJsonObject index = ValidIndex();
    edit(index);
    return Json(index);
}

// The lambda keeps `key` as a pointer, so callers pass string literals, which outlive it.
std::function<void(QJsonObject&)> Set(const char* key, const QJsonValue& value) {
    return [key, value](QJsonObject& o) { o.insert(QLatin1String(key), value); };
}

// Removes `key` from whichever object the returned edit is applied to.
std::function<void(QJsonObject&)> Drop(const char* key) {
    return [key](QJsonObject& o) { o.remove(QLatin1String(key)); };
}

}  // namespace

TEST(DeltaPatchIndexTest, AcceptsAMinimalIndex) {
    DeltaPatch::Index index;
    QString why;
    // kDataEnd is the bound frames must stay within, as if the index started right after the last
    // frame.
    ASSERT_TRUE(DeltaPatch::ParseIndex(Json(ValidIndex()), kDataEnd, index, why)) << why.toStdString();
    EXPECT_EQ(index.baseVersion, "2.0.0.0");
    EXPECT_EQ(index.version, "2.1.0.0");
    ASSERT_EQ(index.entries.size(), 4);
    EXPECT_TRUE(index.entries[0].isDir);
    EXPECT_EQ(index.entries[1].action, DeltaPatch::Action::Add);
    EXPECT_EQ(index.entries[1].encoding, DeltaPatch::Encoding::Whole);
    // The hex string is decoded to raw bytes.
    EXPECT_EQ(index.entries[1].sha256, QByteArray(32, char(0xaa)));
    EXPECT_EQ(index.entries[1].offset, 8);
    EXPECT_EQ(index.entries[1].length, 20);
    EXPECT_EQ(index.entries[2].action, DeltaPatch::Action::Change);
    EXPECT_EQ(index.entries[2].encoding, DeltaPatch::Encoding::Delta);
    EXPECT_EQ(index.entries[2].oldSha256, QByteArray(32, char(0xbb)));
    EXPECT_EQ(index.entries[2].mode, 0755);
    EXPECT_EQ(index.entries[2].size, 1000);
    EXPECT_EQ(index.entries[3].action, DeltaPatch::Action::Remove);
}

// Each case spoils one thing of the valid index; the parser refuses it and says why.
TEST(DeltaPatchIndexTest, RefusesWhatIsOutOfBounds) {
    struct Case {
        const char* name;
        QByteArray json;
        const char* whyHas;
    };
    // Most cases spoil entry 1, the added file, whose path no other entry shares.
    const auto path = [](const QString& p) { return WithEntry(1, Set("path", p)); };
    const QString longSegment = "Contents/" + QString(300, QLatin1Char('s'));
    const Case cases[] = {
        {"a climbing path", path("../x"), "hidden"},
        {"an absolute path", path("/abs"), "empty segment"},
        {"an empty segment", path("a//b"), "empty segment"},
        {"a hidden name", path("Contents/.hidden"), "hidden"},
        {"a dot segment", path("a/./b"), "hidden"},
        {"a backslash", path("Contents\\MacOS\\x"), "control character"},
        {"a control character", path(QStringLiteral("Contents/a\x01z")), "control character"},
        {"a 300-byte segment", path(longSegment), "segment longer"},
        {"an empty path", path(""), "is empty"},
        {"a duplicate path", path("Contents/MacOS/brevindal"), "listed twice"},
        {"an unknown action", WithEntry(1, Set("action", "rename")), "unknown action"},
        {"an unknown type", WithEntry(1, Set("type", "link")), "unknown type"},
        {"an unknown encoding", WithEntry(2, Set("encoding", "bsdiff")), "unknown encoding"},
        {"a delta on an added file", WithEntry(1, Set("encoding", "delta")), "unknown encoding"},
        {"an approximate delta on an added file", WithEntry(1, Set("encoding", "approx")), "unknown encoding"},
        {"a changed folder", WithEntry(0, Set("action", "change")), "folder that is not added"},
        {"a frame before the head", WithEntry(1, Set("offset", 4)), "outside"},
        {"a frame past the data", WithEntry(2, Set("length", 73)), "outside"},
        {"a frame starting past the data", WithEntry(1, Set("offset", 101)), "outside"},
        {"an empty frame", WithEntry(1, Set("length", 0)), "outside"},
        {"a negative size", WithEntry(1, Set("size", -1)), "valid sha256, size"},
        {"a fractional size", WithEntry(1, Set("size", 1.5)), "valid sha256, size"},
        {"a size in a string", WithEntry(1, Set("size", "10")), "valid sha256, size"},
        {"a size beyond exact doubles", WithEntry(1, Set("size", 1e300)), "valid sha256, size"},
        {"a missing length", WithEntry(1, Drop("length")), "valid sha256, size"},
        {"a negative offset", WithEntry(1, Set("offset", -8)), "valid sha256, size"},
        {"an upper-case sha256", WithEntry(1, Set("sha256", QString(64, QLatin1Char('A')))), "valid sha256"},
        {"a short sha256", WithEntry(1, Set("sha256", QString(63, QLatin1Char('a')))), "valid sha256"},
        {"a sha256 that is not hex", WithEntry(1, Set("sha256", QString(64, QLatin1Char('g')))),
         "valid sha256"},
        {"a change without oldSha256", WithEntry(2, Drop("oldSha256")), "without the SHA-256"},
        {"a change with a bad oldSha256", WithEntry(2, Set("oldSha256", "abc")), "without the SHA-256"},
        {"a delta of a file above the limit",
         WithEntry(2, Set("size", double(DeltaPatch::MAX_DELTA_FILE_BYTES + 1))), "larger than a delta"},
        {"an approximate delta of a file above its limit",
         WithEntry(2, [](QJsonObject& o) {
             // Switching the encoding to approx tests the larger approximate limit: one byte past
             // it is refused just as the zstd limit is.
             o.insert("encoding", "approx");
             o.insert("size", double(DeltaPatch::MAX_APPROX_FILE_BYTES + 1));
         }),
         "larger than a delta"},
        {"format 2", WithRoot(Set("format", 2)), "unknown format"},
        {"format as text", WithRoot(Set("format", "1")), "unknown format"},
        {"no format", WithRoot(Drop("format")), "unknown format"},
        {"a base version of three parts", WithRoot(Set("baseVersion", "2.0.0")), "no release versions"},
        {"a pre-release version", WithRoot(Set("version", "2.1.0.0-beta")), "no release versions"},
        {"a version as a number", WithRoot(Set("version", 2.1)), "no release versions"},
        {"entries that are no list", WithRoot(Set("entries", QJsonObject())), "no list of entries"},
        {"an index that is a list", "[]", "not a JSON object"},
        {"an index that is a string", "\"index\"", "not a JSON object"},
        {"an index that is no JSON", "{\"format\": 1,", "not a JSON object"},
    };
    // Each case must fail to parse and give a reason naming what broke, so a refusal for some
    // other reason does not pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeltaPatch::Index index;
        QString why;
        EXPECT_FALSE(DeltaPatch::ParseIndex(c.json, kDataEnd, index, why)) << c.json.toStdString();
        EXPECT_TRUE(why.contains(QLatin1String(c.whyHas))) << why.toStdString();
    }
}

// The packed index (what the publisher writes): both sizes at the tail checked against the
// bound and the file before anything is unpacked, the stream exactly the size it claims.
TEST_F(DeltaPatchTest, ReadIndexUnpacksThePackedIndex) {
    // The same valid index, with its frames ending at kDataEnd, is packed and framed in several
    // ways below.
    const QByteArray json = Json(ValidIndex());
    QByteArray packed;
    QString packWhy;
    // The packed form is what the publisher writes; the cases build files around it by hand.
    ASSERT_TRUE(Vesk::IndexPacking::Pack(json, packed, packWhy)) << packWhy.toStdString();
    // The packed tail carries the unpacked size, the packed size and the BRVDIDX2 magic, so the
    // index can be found from the end of the file.
    const auto tail = [](quint64 raw, quint64 size) {
        return deltatest::U64(raw) + deltatest::U64(size) + QByteArrayLiteral("BRVDIDX2");
    };
    // Filler from the end of the 8-byte head to kDataEnd, so the index begins where ValidIndex's
    // frames end.
    const QByteArray frames(kDataEnd - 8, 'f');
    const quint64 raw = quint64(json.size());
    const quint64 size = quint64(packed.size());
    QByteArray damaged = packed;
    // One byte XORed with 0x55 in the middle of the packed stream.
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
    QByteArray longer;
    // The index plus one space, packed: its unpacked size is one byte more than `raw`, for the
    // case whose tail claims `raw`.
    ASSERT_TRUE(Vesk::IndexPacking::Pack(json + " ", longer, packWhy));
    struct Case {
        const char* name;
        QByteArray file;
        const char* whyHas;  // empty: read
    };
    const Case cases[] = {
        {"a packed index", "BRVDELTA" + frames + packed + tail(raw, size), ""},
        {"the same index unpacked, as first written",
         "BRVDELTA" + frames + json + deltatest::U64(raw) + QByteArrayLiteral("BRVDIDX1"), ""},
        {"unpacked above the bound", "BRVDELTA" + frames + packed + tail(DeltaPatch::MAX_INDEX_BYTES + 1, size),
         "impossible size"},
        {"unpacked size of 2^64-1", "BRVDELTA" + frames + packed + tail(~quint64(0), size), "impossible size"},
        {"packed past the head", "BRVDELTA" + frames + packed + tail(raw, size + kDataEnd), "impossible size"},
        {"packed size of 2^63", "BRVDELTA" + frames + packed + tail(raw, quint64(1) << 63), "impossible size"},
        {"a damaged stream", "BRVDELTA" + frames + damaged + tail(raw, size), "index"},
        {"a stream cut short", "BRVDELTA" + frames + packed.left(packed.size() - 3) + tail(raw, size - 3),
         "damaged"},
        {"a stream longer than it says", "BRVDELTA" + frames + longer + tail(raw, quint64(longer.size())),
         "not the size"},
        {"a stream shorter than it says", "BRVDELTA" + frames + packed + tail(raw + 1, size), "not the size"},
        {"a stream followed by other data", "BRVDELTA" + frames + packed + "xx" + tail(raw, size + 2),
         "followed by other data"},
        {"the tail alone", QByteArrayLiteral("BRVDELTA") + tail(0, 0), "damaged"},
        {"plain JSON under the packed tail", "BRVDELTA" + frames + json + tail(raw, raw), "damaged"},
    };
    // The same file name is rewritten for every case, so each reads only its own bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(deltaFile(), c.file));
        DeltaPatch::Index index;
        QString why;
        const bool ok = DeltaPatch::ReadIndex(deltaFile(), index, why);
        // A read is expected to succeed exactly when the case gives an empty reason.
        EXPECT_EQ(ok, *c.whyHas == 0) << why.toStdString();
        if (ok) {
            EXPECT_EQ(index.entries.size(), ValidIndex().value("entries").toArray().size());
        } else {
            EXPECT_TRUE(why.contains(QLatin1String(c.whyHas))) << why.toStdString();
        }
    }
}

// The file around the index: magics, the size at the tail and the bound on it.
TEST_F(DeltaPatchTest, ReadIndexChecksTheFrameAroundTheIndex) {
    const QByteArray json = Json(ValidIndex());
    // Eight bytes little-endian, then the BRVDIDX1 magic: 300 becomes 2c 01 00 00 00 00 00 00.
    const auto tail = [](quint64 n) {
        QByteArray size(8, '\0');
        for (int i = 0; i < 8; ++i, n >>= 8) size[i] = char(n & 0xff);
        return size + QByteArrayLiteral("BRVDIDX1");
    };
    // As in the packed test, filler so the index begins at kDataEnd.
    const QByteArray frames(kDataEnd - 8, 'f');
    struct Case {
        const char* name;
        QByteArray file;
        bool ok;
    };
    const Case cases[] = {
        {"a well-formed file", "BRVDELTA" + frames + json + tail(quint64(json.size())), true},
        {"another head", "BRVDELTB" + frames + json + tail(quint64(json.size())), false},
        {"another tail", "BRVDELTA" + frames + json + tail(quint64(json.size())).replace("IDX1", "IDX9"),
         false},
        {"an index size past the head", "BRVDELTA" + frames + json + tail(quint64(json.size()) + kDataEnd),
         false},
        {"an index size of 2^63", "BRVDELTA" + frames + json + tail(quint64(1) << 63), false},
        {"an index size of 2^64-1", "BRVDELTA" + frames + json + tail(~quint64(0)), false},
        {"only the magics", QByteArrayLiteral("BRVDELTA") + tail(0), false},
        {"an empty file", QByteArray(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(deltaFile(), c.file));
        DeltaPatch::Index index;
        QString why;
        // Only success or failure is checked here, plus that a failure always says something.
        EXPECT_EQ(DeltaPatch::ReadIndex(deltaFile(), index, why), c.ok) << why.toStdString();
        if (!c.ok) EXPECT_FALSE(why.isEmpty());
    }
}

namespace {

// The added file that the bomb cases inflate, share and overlap.
const QString kZeros = QStringLiteral("Contents/Resources/zeros.bin");

// What a host without the signing key can make of a delta patch: entries that claim more than
// their frames, frames that several entries share, results past every bound. Each is refused
// from its index, before a byte is written.
class DeltaPatchBombTest : public DeltaPatchTest {
protected:
    // Three files added to an otherwise empty release, so all three travel whole and every case
    // spoils frames of Whole entries.
    void SetUp() override {
        const QByteArray zeros(8 * 1024 * 1024, '\0');
        const QByteArray a = "resource a\n";
        const QByteArray b = "resource b, a little longer\n";
        Put(kZeros, nullptr, &zeros);
        Put("Contents/Resources/a.txt", nullptr, &a);
        Put("Contents/Resources/b.txt", nullptr, &b);
        ASSERT_TRUE(Publish({Add(kZeros), Add("Contents/Resources/a.txt"), Add("Contents/Resources/b.txt")}));
        ASSERT_EQ(stats.whole, 3);
        // The installed bundle exists but holds nothing, since added files need no base.
        QDir().mkpath(oldApp());
        // Saved after publishing, so every case starts from the unspoiled patch.
        pristine = ReadFile(deltaFile());
    }

    // The release's tree as the publisher would sign it: the three files at their sizes.
    Vesk::BundleTree Tree() const {
        // Versions and the three nodes match the published patch, so the sanity rebuild passes
        // with this tree.
        Vesk::BundleTree tree;
        tree.version = kVersion;
        tree.baseVersion = kBase;
        for (const QString& rel : {kZeros, QStringLiteral("Contents/Resources/a.txt"),
                                   QStringLiteral("Contents/Resources/b.txt")}) {
            Vesk::BundleTree::Node node;
            node.path = rel;
            // Each node takes its size from the file in the new bundle, the size the rebuild must
            // produce.
            node.size = QFileInfo(newApp() + "/" + rel).size();
            tree.nodes.append(node);
        }
        return tree;
    }

    QByteArray pristine;
};

}  // namespace

TEST_F(DeltaPatchBombTest, EntriesClaimingMoreThanTheirBoundsAreRefusedBeforeAnyWrite) {
    // Returns an entry edit that sets `size`, shared by the cases that only inflate a claimed
    // size.
    const auto setSize = [](double size) { return [size](QJsonObject& e) { e.insert("size", size); }; };
    struct Case {
        const char* name;
        std::function<bool()> spoil;
        QString whyHas;
        std::function<void(Vesk::BundleTree&)> tree;  // rebuilt with this tree when set
    };
    const Case cases[] = {
        {"a whole entry claiming 1 TiB",
         [&] { return deltatest::RewriteEntry(deltaFile(), kZeros, setSize(double(1LL << 40))); },
         "larger than a file carried whole"},
        {"a whole entry just past its cap",
         [&] {
             // One byte past the cap on files carried whole is refused just as 1 TiB is.
             return deltatest::RewriteEntry(deltaFile(), kZeros, setSize(double(DeltaPatch::MAX_WHOLE_FILE_BYTES + 1)));
         },
         "larger than a file carried whole"},
        {"50 entries sharing one frame",
         [&] {
             // Fifty copies of the zeros entry under new paths, all pointing at the one frame, so
             // each new path is checked and refused before any result is written.
             return deltatest::RewriteIndex(deltaFile(), [](QJsonObject& index) {
                 QJsonArray entries = index.value("entries").toArray();
                 QJsonObject zeros;
                 for (const auto& e : entries)
                     if (e.toObject().value("path").toString() == kZeros) zeros = e.toObject();
                 for (int i = 0; i < 50; ++i) {
                     zeros.insert("path", QStringLiteral("Contents/Resources/copy%1.bin").arg(i));
                     entries.append(zeros);
                 }
                 index.insert("entries", entries);
             });
         },
         "overlap or are shared"},
        {"a frame starting inside another",
         [&] {
             DeltaPatch::Index index;
             QString why;
             if (!DeltaPatch::ReadIndex(deltaFile(), index, why)) return false;
             const DeltaPatch::Entry* zeros = FindEntry(index, kZeros);
             // a.txt's frame is moved to start one byte into the zeros frame and end where it
             // ends, an overlap that is not a full share.
             return zeros && deltatest::RewriteEntry(deltaFile(), "Contents/Resources/a.txt", [zeros](QJsonObject& e) {
                        e.insert("offset", double(zeros->offset + 1));
                        e.insert("length", double(zeros->length - 1));
                    });
         },
         "overlap or are shared"},
        {"results together past the total cap",
         [&] {
             // Each result gets one third of MAX_RESULT_BYTES plus one; as the third is floored,
             // the three together are one to three bytes past the cap.
             const double size = double(DeltaPatch::MAX_RESULT_BYTES / 3 + 1);
             return deltatest::RewriteEntry(deltaFile(), kZeros, setSize(size)) &&
                    deltatest::RewriteEntry(deltaFile(), "Contents/Resources/a.txt", setSize(size)) &&
                    deltatest::RewriteEntry(deltaFile(), "Contents/Resources/b.txt", setSize(size));
         },
         "results of the delta patch are larger"},
        // Within every cap, but not what the signed tree says.
        {"a result larger than the tree says",
         [] { return true; }, "not a file of the release's tree",
         [](Vesk::BundleTree& tree) { tree.nodes[0].size = 100; }},
        {"a result the tree does not list",
         [] { return true; }, "not a file of the release's tree",
         [](Vesk::BundleTree& tree) { tree.nodes.removeFirst(); }},
    };
    // A sanity rebuild with the full tree precedes each spoil, so the refusal comes from the spoil
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(deltaFile(), pristine));
        Vesk::BundleTree tree = Tree();
        QString sanity;
        ASSERT_TRUE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), sanity, &tree))
            << sanity.toStdString();
        QDir(outDir()).removeRecursively();

        ASSERT_TRUE(c.spoil());
        // Only the last two cases alter the tree; the others rebuild with no tree at all.
        if (c.tree) c.tree(tree);
        QString why;
        EXPECT_FALSE(DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), why, c.tree ? &tree : nullptr));
        EXPECT_TRUE(why.contains(c.whyHas)) << why.toStdString();
        // Every refusal here comes from the index, before the output folder is made.
        EXPECT_FALSE(QFileInfo::exists(outDir())) << "refused before the output folder was made";
    }
}

// A write the system refuses names the system's reason: here the file size limit of the
// process, which cuts a write short before refusing the next, as a filling disk does.
TEST_F(DeltaPatchBombTest, AFailedWriteSaysWhy) {
    // The current limit is saved so it can be restored after the rebuild.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of the signal ending
    // the process.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // The limit sits well below the 8 MiB of zeros the rebuild must write, so that write is cut
    // short and the next refused.
    small.rlim_cur = 3 * 1024 * 1024 + 5;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString why;
    // The result is kept and the limit and handler restored before any check, so later tests in
    // the process write without the limit.
    const bool rebuilt = DeltaPatch::Rebuild(deltaFile(), oldApp(), kBase, kVersion, outDir(), why);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(rebuilt);
    // The reason carries the system's own text for EFBIG, localised as strerror gives it.
    EXPECT_TRUE(why.contains(QString::fromLocal8Bit(std::strerror(EFBIG)))) << why.toStdString();
    // The reason also names the file whose write failed.
    EXPECT_TRUE(why.contains(kZeros)) << why.toStdString();
}
