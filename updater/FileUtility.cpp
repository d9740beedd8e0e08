#include "FileUtility.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <QVector>

namespace Vesk {

namespace {

const int COPY_BLOCK_SIZE = 256 * 1024;
const QByteArray JOURNAL_MAGIC("brevindal-apply-journal 1");
// Records written with one fdatasync; every record still reaches the disk before its change.
const int JOURNAL_SYNC_BATCH = 256;
const qint64 JOURNAL_MAX_SIZE = 64 * 1024 * 1024;

int g_stopAfterChanges = -1;

// Counts changes to the bundle for the test seam that imitates a killed process.
class ChangeBudget {
public:
    explicit ChangeBudget(int limit = g_stopAfterChanges) : m_nLimit(limit) {}
    // False when the process is to "die" before this change.
    bool Take() {
        if (m_nLimit >= 0 && m_nMade >= m_nLimit) return false;
        ++m_nMade;
        return true;
    }

private:
    int m_nLimit;
    int m_nMade = 0;
};

bool ExistsOrIsLink(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool IsRealDir(const QString& path) {
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}

// "<dst>.<seconds>"; a counter is added only when that name is already taken (on disk or
// by a change not yet made), so that a backup never lands on another file.
QString BackupName(const QString& dst, const QSet<QString>& taken = QSet<QString>()) {
    const QString base = dst + QLatin1Char('.') + QString::number(QDateTime::currentSecsSinceEpoch());
    QString name = base;
    for (int n = 1; ExistsOrIsLink(name) || taken.contains(name); ++n)
        name = base + QLatin1Char('.') + QString::number(n);
    return name;
}

// A backup is a file, a link or a whole folder (a folder replaced by a file).
bool RemoveBackup(const QString& path) {
    if (IsRealDir(path)) return QDir(path).removeRecursively();
    return QFile::remove(path);
}

// Like QFile::copy (data and permissions; never replaces an existing dst) but without
// its per-file fdatasync, which made a 3,000-file patch three times slower than cp.
bool CopyData(const QString& src, const QString& dst) {
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) return false;
    QFile out(dst);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
    QByteArray block(COPY_BLOCK_SIZE, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const qint64 n = in.read(block.data(), block.size());
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (out.write(block.constData(), n) != n) {
            ok = false;
            break;
        }
    }
    ok = out.flush() && ok;
    out.close();
    ok = ok && out.error() == QFileDevice::NoError && out.setPermissions(in.permissions());
    if (!ok) out.remove();
    return ok;
}

bool CopyFileImpl(const QString& src, QString dst, bool overwrite) {
    dst.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (src == dst) return true;
    if (!QFileInfo::exists(src)) return false;

    QString backup;
    if (overwrite && ExistsOrIsLink(dst)) {
        backup = BackupName(dst);
        if (!QFile::rename(dst, backup)) backup.clear();
    }
    if (CopyData(src, dst)) {
        if (!backup.isEmpty()) RemoveBackup(backup);
        return true;
    }
    qCritical() << "copy file failed" << src << dst;
    if (!backup.isEmpty()) {
        if (ExistsOrIsLink(dst)) QFile::remove(dst);
        QFile::rename(backup, dst);
    }
    return false;
}

bool CopyDirImpl(const QString& fromDir, const QString& toDir, bool overwrite) {
    const QDir target(toDir);
    if (!target.exists() && !target.mkdir(target.absolutePath())) {
        qCritical() << "cannot create folder" << target.absolutePath();
        return false;
    }
    const QDir source(fromDir);
    for (const QFileInfo& entry : source.entryInfoList()) {
        const QString name = entry.fileName();
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        const bool ok =
            entry.isDir() ? CopyDirImpl(entry.filePath(), target.filePath(name), true)
                          : CopyFileImpl(entry.absoluteFilePath(), target.absoluteFilePath(name), overwrite);
        if (!ok) return false;
    }
    return true;
}

// ---- the journalled tree update -----------------------------------------------------

void SyncFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Names created, renamed or removed in these folders reach the disk. File data is not
// synced: like cp, the copy leaves that to the system, which keeps it as fast as cp.
void SyncFolders(const QSet<QString>& folders) {
    for (const QString& folder : folders) SyncFolder(folder);
}

QString ParentOf(const QString& path) {
    return QFileInfo(path).absolutePath();
}

// The bundle as the journal names it, so that "Contents/MacOS/../../" matches its root.
QString BundleKey(const QString& bundle) {
    const QFileInfo info(bundle);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QString Join(const QString& root, const QString& rel) {
    return rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
}

// Bundle-relative paths in a journal never climb out of the bundle.
bool IsSafeRelative(const QString& rel) {
    if (rel.startsWith(QLatin1Char('/'))) return false;
    return !rel.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// One change as the journal records it, before it is made. Paths are bundle-relative.
// 'D' folder created, 'A' file added, 'B' target renamed to backup (then replaced).
struct JournalRecord {
    char kind = 0;
    QString path;
    QString backup;
};

QByteArray Encode(const QString& path) {
    return QUrl::toPercentEncoding(path, "/");
}

QByteArray RecordLine(const JournalRecord& r) {
    QByteArray line(1, r.kind);
    line += ' ' + Encode(r.path);
    if (r.kind == 'B') line += ' ' + Encode(r.backup);
    return line;
}

// Append-only journal file; records are collected and reach the disk with Sync().
class JournalFile {
public:
    JournalFile() = default;
    ~JournalFile() { Close(); }
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    bool Create(const QString& path, const QByteArray& header) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) return false;
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                      0600);
        if (m_fd < 0) return false;
        m_pending = header;
        if (!Sync()) return false;
        SyncFolder(folder);
        return true;
    }
    void Add(const QByteArray& line) {
        m_pending += line;
        m_pending += '\n';
    }
    bool Sync() {
        const char* data = m_pending.constData();
        qint64 left = m_pending.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, data, size_t(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            left -= n;
        }
        m_pending.clear();
        return ::fdatasync(m_fd) == 0;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    QByteArray m_pending;
};

void RemoveJournal(const QString& path) {
    if (!QFile::remove(path)) qCritical() << "cannot remove the update journal" << path;
    SyncFolder(QFileInfo(path).absolutePath());
}

// One step of the copy, in the order CopyDirectoryFiles takes them.
struct CopyOp {
    QString src;  // empty: make the folder `rel`
    QString rel;
};

bool PlanCopy(const QString& fromDir, const QString& rel, QVector<CopyOp>& ops) {
    ops.append(CopyOp{QString(), rel});
    for (const QFileInfo& entry : QDir(fromDir).entryInfoList()) {
        const QString name = entry.fileName();
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        if (entry.isDir()) {
            if (!PlanCopy(entry.filePath(), child, ops)) return false;
            continue;
        }
        child.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!IsSafeRelative(child)) {
            qCritical() << "patch entry leaves the bundle:" << child;
            return false;
        }
        ops.append(CopyOp{entry.absoluteFilePath(), child});
    }
    return true;
}

// True when `rel` or one of its parents is renamed or written by a step not yet made.
bool Touches(QString rel, const QSet<QString>& touched) {
    if (touched.isEmpty()) return false;
    for (;;) {
        if (touched.contains(rel)) return true;
        const int at = rel.lastIndexOf(QLatin1Char('/'));
        if (at < 0) return false;
        rel.truncate(at);
    }
}

enum class StepResult { Done, Failed, Stopped };

// Removes the file the copy put at `path`; a folder standing there is not ours and stays.
StepResult RemoveOurFile(const QString& path, const char* how, ChangeBudget& budget) {
    if (IsRealDir(path)) {
        qCritical() << "rollback: a folder stands where a file was" << how << path;
        return StepResult::Failed;
    }
    if (!budget.Take()) return StepResult::Stopped;
    if (!QFile::remove(path)) {
        qCritical() << "rollback: cannot remove" << path;
        return StepResult::Failed;
    }
    return StepResult::Done;
}

// Undoes `records` newest first. Every step checks what is there, so that running it again
// after an interruption ends in the same state.
StepResult Undo(const QString& root, const QVector<JournalRecord>& records, ChangeBudget& budget,
                QSet<QString>& changedFolders) {
    bool ok = true;
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const QString path = Join(root, it->path);
        const QFileInfo info(path);
        const bool present = info.exists() || info.isSymLink();
        if (it->kind == 'B') {
            const QString backup = Join(root, it->backup);
            if (!ExistsOrIsLink(backup)) continue;  // never renamed, or restored already
            if (present) {
                const StepResult removed = RemoveOurFile(path, "copied", budget);
                if (removed == StepResult::Stopped) return removed;
                if (removed == StepResult::Failed) {
                    ok = false;
                    continue;
                }
            }
            if (!budget.Take()) return StepResult::Stopped;
            if (!QFile::rename(backup, path)) {
                qCritical() << "rollback: cannot restore" << path;
                ok = false;
                continue;
            }
            changedFolders.insert(info.absolutePath());
        } else if (it->kind == 'A') {
            if (!present) continue;
            const StepResult removed = RemoveOurFile(path, "added", budget);
            if (removed == StepResult::Stopped) return removed;
            if (removed == StepResult::Failed) ok = false;
            changedFolders.insert(info.absolutePath());
        } else if (it->kind == 'D') {
            if (!IsRealDir(path)) continue;
            if (!budget.Take()) return StepResult::Stopped;
            changedFolders.insert(info.absolutePath());
            // A folder that others filled meanwhile stays; it holds nothing of ours.
            if (!QDir().rmdir(path)) qWarning() << "rollback: folder not empty, kept" << path;
        }
    }
    return ok ? StepResult::Done : StepResult::Failed;
}

