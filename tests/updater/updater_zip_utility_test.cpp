// Unpacking zip patches: suffix rules, layout, executables, hostile entry names,
// damaged archives, and archives written by other tools.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BundleTree.h"
#include "FileUtility.h"
#include "TestSupport.h"
#include "TreeHelpers.h"
#include "ZipUtility.h"

using treetest::ReadFile;
using treetest::Snapshot;
using treetest::WriteFile;
using Vesk::ZipUtility;

namespace {

const QFileDevice::Permissions kMode0755 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

QString Fixture(const char* name) {
    return QString::fromStdString(testsupport::env("BREVINDAL_SOURCE_DIR")) + "/tests/updater/data/" + name;
}

class ZipUtilityTest : public ::testing::Test {
protected:
    // Copies a fixture into the download folder under `asName`.
    QString Place(const char* fixture, const QString& asName) {
        const QString target = tmp.path() + "/downloads/" + asName;
        QDir().mkpath(tmp.path() + "/downloads");
        EXPECT_TRUE(QFile::copy(Fixture(fixture), target)) << fixture;
        return target;
    }
    static QFileDevice::Permissions Mode(const QString& path) {
        return QFile::permissions(path) & (kMode0755 | QFileDevice::WriteGroup | QFileDevice::WriteOther);
    }
    QTemporaryDir tmp;
};

}  // namespace

// One unpack of an archive holding every kind of entry, checked entry by entry: files in
// MacOS are marked executable, folder entries are made one level deep, and names that climb
// out or are too long for the file system are skipped.
TEST_F(ZipUtilityTest, UnpacksBesideTheArchiveEntryByEntry) {
    enum class Kind { File, Executable, Folder, Absent };
    struct Case {
        const char* name;
        QString path;  // below the unpack folder
        Kind kind;
        QByteArray content;
    };
    const Case cases[] = {
        {"a program in MacOS", "Contents/MacOS/brevindal", Kind::Executable, "#!/bin/sh\necho new\n"},
        {"a Windows name in MacOS keeps its backslashes", "Contents\\MacOS\\winexe", Kind::Executable, "exe"},
        {"a file outside MacOS", "Contents/Resources/version", Kind::File, "2.0.0.0"},
        {"a name in UTF-8", QString::fromUtf8("Contents/Resources/课程.txt"), Kind::File, "课程"},
        {"dots inside names", "a..b/ok..txt", Kind::File, "dots inside names are fine"},
        {"the last entry", "Contents/Resources/last.txt", Kind::File, "last"},
        {"a folder entry", "Contents/Resources/empty", Kind::Folder, ""},
        {"a folder entry two levels below an absent folder", "Contents/Resources/lonely", Kind::Absent, ""},
        {"a file below a folder entry", "Contents/Plugins/x/p.txt", Kind::File, "plugin"},
    };
    QString dest;
    ASSERT_TRUE(ZipUtility::ZipUncompress(Place("pyzip_layout.zip", "patch.zip"), dest));
    EXPECT_EQ(dest, tmp.path() + "/downloads/patch");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dest + "/" + c.path;
        const QFileInfo info(path);
        switch (c.kind) {
            case Kind::Folder:
                EXPECT_TRUE(info.isDir());
                break;
            case Kind::Absent:
                EXPECT_FALSE(info.exists());
                break;
            case Kind::File:
            case Kind::Executable:
                EXPECT_TRUE(info.isFile());
                EXPECT_EQ(ReadFile(path), c.content);
                if (c.kind == Kind::Executable)
                    EXPECT_EQ(Mode(path), kMode0755);
                else
                    EXPECT_FALSE(QFile::permissions(path) & QFileDevice::ExeOwner);
                break;
        }
    }
}

