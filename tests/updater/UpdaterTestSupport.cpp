/*
 * Sets up the test process for updater tests and gives them helpers. The setup installs an exit
 * hook, registers resources, loads the locale, names the application and applies the style sheet.
 * The helpers find the updater window's widgets by object name, pump events until a condition
 * holds, build a bundle folder on disk, write JSON manifests and hash files. PrepareApplication
 * should run before Text or FormOf, because it loads the locale table and style sheet they rely
 * on. Every Bundle path derives from the root that Create sets.
 */
#include "UpdaterTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "UpdateRun.h"

// Resources of the static updater library must be registered by name, outside any namespace.
static void InitUpdaterResources() {
    Q_INIT_RESOURCE(updater);
    Q_INIT_RESOURCE(updater_locale);
}

namespace updatertest {

void PrepareApplication() {
    // Repeated calls return at once, so the hook, resources and style sheet are installed only
    // once per process.
    static bool done = false;
    if (done) return;
    done = true;
    // The updater ends its process at the end of the flow, with status 0: inside a test
    // executable that would end every test after it and hide failures, so it counts as a
    // failure unless the test runs the flow in a child that expects it.
    Vesk::UpdateRun::SetExitHookForTest([] {
        // The exit passes through only when the variable is exactly "1" and the current test has
        // no failure yet; otherwise it is reported and turned into status 1.
        const bool expected = qEnvironmentVariable("BREVINDAL_TEST_EXPECTS_EXIT") == QLatin1String("1");
        if (expected && !::testing::Test::HasFailure()) return;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "the updater ended the test process %s(in %s.%s)\n",
                     expected ? "after a failure " : "unexpectedly ", test ? test->test_suite_name() : "?",
                     test ? test->name() : "?");
        // _Exit skips atexit handlers and does not flush stdio, so buffered output is flushed
        // first or the message could be lost.
        std::fflush(nullptr);
        std::_Exit(1);
    });
    InitUpdaterResources();
    // The locale table must be loaded before the next line's Text lookup reads it.
    Vesk::Locale::GetInstance()->Init(QStringLiteral(":/Updater/Resources/Locales/zh-CN.txt"));
    QCoreApplication::setApplicationName(Text("IDS_APP_NAME_EN"));
    // If the style sheet cannot be opened, the application keeps its default style and nothing is
    // reported.
    QFile skin(QStringLiteral(":/Updater/Resources/skin.css"));
    if (skin.open(QIODevice::ReadOnly | QIODevice::Text))
        qApp->setStyleSheet(QString::fromUtf8(skin.readAll()));
}

Form FormOf(QWidget& window) {
    // The typed null pointer only carries the widget type. A missing widget records a non-fatal
    // failure naming it and leaves that field null, so the remaining fields are still filled.
    auto find = [&window](auto* type, const char* name) {
        auto* w = window.findChild<std::remove_pointer_t<decltype(type)>*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    };
    Form f{};
    f.stackedWidget = find(static_cast<QStackedWidget*>(nullptr), "stackedWidget");
    f.stCheckUpdate = find(static_cast<QWidget*>(nullptr), "stCheckUpdate");
    f.stUpdating = find(static_cast<QWidget*>(nullptr), "stUpdating");
    f.stUpdateResult = find(static_cast<QWidget*>(nullptr), "stUpdateResult");
    f.lbName = find(static_cast<QLabel*>(nullptr), "lbName");
    f.lbUpdateInfo = find(static_cast<QLabel*>(nullptr), "lbUpdateInfo");
    f.lbUpdatePercent = find(static_cast<QLabel*>(nullptr), "lbUpdatePercent");
    f.lb_update_text = find(static_cast<QLabel*>(nullptr), "lb_update_text");
    f.lbResultIcon = find(static_cast<QLabel*>(nullptr), "lbResultIcon");
    f.lbUpdateResult = find(static_cast<QLabel*>(nullptr), "lbUpdateResult");
    f.lbResultText = find(static_cast<QLabel*>(nullptr), "lbResultText");
    f.btnNotUpdate = find(static_cast<QPushButton*>(nullptr), "btnNotUpdate");
    f.btnUpdate = find(static_cast<QPushButton*>(nullptr), "btnUpdate");
    f.btnReCheckUpdate = find(static_cast<QPushButton*>(nullptr), "btnReCheckUpdate");
    f.btnResult = find(static_cast<QPushButton*>(nullptr), "btnResult");
    f.btnMin = find(static_cast<QPushButton*>(nullptr), "btnMin");
    f.btnClose = find(static_cast<QPushButton*>(nullptr), "btnClose");
    f.progressBar = find(static_cast<MyProgress*>(nullptr), "progressBar");
    return f;
}

