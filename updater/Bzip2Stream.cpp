#include "Bzip2Stream.h"

#include <bzlib.h>

#include <climits>

namespace Vesk {

namespace {

const int BLOCK_SIZE_100K = 9;
// The library's default: how hard it sorts repetitive blocks before a slower fallback.
const int WORK_FACTOR = 0;

}  // namespace

// The library's state, apart so that the header needs no libbz2 header.
struct Bzip2Stream::Handle {
    bz_stream stream{};
};

bool Bzip2Stream::Pack(const char* raw, qint64 size, QByteArray& packed, QString& why) {
    // The library's bound of its output: 1 % more plus 600 bytes.
    const qint64 bound = size + size / 100 + 600;
    if (size < 0 || bound > qint64(INT_MAX)) {
        why = QStringLiteral("bzip2 takes no stream this large");
        return false;
    }
    packed.resize(int(bound));
    unsigned int length = unsigned(bound);
    // The library refuses a null source, which an empty stream may have.
    char none = 0;
    const int rc = BZ2_bzBuffToBuffCompress(packed.data(), &length, raw ? const_cast<char*>(raw) : &none, unsigned(size),
                                            BLOCK_SIZE_100K, 0, WORK_FACTOR);
    if (rc != BZ_OK) {
        why = QStringLiteral("bzip2 failed (%1)").arg(rc);
        return false;
    }
    packed.resize(int(length));
    return true;
}

Bzip2Stream::~Bzip2Stream() {
    if (m_handle) {
        BZ2_bzDecompressEnd(&m_handle->stream);
        delete m_handle;
    }
}

bool Bzip2Stream::Start(QString& why) {
    if (m_handle) {
        why = QStringLiteral("bzip2 started twice");
        return false;
    }
    m_handle = new Handle;
    // Not the small mode: it lowers the memory to about 2.3 MB and doubles the time.
    const int rc = BZ2_bzDecompressInit(&m_handle->stream, 0, 0);
    if (rc != BZ_OK) {
        delete m_handle;
        m_handle = nullptr;
        why = QStringLiteral("bzip2 cannot start (%1)").arg(rc);
        return false;
    }
    return true;
}

bool Bzip2Stream::Step(const char* in, size_t inSize, size_t& taken, char* out, size_t outSize, size_t& given,
                       bool& ended, QString& why) {
    taken = 0;
    given = 0;
    ended = false;
    if (!m_handle) {
        why = QStringLiteral("bzip2 not started");
        return false;
    }
    bz_stream* const stream = &m_handle->stream;
    // The library counts in unsigned int; a larger piece is taken in part.
    const unsigned inNow = unsigned(qMin<size_t>(inSize, UINT_MAX));
    const unsigned outNow = unsigned(qMin<size_t>(outSize, UINT_MAX));
    stream->next_in = const_cast<char*>(in);
    stream->avail_in = inNow;
    stream->next_out = out;
    stream->avail_out = outNow;
    const int rc = BZ2_bzDecompress(stream);
    taken = inNow - stream->avail_in;
    given = outNow - stream->avail_out;
    if (rc == BZ_STREAM_END) {
        ended = true;
        return true;
    }
    if (rc != BZ_OK) {
        why = QStringLiteral("bzip2 %1").arg(rc);
        return false;
    }
    return true;
}

}  // namespace Vesk
