// bench_delta_apply full PATCH.zip BUNDLE: unpacks the full-file patch beside itself
//   (ZipUncompress) and copies it over the bundle (UpdateFile, journalled in PATCH.zip.journal).
// bench_delta_apply delta PATCH.bdelta BUNDLE VERSION: rebuilds the delta's results from the
//   bundle's files into a folder beside the patch (Rebuild, against the version in the
//   bundle's Contents/Resources/version) and copies them over the bundle the same way.
// bench_delta_apply index PATCH.bdelta: one line per entry of the delta's index:
//   path, action, encoding, frame length, result size (tab-separated).
// bench_delta_apply make OLD NEW PATCH.bdelta: the delta patch (2.0.0.0 to 2.1.0.0) of one
//   changed file, named as NEW's file name; prints its encoding and frame length, and each step
//   with the seconds since the start on stderr.
// bench_delta_apply rebuild PATCH.bdelta BUNDLE OUT: rebuilds that file from BUNDLE into OUT.
// bench_delta_apply empty-steps FRAME: writes an approximate-match frame of a 128 MiB file whose
//   control stream is the largest the decoder admits, all empty steps (0, 0, 0), decodes it and
//   prints the time to its refusal.
// Exit status 0 on success, 1 on a failure (said on stderr), 2 on a usage error.
#include <zstd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "ApproxDelta.h"
#include "DeltaPatch.h"
#include "FileUtility.h"
#include "ZipUtility.h"

using Vesk::DeltaPatch;

namespace {

const char USAGE[] =
    "usage: bench_delta_apply full PATCH.zip BUNDLE\n"
    "       bench_delta_apply delta PATCH.bdelta BUNDLE VERSION\n"
    "       bench_delta_apply index PATCH.bdelta\n"
    "       bench_delta_apply make OLD NEW PATCH.bdelta\n"
    "       bench_delta_apply rebuild PATCH.bdelta BUNDLE OUT\n"
    "       bench_delta_apply empty-steps FRAME\n";

int Usage() {
    std::fputs(USAGE, stderr);
    return 2;
}

int Fail(const QString& why) {
    std::fprintf(stderr, "bench_delta_apply: %s\n", qPrintable(why));
    return 1;
}

QString Arg(char* arg) {
    return QString::fromLocal8Bit(arg);
}

void PutU64(QByteArray& out, quint64 v) {
    for (int i = 0; i < 8; ++i, v >>= 8) out.append(char(v & 0xff));
}

// A zstd frame of `count` zero bytes that states its size, in a 1 MiB window (every stream's cap).
bool ZstdZeros(quint64 count, QByteArray& out) {
    static const char zeros[1 << 16] = {};
    ZSTD_CCtx* c = ZSTD_createCCtx();
    bool ok = c && !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 20)) &&
              !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, count));
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    for (quint64 left = count; ok;) {
        const size_t take = size_t(std::min<quint64>(left, sizeof zeros));
        const ZSTD_EndDirective end = take == left ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in{zeros, take, 0};
        size_t rest = 0;
        do {
            ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
            rest = ZSTD_compressStream2(c, &o, &in, end);
            ok = !ZSTD_isError(rest);
            out.append(buffer.data(), int(o.pos));
        } while (ok && (end == ZSTD_e_end ? rest != 0 : in.pos < in.size));
        left -= take;
        if (end == ZSTD_e_end) break;
    }
    ZSTD_freeCCtx(c);
    return ok;
}

