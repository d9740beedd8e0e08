// Patch archives: the input is unpacked as "<work>/patch.zip" into "<work>/patch". After
// every run nothing may exist outside that folder except the archive itself: a sibling
// sentinel folder must be unchanged, and every path under the run's root is checked.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "FuzzQtApp.h"
#include "FuzzTree.h"
#include "ZipUtility.h"

namespace {

// <home>/zip/root/{sentinel/keep, work/patch.zip, work/patch/...}
QString g_outer;
QString g_root;
QString g_sentinel;
QString g_work;

QStringList g_sentinelBefore;
QStringList g_outerBefore;

void Violation(const QString& what) {
    fprintf(stderr, "zip extraction wrote outside its folder: %s\n", qPrintable(what));
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_zip_extract");
    g_outer = FuzzQt::Home() + QStringLiteral("/zip");
    g_root = g_outer + QStringLiteral("/root");
    g_sentinel = g_root + QStringLiteral("/sentinel");
    g_work = g_root + QStringLiteral("/work");
    QDir().mkpath(g_sentinel);
    QDir().mkpath(g_work);
    QFile keep(g_sentinel + QStringLiteral("/keep"));
    if (!keep.open(QIODevice::WriteOnly) || keep.write("sentinel") != 8) abort();
    keep.close();
    g_sentinelBefore = Listing(g_sentinel);
    g_outerBefore =
        QDir(g_outer).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString zipPath = g_work + QStringLiteral("/patch.zip");
    const QString dest = g_work + QStringLiteral("/patch");
    {
        QFile zip(zipPath);
        if (!zip.open(QIODevice::WriteOnly) ||
            zip.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
            abort();
        }
    }

    QString destDir;
    Vesk::ZipUtility::ZipUncompress(zipPath, destDir);
    if (destDir != dest) Violation(QStringLiteral("destination ") + destDir);

    if (QDir(g_outer).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) !=
        g_outerBefore) {
        Violation(g_outer);
    }
    const QStringList sentinelAfter = Listing(g_sentinel);
    if (sentinelAfter != g_sentinelBefore) Violation(g_sentinel);
    QFile keep(g_sentinel + QStringLiteral("/keep"));
    if (!keep.open(QIODevice::ReadOnly) || keep.readAll() != "sentinel") Violation(keep.fileName());
    keep.close();

    const QString destCanonical = QFileInfo(dest).canonicalFilePath() + QLatin1Char('/');
    for (const QString& path : Listing(g_root)) {
        if (path == g_sentinel || path.startsWith(g_sentinel + QLatin1Char('/'))) continue;
        if (path == g_work || path == zipPath || path == dest) continue;
        if (!path.startsWith(dest + QLatin1Char('/'))) Violation(path);
        // A link planted by one entry must not lead another one's bytes elsewhere.
        const QFileInfo info(path);
        if (info.isSymLink() || !info.canonicalFilePath().startsWith(destCanonical)) Violation(path);
    }

    QFile::remove(zipPath);
    QDir(dest).removeRecursively();
    return 0;
}
