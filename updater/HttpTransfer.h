#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>

class QFile;
class QNetworkAccessManager;

namespace Vesk {

// One HTTP(S) download streamed into a folder. Serves a single httpDownload; after
// sig_downloadSucc or sig_downloadFailed it touches nothing, so a receiver may delete it.
//
// A download that fails part-way keeps its file and a record beside it (RecordPath) with
// the URL, the server's validator (ETag or Last-Modified) and the bytes held; the next
// download of the same URL into the same folder asks only for the rest.
class CHttpTransfer : public QObject {
    Q_OBJECT
public:
    // A transfer that receives no bytes for this long fails (there is no limit on its
    // whole length).
    static constexpr int DEFAULT_NO_DATA_TIMEOUT_MS = 30000;

    explicit CHttpTransfer(QNetworkAccessManager* manager = nullptr, QObject* parent = nullptr);
    ~CHttpTransfer() override;

    // Downloads `url` into `dirPath` (which ends with "/") under the URL's decoded file
    // name; false, without any signal, when the URL has no file name (or "." or "..").
    bool httpDownload(const QString& url, const QString& dirPath);
    // The URL's decoded file name, or empty when it has none (or it is "." or "..").
    static QString DownloadFileName(const QString& url);
    void stopDownload();

    // The resume record kept beside a partial download of `filePath`.
    static QString RecordPath(const QString& filePath);
    // Removes a downloaded (or partial) file together with its resume record.
    static void DiscardDownload(const QString& filePath);
    // The no-data limit of transfers started from now on (tests shorten it); 0 or less
    // restores the default.
    static void SetNoDataTimeout(int ms);

signals:
    void sig_downloadPro(int percent);
    void sig_downloadSucc(QString filePath);
    void sig_downloadFailed(int code, QString errMsg);

public slots:
    void httpReadyRead();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void httpReadFinish();
    void httpReplayError(QNetworkReply::NetworkError error);

private:
    void SendRequest(qint64 resumeFrom);
    // Decides, once the answer's status is known, whether its body is appended to the
    // held bytes, replaces them, or the request goes out again from byte 0. False when
    // the request was sent again.
    bool BeginAnswer();
    void SaveRecord();
    void ReleaseReply();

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
    bool m_bCounting = false;  // the answer's body counts as held bytes
    bool m_bWriteBody = true;  // false for an error answer to a resumed request
};

}  // namespace Vesk