// A patch with one absolute, climbing (with "/" or "\\") or overlong name is refused as a
// whole: nothing of it lands outside the folder, and the copy over the bundle never runs.
TEST_F(ZipUtilityTest, HostileNamesRefuseTheWholePatch) {
    for (const char* fixture :
         {"pyzip_hostile_climb.zip", "pyzip_hostile_inner_climb.zip", "pyzip_hostile_backslash_climb.zip",
          "pyzip_hostile_inner_backslash_climb.zip", "pyzip_hostile_absolute.zip", "pyzip_hostile_drive.zip",
          "pyzip_hostile_long_name.zip"}) {
        SCOPED_TRACE(fixture);
        QString dest;
        EXPECT_FALSE(ZipUtility::ZipUncompress(Place(fixture, "patch.zip"), dest));
        QFile::remove(tmp.path() + "/downloads/patch.zip");
        for (const std::string& path : treetest::Keys(Snapshot(tmp.path())))
            EXPECT_EQ(path.find("evil"), std::string::npos) << path;
    }
    EXPECT_FALSE(QFileInfo::exists("/tmp/evil5.txt"));
}

TEST_F(ZipUtilityTest, SuffixIsCheckedWithoutRegardToCase) {
    QString dest;
    EXPECT_TRUE(ZipUtility::ZipUncompress(Place("infozip_tree.zip", "PATCH.ZIP"), dest));
    EXPECT_EQ(dest, tmp.path() + "/downloads/PATCH");
    EXPECT_TRUE(QFileInfo::exists(dest + "/Contents/Resources/version"));

    const auto before = Snapshot(tmp.path());
    for (const char* name : {"patch.tar", "patch", "patch.zip.part"}) {
        QString other;
        EXPECT_FALSE(ZipUtility::ZipUncompress(Place("infozip_tree.zip", name), other)) << name;
    }
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/downloads/patch.zip"));
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/downloads/patch.zip.part/"));
    EXPECT_EQ(Snapshot(tmp.path()).size(), before.size() + 3);  // only the three copies

    QString missing;
    EXPECT_FALSE(ZipUtility::ZipUncompress(tmp.path() + "/nothing.zip", missing));
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/nothing"));
}

