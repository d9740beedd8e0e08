/*
 * Writes and applies delta patches. A patch file starts with a fixed 8-byte head, then holds one
 * compressed frame per added or changed file, then a JSON index, and ends with a fixed-size tail
 * giving the index's sizes and a magic; the index is packed, or plain JSON under the other tail
 * magic. Write keeps, for each file that fits in memory, the smallest of three frames: a plain
 * zstd frame, an ApproxDelta encoding, or a zstd frame using the old file as prefix. Larger files
 * are streamed whole, and the index comes last. ReadIndex finds the index from the tail, and
 * ParseIndex checks every entry's path, hashes, sizes and frame bounds. Rebuild checks versions,
 * the optional BundleTree and the old files before RebuildInto decodes each result into a fresh
 * folder and verifies its SHA-256.
 */
#include "DeltaPatch.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "ApproxDelta.h"
#include "BundleTree.h"
#include "IndexPacking.h"
#include "UpdateUtility.h"

namespace Vesk {

namespace {

// Every patch begins with these 8 bytes; ReadIndex refuses a file without them, and ParseIndex
// refuses any frame offset below their size.
const QByteArray HEAD_MAGIC = QByteArrayLiteral("BRVDELTA");
// The index as it was first written, plain JSON: still read.
const QByteArray TAIL_MAGIC = QByteArrayLiteral("BRVDIDX1");
// An 8-byte little-endian index size, then the 8-byte magic; the magic sits in the last 8 bytes in
// both layouts, so one 16-byte read tells them apart.
const qint64 TAIL_BYTES = 16;  // index size + magic
// The index packed (IndexPacking): its size unpacked, its size packed, then the magic.
const QByteArray PACKED_TAIL_MAGIC = QByteArrayLiteral("BRVDIDX2");
// Unpacked index size and packed index size, 8 little-endian bytes each, then the 8-byte magic.
const qint64 PACKED_TAIL_BYTES = 24;
// 1 MiB: the block in which files are read and hashed, and the upper size of the decode buffers.
const qint64 BLOCK_BYTES = 1024 * 1024;
// Longest segment of an entry's path, counted in UTF-8 bytes.
const int MAX_SEGMENT_BYTES = 255;
// JSON numbers are doubles: integers above 2^53 are not exact.
const double MAX_JSON_INTEGER = 9007199254740992.0;

// Deleters so that unique_ptr frees the zstd contexts on every return path of Write and
// RebuildInto.
struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// SHA-256 through OpenSSL: several times faster than QCryptographicHash's (about 1.5 GB/s
// against 95 MB/s here), and a rebuild hashes every old file and every result.
class Sha256 {
public:
    // A failed allocation or init leaves m_ok false, so every later call does nothing and Result
    // gives an empty array.
    Sha256() : m_ctx(EVP_MD_CTX_new()) {
        m_ok = m_ctx && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1;
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    // Once any update fails, m_ok stays false for the rest of the object's life.
    void AddData(const char* data, qint64 size) {
        m_ok = m_ok && EVP_DigestUpdate(m_ctx, data, size_t(size)) == 1;
    }
    // Empty when OpenSSL failed: matches no digest.
    QByteArray Result() {
        // EVP_MAX_MD_SIZE holds any digest; for SHA-256 the size comes back as 32.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // Final closes the digest, so each Sha256 object yields its result once.
        if (!m_ok || EVP_DigestFinal_ex(m_ctx, digest, &size) != 1) return QByteArray();
        return QByteArray(reinterpret_cast<const char*>(digest), int(size));
    }
    // One-shot digest of bytes already in memory, used for files read whole by ReadWhole.
    static QByteArray Hash(const QByteArray& data) {
        Sha256 h;
        h.AddData(data.constData(), data.size());
        return h.Result();
    }

private:
    EVP_MD_CTX* m_ctx;
    bool m_ok = false;
};

// zstd's own text for an error code returned by any of its calls.
QString ZstdError(size_t code) {
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

}  // namespace

// Names as written in the index's "action" field and matched again by ParseIndex; the return after
// the switch covers a value outside the enum.
const char* DeltaPatch::ActionName(Action action) {
    switch (action) {
        case DeltaPatch::Action::Add:
            return "add";
        case DeltaPatch::Action::Change:
            return "change";
        case DeltaPatch::Action::Remove:
            return "remove";
    }
    return "add";
}

// Names for the "encoding" field; Write starts every file at whole and never writes "none", and
// ParseIndex accepts only whole, delta and approx.
const char* DeltaPatch::EncodingName(Encoding encoding) {
    switch (encoding) {
        case DeltaPatch::Encoding::None:
            return "none";
        case DeltaPatch::Encoding::Whole:
            return "whole";
        case DeltaPatch::Encoding::Delta:
            return "delta";
        case DeltaPatch::Encoding::Approx:
            return "approx";
    }
    return "none";
}

namespace {

// A regular file, not a link to one.
bool IsRegularFile(const QString& path, qint64* size = nullptr) {
    // lstat rather than stat, so a symbolic link is refused here instead of followed, even when it
    // points to a regular file.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = qint64(st.st_size);
    return true;
}

// Reads a file of at most `limit` bytes into memory (a file that grew past it since its size
// was looked at is refused rather than read on).
bool ReadWhole(const QString& path, QByteArray& data, QString& why, qint64 limit) {
    QFile file(path);
    // Unbuffered, so the reads go straight into data without a copy through Qt's buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        why = "cannot read " + path + ": " + file.errorString();
        return false;
    }
    const qint64 size = file.size();
    // Bounds the allocation before it happens; the size comes from the open file, not from an
    // earlier lstat.
    if (size > limit) {
        why = path + " is larger than a delta's file may be";
        return false;
    }
    data.resize(int(size));
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(data.data() + done, size - done);
        // A short or failed read stops the loop, and the check below then reports it.
        if (n <= 0) break;
        done += n;
    }
    // After size bytes, one more read must return nothing: a file that grew from 10 to 11 bytes
    // since size() was taken gives 1 here and is refused.
    char extra = 0;
    if (done != size || file.read(&extra, 1) != 0) {
        why = "cannot read " + path + " as it was: " + file.errorString();
        return false;
    }
    return true;
}

// SHA-256 of a file, read in blocks; empty when it cannot be read to its end.
QByteArray FileSha256(const QString& path) {
    QFile file(path);
    // Empty on any failure; a real digest is 32 bytes, so an empty result never equals a stored
    // SHA-256, not even that of an empty file.
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    Sha256 hash;
    QByteArray block(int(BLOCK_BYTES), Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), BLOCK_BYTES);
        // A read error partway through gives empty rather than the digest of a prefix.
        if (n < 0) return QByteArray();
        if (n == 0) break;
        hash.AddData(block.constData(), int(n));
    }
    return hash.Result();
}

