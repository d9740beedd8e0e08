#include "ZipUtility.h"

#include <minizip/unzip.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "BundleTree.h"
#include "Platform.h"
#include "Workers.h"

namespace Vesk {

namespace {

struct UnzCloser {
    void operator()(void* handle) const { unzClose(static_cast<unzFile>(handle)); }
};
using UnzHandle = std::unique_ptr<std::remove_pointer<unzFile>::type, UnzCloser>;

// Closes the entry opened by unzOpenCurrentFile; close() reports the CRC check.
class CurrentEntry {
public:
    explicit CurrentEntry(unzFile zip) : m_zip(zip), m_bOpen(unzOpenCurrentFile(zip) == UNZ_OK) {}
    ~CurrentEntry() { close(); }
    CurrentEntry(const CurrentEntry&) = delete;
    CurrentEntry& operator=(const CurrentEntry&) = delete;
    bool isOpen() const { return m_bOpen; }
    bool close() {
        if (!m_bOpen) return false;
        m_bOpen = false;
        return unzCloseCurrentFile(m_zip) == UNZ_OK;
    }

private:
    unzFile m_zip;
    bool m_bOpen;
};

// Entry names up to the longest path a bundle tree lists (1024 bytes) and its zero.
const int NAME_BUFFER_SIZE = 1025;
// Inflated in large blocks, written without a second buffer: small blocks made unpacking a
// 300 MiB patch cost more than twice the inflating itself.
const int COPY_BLOCK_SIZE = 256 * 1024;

// Archives made on Windows separate with "\", so both count as separators. An absolute
// name (or a drive name) would leave the folder just as a ".." part would.
bool ClimbsOut(const QString& name) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
        (name.size() >= 2 && name.at(1) == QLatin1Char(':')))
        return true;
    for (const QString& part : name.split(separators)) {
        // No file system of the bundle holds a longer name.
        if (part == QLatin1String("..") || part.toUtf8().size() > 255) return true;
    }
    return false;
}

bool IsExecutableEntry(const char* rawName) {
    return qstrncmp(rawName, "Contents/MacOS/", 15) == 0 || qstrncmp(rawName, "Contents\\MacOS\\", 15) == 0;
}

const QFileDevice::Permissions MODE_0755 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
const QFileDevice::Permissions MODE_0644 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// The mode a Unix-made entry records in the high half of its external attributes, reduced to
// the two the bundle knows: 0755 when the publisher marked the file executable, else 0644.
// False when the entry records none (made elsewhere, or no file type bits).
bool RecordedMode(const unz_file_info64& info, QFileDevice::Permissions& mode) {
    const unsigned long UNIX_HOST = 3;
    const unsigned long S_TYPE_MASK = 0170000;
    const unsigned long S_REGULAR = 0100000;
    if ((info.version >> 8) != UNIX_HOST) return false;
    const unsigned long unixMode = (info.external_fa >> 16) & 0xFFFF;
    if ((unixMode & S_TYPE_MASK) != S_REGULAR) return false;
    mode = (unixMode & 0111) ? MODE_0755 : MODE_0644;
    return true;
}

bool WriteEntry(unzFile zip, const QString& targetPath, std::vector<char>& buffer, quint64 limit) {
    CurrentEntry entry(zip);
    if (!entry.isOpen()) {
        qCritical() << "unzOpenCurrentFile failed" << targetPath;
        return false;
    }
    QFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        qCritical() << "cannot open unpacked file" << targetPath << file.error();
        return false;
    }
    int n = 0;
    bool ok = true;
    quint64 written = 0;
    // One byte past the limit is enough to know the entry is longer than it may be.
    const auto room = [&] {
        const quint64 left = limit - written;
        return unsigned(left >= buffer.size() ? buffer.size() : left + 1);
    };
    while ((n = unzReadCurrentFile(zip, buffer.data(), room())) > 0) {
        written += unsigned(n);
        if (written > limit) {
            qCritical() << "zip entry inflates past its size, refused:" << targetPath << limit;
            ok = false;
            break;
        }
        if (file.write(buffer.data(), n) != n) {
            qCritical() << "cannot write" << targetPath << ":" << std::strerror(errno);
            ok = false;
            break;
        }
    }
    if (n < 0) ok = false;
    if (!file.flush()) ok = false;
    // The apply syncs every file it puts in the bundle before its commit: writing starts now,
    // while later entries are inflated, instead of all at once then.
    if (ok) Platform::Get()->StartWriteback(file.handle());
    file.close();
    if (!entry.close() && ok) ok = false;  // CRC mismatch shows only here
    if (!ok) qCritical() << "unpacking entry failed" << targetPath << n;
    return ok;
}

