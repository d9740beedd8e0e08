#include "SingleApplication.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

namespace Vesk {

SingleApplication* g_single_app = nullptr;

namespace {
constexpr int RECEIVE_TIMEOUT_MS = 1000;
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

void SingleApplication::receiveMessage() {
    QLocalSocket* socket = m_pServer->nextPendingConnection();
    if (!socket) return;
    if (socket->bytesAvailable() <= 0 && !socket->waitForReadyRead(RECEIVE_TIMEOUT_MS)) {
        qCritical() << socket->errorString();
        return;
    }
    const QByteArray bytes = socket->readAll();
    const int nul = bytes.indexOf('\0');
    const QString message = QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
    // A receiver may destroy the guard (and with it the socket) while handling the command.
    const QPointer<QLocalSocket> alive(socket);
    emit messageAvailable(message);
    if (alive) socket->disconnectFromServer();
    if (message == APP_EXIT_MSG) QCoreApplication::exit(0);
}

}  // namespace Vesk
