// Child program for the single-instance tests: creates the guard for the identifier
// given as first argument and reports on stdout, one flushed line per event:
//   "first" or "second"            after the guard exists
//   "sent 1" / "sent 0"            second instance: result of sending argv[2], if given
//   "message <text>"               first instance: every command received
//   "exit <code>"                  first instance: the event loop has ended
// The first instance also ends, with status 5, when its standard input is closed, so
// that tests can stop it without leaving its key behind.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

#include "SingleApplication.h"

namespace {
void say(const QString& line) {
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: single_app_probe IDENTIFIER [MESSAGE]\n");
        return 2;
    }
    Vesk::SingleApplication* guard = Vesk::SingleApplication::CreateSingleApp(args.at(1));
    if (guard->isRunning()) {
        say(QStringLiteral("second"));
        if (args.size() > 2) say(QStringLiteral("sent %1").arg(guard->sendMessage(args.at(2)) ? 1 : 0));
        Vesk::SingleApplication::DestroySingleApp();
        return 0;
    }
    say(QStringLiteral("first"));
    QObject::connect(guard, &Vesk::SingleApplication::messageAvailable,
                     [](const QString& message) { say(QStringLiteral("message ") + message); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(5);
        }
    });
    const int code = app.exec();
    say(QStringLiteral("exit %1").arg(code));
    Vesk::SingleApplication::DestroySingleApp();
    return code;
}
