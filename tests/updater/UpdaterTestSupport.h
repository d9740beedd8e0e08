#pragma once

// Shared by the updater program's tests: resources and locale, a bundle in a
// temporary folder, manifests, bounded waits, the window's texts.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QTest>
#include <functional>

#include "Locale.h"
#include "MyProgress.h"

namespace updatertest {

// Loads the compiled-in resources, the locale table and the style sheet once, as the
// program does, so that the window under test looks and reads like the real one.
void PrepareApplication();

// The updater window's widgets, found by their names in the form (the window keeps its
// form to itself; tests read what it shows and click as a user would).
struct Form {
    QStackedWidget* stackedWidget;
    QWidget* stCheckUpdate;
    QWidget* stUpdating;
    QWidget* stUpdateResult;
    QLabel* lbName;
    QLabel* lbUpdateInfo;
    QLabel* lbUpdatePercent;
    QLabel* lb_update_text;
    QLabel* lbResultIcon;
    QLabel* lbUpdateResult;
    QLabel* lbResultText;
    QPushButton* btnNotUpdate;
    QPushButton* btnUpdate;
    QPushButton* btnReCheckUpdate;
    QPushButton* btnResult;
    QPushButton* btnMin;
    QPushButton* btnClose;
    MyProgress* progressBar;
};
Form FormOf(QWidget& window);

// Looks a text up in the updater's locale table.
QString Text(const char* id);

// Processes events until `done` holds or `timeoutMs` passed; the result of `done`.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000);

// <root>/Brevindal.app with Contents/MacOS and Contents/Resources; `version` goes to
// Contents/Resources/version unless it is null.
struct Bundle {
    QString root;    // the bundle folder, Brevindal.app
    QString appDir;  // Contents/MacOS/, ending in "/"
    QString versionFile;

    static Bundle Create(const QString& parent, const char* version);
    QString Version() const;
    bool WriteFile(const QString& relative, const QByteArray& content) const;
    QByteArray ReadFile(const QString& relative) const;
};

// One manifest entry; empty texts are left out of the JSON.
struct Entry {
    QString version;
    QString diffPatch;
    qint64 diffPatchSize = 0;
    QString diffPatchMd5;
    QString configUrl;
    QString configMd5;
    QString installer;
    QString installerMd5;
    QString updateLog;
    bool forceUpdate = false;
    bool totalUpdate = false;
};

// Writes a manifest whose "patches" holds `entries` in the given (document) order.
bool WriteManifest(const QString& path, const QList<Entry>& entries);

QByteArray FileMd5(const QString& path);

}  // namespace updatertest
