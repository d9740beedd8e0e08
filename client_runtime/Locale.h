#pragma once

#include <QHash>
#include <QString>

namespace Vesk {

// The process-wide string table: IDs ("IDS_...") to user-visible texts, loaded from a
// compiled-in locale file at start-up. Each line is ID, one tab, then the text in
// double quotes; texts are kept exactly as written.
class Locale {
public:
    Locale() = default;

    static Locale* GetInstance();

    // Adds the entries of the file at `path` (resource or file path); keys already
    // present keep their text. An empty path or a missing file changes nothing.
    void Init(const QString& path);
    static void LoadLocaleFile(const QString& path, QHash<QString, QString>& table);
    // Parses one line as read, terminator included; false (and a warning) when invalid.
    static bool CheckLineValidity(const QString& line, QString& key, QString& value);
    // The text for `id`, or an empty string (logged) when there is none.
    QString GetStringFromID(const QString& id) const;

private:
    QHash<QString, QString> m_hashStrings;
};

}  // namespace Vesk
