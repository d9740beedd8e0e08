// The approximate-match encoding: round trips on binaries of this build, moved code staying
// cheap, and a table of frames the decoder must refuse, one per check.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <random>
#include <vector>

#include "ApproxDelta.h"
#include "TestSupport.h"

using Vesk::ApproxDelta;

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

QByteArray RandomBytes(int size, unsigned seed) {
    std::mt19937 gen(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = char(gen() & 0xff);
    return bytes;
}

// A rebuild of `binary` as a compiler makes it: a function grew in the first third, so the
// 4-byte relative addresses after it that point back across it shift, every 26 bytes.
QByteArray Rebuilt(QByteArray binary) {
    const int at = binary.size() / 3;
    binary.insert(at, RandomBytes(700, 11));
    for (int i = at + 800; i + 4 <= binary.size(); i += 26) {
        quint32 v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | quint8(binary.at(i + k));
        v += 700;
        for (int k = 0; k < 4; ++k, v >>= 8) binary[i + k] = char(v & 0xff);
    }
    return binary;
}

QByteArray ZstdFrame(const QByteArray& data) {
    QByteArray out(int(ZSTD_compressBound(size_t(data.size()))), Qt::Uninitialized);
    const size_t n = ZSTD_compress(out.data(), size_t(out.size()), data.constData(), size_t(data.size()), 3);
    out.resize(ZSTD_isError(n) ? 0 : int(n));
    return out;
}

// A frame of `data` with `old` as its prefix, as the extra stream may be packed.
QByteArray ZstdAgainst(const QByteArray& data, const QByteArray& old, bool sayTheSize = true) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 20);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, sayTheSize ? 1 : 0);
    ZSTD_CCtx_refPrefix(c, old.constData(), size_t(old.size()));
    QByteArray out(int(ZSTD_compressBound(size_t(data.size()))), Qt::Uninitialized);
    const size_t n = ZSTD_compress2(c, out.data(), size_t(out.size()), data.constData(), size_t(data.size()));
    ZSTD_freeCCtx(c);
    out.resize(ZSTD_isError(n) ? 0 : int(n));
    return out;
}

// Raw LZMA2 with a 4 KiB dictionary (what the decoder takes for streams of this test's sizes).
QByteArray XzStream(const QByteArray& data, uint32_t dictionary = 4096, uint32_t lc = LZMA_LC_DEFAULT,
                    uint32_t pb = LZMA_PB_DEFAULT) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = dictionary;
    options.lc = lc;
    options.pb = pb;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    QByteArray out(int(lzma_stream_buffer_bound(size_t(data.size()))), Qt::Uninitialized);
    size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.constData()),
                               size_t(data.size()), reinterpret_cast<uint8_t*>(out.data()), &pos,
                               size_t(out.size())) != LZMA_OK)
        return QByteArray();
    out.resize(int(pos));
    return out;
}

// bzip2 at a block size of `level` x 100 kB.
QByteArray Bzip2Stream(const QByteArray& data, int level = 9) {
    QByteArray out(data.size() + data.size() / 100 + 600, Qt::Uninitialized);
    unsigned length = unsigned(out.size());
    char none = 0;
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, data.isEmpty() ? &none : const_cast<char*>(data.constData()),
                                 unsigned(data.size()), level, 0, 0) != BZ_OK)
        return QByteArray();
    out.resize(int(length));
    return out;
}

void PutU64(QByteArray& out, quint64 v) {
    for (int i = 0; i < 8; ++i, v >>= 8) out.append(char(v & 0xff));
}

void PutNumber(QByteArray& out, quint64 v) {
    while (v >= 0x80) {
        out.append(char(v | 0x80));
        v >>= 7;
    }
    out.append(char(v));
}

struct Step {
    quint64 add;
    quint64 extra;
    qint64 seek;
};

QByteArray Control(const std::vector<Step>& steps) {
    QByteArray out;
    for (const Step& s : steps) {
        PutNumber(out, s.add);
        PutNumber(out, s.extra);
        PutNumber(out, (quint64(s.seek) << 1) ^ quint64(s.seek >> 63));
    }
    return out;
}

