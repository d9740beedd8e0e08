#include "ApproxDelta.h"

#include "Bzip2Stream.h"

#include <divsufsort.h>
#include <lzma.h>
// For the frame header of a stream packed against the old file (checked before decoding).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace Vesk {

namespace {

const QByteArray FRAME_MAGIC = QByteArrayLiteral("BRVAPX1\n");
// A match is never compared beyond this: long equal runs then cost a search per run of this
// size instead of a comparison as long as the run at every step of the binary search.
const qint64 MATCH_CAP = 1 << 16;
// The scan moves on when a match beats the current alignment by more than this many bytes.
const qint64 MATCH_SLACK = 8;
const int ZSTD_LEVEL = 19;
const uint32_t XZ_PRESET = 9 | LZMA_PRESET_EXTREME;
// LZMA2's literal settings: the preset's, and two more tried on the difference stream, whose
// changed bytes are sparse and barely depend on their position (pb0): on sparse changes of a
// program they pack it 0.5 to 2 % smaller.
struct LzmaLiterals {
    uint32_t lc;
    uint32_t pb;
    const char* name;
};
const LzmaLiterals PRESET_LITERALS = {LZMA_LC_DEFAULT, LZMA_PB_DEFAULT, "lzma2"};
const LzmaLiterals DIFFERENCE_LITERALS[] = {{1, 0, "lzma2 lc1 pb0"}, {3, 0, "lzma2 lc3 pb0"}};
const qint64 READ_BYTES = 64 * 1024;
const qint64 CHUNK_BYTES = 64 * 1024;
// Each step takes at most three nine-byte numbers.
const qint64 MAX_STEP_BYTES = 27;
// The window of an extra stream packed against the old file: old plus new of the largest files.
const int ZSTD_OLD_WINDOW_LOG = 28;
const qint64 ZSTD_OLD_MAX_BYTES = 16LL << 20;
// Levels above this index the whole old file in binary trees: on a 4.7 MB library that took
// 2.0 s instead of 0.3 s to pack its 11 KB of inserted bytes 0.4 KB smaller.
const int ZSTD_OLD_LEVEL = 12;

void PutU64(QByteArray& out, quint64 v) {
    for (int i = 0; i < 8; ++i, v >>= 8) out.append(char(v & 0xff));
}

quint64 GetU64(const char* p) {
    quint64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | quint8(p[i]);
    return v;
}

// LEB128 of at most nine bytes (63 bits).
void PutNumber(std::vector<uint8_t>& out, quint64 v) {
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

quint64 ZigZag(qint64 v) {
    return (quint64(v) << 1) ^ quint64(v >> 63);
}

qint64 UnZigZag(quint64 v) {
    return qint64(v >> 1) ^ -qint64(v & 1);
}

qint64 CommonLength(const uint8_t* a, qint64 an, const uint8_t* b, qint64 bn) {
    const qint64 n = qMin(qMin(an, bn), MATCH_CAP);
    qint64 i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// The longest prefix of `target` that occurs in `old`, by binary search over its suffix array.
qint64 LongestMatch(const uint8_t* old, qint64 oldSize, const int32_t* sa, const uint8_t* target, qint64 n,
                    qint64& pos) {
    pos = 0;
    if (oldSize == 0 || n == 0) return 0;
    n = qMin(n, MATCH_CAP);
    qint64 lo = 0;
    qint64 hi = oldSize - 1;
    while (hi - lo > 1) {
        const qint64 mid = lo + (hi - lo) / 2;
        const qint64 s = sa[mid];
        const qint64 m = qMin(oldSize - s, n);
        const int c = std::memcmp(old + s, target, size_t(m));
        if (c < 0 || (c == 0 && m < n)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const qint64 a = CommonLength(old + sa[lo], oldSize - sa[lo], target, n);
    const qint64 b = CommonLength(old + sa[hi], oldSize - sa[hi], target, n);
    if (a >= b) {
        pos = sa[lo];
        return a;
    }
    pos = sa[hi];
    return b;
}

struct Streams {
    std::vector<uint8_t> control;
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
    qint64 steps = 0;
};

// The scan: walks the new file, looks up the longest exact match at each position, and moves
// to a new alignment only when that match is clearly better than keeping the current one.
// Between two alignments the step is extended forward from the last and backward from the
// next as long as at least half the bytes agree; what neither covers is inserted.
void Scan(const uint8_t* old, qint64 oldSize, const int32_t* sa, const uint8_t* data, qint64 size,
          Streams& out) {
    const auto same = [&](qint64 oldAt, qint64 newAt) {
        return oldAt >= 0 && oldAt < oldSize && old[oldAt] == data[newAt];
    };
    qint64 scan = 0;
    qint64 len = 0;
    qint64 pos = 0;
    qint64 lastScan = 0;
    qint64 lastPos = 0;
    qint64 lastOffset = 0;
    struct Step {
        qint64 add = 0;
        qint64 extra = 0;
        qint64 seek = 0;
        bool set = false;
    } pending;
    const auto putStep = [&] {
        if (!pending.set || (pending.add == 0 && pending.extra == 0 && pending.seek == 0)) return;
        PutNumber(out.control, quint64(pending.add));
        PutNumber(out.control, quint64(pending.extra));
        PutNumber(out.control, ZigZag(pending.seek));
        ++out.steps;
        pending = Step{};
    };
    while (scan < size) {
        qint64 oldScore = 0;
        scan += len;
        qint64 counted = scan;
        for (; scan < size; ++scan) {
            len = LongestMatch(old, oldSize, sa, data + scan, size - scan, pos);
            // Bytes of the found match that the current alignment also gets right.
            for (; counted < scan + len; ++counted)
                if (same(counted + lastOffset, counted)) ++oldScore;
            if ((len == oldScore && len != 0) || len > oldScore + MATCH_SLACK) break;
            if (same(scan + lastOffset, scan)) --oldScore;
        }
        if (len == oldScore && scan != size) continue;

        // Forward from the last alignment: the length where matches minus mismatches peaks.
        qint64 lenForward = 0;
        {
            qint64 s = 0;
            qint64 best = 0;
            for (qint64 i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
                if (old[lastPos + i] == data[lastScan + i]) ++s;
                ++i;
                if (s * 2 - i > best * 2 - lenForward) {
                    best = s;
                    lenForward = i;
                }
            }
        }
        // Backward from the new one.
        qint64 lenBack = 0;
        if (scan < size) {
            qint64 s = 0;
            qint64 best = 0;
            for (qint64 i = 1; scan >= lastScan + i && pos >= i; ++i) {
                if (old[pos - i] == data[scan - i]) ++s;
                if (s * 2 - i > best * 2 - lenBack) {
                    best = s;
                    lenBack = i;
                }
            }
        }
        // Where both reach over the same new bytes, split where the two alignments agree best.
        if (lastScan + lenForward > scan - lenBack) {
            const qint64 overlap = (lastScan + lenForward) - (scan - lenBack);
            qint64 s = 0;
            qint64 best = 0;
            qint64 split = 0;
            for (qint64 i = 0; i < overlap; ++i) {
                if (data[lastScan + lenForward - overlap + i] == old[lastPos + lenForward - overlap + i]) ++s;
                if (data[scan - lenBack + i] == old[pos - lenBack + i]) --s;
                if (s > best) {
                    best = s;
                    split = i + 1;
                }
            }
            lenForward += split - overlap;
            lenBack -= split;
        }

        const qint64 extraLength = (scan - lenBack) - (lastScan + lenForward);
        const qint64 seek = (pos - lenBack) - (lastPos + lenForward);
        if (lenForward != 0 || extraLength != 0) {
            for (qint64 i = 0; i < lenForward; ++i)
                out.diff.push_back(uint8_t(data[lastScan + i] - old[lastPos + i]));
            out.extra.insert(out.extra.end(), data + lastScan + lenForward, data + lastScan + lenForward + extraLength);
            putStep();
            pending = {lenForward, extraLength, seek, true};
        } else if (seek != 0) {
            // A move alone joins the step before it: every step but a first move writes bytes,
            // which the decoder relies on to refuse streams of empty steps.
            pending.seek += seek;
            pending.set = true;
        }
        lastScan = scan - lenBack;
        lastPos = pos - lenBack;
        lastOffset = pos - scan;
    }
    putStep();
}

int Log2Floor(qint64 v) {
    int log = 0;
    while ((qint64(2) << log) <= v) ++log;
    return log;
}

// The LZMA2 dictionary of a stream: the smallest size of the form 2^n or 3 * 2^(n-1) that holds
// it, at least 4 KiB and at most the stream's cap. Both sides derive it from the raw length, so
// the stream is raw LZMA2 without the xz container (about 60 bytes less each) and a decoder
// never allocates more than the cap.
uint32_t DictionaryFor(qint64 raw, qint64 cap) {
    qint64 size = 4096;
    while (size < raw && size < cap) size = (size & (size - 1)) == 0 ? size + size / 2 : (size / 3) * 4;
    return uint32_t(qMin(size, cap));
}

bool LzmaOptions(qint64 raw, qint64 cap, lzma_options_lzma& options) {
    if (lzma_lzma_preset(&options, XZ_PRESET)) return false;
    options.dict_size = DictionaryFor(raw, cap);
    return true;
}

bool PackXz(const std::vector<uint8_t>& raw, qint64 windowMax, const LzmaLiterals& literals, QByteArray& packed,
            QString& why) {
    lzma_options_lzma options;
    if (!LzmaOptions(qint64(raw.size()), windowMax, options)) {
        why = QStringLiteral("xz cannot start");
        return false;
    }
    options.lc = literals.lc;
    options.pb = literals.pb;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    packed.resize(int(lzma_stream_buffer_bound(raw.size())));
    size_t outPos = 0;
    const lzma_ret rc = lzma_raw_buffer_encode(filters, nullptr, raw.data(), raw.size(),
                                               reinterpret_cast<uint8_t*>(packed.data()), &outPos,
                                               size_t(packed.size()));
    if (rc != LZMA_OK) {
        why = QStringLiteral("xz failed (%1)").arg(int(rc));
        return false;
    }
    packed.resize(int(outPos));
    return true;
}

bool PackZstd(const std::vector<uint8_t>& raw, qint64 windowMax, QByteArray& packed, QString& why) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) {
        why = QStringLiteral("zstd cannot start");
        return false;
    }
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, ZSTD_LEVEL);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, Log2Floor(windowMax));
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
    packed.resize(int(ZSTD_compressBound(raw.size())));
    const size_t n = ZSTD_compress2(cctx.get(), packed.data(), size_t(packed.size()), raw.data(), raw.size());
    if (ZSTD_isError(n)) {
        why = QStringLiteral("zstd: ") + QString::fromLatin1(ZSTD_getErrorName(n));
        return false;
    }
    packed.resize(int(n));
    return true;
}

// The inserted bytes against the old file: short runs of old code that the scan left out.
bool PackZstdOld(const std::vector<uint8_t>& raw, const QByteArray& old, QByteArray& packed, QString& why) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) {
        why = QStringLiteral("zstd cannot start");
        return false;
    }
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, ZSTD_OLD_LEVEL);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog,
                           qMin(ZSTD_OLD_WINDOW_LOG, qMax(10, Log2Floor(qint64(raw.size()) + old.size()) + 1)));
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
    const size_t rc = ZSTD_CCtx_refPrefix(cctx.get(), old.constData(), size_t(old.size()));
    packed.resize(int(ZSTD_compressBound(raw.size())));
    const size_t n = ZSTD_isError(rc) ? rc
                                      : ZSTD_compress2(cctx.get(), packed.data(), size_t(packed.size()), raw.data(),
                                                       raw.size());
    if (ZSTD_isError(n)) {
        why = QStringLiteral("zstd: ") + QString::fromLatin1(ZSTD_getErrorName(n));
        return false;
    }
    packed.resize(int(n));
    return true;
}

