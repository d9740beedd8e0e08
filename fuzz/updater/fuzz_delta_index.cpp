// Delta patches. An input starting with the head magic is a whole delta patch file: its
// index is read and, when it stays small, it is rebuilt against a fixed bundle, and after
// that nothing may exist outside the output folder, the bundle must be unchanged, and a
// rebuild that succeeded must have given every result at its size and SHA-256. Any other
// input is an index on its own. A refused index says why (the entries read before the
// fault may stay in the result; callers go by the answer); an accepted one holds only
// entries a rebuild may act on.

#include <sys/resource.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QPair>
#include <QVector>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "DeltaPatch.h"
#include "FuzzQtApp.h"
#include "FuzzTree.h"

using Vesk::DeltaPatch;

namespace {

// An index on its own is checked as if its frames ended here.
const qint64 kDataEnd = 1 << 20;
// The output budget: no file of the run grows past this (the system refuses the write, and
// the rebuild must then refuse, saying why), so every index is rebuilt whatever it claims.
const rlim_t kFileBudget = 1 << 20;

// <home>/delta/{Brevindal.app/Contents/MacOS/brevindal, patch.bdelta, out/...}
QString g_root;
QString g_bundle;
QString g_base;
QString g_deltaFile;
QString g_out;
QByteArray g_baseContent;

void Fail(const char* what, const QString& detail = QString()) {
    fprintf(stderr, "delta patch: %s %s\n", what, qPrintable(detail));
    abort();
}

QStringList g_bundleBefore;

void CheckIndex(const DeltaPatch::Index& index, qint64 dataEnd) {
    qint64 total = 0;
    QVector<QPair<qint64, qint64>> frames;
    for (const DeltaPatch::Entry& e : index.entries) {
        if (!DeltaPatch::PathProblem(e.path).isEmpty()) Fail("accepted path", e.path);
        if (e.isDir || e.action == DeltaPatch::Action::Remove) continue;
        if (e.sha256.size() != 32) Fail("accepted an entry without a SHA-256", e.path);
        if (e.action == DeltaPatch::Action::Change && e.oldSha256.size() != 32)
            Fail("accepted a change without the old SHA-256", e.path);
        if (e.encoding == DeltaPatch::Encoding::None) Fail("accepted an entry without encoding", e.path);
        if ((e.encoding == DeltaPatch::Encoding::Delta || e.encoding == DeltaPatch::Encoding::Approx) &&
            e.action != DeltaPatch::Action::Change)
            Fail("accepted a delta of an added file", e.path);
        if (e.offset < 8 || e.length <= 0 || e.offset + e.length > dataEnd) Fail("accepted frame", e.path);
        if (e.size < 0 || (e.mode != 0644 && e.mode != 0755)) Fail("accepted size or mode", e.path);
        if (e.encoding == DeltaPatch::Encoding::Whole && e.size > DeltaPatch::MAX_WHOLE_FILE_BYTES)
            Fail("accepted a whole file past its cap", e.path);
        total += e.size;
        frames.append({e.offset, e.length});
    }
    if (total > DeltaPatch::MAX_RESULT_BYTES) Fail("accepted results past the total cap");
    std::sort(frames.begin(), frames.end());
    for (int i = 1; i < frames.size(); ++i)
        if (frames.at(i).first < frames.at(i - 1).first + frames.at(i - 1).second) Fail("accepted shared frames");
}

void CheckConfined() {
    if (Listing(g_bundle) != g_bundleBefore) Fail("the bundle changed");
    QFile base(g_base);
    if (!base.open(QIODevice::ReadOnly) || base.readAll() != g_baseContent) Fail("the base file changed");
    for (const QString& path : Listing(g_root)) {
        if (path == g_deltaFile || path == g_out) continue;
        if (path == g_bundle || path.startsWith(g_bundle + QLatin1Char('/'))) continue;
        if (!path.startsWith(g_out + QLatin1Char('/'))) Fail("wrote outside its folder:", path);
        if (QFileInfo(path).isSymLink()) Fail("made a link:", path);
    }
}

void CheckResults(const DeltaPatch::Index& index) {
    for (const DeltaPatch::Entry& e : index.entries) {
        if (e.action == DeltaPatch::Action::Remove) continue;
        const QString target = g_out + QLatin1Char('/') + e.path;
        if (e.isDir) {
            if (!QFileInfo(target).isDir()) Fail("claimed a folder it did not make:", e.path);
            continue;
        }
        QFile file(target);
        if (!file.open(QIODevice::ReadOnly)) Fail("claimed a result it did not write:", e.path);
        const QByteArray content = file.readAll();
        if (content.size() != e.size ||
            QCryptographicHash::hash(content, QCryptographicHash::Sha256) != e.sha256) {
            Fail("claimed a result of another size or SHA-256:", e.path);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_delta_index");
    g_root = FuzzQt::Home() + QStringLiteral("/delta");
    g_bundle = g_root + QStringLiteral("/Brevindal.app");
    g_base = g_bundle + QStringLiteral("/Contents/MacOS/brevindal");
    g_deltaFile = g_root + QStringLiteral("/patch.bdelta");
    g_out = g_root + QStringLiteral("/out");
    // The same base the seed corpus's deltas were made against.
    g_baseContent = QByteArray("brevindal fuzz base 0123456789\n").repeated(64);
    QDir().mkpath(g_bundle + QStringLiteral("/Contents/MacOS"));
    QFile base(g_base);
    if (!base.open(QIODevice::WriteOnly) || base.write(g_baseContent) != g_baseContent.size()) abort();
    base.close();
    g_bundleBefore = Listing(g_bundle);
    // A write past the budget fails with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) abort();
    limit.rlim_cur = kFileBudget;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    DeltaPatch::Index index;
    QString why;
    if (!bytes.startsWith("BRVDELTA")) {
        if (DeltaPatch::ParseIndex(bytes, kDataEnd, index, why)) {
            CheckIndex(index, kDataEnd);
        } else if (why.isEmpty()) {
            Fail("refused an index without saying why");
        }
        return 0;
    }

    {
        QFile file(g_deltaFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) abort();
    }
    if (!DeltaPatch::ReadIndex(g_deltaFile, index, why)) {
        if (why.isEmpty()) Fail("refused a file without saying why");
        QFile::remove(g_deltaFile);
        return 0;
    }
    CheckIndex(index, bytes.size());
    const bool rebuilt = DeltaPatch::Rebuild(g_deltaFile, g_bundle, index.baseVersion, index.version, g_out, why);
    CheckConfined();
    if (rebuilt) {
        CheckResults(index);
    } else if (why.isEmpty()) {
        Fail("refused a rebuild without saying why");
    }
    QFile::remove(g_deltaFile);
    QDir(g_out).removeRecursively();
    return 0;
}
