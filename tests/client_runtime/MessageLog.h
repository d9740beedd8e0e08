/*
 * Captures every message sent through Qt's message handler while an instance lives, in one static
 * vector that all instances share. The constructor empties it and installs its own handler, and
 * the destructor reinstalls the handler that was there before. Captured messages are not passed on
 * to that earlier handler.
 */
#pragma once

// Captures what this process logs through Qt's message handler while it is alive.
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

struct LoggedMessage {
    QtMsgType type;
    QString text;
};

class MessageLog {
public:
    MessageLog() {
        messages_().clear();
        previous_ = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog() { qInstallMessageHandler(previous_); }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    const std::vector<LoggedMessage>& messages() const { return messages_(); }
    QStringList texts() const {
        QStringList out;
        for (const LoggedMessage& m : messages_()) out << m.text;
        return out;
    }

private:
    static std::vector<LoggedMessage>& messages_() {
        static std::vector<LoggedMessage> messages;
        return messages;
    }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        messages_().push_back({type, text});
    }
    QtMessageHandler previous_ = nullptr;
};
