// Locale files: the input is written to a file and loaded as a table; each line is also
// checked on its own. A valid line gives a key without a tab and a text without the
// quotes that enclosed it.

#include <QFile>
#include <QHash>
#include <QString>
#include <cstdlib>

#include "FuzzQtApp.h"
#include "Locale.h"

using Vesk::Locale;

namespace {
QString g_path;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_locale_table");
    g_path = FuzzQt::Home() + QStringLiteral("/locale.txt");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
            abort();
        }
    }
    QHash<QString, QString> table;
    Locale::LoadLocaleFile(g_path, table);
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        if (it.key().contains(QLatin1Char('\t'))) abort();
    }

    Locale locale;
    locale.Init(g_path);
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        if (locale.GetStringFromID(it.key()) != it.value()) abort();
    }

    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    QString key;
    QString value;
    if (Locale::CheckLineValidity(text, key, value)) {
        // The tab and at least one quote follow the key; a lone quote gives an empty text.
        if (key.contains(QLatin1Char('\t')) || text.size() < key.size() + 2) abort();
        if (!value.isEmpty() && value.size() + 3 > text.size() - key.size()) abort();
    }
    return 0;
}
