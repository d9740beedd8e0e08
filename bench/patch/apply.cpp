// bench_patch_apply [--no-journal | --tree TREE.json] PATCH.zip BUNDLE: unpacks the patch beside
// itself and copies it over the bundle with the updater's own functions: UpdateFile, journalled
// in PATCH.zip.journal, or with --no-journal the same copy without journal and rollback
// (CopyDirectoryFiles), to show what the journal costs. With --tree the apply ends on the
// release's tree (as the updater reads it from the signed listing): removals, modes and the
// whole-bundle comparison (the SHA-256 of every file written is taken while it is copied; files
// the patch leaves are read once).
// bench_patch_apply --write-tree NEW TREE.json: lists the bundle NEW with the SHA-256 of every
// file, as the publisher does, and prints how long that took: the cost of hashing the whole
// bundle, apart from the apply. Exit status 0 on success.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <cstring>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "FileUtility.h"
#include "ZipUtility.h"

namespace {

const char USAGE[] =
    "usage: bench_patch_apply [--no-journal | --tree TREE.json] PATCH.zip BUNDLE\n"
    "       bench_patch_apply --write-tree NEW TREE.json\n"
    "Unpacks PATCH.zip beside itself and copies it over BUNDLE with the updater's functions\n"
    "(journalled; --no-journal without journal; --tree ending on the tree TREE.json, which\n"
    "--write-tree makes from bundle NEW, timing the hashing).\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--write-tree") == 0) {
        QElapsedTimer timer;
        timer.start();
        Vesk::BundleTree tree;
        tree.version = QStringLiteral("bench");
        QString why;
        if (!Vesk::BundleTree::Scan(QString::fromLocal8Bit(argv[2]), tree.nodes, why)) {
            std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
            return 1;
        }
        const qint64 ms = timer.elapsed();
        qint64 bytes = 0;
        for (const Vesk::BundleTree::Node& n : tree.nodes) bytes += n.kind == Vesk::BundleTree::Kind::File ? n.size : 0;
        QFile out(QString::fromLocal8Bit(argv[3]));
        const QByteArray json = tree.ToJson();
        if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size()) return 1;
        std::printf("hashed %lld bytes in %d paths in %lld ms\n", static_cast<long long>(bytes), int(tree.nodes.size()),
                    static_cast<long long>(ms));
        return 0;
    }
    const bool withTree = argc == 5 && std::strcmp(argv[1], "--tree") == 0;
    const bool journalled = !(argc == 4 && std::strcmp(argv[1], "--no-journal") == 0);
    if (argc != (withTree ? 5 : journalled ? 3 : 4)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    Vesk::BundleTree tree;
    if (withTree) {
        QString why;
        if (!Vesk::BundleTree::Read(QString::fromLocal8Bit(argv[2]), tree, why)) {
            std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
            return 1;
        }
    }
    const QString patch = QString::fromLocal8Bit(argv[argc - 2]);
    const QString bundle = QString::fromLocal8Bit(argv[argc - 1]);
    qSetMessagePattern(QStringLiteral("%{message}"));
    QElapsedTimer timer;
    timer.start();
    QString unpackDir;
    if (!Vesk::ZipUtility::ZipUncompress(patch, unpackDir)) return 1;
    const qint64 unpackMs = timer.restart();
    Vesk::ApplyFailure failure;
    const bool ok = withTree ? Vesk::FileUtility::UpdateFile(unpackDir, bundle, patch + QStringLiteral(".journal"),
                                                             tree, &failure)
                    : journalled
                        ? Vesk::FileUtility::UpdateFile(unpackDir, bundle, patch + QStringLiteral(".journal"))
                        : Vesk::FileUtility::CopyDirectoryFiles(unpackDir, bundle, true);
    if (!ok && withTree)
        std::fprintf(stderr, "%s: %s\n", failure.path.toLocal8Bit().constData(), failure.why.toLocal8Bit().constData());
    if (!ok) return 1;
    std::printf("unpack %lld ms, copy %lld ms\n", static_cast<long long>(unpackMs),
                static_cast<long long>(timer.elapsed()));
    return 0;
}