// After the copy has been committed: only the backups are left to remove.
StepResult RemoveBackups(const QString& root, const QVector<JournalRecord>& records, ChangeBudget& budget,
                         QSet<QString>& changedFolders) {
    bool ok = true;
    for (const JournalRecord& r : records) {
        if (r.kind != 'B') continue;
        const QString backup = Join(root, r.backup);
        if (!ExistsOrIsLink(backup)) continue;
        if (!budget.Take()) return StepResult::Stopped;
        changedFolders.insert(ParentOf(backup));
        if (!RemoveBackup(backup)) {
            qCritical() << "cannot remove backup" << backup;
            ok = false;
        }
    }
    return ok ? StepResult::Done : StepResult::Failed;
}

// Ends an update whose journal holds `records`: forwards when committed, else back.
// The journal goes only once the bundle is settled on the disk.
StepResult Settle(const QString& root, const QVector<JournalRecord>& records, bool committed,
                  const QString& journalPath, ChangeBudget& budget) {
    QSet<QString> changedFolders;
    const StepResult result = committed ? RemoveBackups(root, records, budget, changedFolders)
                                        : Undo(root, records, budget, changedFolders);
    if (result == StepResult::Stopped) return result;
    SyncFolders(changedFolders);
    if (result == StepResult::Done) RemoveJournal(journalPath);
    return result;
}

