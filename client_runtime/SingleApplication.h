#pragma once

#include <QObject>
#include <QSharedMemory>
#include <QString>

#include "AppChannel.h"
#include "AppConstants.h"

class QLocalServer;
class QLocalSocket;

namespace Vesk {

// Single-instance guard of a program: a 1-byte shared-memory segment marks the
// running first instance, which also listens for commands on a local server of the
// same name. One per process, managed through CreateSingleApp / DestroySingleApp.
class SingleApplication : public QObject {
    Q_OBJECT
public:
    ~SingleApplication() override;

    // Creates the guard for `key` unless one exists; then returns the existing one.
    static SingleApplication* CreateSingleApp(const QString& key);
    static SingleApplication* GetSingleApp();
    static void DestroySingleApp();

    // True when another process already held the key: this process is a second instance.
    bool isRunning() const { return m_bRunning; }
    // Sends `msg` to the first instance; false at once in the first instance itself.
    bool sendMessage(const QString& msg);
    // How long a connection may stay silent before it is dropped with a log line (1000 ms);
    // tests lengthen it to tell an event loop held by a silent sender from a free one.
    static void SetReceiveTimeoutMs(int ms);

signals:
    // Every command received by the first instance. "app_exit" then ends the event loop.
    void messageAvailable(const QString& message);

private slots:
    void receiveMessage();

private:
    explicit SingleApplication(const QString& key);
    // Reads the one command of a connection, hands it on and closes the connection.
    void readCommand(QLocalSocket* socket);
    Q_DISABLE_COPY(SingleApplication)

    bool m_bRunning = false;
    QString m_strKey;
    QSharedMemory m_shmGuard;
    QLocalServer* m_pServer = nullptr;
};

extern SingleApplication* g_single_app;

}  // namespace Vesk