// Smallest window exponent whose window covers bytes, between 10 and WINDOW_LOG_MAX: 500 bytes
// gives 10 (1 KiB); 3,000,000 gives 22, since 2^21 is 2,097,152 and 2^22 is 4,194,304, provided
// WINDOW_LOG_MAX is at least 22.
int WindowLogFor(qint64 bytes) {
    int log = 10;  // the smallest window zstd takes
    while (log < DeltaPatch::WINDOW_LOG_MAX && (qint64(1) << log) < bytes) ++log;
    return log;
}

// One frame of `data`, against `prefix` when it is given.
bool CompressFrame(ZSTD_CCtx* cctx, const QByteArray& data, const QByteArray* prefix, QByteArray& frame,
                   QString& why) {
    // Resetting session and parameters drops the previous file's prefix and window, so each frame
    // depends on nothing but its own prefix.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, DeltaPatch::COMPRESSION_LEVEL);
    // The frame carries zstd's checksum, which the decoder checks on top of the SHA-256 in the
    // index.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    if (prefix) {
        // The window must reach back over the whole old file from the end of the new one.
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, WindowLogFor(prefix->size() + data.size()));
        // Long-distance matching lets matches reach far back into the old file within the large
        // window.
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
        // The prefix is referenced, not copied, so prefix must stay alive through ZSTD_compress2;
        // zstd uses it for the next frame only.
        const size_t rc = ZSTD_CCtx_refPrefix(cctx, prefix->constData(), size_t(prefix->size()));
        if (ZSTD_isError(rc)) {
            why = "zstd: " + ZstdError(rc);
            return false;
        }
    }
    // compressBound is zstd's worst case, so the one-shot call cannot run out of room; the array
    // is cut to the real size afterwards.
    frame.resize(int(ZSTD_compressBound(size_t(data.size()))));
    const size_t n =
        ZSTD_compress2(cctx, frame.data(), size_t(frame.size()), data.constData(), size_t(data.size()));
    if (ZSTD_isError(n)) {
        why = "zstd: " + ZstdError(n);
        return false;
    }
    frame.resize(int(n));
    return true;
}

// A whole frame of a file too large to hold, streamed from `source` into `out`.
bool CompressStream(ZSTD_CCtx* cctx, QFile& source, qint64 size, QFile& out, Sha256& hash, QString& why) {
    // Same settings as CompressFrame but with no prefix: a file streamed here is always carried
    // whole.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, DeltaPatch::COMPRESSION_LEVEL);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    // The pledged size lets zstd record the content size in the frame header.
    ZSTD_CCtx_setPledgedSrcSize(cctx, static_cast<unsigned long long>(size));
    QByteArray in(int(BLOCK_BYTES), Qt::Uninitialized);
    QByteArray outBuffer(int(ZSTD_CStreamOutSize()), Qt::Uninitialized);
    qint64 read = 0;
    for (;;) {
        const qint64 n = source.read(in.data(), BLOCK_BYTES);
        if (n < 0) {
            why = "cannot read " + source.fileName() + ": " + source.errorString();
            return false;
        }
        read += n;
        // The hash is taken from the same bytes that are compressed, so the index's SHA-256
        // describes the frame even if the file changes on disk later.
        hash.AddData(in.constData(), int(n));
        // A read of 0 bytes marks the end of the file: that round feeds no input and ends the
        // frame.
        const bool last = n == 0;
        ZSTD_inBuffer input{in.constData(), size_t(n), 0};
        for (;;) {
            ZSTD_outBuffer output{outBuffer.data(), size_t(outBuffer.size()), 0};
            const size_t rc =
                ZSTD_compressStream2(cctx, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(rc)) {
                why = "zstd: " + ZstdError(rc);
                return false;
            }
            if (out.write(outBuffer.constData(), qint64(output.pos)) != qint64(output.pos)) {
                why = "cannot write " + out.fileName() + ": " + out.errorString();
                return false;
            }
            // With e_end, rc 0 means the frame is fully flushed; otherwise the block is done once
            // its input is consumed, and zstd may still hold output for the next round.
            if (last ? rc == 0 : input.pos == input.size) break;
        }
        if (last) break;
    }
    // A file that shrank or grew after lstat took its size is refused.
    if (read != size) {
        why = source.fileName() + " changed while it was read";
        return false;
    }
    return true;
}

// Accepts only whole, non-negative numbers up to 2^53; a string, -1, 1.5 or NaN (which fails every
// comparison) all return false.
bool ReadInteger(const QJsonObject& object, const char* key, qint64& value) {
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    if (!(d >= 0 && d <= MAX_JSON_INTEGER) || std::floor(d) != d) return false;
    value = qint64(d);
    return true;
}

// Exactly 64 lowercase hex digits, decoded to 32 bytes; uppercase hex or any other length is
// refused.
bool ReadSha256(const QJsonObject& object, const char* key, QByteArray& value) {
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isString()) return false;
    const QString text = v.toString();
    if (text.size() != 64) return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    value = QByteArray::fromHex(text.toLatin1());
    return true;
}