// The smallest of the packings (against the old file only when `old` is given; the other
// LZMA2 settings and bzip2 for the difference stream).
bool Pack(const std::vector<uint8_t>& raw, qint64 windowMax, const QByteArray* old, bool difference,
          QByteArray& packed, ApproxDelta::Codec& codec, const char*& name, QString& why) {
    if (!PackXz(raw, windowMax, PRESET_LITERALS, packed, why)) return false;
    codec = ApproxDelta::Xz;
    name = PRESET_LITERALS.name;
    QByteArray candidate;
    const auto keep = [&](ApproxDelta::Codec candidateCodec, const char* candidateName) {
        if (candidate.size() < packed.size()) {
            packed = std::move(candidate);
            codec = candidateCodec;
            name = candidateName;
        }
        candidate = QByteArray();
    };
    if (!PackZstd(raw, windowMax, candidate, why)) return false;
    keep(ApproxDelta::Zstd, "zstd");
    if (old) {
        if (!PackZstdOld(raw, *old, candidate, why)) return false;
        keep(ApproxDelta::ZstdOld, "zstd against the old file");
    }
    if (difference) {
        for (const LzmaLiterals& literals : DIFFERENCE_LITERALS) {
            if (!PackXz(raw, windowMax, literals, candidate, why)) return false;
            keep(ApproxDelta::Xz, literals.name);
        }
        if (!Bzip2Stream::Pack(reinterpret_cast<const char*>(raw.data()), qint64(raw.size()), candidate, why))
            return false;
        keep(ApproxDelta::Bzip2, "bzip2");
    }
    return true;
}

