/*
 * Packs and unpacks the index as raw LZMA2 with no container, so the packed bytes carry no
 * settings for the decoder: both sides derive them from the index's raw length through Options.
 * Pack sizes its output at liblzma's bound and trims it to what was written. Unpack checks the
 * claimed length against the caller's bound before it builds a decoder, then accepts only a stream
 * that ends exactly at that length with no bytes left over.
 */
#include "IndexPacking.h"

#include <lzma.h>

#include <memory>

namespace Vesk {

namespace {

const uint32_t PRESET = 9 | LZMA_PRESET_EXTREME;

// The smallest 2^n or 3 * 2^(n-1) of at least 4 KiB that holds the index.
uint32_t DictionaryFor(qint64 raw) {
    qint64 size = 4096;
    while (size < raw) size = (size & (size - 1)) == 0 ? size + size / 2 : (size / 3) * 4;
    return uint32_t(size);
}

bool Options(qint64 raw, lzma_options_lzma& options) {
    // liblzma returns true when it does not support the preset.
    if (lzma_lzma_preset(&options, PRESET)) return false;
    options.dict_size = DictionaryFor(raw);
    return true;
}

struct StreamEnd {
    void operator()(lzma_stream* s) const { lzma_end(s); }
};

}  // namespace

bool IndexPacking::Pack(const QByteArray& json, QByteArray& packed, QString& why) {
    lzma_options_lzma options;
    if (!Options(json.size(), options)) {
        why = QStringLiteral("xz cannot start");
        return false;
    }
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Sized by liblzma's bound for a whole stream of this input, which leaves room for the raw
    // encoding; the resize after the encode trims it to the bytes written.
    packed.resize(int(lzma_stream_buffer_bound(size_t(json.size()))));
    size_t outPos = 0;
    const lzma_ret rc = lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(json.constData()),
                                               size_t(json.size()), reinterpret_cast<uint8_t*>(packed.data()),
                                               &outPos, size_t(packed.size()));
    if (rc != LZMA_OK) {
        why = QStringLiteral("xz failed on the index (%1)").arg(int(rc));
        return false;
    }
    packed.resize(int(outPos));
    return true;
}

bool IndexPacking::Unpack(const QByteArray& packed, qint64 rawSize, qint64 maxRaw, QByteArray& json, QString& why) {
    if (rawSize < 0 || rawSize > maxRaw) {
        why = QStringLiteral("the packed index claims an impossible size");
        return false;
    }
    lzma_options_lzma options;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (!Options(rawSize, options) || lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        why = QStringLiteral("xz cannot start");
        return false;
    }
    // Ends the decoder on every return below.
    const std::unique_ptr<lzma_stream, StreamEnd> owner(&stream);
    // One byte of room more than the index: a stream that fills it says more than its size.
    json.resize(int(rawSize + 1));
    stream.next_in = reinterpret_cast<const uint8_t*>(packed.constData());
    stream.avail_in = size_t(packed.size());
    stream.next_out = reinterpret_cast<uint8_t*>(json.data());
    stream.avail_out = size_t(json.size());
    const lzma_ret rc = lzma_code(&stream, LZMA_FINISH);
    if (rc != LZMA_STREAM_END) {
        why = QStringLiteral("the packed index is damaged or larger than it says (xz %1)").arg(int(rc));
        return false;
    }
    if (qint64(stream.total_out) != rawSize) {
        why = QStringLiteral("the packed index is not the size it says");
        return false;
    }
    if (stream.avail_in != 0) {
        why = QStringLiteral("the packed index is followed by other data");
        return false;
    }
    json.resize(int(rawSize));
    return true;
}

}  // namespace Vesk
