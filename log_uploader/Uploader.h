#pragma once

#include <QDate>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <functional>
#include <QVector>
#include <map>
#include <string>

#include "CompletionProof.h"
#include "LogUploadRecord.h"
#include "ProofLedger.h"

class QSocketNotifier;
class QTimer;

namespace Vesk {

// Feeds every released row of the log upload queue to the upload engine, removes the rows
// of completed files and ends the event loop once the main client is gone and the queue is
// empty. Lives on the main thread and never waits for the engine: offers are messages, and
// the engine reaches it only through queued signals. A pass reads the queue only when it
// changed, and offers a row again only when its file changed.
class Uploader : public QObject {
    Q_OBJECT
public:
    static constexpr int UPLOAD_TIMER_INTERVAL_MS = 5000;
    // Reads of the queue in a row that may meet another program's lock, once the main client is
    // gone, before the run ends with the rows left for the next start (about a minute of ticks).
    // While the client runs a busy queue only delays the uploads.
    static constexpr int MAX_BUSY_READS = 12;
    // How long one queue operation waits for another program's lock: the main thread answers
    // app_exit only after it, and a busy queue is simply tried again at the next pass.
    static constexpr int QUEUE_BUSY_TIMEOUT_MS = 200;
    // Once nothing but completion checks still asking keeps the program (the main client gone),
    // how long they may still answer before they are abandoned, their reports kept for the next
    // start: a service that never answers does not hold the exit.
    static constexpr int PROOF_EXIT_GRACE_MS = 500;
    // Longest value of a row's fact sent as a header (bytes of UTF-8); real ones are short.
    static constexpr int MAX_HEADER_VALUE_BYTES = 1024;
    // After a failed check that the service holds a completed crash report: the first wait
    // before its rows are offered again, doubled per failure up to the longest.
    static constexpr qint64 PROOF_RETRY_FIRST_MS = 30000;
    static constexpr qint64 PROOF_RETRY_LONGEST_MS = 600000;
    // A completed upload whose check gets no answer at all (the query fails) is not uploaded
    // again: its check is asked again (at each start, and after the waits above), and it is kept,
    // rows and file, for at most this long after the first check without an answer; then the
    // service's answer to its last chunk stands.
    static constexpr qint64 PROOF_NO_ANSWER_KEEP_MS = 7LL * 24 * 3600 * 1000;
    // How often the main client's presence is probed where its process cannot be watched: its
    // departure is acted on within this.
    static constexpr int PRESENCE_INTERVAL_MS = 500;
    // A file whose times lie less than this in the past may still change without its times
    // changing (timestamp granularity): it is offered again at every pass.
    static constexpr qint64 SETTLE_NS = 2000000000;
    // Longest slice of a pass on the event loop: app_exit and the main client's departure are
    // answered between slices, whatever the queue holds.
    static constexpr qint64 PASS_SLICE_NS = 10000000;

    explicit Uploader(QObject* parent = nullptr);
    ~Uploader() override;

    bool Start();
    int UploadLogFile(const LogUploadRecord::UploadRecord& row);
    void CheckExitCondition();
    // How often the whole queue has been read (tests count the reads a burst of events costs).
    int QueueReads() const { return m_nQueueReads; }

    // The extension headers sent with the file of one row; today gives the fallback order id.
    static std::map<std::string, std::string> MakeExtHeaders(const LogUploadRecord::UploadRecord& row,
                                                             const QDate& today);

    // How a completed crash report is checked with the service (tests put their own in); it
    // runs on a thread of Qt's pool.
    void SetCompletionCheck(std::function<CompletionProof::Answer(const CompletionProof::Query&)> check);
    // Where completions whose check got no answer are kept across runs (Start sets the file in
    // the engine's data folder; without one they are kept for this run only).
    void SetProofLedgerFile(const QString& path);
    // The wall clock the driver reads, nanoseconds since the epoch (tests put their own in): when
    // a file is at rest, and when a crash report's wait before it is offered again has passed.
    void SetClock(std::function<qint64()> nowNs);
    // What a file was when it was last offered: size, times, inode and device.
    struct FileStamp {
        qint64 size = -1;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        quint64 inode = 0;
        quint64 device = 0;
        bool operator==(const FileStamp& o) const {
            return size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs && inode == o.inode &&
                   device == o.device;
        }
    };

signals:
    void uploadProgressChanged(QString path, int percent);
    void uploadRefused(QString path, int result);

public slots:
    void OnUploadProgress(const QString& path, int percent);
    void OnUploadRefused(const QString& path, int result);
    // One whole pass over the queue at once (tests and benchmarks drive the driver with it).
    void OnUploadFileTimer();
    // A pass in slices of at most PASS_SLICE_NS, the rest continued from the event loop; none
    // begins while one is still going.
    void OnPassTimer();
    void OnPresenceTimer();

private:
    // A pass: BeginPass takes the rows (false when the queue cannot be read), RunPassRows offers
    // them from where the pass stands until done (true) or `budgetNs` has gone by (-1: no limit),
    // EndPass checks whether to end the program.
    bool BeginPass();
    bool RunPassRows(qint64 budgetNs);
    void EndPass();
    void ContinuePass();
    // Watches the main client's process (or, without a process handle, probes it while it runs);
    // OnClientEnded acts on its end.
    void WatchClient();
    void StopWatchingClient();
    void OnClientEnded();
    // Queue row of a file the engine refused (-3).
    void DropRejectedRow(const LogUploadRecord::UploadRecord& row);
    void DropRejectedRows(const QString& path, qint64 upToId);
    // Opens the queue, where the first open at start met a lock; false while it cannot be
    // opened (OnQueueReadFailed, or the end of the run when it cannot be opened at all).
    bool OpenQueue();
    // Reads the queue; on failure decides whether to try again at the next tick or to end.
    bool ReadQueue(QVector<LogUploadRecord::UploadRecord>& rows);
    // The queue as last read, read again only when its change mark moved. False when it
    // cannot be read (OnQueueReadFailed has decided what next).
    bool RefreshRows();
    void OnQueueReadFailed();
    // One exit check for a burst of completions, after the events already queued: with a long
    // queue each check reads every row, and one per completion kept the loop from app_exit.
    void ScheduleExitCheck();
    // The queue met another program's lock; EndUnreadable ends the run for good.
    void OnQueueBusy();
    void EndUnreadable();
    // Removes the rows a completed upload was offered for (remembering them when that fails),
    // then a crash report no other row names.
    void FinishRows(const QString& path, qint64 offeredId);
    // Tries again to remove rows of completed uploads whose removal failed.
    void RetryUnremovedRows();
    // Asks, off the main thread, whether the service holds a completed crash report.
    void StartProof(const QString& path, qint64 offeredId);
    void OnProofAnswered(const QString& path, qint64 offeredId, CompletionProof::Answer answer);
    // A completion whose check got no answer before: asked again (true), or, when the file
    // changed since, forgotten so that it is offered (false).
    bool ResumeUnansweredProof(const LogUploadRecord::UploadRecord& row, const QByteArray& encodedPath);
    // Forgets kept completions whose rows are gone.
    void PruneProofLedger();
    // Rows this run has nothing more to do for: completed but not removable, refused by the
    // service, or a crash report whose completion the service did not confirm.
    bool IsSettledForThisRun(const LogUploadRecord::UploadRecord& row) const;
    qint64 NowNs() const;

