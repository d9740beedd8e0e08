/*
 * Helpers that write and read test files and snapshot a folder tree as a sorted map from relative
 * path to a description string. Two snapshots can then be compared with ==, and Keys lists just
 * the paths.
 */
#pragma once
// Small helpers for tests that build folder trees and compare them.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <map>
#include <string>
#include <vector>

namespace treetest {

inline bool WriteFile(const QString& path, const QByteArray& content) {
    // Missing parent folders are created first. If this fails, the open below fails and the
    // function returns false.
    QFileInfo(path).absoluteDir().mkpath(".");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    return file.write(content) == content.size();
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    // An unreadable file yields a fixed marker, so Snapshot hashes the marker instead of stopping.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Every entry below `root` (hidden ones included, links not followed): relative path ->
// "dir", "link:<target>" or "file:<octal permissions>:<md5 of the content>".
using Tree = std::map<std::string, std::string>;
inline Tree Snapshot(const QString& root) {
    Tree tree;
    const QDir base(root);
    // QDir::System is included so that broken symlinks are listed too.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const std::string rel = base.relativeFilePath(info.filePath()).toStdString();
        // This is tested before isDir because QFileInfo::isDir follows links, so a link to a
        // folder is recorded as a link.
        if (info.isSymLink()) {
            tree[rel] = "link:" + info.symLinkTarget().toStdString();
        } else if (info.isDir()) {
            tree[rel] = "dir";
        } else {
            const QByteArray md5 =
                QCryptographicHash::hash(ReadFile(info.filePath()), QCryptographicHash::Md5);
            // The permission flags are written with QByteArray::number base 16.
            tree[rel] = "file:" + QByteArray::number(int(info.permissions()), 16).toStdString() + ":" +
                        md5.toHex().toStdString();
        }
    }
    return tree;
}

}  // namespace treetest

namespace treetest {
// The paths come out in the map's sorted order.
inline std::vector<std::string> Keys(const Tree& tree) {
    std::vector<std::string> keys;
    for (const auto& entry : tree) keys.push_back(entry.first);
    return keys;
}
}  // namespace treetest
