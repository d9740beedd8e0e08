#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

struct filemeta;

namespace Vesk {

// Whether the file service holds a completed upload, asked through the engine's metadata
// query: a completion the engine reported may rest on an answer from something that is not the
// service, so a crash report leaves the disk (and a file whose completion the engine could not
// read, its queue rows) only once the service lists it under the upload's key.
class CompletionProof {
public:
    // The key the upload was sent under, and the file on disk.
    struct Query {
        QString path;
        std::string business;
        std::string orderId;
        std::string fileKey;
    };

    enum class Answer {
        Held,      // listed under the key, with no size or digest that differs
        NotHeld,   // the service answered: nothing listed, or only files of another size or digest
        NoAnswer,  // the query failed: no credential, no connection, a time-out, an answer not of its form
    };

    // Asks the service (blocking, bounded by the engine's request time-outs).
    static Answer Ask(const Query& query);

    // Whether one of the listed files may be this one. A detail is text the service does not
    // define: where it is a JSON object naming a "size" (number or decimal text) or an "md5"
    // (32 hexadecimal digits, any case), those must be this file's; a detail that names neither,
    // or cannot be read at all, does not contradict the listing, which is the proof.
    static bool Lists(const std::vector<filemeta>& items, qint64 size, const QByteArray& md5Hex);
};

}  // namespace Vesk