const qint64 WINDOW_MAX[3] = {ApproxDelta::CONTROL_WINDOW_MAX, ApproxDelta::DIFF_WINDOW_MAX,
                              ApproxDelta::EXTRA_WINDOW_MAX};
const char* const STREAM_NAME[3] = {"control", "difference", "extra"};

// One packed stream of the frame, decoded on demand. Reads only its own part of the file
// and never decodes more than its raw length.
class StreamReader {
public:
    StreamReader() = default;
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() {
        if (m_codec == ApproxDelta::Xz) lzma_end(&m_xz);
        ZSTD_freeDCtx(m_zstd);
    }

    bool Open(QFile* file, int which, int codec, qint64 offset, qint64 packed, qint64 raw, const QByteArray& old,
              QString& why) {
        m_file = file;
        m_name = STREAM_NAME[which];
        m_next = offset;
        m_fileLeft = packed;
        m_rawLeft = raw;
        m_in.resize(int(qMin(READ_BYTES, qMax<qint64>(packed, 1))));
        const qint64 window = WINDOW_MAX[which];
        if (codec == ApproxDelta::Xz) {
            m_codec = ApproxDelta::Xz;
            lzma_options_lzma options;
            lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
            if (!LzmaOptions(raw, window, options) || lzma_raw_decoder(&m_xz, filters) != LZMA_OK) {
                why = QStringLiteral("xz cannot start");
                return false;
            }
            return true;
        }
        if (codec == ApproxDelta::Zstd) {
            m_codec = ApproxDelta::Zstd;
            m_zstd = ZSTD_createDCtx();
            if (!m_zstd) {
                why = QStringLiteral("zstd cannot start");
                return false;
            }
            ZSTD_DCtx_setParameter(m_zstd, ZSTD_d_windowLogMax, Log2Floor(window));
            return true;
        }
        if (codec == ApproxDelta::Bzip2 && which == 1) {
            m_codec = ApproxDelta::Bzip2;
            return m_bzip2.Start(why);
        }
        if (codec == ApproxDelta::ZstdOld && which == 2) {
            m_codec = ApproxDelta::Zstd;
            m_zstd = ZSTD_createDCtx();
            if (!m_zstd) {
                why = QStringLiteral("zstd cannot start");
                return false;
            }
            // Its window reaches over the old file, which is held already; the decoder's own
            // buffer is at most the frame's size, which must be given and be the stream's.
            char head[ZSTD_FRAMEHEADERSIZE_MAX] = {};
            const qint64 n = qMin<qint64>(packed, sizeof head);
            ZSTD_frameHeader header{};
            if (!m_file->seek(offset) || m_file->read(head, n) != n ||
                ZSTD_getFrameHeader(&header, head, size_t(n)) != 0 ||
                header.frameContentSize != quint64(raw)) {
                why = QString::fromLatin1(m_name) + " stream does not say its size as it must";
                return false;
            }
            ZSTD_DCtx_setParameter(m_zstd, ZSTD_d_windowLogMax, ZSTD_OLD_WINDOW_LOG);
            const size_t rc = ZSTD_DCtx_refPrefix(m_zstd, old.constData(), size_t(old.size()));
            if (ZSTD_isError(rc)) {
                why = QStringLiteral("zstd: ") + QString::fromLatin1(ZSTD_getErrorName(rc));
                return false;
            }
            return true;
        }
        why = QString::fromLatin1(m_name) + " stream of an unknown codec";
        return false;
    }

