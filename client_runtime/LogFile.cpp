/*
 * Appends capped, flushed lines to one file under a mutex, rotating it to "<path>.1" when a line
 * would cross the cap. It can also route Qt's message handler into one LogFile at a time through
 * an atomic pointer, chaining to the handler installed before.
 */
#include "LogFile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <atomic>

namespace Vesk {

namespace {

// Atomic because the handler may run on any thread while CaptureMessages swaps it.
std::atomic<LogFile*> g_captured{nullptr};
QtMessageHandler g_previous = nullptr;

const char* LevelName(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return "debug";
        case QtInfoMsg:
            return "info";
        case QtWarningMsg:
            return "warning";
        case QtCriticalMsg:
            return "critical";
        case QtFatalMsg:
            return "fatal";
    }
    return "?";
}

void Capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (LogFile* file = g_captured.load()) {
        file->Write(QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                    LevelName(type) + ": " + message.toUtf8());
    }
    if (g_previous) g_previous(type, context, message);
}

}  // namespace

LogFile::~LogFile() {
    // Detaches the handler first, so no message is written into an object being destroyed.
    if (g_captured.load() == this) CaptureMessages(nullptr);
    Close();
}

bool LogFile::Open(const QString& path, qint64 cap) {
    QMutexLocker lock(&m_mutex);
    if (m_file.isOpen()) m_file.close();
    m_strPath = path;
    m_nCap = cap > 0 ? cap : DEFAULT_CAP;
    QDir().mkpath(QFileInfo(path).absolutePath());
    return OpenLocked();
}

void LogFile::Close() {
    QMutexLocker lock(&m_mutex);
    if (m_file.isOpen()) m_file.close();
}

bool LogFile::IsOpen() const {
    QMutexLocker lock(&m_mutex);
    return m_file.isOpen();
}

QString LogFile::Path() const {
    QMutexLocker lock(&m_mutex);
    return m_strPath;
}

void LogFile::Write(const QByteArray& line) {
    QMutexLocker lock(&m_mutex);
    if (!m_file.isOpen()) return;
    // Even one line never takes the file past its cap.
    QByteArray text = line.left(static_cast<int>(qMin<qint64>(MAX_LINE_BYTES, m_nCap)) - 1);
    text += '\n';
    const qint64 at = m_file.size();
    // Only a non-empty file is moved aside; an empty one always takes the line, which the cut
    // above already keeps within the cap.
    if (at > 0 && at + text.size() > m_nCap) {
        m_file.close();
        MoveAsideLocked();
        // If reopening fails, the file stays closed and later writes are dropped until Open
        // succeeds again.
        if (!OpenLocked()) return;
    }
    m_file.write(text);
    m_file.flush();
}

void LogFile::CaptureMessages(LogFile* file) {
    LogFile* before = g_captured.exchange(file);
    // The previous handler is saved only on the first install and restored only when capture ends,
    // so swapping one file for another keeps the chain intact.
    if (file && !before) {
        g_previous = qInstallMessageHandler(&Capture);
    } else if (!file && before) {
        qInstallMessageHandler(g_previous);
        g_previous = nullptr;
    }
}

bool LogFile::OpenLocked() {
    m_file.setFileName(m_strPath);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    // It may carry paths and addresses of the user: readable by the owner only.
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

void LogFile::MoveAsideLocked() {
    const QString aside = m_strPath + QStringLiteral(".1");
    QFile::remove(aside);
    QFile::rename(m_strPath, aside);
}

}  // namespace Vesk
