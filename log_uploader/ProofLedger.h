#pragma once

#include <QHash>
#include <QString>
#include <string>

namespace Vesk {

// Completed uploads whose metadata query got no answer, kept in a small file of the program's
// data folder so that a later run asks the query again instead of uploading the file again.
// Without a file (tests) it lives in memory only.
class ProofLedger {
public:
    // Bounds of the file read back: it is written by this program, but outside input all the same.
    static constexpr qint64 MAX_FILE_BYTES = 1024 * 1024;
    static constexpr int MAX_ENTRIES = 1000;

    struct Entry {
        qint64 size = -1;       // the file as it completed: size and modification time
        qint64 mtimeNs = 0;
        qint64 firstMs = 0;     // first query without an answer, ms since the epoch
        int unanswered = 0;     // queries without an answer so far
        std::string orderId;    // the key the upload was sent under
    };

    // Reads `path` (missing or unreadable: an empty ledger); later changes are written to it.
    void Open(const QString& path);
    const Entry* Find(const QString& file) const;
    void Put(const QString& file, const Entry& entry);
    void Remove(const QString& file);
    bool IsEmpty() const { return m_entries.isEmpty(); }
    QList<QString> Files() const { return m_entries.keys(); }

private:
    void Save() const;

    QString m_strPath;
    QHash<QString, Entry> m_entries;
};

}  // namespace Vesk
