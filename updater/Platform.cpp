#include "Platform.h"

#include <QDebug>
#include <QProcess>

namespace Vesk {

namespace {
Platform* g_override = nullptr;
}

Platform* Platform::Get() {
    static Platform system;
    return g_override ? g_override : &system;
}

void Platform::SetInstance(Platform* platform) {
    g_override = platform;
}

bool Platform::StartDetached(const QString& program, const QStringList& args, const QString& workDir) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setWorkingDirectory(workDir);
    // The started program outlives us: holding our standard channels it would keep a pipe
    // reader (`brevindal_updater --help | head`) waiting until it ends.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

QString Platform::OpenCommand() {
#ifdef Q_OS_MACOS
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

bool Platform::OpenWithSystem(const QString& path) {
    QProcess process;
    process.start(OpenCommand(), QStringList{path});
    if (!process.waitForStarted()) {
        qCritical() << "cannot start" << OpenCommand();
        return false;
    }
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace Vesk
