// bench_patch_apply [--no-journal] PATCH.zip BUNDLE: unpacks the patch beside itself and
// copies it over the bundle with the updater's own functions: UpdateFile, journalled in
// PATCH.zip.journal, or with --no-journal the same copy without journal and rollback
// (CopyDirectoryFiles), to show what the journal costs. Exit status 0 on success.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstring>

#include "FileUtility.h"
#include "ZipUtility.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool journalled = !(argc == 4 && std::strcmp(argv[1], "--no-journal") == 0);
    if (argc != (journalled ? 3 : 4)) {
        std::fprintf(stderr, "usage: bench_patch_apply [--no-journal] PATCH.zip BUNDLE\n");
        return 2;
    }
    const QString patch = QString::fromLocal8Bit(argv[argc - 2]);
    const QString bundle = QString::fromLocal8Bit(argv[argc - 1]);
    qSetMessagePattern(QStringLiteral("%{message}"));
    QElapsedTimer timer;
    timer.start();
    QString unpackDir;
    if (!Vesk::ZipUtility::ZipUncompress(patch, unpackDir)) return 1;
    const qint64 unpackMs = timer.restart();
    const bool ok = journalled
                        ? Vesk::FileUtility::UpdateFile(unpackDir, bundle, patch + QStringLiteral(".journal"))
                        : Vesk::FileUtility::CopyDirectoryFiles(unpackDir, bundle, true);
    if (!ok) return 1;
    std::printf("unpack %lld ms, copy %lld ms\n", static_cast<long long>(unpackMs),
                static_cast<long long>(timer.elapsed()));
    return 0;
}
