#include "HttpTransfer.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

namespace Vesk {

namespace {
const qint64 READ_BLOCK_SIZE = 1024;
}

CHttpTransfer::CHttpTransfer(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_pManager(manager) {}

CHttpTransfer::~CHttpTransfer() {
    if (m_bOwnManager) delete m_pManager;
    delete m_pFile;
}

bool CHttpTransfer::httpDownload(const QString& url, const QString& dirPath) {
    qDebug() << "start httpDownload url:" << url << " filepath:" << dirPath;
    const QString fileName = DownloadFileName(url);
    if (fileName.isEmpty()) return false;

    const QUrl qurl(url, QUrl::TolerantMode);
    QNetworkRequest request(qurl);
    request.setAttribute(QNetworkRequest::FollowRedirectsAttribute, true);
    if (!m_pManager) {
        m_pManager = new QNetworkAccessManager(this);
        m_bOwnManager = true;
    }
    m_pReply = m_pManager->get(request);
    connect(m_pReply, &QNetworkReply::readyRead, this, &CHttpTransfer::httpReadyRead, Qt::DirectConnection);
    connect(m_pReply, &QNetworkReply::downloadProgress, this, &CHttpTransfer::downloadProgress,
            Qt::DirectConnection);
    connect(m_pReply, &QNetworkReply::finished, this, &CHttpTransfer::httpReadFinish, Qt::DirectConnection);

    QDir dir(dirPath);
    if (!dir.exists()) dir.mkpath(dir.absolutePath());
    m_filePath = dirPath + fileName;
    return true;
}

QString CHttpTransfer::DownloadFileName(const QString& url) {
    const QString fileName = QUrl(url, QUrl::TolerantMode).fileName(QUrl::FullyDecoded);
    // "." and ".." (also written as %2E%2E) would name the folder or its parent, not a file.
    if (fileName == QLatin1String(".") || fileName == QLatin1String("..")) return QString();
    return fileName;
}

void CHttpTransfer::stopDownload() {
    if (m_pReply) m_pReply->abort();
}

void CHttpTransfer::httpReadyRead() {
    if (!m_pFile) {
        qDebug() << "first httpReadyRead ready then write file.";
        m_pFile = new QFile(m_filePath);
        if (!m_pFile->open(QIODevice::WriteOnly)) {
            const QString message =
                QStringLiteral("m_pFile->open() err : ") + QString::number(m_pFile->error());
            qCritical() << message;
            delete m_pFile;
            m_pFile = nullptr;
            emit sig_downloadFailed(-1, message);
            return;
        }
    }
    char buffer[READ_BLOCK_SIZE];
    for (;;) {
        const qint64 n = m_pReply->read(buffer, READ_BLOCK_SIZE);
        if (n <= 0) break;
        m_pFile->write(buffer, n);
    }
}

void CHttpTransfer::downloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
    if (bytesTotal <= 0) {
        qCritical() << "downloadProgress bytesTotal == 0.";
        return;
    }
    const int percent = static_cast<int>(bytesReceived * 100 / bytesTotal);
    emit sig_downloadPro(percent);
    qDebug() << m_filePath << " downprogress:" << QString::number(percent) + QLatin1Char('%');
}

void CHttpTransfer::httpReadFinish() {
    qDebug() << "httpReadFinish finish .";
    const QNetworkReply::NetworkError error = m_pReply->error();
    if (error != QNetworkReply::NoError) {
        const QString message = QStringLiteral("httpReadFinish err : ") + QString::number(error);
        qCritical() << message;
        // What arrived stays readable in the file while the transfer lives on.
        if (m_pFile) m_pFile->flush();
        emit sig_downloadFailed(static_cast<int>(error), message);
        return;
    }
    m_pReply->deleteLater();
    m_pReply = nullptr;  // released: a later stopDownload must not reach it
    if (m_pFile) {
        m_pFile->flush();
        m_pFile->close();
    }
    emit sig_downloadSucc(m_filePath);
}

void CHttpTransfer::httpReplayError(QNetworkReply::NetworkError error) {
    const QString message = QStringLiteral("httpReplayError err:") + QString::number(error);
    qCritical() << message;
    emit sig_downloadFailed(static_cast<int>(error), message);
}

}  // namespace Vesk
