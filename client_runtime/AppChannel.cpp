#include "AppChannel.h"

#include <sys/ipc.h>
#include <sys/shm.h>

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

bool AppChannel::IsAppAttached(const QString& key) {
    // The segment behind QSharedMemory's key: System V, its IPC key made from the native key's
    // file. Attaching (as IsSegmentHeld does) would create and remove a semaphore and its file.
    const QSharedMemory segment(InstanceKey(key));
    const key_t ipcKey = ftok(QFile::encodeName(segment.nativeKey()).constData(), 'Q');
    if (ipcKey == -1) return false;
    const int id = shmget(ipcKey, 0, 0);
    if (id == -1) return false;
    shmid_ds status{};
    return shmctl(id, IPC_STAT, &status) == 0 && status.shm_nattch > 0;
}

bool AppChannel::SendAppMsg(const QString& key, const QString& msg) {
    if (!IsAppRunning(key)) return false;
    return WriteCommand(InstanceKey(key), msg);
}

}  // namespace Vesk
