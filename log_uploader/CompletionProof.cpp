#include "CompletionProof.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

#include "upload_engine.h"

namespace Vesk {

namespace {

// A detail text is a few hundred bytes; anything far larger is not read.
constexpr int MAX_DETAIL_BYTES = 64 * 1024;

}  // namespace

bool CompletionProof::Ask(const Query& query) {
    QFile file(query.path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file)) return false;
    const qint64 size = file.size();
    const QByteArray md5Hex = hash.result().toHex();

    std::vector<filemeta> items;
    const int result = fetch_file({query.business, std::string(), query.orderId, query.fileKey}, items);
    if (result != 0) {
        qWarning() << "The service could not be asked whether it holds" << query.path << "result" << result;
        return false;
    }
    return Lists(items, size, md5Hex);
}

bool CompletionProof::Lists(const std::vector<filemeta>& items, qint64 size, const QByteArray& md5Hex) {
    for (const filemeta& item : items) {
        if (item.detail.size() > static_cast<size_t>(MAX_DETAIL_BYTES)) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(item.detail));
        if (!doc.isObject()) continue;
        const QJsonObject detail = doc.object();
        const QJsonValue listedSize = detail.value(QStringLiteral("size"));
        if (!listedSize.isDouble() || listedSize.toDouble() != static_cast<double>(size)) continue;
        const QJsonValue listedMd5 = detail.value(QStringLiteral("md5"));
        if (listedMd5.isUndefined() ||
            (listedMd5.isString() && listedMd5.toString().toLatin1().toLower() == md5Hex.toLower()))
            return true;
    }
    return false;
}

}  // namespace Vesk