// minizip cannot open an archive whose end record sits at offset 0, which is what
// every archive without entries looks like.
bool IsEmptyArchive(const QString& zipPath) {
    QFile file(zipPath);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(22);
    if (head.size() != 22 || !head.startsWith(QByteArray("PK\x05\x06", 4))) return false;
    const auto u16 = [&head](int at) { return quint8(head[at]) | (quint8(head[at + 1]) << 8); };
    const bool noEntries = u16(8) == 0 && u16(10) == 0;
    return noEntries && file.size() == 22 + u16(20);
}

const int MAX_WORKERS = 4;
// Fewer entries than this per worker are not worth a thread.
const long long MIN_ENTRIES_PER_WORKER = 16;

// An entry as the central directory lists it, with the place to go back to it.
struct Entry {
    QString name;
    bool executableName = false;  // below Contents/MacOS
    unz_file_info64 info{};
    unz64_file_pos pos{};
};

// Walks the central directory once: false (logged) when it cannot be read or an entry's name
// is absolute, climbs out of the folder or is too long.
bool ReadEntries(unzFile zip, std::vector<Entry>& entries) {
    unz_global_info64 globalInfo{};
    if (unzGetGlobalInfo64(zip, &globalInfo) != UNZ_OK) {
        qCritical() << "unzGetGlobalInfo64 failed";
        return false;
    }
    // No patch carries more entries than a bundle may hold paths.
    if (globalInfo.number_entry > ZPOS64_T(BundleTree::MAX_NODES)) {
        qCritical() << "zip with" << globalInfo.number_entry << "entries refused";
        return false;
    }
    entries.reserve(size_t(globalInfo.number_entry));
    for (ZPOS64_T index = 0; index < globalInfo.number_entry; ++index) {
        Entry entry;
        char rawName[NAME_BUFFER_SIZE] = {0};
        if (unzGetCurrentFileInfo64(zip, &entry.info, rawName, sizeof rawName, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzGetFilePos64(zip, &entry.pos) != UNZ_OK) {
            qCritical() << "unzGetCurrentFileInfo64 failed at entry" << index;
            return false;
        }
        entry.name = QString::fromUtf8(rawName, int(qstrnlen(rawName, sizeof rawName)));
        if (entry.info.size_filename >= NAME_BUFFER_SIZE || ClimbsOut(entry.name)) {
            qCritical() << "zip entry with an absolute, climbing or overlong name refused:" << entry.name.left(300);
            return false;
        }
        entry.executableName = IsExecutableEntry(rawName);
        entries.push_back(std::move(entry));
        if (index + 1 < globalInfo.number_entry && unzGoToNextFile(zip) != UNZ_OK) {
            qCritical() << "unzGoToNextFile failed after entry" << index;
            return false;
        }
    }
    return true;
}

bool IsFolderName(const QString& name) {
    return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
}

// Makes the folders of the archive in its order, before any file is written: each file's
// folders, and each folder entry one level below a folder that exists by then.
void MakeFolders(const std::vector<Entry>& entries, const QString& destDir) {
    for (const Entry& entry : entries) {
        const QString target = destDir + QLatin1Char('/') + entry.name;
        if (IsFolderName(entry.name)) {
            QDir dir(target);
            if (!dir.exists()) dir.mkdir(dir.absolutePath());
        } else {
            const QDir parent = QFileInfo(target).absoluteDir();
            if (!parent.exists()) parent.mkpath(parent.absolutePath());
        }
    }
}

// The worker that unpacks an entry: entries naming one file (in any case, as macOS sees
// names) fall to one worker, which takes them in the archive's order, so the last one wins
// as it would unpacked one by one.
int WorkerFor(const QString& name, int workers) {
    return workers == 1 ? 0 : int(qHash(name.toCaseFolded()) % uint(workers));
}

// Unpacks into `destDir` the files of the archive that fall to `worker` (MakeFolders made
// their folders), going straight to each; stops early, false, once `failed` is set by
// another worker.
bool UnpackShare(const QByteArray& localPath, const QString& destDir, const std::vector<Entry>& entries,
                 int worker, int workers, const std::atomic<bool>& failed, const BundleTree* tree) {
    zlib_filefunc64_def fileFuncs;
    fill_fopen64_filefunc(&fileFuncs);
    UnzHandle zip(unzOpen2_64(localPath.constData(), &fileFuncs));
    if (!zip) {
        qCritical() << "unzOpen file failed";
        return false;
    }
    std::vector<char> buffer(COPY_BLOCK_SIZE);
    for (const Entry& entry : entries) {
        if (failed) return false;
        if (IsFolderName(entry.name) || WorkerFor(entry.name, workers) != worker) continue;
        const QString target = destDir + QLatin1Char('/') + entry.name;
        if (unzGoToFilePos64(zip.get(), &entry.pos) != UNZ_OK) {
            qCritical() << "cannot find the zip entry" << target;
            return false;
        }
        quint64 limit = entry.info.uncompressed_size;
        if (tree) {
            const BundleTree::Node* node = tree->Find(entry.name);
            limit = node && node->kind == BundleTree::Kind::File ? qMin<quint64>(limit, quint64(node->size)) : 0;
        }
        if (!WriteEntry(zip.get(), target, buffer, limit)) return false;
        // The publisher's mode holds wherever the file lies (a helper tool outside
        // Contents/MacOS too); archives without one keep the executables' folder rule.
        QFileDevice::Permissions mode;
        if (RecordedMode(entry.info, mode)) {
            if (entry.executableName) mode |= MODE_0755;
            QFile::setPermissions(target, mode);
        } else if (entry.executableName) {
            QFile::setPermissions(target, MODE_0755);
        }
    }
    return true;
}

}  // namespace

