#include "AppChannel.h"

#include <QDebug>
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

bool AppChannel::SendAppMsg(const QString& key, const QString& msg) {
    if (!IsAppRunning(key)) return false;
    return WriteCommand(InstanceKey(key), msg);
}

}  // namespace Vesk
