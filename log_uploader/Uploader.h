#pragma once

#include <QDate>
#include <QHash>
#include <QObject>
#include <QString>
#include <map>
#include <string>

#include "LogUploadRecord.h"

class QTimer;

namespace Vesk {

// Feeds every released row of the log upload queue to the upload engine, removes the rows
// of completed files and ends the event loop once the main client is gone and the queue is
// empty. Lives on the main thread; the engine reaches it only through the queued signal.
class Uploader : public QObject {
    Q_OBJECT
public:
    static constexpr int UPLOAD_TIMER_INTERVAL_MS = 5000;
    // Reads of the queue in a row that may meet the main client's lock before the queue counts
    // as unreadable (about a minute of ticks).
    static constexpr int MAX_BUSY_READS = 12;

    explicit Uploader(QObject* parent = nullptr);
    ~Uploader() override;

    bool Start();
    int UploadLogFile(const LogUploadRecord::UploadRecord& row);
    void CheckExitCondition();

    // The extension headers sent with the file of one row; today gives the fallback order id.
    static std::map<std::string, std::string> MakeExtHeaders(const LogUploadRecord::UploadRecord& row,
                                                             const QDate& today);

signals:
    void uploadProgressChanged(QString path, int percent);

public slots:
    void OnUploadProgress(const QString& path, int percent);
    void OnUploadFileTimer();

private:
    // Queue row of a file the engine refused (-3).
    void DropRejectedRow(const LogUploadRecord::UploadRecord& row);
    // Reads the queue; on failure decides whether to try again at the next tick or to end.
    bool ReadQueue(QVector<LogUploadRecord::UploadRecord>& rows);
    void OnQueueReadFailed();

    LogUploadRecord m_logUploadRecord;
    QTimer* m_pUploadTimer = nullptr;
    // Per path, the highest id of a released row offered to the engine: a completion removes
    // those rows, not one queued for the same path after the offer.
    QHash<QString, qint64> m_offeredIds;
    int m_nBusyReads = 0;
    bool m_bQueueUnreadable = false;
};

// Progress callback registered with the engine; runs on the engine's worker thread.
void callback(const char* path, int percent, void* user_data);

}  // namespace Vesk