QByteArray ZipUtility::PatchComment(const QString& baseVersion, const QString& version) {
    return "brevindal-patch base=" + baseVersion.toUtf8() + " version=" + version.toUtf8();
}

bool ZipUtility::ReadPatchBase(const QString& zipPath, QString& baseVersion, QString& version) {
    zlib_filefunc64_def fileFuncs;
    fill_fopen64_filefunc(&fileFuncs);
    UnzHandle zip(unzOpen2_64(QFile::encodeName(zipPath).constData(), &fileFuncs));
    if (!zip) return false;
    char comment[512] = {0};
    const int n = unzGetGlobalComment(zip.get(), comment, sizeof comment - 1);
    if (n <= 0) return false;
    static const QRegularExpression form(QStringLiteral("^brevindal-patch base=(\\S*) version=(\\S+)$"));
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(comment, n));
    if (!match.hasMatch()) return false;
    baseVersion = match.captured(1);
    version = match.captured(2);
    return true;
}

bool ZipUtility::ZipUncompress(QString zipPath, QString& destDir, const BundleTree* tree) {
    const QFileInfo zipInfo(zipPath);
    if (!zipInfo.exists()) return false;
    if (zipInfo.suffix().toLower() != QLatin1String("zip")) return false;

    destDir = zipPath.left(zipPath.lastIndexOf(QLatin1Char('.')));
    // Leftovers of an earlier run were vouched for by no digest: the folder holds this archive only.
    if (QFileInfo(destDir).isSymLink() ? !QFile::remove(destDir) : !QDir(destDir).removeRecursively()) {
        qCritical() << "cannot empty the unpack folder" << destDir;
        return false;
    }
    if (!QDir().mkpath(destDir)) {
        qCritical() << "cannot create the unpack folder" << destDir;
        return false;
    }

    const QByteArray localPath = QFile::encodeName(zipPath);
    std::vector<Entry> entries;
    {
        zlib_filefunc64_def fileFuncs;
        fill_fopen64_filefunc(&fileFuncs);
        UnzHandle zip(unzOpen2_64(localPath.constData(), &fileFuncs));
        if (!zip && IsEmptyArchive(zipPath)) return true;
        if (!zip) {
            qCritical() << "unzOpen file failed";
            return false;
        }
        // Every name is checked before anything is written: a patch naming a place outside
        // the bundle is refused whole.
        if (!ReadEntries(zip.get(), entries)) return false;
    }
    MakeFolders(entries, destDir);

    // Inflating is one core's work per entry: a few workers, each with its own handle on the
    // archive, take the entries that fall to them.
    const int workers = WorkersFor((long long)entries.size(), MIN_ENTRIES_PER_WORKER, MAX_WORKERS);
    std::atomic<bool> failed{false};
    RunOnWorkers(workers, [&](int worker) {
        if (!UnpackShare(localPath, destDir, entries, worker, workers, failed, tree)) failed = true;
    });
    return !failed;
}

}  // namespace Vesk