QString Text(const char* id) {
    return Vesk::Locale::GetInstance()->GetStringFromID(QString::fromLatin1(id));
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // On timeout, done is checked once more, so a condition that became true during the last
        // sleep still counts as met.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents leaves deleteLater requests pending, so they are delivered here and
        // scheduled objects are really destroyed between checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}

// For parent "/tmp/x": root is "/tmp/x/Brevindal.app", appDir is root + "/Contents/MacOS/" with
// its trailing slash, and versionFile is under Contents/Resources. A null version leaves no
// version file.
Bundle Bundle::Create(const QString& parent, const char* version) {
    Bundle b;
    b.root = parent + QStringLiteral("/Brevindal.app");
    b.appDir = b.root + QStringLiteral("/Contents/MacOS/");
    b.versionFile = b.root + QStringLiteral("/Contents/Resources/version");
    QDir().mkpath(b.appDir);
    QDir().mkpath(b.root + QStringLiteral("/Contents/Resources"));
    if (version) b.WriteFile(QStringLiteral("Contents/Resources/version"), QByteArray(version));
    return b;
}

// Gives an empty string when the version file is missing or unreadable, since ReadFile returns an
// empty array then.
QString Bundle::Version() const {
    return QString::fromUtf8(ReadFile(QStringLiteral("Contents/Resources/version")));
}

bool Bundle::WriteFile(const QString& relative, const QByteArray& content) const {
    const QString path = root + QStringLiteral("/") + relative;
    // Parent folders are made first, so relative paths into new subfolders work; a mkpath failure
    // surfaces as the open failure below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // True only when every byte was written.
    return f.write(content) == content.size();
}

QByteArray Bundle::ReadFile(const QString& relative) const {
    QFile f(root + QStringLiteral("/") + relative);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.readAll();
}

bool WriteManifest(const QString& path, const QList<Entry>& entries) {
    QJsonArray patches;
    for (const Entry& e : entries) {
        QJsonObject o;
        auto put = [&o](const char* key, const QString& value) {
            // Only texts are skipped when empty; the size and both flags are always written, even
            // as 0 or false.
            if (!value.isEmpty()) o.insert(QLatin1String(key), value);
        };
        put("version", e.version);
        put("date", QStringLiteral("2026-12-01"));
        put("diffPatch", e.diffPatch);
        o.insert(QStringLiteral("diffPatchSize"), e.diffPatchSize);
        put("diffPatchMd5", e.diffPatchMd5);
        put("configUrl", e.configUrl);
        put("configMd5", e.configMd5);
        put("installer", e.installer);
        put("installerMd5", e.installerMd5);
        put("updateLog", e.updateLog);
        o.insert(QStringLiteral("forceUpdate"), e.forceUpdate);
        o.insert(QStringLiteral("totalUpdate"), e.totalUpdate);
        patches.append(o);
    }
    QJsonObject root;
    // latestVer is the first entry's version, so callers list the newest first; an empty list
    // gives an empty latestVer and an empty patches array.
    root.insert(QStringLiteral("latestVer"), entries.isEmpty() ? QString() : entries.first().version);
    root.insert(QStringLiteral("patches"), patches);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray data = QJsonDocument(root).toJson();
    return f.write(data) == data.size();
}

QByteArray FileMd5(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&f);
    // Lowercase hex of the digest; an empty result means the file could not be opened, since even
    // an empty file hashes to 32 hex digits.
    return hash.result().toHex();
}

}  // namespace updatertest