    // Exactly `count` bytes of the stream, or false.
    bool Read(char* out, qint64 count, QString& why) {
        if (count > m_rawLeft) {
            why = QString::fromLatin1(m_name) + " stream is shorter than its steps need";
            return false;
        }
        while (count > 0) {
            if (m_ended) {
                why = QString::fromLatin1(m_name) + " stream ends before its length";
                return false;
            }
            if (m_inPos == m_inSize && m_fileLeft > 0 && !Fill(why)) return false;
            qint64 produced = 0;
            if (!Step(out, count, produced, why)) return false;
            out += produced;
            count -= produced;
            m_rawLeft -= produced;
        }
        return true;
    }

    // The stream must end exactly at its raw length and at the end of its part.
    bool Finish(QString& why) {
        char spare = 0;
        while (!m_ended) {
            if (m_inPos == m_inSize && m_fileLeft > 0 && !Fill(why)) return false;
            qint64 produced = 0;
            if (!Step(&spare, 1, produced, why)) return false;
            if (produced != 0) {
                why = QString::fromLatin1(m_name) + " stream is longer than it says";
                return false;
            }
        }
        if (m_inPos != m_inSize || m_fileLeft != 0) {
            why = QString::fromLatin1(m_name) + " stream is followed by other data";
            return false;
        }
        return true;
    }

private:
    bool Fill(QString& why) {
        const qint64 n = qMin<qint64>(m_fileLeft, m_in.size());
        if (!m_file->seek(m_next) || m_file->read(m_in.data(), n) != n) {
            why = QStringLiteral("cannot read the delta patch: ") + m_file->errorString();
            return false;
        }
        m_next += n;
        m_fileLeft -= n;
        m_inPos = 0;
        m_inSize = size_t(n);
        return true;
    }

