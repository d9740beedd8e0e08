#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <functional>

namespace Vesk {

class BundleTree;

// The delta patch published beside the full-file patch. Each changed file travels as a zstd
// frame compressed against the installed file (the old file is the frame's prefix, with
// long-distance matching), new files and files a delta does not shrink travel whole (a
// plain zstd frame), and an index says what each entry applies to and what it must give.
//
// A changed file may instead travel in the approximate-match encoding (ApproxDelta.h), which
// keeps code whose addresses shifted cheap; the publisher keeps whichever is smallest.
//
// Layout: "BRVDELTA" | frames ... | index (UTF-8 JSON packed by IndexPacking) | index size
// unpacked, index size packed (8 bytes each, little endian) | "BRVDIDX2". Patches of the
// first layout, the index as plain JSON | its size | "BRVDIDX1", are still read. The index holds "format", "baseVersion", "version" and "entries",
// each with "path", "type" (file, folder), "action" (add, change, remove), "oldSha256"
// (the installed file a change applies to), "sha256", "size" and "mode" of the result,
// "encoding" (whole, delta, approx), "offset" and "length" of its frame.
//
// The updater rebuilds the results into a folder of their own, checks each against its
// SHA-256 and hands the folder to the same journaled copy as a full-file patch. Like the
// full-file patch it never deletes: "remove" entries are recorded, not applied.
class DeltaPatch {
public:
    // A file larger than this (old or new) is not a zstd delta: a rebuild holds the old file and
    // the new one's window in memory at once, so it needs at most twice this plus the
    // decoder's own few MiB.
    static constexpr qint64 MAX_DELTA_FILE_BYTES = 64LL * 1024 * 1024;
    // Nor, above this, an approximate-match delta (which holds the old file and about 14 MiB
    // of windows, within the same bound); larger files travel whole.
    static constexpr qint64 MAX_APPROX_FILE_BYTES = 128LL * 1024 * 1024;
    // Nor any result carried whole above this, and all results of one delta patch together
    // not above MAX_RESULT_BYTES: what a rebuild writes is bounded by its signed index, not
    // by what a frame decodes to. Larger releases travel as the full-file patch alone.
    static constexpr qint64 MAX_WHOLE_FILE_BYTES = 4LL * 1024 * 1024 * 1024;
    static constexpr qint64 MAX_RESULT_BYTES = 8LL * 1024 * 1024 * 1024;
    // The largest window a frame may ask for (2^27 bytes: old plus new of the largest file).
    static constexpr int WINDOW_LOG_MAX = 27;
    static constexpr int COMPRESSION_LEVEL = 19;
    static constexpr qint64 MAX_INDEX_BYTES = 16LL * 1024 * 1024;
    static constexpr int MAX_ENTRIES = 200000;
    static constexpr int MAX_PATH_BYTES = 1024;
    static constexpr int FORMAT = 1;

    enum class Action { Add, Change, Remove };
    enum class Encoding { None, Whole, Delta, Approx };

    struct Entry {
        QString path;  // bundle-relative, '/'-separated
        Action action = Action::Add;
        bool isDir = false;
        QByteArray oldSha256;  // change (and remove): the installed file, 32 bytes
        QByteArray sha256;     // add, change: the result, 32 bytes
        qint64 size = 0;       // of the result
        int mode = 0644;       // of the result: 0644 or 0755
        Encoding encoding = Encoding::None;
        qint64 offset = 0;  // of the frame in the file
        qint64 length = 0;
    };

    struct Index {
        QString baseVersion;
        QString version;
        QVector<Entry> entries;
    };

    // What the publisher hands over per path: new folders, added and changed files (a
    // change with its old file), removed files.
    struct Source {
        QString path;
        Action action = Action::Add;
        bool isDir = false;
        QString oldFile;  // change, remove
        QString newFile;  // add, change
        int mode = 0644;
    };

    struct WriteStats {
        int deltas = 0;  // files carried as a delta (either encoding)
        int approx = 0;  // of these, in the approximate-match encoding
        int whole = 0;   // files carried whole
        qint64 bytes = 0;
    };

    DeltaPatch() = delete;

    // The index's names of an action ("add", "change", "remove") and of an encoding
    // ("whole", "delta", "approx"; "none" for entries without a frame).
    static const char* ActionName(Action action);
    static const char* EncodingName(Encoding encoding);

    // Why `path` cannot name an entry (empty when it can): it must be relative, without
    // empty, "." or ".." segments or hidden names, without control characters or "\", and
    // at most MAX_PATH_BYTES (each segment 255) bytes of UTF-8.
    static QString PathProblem(const QString& path);
    // Writes the delta patch of `sources` to `path`, each changed file in the smallest of its
    // encodings. False with `why` when a file cannot be read or written or a path cannot be an
    // entry. `progress` hears a line per step of each file.
    static bool Write(const QString& path, const QString& baseVersion, const QString& version,
                      const QVector<Source>& sources, WriteStats& stats, QString& why,
                      const std::function<void(const QString& line)>& progress = {});
    // Parses an index with bounds; `dataEnd` is the offset just past the last frame. Frames
    // may neither overlap nor be shared by entries.
    static bool ParseIndex(const QByteArray& json, qint64 dataEnd, Index& index, QString& why);
    // Reads and parses the index of a delta patch file.
    static bool ReadIndex(const QString& path, Index& index, QString& why);
    // Rebuilds the results of the delta patch at `path` into `outDir` (emptied first), laid
    // out like the bundle, each checked against its size and SHA-256 and given its mode.
    // Only when the delta is for `version`, `bundleVersion` is its base version and every
    // installed file a change applies to matches its SHA-256. False with `why` otherwise, or
    // when anything in the file is damaged; the bundle is only read.
    // With the release's `tree`, every result must be a file of the tree with the tree's size
    // (checked before anything is decoded).
    static bool Rebuild(const QString& path, const QString& bundle, const QString& bundleVersion,
                        const QString& version, const QString& outDir, QString& why,
                        const BundleTree* tree = nullptr);
};

}  // namespace Vesk
