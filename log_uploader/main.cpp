// brevindal_loguploader: empties the log upload queue shared with the main client.
#include <QCoreApplication>
#include <QtDebug>

#include "Locale.h"
#include "SingleApplication.h"
#include "Uploader.h"

int main(int argc, char** argv) {
    // The locale table lives in a static library; its resource must be pulled in by hand.
    Q_INIT_RESOURCE(log_uploader_locale);
    QCoreApplication app(argc, argv);

    Vesk::SingleApplication* singleApp = Vesk::SingleApplication::CreateSingleApp(Vesk::UPLOADER_IDENTTIFIER);
    if (singleApp->isRunning()) {
        qInfo() << "Log uploader already running, leaving";
    } else {
        Vesk::Locale::GetInstance()->Init(QStringLiteral(":/LogUploader/Resources/Locales/zh-CN.txt"));
        QCoreApplication::setApplicationName(Vesk::Locale::GetInstance()->GetStringFromID("IDS_APP_NAME_EN"));
        Vesk::Uploader uploader;
        if (uploader.Start()) app.exec();
    }
    Vesk::SingleApplication::DestroySingleApp();
    return 0;
}
