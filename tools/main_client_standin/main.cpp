// Stand-in main client: see README.md beside this file for the options.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>
#include <QtDebug>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "Locale.h"
#include "LogUploadRecord.h"
#include "SingleApplication.h"

namespace {

// Written only by the signal handler and read by the 50 ms timer in main. The handler therefore
// never calls Qt; the timer turns the flag into QCoreApplication::quit on the event loop's thread.
std::atomic<bool> g_bTerminate{false};

void OnTerminateSignal(int) {
    g_bTerminate.store(true);
}

// False with `error` naming the file and the system's reason when the line was not written.
bool AppendLine(const QString& path, const QByteArray& line, QString* error = nullptr) {
    // The file is opened anew for every line, so nothing stays open between calls. Success needs
    // the open, a write of exactly line.size()+1 bytes (the line "4711" must write 5) and a flush.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(line + '\n') == line.size() + 1 &&
        file.flush())
        return true;
    // errorString reports whichever step failed: the open, the write or the flush.
    if (error) *error = "cannot write " + path + ": " + file.errorString();
    return false;
}

// One JSON line per start, so that a program that restarts us can check how it did so.
bool RecordStart(const QString& path, const QStringList& args, QString& error) {
    // An empty path, meaning neither --record-args nor BREVINDAL_STANDIN_ARGS_FILE gave one, keeps
    // no record and counts as success.
    if (path.isEmpty()) return true;
    QJsonObject entry;
    entry["args"] = QJsonArray::fromStringList(args);
    entry["cwd"] = QDir::currentPath();
    entry["pid"] = QCoreApplication::applicationPid();
    entry["time_ms"] = QDateTime::currentMSecsSinceEpoch();
    // Compact JSON keeps the whole entry on one line, which AppendLine ends with the newline.
    return AppendLine(path, QJsonDocument(entry).toJson(QJsonDocument::Compact), &error);
}

const char USAGE[] =
    "usage: brevindal [--env TEXT] [--client-version TEXT] [--key TEXT] [--uid N] [--phone TEXT]\n"
    "                 [--user-name TEXT] [--log-type N] [--flag N] [--add PATH [--order-id ID]\n"
    "                 [--set-flag N]] ... [--release-after MS] [--quit-after MS]\n"
    "                 [--ready-file FILE] [--message-log FILE] [--record-args FILE] [key=value ...]\n"
    "       brevindal [-h | --help]\n"
    "Stand-in for the main client: holds its single-instance key, queues log files in the\n"
    "order given, answers commands and runs until app_exit, --quit-after or SIGTERM.\n"
    "Arguments without -- (such as noCheckUpdate=1 from the updater) are recorded and ignored.\n";

// Options taking a whole number; every option takes exactly one value.
const QStringList NUMBER_OPTIONS = {"--uid",      "--log-type",      "--flag",
                                    "--set-flag", "--release-after", "--quit-after"};
// Only these names and NUMBER_OPTIONS are accepted. Any other argument starting with "--" is
// refused by CheckCommandLine.
const QStringList TEXT_OPTIONS = {
    "--env", "--client-version", "--key",        "--phone",       "--user-name",
    "--add", "--order-id",       "--ready-file", "--message-log", "--record-args"};

// Settings that main uses after the queue is filled. A value of -1 in either delay means that
// timer is never started.
struct Options {
    QString recordArgsFile;
    QString readyFile;
    QString messageLog;
    int quitAfterMs = -1;
    int releaseAfterMs = -1;
};

// Run goes on. Help prints the usage and exits 0. Refused prints the reason and the usage and
// exits 2.
enum class Parsed { Run, Help, Refused };

