#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

namespace Vesk {

// bzip2 (libbz2) for one stream of a delta frame: packed in one call, unpacked a piece at a
// time into the caller's buffer. Sparse differences (a few changed bytes in long runs of
// zeros) pack smaller with bzip2's block sorting than with LZMA.
class Bzip2Stream {
public:
    // What unpacking holds at most: the library's tables for its largest block (900 kB), about
    // 3.6 MB, allocated once the stream's first four bytes name its block size.
    static constexpr qint64 MAX_MEMORY_BYTES = 4LL << 20;

    // `raw` at the largest block size; false with `why` when the library fails or `raw` is
    // larger than it takes in one call.
    static bool Pack(const char* raw, qint64 size, QByteArray& packed, QString& why);

    Bzip2Stream() = default;
    ~Bzip2Stream();
    Bzip2Stream(const Bzip2Stream&) = delete;
    Bzip2Stream& operator=(const Bzip2Stream&) = delete;

    bool Start(QString& why);

    // One call of the decoder over `in` (taking `taken` bytes of it) into `out` (giving
    // `given`); `ended` once the stream's end marker and checksum were read. False with `why`
    // on damage.
    bool Step(const char* in, size_t inSize, size_t& taken, char* out, size_t outSize, size_t& given, bool& ended,
              QString& why);

private:
    struct Handle;
    Handle* m_handle = nullptr;
};

}  // namespace Vesk
