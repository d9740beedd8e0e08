#include "ApplyJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>
#include <QVector>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "BundleTree.h"
#include "FileUtility.h"
#include "Platform.h"
#include "Workers.h"

namespace Vesk {

const char* const ApplyJournal::VERSION_FILE = "Contents/Resources/version";

namespace {

const QByteArray JOURNAL_MAGIC("brevindal-apply-journal 3");
// Journals of the previous format (no removals, modes or links) are still settled.
const QByteArray JOURNAL_MAGIC_2("brevindal-apply-journal 2");
const QString JOURNAL_NAME = QStringLiteral(".brevindal_apply_journal");
// Records written with one fdatasync; every record still reaches the disk before its change.
const int JOURNAL_SYNC_BATCH = 1024;
const qint64 JOURNAL_MAX_SIZE = 64 * 1024 * 1024;
const int HASH_WORKERS = 4;

int g_stopAfterChanges = -1;
// Changes this process made to any bundle, for tests.
long g_changesMade = 0;

// Development and test builds: BREVINDAL_TEST_PAUSE_AT_CHANGE=k stops the process (SIGSTOP)
// just before its k-th change to a bundle, so that a test can kill it at that very moment.
void PauseBeforeChangeForTest() {
#ifdef BREVINDAL_RUNTIME_OVERRIDES
    static const long pauseAt = qEnvironmentVariable("BREVINDAL_TEST_PAUSE_AT_CHANGE").toLong();
    if (pauseAt > 0 && g_changesMade == pauseAt) ::raise(SIGSTOP);
#endif
}

// Counts changes to the bundle for the test seam that imitates a killed process.
class ChangeBudget {
public:
    explicit ChangeBudget(int limit = g_stopAfterChanges) : m_nLimit(limit) {}
    // False when the process is to "die" before this change.
    bool Take() {
        if (m_nLimit >= 0 && m_nMade >= m_nLimit) return false;
        ++m_nMade;
        ++g_changesMade;
        PauseBeforeChangeForTest();
        return true;
    }

private:
    int m_nLimit;
    int m_nMade = 0;
};

// The file the copy put in place: device, inode, size and modification time (ns). Written
// under a name of its own and renamed into place, it keeps them; anything written there by
// someone else since differs. Empty for anything but a regular file or a link.
QByteArray Fingerprint(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return QByteArray();
    return BundleTree::StatPrint(st);
}

// "<device>:<inode>" of the bundle's folder: survives a move within its disk, differs for a
// fresh install that replaced the folder and for a copy.
QByteArray Identity(const QString& root) {
    struct stat st {};
    if (::stat(QFile::encodeName(root).constData(), &st) != 0) return QByteArray();
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
}

// The bundle folder held open by the lock, for every path below it opened meanwhile: the
// folder is found once, not walked to again for each step.
struct LockedRoot {
    QString path;
    int fd = -1;
};
LockedRoot g_lockedRoot;

// An exclusive lock on the bundle's folder for the life of the object; other processes
// (of any user) that apply or recover the same bundle wait for none: they fail.
class BundleLock {
public:
    explicit BundleLock(const QString& root) {
        m_fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) return;
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_bHeld = true;
            if (g_lockedRoot.fd < 0) g_lockedRoot = LockedRoot{root, m_fd};
        } else {
            qCritical() << "another update or recovery of" << root << "is running";
        }
    }
    ~BundleLock() {
        if (g_lockedRoot.fd == m_fd && m_fd >= 0) g_lockedRoot = LockedRoot{};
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

void SyncFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    Platform::Get()->SyncFolder(fd, path);
    ::close(fd);
}

// Names created, renamed or removed in these folders reach the disk.
void SyncFolders(const QSet<QString>& folders) {
    for (const QString& folder : folders) SyncFolder(folder);
}

// ---- writing below the bundle without following links --------------------------------

// The folder that holds `rel` below `root`, every component opened without following a
// link: a link inside the bundle (a framework's Versions/Current) is never written through.
class ParentDir {
public:
    // `quiet`: a missing folder is an answer (nothing there), not a failure to log.
    ParentDir(const QString& root, const QString& rel, bool quiet = false) {
        QStringList parts = rel.split(QLatin1Char('/'));
        m_leaf = QFile::encodeName(parts.takeLast());
        // The locked bundle's folder is borrowed, never closed here.
        const bool borrowed = g_lockedRoot.fd >= 0 && g_lockedRoot.path == root;
        int fd = borrowed ? g_lockedRoot.fd
                          : ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool owned = !borrowed;
        for (const QString& part : parts) {
            if (fd < 0) break;
            const int next =
                ::openat(fd, QFile::encodeName(part).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (owned) ::close(fd);
            fd = next;
            owned = true;
        }
        m_fd = owned || fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (m_fd < 0 && !quiet) qCritical() << "a folder on the way to" << rel << "is missing or a link, not written";
    }
    ~ParentDir() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ParentDir(const ParentDir&) = delete;
    ParentDir& operator=(const ParentDir&) = delete;
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const char* leaf() const { return m_leaf.constData(); }

private:
    int m_fd = -1;
    QByteArray m_leaf;
};

// What is at `rel` below `root`, reached without following a link on the way (nor at it).
bool StatIn(const QString& root, const QString& rel, struct stat& st) {
    const ParentDir dir(root, rel, true);
    return dir.ok() && ::fstatat(dir.fd(), dir.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the file or link (or with AT_REMOVEDIR the empty folder) `rel`, never through a link.
bool UnlinkIn(const QString& root, const QString& rel, int flags) {
    const ParentDir dir(root, rel);
    return dir.ok() && ::unlinkat(dir.fd(), dir.leaf(), flags) == 0;
}

// Removes `name` in the folder `dirFd` with everything below it; links are removed, never
// followed. Bounded by the depth a bundle path can have.
bool RemoveTreeAt(int dirFd, const char* name, int depth) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name, 0) == 0;
    if (depth > 512) return false;
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ok = RemoveTreeAt(::dirfd(folder), entry->d_name, depth + 1) && ok;
    }
    ::closedir(folder);
    return ok && ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

// A backup (a file, a link or a whole folder) goes, never through a link.
QByteArray LeafOf(const QString& rel) {
    return QFile::encodeName(rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1));
}

// `from` and `to` lie in one folder (a backup or a temporary name beside its path).
bool RenameIn(const QString& root, const QString& from, const QString& to) {
    const ParentDir dir(root, from);
    return dir.ok() && ::renameat(dir.fd(), dir.leaf(), dir.fd(), LeafOf(to).constData()) == 0;
}

bool MakeDirIn(const QString& root, const QString& rel, int mode) {
    const ParentDir dir(root, rel);
    // Without a mode from a tree a folder is made as before (0777 less the umask).
    if (!dir.ok() || ::mkdirat(dir.fd(), dir.leaf(), mode < 0 ? 0777 : 0700) != 0) return false;
    return mode < 0 || ::fchmodat(dir.fd(), dir.leaf(), mode_t(mode), 0) == 0;
}

bool LinkIn(const QString& root, const QString& rel, const QByteArray& target) {
    const ParentDir dir(root, rel);
    return dir.ok() && ::symlinkat(target.constData(), dir.fd(), dir.leaf()) == 0;
}

// Gives `rel` (a file or folder, never a link) the permission bits `mode`.
bool ChmodIn(const QString& root, const QString& rel, int mode) {
    const ParentDir dir(root, rel);
    struct stat st {};
    if (!dir.ok() || ::fstatat(dir.fd(), dir.leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return false;
    return ::fchmodat(dir.fd(), dir.leaf(), mode_t(mode), 0) == 0;
}

// Reads the rest of `in` into `out` (-1: nowhere) and, when `sha256` is given, its digest.
bool PassThrough(int in, int out, QByteArray* sha256) {
    EVP_MD_CTX* ctx = sha256 ? EVP_MD_CTX_new() : nullptr;
    bool ok = !sha256 || (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1);
    static const size_t BLOCK = 256 * 1024;
    static thread_local std::vector<char> block(BLOCK);
    while (ok) {
        const ssize_t n = ::read(in, block.data(), BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (ctx) ok = EVP_DigestUpdate(ctx, block.data(), size_t(n)) == 1;
        for (ssize_t done = 0; ok && out >= 0 && done < n;) {
            const ssize_t w = ::write(out, block.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            done += w > 0 ? w : 0;
        }
    }
    if (ctx) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
        if (ok) *sha256 = QByteArray(reinterpret_cast<const char*>(digest), int(length));
        EVP_MD_CTX_free(ctx);
    }
    return ok;
}

// Copies `src` to the new file `rel` (never through a link, never over anything), gives it
// `mode` (-1: the source's) and starts writing its data to the disk.
bool CopyIn(const QString& src, const QString& root, const QString& rel, int mode) {
    const int in = ::open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    const ParentDir dir(root, rel);
    const int out = dir.ok() && ::fstat(in, &st) == 0
                        ? ::openat(dir.fd(), dir.leaf(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                        : -1;
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = PassThrough(in, out, nullptr);
    ok = ok && ::fchmod(out, mode_t(mode < 0 ? int(st.st_mode & 07777) : mode)) == 0;
    if (ok) Platform::Get()->StartWriteback(out);
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlinkat(dir.fd(), dir.leaf(), 0);
    return ok;
}

// Puts the unpacked file `src` at the new name `rel` like CopyIn, but moved there as the same
// file when both lie on one disk: the patch's data is not written a second time. The unpack
// folder's name goes the moment the bundle's is in place, so nothing written through the
// data folder (before or after a kill) reaches the bundle. A file that has other names
// already, or a disk without hard links, takes the copy. `print` gets the placed file's
// fingerprint when it was moved.
bool PlaceIn(const QString& src, const QString& root, const QString& rel, int mode, QByteArray& print) {
    const QByteArray from = QFile::encodeName(src);
    struct stat st {};
    const ParentDir dir(root, rel);
    if (!dir.ok()) return false;
    if (::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        ::linkat(AT_FDCWD, from.constData(), dir.fd(), dir.leaf(), 0) != 0)
        return CopyIn(src, root, rel, mode);
    if (::unlink(from.constData()) != 0) {
        // Two names would stay: the copy instead.
        ::unlinkat(dir.fd(), dir.leaf(), 0);
        return CopyIn(src, root, rel, mode);
    }
    const int fd = ::openat(dir.fd(), dir.leaf(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat placed {};
    const bool ok = fd >= 0 && ::fstat(fd, &placed) == 0 && placed.st_dev == st.st_dev &&
                    placed.st_ino == st.st_ino &&
                    ::fchmod(fd, mode_t(mode < 0 ? int(st.st_mode & 07777) : mode)) == 0;
    if (ok) {
        Platform::Get()->StartWriteback(fd);
        print = BundleTree::StatPrint(placed);
    }
    if (fd >= 0) ::close(fd);
    if (!ok) ::unlinkat(dir.fd(), dir.leaf(), 0);
    return ok;
}

// A file placed under its temporary name, as its journal record has it.
struct Placed {
    QString rel;
    QString temp;
    QByteArray print;
};

// The SHA-256 of each placed file, read back a few at once (hashing is one core's work per
// file). False when one cannot be read or is no longer the file placed; `unread` is its index.
bool HashPlaced(const QString& root, const QVector<Placed>& placed, QVector<QByteArray>& digests, int& unread) {
    digests = QVector<QByteArray>(placed.size());
    std::atomic<int> next{0};
    std::atomic<int> failedAt{-1};
    RunOnWorkers(WorkersFor(placed.size(), 1, HASH_WORKERS), [&](int) {
        for (int i = next++; i < placed.size() && failedAt < 0; i = next++) {
            const ParentDir dir(root, placed.at(i).temp);
            const int fd = dir.ok() ? ::openat(dir.fd(), dir.leaf(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
            struct stat st {};
            const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && BundleTree::StatPrint(st) == placed.at(i).print &&
                            PassThrough(fd, -1, &digests[i]);
            if (fd >= 0) ::close(fd);
            int none = -1;
            if (!ok) failedAt.compare_exchange_strong(none, i);
        }
    });
    unread = failedAt;
    return unread < 0;
}

// The data of a file written under `path` (not through a link) is on the disk.
bool SyncWritten(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = Platform::Get()->SyncFile(fd, path);
    ::close(fd);
    return ok;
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
// One change as the journal records it, before it is made. Paths are bundle-relative.
// 'D' folder created, 'A' file or link added, 'B' target renamed to backup (then replaced),
// 'R' path renamed to backup (removed; the backup goes with the commit), 'M' permission
// bits changed (the old ones and the object's device and inode kept). The fingerprint of
// the file or link an 'A' or 'B' puts at `path` follows in an 'F' record, on the disk
// before it is renamed into place.
struct JournalRecord {
    char kind = 0;
    QString path;
    QString backup;
    QString temp;  // where the copy is written before it is renamed to `path`
    QByteArray print;
    int oldMode = 0;  // 'M'
    int newMode = 0;  // 'M'
};

QByteArray Encode(const QString& path) {
    return QUrl::toPercentEncoding(path, "/");
}

QByteArray RecordLine(const JournalRecord& r) {
    QByteArray line(1, r.kind);
    line += ' ' + Encode(r.path);
    if (r.kind == 'B' || r.kind == 'R') line += ' ' + Encode(r.backup);
    if (r.kind == 'A' || r.kind == 'B') line += ' ' + Encode(r.temp);
    if (r.kind == 'M') line += ' ' + QByteArray::number(r.oldMode, 8) + ' ' + r.print;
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

// One step of an apply, in the order it is made.
struct CopyOp {
    enum Type { MakeDir, Copy, Link, Remove, Mode };
    Type type = MakeDir;
    QString src;  // Copy
    QString rel;
    int mode = -1;  // MakeDir, Copy: the bits to give (-1: as today); Mode: the new bits
    QByteArray target;  // Link
};

bool PlanCopyTree(const QString& fromDir, const QString& rel, QVector<CopyOp>& ops) {
    ops.append(CopyOp{CopyOp::MakeDir, QString(), rel});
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
        ops.append(CopyOp{CopyOp::Copy, entry.absoluteFilePath(), child});
    }
    return true;
}

// The version file goes last: until everything else is in place the bundle claims its old
// version.
void VersionLast(QVector<CopyOp>& ops) {
    const QString version = QString::fromLatin1(ApplyJournal::VERSION_FILE);
    for (int i = 0; i < ops.size(); ++i) {
        if (ops.at(i).rel != version || ops.at(i).type != CopyOp::Copy) continue;
        const CopyOp op = ops.takeAt(i);
        ops.append(op);
        break;
    }
}

// The copy in CopyDirectoryFiles' order, except that the version file comes last.
bool PlanCopy(const QString& fromDir, QVector<CopyOp>& ops) {
    if (!PlanCopyTree(fromDir, QString(), ops)) return false;
    VersionLast(ops);
    return true;
}

// Files the patch carries: bundle-relative path -> unpacked file.
bool PatchFiles(const QString& fromDir, const QString& rel, QHash<QString, QString>& files, ApplyFailure& failure) {
    for (const QFileInfo& entry :
         QDir(fromDir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString child = rel.isEmpty() ? entry.fileName() : rel + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink() || (!entry.isDir() && !entry.isFile())) {
            failure = {child, QStringLiteral("is not a file or folder in the patch")};
            return false;
        }
        if (entry.isDir()) {
            if (!PatchFiles(entry.filePath(), child, files, failure)) return false;
        } else {
            files.insert(child, entry.absoluteFilePath());
        }
    }
    return true;
}

// The steps that turn the bundle at `root` into `tree`: every path the tree does not list
// (or lists as another kind) goes first, then folders, files, links and modes, parents first,
// the version file last. Only what differs is touched. False, before anything is made,
// when the patch and the tree disagree or a file the patch does not carry is missing.
bool PlanTree(const QString& src, const QString& root, const BundleTree& tree, QVector<CopyOp>& ops,
              ApplyFailure& failure) {
    QHash<QString, QString> files;
    if (!PatchFiles(src, QString(), files, failure)) return false;
    QHash<QString, const BundleTree::Node*> wanted;
    for (const BundleTree::Node& n : tree.nodes) wanted.insert(n.path, &n);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const BundleTree::Node* n = wanted.value(it.key(), nullptr);
        if (!n || n->kind != BundleTree::Kind::File) {
            failure = {it.key(), QStringLiteral("is in the patch but not a file of the release")};
            return false;
        }
    }
    // What is there now, hidden names apart; a path that goes is not descended into.
    QHash<QString, BundleTree::Node> present;
    QStringList folders{QString()};
    while (!folders.isEmpty()) {
        const QString rel = folders.takeFirst();
        QStringList names = QDir(Join(root, rel))
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                           QDir::Unsorted);
        std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
        for (const QString& name : names) {
            if (name.startsWith(QLatin1Char('.'))) continue;
            const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
            struct stat st {};
            if (::lstat(QFile::encodeName(Join(root, child)).constData(), &st) != 0) continue;
            BundleTree::Node have;
            have.path = child;
            have.kind = S_ISDIR(st.st_mode) ? BundleTree::Kind::Folder
                        : S_ISLNK(st.st_mode) ? BundleTree::Kind::Link
                                              : BundleTree::Kind::File;
            have.mode = int(st.st_mode & 07777);
            if (have.kind == BundleTree::Kind::Link) have.target = QFile::encodeName(QFile::symLinkTarget(Join(root, child)));
            const BundleTree::Node* want = wanted.value(child, nullptr);
            if (!want || want->kind != have.kind || (!S_ISREG(st.st_mode) && have.kind == BundleTree::Kind::File)) {
                ops.append(CopyOp{CopyOp::Remove, QString(), child});
                continue;
            }
            present.insert(child, have);
            if (have.kind == BundleTree::Kind::Folder) folders.append(child);
        }
    }
    for (const BundleTree::Node& n : tree.nodes) {
        const bool there = present.contains(n.path);
        switch (n.kind) {
            case BundleTree::Kind::Folder:
                if (!there) {
                    ops.append(CopyOp{CopyOp::MakeDir, QString(), n.path, n.mode});
                } else if (present.value(n.path).mode != n.mode) {
                    ops.append(CopyOp{CopyOp::Mode, QString(), n.path, n.mode});
                }
                break;
            case BundleTree::Kind::File:
                if (files.contains(n.path)) {
                    ops.append(CopyOp{CopyOp::Copy, files.value(n.path), n.path, n.mode});
                } else if (!there) {
                    failure = {n.path, QStringLiteral("is missing and the patch does not carry it")};
                    return false;
                } else if (present.value(n.path).mode != n.mode) {
                    ops.append(CopyOp{CopyOp::Mode, QString(), n.path, n.mode});
                }
                break;
            case BundleTree::Kind::Link: {
                // Read with readlink, as stored, not resolved.
                QByteArray target(4096, Qt::Uninitialized);
                const ssize_t len = there ? ::readlink(QFile::encodeName(Join(root, n.path)).constData(),
                                                       target.data(), size_t(target.size()))
                                          : -1;
                target.resize(len < 0 ? 0 : int(len));
                if (!there || target != n.target) ops.append(CopyOp{CopyOp::Link, QString(), n.path, -1, n.target});
                break;
            }
        }
    }
    VersionLast(ops);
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

// Removes the file or link the copy put at `path`. Anything else standing there (a folder,
// a file of other content: a fresh install, another user's update) is not ours and stays.
StepResult RemoveOurFile(const QString& root, const QString& rel, const QByteArray& print, const char* how,
                         ChangeBudget& budget) {
    const QString path = Join(root, rel);
    struct stat st {};
    if (StatIn(root, rel, st) && S_ISDIR(st.st_mode)) {
        qCritical() << "rollback: a folder stands where a file was" << how << path;
        return StepResult::Failed;
    }
    if (print.isEmpty() || Fingerprint(path) != print) {
        qWarning() << "rollback: not the file the update" << how << ", left alone:" << path;
        return StepResult::NotOurs;
    }
    if (!budget.Take()) return StepResult::Stopped;
    const ParentDir dir(root, rel);
    if (!dir.ok() || ::unlinkat(dir.fd(), dir.leaf(), 0) != 0) {
        qCritical() << "rollback: cannot remove" << path;
        return StepResult::Failed;
    }
    return StepResult::Done;
}

bool IsFileOrLinkIn(const QString& root, const QString& rel) {
    struct stat st {};
    return StatIn(root, rel, st) && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

bool ExistsIn(const QString& root, const QString& rel) {
    struct stat st {};
    return StatIn(root, rel, st);
}

// "<device>:<inode>" of what is at `path` (not followed).
QByteArray ObjectId(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QByteArray();
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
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
            if (IsFileOrLinkIn(root, it->temp)) {
                if (!budget.Take()) return StepResult::Stopped;
                if (!UnlinkIn(root, it->temp, 0)) {
                    qCritical() << "rollback: cannot remove" << temp;
                    ok = false;
                }
                changedFolders.insert(info.absolutePath());
            }
        }
        const bool present = ExistsIn(root, it->path);
        if (it->kind == 'B' || it->kind == 'R') {
            const QString backup = Join(root, it->backup);
            if (!ExistsIn(root, it->backup)) continue;  // never renamed, or restored already
            if (present) {
                if (it->kind == 'R') {
                    qWarning() << "rollback: something new stands at" << path << ", the removed one stays in"
                               << backup;
                    continue;
                }
                const StepResult removed = RemoveOurFile(root, it->path, it->print, "copied", budget);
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
            if (!RenameIn(root, it->backup, it->path)) {
                qCritical() << "rollback: cannot restore" << path << "from" << backup;
                ok = false;
                continue;
            }
            changedFolders.insert(info.absolutePath());
        } else if (it->kind == 'A') {
            if (!present) continue;
            const StepResult removed = RemoveOurFile(root, it->path, it->print, "added", budget);
            if (removed == StepResult::Stopped) return removed;
            if (removed == StepResult::Failed) {
                qCritical() << "rollback: cannot remove the added" << path;
                ok = false;
            }
            changedFolders.insert(info.absolutePath());
        } else if (it->kind == 'D') {
            struct stat st {};
            if (!StatIn(root, it->path, st) || !S_ISDIR(st.st_mode)) continue;
            if (!budget.Take()) return StepResult::Stopped;
            changedFolders.insert(info.absolutePath());
            // A folder that others filled meanwhile stays; it holds nothing of ours.
            if (!UnlinkIn(root, it->path, AT_REMOVEDIR)) qWarning() << "rollback: folder not empty, kept" << path;
        } else if (it->kind == 'M') {
            struct stat st {};
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || ObjectId(path) != it->print ||
                int(st.st_mode & 07777) == it->oldMode)
                continue;  // gone, replaced by someone else, or restored already
            if (!budget.Take()) return StepResult::Stopped;
            if (!ChmodIn(root, it->path, it->oldMode)) {
                qCritical() << "rollback: cannot restore the mode of" << path;
                ok = false;
            }
        }
    }
    return ok ? StepResult::Done : StepResult::Failed;
}

// After the copy has been committed: only the backups are left to remove.
StepResult RemoveBackups(const QString& root, const QVector<JournalRecord>& records, ChangeBudget& budget,
                         QSet<QString>& changedFolders) {
    bool ok = true;
    for (const JournalRecord& r : records) {
        if (r.kind != 'B' && r.kind != 'R') continue;
        const QString backup = Join(root, r.backup);
        const ParentDir dir(root, r.backup, true);
        struct stat st {};
        if (!dir.ok() || ::fstatat(dir.fd(), dir.leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!budget.Take()) return StepResult::Stopped;
        changedFolders.insert(ParentOf(backup));
        if (!RemoveTreeAt(dir.fd(), dir.leaf(), 0)) {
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
    if (lines.size() < 4 || (lines.at(0) != JOURNAL_MAGIC && lines.at(0) != JOURNAL_MAGIC_2)) return false;
    const auto field = [](const QByteArray& line, const QByteArray& key, QString& value) {
        if (!line.startsWith(key + ' ')) return false;
        value = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(key.size() + 1)));
        return !value.isEmpty();
    };
    const auto decode = [](const QByteArray& text) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
    };
    static const QRegularExpression printForm(QStringLiteral("^\\d{1,20}:\\d{1,20}:\\d{1,18}:\\d{1,20}$"));
    static const QRegularExpression idForm(QStringLiteral("^\\d{1,20}:\\d{1,20}$"));
    static const QRegularExpression modeForm(QStringLiteral("^[0-7]{1,5}$"));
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
            if (it == out.records.rend() || (it->kind != 'A' && it->kind != 'B') || !it->print.isEmpty())
                return false;
            it->print = parts.at(2);
            continue;
        }
        JournalRecord r;
        r.kind = parts.at(0).at(0);
        const int expected = r.kind == 'B' || r.kind == 'M' ? 4 : r.kind == 'A' || r.kind == 'R' ? 3 : 2;
        if ((r.kind != 'A' && r.kind != 'B' && r.kind != 'D' && r.kind != 'R' && r.kind != 'M') ||
            parts.size() != expected)
            return false;
        r.path = decode(parts.at(1));
        if (!IsSafeRelative(r.path) || (r.kind != 'D' && r.path.isEmpty())) return false;
        if (r.kind == 'D') {
            out.records.append(r);
            continue;
        }
        if (r.kind == 'M') {
            if (!modeForm.match(QString::fromLatin1(parts.at(2))).hasMatch() ||
                !idForm.match(QString::fromLatin1(parts.at(3))).hasMatch())
                return false;
            r.oldMode = parts.at(2).toInt(nullptr, 8) & 07777;
            r.print = parts.at(3);
            out.records.append(r);
            continue;
        }
        if (r.kind == 'B' || r.kind == 'R') r.backup = decode(parts.at(2));
        if (r.kind != 'R') r.temp = decode(parts.at(expected - 1));
        if ((r.kind == 'B' || r.kind == 'R') && (r.backup.isEmpty() || !IsSafeRelative(r.backup))) return false;
        if (r.kind != 'R' && (r.temp.isEmpty() || !IsSafeRelative(r.temp))) return false;
        out.records.append(r);
    }
    return true;
}

// Makes `ops` over the bundle, journalled: each batch of records reaches the disk before its
// changes begin. `known` gets the SHA-256 of every file written, `written` every path whose
// data the commit must find on the disk.
class ApplyRun {
public:
    // `digests`: the SHA-256 of every file written is taken once it is placed (for the
    // comparison with a tree; a plain copy needs none).
    ApplyRun(const QString& root, JournalFile& journal, const QString& journalPath, bool digests)
        : m_root(root), m_journal(journal), m_journalPath(journalPath), m_bDigests(digests) {}

    QVector<JournalRecord> records;  // journalled on disk; their changes may have begun
    BundleTree::KnownDigests known;
    ChangeBudget budget;

    StepResult Fail() {
        m_journal.Close();
        qCritical() << "update files failed, restoring the bundle";
        ChangeBudget full(-1);  // a failure seen in-process is no kill: the rollback runs in full
        Settle(m_root, records, false, m_journalPath, full);
        return StepResult::Failed;
    }

    StepResult Run(const QVector<CopyOp>& ops, int from, int to) {
        int next = from;
        while (next < to) {
            // Journal a batch of steps, sync once, then make them. A step whose path (or a
            // parent of it) an earlier step of the batch changes starts the next batch, so that
            // what is on disk now tells how each step will go.
            QSet<QString> touched;
            QSet<QString> createdDirs;  // their content is known: none
            QSet<QString> taken;
            const int first = records.size();
            int end = next;
            for (; end < to && end - next < JOURNAL_SYNC_BATCH; ++end) {
                const CopyOp& op = ops.at(end);
                if (Touches(op.rel, touched) || createdDirs.contains(op.rel)) break;
                records.append(Record(op, touched, createdDirs, taken));
                if (records.last().kind) m_journal.Add(RecordLine(records.last()));
            }
            if (!m_journal.Sync()) {
                qCritical() << "cannot write the update journal" << m_journalPath;
                records.resize(first);
                return Fail();
            }
            // Folders made, files and links written under their own names; their fingerprints
            // reach the disk before any of them is renamed into place.
            QStringList temps;
            QVector<Placed> placed;  // files whose digest the comparison needs
            for (int i = next; i < end; ++i) {
                const CopyOp& op = ops.at(i);
                JournalRecord& r = records[first + (i - next)];
                if (r.kind == 'D') {
                    if (!budget.Take()) return StepResult::Stopped;
                    if (!MakeDirIn(m_root, op.rel, op.mode)) {
                        qCritical() << "cannot create folder" << Join(m_root, op.rel);
                        m_failure = {op.rel, QStringLiteral("cannot be created")};
                        return Fail();
                    }
                } else if (r.kind == 'A' || r.kind == 'B') {
                    if (!budget.Take()) return StepResult::Stopped;
                    QByteArray print;
                    const bool made = op.type == CopyOp::Link ? LinkIn(m_root, r.temp, op.target)
                                                              : PlaceIn(op.src, m_root, r.temp, op.mode, print);
                    if (!made) {
                        qCritical() << "copy file failed" << op.src << Join(m_root, r.temp);
                        m_failure = {op.rel, QStringLiteral("cannot be written")};
                        return Fail();
                    }
                    r.print = print.isEmpty() ? Fingerprint(Join(m_root, r.temp)) : print;
                    if (op.type == CopyOp::Copy) {
                        temps.append(r.temp);
                        if (m_bDigests) placed.append(Placed{op.rel, r.temp, r.print});
                    }
                    m_journal.Add("F " + Encode(r.path) + ' ' + r.print);
                }
            }
            if (!placed.isEmpty()) {
                QVector<QByteArray> digests;
                int unread = -1;
                if (!HashPlaced(m_root, placed, digests, unread)) {
                    qCritical() << "cannot read back" << Join(m_root, placed.at(unread).temp);
                    m_failure = {placed.at(unread).rel, QStringLiteral("cannot be read back")};
                    return Fail();
                }
                for (int i = 0; i < placed.size(); ++i)
                    known.insert(placed.at(i).rel, BundleTree::Known{placed.at(i).print, digests.at(i)});
                placed.clear();
            }
            if (!m_journal.Sync()) {
                qCritical() << "cannot write the update journal" << m_journalPath;
                return Fail();
            }
            // Their data is on the disk before their names are: a renamed file is never
            // found empty after a power cut.
            for (const QString& temp : temps) {
                if (!SyncWritten(Join(m_root, temp))) {
                    qCritical() << "cannot sync" << Join(m_root, temp);
                    return Fail();
                }
            }
            for (int i = next; i < end; ++i) {
                const CopyOp& op = ops.at(i);
                const JournalRecord& r = records.at(first + (i - next));
                const QString path = Join(m_root, op.rel);
                if (r.kind == 'M') {
                    if (!budget.Take()) return StepResult::Stopped;
                    if (!ChmodIn(m_root, op.rel, op.mode)) {
                        m_failure = {op.rel, QStringLiteral("cannot be given its mode")};
                        return Fail();
                    }
                    continue;
                }
                if (r.kind == 'R') {
                    if (!budget.Take()) return StepResult::Stopped;
                    if (!RenameIn(m_root, op.rel, r.backup)) {
                        qCritical() << "cannot remove" << path;
                        m_failure = {op.rel, QStringLiteral("cannot be removed")};
                        return Fail();
                    }
                    continue;
                }
                if (r.kind != 'A' && r.kind != 'B') continue;
                // The path holds the old file or the whole new one, never a part. The backup
                // and the temporary name lie beside the path, in one folder.
                const ParentDir dir(m_root, op.rel);
                struct stat st {};
                if (r.kind == 'B') {
                    if (!budget.Take()) return StepResult::Stopped;
                    if (!dir.ok() ||
                        ::renameat(dir.fd(), dir.leaf(), dir.fd(), LeafOf(r.backup).constData()) != 0) {
                        qCritical() << "cannot back up" << path;
                        m_failure = {op.rel, QStringLiteral("cannot be replaced")};
                        return Fail();
                    }
                } else if (dir.ok() && (::fstatat(dir.fd(), dir.leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
                                        errno != ENOENT)) {
                    qCritical() << "copy target appeared meanwhile" << path;
                    m_failure = {op.rel, QStringLiteral("appeared while the update ran")};
                    return Fail();
                }
                if (!budget.Take()) return StepResult::Stopped;
                if (!dir.ok() || ::renameat(dir.fd(), LeafOf(r.temp).constData(), dir.fd(), dir.leaf()) != 0) {
                    qCritical() << "cannot put" << path << "in place";
                    m_failure = {op.rel, QStringLiteral("cannot be put in place")};
                    return Fail();
                }
            }
            next = end;
        }
        return StepResult::Done;
    }

    // Everything of the apply reaches the disk, then the commit record.
    StepResult Commit(int lockFd) {
        QSet<QString> changedFolders;
        for (const JournalRecord& r : records) {
            if (r.kind) changedFolders.insert(ParentOf(Join(m_root, r.path)));
            if (r.kind == 'D') changedFolders.insert(Join(m_root, r.path));
        }
        SyncFolders(changedFolders);
        if (!Platform::Get()->FlushDisk(lockFd)) {
            qCritical() << "cannot sync the bundle" << m_root;
            return Fail();
        }
        m_journal.Add("C");
        if (!m_journal.Sync()) {
            qCritical() << "cannot write the update journal" << m_journalPath;
            return Fail();
        }
        m_journal.Close();
        return Settle(m_root, records, true, m_journalPath, budget);
    }

    // Backups and temporary names of this apply: not part of the bundle being compared.
    QSet<QString> OwnNames() const {
        QSet<QString> names;
        for (const JournalRecord& r : records) {
            if (!r.backup.isEmpty()) names.insert(r.backup);
            if (!r.temp.isEmpty()) names.insert(r.temp);
        }
        return names;
    }

    ApplyFailure m_failure;

private:
    JournalRecord Record(const CopyOp& op, QSet<QString>& touched, QSet<QString>& createdDirs,
                         QSet<QString>& taken) {
        const QString path = Join(m_root, op.rel);
        JournalRecord r;
        r.path = op.rel;
        switch (op.type) {
            case CopyOp::MakeDir:
                if (!QDir(path).exists()) r.kind = 'D';
                createdDirs.insert(op.rel);
                break;
            case CopyOp::Mode: {
                struct stat st {};
                if (::lstat(QFile::encodeName(path).constData(), &st) != 0) break;
                r.kind = 'M';
                r.oldMode = int(st.st_mode & 07777);
                r.newMode = op.mode;
                r.print = ObjectId(path);
                touched.insert(op.rel);
                break;
            }
            case CopyOp::Remove: {
                const QString backup = FileUtility::BackupName(path, taken);
                taken.insert(backup);
                r.kind = 'R';
                r.backup = op.rel + backup.mid(path.size());
                touched.insert(r.backup);
                touched.insert(op.rel);
                break;
            }
            case CopyOp::Copy:
            case CopyOp::Link: {
                if (op.src == path) break;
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
                break;
            }
        }
        return r;
    }

    QString m_root;
    JournalFile& m_journal;
    QString m_journalPath;
    bool m_bDigests;
};

StepResult ApplyJournalled(const QString& src, const QString& dst, const QString& journalPath,
                           const BundleTree* tree, ApplyFailure& failure) {
    const QString root = BundleKey(dst);
    QVector<CopyOp> ops;
    if (tree ? !PlanTree(src, root, *tree, ops, failure) : !PlanCopy(src, ops)) {
        if (!failure.path.isEmpty()) qCritical() << "update refused:" << failure.path << failure.why;
        return StepResult::Failed;
    }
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
    ApplyRun run(root, journal, journalPath, tree != nullptr);
    const QString version = QString::fromLatin1(ApplyJournal::VERSION_FILE);
    // With a tree the version file is written only once the rest of the bundle is the release.
    const bool versionLast = tree && !ops.isEmpty() && ops.last().rel == version;
    const int rest = versionLast ? ops.size() - 1 : ops.size();
    StepResult result = run.Run(ops, 0, rest);
    if (result != StepResult::Done) {
        failure = run.m_failure;
        return result;
    }
    if (tree) {
        QString path;
        const QString why = BundleTree::CompareBundle(root, tree->nodes, path, &run.known, run.OwnNames(),
                                                      versionLast ? QSet<QString>{version} : QSet<QString>());
        if (!why.isEmpty()) {
            qCritical() << "after the update the bundle is not the release:" << path << why;
            failure = {path, why, true};
            return run.Fail();
        }
        if (versionLast) {
            result = run.Run(ops, rest, ops.size());
            if (result != StepResult::Done) {
                failure = run.m_failure;
                return result;
            }
        }
        // The version file as the release has it (the last thing written).
        const BundleTree::Node* want = tree->Find(version);
        BundleTree::Node have;
        if (want && (!BundleTree::Describe(root, version, have, &run.known) ||
                     !BundleTree::Difference(have, *want).isEmpty())) {
            failure = {version, QStringLiteral("is not the release's version file")};
            return run.Fail();
        }
    }
    result = run.Commit(lock.fd());
    if (result == StepResult::Failed && failure.path.isEmpty())
        failure = {QString(), QStringLiteral("the update could not be committed")};
    return result;
}

}  // namespace

QString ApplyJournal::PathFor(const QString& bundle) {
    return BundleKey(bundle) + QLatin1Char('/') + JOURNAL_NAME;
}

bool ApplyJournal::Apply(const QString& src, const QString& dst, const QString& journalPath) {
    if (!QFileInfo::exists(src)) return false;
    ApplyFailure failure;
    return ApplyJournalled(src, dst, journalPath, nullptr, failure) == StepResult::Done;
}

bool ApplyJournal::Apply(const QString& src, const QString& dst, const QString& journalPath,
                         const BundleTree& tree, ApplyFailure* failure) {
    ApplyFailure local;
    ApplyFailure& out = failure ? *failure : local;
    out = ApplyFailure{};
    if (!QFileInfo::exists(src)) {
        out.why = QStringLiteral("the patch was not unpacked");
        return false;
    }
    return ApplyJournalled(src, dst, journalPath, &tree, out) == StepResult::Done;
}

bool ApplyJournal::Recover(const QString& bundle, const QString& journalPath, const QString& asideFolder) {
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
        // Kept for whoever looks into it, outside the bundle: a leftover in the bundle would
        // differ from every release's tree.
        const bool inBundle = BundleKey(info.absolutePath()) == root;
        const QString folder = !asideFolder.isEmpty() ? asideFolder
                               : inBundle ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                                QStringLiteral("/update")
                                          : info.absolutePath();
        QDir().mkpath(folder);
        const QString aside = FileUtility::BackupName(folder + QLatin1Char('/') + info.fileName() +
                                                      QStringLiteral(".unreadable"));
        qCritical() << "update journal cannot be read, moved to" << aside;
        if (!QFile::rename(journalPath, aside)) {
            qCritical() << "cannot move" << journalPath << "to" << aside << ", removing it";
            QFile::remove(journalPath);
        }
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

long ApplyJournal::ChangesMadeForTest() {
    return g_changesMade;
}

}  // namespace Vesk
