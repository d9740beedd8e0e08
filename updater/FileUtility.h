#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

namespace Vesk {

class BundleTree;
struct ApplyFailure;

class FileUtility {
public:
    FileUtility() = delete;

    // Copies the tree `src` over `dst`, overwriting, all or nothing, through the apply
    // journal (ApplyJournal); the journal of `dst` is ApplyJournal::PathFor(dst).
    static bool UpdateFile(QString src, QString dst);
    static bool UpdateFile(QString src, QString dst, const QString& journalPath);
    // With the release's signed tree: the bundle ends exactly on `tree` or is left as it was
    // (ApplyJournal::Apply); `failure` names the path that stopped it.
    static bool UpdateFile(const QString& src, const QString& dst, const QString& journalPath,
                           const BundleTree& tree, ApplyFailure* failure);
    // ApplyJournal::Recover (an unreadable journal goes to `asideFolder`, by default the
    // updater's data folder).
    static bool RecoverUpdate(const QString& bundle, const QString& journalPath,
                              const QString& asideFolder = QString());
    static QString JournalPath(const QString& bundle);
    static void SetStopAfterChangesForTest(int changes);
    // True for anything at `path`, a dangling link included.
    static bool ExistsOrIsLink(const QString& path);
    // A folder that is not a link to one.
    static bool IsRealDir(const QString& path);
    // "<dst>.<seconds>"; a counter is added only when that name is already taken (on disk or
    // by a change not yet made), so that a backup never lands on another file.
    static QString BackupName(const QString& dst, const QSet<QString>& taken = QSet<QString>());
    // A backup is a file, a link or a whole folder (a folder replaced by a file).
    static bool RemoveBackup(const QString& path);
    // Like QFile::copy (data and permissions; never replaces an existing dst), without its
    // per-file sync.
    static bool CopyFileData(const QString& src, const QString& dst);
    // Recursive copy of a folder's content (hidden entries skipped); stops at the first failure.
    static bool CopyDirectoryFiles(const QString& fromDir, const QString& toDir, bool overwrite);
    // Copies one file; a replaced target is kept as a backup until the copy succeeded.
    static bool CopyFileToPath(QString src, QString dst, bool overwrite);
    // Removes a tree without following links; false when the folder itself stays.
    static bool DeleteDir(const QString& path);
    static bool CreateDir(const QString& path);
    // 32 lower-case hex digits; empty when the file cannot be opened.
    static QString GetFileMd5(const QString& path);
    // Case-sensitive comparison with GetFileMd5; true for a directory.
    static bool CheckFileMd5(const QString& path, const QString& md5);
    static QString GetFileUrlMd5(const QByteArray& data);
};

}  // namespace Vesk
