/*
 * Keeps a map from file name to completion-check entry, stored as a compact JSON array of objects.
 * Open records the path that every later Save writes to and loads what is there. With an empty
 * path the ledger stays in memory only. Put and Remove each rewrite the whole file after a change.
 * Reads are bounded by byte and entry limits, and malformed entries are skipped.
 */
#include "ProofLedger.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtDebug>

namespace Vesk {

void ProofLedger::Open(const QString& path) {
    m_strPath = path;
    m_entries.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    // A file over the limit is ignored whole, not read in part.
    if (file.size() > MAX_FILE_BYTES) {
        qWarning() << "Ignoring an oversized completion ledger:" << path;
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(MAX_FILE_BYTES));
    if (!doc.isArray()) return;
    const QJsonArray items = doc.array();
    for (const QJsonValue& value : items) {
        if (m_entries.size() >= MAX_ENTRIES) break;
        const QJsonObject o = value.toObject();
        const QString name = o.value(QStringLiteral("path")).toString();
        Entry e;
        // A missing or non-numeric size becomes -1, which the check below rejects.
        e.size = static_cast<qint64>(o.value(QStringLiteral("size")).toDouble(-1));
        e.mtimeNs = o.value(QStringLiteral("mtime_ns")).toString().toLongLong();
        e.firstMs = static_cast<qint64>(o.value(QStringLiteral("first_ms")).toDouble(0));
        e.unanswered = o.value(QStringLiteral("unanswered")).toInt(0);
        e.orderId = o.value(QStringLiteral("order_id")).toString().toStdString();
        // A missing first_ms reads as 0 and is rejected. A repeated path replaces the earlier
        // entry.
        if (name.isEmpty() || e.size < 0 || e.firstMs <= 0 || e.orderId.size() > 4096) continue;
        m_entries.insert(name, e);
    }
}

const ProofLedger::Entry* ProofLedger::Find(const QString& file) const {
    const auto it = m_entries.constFind(file);
    // The pointer stays valid only until the ledger next changes.
    return it == m_entries.constEnd() ? nullptr : &it.value();
}

void ProofLedger::Put(const QString& file, const Entry& entry) {
    // Once full, a new file is dropped without notice, but an existing file is still updated.
    if (!m_entries.contains(file) && m_entries.size() >= MAX_ENTRIES) return;
    m_entries.insert(file, entry);
    Save();
}

void ProofLedger::Remove(const QString& file) {
    if (m_entries.remove(file) > 0) Save();
}

void ProofLedger::Save() const {
    if (m_strPath.isEmpty()) return;
    QJsonArray items;
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
        QJsonObject o;
        o.insert(QStringLiteral("path"), it.key());
        // Sizes and times in ms are exact as JSON numbers; nanoseconds are not, and go as text.
        o.insert(QStringLiteral("size"), static_cast<double>(it->size));
        o.insert(QStringLiteral("mtime_ns"), QString::number(it->mtimeNs));
        o.insert(QStringLiteral("first_ms"), static_cast<double>(it->firstMs));
        o.insert(QStringLiteral("unanswered"), it->unanswered);
        o.insert(QStringLiteral("order_id"), QString::fromStdString(it->orderId));
        items.append(o);
    }
    // QSaveFile replaces the file only on commit, so a failed write keeps the previous ledger.
    QSaveFile file(m_strPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(items).toJson(QJsonDocument::Compact)) < 0 ||
        !file.commit())
        qWarning() << "Cannot write the completion ledger" << m_strPath;
}

}  // namespace Vesk