// Writes all of `bytes` to the unbuffered `out`; false with the system's own reason (a full
// disk says so) when the system takes less.
bool WriteAll(QFile& out, const char* bytes, qint64 count, const QString& target, QString& why) {
    // Writes to the descriptor directly so the system's errno reaches why; out is opened
    // Unbuffered, so nothing waits in QFile's buffer ahead of these bytes.
    const int fd = out.handle();
    while (count > 0) {
        const ssize_t n = fd >= 0 ? ::write(fd, bytes, size_t(count)) : -1;
        // An interrupted write is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes is reported as a full disk, a missing descriptor as EBADF, and
            // any other failure with errno from the write.
            const int error = n == 0 ? ENOSPC : fd < 0 ? EBADF : errno;
            why = "cannot write " + target + ": " + QString::fromLocal8Bit(std::strerror(error));
            return false;
        }
        bytes += n;
        count -= n;
    }
    return true;
}

// Decodes one frame of the delta file into `target`, hashing and counting what it writes;
// never more than `entry.size` bytes.
bool DecodeFrame(ZSTD_DCtx* dctx, QFile& delta, const DeltaPatch::Entry& entry, const QByteArray* prefix,
                 const QString& target, QString& why) {
    // windowLogMax bounds the memory a frame may ask for: zstd refuses a frame whose window
    // exceeds 2^WINDOW_LOG_MAX instead of allocating it.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, DeltaPatch::WINDOW_LOG_MAX);
    if (prefix) {
        // These must be the same old bytes Write used as prefix; RebuildInto has already checked
        // their SHA-256 against oldSha256.
        const size_t rc = ZSTD_DCtx_refPrefix(dctx, prefix->constData(), size_t(prefix->size()));
        if (ZSTD_isError(rc)) {
            why = "zstd: " + ZstdError(rc);
            return false;
        }
    }
    if (!delta.seek(entry.offset)) {
        why = "cannot seek in the delta patch: " + delta.errorString();
        return false;
    }
    // Unbuffered: the blocks go straight to the system, without a copy through Qt's buffer.
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        why = "cannot write " + target + ": " + out.errorString();
        return false;
    }
    Sha256 hash;
    // Read buffer of at most 1 MiB but no larger than the frame, and at least 1 byte: a 200-byte
    // frame gets a 200-byte buffer.
    QByteArray in(int(qMin<qint64>(BLOCK_BYTES, qMax<qint64>(entry.length, 1))), Qt::Uninitialized);
    // Output buffer of at most 1 MiB, or the result size when that is smaller, plus zstd's
    // recommended output size.
    QByteArray outBuffer(
        int(qMin<qint64>(BLOCK_BYTES, qMax<qint64>(entry.size, 1)) + qint64(ZSTD_DStreamOutSize())),
        Qt::Uninitialized);
    qint64 left = entry.length;
    qint64 written = 0;
    // Counts, hashes and writes what one decoding step gave.
    const auto take = [&](const ZSTD_outBuffer& output) {
        written += qint64(output.pos);
        // Checked before the bytes are written, so nothing beyond entry.size ever reaches the
        // target file.
        if (written > entry.size) {
            why = entry.path + " comes out longer than the index says";
            return false;
        }
        hash.AddData(outBuffer.constData(), qint64(output.pos));
        return WriteAll(out, outBuffer.constData(), qint64(output.pos), target, why);
    };
    // Starts non-zero because zstd returns 0 only once a frame is complete.
    size_t rc = 1;
    while (left > 0) {
        const qint64 n = delta.read(in.data(), qMin<qint64>(left, in.size()));
        if (n <= 0) {
            why = "the delta patch ends inside the frame of " + entry.path;
            return false;
        }
        left -= n;
        ZSTD_inBuffer input{in.constData(), size_t(n), 0};
        while (input.pos < input.size) {
            // The frame has already ended yet input remains, so the index's length covers more
            // than this one frame.
            if (rc == 0) {
                why = "the frame of " + entry.path + " is followed by other data";
                return false;
            }
            ZSTD_outBuffer output{outBuffer.data(), size_t(outBuffer.size()), 0};
            rc = ZSTD_decompressStream(dctx, &output, &input);
            if (ZSTD_isError(rc)) {
                why = "the frame of " + entry.path + " is damaged: " + ZstdError(rc);
                return false;
            }
            if (!take(output)) return false;
        }
    }
    // The decoder may still hold output after the last input byte.
    while (rc != 0) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{outBuffer.data(), size_t(outBuffer.size()), 0};
        rc = ZSTD_decompressStream(dctx, &output, &input);
        // No output and no end of frame means the input stopped inside the frame.
        if (ZSTD_isError(rc) || output.pos == 0) {
            why = "the frame of " + entry.path + " is cut short";
            return false;
        }
        if (!take(output)) return false;
    }
    if (!out.flush()) {
        why = "cannot write " + target + ": " + out.errorString();
        return false;
    }
    out.close();
    // Length and hash are checked after closing; on failure the partial target stays until Rebuild
    // deletes outDir.
    if (written != entry.size) {
        why = entry.path + " comes out shorter than the index says";
        return false;
    }
    // Also fails when the hash could not be computed, since an empty result matches no 32-byte
    // digest.
    if (hash.Result() != entry.sha256) {
        why = entry.path + " comes out with another SHA-256 than the index says";
        return false;
    }
    return true;
}

// Decodes an approximate-match frame into `target`, counted and hashed like a zstd frame.
bool DecodeApprox(QFile& delta, const DeltaPatch::Entry& entry, const QByteArray& old, const QString& target,
                  QString& why) {
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        why = "cannot write " + target + ": " + out.errorString();
        return false;
    }
    Sha256 hash;
    // Kept apart from why so that a write failure such as a full disk is reported as itself rather
    // than as an undecodable frame.
    QString writeWhy;
    const auto write = [&](const char* bytes, qint64 count) {
        hash.AddData(bytes, count);
        return WriteAll(out, bytes, count, target, writeWhy);
    };
    // ApproxDelta::Decode reads the frame at entry.offset with the old bytes and the expected
    // result size, and passes every produced piece through write.
    if (!ApproxDelta::Decode(delta, entry.offset, entry.length, old, entry.size, write, why)) {
        why = writeWhy.isEmpty() ? "the frame of " + entry.path + " does not decode: " + why : writeWhy;
        return false;
    }
    if (!out.flush()) {
        why = "cannot write " + target + ": " + out.errorString();
        return false;
    }
    out.close();
    if (hash.Result() != entry.sha256) {
        why = entry.path + " comes out with another SHA-256 than the index says";
        return false;
    }
    return true;
}