// A journal as written by UpdateFile; false when it is not one.
struct ParsedJournal {
    QString bundle;
    QVector<JournalRecord> records;
    bool committed = false;
};

bool ParseJournal(const QByteArray& data, ParsedJournal& out) {
    QList<QByteArray> lines = data.split('\n');
    lines.removeLast();  // empty after the final line feed, or a record cut short: never made
    if (lines.size() < 3 || lines.at(0) != JOURNAL_MAGIC) return false;
    const auto field = [](const QByteArray& line, const QByteArray& key, QString& value) {
        if (!line.startsWith(key + ' ')) return false;
        value = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(key.size() + 1)));
        return !value.isEmpty();
    };
    QString patch;
    if (!field(lines.at(1), "bundle", out.bundle) || !field(lines.at(2), "patch", patch)) return false;
    for (int i = 3; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (out.committed) return false;  // nothing follows the commit
        if (line == "C") {
            out.committed = true;
            continue;
        }
        const QList<QByteArray> parts = line.split(' ');
        if (line.size() < 2 || parts.isEmpty() || parts.at(0).size() != 1) return false;
        JournalRecord r;
        r.kind = parts.at(0).at(0);
        const int expected = r.kind == 'B' ? 3 : 2;
        if ((r.kind != 'A' && r.kind != 'B' && r.kind != 'D') || parts.size() != expected) return false;
        r.path = QString::fromUtf8(QByteArray::fromPercentEncoding(parts.at(1)));
        if (r.kind == 'B') r.backup = QString::fromUtf8(QByteArray::fromPercentEncoding(parts.at(2)));
        if (!IsSafeRelative(r.path) || (r.kind != 'D' && r.path.isEmpty())) return false;
        if (r.kind == 'B' && (r.backup.isEmpty() || !IsSafeRelative(r.backup))) return false;
        out.records.append(r);
    }
    return true;
}

