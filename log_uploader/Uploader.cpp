#include "Uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QFutureWatcher>
#include <QSet>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtDebug>
#include <algorithm>
#include <atomic>
#include <ctime>

#include "AppChannel.h"
#include "ServerConfig.h"
#include "upload_engine.h"

namespace Vesk {

namespace {

// The one driver; the engine's worker thread reaches it through this pointer.
std::atomic<Uploader*> g_pUploader{nullptr};

// A line break or NUL in a header value makes the engine refuse the file for good; the row
// would then stay in the queue forever and the program would never end.
// The value is cut to MAX_HEADER_VALUE_BYTES on a character boundary: every request of the file
// carries it, and the engine refuses a file whose headers are longer than a request may be.
std::string HeaderValue(const QString& value) {
    std::string text = value.toUtf8().toStdString();
    if (text.size() > static_cast<size_t>(Uploader::MAX_HEADER_VALUE_BYTES)) {
        size_t cut = Uploader::MAX_HEADER_VALUE_BYTES;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return text;
}

// Whether `row` is one of the rows up to `ids[row.filePath]`.
bool Covered(const QHash<QString, qint64>& ids, const LogUploadRecord::UploadRecord& row) {
    const auto it = ids.find(row.filePath);
    return it != ids.end() && row.id <= it.value();
}

bool IsCrashReport(const QString& path) {
    return path.endsWith(QStringLiteral("crash"), Qt::CaseInsensitive);
}

qint64 Nanoseconds(const timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 WallClockNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

}  // namespace

void callback(const char* path, int percent, void* /*user_data*/) {
    Uploader* uploader = g_pUploader.load();
    if (uploader) emit uploader->uploadProgressChanged(QString::fromUtf8(path), percent);
}

void refusalCallback(const char* path, int result, void* /*user_data*/) {
    Uploader* uploader = g_pUploader.load();
    if (uploader) emit uploader->uploadRefused(QString::fromUtf8(path), result);
}

Uploader::Uploader(QObject* parent) : QObject(parent) {
    connect(this, &Uploader::uploadProgressChanged, this, &Uploader::OnUploadProgress, Qt::QueuedConnection);
    connect(this, &Uploader::uploadRefused, this, &Uploader::OnUploadRefused, Qt::QueuedConnection);
    m_pProofGraceTimer = new QTimer(this);
    m_pProofGraceTimer->setSingleShot(true);
    m_pProofGraceTimer->setInterval(PROOF_EXIT_GRACE_MS);
    connect(m_pProofGraceTimer, &QTimer::timeout, this, [this] {
        m_bAbandonChecks = true;
        CheckExitCondition();
        m_bAbandonChecks = false;
    });
    // The main thread answers app_exit: it waits for the main client's lock a moment at most.
    m_logUploadRecord.SetBusyTimeoutMs(QUEUE_BUSY_TIMEOUT_MS);
    g_pUploader.store(this);
}

Uploader::~Uploader() {
    if (m_pUploadTimer && m_pUploadTimer->isActive()) m_pUploadTimer->stop();
    if (m_pPresenceTimer && m_pPresenceTimer->isActive()) m_pPresenceTimer->stop();
    StopWatchingClient();
    // The engine stops first: a completion check still asking the service ends with it at once,
    // unanswered (its report and rows stay for the next start); then its thread is waited for.
    // The worker may still report while it winds down; keep the pointer until it has ended.
    destroy_upload_sdk();
    QThreadPool::globalInstance()->waitForDone();
    Uploader* self = this;
    g_pUploader.compare_exchange_strong(self, nullptr);
}

bool Uploader::Start() {
    const QString dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/" +
                            QStringLiteral("log_uploader");
    if (!QDir(dataDir).exists()) QDir().mkpath(dataDir);
    const QString configDir = QCoreApplication::applicationDirPath() + "/../Resources";
    const QByteArray env = ServerConfig::GetInstance()->GetLogUploadEnv().toUtf8();

    const bool initialized = init_upload_sdk(dataDir.toUtf8().toStdString(), configDir.toUtf8().toStdString(),
                                             nullptr, env.constData());
    qDebug() << "data_dir" << dataDir << "config_dir" << configDir << "init_upload_sdk result"
             << (initialized ? "true" : "false");
    if (!initialized) {
        // Said once, here: the engine's own logs are silent until it has read a log level.
        qCritical().noquote() << "Cannot start the upload engine:"
                              << QString::fromStdString(init_upload_sdk_error());
        return false;
    }

    register_progress(&callback, nullptr);
    register_refusal(&refusalCallback, nullptr);
    SetProofLedgerFile(dataDir + QStringLiteral("/unconfirmed_completions.json"));
    if (!m_logUploadRecord.Init()) {
        if (!m_logUploadRecord.LastInitFailureIsTransient()) {
            qCritical() << "Cannot open the log upload queue; nothing can be uploaded";
            return false;
        }
        // The main client holds a lock for now: the passes open it, like a busy read.
        qWarning() << "The log upload queue is busy; it is opened at a later pass";
        m_bQueueToOpen = true;
        OnQueueBusy();
    }

    m_pUploadTimer = new QTimer(this);
    m_pUploadTimer->setInterval(UPLOAD_TIMER_INTERVAL_MS);
    connect(m_pUploadTimer, &QTimer::timeout, this, &Uploader::OnPassTimer);
    m_pUploadTimer->start();
    // The main client's departure is acted on when its process ends, not at the next pass.
    m_pPresenceTimer = new QTimer(this);
    m_pPresenceTimer->setInterval(PRESENCE_INTERVAL_MS);
    connect(m_pPresenceTimer, &QTimer::timeout, this, &Uploader::OnPresenceTimer);
    WatchClient();
    // Its first slice now, the rest from the event loop, which answers events in between.
    OnPassTimer();
    return true;
}

void Uploader::SetCompletionCheck(std::function<CompletionProof::Answer(const CompletionProof::Query&)> check) {
    m_fnCompletionCheck = std::move(check);
}

void Uploader::SetProofLedgerFile(const QString& path) {
    m_proofLedger.Open(path);
}

void Uploader::WatchClient() {
    if (m_pClientWatch) return;
    const int fd = AppChannel::WatchApp(MAIN_APP_IDENTIFIER);
    if (fd >= 0) {
        // Nothing to do until the client's process ends: no probe, no wake-up.
        m_bClientWasRunning = true;
        m_pClientWatch = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_pClientWatch, &QSocketNotifier::activated, this, &Uploader::OnClientEnded);
        m_pPresenceTimer->stop();
        return;
    }
    // Without a process handle the client is probed while it runs; while it does not, the passes
    // look for it.
    m_bClientWasRunning = AppChannel::IsAppAttached(MAIN_APP_IDENTIFIER);
    if (m_bClientWasRunning)
        m_pPresenceTimer->start();
    else
        m_pPresenceTimer->stop();
}

void Uploader::StopWatchingClient() {
    if (!m_pClientWatch) return;
    const int fd = static_cast<int>(m_pClientWatch->socket());
    m_pClientWatch->setEnabled(false);
    m_pClientWatch->deleteLater();
    m_pClientWatch = nullptr;
    ::close(fd);
}

void Uploader::OnClientEnded() {
    StopWatchingClient();
    m_bClientWasRunning = false;
    CheckExitCondition();
    // Another instance of the client may have started meanwhile.
    WatchClient();
}

void Uploader::SetClock(std::function<qint64()> nowNs) {
    m_fnClockNs = std::move(nowNs);
}

qint64 Uploader::NowNs() const {
    return m_fnClockNs ? m_fnClockNs() : WallClockNs();
}

void Uploader::OnPresenceTimer() {
    // Read-only and cheap: it runs twice a second for as long as the program does.
    const bool running = AppChannel::IsAppAttached(MAIN_APP_IDENTIFIER);
    const bool left = m_bClientWasRunning && !running;
    m_bClientWasRunning = running;
    if (left) {
        m_pPresenceTimer->stop();
        CheckExitCondition();
    }
}

void Uploader::OnUploadFileTimer() {
    if (!BeginPass()) {
        CheckExitCondition();
        return;
    }
    RunPassRows(-1);
    EndPass();
}

void Uploader::OnPassTimer() {
    if (m_pass.active) return;  // the pass still going covers this one
    if (!BeginPass()) {
        CheckExitCondition();
        return;
    }
    ContinuePass();
}

void Uploader::ContinuePass() {
    if (!m_pass.active) return;
    // Rows removed or added since the pass began (a completion, the main client): the pass goes on
    // over the queue as it is now. Rows already offered cost a stat again.
    if (!RefreshRows()) {
        m_pass.active = false;
        return;
    }
    if (m_bRowsChanged) {
        // Rows up to the last one this pass offered were taken care of (rows queued since come
        // with higher ids): it goes on after them, not from the start.
        const qint64 doneUpToId = m_pass.doneUpToId;
        if (!BeginPass()) return;
        while (m_pass.next < m_pass.rows.size() && m_pass.rows[m_pass.next].id <= doneUpToId) ++m_pass.next;
        m_pass.doneUpToId = doneUpToId;
    }
    if (!RunPassRows(PASS_SLICE_NS)) {
        // Events (app_exit, the main client's departure, completions) are answered before the next slice.
        QTimer::singleShot(0, this, &Uploader::ContinuePass);
        return;
    }
    EndPass();
}

bool Uploader::BeginPass() {
    m_pass.active = false;
    if (m_bQueueUnreadable) return false;
    RetryUnremovedRows();
    if (!RefreshRows()) return false;
    // Taken by value: a dropped row changes the queue, and the next pass reads it again.
    m_pass.rows = m_rows;
    m_pass.paths = m_rowPaths;
    m_pass.rowsChanged = m_bRowsChanged;
    if (m_bRowsChanged) PruneProofLedger();
    m_bRowsChanged = false;
    m_pass.now = NowNs();
    m_pass.next = 0;
    m_pass.doneUpToId = -1;
    m_pass.active = true;
    return true;
}

void Uploader::EndPass() {
    m_pass.active = false;
    m_pass.rows.clear();
    m_pass.paths.clear();
    // A client started since the last look is watched from now on.
    if (m_pPresenceTimer && !m_pClientWatch && !m_pPresenceTimer->isActive()) WatchClient();
    CheckExitCondition();
}

bool Uploader::RunPassRows(qint64 budgetNs) {
    QElapsedTimer slice;
    slice.start();
    const QVector<LogUploadRecord::UploadRecord>& rows = m_pass.rows;
    const QVector<QByteArray>& paths = m_pass.paths;
    const bool rowsChanged = m_pass.rowsChanged;
    const qint64 now = m_pass.now;
    while (m_pass.next < rows.size()) {
        if (budgetNs >= 0 && slice.nsecsElapsed() > budgetNs) return false;
        const int i = m_pass.next++;
        const LogUploadRecord::UploadRecord& row = rows[i];
        m_pass.doneUpToId = std::max(m_pass.doneUpToId, row.id);
        if (row.flag != 1) continue;
        // A completed upload is not sent again because its rows could not be removed.
        if (Covered(m_unremovedIds, row)) continue;
        // A completion whose check got no answer in an earlier run: its check is asked again.
        if (!m_proofLedger.IsEmpty() && !m_pendingProofs.contains(row.filePath) &&
            ResumeUnansweredProof(row, paths[i]))
            continue;
        const auto pending = m_pendingProofs.find(row.filePath);
        bool askAgain = false;
        if (pending != m_pendingProofs.end()) {
            if (pending->asking || now / 1000000 < pending->retryAtMs) continue;
            // The check got no answer: asked again, without sending the file again (unless it changed).
            if (pending->queryOnly && ResumeUnansweredProof(row, paths[i])) continue;
            // Asked again, through a new offer of the unchanged file, once its wait has passed.
            m_pendingProofs.erase(pending);
            askAgain = true;
        }
        if (rowsChanged || askAgain) {  // the rows themselves change only with a new read
            qint64& offered = m_offeredIds[row.filePath];
            offered = std::max(offered, row.id);
        }
        if (row.filePath.isEmpty()) {
            UploadLogFile(row);
            continue;
        }
        struct stat st;
        if (::stat(paths[i].constData(), &st) != 0) {
            UploadLogFile(row);  // drops the row of a file that is gone
            continue;
        }
        FileStamp stamp;
        stamp.size = static_cast<qint64>(st.st_size);
        stamp.mtimeNs = Nanoseconds(st.st_mtim);
        stamp.ctimeNs = Nanoseconds(st.st_ctim);
        stamp.inode = static_cast<quint64>(st.st_ino);
        stamp.device = static_cast<quint64>(st.st_dev);
        // Rows are the same as at the last pass unless read again (own writes bump the mark).
        if (!askAgain && !m_bRowsChanged && i < m_rowStamps.size() && m_rowStamps[i] == stamp) continue;
        const int result = UploadLogFile(row);
        if (result == 0) {
            // Kept only once the file is at rest: one changed within the timestamp granularity
            // may change again with the same times.
            const bool settled = stamp.mtimeNs <= now - SETTLE_NS && stamp.ctimeNs <= now - SETTLE_NS;
            if (settled)
                m_offeredStamps.insert(row.filePath, stamp);
            else
                m_offeredStamps.remove(row.filePath);
            if (!m_bRowsChanged && i < m_rowStamps.size()) m_rowStamps[i] = settled ? stamp : FileStamp();
        } else if (result == -3) {
            DropRejectedRow(row);
        } else if (result == -2) {
            // The engine refuses this request for good (a path with a line break, whose name
            // would end a header line, or a header no request can carry), so the row could only
            // keep the program alive forever. The file stays.
            qWarning() << "Dropping queue row the engine refuses for good:" << row.filePath;
            m_logUploadRecord.DeleteReleasedRecords(row.filePath, row.id);
        }
    }
    return true;
}

bool Uploader::RefreshRows() {
    if (m_bQueueToOpen && !OpenQueue()) {
        m_bRowsRead = false;
        return false;
    }
    QPair<qint64, quint64> mark;
    const bool marked = m_logUploadRecord.ChangeMark(mark);
    if (m_bRowsRead && marked && mark == m_rowsMark) return true;
    QVector<LogUploadRecord::UploadRecord> rows;
    if (!ReadQueue(rows)) {
        m_bRowsRead = false;
        return false;
    }
    m_rows = rows;
    m_rowPaths.clear();
    m_rowPaths.reserve(rows.size());
    m_rowStamps.clear();
    m_rowStamps.reserve(rows.size());
    for (const LogUploadRecord::UploadRecord& row : rows) {
        m_rowPaths.append(QFile::encodeName(row.filePath));
        m_rowStamps.append(m_offeredStamps.value(row.filePath));
    }
    m_rowsMark = mark;
    m_bRowsRead = marked;
    m_bRowsChanged = true;
    return true;
}

bool Uploader::ReadQueue(QVector<LogUploadRecord::UploadRecord>& rows) {
    ++m_nQueueReads;
    if (m_logUploadRecord.GetRecord(rows)) {
        m_nBusyReads = 0;
        return true;
    }
    OnQueueReadFailed();
    return false;
}

bool Uploader::OpenQueue() {
    if (m_bQueueUnreadable) return false;
    if (m_logUploadRecord.Init()) {
        m_bQueueToOpen = false;
        m_nBusyReads = 0;
        qInfo() << "The log upload queue is open";
        return true;
    }
    if (m_logUploadRecord.LastInitFailureIsTransient()) {
        OnQueueBusy();
        return false;
    }
    m_bQueueUnreadable = true;
    if (m_pUploadTimer) m_pUploadTimer->stop();
    qCritical() << "Cannot open the log upload queue; nothing can be uploaded";
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    return false;
}

void Uploader::OnQueueReadFailed() {
    // Anything but a lock (a corrupt database) would fail the same way at every tick while its
    // rows were never offered, so the program ends; GetRecord has logged the reason.
    if (m_logUploadRecord.LastReadFailureIsTransient()) {
        OnQueueBusy();
        return;
    }
    EndUnreadable();
}

void Uploader::OnQueueBusy() {
    // Another program holds a lock: the next tick tries again. While the main client runs that
    // is all (its writes may keep the queue busy for long); once it is gone, a lock that outlasts
    // MAX_BUSY_READS ticks ends the run, the rows kept for the next start.
    if (AppChannel::IsAppAttached(MAIN_APP_IDENTIFIER)) {
        m_nBusyReads = 0;
        return;
    }
    if (++m_nBusyReads < MAX_BUSY_READS) return;
    EndUnreadable();
}

void Uploader::EndUnreadable() {
    m_bQueueUnreadable = true;
    if (m_pUploadTimer) m_pUploadTimer->stop();
    qCritical() << "The log upload queue cannot be read, quitting";
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

std::map<std::string, std::string> Uploader::MakeExtHeaders(const LogUploadRecord::UploadRecord& row,
                                                            const QDate& today) {
    const QString orderId =
        row.v1.isEmpty() ? row.userPhoneNum + today.toString(QStringLiteral("yyyyMMdd")) : row.v1;
    return {
        {"X-Key-Biz", "dorvaNe"},
        {"X-Key-Order-Id", HeaderValue(orderId)},
        {"X-File-Type", HeaderValue(row.logType)},
        {"X-Tolvy-Create-Time", HeaderValue(row.createTime)},
        {"X-Tolvy-Platform", HeaderValue(row.platform)},
        {"X-Tolvy-Key", HeaderValue(row.key)},
        {"X-Tolvy-V1", HeaderValue(row.v1)},
        {"X-Tolvy-V2", HeaderValue(row.v2)},
        {"X-Tolvy-Uid", HeaderValue(row.uid)},
        {"X-Tolvy-User-Name", HeaderValue(row.userName)},
        {"X-Key-Telephone", HeaderValue(row.userPhoneNum)},
        {"X-Tolvy-Os", HeaderValue(row.system)},
        {"X-Tolvy-App", HeaderValue(row.version)},
        {"X-Tolvy-Model", HeaderValue(row.model)},
        {"Forward-Service-Name", "default"},
    };
}

int Uploader::UploadLogFile(const LogUploadRecord::UploadRecord& row) {
    if (row.filePath.isEmpty()) {
        // Written by another program: nothing to upload, and left alone it would keep the
        // program alive forever.
        qWarning() << "Queue row without a file path, dropping it";
        m_logUploadRecord.DeleteReleasedRecords(row.filePath, row.id);
        return 0;
    }
    if (!QFileInfo::exists(row.filePath)) {
        qInfo() << "Log file is gone, dropping its record:" << row.filePath;
        m_logUploadRecord.DeleteReleasedRecords(row.filePath, row.id);
        return 0;
    }
    std::map<std::string, std::string> headers = MakeExtHeaders(row, QDate::currentDate());
    m_offeredOrderIds[row.filePath] = headers["X-Key-Order-Id"];
    const QByteArray path = row.filePath.toUtf8();
    const int result = upload_file(path.constData(), headers);
    if (result != 0) qWarning() << "upload_file failed:" << result << row.filePath;
    return result;
}

void Uploader::DropRejectedRow(const LogUploadRecord::UploadRecord& row) {
    DropRejectedRows(row.filePath, row.id);
}

void Uploader::DropRejectedRows(const QString& path, qint64 upToId) {
    // The engine rejects a file that is gone, empty, too large, unreadable or not a regular
    // file. Only an empty crash report holds nothing worth keeping; any other file stays on
    // disk, since it was never uploaded.
    m_offeredStamps.remove(path);
    m_logUploadRecord.DeleteReleasedRecords(path, upToId);
    const QFileInfo info(path);
    if (info.isFile() && info.size() == 0) {
        if (IsCrashReport(path) && QFile::remove(path)) qInfo() << "Empty crash report removed:" << path;
    } else if (info.exists()) {
        qWarning() << "Log file refused by the upload engine, dropping its record; the file stays:" << path;
    }
}

void Uploader::OnUploadRefused(const QString& path, int result) {
    if (m_bQueueUnreadable) return;
    qWarning() << "upload_file failed:" << result << path;
    const auto offered = m_offeredIds.find(path);
    if (offered == m_offeredIds.end()) return;
    DropRejectedRows(path, offered.value());
    m_offeredIds.erase(offered);
    CheckExitCondition();
}

void Uploader::OnUploadProgress(const QString& path, int percent) {
    if (m_bQueueUnreadable) return;
    if (percent == UPLOAD_PROGRESS_REFUSED) {
        // Held back by the engine; its rows stay for a later run and do not keep this one alive.
        const auto offered = m_offeredIds.find(path);
        if (offered != m_offeredIds.end()) m_refusedIds[path] = offered.value();
        qWarning() << "The service refused" << path << "; it is held back";
        ScheduleExitCheck();
        return;
    }
    // A completion the engine could not read from the service's answer is confirmed by the
    // metadata query first, for every file.
    const bool unconfirmed = percent == UPLOAD_PROGRESS_UNCONFIRMED;
    if (percent != 100 && !unconfirmed) return;
    m_refusedIds.remove(path);
    // The rows the upload was offered for; a row queued for the same path since then stays and
    // is offered at the next tick (a file the service already holds ends at its try_upload).
    m_offeredStamps.remove(path);
    const auto offered = m_offeredIds.find(path);
    if (offered != m_offeredIds.end()) {
        const qint64 offeredId = offered.value();
        m_offeredIds.erase(offered);
        // A crash report is removed from disk: first the service is to confirm that it holds it.
        if (IsCrashReport(path) || unconfirmed) {
            StartProof(path, offeredId);
            return;
        }
        FinishRows(path, offeredId);
    }
    ScheduleExitCheck();
}

void Uploader::ScheduleExitCheck() {
    if (m_bExitCheckDue) return;
    m_bExitCheckDue = true;
    QTimer::singleShot(0, this, [this] {
        m_bExitCheckDue = false;
        CheckExitCondition();
    });
}

void Uploader::FinishRows(const QString& path, qint64 offeredId) {
    if (!m_logUploadRecord.DeleteReleasedRecords(path, offeredId)) {
        qint64& unremoved = m_unremovedIds[path];
        unremoved = std::max(unremoved, offeredId);
        qWarning() << "Rows of a completed upload could not be removed; they are not sent again:" << path;
    }
    if (IsCrashReport(path)) {
        // Not while a row still names the file: its upload (of what the file holds then) is due.
        if (!RefreshRows()) return;
        const bool queued = std::any_of(m_rows.begin(), m_rows.end(), [&](const LogUploadRecord::UploadRecord& row) {
            return row.filePath == path && !Covered(m_unremovedIds, row);
        });
        if (!queued && QFile::remove(path)) qInfo() << "Crash report removed:" << path;
    }
}

void Uploader::RetryUnremovedRows() {
    for (auto it = m_unremovedIds.begin(); it != m_unremovedIds.end();) {
        if (!m_logUploadRecord.DeleteReleasedRecords(it.key(), it.value())) {
            ++it;
            continue;
        }
        const QString path = it.key();
        const qint64 id = it.value();
        it = m_unremovedIds.erase(it);
        qInfo() << "Rows of a completed upload removed at last:" << path;
        FinishRows(path, id);
    }
}

void Uploader::StartProof(const QString& path, qint64 offeredId) {
    PendingProof& pending = m_pendingProofs[path];
    pending.offeredId = offeredId;
    pending.asking = true;
    ++m_nProofsAsking;
    CompletionProof::Query query;
    query.path = path;
    query.business = MakeExtHeaders({}, QDate())["X-Key-Biz"];
    query.orderId = m_offeredOrderIds.value(path);
    query.fileKey = QFileInfo(path).fileName().toStdString();
    auto* watcher = new QFutureWatcher<CompletionProof::Answer>(this);
    connect(watcher, &QFutureWatcher<CompletionProof::Answer>::finished, this, [this, watcher, path, offeredId] {
        --m_nProofsAsking;
        OnProofAnswered(path, offeredId, watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run([check = m_fnCompletionCheck, query] { return check(query); }));
}

void Uploader::OnProofAnswered(const QString& path, qint64 offeredId, CompletionProof::Answer answer) {
    if (m_bQueueUnreadable) return;
    auto pending = m_pendingProofs.find(path);
    if (pending == m_pendingProofs.end()) return;
    const qint64 nowMs = NowNs() / 1000000;
    if (answer == CompletionProof::Answer::NoAnswer) {
        ProofLedger::Entry entry;
        if (const ProofLedger::Entry* known = m_proofLedger.Find(path)) {
            entry = *known;
        } else {
            struct stat st;
            const QByteArray encoded = QFile::encodeName(path);
            if (::stat(encoded.constData(), &st) == 0) {
                entry.size = static_cast<qint64>(st.st_size);
                entry.mtimeNs = Nanoseconds(st.st_mtim);
            }
            entry.firstMs = nowMs;
            entry.orderId = m_offeredOrderIds.value(path);
        }
        ++entry.unanswered;
        if (nowMs - entry.firstMs >= PROOF_NO_ANSWER_KEEP_MS) {
            // The service's answer to the last chunk stands after so long without any answer to the check.
            qWarning() << "The check whether the service holds" << path << "got no answer since"
                       << QDateTime::fromMSecsSinceEpoch(entry.firstMs).toString(Qt::ISODate) << "(" << entry.unanswered
                       << "times); its completion stands";
            m_proofLedger.Remove(path);
            m_pendingProofs.erase(pending);
            m_proofFailures.remove(path);
            FinishRows(path, offeredId);
            CheckExitCondition();
            return;
        }
        m_proofLedger.Put(path, entry);
    } else {
        m_proofLedger.Remove(path);
    }
    if (answer == CompletionProof::Answer::Held) {
        m_pendingProofs.erase(pending);
        m_proofFailures.remove(path);
        FinishRows(path, offeredId);
    } else {
        // Kept, rows and file. Not listed: offered again after a wait, and a later offer finds out
        // whether the service lacks it (and sends it) or holds it (and confirms it then). No answer:
        // the check alone is asked again after the wait, and at the next start.
        pending->asking = false;
        pending->queryOnly = answer == CompletionProof::Answer::NoAnswer;
        const int failures = ++m_proofFailures[path];
        const qint64 wait = std::min(PROOF_RETRY_LONGEST_MS, PROOF_RETRY_FIRST_MS << std::min(failures - 1, 10));
        pending->retryAtMs = nowMs + wait;
        if (pending->queryOnly)
            qWarning() << "No answer to whether the service holds" << path << "; kept, not sent again, asked again in"
                       << wait / 1000 << "s";
        else
            qWarning() << "The service did not confirm it holds" << path << "; kept, offered again in" << wait / 1000
                       << "s";
    }
    CheckExitCondition();
}

bool Uploader::ResumeUnansweredProof(const LogUploadRecord::UploadRecord& row, const QByteArray& encodedPath) {
    const ProofLedger::Entry* entry = m_proofLedger.Find(row.filePath);
    struct stat st;
    if (!entry || ::stat(encodedPath.constData(), &st) != 0 || static_cast<qint64>(st.st_size) != entry->size ||
        Nanoseconds(st.st_mtim) != entry->mtimeNs) {
        // Other content since (or gone): what the file holds now is to be sent (the caller
        // drops a pending check).
        m_proofLedger.Remove(row.filePath);
        return false;
    }
    const auto pending = m_pendingProofs.constFind(row.filePath);
    const qint64 offeredId = std::max(row.id, pending == m_pendingProofs.constEnd() ? row.id : pending->offeredId);
    m_offeredOrderIds[row.filePath] = entry->orderId;
    StartProof(row.filePath, offeredId);
    return true;
}

void Uploader::PruneProofLedger() {
    if (m_proofLedger.IsEmpty()) return;
    QSet<QString> queued;
    for (const LogUploadRecord::UploadRecord& row : m_rows) queued.insert(row.filePath);
    for (const QString& file : m_proofLedger.Files()) {
        if (!queued.contains(file)) m_proofLedger.Remove(file);
    }
}

bool Uploader::IsSettledForThisRun(const LogUploadRecord::UploadRecord& row) const {
    if (Covered(m_unremovedIds, row) || Covered(m_refusedIds, row)) return true;
    const auto pending = m_pendingProofs.find(row.filePath);
    return pending != m_pendingProofs.end() && !pending->asking;
}

void Uploader::CheckExitCondition() {
    if (m_bQueueUnreadable || AppChannel::IsAppRunning(MAIN_APP_IDENTIFIER) || !RefreshRows()) {
        m_pProofGraceTimer->stop();
        return;
    }
    const bool held = std::any_of(m_rows.begin(), m_rows.end(),
                                  [](const LogUploadRecord::UploadRecord& row) { return row.flag == 0; });
    if (held) {
        m_pProofGraceTimer->stop();
        if (!m_logUploadRecord.CheckUploadRecord()) {
            OnQueueReadFailed();
            return;
        }
        // The released rows are offered at once rather than at the next tick.
        QMetaObject::invokeMethod(this, &Uploader::OnPassTimer, Qt::QueuedConnection);
        return;
    }
    // Rows with another flag belong to the main client and are never ours to upload. Rows this run
    // can do nothing more for stay for the next run.
    bool asking = m_nProofsAsking > 0;
    for (const LogUploadRecord::UploadRecord& row : m_rows) {
        if (row.flag != 1 || IsSettledForThisRun(row)) continue;
        const auto pending = m_pendingProofs.find(row.filePath);
        if (pending != m_pendingProofs.end() && pending->asking) {
            asking = true;
            continue;
        }
        m_pProofGraceTimer->stop();
        return;
    }
    if (asking) {
        // Checks still asking have a moment to answer; then they are abandoned (their reports
        // and rows stay for the next start) rather than hold the exit until the service answers.
        if (!m_bAbandonChecks) {
            if (!m_pProofGraceTimer->isActive()) m_pProofGraceTimer->start();
            return;
        }
        qInfo() << "Completion checks still unanswered are abandoned; their reports stay for the next start";
    }
    qInfo() << "Main client gone and queue empty, quitting";
    // Queued, so that the first pass, which runs from Start before the event loop, can end it too.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace Vesk
