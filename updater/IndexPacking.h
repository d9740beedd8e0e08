#pragma once

#include <QByteArray>
#include <QString>

namespace Vesk {

// The delta patch's index packed with LZMA2: its JSON repeats every key and much of every
// path, and packs to about a quarter. Raw LZMA2 (no xz container) with a dictionary derived
// from the index's length, so that an unpacking never holds more than the bound its caller
// checked the length against.
class IndexPacking {
public:
    IndexPacking() = delete;

    static bool Pack(const QByteArray& json, QByteArray& packed, QString& why);

    // Exactly `rawSize` bytes out of `packed`: refused before anything is allocated when
    // `rawSize` is negative or above `maxRaw`; refused when the stream is damaged, gives more
    // or fewer bytes, or is followed by other data.
    static bool Unpack(const QByteArray& packed, qint64 rawSize, qint64 maxRaw, QByteArray& json, QString& why);
};

}  // namespace Vesk