// Checks the whole command line before anything is started or written; `reason` is one line.
Parsed CheckCommandLine(const QStringList& args, QString& reason) {
    // Set on the first --add, so order matters: "--add f --order-id 7" passes and "--order-id 7
    // --add f" is refused.
    bool sawAdd = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& option = args[i];
        // A separate first pass, so -h or --help anywhere, even as another option's value, prints
        // the usage before any argument can be refused.
        if (option == "-h" || option == "--help") return Parsed::Help;
    }
    for (int i = 0; i < args.size(); ++i) {
        const QString& option = args[i];
        if (!option.startsWith("--")) continue;  // e.g. "noCheckUpdate=1" from the updater
        if (!NUMBER_OPTIONS.contains(option) && !TEXT_OPTIONS.contains(option)) {
            reason = "unknown option: " + option;
            return Parsed::Refused;
        }
        // An option given as the last argument has no value.
        if (i + 1 >= args.size()) {
            reason = "missing value after " + option;
            return Parsed::Refused;
        }
        // The next argument is consumed as the value even when it starts with "--", so "--key
        // --flag" sets the key to the text "--flag".
        const QString& value = args[++i];
        bool ok = true;
        // Only toInt's ok flag decides: "-5" passes and "12x" is refused. Text options accept any
        // value.
        if (NUMBER_OPTIONS.contains(option)) value.toInt(&ok);
        if (!ok) {
            reason = "not a number after " + option + ": " + value;
            return Parsed::Refused;
        }
        if (option == "--add") sawAdd = true;
        if ((option == "--order-id" || option == "--set-flag") && !sawAdd) {
            reason = option + " needs a preceding --add";
            return Parsed::Refused;
        }
    }
    return Parsed::Run;
}

