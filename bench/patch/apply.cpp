// bench_patch_apply PATCH.zip BUNDLE: unpacks the patch beside itself and copies it over
// the bundle with the updater's own functions, journalled in PATCH.zip.journal; exit
// status 0 on success.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "FileUtility.h"
#include "ZipUtility.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_patch_apply PATCH.zip BUNDLE\n");
        return 2;
    }
    qSetMessagePattern(QStringLiteral("%{message}"));
    QElapsedTimer timer;
    timer.start();
    QString unpackDir;
    if (!Vesk::ZipUtility::ZipUncompress(QString::fromLocal8Bit(argv[1]), unpackDir)) return 1;
    const qint64 unpackMs = timer.restart();
    const QString journal = QString::fromLocal8Bit(argv[1]) + QStringLiteral(".journal");
    if (!Vesk::FileUtility::UpdateFile(unpackDir, QString::fromLocal8Bit(argv[2]), journal)) return 1;
    std::printf("unpack %lld ms, copy %lld ms\n", static_cast<long long>(unpackMs),
                static_cast<long long>(timer.elapsed()));
    return 0;
}
