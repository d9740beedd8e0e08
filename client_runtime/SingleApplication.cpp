#include "SingleApplication.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace Vesk {

SingleApplication* g_single_app = nullptr;

namespace {
// How long a connection may stay silent before it is dropped (tests lengthen it).
int g_receiveTimeoutMs = 1000;
// Two starts at the same moment can race between attach and create; a few rounds settle it.
constexpr int GUARD_ATTEMPTS = 3;
}  // namespace

SingleApplication::SingleApplication(const QString& key) : m_strKey(key) {
    const QString scopedKey = AppChannel::InstanceKey(key);
    m_shmGuard.setKey(scopedKey);

    bool created = false;
    for (int attempt = 0; attempt < GUARD_ATTEMPTS && !created; ++attempt) {
        // Clears a segment left by a crashed first instance; a live one is untouched.
        AppChannel::IsSegmentHeld(scopedKey);
        if (m_shmGuard.attach(QSharedMemory::ReadWrite)) {
            m_bRunning = true;
            return;
        }
        created = m_shmGuard.create(1, QSharedMemory::ReadWrite);
    }
    m_bRunning = false;
    if (!created) {
        qCritical() << "Unable to create single instance.";
        return;
    }

    m_pServer = new QLocalServer(this);
    connect(m_pServer, &QLocalServer::newConnection, this, &SingleApplication::receiveMessage);
    // We own the segment, so a socket file of that name is a leftover of a crash.
    QLocalServer::removeServer(scopedKey);
    // Commands such as "app_exit" are taken only from programs of the same user.
    m_pServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_pServer->listen(scopedKey)) {
        qCritical() << "Unable to listen for commands:" << m_pServer->errorString();
    }
}

SingleApplication::~SingleApplication() {
    m_shmGuard.detach();
    if (m_pServer) {
        m_pServer->close();
        delete m_pServer;
        m_pServer = nullptr;
    }
}

SingleApplication* SingleApplication::CreateSingleApp(const QString& key) {
    if (!g_single_app) g_single_app = new SingleApplication(key);
    return g_single_app;
}

SingleApplication* SingleApplication::GetSingleApp() {
    return g_single_app;
}

void SingleApplication::DestroySingleApp() {
    if (!g_single_app) return;
    delete g_single_app;
    g_single_app = nullptr;
}

bool SingleApplication::sendMessage(const QString& msg) {
    if (!m_bRunning) return false;
    return AppChannel::WriteCommand(AppChannel::InstanceKey(m_strKey), msg);
}

void SingleApplication::SetReceiveTimeoutMs(int ms) {
    g_receiveTimeoutMs = ms;
}

void SingleApplication::receiveMessage() {
    // The event loop never waits for a sender: a connection is read when its bytes come, and a
    // silent one is dropped by its own timer while other commands (app_exit) are answered.
    while (QLocalSocket* socket = m_pServer->nextPendingConnection()) {
        if (socket->bytesAvailable() > 0) {
            readCommand(socket);
            continue;
        }
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, socket, [this, socket] {
            qCritical() << "No command received within" << g_receiveTimeoutMs << "ms, connection dropped";
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readCommand(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (socket->bytesAvailable() > 0) {
                readCommand(socket);
                return;
            }
            qCritical() << socket->errorString();
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->deleteLater();
        });
        limit->start(g_receiveTimeoutMs);
    }
}

void SingleApplication::readCommand(QLocalSocket* socket) {
    // One connection carries one command: whatever came first is it.
    QObject::disconnect(socket, nullptr, this, nullptr);
    for (QTimer* limit : socket->findChildren<QTimer*>()) limit->stop();
    const QByteArray bytes = socket->readAll();
    const int nul = bytes.indexOf('\0');
    const QString message = QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
    // A receiver may destroy the guard (and with it the socket) while handling the command.
    const QPointer<QLocalSocket> alive(socket);
    emit messageAvailable(message);
    if (alive) {
        socket->disconnectFromServer();
        socket->deleteLater();
    }
    if (message == APP_EXIT_MSG) QCoreApplication::exit(0);
}

}  // namespace Vesk
