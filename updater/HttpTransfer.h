#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>

class QFile;
class QNetworkAccessManager;

namespace Vesk {

// One HTTP(S) download streamed into a folder. Serves a single httpDownload; after
// sig_downloadSucc or sig_downloadFailed it touches nothing, so a receiver may delete it.
class CHttpTransfer : public QObject {
    Q_OBJECT
public:
    explicit CHttpTransfer(QNetworkAccessManager* manager = nullptr, QObject* parent = nullptr);
    ~CHttpTransfer() override;

    // Downloads `url` into `dirPath` (which ends with "/") under the URL's decoded file
    // name; false, without any signal, when the URL has no file name (or "." or "..").
    bool httpDownload(const QString& url, const QString& dirPath);
    // The URL's decoded file name, or empty when it has none (or it is "." or "..").
    static QString DownloadFileName(const QString& url);
    void stopDownload();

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
    QNetworkAccessManager* m_pManager = nullptr;
    QNetworkReply* m_pReply = nullptr;
    QFile* m_pFile = nullptr;
    QString m_filePath;
    bool m_bOwnManager = false;
};

}  // namespace Vesk