// Only two modes come out: owner read and write, group and others read, plus execute for all three
// when any execute bit is set; so 0755 and 0700 both give rwxr-xr-x, and 0644 gives rw-r--r--.
QFileDevice::Permissions PermissionsOf(int mode) {
    QFileDevice::Permissions p = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                 QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (mode & 0111)
        p |= QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    return p;
}

}  // namespace

// Works on UTF-8 bytes, so both limits count bytes: a segment of 100 three-byte characters is 300
// bytes and is refused.
QString DeltaPatch::PathProblem(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    if (utf8.isEmpty()) return QStringLiteral("is empty");
    if (utf8.size() > MAX_PATH_BYTES) return QStringLiteral("is longer than %1 bytes").arg(MAX_PATH_BYTES);
    // Splitting "/a" gives an empty first segment, "a/" an empty last one and "a//b" an empty
    // middle one, so absolute paths and doubled slashes are refused here.
    for (const QByteArray& segment : utf8.split('/')) {
        if (segment.isEmpty()) return QStringLiteral("has an empty segment (or is absolute)");
        // One test catches ".", ".." and hidden names alike, so no path can climb out of its
        // folder.
        if (segment.startsWith('.')) return QStringLiteral("has a hidden, \".\" or \"..\" segment");
        if (segment.size() > MAX_SEGMENT_BYTES)
            return QStringLiteral("has a segment longer than %1 bytes").arg(MAX_SEGMENT_BYTES);
        for (const char c : segment) {
            // Bytes of 0x80 and above pass, so non-ASCII UTF-8 names are allowed.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\')
                return QStringLiteral("holds a control character or \"\\\"");
        }
    }
    return QString();
}