TEST_F(ZipUtilityTest, ZeroEntriesGiveAnEmptyFolder) {
    QString dest;
    ASSERT_TRUE(ZipUtility::ZipUncompress(Place("pyzip_empty.zip", "empty.zip"), dest));
    EXPECT_TRUE(QFileInfo(dest).isDir());
    EXPECT_TRUE(QDir(dest).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST_F(ZipUtilityTest, InfoZipArchive) {
    QString dest;
    ASSERT_TRUE(ZipUtility::ZipUncompress(Place("infozip_tree.zip", "patch.zip"), dest));
    EXPECT_EQ(
        treetest::Keys(Snapshot(dest)),
        (std::vector<std::string>{"Contents", "Contents/MacOS", "Contents/MacOS/brevindal_updater",
                                  "Contents/Resources", "Contents/Resources/Locales",
                                  "Contents/Resources/Locales/zh-CN.txt", "Contents/Resources/version"}));
    EXPECT_EQ(ReadFile(dest + "/Contents/MacOS/brevindal_updater"), "#!/bin/sh\necho infozip\n");
    EXPECT_EQ(Mode(dest + "/Contents/MacOS/brevindal_updater"), kMode0755);
    EXPECT_EQ(ReadFile(dest + "/Contents/Resources/version"), "1.5.0.0");
}

// An earlier failed run left files no digest vouched for: none of them survive the unpack.
TEST_F(ZipUtilityTest, AnEarlierUnpackIsRemovedFirst) {
    const QString zip = Place("infozip_tree.zip", "patch.zip");
    QString clean;
    ASSERT_TRUE(ZipUtility::ZipUncompress(zip, clean));
    const auto expected = Snapshot(clean);
    QDir(clean).removeRecursively();

    const QString leftover = tmp.path() + "/downloads/patch/";
    ASSERT_TRUE(WriteFile(leftover + "Contents/Resources/version", "a much longer old text"));
    ASSERT_TRUE(WriteFile(leftover + "Contents/MacOS/unverified", "from an earlier patch"));
    ASSERT_TRUE(WriteFile(leftover + "Contents/.hidden", "h"));
    ASSERT_TRUE(WriteFile(leftover + "stray/file", "x"));
    QString dest;
    ASSERT_TRUE(ZipUtility::ZipUncompress(zip, dest));
    EXPECT_EQ(dest + "/", leftover);
    EXPECT_EQ(Snapshot(dest), expected);
}

TEST_F(ZipUtilityTest, DamagedArchivesFail) {
    QString dest;
    EXPECT_FALSE(ZipUtility::ZipUncompress(Place("pyzip_badcrc.zip", "crc.zip"), dest));
    EXPECT_EQ(dest, tmp.path() + "/downloads/crc");

    ASSERT_TRUE(WriteFile(tmp.path() + "/downloads/junk.zip", QByteArray(4000, 'x')));
    QString junkDest;
    EXPECT_FALSE(ZipUtility::ZipUncompress(tmp.path() + "/downloads/junk.zip", junkDest));
    EXPECT_TRUE(QFileInfo(junkDest).isDir());  // named and created before the archive is read

    // Cut short: the central directory is gone.
    QByteArray whole = ReadFile(Fixture("infozip_tree.zip"));
    ASSERT_TRUE(WriteFile(tmp.path() + "/downloads/cut.zip", whole.left(whole.size() / 2)));
    QString cutDest;
    EXPECT_FALSE(ZipUtility::ZipUncompress(tmp.path() + "/downloads/cut.zip", cutDest));
}

// The mode the publisher recorded for an entry (Unix host, regular file) holds wherever the
// file lies; it is reduced to 0755 or 0644. Entries without one keep the folder rule.
TEST_F(ZipUtilityTest, RecordedModeIsAppliedAnywhereInTheBundle) {
    const struct {
        const char* name;
        const char* entry;
        unsigned long madeBy;  // host in the high byte
        unsigned long mode;    // Unix mode recorded in the external attributes
        QFileDevice::Permissions expected;
    } cases[] = {
        {"executable helper outside MacOS", "Contents/Helpers/tool", 3, 0100755, kMode0755},
        {"plain resource", "Contents/Resources/data.txt", 3, 0100644,
         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther},
        {"setuid and world-writable reduced", "Contents/Helpers/odd", 3, 0106777, kMode0755},
        {"MacOS entry recorded without x keeps the folder rule", "Contents/MacOS/brevindal", 3, 0100644,
         kMode0755},
        {"entry of a DOS host: no mode", "Contents/Helpers/dos", 0, 0100755, QFileDevice::Permissions()},
    };
    const QString zipPath = tmp.path() + "/downloads/modes.zip";
    QDir().mkpath(tmp.path() + "/downloads");
    zipFile zip = zipOpen64(QFile::encodeName(zipPath).constData(), APPEND_STATUS_CREATE);
    ASSERT_TRUE(zip);
    for (const auto& c : cases) {
        zip_fileinfo info{};
        info.external_fa = c.mode << 16;
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, c.entry, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                          Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                          Z_DEFAULT_STRATEGY, nullptr, 0, (c.madeBy << 8) | 20, 0, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, c.name, unsigned(qstrlen(c.name))), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

    QString dest;
    ASSERT_TRUE(ZipUtility::ZipUncompress(zipPath, dest));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dest + "/" + c.entry;
        EXPECT_EQ(ReadFile(path), QByteArray(c.name));
        if (c.expected) {
            EXPECT_EQ(Mode(path), c.expected) << std::oct << int(Mode(path));
        } else {
            EXPECT_FALSE(QFile::permissions(path) & QFileDevice::ExeOwner);
        }
    }
}

namespace {

// Writes an archive of `entries` (name, data) in their order; `stored` ones are kept as is.
void MakeZip(const QString& path, const std::vector<std::pair<std::string, QByteArray>>& entries,
             const std::set<std::string>& stored = {}) {
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    ASSERT_TRUE(zip);
    for (const auto& [name, data] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        stored.count(name) ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, data.constData(), unsigned(data.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

}  // namespace

// An archive with many entries is unpacked by several workers at once. It ends as one unpacked
// entry by entry: entries that name one file keep the archive's order (the last one wins),
// folder entries are made, and a damaged entry anywhere fails the whole archive; a hostile name,
// even the last, fails it before anything is written.
TEST_F(ZipUtilityTest, LargeArchivesEndAsUnpackedOneByOne) {
    std::vector<std::pair<std::string, QByteArray>> entries;
    std::map<std::string, QByteArray> expected;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "Contents/Resources/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
        entries.push_back({name, QByteArray(4000 + i, char('a' + i % 26))});
        expected[name] = entries.back().second;
    }
    entries.push_back({"Contents/Resources/empty/", QByteArray()});
    // Side by side, a long first version and a short last one of the same file.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "Contents/Resources/dup/" + std::to_string(i) + ".txt";
        entries.push_back({name, QByteArray(300 * 1024, 'o')});
        entries.push_back({name, "new " + QByteArray::number(i)});
        expected[name] = entries.back().second;
    }
    QDir().mkpath(tmp.path() + "/downloads");

    const QString good = tmp.path() + "/downloads/good.zip";
    MakeZip(good, entries);
    QString dest;
    ASSERT_TRUE(ZipUtility::ZipUncompress(good, dest));
    for (const auto& [name, data] : expected) EXPECT_EQ(ReadFile(dest + "/" + QString::fromStdString(name)), data) << name;
    EXPECT_TRUE(QFileInfo(dest + "/Contents/Resources/empty").isDir());
    int files = 0;
    for (const std::string& path : treetest::Keys(Snapshot(dest))) files += QFileInfo(dest + "/" + QString::fromStdString(path)).isFile();
    EXPECT_EQ(files, int(expected.size()));

    // One stored entry in the middle with a byte changed after its checksum was taken.
    auto damagedEntries = entries;
    damagedEntries[150].second = "DAMAGE-ME " + QByteArray(2000, 'z');
    const QString damaged = tmp.path() + "/downloads/damaged.zip";
    MakeZip(damaged, damagedEntries, {damagedEntries[150].first});
    QByteArray bytes = ReadFile(damaged);
    const int at = bytes.indexOf("DAMAGE-ME");
    ASSERT_GE(at, 0);
    bytes[at] = 'd';
    ASSERT_TRUE(WriteFile(damaged, bytes));
    EXPECT_FALSE(ZipUtility::ZipUncompress(damaged, dest));

    auto hostileEntries = entries;
    hostileEntries.push_back({"../evil.txt", "escape"});
    const QString hostile = tmp.path() + "/downloads/hostile.zip";
    MakeZip(hostile, hostileEntries);
    EXPECT_FALSE(ZipUtility::ZipUncompress(hostile, dest));
    EXPECT_TRUE(treetest::Keys(Snapshot(dest)).empty());
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/downloads/evil.txt"));
}

namespace {

void PutLe(QByteArray& out, quint64 v, int bytes) {
    for (int i = 0; i < bytes; ++i, v >>= 8) out.append(char(v & 0xff));
}

// A one-entry archive whose headers declare `declared` bytes for `data` (deflated), with the
// CRC of all of it, as a host without the signing key may write one.
QByteArray ZipDeclaring(const QByteArray& name, const QByteArray& data, quint32 declared) {
    uLongf bound = compressBound(uLong(data.size()));
    QByteArray wrapped(int(bound), '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(wrapped.data()), &bound,
                        reinterpret_cast<const Bytef*>(data.constData()), uLong(data.size()), 9),
              Z_OK);
    const QByteArray deflated = wrapped.mid(2, int(bound) - 6);  // raw: no zlib head or tail
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
    const auto fields = [&](QByteArray& out) {
        PutLe(out, 20, 2);  // version needed
        PutLe(out, 0, 2);   // flags
        PutLe(out, 8, 2);   // deflate
        PutLe(out, 0, 2);
        PutLe(out, 0x21, 2);
        PutLe(out, crc, 4);
        PutLe(out, quint64(deflated.size()), 4);
        PutLe(out, declared, 4);
        PutLe(out, quint64(name.size()), 2);
        PutLe(out, 0, 2);
    };
    QByteArray zip;
    PutLe(zip, 0x04034b50, 4);
    fields(zip);
    zip += name + deflated;
    const qint64 central = zip.size();
    PutLe(zip, 0x02014b50, 4);
    PutLe(zip, 0x031e, 2);  // made on Unix
    fields(zip);
    PutLe(zip, 0, 2);  // comment
    PutLe(zip, 0, 2);  // disk
    PutLe(zip, 0, 2);  // internal attributes
    PutLe(zip, quint64(0100644) << 16, 4);
    PutLe(zip, 0, 4);  // local header at 0
    zip += name;
    const qint64 centralSize = zip.size() - central;
    PutLe(zip, 0x06054b50, 4);
    PutLe(zip, 0, 4);
    PutLe(zip, 1, 2);
    PutLe(zip, 1, 2);
    PutLe(zip, quint64(centralSize), 4);
    PutLe(zip, quint64(central), 4);
    PutLe(zip, 0, 2);
    return zip;
}

}  // namespace

// An entry inflates to no more than its declared size, and with the release's tree to no more
// than the tree's size of that file: 4 MiB of zeros (a few KiB deflated) declared as 1,000
// bytes, or declared honestly but larger than the signed tree says, is refused with at most
// the allowed bytes written.
TEST_F(ZipUtilityTest, InflationStopsAtTheDeclaredAndTheTreeSize) {
    const QByteArray name = "Contents/Resources/big.bin";
    const QByteArray zeros(4 * 1024 * 1024, '\0');
    const auto treeWith = [&](qint64 size) {
        Vesk::BundleTree tree;
        Vesk::BundleTree::Node node;
        node.path = QString::fromLatin1(name);
        node.size = size;
        if (size >= 0) tree.nodes.append(node);
        return tree;
    };
    struct Case {
        const char* name;
        quint32 declared;
        qint64 treeSize;  // -2: no tree; -1: a tree without the file
        bool ok;
        qint64 mostWritten;
    };
    const Case cases[] = {
        {"declared honestly, no tree", quint32(zeros.size()), -2, true, zeros.size()},
        {"declared honestly, the tree's size", quint32(zeros.size()), zeros.size(), true, zeros.size()},
        {"declared smaller than it inflates", 1000, -2, false, 1000},
        {"larger than the tree says", quint32(zeros.size()), 100, false, 100},
        {"a file the tree does not list", quint32(zeros.size()), -1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString zipPath = tmp.path() + "/downloads/patch.zip";
        QDir().mkpath(tmp.path() + "/downloads");
        ASSERT_TRUE(WriteFile(zipPath, ZipDeclaring(name, zeros, c.declared)));
        const Vesk::BundleTree tree = treeWith(c.treeSize);
        QString dest;
        EXPECT_EQ(ZipUtility::ZipUncompress(zipPath, dest, c.treeSize == -2 ? nullptr : &tree), c.ok);
        const QFileInfo unpacked(dest + "/" + QString::fromLatin1(name));
        EXPECT_LE(unpacked.exists() ? unpacked.size() : 0, c.mostWritten);
        if (c.ok) EXPECT_TRUE(ReadFile(unpacked.filePath()) == zeros);
    }
}
