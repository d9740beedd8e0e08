#include "Platform.h"

#include <fcntl.h>
#include <unistd.h>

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

void Platform::StartWriteback(int fd) {
#if defined(Q_OS_LINUX)
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
#endif
}

bool Platform::SyncFile(int fd, const QString& path) {
    Q_UNUSED(path);
#if defined(Q_OS_LINUX)
    // The file's data is on the disk when this returns; its size and blocks are metadata,
    // which the file system's journal commits with the folders synced next (and at the
    // latest with the update journal's own commit record), never before the data. An
    // fdatasync per file would commit the file system's journal once per file: 3,000 files
    // took 12 s here.
    return ::sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) ==
           0;
#else
    return ::fsync(fd) == 0;
#endif
}

bool Platform::SyncFolder(int fd, const QString& path) {
    Q_UNUSED(path);
    return ::fsync(fd) == 0;
}

bool Platform::FlushDisk(int fd) {
#if defined(Q_OS_MACOS)
    return ::fcntl(fd, F_FULLFSYNC) == 0;
#else
    Q_UNUSED(fd);
    return true;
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