bool DeltaPatch::Write(const QString& path, const QString& baseVersion, const QString& version,
                       const QVector<Source>& sources, WriteStats& stats, QString& why,
                       const std::function<void(const QString&)>& progress) {
    // The stats start from zero whatever the outcome.
    stats = WriteStats{};
    // Every path is checked and duplicates are refused before the output file is created.
    QSet<QString> seen;
    for (const Source& s : sources) {
        const QString problem = PathProblem(s.path);
        if (!problem.isEmpty()) {
            why = "\"" + s.path + "\" cannot be an entry of a delta patch: it " + problem;
            return false;
        }
        if (seen.contains(s.path)) {
            why = "\"" + s.path + "\" is listed twice";
            return false;
        }
        seen.insert(s.path);
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        why = "cannot create " + path + ": " + out.errorString();
        return false;
    }
    const CCtx cctx(ZSTD_createCCtx());
    if (!cctx) {
        why = QStringLiteral("zstd cannot start");
        return false;
    }
    const auto writeOut = [&](const QByteArray& bytes) {
        if (out.write(bytes) == bytes.size()) return true;
        why = "cannot write " + path + ": " + out.errorString();
        return false;
    };
    // The head magic puts the first frame at offset 8, the lowest offset ParseIndex accepts.
    if (!writeOut(HEAD_MAGIC)) return false;
    const auto tell = [&](const QString& line) {
        if (progress) progress(line);
    };
    // Counts only the files that get a frame, for the "n/total" progress label.
    int fileCount = 0;
    for (const Source& s : sources) fileCount += !s.isDir && s.action != Action::Remove;
    int fileNumber = 0;

    QJsonArray entries;
    for (const Source& s : sources) {
        QJsonObject e;
        e.insert(QStringLiteral("path"), s.path);
        e.insert(QStringLiteral("type"), s.isDir ? QStringLiteral("folder") : QStringLiteral("file"));
        e.insert(QStringLiteral("action"), QLatin1String(ActionName(s.action)));
        // A folder entry carries only path, type and action, and has no frame.
        if (s.isDir) {
            entries.append(e);
            continue;
        }
        // A removed file gets no frame; its old SHA-256 is recorded when the file can be read and
        // is left out when it cannot.
        if (s.action == Action::Remove) {
            const QByteArray oldSha = FileSha256(s.oldFile);
            if (!oldSha.isEmpty()) e.insert(QStringLiteral("oldSha256"), QString::fromLatin1(oldSha.toHex()));
            entries.append(e);
            continue;
        }
        qint64 newSize = 0;
        if (!IsRegularFile(s.newFile, &newSize)) {
            why = s.newFile + " is not a regular file";
            return false;
        }
        qint64 oldSize = 0;
        const bool change = s.action == Action::Change;
        if (change && !IsRegularFile(s.oldFile, &oldSize)) {
            why = s.oldFile + " is not a regular file";
            return false;
        }
        // The frame starts where the output stands now; its length is taken once it has been
        // written.
        const qint64 offset = out.pos();
        QByteArray sha256;
        QByteArray oldSha256;
        Encoding encoding = Encoding::Whole;
        // Files up to MAX_APPROX_FILE_BYTES are held in memory and may be encoded against the old
        // file; larger ones are streamed as one whole zstd frame.
        if (newSize <= MAX_APPROX_FILE_BYTES) {
            QElapsedTimer clock;
            clock.start();
            const QString name = QStringLiteral("%1/%2 %3").arg(++fileNumber).arg(fileCount).arg(s.path);
            QByteArray data;
            if (!ReadWhole(s.newFile, data, why, MAX_APPROX_FILE_BYTES)) return false;
            sha256 = Sha256::Hash(data);
            // The size is taken from the bytes actually read, not from lstat, so size and SHA-256
            // describe the same content.
            newSize = data.size();
            // Delta encodings are tried only for a change whose old file also fits in memory;
            // otherwise the whole frame is used.
            const bool tryDelta = change && oldSize <= MAX_APPROX_FILE_BYTES;
            if (tryDelta) tell(name + QStringLiteral(" (%1 bytes): compressing whole").arg(newSize));
            QByteArray chosen;
            // The whole frame is the baseline that every delta must beat.
            if (!CompressFrame(cctx.get(), data, nullptr, chosen, why)) return false;
            QString sizes = QStringLiteral("whole %1").arg(chosen.size());
            if (tryDelta) {
                QByteArray old;
                if (!ReadWhole(s.oldFile, old, why, MAX_APPROX_FILE_BYTES)) return false;
                oldSha256 = Sha256::Hash(old);
                // Each kept only when it beats the smallest so far, the file on its own first.
                QByteArray approx;
                ApproxDelta::EncodeStats approxStats;
                if (!ApproxDelta::Encode(old, data, approx, approxStats, why, [&](const char* stage) {
                        tell(name + QStringLiteral(": approximate matches, ") + QLatin1String(stage));
                    }))
                    return false;
                sizes += QStringLiteral(", approx %1 = %2 + %3 (%4) + %5")
                             .arg(approx.size())
                             .arg(approxStats.packed[0])
                             .arg(approxStats.packed[1])
                             .arg(QLatin1String(approxStats.packings[1]))
                             .arg(approxStats.packed[2]);
                // Strictly smaller, so on a tie the earlier choice stays: whole wins over approx,
                // and approx over the zstd delta.
                if (approx.size() < chosen.size()) {
                    chosen = std::move(approx);
                    encoding = Encoding::Approx;
                }
                // The zstd delta is tried only when both files are within MAX_DELTA_FILE_BYTES,
                // the same bound ParseIndex and Rebuild hold a Delta result and its base to.
                if (oldSize <= MAX_DELTA_FILE_BYTES && newSize <= MAX_DELTA_FILE_BYTES) {
                    tell(name + QStringLiteral(": zstd against the old file"));
                    QByteArray delta;
                    if (!CompressFrame(cctx.get(), data, &old, delta, why)) return false;
                    sizes += QStringLiteral(", zstd delta %1").arg(delta.size());
                    if (delta.size() < chosen.size()) {
                        chosen = std::move(delta);
                        encoding = Encoding::Delta;
                    }
                }
                // The progress line lists every candidate's size, e.g. "whole 900, approx 400 = …,
                // zstd delta 350", after the encoding that was kept.
                tell(name + QStringLiteral(": %1 bytes kept as %2 (%3) in %4 s")
                                .arg(chosen.size())
                                .arg(QLatin1String(EncodingName(encoding)), sizes)
                                .arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1));
            }
            if (!writeOut(chosen)) return false;
        } else {
            QFile source(s.newFile);
            if (!source.open(QIODevice::ReadOnly)) {
                why = "cannot read " + s.newFile + ": " + source.errorString();
                return false;
            }
            Sha256 hash;
            if (!CompressStream(cctx.get(), source, newSize, out, hash, why)) return false;
            sha256 = hash.Result();
        }
        // A change not read into memory above (streamed, or with an old file too large for a
        // delta) still needs the old file's SHA-256 so that Rebuild can check its base.
        if (change && oldSha256.isEmpty()) {
            oldSha256 = FileSha256(s.oldFile);
            if (oldSha256.isEmpty()) {
                why = "cannot read " + s.oldFile;
                return false;
            }
        }
        // Approx counts both as a delta and as approx; whole frames are counted apart.
        if (encoding == Encoding::Delta || encoding == Encoding::Approx) {
            ++stats.deltas;
            if (encoding == Encoding::Approx) ++stats.approx;
        } else {
            ++stats.whole;
        }
        if (change) e.insert(QStringLiteral("oldSha256"), QString::fromLatin1(oldSha256.toHex()));
        e.insert(QStringLiteral("sha256"), QString::fromLatin1(sha256.toHex()));
        e.insert(QStringLiteral("size"), double(newSize));
        // Only the execute bits of the source mode survive: any of them gives 0755, none gives
        // 0644, as ParseIndex also reduces it.
        e.insert(QStringLiteral("mode"), (s.mode & 0111) ? 0755 : 0644);
        e.insert(QStringLiteral("encoding"), QLatin1String(EncodingName(encoding)));
        // Offsets and lengths are stored as JSON doubles, exact up to 2^53 as ReadInteger
        // requires.
        e.insert(QStringLiteral("offset"), double(offset));
        e.insert(QStringLiteral("length"), double(out.pos() - offset));
        entries.append(e);
    }
    QJsonObject root;
    root.insert(QStringLiteral("format"), FORMAT);
    root.insert(QStringLiteral("baseVersion"), baseVersion);
    root.insert(QStringLiteral("version"), version);
    root.insert(QStringLiteral("entries"), entries);
    // The plain index is held to the same bound that ParseIndex and ReadPackedIndex apply when
    // reading it.
    const QByteArray index = QJsonDocument(root).toJson(QJsonDocument::Compact);
    if (index.size() > MAX_INDEX_BYTES) {
        why = QStringLiteral("the index of the delta patch would exceed %1 bytes").arg(MAX_INDEX_BYTES);
        return false;
    }
    QByteArray packedIndex;
    if (!IndexPacking::Pack(index, packedIndex, why)) return false;
    // The tail's first 8 bytes hold the unpacked size and the next 8 the packed size,
    // little-endian, before the magic: an index of 300 bytes gives 2C 01 followed by six zeros.
    QByteArray sizes(16, '\0');
    quint64 n = quint64(index.size());
    for (int i = 0; i < 8; ++i, n >>= 8) sizes[i] = char(n & 0xff);
    n = quint64(packedIndex.size());
    for (int i = 8; i < 16; ++i, n >>= 8) sizes[i] = char(n & 0xff);
    if (!writeOut(packedIndex) || !writeOut(sizes) || !writeOut(PACKED_TAIL_MAGIC)) return false;
    if (!out.flush()) {
        why = "cannot write " + path + ": " + out.errorString();
        return false;
    }
    // The size of the whole patch, index and tail included.
    stats.bytes = out.size();
    out.close();
    return true;
}