// A frame put together by hand: what each header field says and what each stream holds.
struct Parts {
    QByteArray magic = "BRVAPX1\n";
    quint64 newSize = 0;
    quint64 oldSize = 0;
    int codec[3] = {ApproxDelta::Zstd, ApproxDelta::Zstd, ApproxDelta::Zstd};
    QByteArray raw[3];
    QByteArray packed[3];          // packed from raw when empty
    quint64 rawLength[3] = {~0ULL, ~0ULL, ~0ULL};  // the raw size when all ones
    qint64 packedLength[3] = {-1, -1, -1};  // the packed size when negative
};

QByteArray Build(Parts p) {
    QByteArray frame = p.magic;
    PutU64(frame, p.newSize);
    PutU64(frame, p.oldSize);
    for (int i = 0; i < 3; ++i) {
        if (p.packed[i].isEmpty())
            p.packed[i] = p.codec[i] == ApproxDelta::Xz      ? XzStream(p.raw[i])
                          : p.codec[i] == ApproxDelta::Bzip2 ? Bzip2Stream(p.raw[i])
                                                             : ZstdFrame(p.raw[i]);
        frame.append(char(p.codec[i]));
        PutU64(frame, p.rawLength[i] == ~0ULL ? quint64(p.raw[i].size()) : p.rawLength[i]);
        PutU64(frame, quint64(p.packedLength[i] < 0 ? p.packed[i].size() : p.packedLength[i]));
    }
    for (const QByteArray& packed : p.packed) frame.append(packed);
    return frame;
}

// Decodes `frame` laid between two runs of other bytes in a file, as in a delta patch.
bool Decode(const QByteArray& frame, const QByteArray& old, qint64 size, QByteArray& result, QString& why,
            qint64 length = -1) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/frame";
    {
        QFile f(path);
        const QByteArray around(100, '\xa5');
        if (!f.open(QIODevice::WriteOnly) || f.write(around + frame + around) != frame.size() + 200) return false;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    result.clear();
    return ApproxDelta::Decode(f, 100, length < 0 ? frame.size() : length, old, size,
                               [&](const char* bytes, qint64 count) {
                                   result.append(bytes, int(count));
                                   return true;
                               },
                               why);
}

QString BuildDir() {
    return QString::fromStdString(testsupport::env("BREVINDAL_BUILD_DIR"));
}

}  // namespace

// Pairs of real binaries of this build: the updater's library and this program (which holds
// that library's code at other addresses), a rebuild of this program with moved code, and
// the edges (empty, identical, unrelated). Each comes back byte for byte.
TEST(ApproxDeltaTest, RoundTripsRealBinaries) {
    const QByteArray program = ReadAll(QCoreApplication::applicationFilePath());
    // A slice of the library: the whole, with its debugging information, only takes longer.
    const QByteArray library = ReadAll(BuildDir() + "/updater/libupdater_core.a").left(3 << 20);
    ASSERT_GT(program.size(), 100000);
    ASSERT_GT(library.size(), 100000);
    struct Pair {
        const char* name;
        QByteArray old;
        QByteArray now;
    };
    const Pair pairs[] = {
        {"library to program", library, program},
        {"program to library", program, library},
        {"program rebuilt", program, Rebuilt(program)},
        {"identical", library, library},
        {"from nothing", QByteArray(), library.left(200000)},
        {"to nothing", library, QByteArray()},
        {"unrelated", RandomBytes(100000, 1), RandomBytes(120000, 2)},
        {"one byte", QByteArray("a"), QByteArray("b")},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        QByteArray frame;
        ApproxDelta::EncodeStats stats;
        QString why;
        ASSERT_TRUE(ApproxDelta::Encode(pair.old, pair.now, frame, stats, why)) << why.toStdString();
        QByteArray result;
        ASSERT_TRUE(Decode(frame, pair.old, pair.now.size(), result, why)) << why.toStdString();
        EXPECT_TRUE(result == pair.now);
    }
}

// Moved code costs a small part of a frame compressed against the old file: the shifted
// addresses become a difference stream of mostly zeros.
TEST(ApproxDeltaTest, MovedCodeStaysCheap) {
    const QByteArray program = ReadAll(QCoreApplication::applicationFilePath());
    const QByteArray rebuilt = Rebuilt(program);
    QByteArray frame;
    ApproxDelta::EncodeStats stats;
    QString why;
    ASSERT_TRUE(ApproxDelta::Encode(program, rebuilt, frame, stats, why)) << why.toStdString();
    // What a plain compressor makes of the shifted addresses alone: 4 changed bytes of 26.
    EXPECT_LT(frame.size(), rebuilt.size() / 100) << "frame of " << frame.size() << " bytes";
    EXPECT_LE(stats.extraBytes, 2000);
}