    LogUploadRecord m_logUploadRecord;
    QTimer* m_pUploadTimer = nullptr;
    QTimer* m_pPresenceTimer = nullptr;
    QSocketNotifier* m_pClientWatch = nullptr;  // on the main client's process handle
    bool m_bClientWasRunning = false;
    // Per path, the highest id of a released row offered to the engine: a completion removes
    // those rows, not one queued for the same path after the offer.
    QHash<QString, qint64> m_offeredIds;
    // Per path, the order id sent with the last offer (the key of the metadata query).
    QHash<QString, std::string> m_offeredOrderIds;
    // Per path, the highest id of rows of a completed upload that could not be removed: not
    // offered again (a later removal finishes them without another upload).
    QHash<QString, qint64> m_unremovedIds;
    // Per path, the highest id of rows whose file the service refused; the engine holds it back.
    QHash<QString, qint64> m_refusedIds;
    // Crash reports whose completion awaits the service's confirmation.
    struct PendingProof {
        qint64 offeredId = 0;
        bool asking = false;
        qint64 retryAtMs = 0;  // milliseconds since the epoch, by NowNs()
        // The last check got no answer: after the wait the check is asked again, the file is not
        // offered (sent) again.
        bool queryOnly = false;
    };
    QHash<QString, PendingProof> m_pendingProofs;
    // Per path, the checks in a row that did not confirm a crash report's completion: its wait
    // grows with them, across the offers in between.
    QHash<QString, int> m_proofFailures;
    std::function<CompletionProof::Answer(const CompletionProof::Query&)> m_fnCompletionCheck =
        &CompletionProof::Ask;
    ProofLedger m_proofLedger;
    int m_nProofsAsking = 0;
    std::function<qint64()> m_fnClockNs;  // empty: the system's wall clock
    // Per path, the file as the engine took its last offer; an unchanged file is not offered again.
    QHash<QString, FileStamp> m_offeredStamps;
    // The rows of the last read and the queue's change mark then.
    QVector<LogUploadRecord::UploadRecord> m_rows;
    QVector<QByteArray> m_rowPaths;  // UTF-8 paths of m_rows
    // Per row of m_rows, its file as the engine took its last offer (size -1: not offered); a
    // pass over unchanged rows costs a stat and this comparison per row.
    QVector<FileStamp> m_rowStamps;
    bool m_bRowsChanged = true;  // m_rows was read again since the last pass
    // The pass going on: the rows as it began, where it stands.
    struct PassState {
        QVector<LogUploadRecord::UploadRecord> rows;
        QVector<QByteArray> paths;
        bool rowsChanged = false;
        qint64 now = 0;
        int next = 0;
        qint64 doneUpToId = -1;  // the highest row id the pass has come to
        bool active = false;
    };
    PassState m_pass;
    QPair<qint64, quint64> m_rowsMark{-1, 0};
    bool m_bRowsRead = false;
    int m_nBusyReads = 0;
    int m_nQueueReads = 0;
    bool m_bExitCheckDue = false;
    bool m_bQueueUnreadable = false;
    bool m_bQueueToOpen = false;  // the open at start met a lock
    // Runs the exit check once completion checks have had PROOF_EXIT_GRACE_MS; while it does,
    // checks still asking no longer keep the program.
    QTimer* m_pProofGraceTimer = nullptr;
    bool m_bAbandonChecks = false;
};

// Progress callback registered with the engine; runs on the engine's worker thread.
void callback(const char* path, int percent, void* user_data);
// Refusal callback registered with the engine; runs on the engine's worker thread.
void refusalCallback(const char* path, int result, void* user_data);

}  // namespace Vesk
