#include "HttpTransfer.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

namespace Vesk {

namespace {
const qint64 READ_BLOCK_SIZE = 1024;
// The record is rewritten after this many new bytes, so a killed process loses little.
const qint64 RECORD_STEP = 1024 * 1024;
// A record is a few hundred bytes; anything larger is not ours.
const qint64 MAX_RECORD_SIZE = 64 * 1024;
const QString RECORD_SUFFIX = QStringLiteral(".resume");

int g_noDataTimeoutMs = CHttpTransfer::DEFAULT_NO_DATA_TIMEOUT_MS;

struct ResumeRecord {
    QString url;
    QString etag;
    QString lastModified;
    qint64 bytes = 0;
};

bool ReadRecord(const QString& path, ResumeRecord& record) {
    QFile file(path);
    if (file.size() > MAX_RECORD_SIZE || !file.open(QIODevice::ReadOnly)) return false;
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(MAX_RECORD_SIZE));
    if (!doc.isObject()) return false;
    const QJsonObject o = doc.object();
    record.url = o.value(QStringLiteral("url")).toString();
    record.etag = o.value(QStringLiteral("etag")).toString();
    record.lastModified = o.value(QStringLiteral("lastModified")).toString();
    record.bytes = static_cast<qint64>(o.value(QStringLiteral("bytes")).toDouble(0));
    return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST, or -1 for any other text.
qint64 ContentRangeStart(const QByteArray& header) {
    static const QRegularExpression form(
        QStringLiteral("^\\s*bytes\\s+(\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)\\s*$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(header));
    if (!m.hasMatch()) return -1;
    return m.captured(1).toLongLong();
}
}  // namespace

CHttpTransfer::CHttpTransfer(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_pManager(manager) {}

CHttpTransfer::~CHttpTransfer() {
    // A failed or abandoned reply is released with the transfer, not kept by the manager.
    ReleaseReply();
    if (m_bOwnManager) delete m_pManager;
    delete m_pFile;
}

QString CHttpTransfer::RecordPath(const QString& filePath) {
    return filePath + RECORD_SUFFIX;
}

void CHttpTransfer::DiscardDownload(const QString& filePath) {
    QFile::remove(filePath);
    QFile::remove(RecordPath(filePath));
}

void CHttpTransfer::SetNoDataTimeout(int ms) {
    g_noDataTimeoutMs = ms > 0 ? ms : DEFAULT_NO_DATA_TIMEOUT_MS;
}

bool CHttpTransfer::httpDownload(const QString& url, const QString& dirPath) {
    qDebug() << "start httpDownload url:" << url << " filepath:" << dirPath;
    const QString fileName = DownloadFileName(url);
    if (fileName.isEmpty()) return false;

    if (!m_pManager) {
        m_pManager = new QNetworkAccessManager(this);
        m_bOwnManager = true;
    }
    QDir dir(dirPath);
    if (!dir.exists()) dir.mkpath(dir.absolutePath());
    m_filePath = dirPath + fileName;
    m_url = url;

    // Bytes held from an earlier attempt at the same URL are asked for no more; without a
    // validator the server could not tell whether they still belong to its file.
    ResumeRecord record;
    const QString recordPath = RecordPath(m_filePath);
    if (QFileInfo::exists(recordPath)) {
        const bool usable = ReadRecord(recordPath, record) && record.url == url &&
                            (!record.etag.isEmpty() || !record.lastModified.isEmpty()) && record.bytes > 0 &&
                            QFileInfo(m_filePath).isFile() && QFileInfo(m_filePath).size() >= record.bytes;
        if (usable) {
            m_etag = record.etag;
            m_lastModified = record.lastModified;
            m_nResumeFrom = record.bytes;
            qDebug() << "resuming" << m_filePath << "from byte" << m_nResumeFrom;
        } else {
            QFile::remove(recordPath);
        }
    }
    SendRequest(m_nResumeFrom);
    return true;
}

void CHttpTransfer::SendRequest(qint64 resumeFrom) {
    QNetworkRequest request(QUrl(m_url, QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::FollowRedirectsAttribute, true);
    request.setTransferTimeout(g_noDataTimeoutMs);
    // Byte ranges of a compressed answer would not match the bytes of the file.
    request.setRawHeader("Accept-Encoding", "identity");
    if (resumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + "-");
        request.setRawHeader("If-Range", (m_etag.isEmpty() ? m_lastModified : m_etag).toLatin1());
    }
    m_nResumeFrom = resumeFrom;
    m_bAnswerBegun = false;
    m_pReply = m_pManager->get(request);
    connect(m_pReply, &QNetworkReply::readyRead, this, &CHttpTransfer::httpReadyRead, Qt::DirectConnection);
    connect(m_pReply, &QNetworkReply::downloadProgress, this, &CHttpTransfer::downloadProgress,
            Qt::DirectConnection);
    connect(m_pReply, &QNetworkReply::finished, this, &CHttpTransfer::httpReadFinish, Qt::DirectConnection);
}

void CHttpTransfer::ReleaseReply() {
    if (!m_pReply) return;
    disconnect(m_pReply, nullptr, this, nullptr);
    if (!m_pReply->isFinished()) m_pReply->abort();
    m_pReply->deleteLater();
    m_pReply = nullptr;
}

bool CHttpTransfer::BeginAnswer() {
    m_bAnswerBegun = true;
    const int status = m_pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_nResumeFrom > 0) {
        const bool restart =
            status == 416 ||
            (status == 206 && ContentRangeStart(m_pReply->rawHeader("Content-Range")) != m_nResumeFrom);
        if (restart) {
            qWarning() << "held bytes of" << m_filePath << "not resumable (status" << status
                       << "), downloading from the start";
            QFile::remove(RecordPath(m_filePath));
            m_etag.clear();
            m_lastModified.clear();
            ReleaseReply();
            SendRequest(0);
            return false;
        }
        if (status == 206) {
            m_bCounting = true;
            m_nBase = m_nHeld = m_nRecorded = m_nResumeFrom;
            return true;
        }
        if (status != 200) {
            // An error answer: its body is no part of the file, and the held bytes stay.
            m_bWriteBody = false;
            return true;
        }
        // 200: the file changed or the server ignores ranges; the answer is the whole file.
        qDebug() << "whole file sent again for" << m_filePath;
    }
    m_nBase = m_nHeld = 0;
    m_nRecorded = -1;
    m_etag = QString::fromLatin1(m_pReply->rawHeader("ETag"));
    m_lastModified = QString::fromLatin1(m_pReply->rawHeader("Last-Modified"));
    // Weak validators cannot vouch for bytes, only for meaning.
    if (m_etag.startsWith(QLatin1String("W/"))) m_etag.clear();
    m_bCounting = status == 200 && (!m_etag.isEmpty() || !m_lastModified.isEmpty());
    if (!m_bCounting) QFile::remove(RecordPath(m_filePath));
    return true;
}

void CHttpTransfer::SaveRecord() {
    if (!m_bCounting || m_nHeld <= 0 || m_nHeld == m_nRecorded) return;
    QJsonObject o;
    o.insert(QStringLiteral("url"), m_url);
    o.insert(QStringLiteral("etag"), m_etag);
    o.insert(QStringLiteral("lastModified"), m_lastModified);
    o.insert(QStringLiteral("bytes"), static_cast<double>(m_nHeld));
    QSaveFile file(RecordPath(m_filePath));
    if (file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) > 0 &&
        file.commit()) {
        m_nRecorded = m_nHeld;
    } else {
        qCritical() << "resume record not written for" << m_filePath;
    }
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
    if (!m_bAnswerBegun && !BeginAnswer()) return;
    if (!m_bWriteBody) {
        char discard[READ_BLOCK_SIZE];
        while (m_pReply->read(discard, READ_BLOCK_SIZE) > 0) {
        }
        return;
    }
    if (!m_pFile) {
        qDebug() << "first httpReadyRead ready then write file.";
        m_pFile = new QFile(m_filePath);
        // Appended to the held bytes, or written from the start over whatever was there.
        const bool append = m_nBase > 0;
        const bool opened =
            append ? m_pFile->open(QIODevice::ReadWrite) && m_pFile->resize(m_nBase) && m_pFile->seek(m_nBase)
                   : m_pFile->open(QIODevice::WriteOnly);
        if (!opened) {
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
        const qint64 written = m_pFile->write(buffer, n);
        if (!m_bCounting) continue;
        if (written != n) {
            // The file no longer holds the answer's bytes in order: nothing to resume from.
            m_bCounting = false;
            QFile::remove(RecordPath(m_filePath));
            continue;
        }
        m_nHeld += written;
    }
    if (m_bCounting && m_nHeld - qMax<qint64>(m_nRecorded, 0) >= RECORD_STEP) {
        m_pFile->flush();
        SaveRecord();
    }
}

void CHttpTransfer::downloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
    if (!m_bAnswerBegun && !BeginAnswer()) return;
    if (bytesTotal <= 0) {
        qCritical() << "downloadProgress bytesTotal == 0.";
        return;
    }
    // The share of the whole file, the bytes held before this answer included.
    const int percent = static_cast<int>((m_nBase + bytesReceived) * 100 / (m_nBase + bytesTotal));
    emit sig_downloadPro(percent);
    qDebug() << m_filePath << " downprogress:" << QString::number(percent) + QLatin1Char('%');
}

void CHttpTransfer::httpReadFinish() {
    qDebug() << "httpReadFinish finish .";
    if (!m_bAnswerBegun && !BeginAnswer()) return;
    const QNetworkReply::NetworkError error = m_pReply->error();
    if (error != QNetworkReply::NoError) {
        const QString message = QStringLiteral("httpReadFinish err : ") + QString::number(error);
        qCritical() << message;
        // What arrived stays readable in the file while the transfer lives on, and the
        // record lets the next download ask for the rest.
        if (m_pFile) m_pFile->flush();
        SaveRecord();
        emit sig_downloadFailed(static_cast<int>(error), message);
        return;
    }
    m_pReply->deleteLater();
    m_pReply = nullptr;  // released: a later stopDownload must not reach it
    if (m_pFile) {
        m_pFile->flush();
        m_pFile->close();
    }
    QFile::remove(RecordPath(m_filePath));
    emit sig_downloadSucc(m_filePath);
}

void CHttpTransfer::httpReplayError(QNetworkReply::NetworkError error) {
    const QString message = QStringLiteral("httpReplayError err:") + QString::number(error);
    qCritical() << message;
    emit sig_downloadFailed(static_cast<int>(error), message);
}

}  // namespace Vesk