// Sparse changes in a file of the same size, as a security update makes them in a program:
// the difference stream packed each way the encoder may keep rebuilds the file bit for bit,
// and on such changes the encoder keeps bzip2's, the smallest.
TEST(ApproxDeltaTest, EachDifferencePackingRebuilds) {
    const QByteArray old = ReadAll(QCoreApplication::applicationFilePath()).left(400000);
    ASSERT_EQ(old.size(), 400000);
    QByteArray now = old;
    std::mt19937 gen(7);
    for (int i = 0; i < 3000; ++i) {
        const int at = int(gen() % unsigned(now.size()));
        now[at] = char(now[at] + 1 + int(gen() % 3));
    }
    QByteArray diff(now.size(), '\0');
    for (int i = 0; i < now.size(); ++i) diff[i] = char(now[i] - old[i]);
    // The dictionary the decoder derives for a stream of this length.
    const uint32_t dictionary = 512 * 1024;
    struct Packing {
        const char* name;
        int codec;
        QByteArray packed;
    };
    const Packing packings[] = {
        {"lzma2", ApproxDelta::Xz, XzStream(diff, dictionary)},
        {"lzma2 lc1 pb0", ApproxDelta::Xz, XzStream(diff, dictionary, 1, 0)},
        {"lzma2 lc3 pb0", ApproxDelta::Xz, XzStream(diff, dictionary, 3, 0)},
        {"zstd", ApproxDelta::Zstd, ZstdFrame(diff)},
        {"bzip2", ApproxDelta::Bzip2, Bzip2Stream(diff)},
        {"bzip2 in blocks of 100 kB", ApproxDelta::Bzip2, Bzip2Stream(diff, 1)},
    };
    for (const Packing& packing : packings) {
        SCOPED_TRACE(packing.name);
        ASSERT_FALSE(packing.packed.isEmpty());
        Parts p;
        p.newSize = p.oldSize = quint64(old.size());
        p.raw[0] = Control({{quint64(old.size()), 0, 0}});
        p.raw[1] = diff;
        p.codec[1] = packing.codec;
        p.packed[1] = packing.packed;
        QByteArray result;
        QString why;
        ASSERT_TRUE(Decode(Build(p), old, now.size(), result, why)) << why.toStdString();
        EXPECT_TRUE(result == now);
    }

    QByteArray frame;
    ApproxDelta::EncodeStats stats;
    QString why;
    ASSERT_TRUE(ApproxDelta::Encode(old, now, frame, stats, why)) << why.toStdString();
    EXPECT_EQ(stats.codecs[1], ApproxDelta::Bzip2) << stats.packings[1];
    EXPECT_STREQ(stats.packings[1], "bzip2");
    QByteArray result;
    ASSERT_TRUE(Decode(frame, old, now.size(), result, why)) << why.toStdString();
    EXPECT_TRUE(result == now);
}

