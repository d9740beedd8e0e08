#include "ApplyJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QVector>
#include <cerrno>

#include "FileUtility.h"

namespace Vesk {

const char* const ApplyJournal::VERSION_FILE = "Contents/Resources/version";

namespace {

const QByteArray JOURNAL_MAGIC("brevindal-apply-journal 2");
const QString JOURNAL_NAME = QStringLiteral(".brevindal_apply_journal");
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

// The file the copy put in place: device, inode, size and modification time (ns). Written
// under a name of its own and renamed into place, it keeps them; anything written there by
// someone else since differs. Empty for anything but a regular file (a link is never ours).
QByteArray Fingerprint(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return QByteArray();
#if defined(Q_OS_MACOS)
    const qint64 mtimeNs = qint64(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    const qint64 mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)) + ':' +
           QByteArray::number(qlonglong(st.st_size)) + ':' + QByteArray::number(mtimeNs);
}

// "<device>:<inode>" of the bundle's folder: survives a move within its disk, differs for a
// fresh install that replaced the folder and for a copy.
QByteArray Identity(const QString& root) {
    struct stat st {};
    if (::stat(QFile::encodeName(root).constData(), &st) != 0) return QByteArray();
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
}

// An exclusive lock on the bundle's folder for the life of the object; other processes
// (of any user) that apply or recover the same bundle wait for none: they fail.
class BundleLock {
public:
    explicit BundleLock(const QString& root) {
        m_fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) return;
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_bHeld = true;
        } else {
            qCritical() << "another update or recovery of" << root << "is running";
        }
    }
    ~BundleLock() {
        if (m_fd >= 0) ::close(m_fd);  // releases the lock
    }
    BundleLock(const BundleLock&) = delete;
    BundleLock& operator=(const BundleLock&) = delete;
    bool held() const { return m_bHeld; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_bHeld = false;
};

// File data of the copy reaches the disk, all of it with one call where the system has one.
bool SyncData(int folderFd) {
#if defined(Q_OS_LINUX)
    return ::syncfs(folderFd) == 0;
#elif defined(Q_OS_MACOS)
    return ::fcntl(folderFd, F_FULLFSYNC) == 0;
#else
    Q_UNUSED(folderFd);
    ::sync();
    return true;
#endif
}

void SyncFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Names created, renamed or removed in these folders reach the disk.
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
// 'D' folder created, 'A' file added, 'B' target renamed to backup (then replaced). The
// fingerprint of the file an 'A' or 'B' puts at `path` follows in an 'F' record, on the disk
// before the file is renamed into place.
struct JournalRecord {
    char kind = 0;
    QString path;
    QString backup;
    QString temp;  // where the copy is written before it is renamed to `path`
    QByteArray print;
};

QByteArray Encode(const QString& path) {
    return QUrl::toPercentEncoding(path, "/");
}

