#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

struct stat;

namespace Vesk {

// The signed listing of a whole release bundle: every path with its kind, exact permission
// bits, size and SHA-256 (files) or target (links). A bundle is that release when it equals
// its tree; an update ends on it or changes nothing. Beside the new tree the listing names
// the release the patch was made from and, for every path the patch replaces, removes or
// changes, what that path is in that release, so that a patch is applied only on its base.
//
// Layout (UTF-8 JSON): {"format": 1, "version", "baseVersion", "entries": [...], "base": [...]},
// each entry {"path", "type" (file, folder, link), "mode" (octal text), "size", "sha256"
// (files), "target" (links)}. Paths are bundle-relative with "/", parents before children;
// names beginning with "." are never listed (the updater never manages them).
class BundleTree {
public:
    // Absent: in the base part only, a path the release adds that its base did not have.
    enum class Kind { File, Folder, Link, Absent };

    // Device, inode, size and modification time of a stat result: a file renamed into place
    // keeps them, anything written there since differs.
    static QByteArray StatPrint(const struct stat& st);

    struct Node {
        QString path;
        Kind kind = Kind::File;
        int mode = 0;  // permission bits (07777)
        qint64 size = 0;
        QByteArray sha256;  // files: 32 bytes
        QByteArray target;  // links: as stored in the link
    };

    // What was hashed while a file was written: its fingerprint then and its SHA-256, so
    // that the comparison after an apply need not read it again.
    struct Known {
        QByteArray print;  // StatPrint of the file as written
        QByteArray sha256;
    };
    using KnownDigests = QHash<QString, Known>;

    static const char* const ROLE;  // role of the tree in the signed statement
    static constexpr int FORMAT = 1;
    static constexpr qint64 MAX_JSON_BYTES = 64LL * 1024 * 1024;
    static constexpr int MAX_NODES = 200000;
    static constexpr int MAX_PATH_BYTES = 1024;
    static constexpr int MAX_NAME_BYTES = 255;
    static constexpr int MAX_TARGET_BYTES = 1024;

    QString version;
    QString baseVersion;  // empty: made from no release (an installer-only release)
    QVector<Node> nodes;
    QVector<Node> base;

    static const char* KindName(Kind kind);
    // Lists the bundle at `root` (links not followed, hidden names left out and listed in
    // `hidden`), hashing every file. False with `why` when something cannot be read or is
    // neither file, folder nor link.
    static bool Scan(const QString& root, QVector<Node>& nodes, QString& why, QStringList* hidden = nullptr);
    // One path of a bundle as a node; false when nothing is there (or it cannot be read).
    // `known` spares the read of a file hashed while it was written.
    static bool Describe(const QString& root, const QString& rel, Node& node, const KnownDigests* known = nullptr);
    // Why a bundle with these nodes cannot be published (empty when it can): names equal but
    // for case, a name over MAX_NAME_BYTES or a path over MAX_PATH_BYTES, a link whose target
    // is absolute or leaves the bundle, setuid, setgid or world-writable modes.
    static QString PublishProblem(const QVector<Node>& nodes);
    // Why `path` is not a path a tree may list (empty when it is).
    static QString PathProblem(const QString& path);
    // How `have` differs from `want` (empty when equal); both describe the same path.
    static QString Difference(const Node& have, const Node& want);
    // The first difference between the bundle at `root` and `nodes`: a listed path missing
    // or other, or a path not listed (hidden names and `ignored` paths excepted). Empty when
    // the bundle is exactly the tree; `path` names the path.
    static QString CompareBundle(const QString& root, const QVector<Node>& nodes, QString& path,
                                 const KnownDigests* known = nullptr, const QSet<QString>& ignored = {},
                                 const QSet<QString>& skipped = {});

    QByteArray ToJson() const;
    // Parses with bounds; false with `why` when `json` is not a tree.
    static bool Parse(const QByteArray& json, BundleTree& tree, QString& why);
    // Reads and parses a tree file (at most MAX_JSON_BYTES).
    static bool Read(const QString& path, BundleTree& tree, QString& why);

    // The bundle at `root` is the base of this tree: every path the patch replaces, removes
    // or changes is what `base` says, every path it adds is free, and nothing is there that
    // neither the base nor the release has (hidden names apart). False with the first path
    // that differs.
    bool CheckBase(const QString& root, QString& path, QString& why) const;
    // The node of `path`, or nullptr.
    const Node* Find(const QString& path) const;
};

}  // namespace Vesk