bool DeltaPatch::ParseIndex(const QByteArray& json, qint64 dataEnd, Index& result, QString& why) {
    // Parsed aside: a refused index leaves nothing half-read behind.
    result = Index{};
    Index index;
    // The size bound comes first, before the JSON parser sees anything.
    if (json.size() > MAX_INDEX_BYTES) {
        why = QStringLiteral("the index is too large");
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        why = QStringLiteral("the index is not a JSON object");
        return false;
    }
    const QJsonObject root = document.object();
    qint64 format = 0;
    // Only the single format this code writes is accepted.
    if (!ReadInteger(root, "format", format) || format != FORMAT) {
        why = QStringLiteral("the index is of an unknown format");
        return false;
    }
    index.baseVersion = root.value(QStringLiteral("baseVersion")).toString();
    index.version = root.value(QStringLiteral("version")).toString();
    // Both versions must pass UpdateUtility::IsReleaseVersion; Rebuild later compares them with
    // the bundle's and the wanted version.
    if (!UpdateUtility::IsReleaseVersion(index.baseVersion) ||
        !UpdateUtility::IsReleaseVersion(index.version)) {
        why = QStringLiteral("the index names no release versions");
        return false;
    }
    const QJsonValue entriesValue = root.value(QStringLiteral("entries"));
    // MAX_ENTRIES bounds the list before any entry is looked at.
    if (!entriesValue.isArray() || entriesValue.toArray().size() > MAX_ENTRIES) {
        why = QStringLiteral("the index has no list of entries, or too long a one");
        return false;
    }
    const QJsonArray entries = entriesValue.toArray();
    QSet<QString> seen;
    qint64 total = 0;
    QVector<QPair<qint64, qint64>> frames;  // offset, length
    index.entries.reserve(entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        // A non-object element becomes an empty object, whose missing path PathProblem then
        // refuses as empty.
        const QJsonObject object = entries.at(i).toObject();
        Entry e;
        e.path = object.value(QStringLiteral("path")).toString();
        // The path is cut to 200 characters in messages, so a long bad path cannot flood them.
        const QString where = QStringLiteral("entry %1 (\"%2\") ").arg(i).arg(e.path.left(200));
        const QString problem = PathProblem(e.path);
        if (!problem.isEmpty()) {
            why = where + "has a path that " + problem;
            return false;
        }
        if (seen.contains(e.path)) {
            why = where + "is listed twice";
            return false;
        }
        seen.insert(e.path);
        const QString type = object.value(QStringLiteral("type")).toString();
        const QString action = object.value(QStringLiteral("action")).toString();
        // Type and action are matched exactly; any other value, or a missing field, is refused.
        if (type != QLatin1String("file") && type != QLatin1String("folder")) {
            why = where + "is of an unknown type";
            return false;
        }
        e.isDir = type == QLatin1String("folder");
        if (action == QLatin1String("add")) {
            e.action = Action::Add;
        } else if (action == QLatin1String("change")) {
            e.action = Action::Change;
        } else if (action == QLatin1String("remove")) {
            e.action = Action::Remove;
        } else {
            why = where + "has an unknown action";
            return false;
        }
        if (e.isDir) {
            // A folder entry must be an add, since RebuildInto only ever creates folders.
            if (e.action != Action::Add) {
                why = where + "is a folder that is not added";
                return false;
            }
            index.entries.append(e);
            continue;
        }
        if (e.action == Action::Remove) {
            // Recorded for the release notes of the tree; nothing is taken from it.
            index.entries.append(e);
            continue;
        }
        qint64 mode = 0;
        const QString encoding = object.value(QStringLiteral("encoding")).toString();
        // Every added or changed file needs all five fields; one missing or fractional value fails
        // the whole index.
        if (!ReadSha256(object, "sha256", e.sha256) || !ReadInteger(object, "size", e.size) ||
            !ReadInteger(object, "mode", mode) || !ReadInteger(object, "offset", e.offset) ||
            !ReadInteger(object, "length", e.length)) {
            why = where + "lacks a valid sha256, size, mode, offset or length";
            return false;
        }
        // The mode is reduced to 0755 or 0644 whatever the index holds.
        e.mode = (mode & 0111) ? 0755 : 0644;
        if (e.action == Action::Change && !ReadSha256(object, "oldSha256", e.oldSha256)) {
            why = where + "is a change without the SHA-256 of the file it applies to";
            return false;
        }
        // Delta and approx need an old file, so they are accepted only on a change; whole fits
        // either action.
        if (encoding == QLatin1String("whole")) {
            e.encoding = Encoding::Whole;
        } else if (encoding == QLatin1String("delta") && e.action == Action::Change) {
            e.encoding = Encoding::Delta;
        } else if (encoding == QLatin1String("approx") && e.action == Action::Change) {
            e.encoding = Encoding::Approx;
        } else {
            why = where + "has an unknown encoding";
            return false;
        }
        // The frame must lie between the head magic and the index: with dataEnd 1000, offset 900
        // passes with length 100 but not with 101; writing length > dataEnd - offset keeps the
        // test free of overflow.
        if (e.length <= 0 || e.offset < HEAD_MAGIC.size() || e.offset > dataEnd ||
            e.length > dataEnd - e.offset) {
            why = where + "has a frame outside the delta patch";
            return false;
        }
        // Per-encoding bounds on the result size, the same ones Write used when choosing the
        // encoding.
        if ((e.encoding == Encoding::Delta && e.size > MAX_DELTA_FILE_BYTES) ||
            (e.encoding == Encoding::Approx && e.size > MAX_APPROX_FILE_BYTES)) {
            why = where + "is a delta of a file larger than a delta may be";
            return false;
        }
        if (e.encoding == Encoding::Whole && e.size > MAX_WHOLE_FILE_BYTES) {
            why = where + "is larger than a file carried whole may be";
            return false;
        }
        // A running sum over all results, so a patch cannot claim more output in total than
        // MAX_RESULT_BYTES.
        total += e.size;
        if (total > MAX_RESULT_BYTES) {
            why = QStringLiteral("the results of the delta patch are larger than %1 bytes").arg(MAX_RESULT_BYTES);
            return false;
        }
        frames.append({e.offset, e.length});
        index.entries.append(e);
    }
    // One frame per result: a frame shared or overlapped would write its bytes again.
    std::sort(frames.begin(), frames.end());
    // Sorted by offset, each frame must start at or after the end of the one before: (8, 100) then
    // (100, 50) overlap since 100 < 108, while (8, 100) then (108, 50) pass.
    for (int i = 1; i < frames.size(); ++i) {
        if (frames.at(i).first < frames.at(i - 1).first + frames.at(i - 1).second) {
            why = QStringLiteral("the delta patch has frames that overlap or are shared");
            return false;
        }
    }
    // Only a fully checked index replaces result.
    result = std::move(index);
    return true;
}

