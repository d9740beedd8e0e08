// Frames of the approximate-match encoding, decoded against a fixed old file. The frame lies
// in a file between runs of other bytes, as in a delta patch; the decoder may hand over no
// more than the size its header claims (which the index gives in a rebuild), must say why
// when it refuses, and what it accepts is exactly that size.

#include <QByteArray>
#include <QtGlobal>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "ApproxDelta.h"
#include "FuzzQtApp.h"

using Vesk::ApproxDelta;

namespace {

// The output budget of one run: a frame may claim any size, but the run stops taking its
// output past this (the decoder must then refuse, saying why). A frame that burns time
// without writing is found by the fuzzer's timeout.
const qint64 kOutputBudget = 1 << 20;
const int kAround = 64;

QString g_frameFile;
QByteArray g_old;

void Fail(const char* what, const QString& detail = QString()) {
    fprintf(stderr, "approx delta: %s %s\n", what, qPrintable(detail));
    abort();
}

quint64 GetU64(const uint8_t* p) {
    quint64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_approx_delta");
    g_frameFile = FuzzQt::Home() + QStringLiteral("/frame.bin");
    // The same old file the seed corpus's frames were made against.
    for (int i = 0; i < 4096; ++i) g_old.append(char((i * 7) % 251));
    g_old.append(QByteArray("brevindal approximate delta fuzz base\n").repeated(32));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The result size a rebuild would take from the index: the header's, up to what an index
    // may give.
    const quint64 claimed = size >= 16 ? qMin<quint64>(GetU64(data + 8), 1ULL << 53) : 0;
    {
        QFile file(g_frameFile);
        const QByteArray around(kAround, '\x5a');
        const QByteArray bytes = around + QByteArray(reinterpret_cast<const char*>(data), int(size)) + around;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) abort();
    }
    QFile file(g_frameFile);
    if (!file.open(QIODevice::ReadOnly)) abort();
    qint64 written = 0;
    QString why;
    const bool ok = ApproxDelta::Decode(
        file, kAround, qint64(size), g_old, qint64(claimed),
        [&](const char*, qint64 count) {
            if (count <= 0) Fail("handed over an empty run");
            written += count;
            if (written > qint64(claimed)) Fail("handed over more than the claimed size");
            return written <= kOutputBudget;
        },
        why);
    if (ok && written != qint64(claimed)) Fail("accepted a frame that gave another size");
    if (written > kOutputBudget && ok) Fail("accepted a frame past a refused write");
    if (!ok && why.isEmpty()) Fail("refused a frame without saying why");
    return 0;
}
