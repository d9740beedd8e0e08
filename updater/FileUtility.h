#pragma once

#include <QByteArray>
#include <QString>

namespace Vesk {

class FileUtility {
public:
    FileUtility() = delete;

    // Copies the tree `src` over `dst`, overwriting. All or nothing: on a failure every
    // replaced file is restored from its backup and every added file and folder removed.
    // Each change is written to a journal first (JournalPath(dst)), so that RecoverUpdate
    // can undo an update whose process was killed.
    static bool UpdateFile(QString src, QString dst);
    static bool UpdateFile(QString src, QString dst, const QString& journalPath);
    // Undoes what an interrupted UpdateFile over `bundle` changed (or, when it had already
    // finished copying, removes its backups) and removes the journal. A journal of another
    // bundle is left alone; one that cannot be read is renamed aside. True when nothing is
    // pending for `bundle` any more.
    static bool RecoverUpdate(const QString& bundle, const QString& journalPath);
    // The journal of updates over `bundle`, in the updater's data folder.
    static QString JournalPath(const QString& bundle);
    // Test seam: UpdateFile and RecoverUpdate stop as if killed after this many changes to
    // the bundle (negative: never).
    static void SetStopAfterChangesForTest(int changes);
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
