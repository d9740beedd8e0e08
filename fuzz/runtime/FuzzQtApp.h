#pragma once

// Shared start-up of the Qt-side harnesses: one QCoreApplication for the whole run,
// HOME and XDG folders of its own (never the developer's), and Qt's log lines dropped,
// since every rejected input writes one.

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>

namespace FuzzQt {

inline void DropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// The folder holding the run's HOME; removed when the process ends normally.
inline const QString& Home() {
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/brevindal_fuzz_XXXXXX"));
    static const QString path = home.path();
    return path;
}

inline void StartApp(int* argc, char*** argv, const char* name) {
    const QByteArray home = Home().toLocal8Bit();
    setenv("HOME", home.constData(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").constData(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").constData(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").constData(), 1);
    qInstallMessageHandler(DropMessage);
    // Qt keeps references to argc and argv for the life of the application.
    static QCoreApplication* app = new QCoreApplication(*argc, *argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(name));
    (void)app;
}

}  // namespace FuzzQt
