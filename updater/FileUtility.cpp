/*
 * Routes the updater's apply and recovery calls to ApplyJournal and supplies the plain file
 * helpers around them: block copies that never replace an existing target, folder copies and
 * deletes, MD5 digests, and backup names. An overwriting copy first renames the target to a fresh
 * backup name and writes the new data. It then removes the backup on success or moves it back on
 * failure. Folder copies recurse and stop at the first entry that fails.
 */
#include "FileUtility.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include "ApplyJournal.h"

namespace Vesk {

namespace {

// Each read and write moves at most this many bytes, so a copy's buffer stays at 256 KiB whatever
// the file's size.
const int COPY_BLOCK_SIZE = 256 * 1024;

// Like QFile::copy (data and permissions; never replaces an existing dst) but without
// its per-file fdatasync, which made a 3,000-file patch three times slower than cp.
bool CopyData(const QString& src, const QString& dst) {
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) return false;
    QFile out(dst);
    // NewOnly makes this open fail when dst exists, so CopyData returns before writing and leaves
    // that file untouched; overwriting callers must move dst aside first.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
    QByteArray block(COPY_BLOCK_SIZE, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const qint64 n = in.read(block.data(), block.size());
        // A read error ends the loop like end of file but marks the copy failed, so the partial
        // dst is removed below.
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (out.write(block.constData(), n) != n) {
            ok = false;
            break;
        }
    }
    // The flush runs even after a failed write, and its result is folded in so a buffered write
    // error also counts.
    ok = out.flush() && ok;
    out.close();
    // Permissions are copied only after a clean close; any failure deletes dst, so no half-written
    // file remains.
    ok = ok && out.error() == QFileDevice::NoError && out.setPermissions(in.permissions());
    if (!ok) out.remove();
    return ok;
}

bool CopyFileImpl(const QString& src, QString dst, bool overwrite) {
    // Only dst is normalised, so a src spelled with backslashes never matches it here.
    dst.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (src == dst) return true;
    if (!QFileInfo::exists(src)) return false;

    QString backup;
    if (overwrite && FileUtility::ExistsOrIsLink(dst)) {
        backup = FileUtility::BackupName(dst);
        // If the rename fails, dst stays in place and the NewOnly open in CopyData fails, so the
        // copy returns false with the old file untouched.
        if (!QFile::rename(dst, backup)) backup.clear();
    }
    if (CopyData(src, dst)) {
        if (!backup.isEmpty()) FileUtility::RemoveBackup(backup);
        return true;
    }
    qCritical() << "copy file failed" << src << dst;
    if (!backup.isEmpty()) {
        // QFile::rename does not replace an existing file, so anything still at dst is removed
        // before the backup is moved back.
        if (FileUtility::ExistsOrIsLink(dst)) QFile::remove(dst);
        QFile::rename(backup, dst);
    }
    return false;
}

bool CopyDirImpl(const QString& fromDir, const QString& toDir, bool overwrite) {
    const QDir target(toDir);
    // mkdir creates one level only: the parent of toDir must exist, and the recursion creates each
    // deeper level in turn.
    if (!target.exists() && !target.mkdir(target.absolutePath())) {
        qCritical() << "cannot create folder" << target.absolutePath();
        return false;
    }
    const QDir source(fromDir);
    for (const QFileInfo& entry : source.entryInfoList()) {
        const QString name = entry.fileName();
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        // Subfolders are copied with overwrite forced on, so the caller's flag applies only to
        // files directly under fromDir.
        const bool ok =
            entry.isDir() ? CopyDirImpl(entry.filePath(), target.filePath(name), true)
                          : CopyFileImpl(entry.absoluteFilePath(), target.absoluteFilePath(name), overwrite);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool FileUtility::UpdateFile(QString src, QString dst) {
    // The journal's location is derived from dst itself.
    return ApplyJournal::Apply(src, dst, ApplyJournal::PathFor(dst));
}

bool FileUtility::UpdateFile(QString src, QString dst, const QString& journalPath) {
    return ApplyJournal::Apply(src, dst, journalPath);
}

bool FileUtility::UpdateFile(const QString& src, const QString& dst, const QString& journalPath,
                             const BundleTree& tree, ApplyFailure* failure) {
    return ApplyJournal::Apply(src, dst, journalPath, tree, failure);
}

bool FileUtility::RecoverUpdate(const QString& bundle, const QString& journalPath, const QString& asideFolder) {
    return ApplyJournal::Recover(bundle, journalPath, asideFolder);
}

QString FileUtility::JournalPath(const QString& bundle) {
    return ApplyJournal::PathFor(bundle);
}

void FileUtility::SetStopAfterChangesForTest(int changes) {
    ApplyJournal::SetStopAfterChangesForTest(changes);
}

bool FileUtility::CopyFileData(const QString& src, const QString& dst) {
    return CopyData(src, dst);
}

bool FileUtility::CopyDirectoryFiles(const QString& fromDir, const QString& toDir, bool overwrite) {
    return CopyDirImpl(fromDir, toDir, overwrite);
}

bool FileUtility::CopyFileToPath(QString src, QString dst, bool overwrite) {
    return CopyFileImpl(src, dst, overwrite);
}

bool FileUtility::DeleteDir(const QString& path) {
    // An empty path is refused because QDir treats it as the current directory.
    if (path.isEmpty()) return false;
    QDir dir(path);
    if (!dir.exists()) return true;
    // System lists dangling links too; hidden entries stay (and keep the folder).
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // Links, including links to folders, are removed rather than followed, so a linked
        // folder's contents survive.
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entry.absoluteFilePath());
        } else {
            DeleteDir(entry.absoluteFilePath());
        }
    }
    // Failures of single entries are not reported; they surface when rmdir fails on a folder that
    // is not empty.
    return dir.rmdir(dir.absolutePath());
}

bool FileUtility::CreateDir(const QString& path) {
    QDir dir(path);
    return dir.exists() || dir.mkpath(dir.absolutePath());
}

QString FileUtility::GetFileMd5(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical() << "get file md5 failed because file cannot open";
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(4096, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        // A read error ends the loop like end of file, so the digest covers only what was read.
        if (n <= 0) break;
        hash.addData(block.constData(), static_cast<int>(n));
    }
    file.close();
    return QString::fromLatin1(hash.result().toHex());
}

bool FileUtility::CheckFileMd5(const QString& path, const QString& md5) {
    const QFileInfo info(path);
    if (!info.exists()) return false;
    // A folder passes regardless of the expected digest.
    if (info.isDir()) return true;
    return GetFileMd5(path) == md5;
}

QString FileUtility::GetFileUrlMd5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool FileUtility::ExistsOrIsLink(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool FileUtility::IsRealDir(const QString& path) {
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

QString FileUtility::BackupName(const QString& dst, const QSet<QString>& taken) {
    // Names take the form dst.seconds, then dst.seconds.1, dst.seconds.2 and so on. For example,
    // "lib.so" at second 100 gives "lib.so.100", or "lib.so.100.1" when that name is taken.
    const QString base = dst + QLatin1Char('.') + QString::number(QDateTime::currentSecsSinceEpoch());
    QString name = base;
    for (int n = 1; ExistsOrIsLink(name) || taken.contains(name); ++n)
        name = base + QLatin1Char('.') + QString::number(n);
    return name;
}

bool FileUtility::RemoveBackup(const QString& path) {
    // Only a real folder is removed recursively; a link to a folder is removed as a link.
    if (IsRealDir(path)) return QDir(path).removeRecursively();
    return QFile::remove(path);
}

}  // namespace Vesk