StepResult ApplyJournalled(const QString& src, const QString& dst, const QString& journalPath) {
    QVector<CopyOp> ops;
    if (!PlanCopy(src, QString(), ops)) return StepResult::Failed;
    const QString root = BundleKey(dst);
    if (ExistsOrIsLink(journalPath)) {
        qCritical() << "an interrupted update is still pending, not updating:" << journalPath;
        return StepResult::Failed;
    }
    JournalFile journal;
    const QByteArray header = JOURNAL_MAGIC + "\nbundle " + Encode(root) + "\npatch " +
                              Encode(QFileInfo(src).absoluteFilePath()) + '\n';
    if (!journal.Create(journalPath, header)) {
        qCritical() << "cannot write the update journal" << journalPath;
        return StepResult::Failed;
    }

    ChangeBudget budget;
    QVector<JournalRecord> records;  // journalled on disk; their changes may have begun
    const auto fail = [&]() {
        journal.Close();
        qCritical() << "update files failed, restoring the bundle";
        ChangeBudget full(-1);  // a failure seen in-process is no kill: the rollback runs in full
        Settle(root, records, false, journalPath, full);
        return StepResult::Failed;
    };

    int next = 0;
    while (next < ops.size()) {
        // Journal a batch of steps, sync once, then make them. A step whose path (or a
        // parent of it) an earlier step of the batch changes starts the next batch, so that
        // what is on disk now tells how each step will go.
        QSet<QString> touched;
        QSet<QString> createdDirs;  // their content is known: none
        QSet<QString> takenBackups;
        const int first = records.size();
        int end = next;
        for (; end < ops.size() && end - next < JOURNAL_SYNC_BATCH; ++end) {
            const CopyOp& op = ops.at(end);
            if (Touches(op.rel, touched) || createdDirs.contains(op.rel)) break;
            const QString path = Join(root, op.rel);
            JournalRecord r;
            r.path = op.rel;
            if (op.src.isEmpty()) {
                if (!QDir(path).exists()) r.kind = 'D';
                createdDirs.insert(op.rel);
            } else if (op.src != path) {
                if (ExistsOrIsLink(path)) {
                    const QString backup = BackupName(path, takenBackups);
                    takenBackups.insert(backup);
                    r.kind = 'B';
                    r.backup = op.rel + backup.mid(path.size());
                    touched.insert(r.backup);
                } else {
                    r.kind = 'A';
                }
                touched.insert(op.rel);
            }
            records.append(r);
            if (r.kind) journal.Add(RecordLine(r));
        }
        if (!journal.Sync()) {
            qCritical() << "cannot write the update journal" << journalPath;
            records.resize(first);
            return fail();
        }
        for (int i = next; i < end; ++i) {
            const CopyOp& op = ops.at(i);
            const JournalRecord& r = records.at(first + (i - next));
            const QString path = Join(root, op.rel);
            if (r.kind == 'D') {
                if (!budget.Take()) return StepResult::Stopped;
                if (!QDir().mkdir(path)) {
                    qCritical() << "cannot create folder" << path;
                    return fail();
                }
            } else if (r.kind) {
                if (!QFileInfo::exists(op.src)) return fail();
                if (r.kind == 'B') {
                    if (!budget.Take()) return StepResult::Stopped;
                    if (!QFile::rename(path, Join(root, r.backup))) {
                        qCritical() << "cannot back up" << path;
                        return fail();
                    }
                } else if (ExistsOrIsLink(path)) {
                    qCritical() << "copy target appeared meanwhile" << path;
                    return fail();
                }
                if (!budget.Take()) return StepResult::Stopped;
                if (!CopyData(op.src, path)) {
                    qCritical() << "copy file failed" << op.src << path;
                    return fail();
                }
            }
        }
        next = end;
    }

    // The new names are on the disk before the journal says so; from here on a recovery
    // finishes the update instead of undoing it.
    QSet<QString> changedFolders;
    for (const JournalRecord& r : records) {
        if (r.kind) changedFolders.insert(ParentOf(Join(root, r.path)));
    }
    SyncFolders(changedFolders);
    journal.Add("C");
    if (!journal.Sync()) {
        qCritical() << "cannot write the update journal" << journalPath;
        return fail();
    }
    journal.Close();
    return Settle(root, records, true, journalPath, budget);
}

}  // namespace

