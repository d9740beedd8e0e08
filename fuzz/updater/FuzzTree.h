#pragma once
// What harnesses that write files look at afterwards.

#include <QDir>
#include <QDirIterator>
#include <QString>
#include <QStringList>

// Every entry below `dir` (hidden ones included), sorted.
inline QStringList Listing(const QString& dir) {
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) paths.append(it.next());
    paths.sort();
    return paths;
}
