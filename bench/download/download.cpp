// bench_download URL DIR [PUBLISHED_SIZE]: downloads URL into DIR with the updater's own
// transfer and prints its outcome, wall time and this process's peak resident memory.
// Exit status 0 when the download succeeded.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HttpTransfer.h"

namespace {

const char USAGE[] =
    "usage: bench_download URL DIR [PUBLISHED_SIZE]\n"
    "Downloads URL into DIR with the updater's transfer; prints the outcome, the wall time and\n"
    "the peak resident memory. Exit status 0 when the download succeeded.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Progress lines would measure the terminal, not the transfer.
    qSetMessagePattern(QStringLiteral("%{if-critical}%{message}%{endif}"));
    QNetworkAccessManager manager;
    Vesk::CHttpTransfer transfer(&manager);
    if (argc == 4) transfer.SetExpectedSize(std::strtoll(argv[3], nullptr, 10));
    int status = 1;
    QObject::connect(&transfer, &Vesk::CHttpTransfer::sig_downloadSucc, [&](const QString&) {
        status = 0;
        app.quit();
    });
    QObject::connect(&transfer, &Vesk::CHttpTransfer::sig_downloadFailed, [&](int code, const QString& why) {
        std::fprintf(stderr, "failed: %d %s\n", code, qPrintable(why));
        app.quit();
    });
    QElapsedTimer timer;
    timer.start();
    if (!transfer.httpDownload(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]))) return 2;
    app.exec();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s %lld ms, peak %ld KiB\n", status == 0 ? "ok" : "failed",
                static_cast<long long>(timer.elapsed()), usage.ru_maxrss);
    return status;
}
