#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

struct filemeta;

namespace Vesk {

// Whether the file service holds a completed upload, asked through the engine's metadata
// query: a completion the engine reported may rest on an answer from something that is not the
// service (a captive portal answering 200), so a file is removed from disk only once the
// service lists it with its size (and its digest, where the service names one).
class CompletionProof {
public:
    // The key the upload was sent under, and the file on disk.
    struct Query {
        QString path;
        std::string business;
        std::string orderId;
        std::string fileKey;
    };

    // Asks the service (blocking, bounded by the engine's request time-outs). False when the
    // query fails, the file cannot be read, or no listed file has its size and digest.
    static bool Ask(const Query& query);

    // Whether one of the listed files is this one: its detail names the size (a number), and
    // a digest if it names one ("md5", hexadecimal, any case) equal to `md5Hex`.
    static bool Lists(const std::vector<filemeta>& items, qint64 size, const QByteArray& md5Hex);
};

}  // namespace Vesk