QByteArray RecordLine(const JournalRecord& r) {
    QByteArray line(1, r.kind);
    line += ' ' + Encode(r.path);
    if (r.kind == 'B') line += ' ' + Encode(r.backup);
    if (r.kind == 'A' || r.kind == 'B') line += ' ' + Encode(r.temp);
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

bool PlanCopyTree(const QString& fromDir, const QString& rel, QVector<CopyOp>& ops) {
    ops.append(CopyOp{QString(), rel});
    for (const QFileInfo& entry : QDir(fromDir).entryInfoList()) {
        const QString name = entry.fileName();
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        if (entry.isDir()) {
            if (!PlanCopyTree(entry.filePath(), child, ops)) return false;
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

// The copy in CopyDirectoryFiles' order, except that the version file comes last: until
// everything else is in place the bundle claims its old version.
bool PlanCopy(const QString& fromDir, QVector<CopyOp>& ops) {
    if (!PlanCopyTree(fromDir, QString(), ops)) return false;
    const QString version = QString::fromLatin1(ApplyJournal::VERSION_FILE);
    for (int i = 0; i < ops.size(); ++i) {
        if (ops.at(i).rel != version || ops.at(i).src.isEmpty()) continue;
        const CopyOp op = ops.takeAt(i);
        ops.append(op);
        break;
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

enum class StepResult { Done, Failed, Stopped, NotOurs };

// Removes the file the copy put at `path`. Anything else standing there (a folder, a file
// of other content: a fresh install, another user's update) is not ours and stays.
StepResult RemoveOurFile(const QString& path, const QByteArray& print, const char* how,
                         ChangeBudget& budget) {
    if (FileUtility::IsRealDir(path)) {
        qCritical() << "rollback: a folder stands where a file was" << how << path;
        return StepResult::Failed;
    }
    if (print.isEmpty() || Fingerprint(path) != print) {
        qWarning() << "rollback: not the file the update" << how << ", left alone:" << path;
        return StepResult::NotOurs;
    }
    if (!budget.Take()) return StepResult::Stopped;
    if (!QFile::remove(path)) {
        qCritical() << "rollback: cannot remove" << path;
        return StepResult::Failed;
    }
    return StepResult::Done;
}

// Undoes `records` newest first. Every step checks what is there, so that running it again
// after an interruption ends in the same state. A file that is not the one the update put
// in place stays, and so does the backup of what it replaced, both logged: someone else
// (a fresh install, another user's updater) has been at work there.
StepResult Undo(const QString& root, const QVector<JournalRecord>& records, ChangeBudget& budget,
                QSet<QString>& changedFolders) {
    bool ok = true;
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const QString path = Join(root, it->path);
        const QFileInfo info(path);
        if (it->kind == 'A' || it->kind == 'B') {
            // A copy cut short lies under its temporary name only.
            const QString temp = Join(root, it->temp);
            if (QFileInfo(temp).isFile() && !QFileInfo(temp).isSymLink()) {
                if (!budget.Take()) return StepResult::Stopped;
                if (!QFile::remove(temp)) {
                    qCritical() << "rollback: cannot remove" << temp;
                    ok = false;
                }
                changedFolders.insert(info.absolutePath());
            }
        }
        const bool present = info.exists() || info.isSymLink();
        if (it->kind == 'B') {
            const QString backup = Join(root, it->backup);
            if (!FileUtility::ExistsOrIsLink(backup)) continue;  // never renamed, or restored already
            if (present) {
                const StepResult removed = RemoveOurFile(path, it->print, "copied", budget);
                if (removed == StepResult::Stopped) return removed;
                if (removed == StepResult::NotOurs) {
                    qWarning() << "rollback: the file replaced at" << path << "stays in" << backup;
                    continue;
                }
                if (removed == StepResult::Failed) {
                    qCritical() << "rollback: cannot restore" << path << ", the old file is kept as"
                                << backup;
                    ok = false;
                    continue;
                }
            }
            if (!budget.Take()) return StepResult::Stopped;
            if (!QFile::rename(backup, path)) {
                qCritical() << "rollback: cannot restore" << path << "from" << backup;
                ok = false;
                continue;
            }
            changedFolders.insert(info.absolutePath());
        } else if (it->kind == 'A') {
            if (!present) continue;
            const StepResult removed = RemoveOurFile(path, it->print, "added", budget);
            if (removed == StepResult::Stopped) return removed;
            if (removed == StepResult::Failed) {
                qCritical() << "rollback: cannot remove the added" << path;
                ok = false;
            }
            changedFolders.insert(info.absolutePath());
        } else if (it->kind == 'D') {
            if (!FileUtility::IsRealDir(path)) continue;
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
        if (!FileUtility::ExistsOrIsLink(backup)) continue;
        if (!budget.Take()) return StepResult::Stopped;
        changedFolders.insert(ParentOf(backup));
        if (!FileUtility::RemoveBackup(backup)) {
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
    QByteArray identity;
    QVector<JournalRecord> records;
    bool committed = false;
};

bool ParseJournal(const QByteArray& data, ParsedJournal& out) {
    QList<QByteArray> lines = data.split('\n');
    lines.removeLast();  // empty after the final line feed, or a record cut short: never made
    if (lines.size() < 4 || lines.at(0) != JOURNAL_MAGIC) return false;
    const auto field = [](const QByteArray& line, const QByteArray& key, QString& value) {
        if (!line.startsWith(key + ' ')) return false;
        value = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(key.size() + 1)));
        return !value.isEmpty();
    };
    const auto decode = [](const QByteArray& text) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
    };
    static const QRegularExpression printForm(QStringLiteral("^\\d{1,20}:\\d{1,20}:\\d{1,18}:\\d{1,20}$"));
    QString patch;
    QString identity;
    if (!field(lines.at(1), "bundle", out.bundle) || !field(lines.at(2), "identity", identity) ||
        !field(lines.at(3), "patch", patch))
        return false;
    out.identity = identity.toLatin1();
    for (int i = 4; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (out.committed) return false;  // nothing follows the commit
        if (line == "C") {
            out.committed = true;
            continue;
        }
        const QList<QByteArray> parts = line.split(' ');
        if (line.size() < 2 || parts.isEmpty() || parts.at(0).size() != 1) return false;
        if (parts.at(0) == "F") {
            // The fingerprint of the latest record of that path, which has none yet.
            if (parts.size() != 3 || !printForm.match(QString::fromLatin1(parts.at(2))).hasMatch())
                return false;
            const QString path = decode(parts.at(1));
            auto it = out.records.rbegin();
            while (it != out.records.rend() && it->path != path) ++it;
            if (it == out.records.rend() || it->kind == 'D' || !it->print.isEmpty()) return false;
            it->print = parts.at(2);
            continue;
        }
        JournalRecord r;
        r.kind = parts.at(0).at(0);
        const int expected = r.kind == 'B' ? 4 : r.kind == 'A' ? 3 : 2;
        if ((r.kind != 'A' && r.kind != 'B' && r.kind != 'D') || parts.size() != expected) return false;
        r.path = decode(parts.at(1));
        if (!IsSafeRelative(r.path) || (r.kind != 'D' && r.path.isEmpty())) return false;
        if (r.kind == 'D') {
            out.records.append(r);
            continue;
        }
        if (r.kind == 'B') r.backup = decode(parts.at(2));
        r.temp = decode(parts.at(expected - 1));
        if (r.kind == 'B' && (r.backup.isEmpty() || !IsSafeRelative(r.backup))) return false;
        if (r.temp.isEmpty() || !IsSafeRelative(r.temp)) return false;
        out.records.append(r);
    }
    return true;
}

StepResult ApplyJournalled(const QString& src, const QString& dst, const QString& journalPath) {
    QVector<CopyOp> ops;
    if (!PlanCopy(src, ops)) return StepResult::Failed;
    const QString root = BundleKey(dst);
    const BundleLock lock(root);
    if (!lock.held()) return StepResult::Failed;
    if (FileUtility::ExistsOrIsLink(journalPath)) {
        qCritical() << "an interrupted update is still pending, not updating:" << journalPath;
        return StepResult::Failed;
    }
    JournalFile journal;
    const QByteArray header = JOURNAL_MAGIC + "\nbundle " + Encode(root) + "\nidentity " + Identity(root) +
                              "\npatch " + Encode(QFileInfo(src).absoluteFilePath()) + '\n';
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
        QSet<QString> taken;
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
                if (FileUtility::ExistsOrIsLink(path)) {
                    const QString backup = FileUtility::BackupName(path, taken);
                    taken.insert(backup);
                    r.kind = 'B';
                    r.backup = op.rel + backup.mid(path.size());
                    touched.insert(r.backup);
                } else {
                    r.kind = 'A';
                }
                const QString temp = FileUtility::BackupName(path + QStringLiteral(".new"), taken);
                taken.insert(temp);
                r.temp = op.rel + temp.mid(path.size());
                touched.insert(r.temp);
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
        // Folders made and files copied under their own names; their fingerprints reach
        // the disk before any of them is renamed into place.
        for (int i = next; i < end; ++i) {
            const CopyOp& op = ops.at(i);
            JournalRecord& r = records[first + (i - next)];
            const QString path = Join(root, op.rel);
            if (r.kind == 'D') {
                if (!budget.Take()) return StepResult::Stopped;
                if (!QDir().mkdir(path)) {
                    qCritical() << "cannot create folder" << path;
                    return fail();
                }
            } else if (r.kind) {
                const QString temp = Join(root, r.temp);
                if (!budget.Take()) return StepResult::Stopped;
                if (!FileUtility::CopyFileData(op.src, temp)) {
                    qCritical() << "copy file failed" << op.src << temp;
                    return fail();
                }
                r.print = Fingerprint(temp);
                journal.Add("F " + Encode(r.path) + ' ' + r.print);
            }
        }
        if (!journal.Sync()) {
            qCritical() << "cannot write the update journal" << journalPath;
            return fail();
        }
        for (int i = next; i < end; ++i) {
            const CopyOp& op = ops.at(i);
            const JournalRecord& r = records.at(first + (i - next));
            const QString path = Join(root, op.rel);
            if (r.kind != 'A' && r.kind != 'B') continue;
            // The path holds the old file or the whole new one, never a part.
            if (r.kind == 'B') {
                if (!budget.Take()) return StepResult::Stopped;
                if (!QFile::rename(path, Join(root, r.backup))) {
                    qCritical() << "cannot back up" << path;
                    return fail();
                }
            } else if (FileUtility::ExistsOrIsLink(path)) {
                qCritical() << "copy target appeared meanwhile" << path;
                return fail();
            }
            if (!budget.Take()) return StepResult::Stopped;
            const QString temp = Join(root, r.temp);
            if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
                qCritical() << "cannot put" << path << "in place";
                return fail();
            }
        }
        next = end;
    }

    // The data and the new names are on the disk before the journal says so; from here on a
    // recovery finishes the update instead of undoing it.
    if (!SyncData(lock.fd())) {
        qCritical() << "cannot sync the bundle" << root;
        return fail();
    }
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

QString ApplyJournal::PathFor(const QString& bundle) {
    return BundleKey(bundle) + QLatin1Char('/') + JOURNAL_NAME;
}

bool ApplyJournal::Apply(const QString& src, const QString& dst, const QString& journalPath) {
    if (!QFileInfo::exists(src)) return false;
    return ApplyJournalled(src, dst, journalPath) == StepResult::Done;
}

bool ApplyJournal::Recover(const QString& bundle, const QString& journalPath) {
    const QFileInfo info(journalPath);
    if (!info.exists() && !info.isSymLink()) return true;
    const QString root = BundleKey(bundle);
    const BundleLock lock(root);
    if (!lock.held()) return false;
    QFile file(journalPath);
    ParsedJournal journal;
    const bool readable = info.isFile() && info.size() <= JOURNAL_MAX_SIZE &&
                          file.open(QIODevice::ReadOnly) &&
                          ParseJournal(file.read(JOURNAL_MAX_SIZE), journal);
    file.close();
    if (!readable) {
        const QString aside = FileUtility::BackupName(journalPath + QStringLiteral(".unreadable"));
        qCritical() << "update journal cannot be read, kept aside as" << aside;
        if (!QFile::rename(journalPath, aside)) qCritical() << "cannot rename" << journalPath;
        SyncFolder(info.absolutePath());
        return false;
    }
    // The journal kept inside the bundle is its own wherever the bundle went; one kept
    // elsewhere must name this very folder.
    const bool inside = BundleKey(info.absolutePath()) == root;
    if (!inside && journal.identity != Identity(root)) {
        qWarning() << "update journal of another bundle ignored:" << journal.bundle;
        return true;
    }
    qWarning() << "an update was interrupted, " << (journal.committed ? "finishing it" : "undoing it")
               << journal.records.size() << "steps";
    ChangeBudget budget;
    const StepResult result = Settle(root, journal.records, journal.committed, journalPath, budget);
    if (result == StepResult::Failed)
        qCritical() << "the interrupted update of" << root
                    << "could not be settled; journal kept:" << journalPath;
    return result == StepResult::Done;
}

void ApplyJournal::SetStopAfterChangesForTest(int changes) {
    g_stopAfterChanges = changes;
}

}  // namespace Vesk