// Every frame the decoder must refuse, each caught by one check (and the reason it gives).
TEST(ApproxDeltaTest, RefusesDamagedFrames) {
    const QByteArray old = RandomBytes(5000, 3);
    QByteArray now = old.left(3000) + "inserted" + old.mid(3000);
    now[10] = char(now[10] ^ 1);
    // A valid frame by hand: 3000 bytes against the old file, 8 inserted, 2000 more.
    const auto valid = [&] {
        Parts p;
        p.newSize = quint64(now.size());
        p.oldSize = quint64(old.size());
        p.raw[0] = Control({{3000, 8, 0}, {2000, 0, 0}});
        QByteArray diff(5000, '\0');
        diff[10] = char(1);
        p.raw[1] = diff;
        p.raw[2] = "inserted";
        return p;
    };
    {
        QByteArray result;
        QString why;
        ASSERT_TRUE(Decode(Build(valid()), old, now.size(), result, why)) << why.toStdString();
        ASSERT_TRUE(result == now);
        Parts xz = valid();
        xz.codec[0] = xz.codec[1] = xz.codec[2] = ApproxDelta::Xz;
        ASSERT_TRUE(Decode(Build(xz), old, now.size(), result, why)) << why.toStdString();
        ASSERT_TRUE(result == now);
        // Inserted bytes packed against the old file.
        Parts againstOld = valid();
        againstOld.raw[2] = old.mid(100, 8);
        againstOld.codec[2] = ApproxDelta::ZstdOld;
        againstOld.packed[2] = ZstdAgainst(againstOld.raw[2], old);
        QByteArray expected = now;
        expected.replace(3000, 8, old.mid(100, 8));
        ASSERT_TRUE(Decode(Build(againstOld), old, now.size(), result, why)) << why.toStdString();
        ASSERT_TRUE(result == expected);
    }
    struct Case {
        const char* name;
        std::function<void(Parts&)> edit;
        QString whyHas;
        qint64 size = -1;         // the entry's size when not the new file's
        qint64 cutFrameTo = -1;   // the frame's length as the index gives it (-2: as its header says)
    };
    const Case cases[] = {
        // The encoder never writes a step without bytes but a first move: a stream of them only
        // burns time (within the control stream's bound for the file, as at any size).
        {"empty steps before the first byte",
         [](Parts& p) { p.raw[0] = Control(std::vector<Step>(40000, Step{0, 0, 0})) + Control({{3000, 8, 0}, {2000, 0, 0}}); },
         "writes nothing"},
        {"moves to and fro without writing",
         [](Parts& p) { p.raw[0] = Control({{0, 0, 5}, {0, 0, -5}, {3000, 8, 0}, {2000, 0, 0}}); }, "writes nothing"},
        {"an empty step between two",
         [](Parts& p) { p.raw[0] = Control({{3000, 8, 0}, {0, 0, 0}, {2000, 0, 0}}); }, "writes nothing"},
        {"frame shorter than its header", [](Parts&) {}, "too short", -1, ApproxDelta::HEADER_BYTES - 1},
        {"above the file limit", [](Parts&) {}, "too large", ApproxDelta::MAX_FILE_BYTES + 1},
        {"another magic", [](Parts& p) { p.magic = "BRVAPX2\n"; }, "not of the approximate encoding"},
        {"another new size", [](Parts& p) { p.newSize += 1; }, "other sizes"},
        {"another old size", [](Parts& p) { p.oldSize -= 1; }, "other sizes"},
        {"empty stream", [](Parts& p) { p.packedLength[2] = 0; }, "extra stream lies outside the frame"},
        {"stream longer than the frame", [](Parts& p) { p.packedLength[1] = 1LL << 40; },
         "difference stream lies outside the frame"},
        {"streams short of the frame", [](Parts& p) { p.packed[2] = ZstdFrame(p.raw[2]) + '\0'; p.packedLength[2] = p.packed[2].size() - 1; },
         "do not fill the frame"},
        {"difference and extra not the file", [](Parts& p) { p.rawLength[2] = 9; }, "lengths do not fit"},
        // Each above the file, though their sum wraps round to its size.
        {"difference above the file", [](Parts& p) { p.rawLength[1] = (1ULL << 63) + 5000; p.rawLength[2] = (1ULL << 63) + 8; },
         "lengths do not fit"},
        {"extra above the file", [](Parts& p) { p.rawLength[2] = (1ULL << 63) + 5000; p.rawLength[1] = (1ULL << 63) + 8; },
         "lengths do not fit"},
        {"control stream too long for the file", [](Parts& p) { p.rawLength[0] = 27 * (5008 + 1) + 1; },
         "lengths do not fit"},
        {"unknown codec", [](Parts& p) { p.codec[2] = 5; p.packed[2] = ZstdFrame(p.raw[2]); }, "unknown codec"},
        // bzip2 packs the difference stream only.
        {"control stream in bzip2",
         [](Parts& p) { p.codec[0] = ApproxDelta::Bzip2; p.packed[0] = Bzip2Stream(p.raw[0]); }, "unknown codec"},
        {"extra stream in bzip2",
         [](Parts& p) { p.codec[2] = ApproxDelta::Bzip2; p.packed[2] = Bzip2Stream(p.raw[2]); }, "unknown codec"},
        {"difference against the old file", [&](Parts& p) { p.codec[1] = 3; p.packed[1] = ZstdAgainst(p.raw[1], old); },
         "unknown codec"},
        {"extra against the old file, size not given",
         [&](Parts& p) { p.codec[2] = 3; p.packed[2] = ZstdAgainst(p.raw[2], old, false); }, "does not say its size"},
        {"extra against the old file, another size",
         [&](Parts& p) { p.codec[2] = 3; p.packed[2] = ZstdAgainst(p.raw[2] + "x", old); p.rawLength[2] = 8; },
         "does not say its size"},
        // Nothing inserted, so a header that says nothing would pass for one that says 0.
        {"extra against the old file, not a zstd frame",
         [](Parts& p) {
             p.newSize = 5000;
             p.raw[0] = Control({{5000, 0, 0}});
             p.raw[1] = QByteArray(5000, '\0');
             p.raw[2].clear();
             p.codec[2] = ApproxDelta::ZstdOld;
             p.packed[2] = "not a zstd frame";
         },
         "does not say its size", 5000},
        {"step adds past the new file",
         [](Parts& p) { p.raw[0] = Control({{0, 4100, 0}, {1000, 0, 0}}); p.raw[2] = RandomBytes(4100, 5);
                        p.raw[1] = QByteArray(908, '\0'); }, "reaches past the end"},
        {"step adds past the old file",
         [](Parts& p) { p.raw[0] = Control({{3000, 8, 1999}, {2000, 0, 0}}); }, "reaches past the end"},
        {"step inserts past the new file",
         [](Parts& p) { p.raw[0] = Control({{3000, 2009, 0}}); }, "inserts past the end"},
        {"step moves before the old file",
         [](Parts& p) { p.raw[0] = Control({{3000, 8, -3001}, {2000, 0, 0}}); }, "moves outside"},
        {"step moves past the old file",
         [](Parts& p) { p.raw[0] = Control({{3000, 8, 2001}, {2000, 0, 0}}); }, "moves outside"},
        {"control stream ends inside a step",
         [](Parts& p) { p.raw[0] = Control({{3000, 8, 0}}) + QByteArray("\x90\x0f"); }, "ends inside a step"},
        {"number above 63 bits",
         [](Parts& p) { p.raw[0] = Control({{3000, 8, 0}}) + QByteArray(9, '\xff') + QByteArray(1, '\x01'); },
         "above 63 bits"},
        {"steps past the end of the file",
         [](Parts& p) { p.raw[0] = Control({{3000, 8, 0}, {2000, 0, 0}, {0, 0, 1}}); }, "steps past the end"},
        {"difference stream shorter than its steps",
         [](Parts& p) { p.raw[2] += "x"; p.raw[1].chop(1); },
         "shorter than its steps need"},
        {"stream ends before its length",
         [](Parts& p) { p.rawLength[1] = quint64(p.raw[1].size()); p.raw[1].chop(1); },
         "ends before its length"},
        {"stream longer than it says",
         [](Parts& p) { p.raw[2] += "more"; p.rawLength[2] = 8; }, "longer than it says"},
        {"stream followed by other data",
         [](Parts& p) { p.packed[2] = ZstdFrame(p.raw[2]) + QByteArray("junk"); }, "followed by other data"},
        {"stream cut short",
         [](Parts& p) { p.packed[1] = ZstdFrame(p.raw[1]); p.packed[1].chop(3); }, "cut short"},
        {"xz stream cut short",
         [](Parts& p) { p.codec[1] = ApproxDelta::Xz; p.packed[1] = XzStream(p.raw[1]); p.packed[1].chop(3); },
         "cut short"},
        {"damaged stream",
         [](Parts& p) { p.packed[1] = ZstdFrame(p.raw[1]); p.packed[1][0] = 0; }, "difference stream is damaged"},
        {"bzip2 stream cut short",
         [](Parts& p) { p.codec[1] = ApproxDelta::Bzip2; p.packed[1] = Bzip2Stream(p.raw[1]); p.packed[1].chop(3); },
         "cut short"},
        // A changed byte inside the block: its checksum no longer holds.
        {"damaged bzip2 stream",
         [](Parts& p) {
             p.codec[1] = ApproxDelta::Bzip2;
             p.packed[1] = Bzip2Stream(p.raw[1]);
             p.packed[1][p.packed[1].size() / 2] = char(p.packed[1][p.packed[1].size() / 2] ^ 0x10);
         },
         "difference stream is damaged"},
        {"bzip2 stream of no block size",
         [](Parts& p) { p.codec[1] = ApproxDelta::Bzip2; p.packed[1] = Bzip2Stream(p.raw[1]); p.packed[1][3] = '0'; },
         "difference stream is damaged"},
        {"not a bzip2 stream",
         [](Parts& p) { p.codec[1] = ApproxDelta::Bzip2; p.packed[1] = ZstdFrame(p.raw[1]); },
         "difference stream is damaged"},
        {"bzip2 stream longer than it says",
         [](Parts& p) {
             p.codec[1] = ApproxDelta::Bzip2;
             p.packed[1] = Bzip2Stream(p.raw[1] + QByteArray(100000, '\0'));
         },
         "longer than it says"},
        {"bzip2 stream ends before its length",
         [](Parts& p) { p.codec[1] = ApproxDelta::Bzip2; p.packed[1] = Bzip2Stream(p.raw[1].left(4000)); },
         "ends before its length"},
        // Streams are not joined: the decoder stops at the first one's end.
        {"bzip2 stream in two",
         [](Parts& p) {
             p.codec[1] = ApproxDelta::Bzip2;
             p.packed[1] = Bzip2Stream(p.raw[1].left(2500)) + Bzip2Stream(p.raw[1].mid(2500));
         },
         "ends before its length"},
        {"bzip2 stream followed by another",
         [](Parts& p) {
             p.codec[1] = ApproxDelta::Bzip2;
             p.packed[1] = Bzip2Stream(p.raw[1]) + Bzip2Stream(QByteArray(10, '\0'));
         },
         "followed by other data"},
        // The properties byte of LZMA2's first chunk (control, two sizes, then lc/lp/pb): 225
        // and above name no setting.
        {"lzma2 literal settings out of range",
         [](Parts& p) { p.codec[1] = ApproxDelta::Xz; p.packed[1] = XzStream(p.raw[1]); p.packed[1][5] = char(230); },
         "difference stream is damaged"},
        {"damaged xz stream",
         [](Parts& p) { p.codec[2] = ApproxDelta::Xz; p.packed[2] = XzStream(p.raw[2]); p.packed[2][0] = 0x7f; },
         "extra stream is damaged"},
        // 4.5 MiB inserted, whose last part repeats its first from 4.25 MiB back: the encoder's
        // dictionary held it, the decoder's is the extra stream's cap and must not reach it.
        {"xz dictionary above the bound",
         [](Parts& p) {
             const QByteArray repeated = RandomBytes(64 * 1024, 6);
             QByteArray extra = repeated + QByteArray(int(ApproxDelta::EXTRA_WINDOW_MAX), '\0') +
                                QByteArray(192 * 1024, '\1') + repeated;
             p.newSize = quint64(5000 + extra.size());
             p.raw[0] = Control({{5000, quint64(extra.size()), 0}});
             p.raw[1] = QByteArray(5000, '\0');
             p.codec[2] = ApproxDelta::Xz;
             p.packed[2] = XzStream(extra, 16u << 20);
             p.raw[2] = extra;
         },
         "extra stream is damaged", 5000 + 64 * 1024 * 2 + ApproxDelta::EXTRA_WINDOW_MAX + 192 * 1024},
        // The index gives the frame more bytes than the file holds after it.
        {"frame past the end of the file",
         [](Parts& p) { p.packedLength[2] = ZstdFrame(p.raw[2]).size() + 150; }, "cannot read the delta patch",
         -1, -2},
        {"zstd window above the bound",
         [](Parts& p) {
             // A frame that does not say its size and asks for a 64 MiB window.
             ZSTD_CCtx* c = ZSTD_createCCtx();
             ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 26);
             ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
             QByteArray out(1024, '\0');
             ZSTD_inBuffer in{p.raw[2].constData(), size_t(p.raw[2].size()), 0};
             ZSTD_outBuffer o{out.data(), size_t(out.size()), 0};
             // Fed in two calls, so that the size is not known when the header is written.
             ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
             ZSTD_inBuffer none{nullptr, 0, 0};
             ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
             ZSTD_freeCCtx(c);
             out.resize(int(o.pos));
             p.packed[2] = out;
         },
         "extra stream is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parts p = valid();
        c.edit(p);
        const QByteArray frame = Build(p);
        QByteArray result;
        QString why;
        const qint64 length = c.cutFrameTo == -2 ? frame.size() + 150 : c.cutFrameTo;
        EXPECT_FALSE(Decode(frame, old, c.size < 0 ? now.size() : c.size, result, why, length));
        EXPECT_TRUE(why.contains(c.whyHas)) << why.toStdString();
        EXPECT_LE(result.size(), c.size < 0 ? now.size() : c.size);
    }
}
