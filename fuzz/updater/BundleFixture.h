#pragma once
// The bundle the tree and journal harnesses work on: release 1.0.0.0 of
// fuzz/updater/make_tree_seeds.sh (whose published tree and captured journals are the
// seeds), plus a link that leads out of the bundle into a folder beside it, which nothing
// may ever write through. Every file, mode and link is listed by Snapshot.

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <cstdlib>

#include "FuzzTree.h"

namespace BundleFixture {

inline void Put(const QString& path, const QByteArray& content, int mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) abort();
    file.close();
    if (::chmod(QFile::encodeName(path).constData(), mode_t(mode)) != 0) abort();
}

inline void Link(const char* target, const QString& path) {
    if (::symlink(target, QFile::encodeName(path).constData()) != 0) abort();
}

// <root>/Brevindal.app (release 1.0.0.0 and Contents/Resources/out -> the outside folder) and
// <root>/outside; whatever was there before goes.
inline void Make(const QString& root) {
    QDir(root).removeRecursively();
    const QString c = root + QStringLiteral("/Brevindal.app/Contents/");
    Put(c + "MacOS/brevindal", "client 1\n", 0755);
    Put(c + "Resources/version", "1.0.0.0", 0644);
    Put(c + "Resources/a.txt", "a 1\n", 0644);
    Put(c + "Resources/gone.txt", "gone\n", 0644);
    Put(c + "Resources/private.txt", "private\n", 0644);
    Put(c + "Resources/alias.txt", "alias\n", 0644);
    Put(c + "Frameworks/Foo.framework/Versions/A/Foo", "foo 1\n", 0755);
    Link("A", c + "Frameworks/Foo.framework/Versions/Current");
    Link("Versions/Current/Foo", c + "Frameworks/Foo.framework/Foo");
    Link("../../../outside", c + "Resources/out");
    Put(root + "/outside/a.txt", "outside\n", 0644);
    Put(root + "/outside/keep/inner.txt", "outside too\n", 0644);
}

// Every path below `dir` with its kind, permission bits and content or link target.
inline QStringList Snapshot(const QString& dir) {
    QStringList lines;
    for (const QString& path : Listing(dir)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            lines << path + QStringLiteral(" gone");
            continue;
        }
        QString line = path + QLatin1Char(' ') + QString::number(st.st_mode, 8);
        if (S_ISLNK(st.st_mode)) {
            line += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        } else if (S_ISREG(st.st_mode)) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                line += QLatin1Char(' ') +
                        QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex());
        }
        lines << line;
    }
    return lines;
}

}  // namespace BundleFixture
