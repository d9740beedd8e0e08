#pragma once
// Small helpers for tests that build folder trees and compare them.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

namespace treetest {

inline bool WriteFile(const QString& path, const QByteArray& content) {
    QFileInfo(path).absoluteDir().mkpath(".");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    return file.write(content) == content.size();
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Every entry below `root` (hidden ones included, links not followed): relative path ->
// "dir", "link:<target>" or "file:<permissions>:<content>".
inline QMap<QString, QByteArray> Snapshot(const QString& root) {
    QMap<QString, QByteArray> tree;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString rel = base.relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            tree[rel] = "link:" + info.symLinkTarget().toUtf8();
        } else if (info.isDir()) {
            tree[rel] = "dir";
        } else {
            tree[rel] =
                "file:" + QByteArray::number(int(info.permissions()), 8) + ":" + ReadFile(info.filePath());
        }
    }
    return tree;
}

}  // namespace treetest
