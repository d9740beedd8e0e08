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
#include <QCoreApplication>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace Vesk {

namespace {
const qint64 READ_BLOCK_SIZE = 64 * 1024;
// The record is rewritten after this many new bytes, so a killed process loses little.
const qint64 RECORD_STEP = 1024 * 1024;
// A record is a few hundred bytes; anything larger is not ours.
const qint64 MAX_RECORD_SIZE = 64 * 1024;
const QString RECORD_SUFFIX = QStringLiteral(".resume");
// Set on a manager whose reply was given up before its end.
const char* const ABANDONED_PROPERTY = "brevindalReplyAbandoned";

bool IsAbandoned(const QNetworkAccessManager* manager) {
    return manager && manager->property(ABANDONED_PROPERTY).toBool();
}

// Development and test builds: BREVINDAL_TEST_PAUSE_BEFORE_READ_LIMIT_MS holds the thread
// between sending a request and bounding its answer, as a loaded machine may.
void PauseBeforeReadLimitForTest() {
#ifdef BREVINDAL_RUNTIME_OVERRIDES
    const int pauseMs = qEnvironmentVariableIntValue("BREVINDAL_TEST_PAUSE_BEFORE_READ_LIMIT_MS");
    if (pauseMs > 0) QThread::msleep(static_cast<unsigned long>(qMin(pauseMs, 60000)));
#endif
}

int g_windowMs = CHttpTransfer::RATE_WINDOW_MS;
qint64 g_windowBytes = CHttpTransfer::MIN_WINDOW_BYTES;
int g_deadlineBaseMs = CHttpTransfer::DEADLINE_BASE_MS;
qint64 g_deadlineRate = CHttpTransfer::DEADLINE_BYTES_PER_SECOND;

// "1 KiB", "30 s": the units the README states the rules in.
QString Bytes(qint64 n) {
    if (n >= 1024 && n % 1024 == 0) return QString::number(n / 1024) + QStringLiteral(" KiB");
    return QString::number(n) + QStringLiteral(" bytes");
}
QString Seconds(qint64 ms) {
    return ms % 1000 == 0 ? QString::number(ms / 1000) + QStringLiteral(" s")
                          : QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

struct ResumeRecord {
    QString url;
    QString etag;
    QString lastModified;
    qint64 bytes = 0;
    qint64 total = -1;  // the whole file's size, when an answer announced it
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
    record.total = static_cast<qint64>(o.value(QStringLiteral("total")).toDouble(-1));
    return true;
}

// A decimal length of at most 18 digits: its value; -1 when absent, -2 for any other text
// (a repeated header reaches us joined with ", ").
qint64 ParseLength(const QByteArray& header) {
    const QByteArray text = header.trimmed();
    if (text.isEmpty()) return -1;
    if (text.size() > 18) return -2;
    for (const char c : text)
        if (c < '0' || c > '9') return -2;
    return text.toLongLong();
}

struct ContentRange {
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;  // -1 for "*"
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); false for any other text or an empty range.
bool ParseContentRange(const QByteArray& header, ContentRange& range) {
    static const QRegularExpression form(
        QStringLiteral("^\\s*bytes\\s+(\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)\\s*$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(header));
    if (!m.hasMatch()) return false;
    range.first = m.captured(1).toLongLong();
    range.last = m.captured(2).toLongLong();
    range.total = m.captured(3) == QLatin1String("*") ? -1 : m.captured(3).toLongLong();
    return range.last >= range.first && (range.total < 0 || range.last < range.total);
}
}  // namespace

CHttpTransfer::CHttpTransfer(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_pManager(manager) {}

CHttpTransfer::~CHttpTransfer() {
    // A failed or abandoned reply is released with the transfer, not kept by the manager.
    ReleaseReply();
    if (m_bOwnManager) ReleaseOwnManager(m_pManager);
    delete m_pFile;
}

void CHttpTransfer::ReleaseOwnManager(QNetworkAccessManager* manager) {
    if (!IsAbandoned(manager)) {
        delete manager;
        return;
    }
    // Deleting it would wait for its network thread, which may still be reading the
    // abandoned stream: it ends with the process.
    manager->setParent(QCoreApplication::instance());
}

void CHttpTransfer::AbandonManager() {
    if (m_pManager && m_pReply && !m_pReply->isFinished()) m_pManager->setProperty(ABANDONED_PROPERTY, true);
}

QString CHttpTransfer::RecordPath(const QString& filePath) {
    return filePath + RECORD_SUFFIX;
}

void CHttpTransfer::DiscardDownload(const QString& filePath) {
    QFile::remove(filePath);
    QFile::remove(RecordPath(filePath));
}

void CHttpTransfer::AcceptDownload(const QString& filePath) {
    QFile::remove(RecordPath(filePath));
}

void CHttpTransfer::SetPaceRules(int windowMs, qint64 minWindowBytes, int deadlineBaseMs,
                                 qint64 deadlineBytesPerSecond) {
    g_windowMs = windowMs > 0 ? windowMs : RATE_WINDOW_MS;
    g_windowBytes = minWindowBytes > 0 ? minWindowBytes : MIN_WINDOW_BYTES;
    g_deadlineBaseMs = deadlineBaseMs > 0 ? deadlineBaseMs : DEADLINE_BASE_MS;
    g_deadlineRate = deadlineBytesPerSecond > 0 ? deadlineBytesPerSecond : DEADLINE_BYTES_PER_SECOND;
}

void CHttpTransfer::SetExpectedSize(qint64 bytes) {
    m_nPublished = bytes > 0 ? bytes : -1;
}

void CHttpTransfer::SetSizeLimit(qint64 bytes) {
    m_nLimit = bytes > 0 ? bytes : -1;
}

QString CHttpTransfer::FailedFileName() const {
    return QFileInfo(m_filePath).fileName();
}

bool CHttpTransfer::httpDownload(const QString& url, const QString& dirPath) {
    qDebug() << "start httpDownload url:" << url << " filepath:" << dirPath;
    const QString fileName = DownloadFileName(url);
    if (fileName.isEmpty()) return false;

    QDir dir(dirPath);
    if (!dir.exists()) dir.mkpath(dir.absolutePath());
    m_filePath = dirPath + fileName;
    m_url = url;
    m_nTotal = m_nPublished;
    // Known before the first byte: the published size, or the caller's limit.
    m_nLimit = m_nPublished > 0 ? m_nPublished : m_nLimit > 0 ? m_nLimit : DEFAULT_MAX_BYTES;

    // Bytes held from an earlier attempt at the same URL are asked for no more; without a
    // validator the server could not tell whether they still belong to its file.
    ResumeRecord record;
    const QString recordPath = RecordPath(m_filePath);
    if (QFileInfo::exists(recordPath)) {
        const bool usable = ReadRecord(recordPath, record) && record.url == url &&
                            (!record.etag.isEmpty() || !record.lastModified.isEmpty()) && record.bytes > 0 &&
                            (record.total < 0 || record.bytes <= record.total) &&
                            (record.total < 0 || m_nPublished < 0 || record.total == m_nPublished) &&
                            record.bytes <= m_nLimit && record.total <= m_nLimit &&
                            QFileInfo(m_filePath).isFile() && QFileInfo(m_filePath).size() >= record.bytes;
        if (usable) {
            m_etag = record.etag;
            m_lastModified = record.lastModified;
            m_nResumeFrom = record.bytes;
            if (record.total >= 0) m_nTotal = record.total;
            qDebug() << "resuming" << m_filePath << "from byte" << m_nResumeFrom;
        } else {
            QFile::remove(recordPath);
        }
    }
    StartWatch();
    SendRequest(m_nResumeFrom);
    return true;
}

void CHttpTransfer::StartWatch() {
    m_nWindowMs = g_windowMs;
    m_nWindowBytes = g_windowBytes;
    // Whole seconds first: the limit may be near 2^62.
    m_nDeadlineMs = g_deadlineBaseMs + m_nLimit / g_deadlineRate * 1000 +
                    m_nLimit % g_deadlineRate * 1000 / g_deadlineRate;
    m_samples = {PaceSample{0, 0}};
    m_clock.start();
    m_pWatch = new QTimer(this);
    m_pWatch->setInterval(qBound(10, m_nWindowMs / 8, 1000));
    connect(m_pWatch, &QTimer::timeout, this, &CHttpTransfer::CheckPace);
    m_pWatch->start();
    m_pDrain = new QTimer(this);
    m_pDrain->setInterval(DRAIN_INTERVAL_MS);
    connect(m_pDrain, &QTimer::timeout, this, &CHttpTransfer::Drain);
    m_pDrain->start();
}

void CHttpTransfer::StopWatch() {
    if (m_pWatch) m_pWatch->stop();
    if (m_pDrain) m_pDrain->stop();
}

void CHttpTransfer::Drain() {
    if (m_bEnded || !m_pReply) return;
    // An answer read before the read limit reached the network thread may never be
    // announced: its bytes pile up in the reply, which only a read frees.
    if (m_pReply->bytesAvailable() > 0) httpReadyRead();
}

void CHttpTransfer::CheckPace() {
    if (m_bEnded) {
        StopWatch();
        return;
    }
    const qint64 now = m_clock.elapsed();
    if (now >= m_nDeadlineMs) {
        m_reason = QStringLiteral("not finished within ") + Seconds(m_nDeadlineMs);
        Fail(ERR_TOO_SLOW, QStringLiteral("download of ") + m_filePath + QStringLiteral(" ") + m_reason +
                               QStringLiteral(" (") + QString::number(m_nReceived) +
                               QStringLiteral(" bytes)"));
        return;
    }
    // Bytes since the newest sample at least a window old: a span of a window or more, so
    // a slow tick never makes a line look slower than it is.
    m_samples.append(PaceSample{now, m_nReceived});
    while (m_samples.size() >= 2 && m_samples.at(1).ms <= now - m_nWindowMs) m_samples.removeFirst();
    const PaceSample oldest = m_samples.first();
    if (now - oldest.ms >= m_nWindowMs && m_nReceived - oldest.bytes < m_nWindowBytes) {
        m_reason = QStringLiteral("less than ") + Bytes(m_nWindowBytes) + QStringLiteral(" in ") +
                   Seconds(m_nWindowMs);
        Fail(ERR_TOO_SLOW, QStringLiteral("download of ") + m_filePath + QStringLiteral(" too slow: ") +
                               QString::number(m_nReceived - oldest.bytes) + QStringLiteral(" bytes in ") +
                               Seconds(now - oldest.ms));
    }
}

void CHttpTransfer::SendRequest(qint64 resumeFrom) {
    if (!m_pManager || IsAbandoned(m_pManager)) {
        if (m_pManager) qDebug() << "a reply of this network manager was abandoned, using a fresh one";
        if (m_bOwnManager) ReleaseOwnManager(m_pManager);
        m_pManager = new QNetworkAccessManager(this);
        m_bOwnManager = true;
    }
    QNetworkRequest request(QUrl(m_url, QUrl::TolerantMode));
    request.setAttribute(QNetworkRequest::FollowRedirectsAttribute, true);
    // Byte ranges of a compressed answer would not match the bytes of the file.
    request.setRawHeader("Accept-Encoding", "identity");
    if (resumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + "-");
        request.setRawHeader("If-Range", (m_etag.isEmpty() ? m_lastModified : m_etag).toLatin1());
    }
    m_nResumeFrom = resumeFrom;
    m_bAnswerBegun = false;
    m_nAnswerBytes = 0;
    m_nAnnounced = -1;
    m_pReply = m_pManager->get(request);
    PauseBeforeReadLimitForTest();
    // Without a bound the network layer reads as fast as the line brings bytes, whatever the
    // file has taken. It reaches the network thread after the request (see Drain).
    m_pReply->setReadBufferSize(READ_BUFFER_BYTES);
    connect(m_pReply, &QNetworkReply::metaDataChanged, this, &CHttpTransfer::httpMetaDataChanged,
            Qt::DirectConnection);
    connect(m_pReply, &QNetworkReply::redirected, this, &CHttpTransfer::httpRedirected, Qt::DirectConnection);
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

bool CHttpTransfer::IsRedirect() const {
    const int status = m_pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 300 && status < 400 && m_pReply->hasRawHeader("Location");
}

void CHttpTransfer::Restart(const char* why) {
    qWarning() << "held bytes of" << m_filePath << "not resumable (" << why
               << "), downloading from the start";
    QFile::remove(RecordPath(m_filePath));
    m_etag.clear();
    m_lastModified.clear();
    m_nTotal = m_nPublished;
    ReleaseReply();
    SendRequest(0);
}

void CHttpTransfer::Fail(int code, const QString& message) {
    qCritical() << message;
    m_bEnded = true;
    StopWatch();
    if (m_reason.isEmpty()) m_reason = message;
    AbandonManager();
    ReleaseReply();
    if (m_pFile) {
        m_pFile->flush();
        m_pFile->close();
    }
    // What was counted stays readable, and the record lets the next download ask for the rest.
    SaveRecord();
    emit sig_downloadFailed(code, message);
}

bool CHttpTransfer::BeginAnswer() {
    m_bAnswerBegun = true;
    m_nAnswerBytes = 0;
    const int status = m_pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const qint64 length = ParseLength(m_pReply->rawHeader("Content-Length"));
    if (length == -2 && (status == 200 || status == 206)) {
        Fail(ERR_INCOMPLETE, QStringLiteral("unreadable Content-Length: ") +
                                 QString::fromLatin1(m_pReply->rawHeader("Content-Length")));
        return false;
    }
    m_nAnnounced = length >= 0 ? length : -1;
    if (m_nResumeFrom > 0) {
        if (status == 416) {
            Restart("status 416");
            return false;
        }
        if (status == 206) {
            ContentRange range;
            if (!ParseContentRange(m_pReply->rawHeader("Content-Range"), range) ||
                range.first != m_nResumeFrom) {
                Restart("the range does not start at the held bytes");
                return false;
            }
            // The answer belongs to the held bytes only if the server vouches with the same
            // validator the request named.
            const QString validator = QString::fromLatin1(
                m_etag.isEmpty() ? m_pReply->rawHeader("Last-Modified") : m_pReply->rawHeader("ETag"));
            if (validator != (m_etag.isEmpty() ? m_lastModified : m_etag)) {
                Restart("another validator");
                return false;
            }
            if (range.total > m_nLimit || range.last >= m_nLimit) {
                m_reason = QStringLiteral("the server announces more than the ") + QString::number(m_nLimit) +
                           QStringLiteral(" bytes allowed");
                Fail(ERR_TOO_LARGE, m_reason + QStringLiteral(" for ") + m_filePath);
                return false;
            }
            if (range.total >= 0 && m_nTotal >= 0 && range.total != m_nTotal) {
                Restart("another total size");
                return false;
            }
            if (m_nAnnounced >= 0 && m_nAnnounced != range.last - range.first + 1) {
                Fail(ERR_INCOMPLETE, QStringLiteral("Content-Length and Content-Range of ") + m_filePath +
                                         QStringLiteral(" disagree"));
                return false;
            }
            m_nAnnounced = range.last - range.first + 1;
            if (range.total >= 0) m_nTotal = range.total;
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
    if (status == 200 && m_nAnnounced >= 0) {
        if (m_nPublished < 0 && m_nAnnounced > m_nLimit) {
            m_reason = QStringLiteral("the server announces ") + QString::number(m_nAnnounced) +
                       QStringLiteral(" bytes, more than the ") + QString::number(m_nLimit) +
                       QStringLiteral(" allowed");
            Fail(ERR_TOO_LARGE, m_reason + QStringLiteral(" for ") + m_filePath);
            return false;
        }
        if (m_nPublished >= 0 && m_nAnnounced != m_nPublished) {
            Fail(ERR_MISMATCH, QStringLiteral("the server announces ") + QString::number(m_nAnnounced) +
                                   QStringLiteral(" bytes for ") + m_filePath +
                                   QStringLiteral(", published ") + QString::number(m_nPublished));
            return false;
        }
        m_nTotal = m_nAnnounced;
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
    if (m_nTotal >= 0) o.insert(QStringLiteral("total"), static_cast<double>(m_nTotal));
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
    AbandonManager();
    if (m_pReply) m_pReply->abort();
}

void CHttpTransfer::httpRedirected() {
    // The answer that counts is the one at the end of the redirects.
    m_bAnswerBegun = false;
    m_nAnswerBytes = 0;
    m_nAnnounced = -1;
}

void CHttpTransfer::httpMetaDataChanged() {
    if (m_bEnded || !m_pReply || IsRedirect()) return;
    if (!m_bAnswerBegun) {
        BeginAnswer();
        return;
    }
    // The network layer sent the request again on its own and a second answer follows the
    // first: its bytes would land behind the first one's as if they continued it.
    Fail(ERR_INCOMPLETE, QStringLiteral("a second answer arrived for ") + m_filePath +
                             QStringLiteral(" after ") + QString::number(m_nAnswerBytes) +
                             QStringLiteral(" bytes of the first"));
}

void CHttpTransfer::httpReadyRead() {
    if (m_bEnded || !m_pReply) return;
    if (!m_bAnswerBegun) {
        if (IsRedirect()) return;
        if (!BeginAnswer()) return;
    }
    if (m_block.size() != READ_BLOCK_SIZE) m_block.resize(READ_BLOCK_SIZE);
    if (!m_bWriteBody) {
        // An error answer's body is no part of the file, but it is still bounded.
        for (;;) {
            const qint64 n = m_pReply->read(m_block.data(), READ_BLOCK_SIZE);
            if (n <= 0) return;
            m_nReceived += n;
            m_nAnswerBytes += n;
            if (m_nAnswerBytes > m_nLimit) {
                m_reason = QStringLiteral("an error answer longer than ") + QString::number(m_nLimit) +
                           QStringLiteral(" bytes");
                Fail(ERR_TOO_LARGE, m_reason + QStringLiteral(" for ") + m_filePath);
                return;
            }
        }
    }
    if (!m_pFile) {
        qDebug() << "first httpReadyRead ready then write file.";
        m_pFile = new QFile(m_filePath);
        // Appended to the held bytes, or written from the start over whatever was there.
        // Unbuffered: what a write reports is what the file holds, so a refused write
        // leaves exactly the counted prefix.
        const bool append = m_nBase > 0;
        const bool opened = append ? m_pFile->open(QIODevice::ReadWrite | QIODevice::Unbuffered) &&
                                         m_pFile->resize(m_nBase) && m_pFile->seek(m_nBase)
                                   : m_pFile->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        if (!opened) {
            m_reason = m_pFile->errorString();
            const QString message = QStringLiteral("m_pFile->open() err : ") +
                                    QString::number(m_pFile->error()) + QStringLiteral(" ") +
                                    m_pFile->errorString() + QStringLiteral(" ") + m_filePath;
            delete m_pFile;
            m_pFile = nullptr;
            m_bCounting = false;  // nothing written: the record (if any) stays as it is
            Fail(ERR_TARGET, message);
            return;
        }
    }
    for (;;) {
        const qint64 n = m_pReply->read(m_block.data(), READ_BLOCK_SIZE);
        if (n <= 0) break;
        m_nReceived += n;
        qint64 take = n;
        const bool excess = m_nAnnounced >= 0 && m_nAnswerBytes + take > m_nAnnounced;
        if (excess) take = m_nAnnounced - m_nAnswerBytes;
        // Nothing past the limit reaches the file, whatever the headers said.
        const qint64 room = m_nLimit - (m_nBase + m_nAnswerBytes);
        const bool overLimit = take > room;
        if (overLimit) take = qMax<qint64>(room, 0);
        qint64 written = 0;
        while (written < take) {
            const qint64 w = m_pFile->write(m_block.constData() + written, take - written);
            if (w <= 0) break;
            written += w;
        }
        m_nAnswerBytes += written;
        if (m_bCounting) m_nHeld += written;
        if (written != take) {
            // Disk full, a file size limit: the file holds the counted bytes and no more.
            m_reason = m_pFile->errorString();
            Fail(ERR_TARGET,
                 QStringLiteral("writing ") + m_filePath + QStringLiteral(" failed: ") + m_reason);
            return;
        }
        if (overLimit) {
            FailOverLimit(m_nBase + m_nAnswerBytes + (n - take));
            return;
        }
        if (excess) {
            Fail(ERR_INCOMPLETE, QStringLiteral("more bytes than the ") + QString::number(m_nAnnounced) +
                                     QStringLiteral(" announced for ") + m_filePath);
            return;
        }
    }
    if (m_bCounting && m_nHeld - qMax<qint64>(m_nRecorded, 0) >= RECORD_STEP) SaveRecord();
}

void CHttpTransfer::FailOverLimit(qint64 have) {
    m_reason = QStringLiteral("more than the ") + QString::number(m_nLimit) +
               (m_nPublished > 0 ? QStringLiteral(" bytes published arrived")
                                 : QStringLiteral(" bytes allowed arrived"));
    // The answer is not the published file: none of it is resumed.
    m_bCounting = false;
    QFile::remove(RecordPath(m_filePath));
    Fail(ERR_TOO_LARGE, QStringLiteral("download of ") + m_filePath + QStringLiteral(" stopped at ") +
                            QString::number(have) + QStringLiteral(" bytes: ") + m_reason);
}

void CHttpTransfer::downloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
    if (m_bEnded || !m_pReply) return;
    if (!m_bAnswerBegun) {
        if (IsRedirect()) return;
        if (!BeginAnswer()) return;
    }
    if (bytesTotal <= 0) {
        // Once per transfer: an answer without a length reports progress many times a second.
        if (m_nLastPercent != -2) qCritical() << "downloadProgress bytesTotal == 0.";
        m_nLastPercent = -2;
        return;
    }
    // The share of the whole file, the bytes held before this answer included.
    const qint64 received = qMin(bytesReceived, bytesTotal);
    const int percent = static_cast<int>((m_nBase + received) * 100 / (m_nBase + bytesTotal));
    if (percent == m_nLastPercent) return;
    m_nLastPercent = percent;
    emit sig_downloadPro(percent);
    qDebug() << m_filePath << " downprogress:" << QString::number(percent) + QLatin1Char('%');
}

void CHttpTransfer::httpReadFinish() {
    qDebug() << "httpReadFinish finish .";
    if (m_bEnded || !m_pReply) return;
    if (!m_bAnswerBegun && !BeginAnswer()) return;
    // Bytes still buffered belong to this answer and are counted like the others.
    if (m_pReply->bytesAvailable() > 0) {
        httpReadyRead();
        if (m_bEnded) return;
    }
    const QNetworkReply::NetworkError error = m_pReply->error();
    if (error != QNetworkReply::NoError) {
        const QString message = QStringLiteral("httpReadFinish err : ") + QString::number(error);
        qCritical() << message;
        m_bEnded = true;
        StopWatch();
        m_reason = m_pReply->errorString();
        // What arrived stays readable in the file while the transfer lives on, and the
        // record lets the next download ask for the rest.
        if (m_pFile) m_pFile->flush();
        SaveRecord();
        emit sig_downloadFailed(static_cast<int>(error), message);
        return;
    }
    // "Finished without error" is the network layer's word only: the count decides. A
    // connection closed mid-body can end a reply this way.
    const qint64 have = m_nBase + m_nAnswerBytes;
    if (m_nAnnounced >= 0 && m_nAnswerBytes != m_nAnnounced) {
        Fail(ERR_INCOMPLETE, QStringLiteral("answer for ") + m_filePath + QStringLiteral(" ended after ") +
                                 QString::number(m_nAnswerBytes) + QStringLiteral(" of ") +
                                 QString::number(m_nAnnounced) + QStringLiteral(" bytes"));
        return;
    }
    if (m_bWriteBody && m_nTotal >= 0 && have != m_nTotal) {
        Fail(ERR_INCOMPLETE, QStringLiteral("download of ") + m_filePath + QStringLiteral(" holds ") +
                                 QString::number(have) + QStringLiteral(" of ") + QString::number(m_nTotal) +
                                 QStringLiteral(" bytes"));
        return;
    }
    m_bEnded = true;
    StopWatch();
    m_pReply->deleteLater();
    disconnect(m_pReply, nullptr, this, nullptr);
    m_pReply = nullptr;  // released: a later stopDownload must not reach it
    if (m_pFile) {
        m_pFile->flush();
        m_pFile->close();
    }
    // The record stays until the caller has checked the file (AcceptDownload).
    SaveRecord();
    emit sig_downloadSucc(m_filePath);
}

void CHttpTransfer::httpReplayError(QNetworkReply::NetworkError error) {
    if (m_bEnded) return;
    Fail(static_cast<int>(error), QStringLiteral("httpReplayError err:") + QString::number(error));
}

}  // namespace Vesk
