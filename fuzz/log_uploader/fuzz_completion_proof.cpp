// CompletionProof::Lists over the details of a metadata answer, as the service sends them.
//
// Input: sections separated by "\n#\n". The first is "<size> <md5 hex>", the file on disk; each
// further one is the detail text of one listed file.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CompletionProof.h"
#include "upload_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string separator = "\n#\n";
    std::vector<std::string> sections;
    for (size_t start = 0;;) {
        const size_t end = input.find(separator, start);
        sections.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + separator.size();
    }
    const std::string& file = sections[0];
    const qint64 fileSize = strtoll(file.c_str(), nullptr, 10);
    const size_t space = file.find(' ');
    const QByteArray md5Hex = space == std::string::npos ? QByteArray() : QByteArray::fromStdString(file.substr(space + 1));
    std::vector<filemeta> items;
    for (size_t i = 1; i < sections.size(); ++i) items.push_back({"http://fs.brevindal.example/f", sections[i]});

    const bool listed = Vesk::CompletionProof::Lists(items, fileSize, md5Hex);
    // Nothing listed proves nothing; a refusal needs every listed detail to be a JSON object that
    // names a size or a digest (what differs is the rule's to judge).
    if (listed && items.empty()) {
        fprintf(stderr, "listed without any listed file\n");
        abort();
    }
    if (!listed) {
        for (const filemeta& item : items) {
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(item.detail));
            const bool names = doc.isObject() && (doc.object().contains(QStringLiteral("size")) ||
                                                  doc.object().contains(QStringLiteral("md5")));
            if (!names) {
                fprintf(stderr, "refused a listing whose detail names no size or digest\n");
                abort();
            }
        }
    }
    return 0;
}
