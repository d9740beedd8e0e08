/*
 * Loads ID-tab-text lines into the process-wide table and looks texts up by ID. Init feeds
 * LoadLocaleFile, which runs each line through CheckLineValidity and keeps the first text seen for
 * any key.
 */
#include "Locale.h"

#include <QDebug>
#include <QFile>
#include <QSet>

namespace Vesk {

Locale* Locale::GetInstance() {
    static Locale localeInst;
    return &localeInst;
}

void Locale::Init(const QString& path) {
    if (path.isEmpty()) return;
    LoadLocaleFile(path, m_hashStrings);
}

void Locale::LoadLocaleFile(const QString& path, QHash<QString, QString>& table) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;

    QSet<QString> seenTexts;
    // readLine gives an empty array only at end of file or on error, since any other line holds at
    // least one byte.
    for (QByteArray bytes = file.readLine(); !bytes.isEmpty(); bytes = file.readLine()) {
        // Decoding stops at the first NUL byte.
        const QString line = QString::fromUtf8(bytes.constData());
        QString key;
        QString text;
        if (!CheckLineValidity(line, key, text)) continue;
        if (table.contains(key)) {
            qWarning().nospace() << "repeated key: " << key;
        } else {
            table.insert(key, text);
        }
        // A repeated text is only reported; each key still maps to it.
        if (seenTexts.contains(text)) {
            qWarning().nospace() << "repeated value: " << text;
        } else {
            seenTexts.insert(text);
        }
    }
    file.close();
}

bool Locale::CheckLineValidity(const QString& line, QString& key, QString& value) {
    QString content = line;
    if (content.endsWith(QLatin1String("\r\n"))) {
        content.chop(2);
    } else if (content.endsWith(QLatin1Char('\n'))) {
        content.chop(1);
    }
    const int tab = content.indexOf(QLatin1Char('\t'));
    const QString rest = tab < 0 ? QString() : content.mid(tab + 1);
    if (tab < 0 || !rest.startsWith(QLatin1Char('"')) || !rest.endsWith(QLatin1Char('"'))) {
        qWarning().nospace() << "invalid line: " << line;
        return false;
    }
    key = content.left(tab);
    // A rest of a lone '"' passes the check above, because it starts and ends with the same quote,
    // and gives an empty text, as "\"\"" does. For ID, a tab, then "Hi" in quotes, the key is ID
    // and the text Hi.
    value = rest.size() < 2 ? QString() : rest.mid(1, rest.size() - 2);
    return true;
}

QString Locale::GetStringFromID(const QString& id) const {
    const auto found = m_hashStrings.constFind(id);
    if (found == m_hashStrings.constEnd()) {
        qCritical().nospace() << "Locale: Get string failed, " << id;
        return QString();
    }
    return found.value();
}

}  // namespace Vesk
