// brevindal_loguploader: empties the log upload queue shared with the main client.
#include <QCoreApplication>
#include <QtDebug>

#include "CommandLine.h"
#include "Locale.h"
#include "SingleApplication.h"
#include "Uploader.h"

namespace {

const char USAGE[] =
    "usage: brevindal_loguploader [-h | --help]\n"
    "Uploads the log files that the main client queues (database log/upload_info in the\n"
    "per-user data folder) to the file service named by Contents/Resources/upload.json of\n"
    "its bundle. Runs beside the main client; ends once the client has gone and the queue\n"
    "is empty (status 0), or at once when upload.json or the queue cannot be used (status 1).\n";

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: asking for help must not take the single-instance key.
    const int answered = Vesk::CommandLine::Answer(
        Vesk::CommandLine::CheckOptions(argc, argv, Vesk::CommandLine::SINGLE_OR_DOUBLE_DASH),
        "brevindal_loguploader", USAGE);
    if (answered >= 0) return answered;

    // The locale table lives in a static library; its resource must be pulled in by hand.
    Q_INIT_RESOURCE(log_uploader_locale);
    QCoreApplication app(argc, argv);

    int status = 0;
    Vesk::SingleApplication* singleApp = Vesk::SingleApplication::CreateSingleApp(Vesk::UPLOADER_IDENTTIFIER);
    if (singleApp->isRunning()) {
        qInfo() << "Log uploader already running, leaving";
    } else {
        Vesk::Locale::GetInstance()->Init(QStringLiteral(":/LogUploader/Resources/Locales/zh-CN.txt"));
        QCoreApplication::setApplicationName(Vesk::Locale::GetInstance()->GetStringFromID("IDS_APP_NAME_EN"));
        Vesk::Uploader uploader;
        if (uploader.Start()) {
            // 1 when the queue, busy at start, turned out not to be usable at all.
            status = app.exec();
        } else {
            // Nothing can be uploaded: waiting for the client to go would only keep the
            // rows queued without a word.
            status = 1;
        }
    }
    Vesk::SingleApplication::DestroySingleApp();
    return status;
}