namespace {

// Little-endian: bytes[at] is the lowest byte and bytes[at+7] the highest, so 2C 01 followed by
// six zeros reads as 300.
quint64 GetU64(const QByteArray& bytes, int at) {
    quint64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | quint8(bytes.at(at + i));
    return v;
}

// The packed index: both sizes are checked against the bound and the file before a byte
// of it is read or unpacked.
bool ReadPackedIndex(QFile& file, const QString& path, DeltaPatch::Index& index, QString& why) {
    const qint64 MAX_INDEX_BYTES = DeltaPatch::MAX_INDEX_BYTES;
    const qint64 size = file.size();
    QByteArray tail;
    // Needs a file of at least the head magic plus the 24-byte tail; a shorter file or a failed
    // seek leaves tail empty, and the file is refused.
    if (size >= HEAD_MAGIC.size() + PACKED_TAIL_BYTES && file.seek(size - PACKED_TAIL_BYTES))
        tail = file.read(PACKED_TAIL_BYTES);
    if (tail.size() != PACKED_TAIL_BYTES) {
        why = path + " is not a delta patch (or is cut short)";
        return false;
    }
    const quint64 rawSize = GetU64(tail, 0);
    const quint64 packedSize = GetU64(tail, 8);
    const qint64 room = size - PACKED_TAIL_BYTES - HEAD_MAGIC.size();
    // Compared as unsigned before any cast, so a huge size from a damaged tail cannot become
    // negative; the packed index must also fit between head magic and tail.
    if (rawSize > quint64(MAX_INDEX_BYTES) || packedSize > quint64(MAX_INDEX_BYTES) || qint64(packedSize) > room) {
        why = path + " has an index of impossible size";
        return false;
    }
    // The packed index sits right before the tail, so its start is where the frames end: the
    // dataEnd that ParseIndex checks every frame against.
    const qint64 dataEnd = size - PACKED_TAIL_BYTES - qint64(packedSize);
    if (!file.seek(dataEnd)) {
        why = "cannot read " + path + ": " + file.errorString();
        return false;
    }
    const QByteArray packed = file.read(qint64(packedSize));
    if (packed.size() != qint64(packedSize)) {
        why = "cannot read the index of " + path;
        return false;
    }
    QByteArray json;
    // Unpack is given the unpacked size from the tail and the same bound, so the plain index is
    // limited before ParseIndex sees it.
    if (!IndexPacking::Unpack(packed, qint64(rawSize), MAX_INDEX_BYTES, json, why)) {
        why = path + ": " + why;
        return false;
    }
    return DeltaPatch::ParseIndex(json, dataEnd, index, why);
}

}  // namespace

// Reads only the head, the tail and the index, never the frames, and accepts both tail layouts.
bool DeltaPatch::ReadIndex(const QString& path, Index& index, QString& why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = "cannot read " + path + ": " + file.errorString();
        return false;
    }
    const qint64 size = file.size();
    QByteArray head = file.read(HEAD_MAGIC.size());
    // A file shorter than the head plus a 16-byte tail, or with another head, is refused before
    // its tail is read.
    if (size < HEAD_MAGIC.size() + TAIL_BYTES || head != HEAD_MAGIC || !file.seek(size - TAIL_BYTES)) {
        why = path + " is not a delta patch";
        return false;
    }
    const QByteArray tail = file.read(TAIL_BYTES);
    // The last 8 bytes hold the magic in either layout; the packed one goes to ReadPackedIndex,
    // which reads its own 24-byte tail again.
    if (tail.size() == TAIL_BYTES && tail.mid(8) == PACKED_TAIL_MAGIC) return ReadPackedIndex(file, path, index, why);
    if (tail.size() != TAIL_BYTES || tail.mid(8) != TAIL_MAGIC) {
        why = path + " is not a delta patch (or is cut short)";
        return false;
    }
    quint64 indexSize = 0;
    // The plain layout: one little-endian size in the tail's first 8 bytes, with the plain JSON
    // right before the tail.
    for (int i = 7; i >= 0; --i) indexSize = (indexSize << 8) | quint8(tail.at(i));
    const qint64 room = size - TAIL_BYTES - HEAD_MAGIC.size();
    // Again compared as unsigned, and the index must fit between head magic and tail.
    if (indexSize > quint64(MAX_INDEX_BYTES) || qint64(indexSize) > room) {
        why = path + " has an index of impossible size";
        return false;
    }
    const qint64 dataEnd = size - TAIL_BYTES - qint64(indexSize);
    if (!file.seek(dataEnd)) {
        why = "cannot read " + path + ": " + file.errorString();
        return false;
    }
    const QByteArray json = file.read(qint64(indexSize));
    if (json.size() != qint64(indexSize)) {
        why = "cannot read the index of " + path;
        return false;
    }
    return ParseIndex(json, dataEnd, index, why);
}