// The largest control stream the decoder admits for a file of the largest size, all empty
// steps: the decoder refuses it at its first step.
int EmptySteps(const QString& path) {
    const qint64 size = Vesk::ApproxDelta::MAX_FILE_BYTES;
    // The decoder admits 27 control bytes (one step of three 9-byte numbers) per byte of the file.
    const quint64 raw[3] = {27 * quint64(size + 1), 0, quint64(size)};
    const QByteArray old(4096, 'o');
    QByteArray packed[3];
    for (int i = 0; i < 3; ++i)
        if (!ZstdZeros(raw[i], packed[i])) return Fail(QStringLiteral("zstd cannot pack the streams"));
    QByteArray frame("BRVAPX1\n");
    PutU64(frame, quint64(size));
    PutU64(frame, quint64(old.size()));
    for (int i = 0; i < 3; ++i) {
        frame.append(char(Vesk::ApproxDelta::Zstd));
        PutU64(frame, raw[i]);
        PutU64(frame, quint64(packed[i].size()));
    }
    for (const QByteArray& p : packed) frame.append(p);
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate) || file.write(frame) != frame.size())
        return Fail("cannot write " + path);
    qint64 written = 0;
    QString why;
    QElapsedTimer wall;
    wall.start();
    const std::clock_t cpu = std::clock();
    const bool accepted = Vesk::ApproxDelta::Decode(
        file, 0, frame.size(), old, size,
        [&](const char*, qint64 count) {
            written += count;
            return true;
        },
        why);
    std::printf("frame %lld bytes, %llu empty steps: %s (%s) after %lld bytes, %.6f CPU-s, %.3f ms\n",
                static_cast<long long>(frame.size()), static_cast<unsigned long long>(raw[0] / 3),
                accepted ? "accepted" : "refused", qPrintable(why), static_cast<long long>(written),
                double(std::clock() - cpu) / CLOCKS_PER_SEC, double(wall.nsecsElapsed()) / 1e6);
    return accepted ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    qSetMessagePattern(QStringLiteral("%{message}"));
    if (argc < 3) return Usage();
    const char* mode = argv[1];
    const QString patch = Arg(argv[2]);
    QElapsedTimer timer;
    timer.start();

    if (std::strcmp(mode, "index") == 0 && argc == 3) {
        DeltaPatch::Index index;
        QString why;
        if (!DeltaPatch::ReadIndex(patch, index, why)) return Fail(why);
        for (const DeltaPatch::Entry& e : index.entries) {
            std::printf("%s\t%s\t%s\t%lld\t%lld\n", qPrintable(e.path), DeltaPatch::ActionName(e.action),
                        e.isDir ? "folder" : DeltaPatch::EncodingName(e.encoding),
                        static_cast<long long>(e.length), static_cast<long long>(e.size));
        }
        return 0;
    }
    if (std::strcmp(mode, "make") == 0 && argc == 5) {
        DeltaPatch::Source source;
        source.path = QFileInfo(Arg(argv[3])).fileName();
        source.action = DeltaPatch::Action::Change;
        source.oldFile = patch;
        source.newFile = Arg(argv[3]);
        DeltaPatch::WriteStats stats;
        QString why;
        const auto progress = [&](const QString& line) {
            std::fprintf(stderr, "%7.2f s %s\n", double(timer.elapsed()) / 1000.0, qPrintable(line));
        };
        if (!DeltaPatch::Write(Arg(argv[4]), QStringLiteral("2.0.0.0"), QStringLiteral("2.1.0.0"), {source}, stats,
                               why, progress))
            return Fail(why);
        DeltaPatch::Index index;
        if (!DeltaPatch::ReadIndex(Arg(argv[4]), index, why) || index.entries.size() != 1) return Fail(why);
        std::printf("%s\t%lld\n", DeltaPatch::EncodingName(index.entries[0].encoding),
                    static_cast<long long>(index.entries[0].length));
        return 0;
    }
    if (std::strcmp(mode, "empty-steps") == 0 && argc == 3) return EmptySteps(patch);
    if (std::strcmp(mode, "rebuild") == 0 && argc == 5) {
        QString why;
        if (!DeltaPatch::Rebuild(patch, Arg(argv[3]), QStringLiteral("2.0.0.0"), QStringLiteral("2.1.0.0"),
                                 Arg(argv[4]), why))
            return Fail(why);
        return 0;
    }
    if (std::strcmp(mode, "full") == 0 && argc == 4) {
        const QString bundle = Arg(argv[3]) + QLatin1Char('/');
        QString unpackDir;
        if (!Vesk::ZipUtility::ZipUncompress(patch, unpackDir)) return Fail("cannot unpack " + patch);
        const qint64 unpackMs = timer.restart();
        if (!Vesk::FileUtility::UpdateFile(unpackDir, bundle, patch + QStringLiteral(".journal")))
            return Fail("cannot copy the patch over " + bundle);
        std::printf("unpack %lld ms, copy %lld ms\n", static_cast<long long>(unpackMs),
                    static_cast<long long>(timer.elapsed()));
        return 0;
    }
    if (std::strcmp(mode, "delta") == 0 && argc == 5) {
        const QString bundle = Arg(argv[3]) + QLatin1Char('/');
        const QString version = Arg(argv[4]);
        QFile versionFile(bundle + QStringLiteral("Contents/Resources/version"));
        if (!versionFile.open(QIODevice::ReadOnly)) return Fail("cannot read the bundle's version");
        const QString bundleVersion = QString::fromUtf8(versionFile.readAll()).trimmed();
        QString outDir = patch;
        if (outDir.endsWith(QLatin1String(".bdelta"))) outDir.chop(7);
        outDir += QStringLiteral("_rebuilt");
        QString why;
        if (!DeltaPatch::Rebuild(patch, bundle, bundleVersion, version, outDir, why)) return Fail(why);
        const qint64 rebuildMs = timer.restart();
        if (!Vesk::FileUtility::UpdateFile(outDir, bundle, patch + QStringLiteral(".journal")))
            return Fail("cannot copy the rebuilt files over " + bundle);
        std::printf("rebuild %lld ms, copy %lld ms\n", static_cast<long long>(rebuildMs),
                    static_cast<long long>(timer.elapsed()));
        return 0;
    }
    return Usage();
}