bool FileUtility::UpdateFile(QString src, QString dst) {
    return UpdateFile(src, dst, JournalPath(dst));
}

bool FileUtility::UpdateFile(QString src, QString dst, const QString& journalPath) {
    if (!QFileInfo::exists(src)) return false;
    return ApplyJournalled(src, dst, journalPath) == StepResult::Done;
}

bool FileUtility::RecoverUpdate(const QString& bundle, const QString& journalPath) {
    const QFileInfo info(journalPath);
    if (!info.exists() && !info.isSymLink()) return true;
    QFile file(journalPath);
    ParsedJournal journal;
    const bool readable = info.isFile() && info.size() <= JOURNAL_MAX_SIZE &&
                          file.open(QIODevice::ReadOnly) &&
                          ParseJournal(file.read(JOURNAL_MAX_SIZE), journal);
    file.close();
    if (!readable) {
        const QString aside = BackupName(journalPath + QStringLiteral(".unreadable"));
        qCritical() << "update journal cannot be read, kept aside as" << aside;
        if (!QFile::rename(journalPath, aside)) qCritical() << "cannot rename" << journalPath;
        SyncFolder(info.absolutePath());
        return false;
    }
    const QString root = BundleKey(bundle);
    if (journal.bundle != root) {
        qWarning() << "update journal of another bundle ignored:" << journal.bundle;
        return true;
    }
    qWarning() << "an update was interrupted, " << (journal.committed ? "finishing it" : "undoing it")
               << journal.records.size() << "steps";
    ChangeBudget budget;
    return Settle(root, journal.records, journal.committed, journalPath, budget) == StepResult::Done;
}

QString FileUtility::JournalPath(const QString& bundle) {
    const QByteArray key = QCryptographicHash::hash(BundleKey(bundle).toUtf8(), QCryptographicHash::Md5);
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/update/apply_journal_") + QString::fromLatin1(key.toHex().left(16));
}

void FileUtility::SetStopAfterChangesForTest(int changes) {
    g_stopAfterChanges = changes;
}

bool FileUtility::CopyDirectoryFiles(const QString& fromDir, const QString& toDir, bool overwrite) {
    return CopyDirImpl(fromDir, toDir, overwrite);
}

bool FileUtility::CopyFileToPath(QString src, QString dst, bool overwrite) {
    return CopyFileImpl(src, dst, overwrite);
}

bool FileUtility::DeleteDir(const QString& path) {
    if (path.isEmpty()) return false;
    QDir dir(path);
    if (!dir.exists()) return true;
    // System lists dangling links too; hidden entries stay (and keep the folder).
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || !entry.isDir()) {
            QFile::remove(entry.absoluteFilePath());
        } else {
            DeleteDir(entry.absoluteFilePath());
        }
    }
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
        if (n <= 0) break;
        hash.addData(block.constData(), static_cast<int>(n));
    }
    file.close();
    return QString::fromLatin1(hash.result().toHex());
}

bool FileUtility::CheckFileMd5(const QString& path, const QString& md5) {
    const QFileInfo info(path);
    if (!info.exists()) return false;
    if (info.isDir()) return true;
    return GetFileMd5(path) == md5;
}

QString FileUtility::GetFileUrlMd5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

}  // namespace Vesk
