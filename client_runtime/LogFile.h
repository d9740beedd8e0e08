#pragma once
// A program's own log file that stays small however many runs write to it: each run appends,
// and a line that would take the file past its cap first moves it to "<name>.1" (replacing
// the one before), so the two together never hold more than twice the cap.
#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QtGlobal>

namespace Vesk {

class LogFile {
public:
    static constexpr qint64 DEFAULT_CAP = 1024 * 1024;
    // A longer line is cut here.
    static constexpr int MAX_LINE_BYTES = 4096;

    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens path for appending (owner-only), creating its folder. False when the file cannot
    // be opened.
    bool Open(const QString& path, qint64 cap = DEFAULT_CAP);
    void Close();
    bool IsOpen() const;
    QString Path() const;

    // One line (a line feed is added), flushed at once. Safe from any thread.
    void Write(const QByteArray& line);

    // Qt's messages go to this file (with time and level) as well as where they went before.
    // Null restores the handler in force before.
    static void CaptureMessages(LogFile* file);

private:
    bool OpenLocked();
    void MoveAsideLocked();

    mutable QMutex m_mutex;
    QString m_strPath;
    qint64 m_nCap = DEFAULT_CAP;
    QFile m_file;
};

}  // namespace Vesk
