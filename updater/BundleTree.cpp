/*
 * Records a bundle folder as a flat list of nodes (file, folder or link, with its mode, size,
 * SHA-256 or link target), stores that list and a base list as JSON, and checks a folder on disk
 * against them. Scan walks depth first through Describe, which reads each path with lstat, so
 * links are never followed. Names gives every walk one byte order and keeps dot names out.
 * PublishProblem lists what makes a scanned list unfit to publish, ToJson writes a tree, and Read
 * and Parse load one back. CheckBase tests whether a folder is the state a patch expects, and
 * CompareBundle whether it matches the list exactly.
 */
#include "BundleTree.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Vesk {

const char* const BundleTree::ROLE = "bundle tree";

namespace {

// Read buffer for hashing, 256 KiB per read call.
const int HASH_BLOCK = 256 * 1024;
// Caps how many tree links StaysInside expands, so a cycle of links ends as "leaves the bundle"
// instead of looping.
const int MAX_LINK_HOPS = 40;

// POSIX calls need the local 8-bit file name encoding, not a QString.
QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

// An empty rel names the root itself, which lets the walks start at the top folder with QString().
QString Join(const QString& root, const QString& rel) {
    return rel.isEmpty() ? root : root + QLatin1Char('/') + rel;
}

// SHA-256 of a file opened without following a link; empty when it cannot be read to its end.
QByteArray HashFile(const QString& path, qint64 size) {
    // O_NOFOLLOW makes open fail on a link, so a path that turned into a link after lstat gives an
    // empty hash instead of its target's.
    const int fd = ::open(Local(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return QByteArray();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    QByteArray block(HASH_BLOCK, Qt::Uninitialized);
    qint64 total = 0;
    while (ok) {
        const ssize_t n = ::read(fd, block.data(), size_t(block.size()));
        // A read interrupted by a signal is retried. Zero is end of file, and any other negative
        // result fails the hash.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        total += n;
        ok = EVP_DigestUpdate(ctx, block.constData(), size_t(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The bytes read must equal the size lstat gave, so a file that grows or shrinks while hashing
    // counts as unreadable.
    ok = ok && total == size && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? QByteArray(reinterpret_cast<const char*>(digest), int(length)) : QByteArray();
}

// readlink does not add a terminator, so the buffer is cut to the returned count. An error gives
// an empty target.
QByteArray ReadLinkAt(const QString& path) {
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(Local(path).constData(), target.data(), size_t(target.size()));
    target.resize(n < 0 ? 0 : int(n));
    return target;
}

// Names in a folder, hidden ones apart, sorted by bytes so that every listing has one order.
QStringList Names(const QString& dir, QStringList* hidden, const QString& rel) {
    // Hidden and System are requested so that nothing on disk escapes the split below. Sorting is
    // done afterwards, so Unsorted is enough here.
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Unsorted);
    QStringList visible;
    for (const QString& name : names) {
        // Dot names never reach the result. With a list given, they are reported with their path
        // relative to the root.
        if (name.startsWith(QLatin1Char('.'))) {
            if (hidden) hidden->append(rel.isEmpty() ? name : rel + QLatin1Char('/') + name);
            continue;
        }
        visible.append(name);
    }
    // Comparing UTF-8 bytes puts "B" (0x42) before "a" (0x61) whatever the locale.
    std::sort(visible.begin(), visible.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return visible;
}

// Depth first and parent first: each folder's node is appended before its children, the order
// Parse demands of "entries".
bool ScanInto(const QString& root, const QString& rel, QVector<BundleTree::Node>& nodes, QString& why,
              QStringList* hidden) {
    for (const QString& name : Names(Join(root, rel), hidden, rel)) {
        const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        BundleTree::Node node;
        struct stat st {};
        if (::lstat(Local(Join(root, child)).constData(), &st) != 0) {
            why = "cannot read " + child + ": " + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // Sockets, devices and pipes get their own message here, although Describe would also
        // refuse them.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
            why = child + " is neither a file, a folder nor a link";
            return false;
        }
        if (!BundleTree::Describe(root, child, node)) {
            why = "cannot read " + child;
            return false;
        }
        nodes.append(node);
        // Only real folders are entered, since Describe gives a link to a folder the kind Link.
        if (node.kind == BundleTree::Kind::Folder && !ScanInto(root, child, nodes, why, hidden)) return false;
    }
    return true;
}

// Octal text with a leading 0, at least four characters: 0755 gives "0755", 05 gives "0005", 04755
// gives "04755" (five, the most ParseNode accepts).
QString Octal(int mode) {
    return QStringLiteral("0%1").arg(mode, 3, 8, QLatin1Char('0'));
}

QJsonObject NodeJson(const BundleTree::Node& n) {
    QJsonObject o;
    o.insert(QStringLiteral("path"), n.path);
    o.insert(QStringLiteral("type"), QString::fromLatin1(BundleTree::KindName(n.kind)));
    // Absent entries carry only path and type. Links carry no mode, and only files carry size and
    // hash.
    if (n.kind == BundleTree::Kind::Absent) return o;
    if (n.kind != BundleTree::Kind::Link) o.insert(QStringLiteral("mode"), Octal(n.mode));
    if (n.kind == BundleTree::Kind::File) {
        // JSON numbers are doubles, exact for whole numbers up to 2^53, the bound ParseNode
        // checks.
        o.insert(QStringLiteral("size"), double(n.size));
        o.insert(QStringLiteral("sha256"), QString::fromLatin1(n.sha256.toHex()));
    }
    if (n.kind == BundleTree::Kind::Link) o.insert(QStringLiteral("target"), QString::fromUtf8(n.target));
    return o;
}

// baseEntry alone admits the "absent" type, which returns early with no mode, size or target.
bool ParseNode(const QJsonValue& value, BundleTree::Node& n, QString& why, bool baseEntry) {
    if (!value.isObject()) {
        why = QStringLiteral("an entry is not an object");
        return false;
    }
    const QJsonObject o = value.toObject();
    n.path = o.value(QStringLiteral("path")).toString();
    const QString problem = BundleTree::PathProblem(n.path);
    if (!problem.isEmpty()) {
        // The path is cut to 300 characters so an oversized entry cannot blow up the message.
        why = "the path \"" + n.path.left(300) + "\" " + problem;
        return false;
    }
    const QString type = o.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("file")) {
        n.kind = BundleTree::Kind::File;
    } else if (type == QLatin1String("folder")) {
        n.kind = BundleTree::Kind::Folder;
    } else if (type == QLatin1String("link")) {
        n.kind = BundleTree::Kind::Link;
    } else if (type == QLatin1String("absent") && baseEntry) {
        n.kind = BundleTree::Kind::Absent;
        return true;
    } else {
        why = n.path + " has no known type";
        return false;
    }
    if (n.kind != BundleTree::Kind::Link) {
        bool ok = false;
        const QString mode = o.value(QStringLiteral("mode")).toString();
        // Parsed as octal: "0755" gives 493. The length and range checks keep it within 07777, up
        // to five characters.
        n.mode = mode.toInt(&ok, 8);
        if (!ok || mode.size() > 5 || n.mode < 0 || n.mode > 07777) {
            why = n.path + " has no valid mode";
            return false;
        }
    }
    if (n.kind == BundleTree::Kind::File) {
        const QJsonValue size = o.value(QStringLiteral("size"));
        // A missing or non-number size gives -1 and fails. Comparing with its qint64 cast rejects
        // fractions such as 12.5.
        const double s = size.toDouble(-1);
        n.sha256 = QByteArray::fromHex(o.value(QStringLiteral("sha256")).toString().toLatin1());
        if (!size.isDouble() || s < 0 || s > 9007199254740992.0 || s != double(qint64(s)) ||
            n.sha256.size() != 32 || o.value(QStringLiteral("sha256")).toString().size() != 64) {
            why = n.path + " lacks a valid size or sha256";
            return false;
        }
        n.size = qint64(s);
    }
    if (n.kind == BundleTree::Kind::Link) {
        n.target = o.value(QStringLiteral("target")).toString().toUtf8();
        // A target must be non-empty, bounded and free of NUL, which a link on disk cannot hold.
        if (n.target.isEmpty() || n.target.size() > BundleTree::MAX_TARGET_BYTES || n.target.contains('\0')) {
            why = n.path + " has no valid link target";
            return false;
        }
    }
    return true;
}

// "a/b/c" gives "a/b", and a top-level "a" gives the empty root.
QString ParentPath(const QString& rel) {
    const int at = rel.lastIndexOf(QLatin1Char('/'));
    return at < 0 ? QString() : rel.left(at);
}

// Where a link's target leads, following the tree's own links: false when it leaves the
// bundle (climbs above its root) or loops.
bool StaysInside(const QString& linkPath, const QMap<QString, const BundleTree::Node*>& byPath) {
    // The stack holds the resolved folder parts, starting at the link's own folder. Each target
    // part is applied in turn: ".." pops, and a pop at the root means the target climbs out.
    // Example: link "app/lib" -> "../share/lib" starts at ["app"], ".." empties it, and it ends at
    // "share/lib", inside.
    QStringList stack = ParentPath(linkPath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The caller must pass a link path present in byPath; PublishProblem builds byPath from every
    // node first.
    QStringList todo = QString::fromUtf8(byPath.value(linkPath)->target).split(QLatin1Char('/'));
    int hops = 0;
    while (!todo.isEmpty()) {
        const QString part = todo.takeFirst();
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (stack.isEmpty()) return false;
            stack.removeLast();
            continue;
        }
        stack.append(part);
        const BundleTree::Node* node = byPath.value(stack.join(QLatin1Char('/')), nullptr);
        if (node && node->kind == BundleTree::Kind::Link) {
            // A nested link with an absolute target also counts as leaving.
            if (++hops > MAX_LINK_HOPS || node->target.startsWith('/')) return false;
            // A link's target is relative to the folder holding it, so its own name is dropped and
            // its target parts go ahead of the remaining ones.
            stack.removeLast();
            todo = QString::fromUtf8(node->target).split(QLatin1Char('/')) + todo;
        }
    }
    return true;
}

}  // namespace

// Device, inode, size and modification time in nanoseconds, joined by ":". An equal print is taken
// to mean an unchanged file, so Describe may reuse a stored digest.
QByteArray BundleTree::StatPrint(const struct stat& st) {
#if defined(Q_OS_MACOS)
    const qint64 mtimeNs = qint64(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    const qint64 mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)) + ':' +
           QByteArray::number(qlonglong(st.st_size)) + ':' + QByteArray::number(mtimeNs);
}

const char* BundleTree::KindName(Kind kind) {
    switch (kind) {
        case Kind::File:
            return "file";
        case Kind::Folder:
            return "folder";
        case Kind::Link:
            return "link";
        case Kind::Absent:
            return "absent";
    }
    // Only reached for a value outside the enum.
    return "file";
}

// Reads one path with lstat and resets node first, so no field survives from an earlier use. Mode
// is set for folders and files, size and hash for files only. Returns false when lstat fails, the
// path is of another type, or hashing fails.
bool BundleTree::Describe(const QString& root, const QString& rel, Node& node, const KnownDigests* known) {
    const QString path = Join(root, rel);
    struct stat st {};
    if (::lstat(Local(path).constData(), &st) != 0) return false;
    node = Node{};
    node.path = rel;
    if (S_ISLNK(st.st_mode)) {
        node.kind = Kind::Link;
        node.target = ReadLinkAt(path);
        return true;
    }
    node.mode = int(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
        node.kind = Kind::Folder;
        return true;
    }
    if (!S_ISREG(st.st_mode)) return false;
    node.kind = Kind::File;
    node.size = st.st_size;
    // A stored digest is reused only when rel is known and its print still matches; otherwise the
    // file is hashed again.
    if (known) {
        const auto it = known->constFind(rel);
        if (it != known->cend() && it->print == BundleTree::StatPrint(st)) {
            node.sha256 = it->sha256;
            return true;
        }
    }
    node.sha256 = HashFile(path, st.st_size);
    return !node.sha256.isEmpty();
}

// On false, nodes holds what was read before the failure.
bool BundleTree::Scan(const QString& root, QVector<Node>& nodes, QString& why, QStringList* hidden) {
    nodes.clear();
    return ScanInto(root, QString(), nodes, why, hidden);
}

// Empty when the path is fit. Otherwise it returns a phrase that reads after the path, e.g. "a//b"
// has an empty part, "x/.git" a hidden name.
QString BundleTree::PathProblem(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("is empty");
    if (path.toUtf8().size() > MAX_PATH_BYTES)
        return QStringLiteral("is longer than %1 bytes").arg(MAX_PATH_BYTES);
    if (path.startsWith(QLatin1Char('/'))) return QStringLiteral("is absolute");
    for (const QString& part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("has an empty, \".\" or \"..\" part");
        if (part.startsWith(QLatin1Char('.'))) return QStringLiteral("has a hidden name");
        if (part.toUtf8().size() > MAX_NAME_BYTES)
            return QStringLiteral("has a name longer than %1 bytes").arg(MAX_NAME_BYTES);
        // Checks UTF-16 units below 0x20, DEL (0x7f) and the backslash.
        for (const QChar c : part) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
                return QStringLiteral("holds a control character or \"\\\"");
        }
    }
    return QString();
}

// Collects every problem, joined by ", ", rather than stopping at the first. Empty means fit to
// publish.
QString BundleTree::PublishProblem(const QVector<Node>& nodes) {
    QStringList problems;
    QMap<QString, const Node*> byPath;
    QHash<QString, QString> folded;  // case-folded path -> path
    // byPath is filled completely in this first pass because StaysInside may resolve through links
    // listed later.
    for (const Node& n : nodes) {
        byPath.insert(n.path, &n);
        const QString problem = PathProblem(n.path);
        if (!problem.isEmpty()) problems.append("the path " + n.path + " " + problem);
        // NFD and case folding make "Readme" and "README", or a precomposed and a decomposed "é",
        // one key.
        const QString key = n.path.normalized(QString::NormalizationForm_D).toCaseFolded();
        if (folded.contains(key))
            problems.append("names equal but for case (one file on macOS): " + folded.value(key) + " and " +
                            n.path);
        folded.insert(key, n.path);
        // Links carry no mode, so only files and folders are tested for setuid/setgid (06000) and
        // write-for-others (0002).
        if (n.kind != Kind::Link && (n.mode & 06000))
            problems.append("setuid or setgid mode " + Octal(n.mode) + ": " + n.path);
        if (n.kind != Kind::Link && (n.mode & 0002))
            problems.append("world-writable mode " + Octal(n.mode) + ": " + n.path);
    }
    for (const Node& n : nodes) {
        if (n.kind != Kind::Link) continue;
        if (n.target.startsWith('/')) {
            problems.append("absolute link target " + QString::fromUtf8(n.target) + ": " + n.path);
        } else if (n.target.isEmpty() || n.target.size() > MAX_TARGET_BYTES || !StaysInside(n.path, byPath)) {
            problems.append("link target leaves the bundle: " + n.path + " -> " + QString::fromUtf8(n.target));
        }
    }
    return problems.join(QStringLiteral(", "));
}

// Empty when equal; otherwise a phrase for the first difference, checked as kind, then link
// target, mode, size and hash. Links compare by target alone, folders by mode alone.
QString BundleTree::Difference(const Node& have, const Node& want) {
    if (have.kind != want.kind)
        return QStringLiteral("is a %1, the release has a %2").arg(KindName(have.kind), KindName(want.kind));
    if (want.kind == Kind::Link) {
        if (have.target != want.target)
            return "points to " + QString::fromUtf8(have.target) + ", the release to " +
                   QString::fromUtf8(want.target);
        return QString();
    }
    if (have.mode != want.mode) return "has mode " + Octal(have.mode) + ", the release " + Octal(want.mode);
    if (want.kind == Kind::File) {
        if (have.size != want.size)
            return QStringLiteral("has %1 bytes, the release %2").arg(have.size).arg(want.size);
        if (have.sha256 != want.sha256) return QStringLiteral("has other content than the release");
    }
    return QString();
}

// Walks the disk breadth first and stops at the first disagreement, naming it in path. An ignored
// path is neither checked nor entered. A skipped one must be listed and counts as seen, but is
// neither read nor entered. Dot names are never listed, so they never count. Empty means the
// bundle matches.
QString BundleTree::CompareBundle(const QString& root, const QVector<Node>& nodes, QString& path,
                                  const KnownDigests* known, const QSet<QString>& ignored,
                                  const QSet<QString>& skipped) {
    QHash<QString, const Node*> byPath;
    byPath.reserve(nodes.size());
    for (const Node& n : nodes) byPath.insert(n.path, &n);
    QSet<QString> seen;
    // Breadth of the bundle as it is, without following links.
    QStringList folders{QString()};
    while (!folders.isEmpty()) {
        const QString rel = folders.takeFirst();
        for (const QString& name : Names(Join(root, rel), nullptr, rel)) {
            const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
            if (ignored.contains(child)) continue;
            const Node* want = byPath.value(child, nullptr);
            if (!want) {
                path = child;
                return QStringLiteral("is not part of the release");
            }
            seen.insert(child);
            if (skipped.contains(child)) continue;
            Node have;
            if (!Describe(root, child, have, known)) {
                path = child;
                return QStringLiteral("cannot be read");
            }
            const QString difference = Difference(have, *want);
            if (!difference.isEmpty()) {
                path = child;
                return difference;
            }
            // Descends only when both sides are folders, since Difference has already rejected a
            // change of kind.
            if (have.kind == Kind::Folder) folders.append(child);
        }
    }
    // A listed path not met on disk means it is missing, or lies under a skipped folder.
    for (const Node& n : nodes) {
        if (!seen.contains(n.path)) {
            path = n.path;
            return QStringLiteral("is missing");
        }
    }
    return QString();
}

QByteArray BundleTree::ToJson() const {
    QJsonObject root;
    root.insert(QStringLiteral("format"), FORMAT);
    root.insert(QStringLiteral("version"), version);
    root.insert(QStringLiteral("baseVersion"), baseVersion);
    QJsonArray entries;
    for (const Node& n : nodes) entries.append(NodeJson(n));
    root.insert(QStringLiteral("entries"), entries);
    QJsonArray baseEntries;
    for (const Node& n : base) baseEntries.append(NodeJson(n));
    root.insert(QStringLiteral("base"), baseEntries);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The size is checked before parsing, and tree is assigned only on success, so a failed parse
// leaves it as it was.
bool BundleTree::Parse(const QByteArray& json, BundleTree& tree, QString& why) {
    if (json.size() > MAX_JSON_BYTES) {
        why = QStringLiteral("the tree is larger than its limit");
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        why = QStringLiteral("the tree is not a JSON object");
        return false;
    }
    const QJsonObject root = document.object();
    // A missing or non-integer format reads as -1 and is refused.
    if (root.value(QStringLiteral("format")).toInt(-1) != FORMAT) {
        why = QStringLiteral("the tree is of an unknown format");
        return false;
    }
    BundleTree parsed;
    parsed.version = root.value(QStringLiteral("version")).toString();
    parsed.baseVersion = root.value(QStringLiteral("baseVersion")).toString();
    const QJsonArray entries = root.value(QStringLiteral("entries")).toArray();
    const QJsonArray baseEntries = root.value(QStringLiteral("base")).toArray();
    if (parsed.version.isEmpty() || entries.size() + baseEntries.size() > MAX_NODES) {
        why = QStringLiteral("the tree names no version or lists too many paths");
        return false;
    }
    QHash<QString, Kind> kinds;
    for (const QJsonValue& value : entries) {
        Node n;
        if (!ParseNode(value, n, why, false)) return false;
        // Parents first, each a folder of the tree: nothing is listed under a link.
        const QString parent = ParentPath(n.path);
        const bool underFolder =
            parent.isEmpty() || (kinds.contains(parent) && kinds.value(parent) == Kind::Folder);
        if (kinds.contains(n.path) || !underFolder) {
            why = n.path + " is listed twice or not below a folder of the tree";
            return false;
        }
        kinds.insert(n.path, n.kind);
        parsed.nodes.append(n);
    }
    // Base entries are not checked for order or duplicates, and may be absent.
    for (const QJsonValue& value : baseEntries) {
        Node n;
        if (!ParseNode(value, n, why, true)) return false;
        parsed.base.append(n);
    }
    tree = parsed;
    return true;
}

bool BundleTree::Read(const QString& path, BundleTree& tree, QString& why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = "cannot read " + path + ": " + file.errorString();
        return false;
    }
    // Reading MAX_JSON_BYTES + 1 lets Parse refuse a file that grew after the size check.
    if (file.size() > MAX_JSON_BYTES) {
        why = QStringLiteral("the tree is larger than its limit");
        return false;
    }
    return Parse(file.read(MAX_JSON_BYTES + 1), tree, why);
}

const BundleTree::Node* BundleTree::Find(const QString& path) const {
    // For single look-ups; the comparison and the apply index the tree by path.
    for (int i = nodes.size() - 1; i >= 0; --i) {
        if (nodes.at(i).path == path) return &nodes.at(i);
    }
    return nullptr;
}

// Three passes. Each base entry must be on disk as the base lists it; each untouched release entry
// must match except for mode; and every visible path on disk must be known to either list. known
// holds the release nodes, with base nodes replacing them at the same path.
bool BundleTree::CheckBase(const QString& root, QString& path, QString& why) const {
    QHash<QString, const Node*> known;
    for (const Node& n : nodes) known.insert(n.path, &n);
    QSet<QString> touched;
    for (const Node& want : base) {
        known.insert(want.path, &want);
        touched.insert(want.path);
        Node have;
        const bool there = Describe(root, want.path, have);
        if (want.kind == Kind::Absent) {
            // A dangling link makes exists false, and Describe fails on a path of another type, so
            // all three checks are needed to prove the path empty.
            if (!there && !QFileInfo(Join(root, want.path)).isSymLink() && !QFileInfo::exists(Join(root, want.path)))
                continue;
            path = want.path;
            why = QStringLiteral("is in the bundle, but not in the release the patch was made from");
            return false;
        }
        if (!there) {
            path = want.path;
            why = QStringLiteral("is missing from the bundle the release was made from");
            return false;
        }
        const QString difference = Difference(have, want);
        if (!difference.isEmpty()) {
            path = want.path;
            why = difference + QStringLiteral(" (the bundle is not the release the patch was made from)");
            return false;
        }
    }
    // The paths the release leaves alone must already be as it lists them: otherwise the
    // bundle is no release at all and the apply could only end on a bundle that is not the
    // release. A mode alone may differ there, since the apply resets it.
    // A path below one the release adds or turns from a file or link into a folder is new too.
    const auto isNew = [&](const QString& p) {
        // Walks the ancestors from nearest to top. Example: base lists "a" as absent and the
        // release adds "a/b", so "a/b" did not exist before and is skipped.
        for (int cut = p.lastIndexOf(QLatin1Char('/')); cut > 0; cut = p.lastIndexOf(QLatin1Char('/'), cut - 1)) {
            const Node* above = known.value(p.left(cut), nullptr);
            if (above && touched.contains(above->path) && above->kind != Kind::Folder) return true;
        }
        return false;
    };
    for (const Node& want : nodes) {
        if (touched.contains(want.path) || isNew(want.path)) continue;
        Node have;
        if (!Describe(root, want.path, have)) {
            path = want.path;
            why = QStringLiteral("is missing from the bundle the release was made from");
            return false;
        }
        // Taking the mode from disk leaves kind, target, size and hash to compare.
        Node modeAside = want;
        modeAside.mode = have.mode;
        const QString difference = Difference(have, modeAside);
        if (!difference.isEmpty()) {
            path = want.path;
            why = difference + QStringLiteral(" (the bundle is not the release the patch was made from)");
            return false;
        }
    }
    // Nothing the patch would remove unasked: every path is the base's or the release's.
    QStringList folders{QString()};
    while (!folders.isEmpty()) {
        const QString rel = folders.takeFirst();
        for (const QString& name : Names(Join(root, rel), nullptr, rel)) {
            const QString child = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
            const Node* n = known.value(child, nullptr);
            if (!n) {
                path = child;
                why = QStringLiteral("is neither in the release nor in the one the patch was made from");
                return false;
            }
            struct stat st {};
            // Descends only where the lists say folder and the disk holds a real folder, so a link
            // is never followed.
            if (n->kind == Kind::Folder && ::lstat(Local(Join(root, child)).constData(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                folders.append(child);
        }
    }
    return true;
}

}  // namespace Vesk
