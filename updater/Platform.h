#pragma once

#include <QString>
#include <QStringList>

namespace Vesk {

// The few process starts that differ between macOS and our Linux builds. Tests put
// a recorder in place with SetInstance.
class Platform {
public:
    virtual ~Platform() = default;

    // The instance in use: the one set by SetInstance, else the system one.
    static Platform* Get();
    // Replaces the instance (not owned); nullptr restores the system one.
    static void SetInstance(Platform* platform);

    // Starts `program` detached with `args` in `workDir`, its standard channels on the null
    // device (none of ours); true when it started.
    virtual bool StartDetached(const QString& program, const QStringList& args, const QString& workDir);
    // Hands `path` to the application registered for it ("open" on macOS, "xdg-open"
    // elsewhere) and waits until that command returns; true when it ran and exited 0.
    virtual bool OpenWithSystem(const QString& path);

    // Syncing what an update wrote, and only that (never the whole file system): the
    // writing of a file's data is started as soon as it is written (StartWriteback), each file
    // is synced before the journal commits (SyncFile), then its folders (SyncFolder), then,
    // once, the drive's own cache (FlushDisk: F_FULLFSYNC on macOS, whose fsync leaves data
    // there; nothing elsewhere).
    virtual void StartWriteback(int fd);
    virtual bool SyncFile(int fd, const QString& path);
    virtual bool SyncFolder(int fd, const QString& path);
    virtual bool FlushDisk(int fd);

    // The command OpenWithSystem runs.
    static QString OpenCommand();
};

}  // namespace Vesk