namespace {
// Decodes every result of `index` into `outDir`; false with `why` at the first failure.
bool RebuildInto(const QString& path, const DeltaPatch::Index& index, const QString& root,
                 const QString& outDir, QString& why);
}  // namespace

// Order of checks: the tree, then the versions, then every base file; only after all of them is
// outDir wiped and filled, so a patch for another bundle fails without touching outDir.
bool DeltaPatch::Rebuild(const QString& path, const QString& bundle, const QString& bundleVersion,
                         const QString& version, const QString& outDir, QString& why, const BundleTree* tree) {
    Index index;
    if (!ReadIndex(path, index, why)) return false;
    // The tree is the signed word on each result: nothing is decoded past its size.
    for (const Entry& e : tree ? index.entries : QVector<Entry>{}) {
        // With no tree the loop runs over an empty vector and checks nothing; with one, every
        // added or changed file must be a file node of exactly the index's size.
        if (e.isDir || e.action == Action::Remove) continue;
        const BundleTree::Node* node = tree->Find(e.path);
        if (!node || node->kind != BundleTree::Kind::File || node->size != e.size) {
            why = e.path + " is not a file of the release's tree with the size the index says";
            return false;
        }
    }
    // The patch must lead from exactly the bundle's version to exactly the wanted one.
    if (index.version != version) {
        why = "the delta patch is for version " + index.version + ", not " + version;
        return false;
    }
    if (index.baseVersion != bundleVersion) {
        why = "the delta patch applies to version " + index.baseVersion + ", the bundle is " + bundleVersion;
        return false;
    }
    // A trailing slash lets entry paths be joined by plain concatenation.
    const QString root = bundle.endsWith(QLatin1Char('/')) ? bundle : bundle + QLatin1Char('/');
    // The base is checked before anything is decoded: a bundle that is not the one the delta
    // was made against takes the full-file patch instead. A delta's old file is hashed as it
    // is read for its frame below, so that it is read once.
    for (const Entry& e : index.entries) {
        if (e.isDir || e.action != Action::Change) continue;
        const QString old = root + e.path;
        qint64 oldSize = 0;
        // lstat again: a missing file or a link at the old path fails the base.
        if (!IsRegularFile(old, &oldSize)) {
            why = old + " is not the file the delta patch applies to (missing or not a regular file)";
            return false;
        }
        if ((e.encoding == Encoding::Delta && oldSize > MAX_DELTA_FILE_BYTES) ||
            (e.encoding == Encoding::Approx && oldSize > MAX_APPROX_FILE_BYTES)) {
            why = old + " is larger than a delta's base may be";
            return false;
        }
        // A change carried whole reads no old file later, so its base is hashed here; delta and
        // approx bases are hashed in RebuildInto when read for their frame.
        if (e.encoding != Encoding::Delta && e.encoding != Encoding::Approx && FileSha256(old) != e.oldSha256) {
            why = old + " differs from the file the delta patch applies to";
            return false;
        }
    }

    // outDir is emptied first so that no file from an earlier run mixes into the result.
    QDir(outDir).removeRecursively();
    if (!QDir().mkpath(outDir)) {
        why = "cannot create " + outDir;
        return false;
    }
    if (RebuildInto(path, index, root, outDir, why)) return true;
    // Nothing half-rebuilt stays behind.
    QDir(outDir).removeRecursively();
    return false;
}

namespace {

bool RebuildInto(const QString& path, const DeltaPatch::Index& index, const QString& root,
                 const QString& outDir, QString& why) {
    using Entry = DeltaPatch::Entry;
    using Action = DeltaPatch::Action;
    using Encoding = DeltaPatch::Encoding;
    QFile delta(path);
    // One unbuffered handle for all frames; each decoder seeks to its frame's offset, so entry
    // order need not follow file order.
    if (!delta.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        why = "cannot read " + path + ": " + delta.errorString();
        return false;
    }
    // One zstd context serves every frame, since DecodeFrame resets it each time.
    const DCtx dctx(ZSTD_createDCtx());
    if (!dctx) {
        why = QStringLiteral("zstd cannot start");
        return false;
    }
    for (const Entry& e : index.entries) {
        // Removals leave no trace in outDir.
        if (e.action == Action::Remove) continue;
        const QString target = outDir + QLatin1Char('/') + e.path;
        if (e.isDir) {
            if (!QDir().mkpath(target)) {
                why = "cannot create " + target;
                return false;
            }
            continue;
        }
        // The parent folder is made even when the index lists no folder entry for it, or lists
        // that entry later.
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            why = "cannot create the folder of " + target;
            return false;
        }
        QByteArray old;
        if (e.encoding == Encoding::Delta || e.encoding == Encoding::Approx) {
            // The old file's size limit follows the encoding, matching the bound ParseIndex set
            // for the result.
            const qint64 limit = e.encoding == Encoding::Delta ? DeltaPatch::MAX_DELTA_FILE_BYTES
                                                               : DeltaPatch::MAX_APPROX_FILE_BYTES;
            if (!ReadWhole(root + e.path, old, why, limit)) return false;
            // The base is checked on the same bytes that then become the prefix, so the file is
            // read once and cannot change between check and use.
            if (Sha256::Hash(old) != e.oldSha256) {
                why = root + e.path + " differs from the file the delta patch applies to";
                return false;
            }
        }
        // Approx frames go to ApproxDelta; whole and delta frames both go through zstd, the delta
        // one with the old bytes as prefix.
        if (e.encoding == Encoding::Approx) {
            if (!DecodeApprox(delta, e, old, target, why)) return false;
        } else if (!DecodeFrame(dctx.get(), delta, e, e.encoding == Encoding::Delta ? &old : nullptr, target,
                                why)) {
            return false;
        }
        // Permissions are set only after the content has been verified, and a failure here also
        // fails the rebuild.
        if (!QFile::setPermissions(target, PermissionsOf(e.mode))) {
            why = "cannot set the mode of " + target;
            return false;
        }
    }
    return true;
}

}  // namespace

}  // namespace Vesk
