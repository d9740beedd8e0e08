#include "CompletionProof.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtDebug>

#include "upload_engine.h"

namespace Vesk {

namespace {

// A detail text is a few hundred bytes; a larger one is not parsed (and proves the listing only).
constexpr int MAX_DETAIL_BYTES = 64 * 1024;

// Whether the detail names a size or a digest that is not this file's.
bool Contradicts(const std::string& text, qint64 size, const QByteArray& md5Hex) {
    if (text.size() > static_cast<size_t>(MAX_DETAIL_BYTES)) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    if (!doc.isObject()) return false;
    const QJsonObject detail = doc.object();
    const QJsonValue listedSize = detail.value(QStringLiteral("size"));
    if (listedSize.isDouble() && listedSize.toDouble() != static_cast<double>(size)) return true;
    if (listedSize.isString()) {
        static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,18}$"));
        const QString value = listedSize.toString().trimmed();
        if (decimal.match(value).hasMatch() && value.toLongLong() != size) return true;
    }
    const QJsonValue listedMd5 = detail.value(QStringLiteral("md5"));
    if (listedMd5.isString()) {
        static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{32}$"));
        const QString value = listedMd5.toString().trimmed();
        if (hex.match(value).hasMatch() && value.toLatin1().toLower() != md5Hex.toLower()) return true;
    }
    return false;
}

}  // namespace

CompletionProof::Answer CompletionProof::Ask(const Query& query) {
    QFile file(query.path);
    // Without the file nothing can be compared; its row goes at the next pass anyway.
    if (!file.open(QIODevice::ReadOnly)) return Answer::NotHeld;
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) return Answer::NotHeld;
    const qint64 size = file.size();
    const QByteArray md5Hex = hash.result().toHex();

    std::vector<filemeta> items;
    const int result = fetch_file({query.business, std::string(), query.orderId, query.fileKey}, items);
    if (result != 0) {
        qWarning() << "The service could not be asked whether it holds" << query.path << "result" << result;
        return Answer::NoAnswer;
    }
    return Lists(items, size, md5Hex) ? Answer::Held : Answer::NotHeld;
}

bool CompletionProof::Lists(const std::vector<filemeta>& items, qint64 size, const QByteArray& md5Hex) {
    for (const filemeta& item : items) {
        if (!Contradicts(item.detail, size, md5Hex)) return true;
    }
    return false;
}

}  // namespace Vesk