    // One call of the decoder; a call that can neither take input nor give output means the
    // stream is cut short.
    bool Step(char* out, qint64 count, qint64& produced, QString& why) {
        const size_t inBefore = m_inPos;
        if (m_codec == ApproxDelta::Xz) {
            m_xz.next_in = reinterpret_cast<const uint8_t*>(m_in.constData()) + m_inPos;
            m_xz.avail_in = m_inSize - m_inPos;
            m_xz.next_out = reinterpret_cast<uint8_t*>(out);
            m_xz.avail_out = size_t(count);
            const lzma_ret rc = lzma_code(&m_xz, m_fileLeft == 0 ? LZMA_FINISH : LZMA_RUN);
            m_inPos = m_inSize - m_xz.avail_in;
            produced = count - qint64(m_xz.avail_out);
            if (rc == LZMA_STREAM_END) {
                m_ended = true;
            } else if (rc != LZMA_OK) {
                why = QString::fromLatin1(m_name) + QStringLiteral(" stream is damaged (xz %1)").arg(int(rc));
                return false;
            }
        } else if (m_codec == ApproxDelta::Bzip2) {
            size_t taken = 0;
            size_t given = 0;
            QString damage;
            if (!m_bzip2.Step(m_in.constData() + m_inPos, m_inSize - m_inPos, taken, out, size_t(count), given,
                              m_ended, damage)) {
                why = QString::fromLatin1(m_name) + " stream is damaged (" + damage + ")";
                return false;
            }
            m_inPos += taken;
            produced = qint64(given);
        } else {
            ZSTD_inBuffer input{m_in.constData() + m_inPos, m_inSize - m_inPos, 0};
            ZSTD_outBuffer output{out, size_t(count), 0};
            const size_t rc = ZSTD_decompressStream(m_zstd, &output, &input);
            m_inPos += input.pos;
            produced = qint64(output.pos);
            if (ZSTD_isError(rc)) {
                why = QString::fromLatin1(m_name) + " stream is damaged: " + QString::fromLatin1(ZSTD_getErrorName(rc));
                return false;
            }
            if (rc == 0) m_ended = true;
        }
        if (!m_ended && produced == 0 && m_inPos == inBefore && m_fileLeft == 0) {
            why = QString::fromLatin1(m_name) + " stream is cut short";
            return false;
        }
        return true;
    }

    QFile* m_file = nullptr;
    const char* m_name = "";
    int m_codec = 0;
    lzma_stream m_xz = LZMA_STREAM_INIT;
    ZSTD_DCtx* m_zstd = nullptr;
    Bzip2Stream m_bzip2;
    QByteArray m_in;
    size_t m_inPos = 0;
    size_t m_inSize = 0;
    qint64 m_next = 0;
    qint64 m_fileLeft = 0;
    qint64 m_rawLeft = 0;
    bool m_ended = false;
};

