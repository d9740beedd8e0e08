#pragma once
// Reads and rewrites the index at the tail of a delta patch file ("BRVDELTA" | frames |
// packed index | its sizes unpacked and packed, 8 bytes little-endian each | "BRVDIDX2", or
// the first layout: index | its size | "BRVDIDX1"), for tests that change or damage it. A
// rewritten index keeps the layout it had.

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <functional>

#include "DeltaPatch.h"
#include "IndexPacking.h"

namespace deltatest {

inline quint64 U64At(const QByteArray& bytes, qint64 at) {
    quint64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | quint8(bytes.at(int(at) + i));
    return v;
}

inline QByteArray U64(quint64 n) {
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i, n >>= 8) bytes[i] = char(n & 0xff);
    return bytes;
}

// The index of a delta patch and where its frames end; false when `file` is not one.
// `packed` says which layout it has.
inline bool SplitIndex(const QByteArray& file, QJsonObject& index, qint64& dataEnd, bool* packed = nullptr) {
    QByteArray json;
    if (file.size() >= 32 && file.endsWith("BRVDIDX2")) {
        const quint64 raw = U64At(file, file.size() - 24);
        const quint64 size = U64At(file, file.size() - 16);
        dataEnd = file.size() - 24 - qint64(size);
        QString why;
        if (dataEnd < 8 ||
            !Vesk::IndexPacking::Unpack(file.mid(int(dataEnd), int(size)), qint64(raw),
                                        Vesk::DeltaPatch::MAX_INDEX_BYTES, json, why))
            return false;
        if (packed) *packed = true;
    } else if (file.size() >= 24 && file.endsWith("BRVDIDX1")) {
        const quint64 size = U64At(file, file.size() - 16);
        dataEnd = file.size() - 16 - qint64(size);
        if (dataEnd < 8) return false;
        json = file.mid(int(dataEnd), int(size));
        if (packed) *packed = false;
    } else {
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    index = doc.object();
    return doc.isObject();
}

// The file with `json` as its index in the given layout.
inline QByteArray JoinIndex(const QByteArray& file, qint64 dataEnd, const QByteArray& json, bool packed) {
    if (!packed) return file.left(int(dataEnd)) + json + U64(quint64(json.size())) + QByteArrayLiteral("BRVDIDX1");
    QByteArray packedJson;
    QString why;
    if (!Vesk::IndexPacking::Pack(json, packedJson, why)) return QByteArray();
    return file.left(int(dataEnd)) + packedJson + U64(quint64(json.size())) + U64(quint64(packedJson.size())) +
           QByteArrayLiteral("BRVDIDX2");
}

// Applies `edit` to the index of the delta patch at `path` and writes the file back.
inline bool RewriteIndex(const QString& path, const std::function<void(QJsonObject& index)>& edit) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray file = f.readAll();
    f.close();
    QJsonObject index;
    qint64 dataEnd = 0;
    bool packed = false;
    if (!SplitIndex(file, index, dataEnd, &packed)) return false;
    edit(index);
    file = JoinIndex(file, dataEnd, QJsonDocument(index).toJson(QJsonDocument::Compact), packed);
    if (file.isEmpty() || !f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(file) == file.size();
}

// The same for the index's entry of `entryPath`; false when it has none.
inline bool RewriteEntry(const QString& path, const QString& entryPath,
                         const std::function<void(QJsonObject& entry)>& edit) {
    bool found = false;
    return RewriteIndex(path,
                        [&](QJsonObject& index) {
                            QJsonArray entries = index.value("entries").toArray();
                            for (int i = 0; i < entries.size(); ++i) {
                                QJsonObject e = entries.at(i).toObject();
                                if (e.value("path").toString() != entryPath) continue;
                                edit(e);
                                entries.replace(i, e);
                                found = true;
                            }
                            index.insert("entries", entries);
                        }) &&
           found;
}

}  // namespace deltatest
