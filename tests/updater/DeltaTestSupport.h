#pragma once
// Reads and rewrites the index at the tail of a delta patch file ("BRVDELTA" | frames |
// index | its size, 8 bytes little-endian | "BRVDIDX1"), for tests that change or damage it.

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <functional>

namespace deltatest {

// The index of a delta patch and where its frames end; false when `file` is not one.
inline bool SplitIndex(const QByteArray& file, QJsonObject& index, qint64& dataEnd) {
    if (file.size() < 24 || !file.endsWith("BRVDIDX1")) return false;
    quint64 size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | quint8(file.at(file.size() - 16 + i));
    dataEnd = file.size() - 16 - qint64(size);
    if (dataEnd < 8) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.mid(int(dataEnd), int(size)));
    index = doc.object();
    return doc.isObject();
}

// Applies `edit` to the index of the delta patch at `path` and writes the file back.
inline bool RewriteIndex(const QString& path, const std::function<void(QJsonObject& index)>& edit) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    QByteArray file = f.readAll();
    f.close();
    QJsonObject index;
    qint64 dataEnd = 0;
    if (!SplitIndex(file, index, dataEnd)) return false;
    edit(index);
    const QByteArray json = QJsonDocument(index).toJson(QJsonDocument::Compact);
    QByteArray size(8, '\0');
    quint64 n = quint64(json.size());
    for (int i = 0; i < 8; ++i, n >>= 8) size[i] = char(n & 0xff);
    file = file.left(int(dataEnd)) + json + size + QByteArrayLiteral("BRVDIDX1");
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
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