// Applies the queue options in the order given; false on a malformed command line.
bool ApplyQueueOptions(const QStringList& args, Vesk::LogUploadRecord& queue, Options& options,
                       QStringList& addedPaths) {
    // One UserInfo is built up across the options and sent whole each time, so a later --phone
    // keeps an earlier --uid.
    Vesk::LogUploadRecord::UserInfo user;
    // These are the defaults for every later --add. "--flag 0 --add a --flag 1 --add b" queues a
    // with flag 0 and b with flag 1.
    int logType = 11;
    int flag = 1;
    for (int i = 0; i < args.size(); ++i) {
        const QString& option = args[i];
        if (!option.startsWith("--")) continue;  // e.g. "noCheckUpdate=1" from the updater
        if (i + 1 >= args.size()) {
            qCritical() << "Missing value after" << option;
            return false;
        }
        const QString value = args[++i];
        bool ok = true;
        if (option == "--env") {
            queue.SetEnv(value);
        } else if (option == "--client-version") {
            queue.SetVersion(value);
        } else if (option == "--key") {
            queue.SetKey(value);
        } else if (option == "--uid") {
            user.uid = value.toInt(&ok);
            queue.SetUserInfo(user);
        } else if (option == "--phone") {
            user.phoneNum = value;
            queue.SetUserInfo(user);
        } else if (option == "--user-name") {
            user.userName = value;
            queue.SetUserInfo(user);
        } else if (option == "--log-type") {
            logType = value.toInt(&ok);
        } else if (option == "--flag") {
            flag = value.toInt(&ok);
        } else if (option == "--add") {
            // Relative paths are made absolute against the current folder, so --order-id,
            // --set-flag and --release-after later name the same record by that absolute path.
            const QString path = QFileInfo(value).absoluteFilePath();
            if (!queue.AddLogFile(path, logType, flag)) qWarning() << "Not queued (no phone number):" << path;
            // The path is recorded even when AddLogFile refused it, so the options that follow
            // still address it.
            addedPaths << path;
        } else if (option == "--order-id") {
            if (addedPaths.isEmpty()) {
                qCritical() << "--order-id needs a preceding --add";
                return false;
            }
            // Applies only to the most recent --add.
            queue.UpdateRecordOrderId(addedPaths.last(), value);
        } else if (option == "--set-flag") {
            if (addedPaths.isEmpty()) {
                qCritical() << "--set-flag needs a preceding --add";
                return false;
            }
            queue.UpdateRecordFlag(addedPaths.last(), value.toInt(&ok));
        } else if (option == "--release-after") {
            options.releaseAfterMs = value.toInt(&ok);
        } else if (option == "--quit-after") {
            options.quitAfterMs = value.toInt(&ok);
        } else if (option == "--ready-file") {
            options.readyFile = value;
        } else if (option == "--message-log") {
            options.messageLog = value;
        } else if (option == "--record-args") {
            // Already handled before anything else.
        }
        // ok turns false only for a number option whose value does not parse, which the earlier
        // check has already caught.
        if (!ok) return false;  // refused by CheckCommandLine already
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Q_INIT_RESOURCE(log_uploader_locale);
    QCoreApplication app(argc, argv);
    // Drops the program name, so both parsers and the start record see only the arguments.
    const QStringList args = app.arguments().mid(1);

    QString reason;
    switch (CheckCommandLine(args, reason)) {
        case Parsed::Help:
            std::fputs(USAGE, stdout);
            return 0;
        case Parsed::Refused:
            std::fprintf(stderr, "brevindal: %s\n%s", reason.toLocal8Bit().constData(), USAGE);
            return 2;
        case Parsed::Run:
            break;
    }

    // The environment variable supplies the record file. A --record-args option overrides it.
    QString recordArgsFile = qEnvironmentVariable("BREVINDAL_STANDIN_ARGS_FILE");
    // indexOf finds the first argument equal to "--record-args".
    const int recordIndex = args.indexOf("--record-args");
    if (recordIndex >= 0 && recordIndex + 1 < args.size()) recordArgsFile = args[recordIndex + 1];
    // This runs before the single-instance check, so a second start that only raises the first one
    // is recorded too.
    if (!RecordStart(recordArgsFile, args, reason)) {
        std::fprintf(stderr, "brevindal: %s\n", reason.toLocal8Bit().constData());
        return 1;
    }

    Vesk::SingleApplication* singleApp = Vesk::SingleApplication::CreateSingleApp(Vesk::MAIN_APP_IDENTIFIER);
    // True when another process already holds the single-instance key. That process gets
    // APP_SHOW_MSG, and this one exits 0 without opening the queue.
    if (singleApp->isRunning()) {
        // Like the real client: a second start raises the first one.
        singleApp->sendMessage(Vesk::APP_SHOW_MSG);
        Vesk::SingleApplication::DestroySingleApp();
        return 0;
    }

    // Same application name as the log uploader, hence the same data folder and queue.
    Vesk::Locale::GetInstance()->Init(QStringLiteral(":/LogUploader/Resources/Locales/zh-CN.txt"));
    // AppDataLocation depends on the application name. The locale must therefore be loaded before
    // setApplicationName, and the name must be set before mkpath.
    QCoreApplication::setApplicationName(Vesk::Locale::GetInstance()->GetStringFromID("IDS_APP_NAME_EN"));
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/log");

    int status = 0;
    {
        // The block ends before DestroySingleApp, so the queue is closed while the single-instance
        // key is still held.
        Vesk::LogUploadRecord queue;
        Options options;
        QStringList addedPaths;
        // The status values become the exit codes: 1 when the queue cannot be opened, 2 for a
        // malformed command line.
        if (!queue.Init()) {
            std::fprintf(stderr, "brevindal: cannot open the log upload queue (see the line above)\n");
            status = 1;
        } else if (!ApplyQueueOptions(args, queue, options, addedPaths)) {
            status = 2;
        } else {
            // The lambda captures options by reference. This holds because app.exec runs inside
            // this same block.
            QObject::connect(singleApp, &Vesk::SingleApplication::messageAvailable,
                             [&](const QString& message) {
                                 qInfo() << "Command received:" << message;
                                 if (!options.messageLog.isEmpty())
                                     AppendLine(options.messageLog, message.toUtf8());
                             });
            // The timer fires once the event loop runs, so a value of 0 quits on the loop's first
            // turn.
            if (options.quitAfterMs >= 0)
                QTimer::singleShot(options.quitAfterMs, &app, &QCoreApplication::quit);
            if (options.releaseAfterMs >= 0) {
                QTimer::singleShot(options.releaseAfterMs, &app, [&]() {
                    // Sets flag 1 on every path that --add named, whatever --flag or --set-flag
                    // gave it before.
                    for (const QString& path : addedPaths) queue.UpdateRecordFlag(path, 1);
                });
            }
            // The handlers are installed only after the queue is filled. A signal that arrives
            // earlier takes its default action.
            std::signal(SIGTERM, OnTerminateSignal);
            std::signal(SIGINT, OnTerminateSignal);
            QTimer terminateWatch;
            QObject::connect(&terminateWatch, &QTimer::timeout, [] {
                if (g_bTerminate.load()) QCoreApplication::quit();
            });
            // Polled every 50 ms, so a stop signal ends the loop within about that time and the
            // queue is still closed with UnInit.
            terminateWatch.start(50);
            // Written only after all setup, and it holds the pid. The line is appended, so a
            // reused file gains one line per start.
            if (!options.readyFile.isEmpty() &&
                !AppendLine(options.readyFile, QByteArray::number(app.applicationPid()), &reason)) {
                // Whoever waits for this file would wait in vain.
                std::fprintf(stderr, "brevindal: %s\n", reason.toLocal8Bit().constData());
                status = 1;
            } else {
                app.exec();
            }
        }
        // Runs whether or not Init succeeded.
        queue.UnInit();
    }
    Vesk::SingleApplication::DestroySingleApp();
    return status;
}
