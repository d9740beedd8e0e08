// Apply journals (stored state read at every start). The input is the journal found in a
// fixed bundle, which the recovery settles: undone, finished, or moved out of the bundle
// when it cannot be read. Whatever it says, nothing outside the bundle changes (a link in the
// bundle leads to a folder beside it), the recovery ends, and when it reports the bundle
// settled the journal is gone.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ApplyJournal.h"
#include "BundleFixture.h"
#include "FuzzQtApp.h"

namespace {

QString g_root;
QString g_bundle;
QString g_aside;
QString g_journal;
QStringList g_outsideBefore;
QStringList g_namesBefore;

void Fail(const char* what, const QString& detail = QString()) {
    fprintf(stderr, "apply journal: %s %s\n", what, qPrintable(detail));
    abort();
}

QStringList Outside() {
    return BundleFixture::Snapshot(g_root + QStringLiteral("/outside"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_apply_journal");
    g_root = FuzzQt::Home() + QStringLiteral("/journal");
    g_bundle = g_root + QStringLiteral("/Brevindal.app");
    g_aside = FuzzQt::Home() + QStringLiteral("/aside");
    BundleFixture::Make(g_root);
    g_journal = Vesk::ApplyJournal::PathFor(g_bundle);
    g_outsideBefore = Outside();
    g_namesBefore = Listing(g_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh bundle whenever the last input renamed or removed something in it. (Modes change
    // only for the device and inode a journal names, which no input can know.)
    if (Listing(g_root) != g_namesBefore) BundleFixture::Make(g_root);
    {
        QFile journal(g_journal);
        if (!journal.open(QIODevice::WriteOnly) ||
            journal.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            abort();
    }
    const bool settled = Vesk::ApplyJournal::Recover(g_bundle, g_journal, g_aside);
    if (Outside() != g_outsideBefore) Fail("the recovery changed something outside the bundle");
    if (QDir(g_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) !=
        QStringList({QStringLiteral("Brevindal.app"), QStringLiteral("outside")}))
        Fail("the recovery wrote beside the bundle");
    if (settled && QFileInfo::exists(g_journal)) Fail("settled, but the journal stayed");
    QDir(g_aside).removeRecursively();
    return 0;
}