// The control stream read a few KiB at a time, a number at a time.
class NumberReader {
public:
    explicit NumberReader(StreamReader& stream, qint64 raw) : m_stream(stream), m_left(raw), m_buffer(4096, 0) {}

    bool Next(quint64& value, QString& why) {
        value = 0;
        for (int i = 0; i < 9; ++i) {
            if (m_pos == m_size) {
                const qint64 n = qMin<qint64>(m_left, m_buffer.size());
                if (n == 0) {
                    why = QStringLiteral("control stream ends inside a step");
                    return false;
                }
                if (!m_stream.Read(m_buffer.data(), n, why)) return false;
                m_left -= n;
                m_pos = 0;
                m_size = int(n);
            }
            const quint8 b = quint8(m_buffer.at(m_pos++));
            value |= quint64(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        why = QStringLiteral("control stream holds a number above 63 bits");
        return false;
    }

    // Every number of the stream was taken.
    bool AtEnd() const { return m_pos == m_size && m_left == 0; }

private:
    StreamReader& m_stream;
    qint64 m_left;
    QByteArray m_buffer;
    int m_pos = 0;
    int m_size = 0;
};

}  // namespace

bool ApproxDelta::Encode(const QByteArray& old, const QByteArray& data, QByteArray& frame, EncodeStats& stats,
                         QString& why, const std::function<void(const char*)>& stage) {
    stats = EncodeStats{};
    if (old.size() > MAX_FILE_BYTES || data.size() > MAX_FILE_BYTES) {
        why = QStringLiteral("a file is larger than the approximate encoding takes");
        return false;
    }
    const auto* oldBytes = reinterpret_cast<const uint8_t*>(old.constData());
    const auto* newBytes = reinterpret_cast<const uint8_t*>(data.constData());
    Streams streams;
    {
        if (stage) stage("sort");
        std::vector<int32_t> sa(size_t(qMax(old.size(), 1)));
        if (old.size() > 0 && divsufsort(oldBytes, sa.data(), int32_t(old.size())) != 0) {
            why = QStringLiteral("the suffix sort failed");
            return false;
        }
        if (stage) stage("scan");
        streams.diff.reserve(size_t(data.size()));
        Scan(oldBytes, old.size(), sa.data(), newBytes, data.size(), streams);
    }
    if (stage) stage("compress");
    const std::vector<uint8_t>* raw[3] = {&streams.control, &streams.diff, &streams.extra};
    QByteArray packed[3];
    for (int i = 0; i < 3; ++i) {
        Codec codec = Xz;
        // Packing the inserted bytes against the old file saves a few per cent of them; above
        // this the old file's indexing costs more time than that is worth.
        const bool againstOld = i == 2 && old.size() <= ZSTD_OLD_MAX_BYTES && !raw[i]->empty();
        if (!Pack(*raw[i], WINDOW_MAX[i], againstOld ? &old : nullptr, i == 1, packed[i], codec, stats.packings[i],
                  why))
            return false;
        stats.codecs[i] = codec;
        stats.packed[i] = packed[i].size();
    }
    stats.steps = streams.steps;
    stats.extraBytes = qint64(streams.extra.size());
    frame.clear();
    frame.reserve(HEADER_BYTES + packed[0].size() + packed[1].size() + packed[2].size());
    frame.append(FRAME_MAGIC);
    PutU64(frame, quint64(data.size()));
    PutU64(frame, quint64(old.size()));
    for (int i = 0; i < 3; ++i) {
        frame.append(char(stats.codecs[i]));
        PutU64(frame, quint64(raw[i]->size()));
        PutU64(frame, quint64(packed[i].size()));
    }
    for (const QByteArray& p : packed) frame.append(p);
    return true;
}

bool ApproxDelta::Decode(QFile& delta, qint64 offset, qint64 length, const QByteArray& old, qint64 size,
                         const std::function<bool(const char*, qint64)>& write, QString& why) {
    if (length < HEADER_BYTES || size > MAX_FILE_BYTES) {
        why = QStringLiteral("the frame is too short or its file too large");
        return false;
    }
    QByteArray header(HEADER_BYTES, Qt::Uninitialized);
    if (!delta.seek(offset) || delta.read(header.data(), HEADER_BYTES) != HEADER_BYTES) {
        why = QStringLiteral("cannot read the delta patch: ") + delta.errorString();
        return false;
    }
    if (!header.startsWith(FRAME_MAGIC)) {
        why = QStringLiteral("the frame is not of the approximate encoding");
        return false;
    }
    const char* p = header.constData() + FRAME_MAGIC.size();
    if (GetU64(p) != quint64(size) || GetU64(p + 8) != quint64(old.size())) {
        why = QStringLiteral("the frame was made for files of other sizes");
        return false;
    }
    p += 16;
    int codecs[3];
    quint64 raw[3];
    quint64 packed[3];
    quint64 packedTotal = 0;
    for (int i = 0; i < 3; ++i, p += 17) {
        codecs[i] = quint8(p[0]);
        raw[i] = GetU64(p + 1);
        packed[i] = GetU64(p + 9);
        if (packed[i] == 0 || packed[i] > quint64(length)) {
            why = QString::fromLatin1(STREAM_NAME[i]) + " stream lies outside the frame";
            return false;
        }
        packedTotal += packed[i];
    }
    if (packedTotal != quint64(length - HEADER_BYTES)) {
        why = QStringLiteral("the streams do not fill the frame");
        return false;
    }
    // The difference and the extra bytes make the new file (the first bound keeps their sum
    // from wrapping round); each step takes at least one byte of the control stream's
    // nine-byte numbers.
    if (raw[1] > quint64(size) || raw[2] != quint64(size) - raw[1] ||
        raw[0] > quint64(MAX_STEP_BYTES) * (quint64(size) + 1)) {
        why = QStringLiteral("the stream lengths do not fit the file");
        return false;
    }
    StreamReader streams[3];
    qint64 at = offset + HEADER_BYTES;
    for (int i = 0; i < 3; ++i) {
        if (!streams[i].Open(&delta, i, codecs[i], at, qint64(packed[i]), qint64(raw[i]), old, why)) return false;
        at += qint64(packed[i]);
    }
    NumberReader control(streams[0], qint64(raw[0]));
    const auto* oldBytes = reinterpret_cast<const uint8_t*>(old.constData());
    const qint64 oldSize = old.size();
    QByteArray chunk(int(CHUNK_BYTES), Qt::Uninitialized);
    qint64 oldPos = 0;
    qint64 newPos = 0;
    while (newPos < size) {
        quint64 add = 0;
        quint64 extra = 0;
        quint64 move = 0;
        if (!control.Next(add, why) || !control.Next(extra, why) || !control.Next(move, why)) return false;
        // The encoder writes no step without bytes but a first move: a stream of empty steps
        // would only burn time.
        if (add == 0 && extra == 0 && (newPos != 0 || oldPos != 0 || move == 0)) {
            why = QStringLiteral("a step writes nothing");
            return false;
        }
        if (add > quint64(size - newPos) || add > quint64(oldSize - oldPos)) {
            why = QStringLiteral("a step reaches past the end of a file");
            return false;
        }
        for (qint64 left = qint64(add); left > 0;) {
            const qint64 n = qMin(left, CHUNK_BYTES);
            if (!streams[1].Read(chunk.data(), n, why)) return false;
            auto* bytes = reinterpret_cast<uint8_t*>(chunk.data());
            for (qint64 i = 0; i < n; ++i) bytes[i] = uint8_t(bytes[i] + oldBytes[oldPos + i]);
            if (!write(chunk.constData(), n)) {
                why = QStringLiteral("cannot write the result");
                return false;
            }
            oldPos += n;
            newPos += n;
            left -= n;
        }
        if (extra > quint64(size - newPos)) {
            why = QStringLiteral("a step inserts past the end of the file");
            return false;
        }
        for (qint64 left = qint64(extra); left > 0;) {
            const qint64 n = qMin(left, CHUNK_BYTES);
            if (!streams[2].Read(chunk.data(), n, why)) return false;
            if (!write(chunk.constData(), n)) {
                why = QStringLiteral("cannot write the result");
                return false;
            }
            newPos += n;
            left -= n;
        }
        const qint64 seek = UnZigZag(move);
        if (seek < -oldPos || seek > oldSize - oldPos) {
            why = QStringLiteral("a step moves outside the old file");
            return false;
        }
        oldPos += seek;
    }
    if (!control.AtEnd()) {
        why = QStringLiteral("control stream holds steps past the end of the file");
        return false;
    }
    for (StreamReader& s : streams)
        if (!s.Finish(why)) return false;
    return true;
}

}  // namespace Vesk
