#include "AppChannel.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <QLocalSocket>
#include <QSharedMemory>

namespace Vesk {

namespace {
constexpr int CHANNEL_TIMEOUT_MS = 1000;
}

QString AppChannel::InstanceKey(const QString& identifier) {
    const QString scope = qEnvironmentVariable("BREVINDAL_INSTANCE_SCOPE");
    return scope.isEmpty() ? identifier : identifier + QLatin1Char('_') + scope;
}

bool AppChannel::IsSegmentHeld(const QString& scopedKey) {
    QSharedMemory probe(scopedKey);
    if (!probe.attach(QSharedMemory::ReadWrite)) return false;
    // Detaching removes the segment when no other process is attached, which is the
    // case for one left by a crashed holder (System V segments outlive their creator);
    // a second attach tells the two cases apart.
    probe.detach();
    if (!probe.attach(QSharedMemory::ReadWrite)) return false;
    probe.detach();
    return true;
}

bool AppChannel::WriteCommand(const QString& serverName, const QString& msg) {
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::WriteOnly);
    if (!socket.waitForConnected(CHANNEL_TIMEOUT_MS)) {
        qCritical() << socket.errorString();
        return false;
    }
    const QByteArray bytes = msg.toUtf8();
    if (!bytes.isEmpty()) {
        socket.write(bytes);
        if (!socket.waitForBytesWritten(CHANNEL_TIMEOUT_MS)) {
            qCritical() << socket.errorString();
            return false;
        }
    }
    socket.disconnectFromServer();
    return true;
}

bool AppChannel::IsAppRunning(const QString& key) {
    return IsSegmentHeld(InstanceKey(key));
}

namespace {

// The status of the System V segment behind QSharedMemory's key (its IPC key is made from the
// native key's file); false when there is none. Attaching, as IsSegmentHeld does, would create
// and remove a semaphore and its file.
bool SegmentStatus(const QString& scopedKey, int& id, shmid_ds& status) {
    const QSharedMemory segment(scopedKey);
    const key_t ipcKey = ftok(QFile::encodeName(segment.nativeKey()).constData(), 'Q');
    if (ipcKey == -1) return false;
    id = shmget(ipcKey, 0, 0);
    return id != -1 && shmctl(id, IPC_STAT, &status) == 0;
}

}  // namespace

bool AppChannel::IsAppAttached(const QString& key) {
    int id = -1;
    shmid_ds status{};
    return SegmentStatus(InstanceKey(key), id, status) && status.shm_nattch > 0;
}

int AppChannel::WatchApp(const QString& key) {
#ifdef SYS_pidfd_open
    int id = -1;
    shmid_ds status{};
    if (!SegmentStatus(InstanceKey(key), id, status) || status.shm_nattch == 0) return -1;
    // The segment's creator is the instance holding the key.
    const pid_t holder = status.shm_cpid;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, holder, 0));  // close-on-exec
    if (fd < 0) return -1;
    // The holder may have ended, and its number gone to another process, between the two looks:
    // asked again while the handle pins the process.
    shmid_ds again{};
    if (shmctl(id, IPC_STAT, &again) != 0 || again.shm_nattch == 0 || again.shm_cpid != holder) {
        close(fd);
        return -1;
    }
    return fd;
#else
    Q_UNUSED(key);
    return -1;
#endif
}

bool AppChannel::SendAppMsg(const QString& key, const QString& msg) {
    if (!IsAppRunning(key)) return false;
    return WriteCommand(InstanceKey(key), msg);
}

}  // namespace Vesk
