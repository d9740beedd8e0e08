#pragma once

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QVector>

class QFile;
class QNetworkAccessManager;
class QTimer;

namespace Vesk {

// One HTTP(S) download streamed into a folder. Serves a single httpDownload; it ends with
// exactly one of sig_downloadSucc or sig_downloadFailed, after which it touches nothing, so
// a receiver may delete it.
//
// Success means every byte the server announced arrived: each answer's body is counted
// against its Content-Length (and a 206's Content-Range), and the whole file against its
// total and the published size (SetExpectedSize). A body that ends short, runs long, or is
// followed by a second answer fails the transfer whatever the network layer says.
//
// Every download is bounded before it starts: by the published size, or by SetSizeLimit
// (DEFAULT_MAX_BYTES when neither is given). The moment a byte beyond that arrives the
// transfer fails, the file holds nothing past the limit and no record resumes it.
//
// The network layer is asked to hold at most READ_BUFFER_BYTES of the answer, the rest
// waiting in the connection until the file has taken what came before. Qt's network thread
// takes that limit only after the request has gone out, so an answer arriving first (a
// loaded machine) is read without it, and a fast endless one keeps that thread busy and
// its bytes from ever being announced. The transfer therefore also takes whatever the
// reply holds every DRAIN_INTERVAL_MS, so the size limit ends such an answer within that
// time; and a manager whose reply was abandoned (failed or stopped before its end) is not
// used again by a later transfer, which takes a fresh one, since its network thread may
// still be reading the abandoned stream.
//
// A download fails, keeping what it holds for the next run, when fewer than
// MIN_WINDOW_BYTES arrive in any RATE_WINDOW_MS, or when it runs past its deadline:
// DEADLINE_BASE_MS plus its limit at DEADLINE_BYTES_PER_SECOND.
//
// A download that fails part-way keeps its file and a record beside it (RecordPath) with
// the URL, the server's validator (ETag or Last-Modified), the bytes held and the file's
// total; the next download of the same URL into the same folder asks only for the rest.
// The record outlives a success too, until the caller has checked the file and calls
// AcceptDownload (or DiscardDownload).
class CHttpTransfer : public QObject {
    Q_OBJECT
public:
    // Fewer than MIN_WINDOW_BYTES in any RATE_WINDOW_MS fail the transfer (a server that
    // never answers fails the same way).
    static constexpr int RATE_WINDOW_MS = 30000;
    static constexpr qint64 MIN_WINDOW_BYTES = 1024;
    // The whole download has DEADLINE_BASE_MS plus its limit at this rate (256 kbit/s).
    static constexpr int DEADLINE_BASE_MS = 120000;
    static constexpr qint64 DEADLINE_BYTES_PER_SECOND = 32 * 1024;
    // The limit of a download with neither a published size nor a limit of its own.
    static constexpr qint64 DEFAULT_MAX_BYTES = 4LL * 1024 * 1024 * 1024;
    // The limit of a script whose entry publishes no size.
    static constexpr qint64 UNPUBLISHED_SCRIPT_MAX_BYTES = 1024 * 1024;
    // Answer bytes the network layer may hold before the transfer has written them.
    static constexpr qint64 READ_BUFFER_BYTES = 256 * 1024;
    // How often the transfer takes what the reply holds without waiting to be told.
    static constexpr int DRAIN_INTERVAL_MS = 20;

    // Codes of sig_downloadFailed besides the QNetworkReply::NetworkError values.
    static constexpr int ERR_TARGET = -1;      // the target cannot be opened or written
    static constexpr int ERR_INCOMPLETE = -2;  // the answer ended short, ran long or was replaced
    static constexpr int ERR_MISMATCH = -3;    // the server announces another size than published
    static constexpr int ERR_TOO_LARGE = -4;   // more bytes than the download's limit
    static constexpr int ERR_TOO_SLOW = -5;    // below the minimum rate, or past the deadline

    // The pace rules of transfers started from now on (tests make them short); 0 or less
    // for any value restores its default.
    static void SetPaceRules(int windowMs, qint64 minWindowBytes, int deadlineBaseMs,
                             qint64 deadlineBytesPerSecond);

    explicit CHttpTransfer(QNetworkAccessManager* manager = nullptr, QObject* parent = nullptr);
    ~CHttpTransfer() override;

