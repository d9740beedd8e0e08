#include "ZipUtility.h"

#include <minizip/unzip.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <memory>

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
const int COPY_BLOCK_SIZE = 1024;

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

bool WriteEntry(unzFile zip, const QString& targetPath) {
    CurrentEntry entry(zip);
    if (!entry.isOpen()) {
        qCritical() << "unzOpenCurrentFile failed" << targetPath;
        return false;
    }
    const QDir parent = QFileInfo(targetPath).absoluteDir();
    if (!parent.exists()) parent.mkpath(parent.absolutePath());
    QFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCritical() << "cannot open unpacked file" << targetPath << file.error();
        return false;
    }
    char buffer[COPY_BLOCK_SIZE];
    int n = 0;
    bool ok = true;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
        if (file.write(buffer, n) != n) {
            ok = false;
            break;
        }
    }
    if (n < 0) ok = false;
    if (!file.flush()) ok = false;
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

bool ZipUtility::ZipUncompress(QString zipPath, QString& destDir) {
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

    zlib_filefunc64_def fileFuncs;
    fill_fopen64_filefunc(&fileFuncs);
    const QByteArray localPath = QFile::encodeName(zipPath);
    UnzHandle zip(unzOpen2_64(localPath.constData(), &fileFuncs));
    if (!zip && IsEmptyArchive(zipPath)) return true;
    if (!zip) {
        qCritical() << "unzOpen file failed";
        return false;
    }
    unz_global_info64 globalInfo{};
    if (unzGetGlobalInfo64(zip.get(), &globalInfo) != UNZ_OK) {
        qCritical() << "unzGetGlobalInfo64 failed";
        return false;
    }

    for (ZPOS64_T index = 0; index < globalInfo.number_entry; ++index) {
        unz_file_info64 fileInfo{};
        char rawName[NAME_BUFFER_SIZE] = {0};
        if (unzGetCurrentFileInfo64(zip.get(), &fileInfo, rawName, sizeof rawName, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            qCritical() << "unzGetCurrentFileInfo64 failed at entry" << index;
            return false;
        }
        const QString name = QString::fromUtf8(rawName, int(qstrnlen(rawName, sizeof rawName)));
        if (fileInfo.size_filename >= NAME_BUFFER_SIZE || ClimbsOut(name)) {
            // A patch naming a place outside the bundle is not skipped in part: it is refused.
            qCritical() << "zip entry with an absolute, climbing or overlong name refused:" << name.left(300);
            return false;
        } else {
            const QString target = destDir + QLatin1Char('/') + name;
            if (target.endsWith(QLatin1Char('/')) || target.endsWith(QLatin1Char('\\'))) {
                QDir dir(target);
                if (!dir.exists()) dir.mkdir(dir.absolutePath());
            } else {
                if (!WriteEntry(zip.get(), target)) return false;
                // The publisher's mode holds wherever the file lies (a helper tool outside
                // Contents/MacOS too); archives without one keep the executables' folder rule.
                QFileDevice::Permissions mode;
                if (RecordedMode(fileInfo, mode)) {
                    if (IsExecutableEntry(rawName)) mode |= MODE_0755;
                    QFile::setPermissions(target, mode);
                } else if (IsExecutableEntry(rawName)) {
                    QFile::setPermissions(target, MODE_0755);
                }
            }
        }
        if (index + 1 < globalInfo.number_entry && unzGoToNextFile(zip.get()) != UNZ_OK) {
            qCritical() << "unzGoToNextFile failed after entry" << index;
            return false;
        }
    }
    return true;
}

}  // namespace Vesk
