#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <functional>

namespace Vesk {

// The approximate-match encoding of a changed file: the new file as a walk over the old one,
// each step adding a run of old bytes plus a difference (mostly zeros where code only moved)
// and then inserting new bytes. Matches are found on a suffix array of the old file and
// extended over mismatches, so the shifted addresses of moved code stay cheap.
//
// Frame: "BRVAPX1\n" | new size | old size (8 bytes each, little endian) | for the control,
// difference and extra streams in turn: codec (1 byte: 1 raw LZMA2 with a dictionary derived
// from the raw length and the stream's window cap, 2 zstd, 3 zstd with the old file
// as its prefix, for the extra stream only, 4 bzip2, for the difference stream only), raw
// length, packed length (8 bytes each) | the three packed streams back to back. LZMA2's
// literal settings (lc, lp, pb) travel in its own first chunk, so every setting is codec 1
// and a decoder that knows codec 1 reads them all.
// The control stream is a series of steps, each three LEB128 numbers: bytes to add from the
// old file (taken from the difference stream, added byte by byte), bytes to insert (from the
// extra stream), and how far to move in the old file afterwards (zigzag-signed).
//
// Decoding holds the old file and each stream's window, never the new file: the windows are
// at most DIFF_WINDOW_MAX + EXTRA_WINDOW_MAX + CONTROL_WINDOW_MAX (bzip2's tables,
// Bzip2Stream::MAX_MEMORY_BYTES, are below DIFF_WINDOW_MAX), so a rebuild needs the old file
// plus about 14 MiB.
class ApproxDelta {
public:
    // Old and new file each (the publisher holds both and a suffix array of 4 bytes per old byte).
    static constexpr qint64 MAX_FILE_BYTES = 128LL * 1024 * 1024;
    static constexpr qint64 CONTROL_WINDOW_MAX = 1LL << 20;
    static constexpr qint64 DIFF_WINDOW_MAX = 8LL << 20;
    static constexpr qint64 EXTRA_WINDOW_MAX = 4LL << 20;
    static constexpr int HEADER_BYTES = 8 + 8 + 8 + 3 * 17;

    enum Codec { Xz = 1, Zstd = 2, ZstdOld = 3, Bzip2 = 4 };

    struct EncodeStats {
        qint64 steps = 0;
        qint64 extraBytes = 0;
        Codec codecs[3] = {Xz, Xz, Xz};
        qint64 packed[3] = {0, 0, 0};
        // The packing kept for each stream, with its settings ("lzma2 lc1 pb0", "bzip2").
        const char* packings[3] = {"", "", ""};
    };

    ApproxDelta() = delete;

    // Encodes `data` against `old`; `stage` hears the steps ("sort", "scan", "compress").
    // False with `why` when a file is above MAX_FILE_BYTES or a library fails.
    static bool Encode(const QByteArray& old, const QByteArray& data, QByteArray& frame, EncodeStats& stats,
                       QString& why, const std::function<void(const char* stage)>& stage = {});

    // Decodes the frame at [offset, offset + length) of `delta` against `old`, handing the new
    // file's bytes in order to `write` (false stops). Reads nothing outside the frame and each
    // stream nothing outside its own part; false with `why` on any damage, when the new file
    // would not be exactly `size` bytes or `old` is not the size the frame was made against.
    static bool Decode(QFile& delta, qint64 offset, qint64 length, const QByteArray& old, qint64 size,
                       const std::function<bool(const char* bytes, qint64 count)>& write, QString& why);
};

}  // namespace Vesk