    // Downloads `url` into `dirPath` (which ends with "/") under the URL's decoded file
    // name; false, without any signal, when the URL has no file name (or "." or "..").
    bool httpDownload(const QString& url, const QString& dirPath);
    // The URL's decoded file name, or empty when it has none (or it is "." or "..").
    static QString DownloadFileName(const QString& url);
    void stopDownload();
    // The size the publisher gives for the file (0 or less: none); an answer announcing
    // another size fails, and without a Content-Length the count must reach it. It is also
    // the download's limit. Call before httpDownload.
    void SetExpectedSize(qint64 bytes);
    // The limit of a download without a published size (0 or less: DEFAULT_MAX_BYTES).
    void SetSizeLimit(qint64 bytes);
    // After a failure: the file's name and a short reason, for the user (the system's own
    // words for a disk that refuses bytes).
    QString FailedFileName() const;
    QString FailureReason() const { return m_reason; }

    // The resume record kept beside a partial download of `filePath`.
    static QString RecordPath(const QString& filePath);
    // Removes a downloaded (or partial) file together with its resume record.
    static void DiscardDownload(const QString& filePath);
    // The downloaded file passed its checks: its resume record is no longer needed.
    static void AcceptDownload(const QString& filePath);

signals:
    void sig_downloadPro(int percent);
    void sig_downloadSucc(QString filePath);
    void sig_downloadFailed(int code, QString errMsg);

public slots:
    void httpReadyRead();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void httpReadFinish();
    void httpReplayError(QNetworkReply::NetworkError error);
    // The reply's status and headers arrived (again, when the network layer re-sent the
    // request on its own).
    void httpMetaDataChanged();
    void httpRedirected();

private slots:
    void CheckPace();
    // Takes what the reply holds even when the network layer has not announced it.
    void Drain();

private:
    void SendRequest(qint64 resumeFrom);
    // Decides, once the answer's status is known, whether its body is appended to the
    // held bytes, replaces them, or the request goes out again from byte 0. False when
    // the request was sent again.
    bool BeginAnswer();
    // Restarts the request from byte 0, the held bytes and their record dropped.
    void Restart(const char* why);
    void SaveRecord();
    void ReleaseReply();
    // Ends the transfer with its one failure signal: the reply is aborted, what was held
    // and counted is kept (with its record) for the next attempt.
    void Fail(int code, const QString& message);
    // More bytes than the limit: nothing past it stays and nothing resumes it.
    void FailOverLimit(qint64 have);
    void StartWatch();
    void StopWatch();
    // The status of the current reply is a redirect the network layer follows itself.
    bool IsRedirect() const;
    // The reply is given up before its end: its manager is not for later transfers.
    void AbandonManager();
    static void ReleaseOwnManager(QNetworkAccessManager* manager);

    QNetworkAccessManager* m_pManager = nullptr;
    QNetworkReply* m_pReply = nullptr;
    QFile* m_pFile = nullptr;
    QString m_filePath;
    bool m_bOwnManager = false;

    QString m_url;
    QString m_etag;            // validator of the held bytes (or of the answer being counted)
    QString m_lastModified;    // the other validator form, used when no ETag was sent
    qint64 m_nResumeFrom = 0;  // bytes held when the request went out (0: whole file asked)
    qint64 m_nBase = 0;        // bytes of the file before this answer's body
    qint64 m_nHeld = 0;        // bytes of a 200/206 body written so far, from byte 0
    qint64 m_nRecorded = -1;   // m_nHeld when the record was last written
    bool m_bAnswerBegun = false;
    bool m_bCounting = false;   // the answer's body counts as held bytes
    bool m_bWriteBody = true;   // false for an error answer to a resumed request
    qint64 m_nPublished = -1;   // size given by the publisher; -1: none
    qint64 m_nTotal = -1;       // size of the whole file as announced; -1: unknown
    qint64 m_nAnnounced = -1;   // body bytes the current answer announced; -1: not said
    qint64 m_nAnswerBytes = 0;  // body bytes of the current answer read so far
    bool m_bEnded = false;      // the one outcome signal has been sent

    qint64 m_nLimit = -1;    // set with SetSizeLimit; -1: DEFAULT_MAX_BYTES
    qint64 m_nReceived = 0;  // answer bytes read over the whole transfer (pace)
    qint64 m_nDeadlineMs = 0;
    int m_nWindowMs = RATE_WINDOW_MS;
    qint64 m_nWindowBytes = MIN_WINDOW_BYTES;
    QElapsedTimer m_clock;
    QTimer* m_pWatch = nullptr;
    QTimer* m_pDrain = nullptr;
    struct PaceSample {
        qint64 ms;
        qint64 bytes;
    };
    QVector<PaceSample> m_samples;  // from the newest one a window old or older
    QByteArray m_block;             // one read's bytes
    int m_nLastPercent = -1;
    QString m_reason;
};

}  // namespace Vesk
