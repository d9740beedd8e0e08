// brevindal_updater: brings the application bundle up to the newest version named by
// a local update manifest, then hands control back to the main client.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QMap>
#include <QStandardPaths>
#include <QString>
#include <QtDebug>

#include "AppConstants.h"
#include "ArgumentParser.h"
#include "CommandLine.h"
#include "FileUtility.h"
#include "Locale.h"
#include "LogFile.h"
#include "Platform.h"
#include "SingleApplication.h"
#include "Updater.h"

namespace {

const QString LOCALE_FILE = QStringLiteral(":/Updater/Resources/Locales/zh-CN.txt");
const QString SKIN_FILE = QStringLiteral(":/Updater/Resources/skin.css");
const QString APP_FONT_FAMILY = QStringLiteral("PingFang SC");
// In the data folder, beside the downloads (update/update_patch/).
const QString UPDATER_LOG_FILE = QStringLiteral("/update/updater.log");

const char USAGE[] =
    "usage: brevindal_updater appDir=<bundle>/Contents/MacOS/ updateInfoPath=<manifest file>\n"
    "                         [noCheckUpdate=1] [env=...] [hotfixInfoPath=...] [ut=...]\n"
    "       brevindal_updater [-h | --help]\n"
    "Brings the bundle up to the newest version the manifest names, then starts the main\n"
    "client again. Pairs may also be joined into one argument with &&. Without appDir and\n"
    "updateInfoPath it starts the main client beside it and ends. Other key=value pairs and\n"
    "bare words are ignored; an option beginning with -- other than --help is refused.\n";

}  // namespace

void showUpdateWindow(QApplication& app, const QMap<QString, QString>& args) {
    app.setFont(QFont(APP_FONT_FAMILY));

    QFile skin(SKIN_FILE);
    if (skin.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QByteArray css = skin.readAll();
        const int nul = css.indexOf('\0');
        if (nul >= 0) css.truncate(nul);
        app.setStyleSheet(QString::fromUtf8(css));
    }

    Vesk::Updater::UpdaterInitData init;
    init.strInstallPath = args.value(Vesk::CMD_LINE_ARG_APP_DIR);
    init.strUpdateInfoPath = args.value(Vesk::CMD_LINE_ARG_UPDATE_INFO_PATH);

    // Destroys itself when closed.
    auto* window = new Vesk::Updater(init, nullptr);
    window->show();
    window->activateWindow();
}

int main(int argc, char** argv) {
    // Before the application object (which needs a display) and the single-instance key.
    const int answered = Vesk::CommandLine::Answer(
        Vesk::CommandLine::CheckOptions(argc, argv, Vesk::CommandLine::DOUBLE_DASH_ONLY), "brevindal_updater",
        USAGE);
    if (answered >= 0) return answered;

    QApplication app(argc, argv);
    Q_INIT_RESOURCE(updater);
    Q_INIT_RESOURCE(updater_locale);
    // The name places the data folder (downloads, the log, a journal moved aside): set before
    // anything uses it, on every path.
    Vesk::Locale::GetInstance()->Init(LOCALE_FILE);
    QCoreApplication::setApplicationName(
        Vesk::Locale::GetInstance()->GetStringFromID(QStringLiteral("IDS_APP_NAME_EN")));

    // Every run appends to the log beside the downloads; its size stays capped across runs.
    // Lives to the end of the process: threads may still log while the window goes.
    static Vesk::LogFile log;
    if (log.Open(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + UPDATER_LOG_FILE))
        Vesk::LogFile::CaptureMessages(&log);
    // The arguments are not logged: they may carry the user's token.
    qInfo() << "brevindal_updater started, process" << QCoreApplication::applicationPid();

    Vesk::SingleApplication* single = Vesk::SingleApplication::CreateSingleApp(Vesk::UPDATER_IDENTIFIER);
    if (single->isRunning()) {
        single->sendMessage(Vesk::APP_SHOW_MSG);
        Vesk::SingleApplication::DestroySingleApp();
        return 0;
    }

    QMap<QString, QString> args;
    CArgumentParser::ParseArguments(QCoreApplication::arguments(), args);
    if (!args.contains(Vesk::CMD_LINE_ARG_APP_DIR) || !args.contains(Vesk::CMD_LINE_ARG_UPDATE_INFO_PATH)) {
        // Started without a job: settle an interrupted update of our bundle, then hand over
        // to the main client beside us. A bundle that cannot be settled gets the window,
        // whose failure page says so, and no client.
        const QString appDir = QCoreApplication::applicationDirPath() + QStringLiteral("/");
        const QString bundle = appDir + QStringLiteral("../../");
        if (!Vesk::FileUtility::RecoverUpdate(bundle, Vesk::FileUtility::JournalPath(bundle))) {
            QMap<QString, QString> recoverOnly;
            recoverOnly.insert(Vesk::CMD_LINE_ARG_APP_DIR, appDir);
            showUpdateWindow(app, recoverOnly);
            const int result = app.exec();
            Vesk::SingleApplication::DestroySingleApp();
            return result;
        }
        Vesk::Platform::Get()->StartDetached(
            QCoreApplication::applicationDirPath() + QStringLiteral("/") + Vesk::MAIN_APP_IDENTIFIER,
            QStringList(), QString());
        Vesk::SingleApplication::DestroySingleApp();
        return 0;
    }

    showUpdateWindow(app, args);
    const int result = app.exec();
    Vesk::SingleApplication::DestroySingleApp();
    return result;
}
