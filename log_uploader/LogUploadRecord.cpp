/*
 * Keeps the log upload queue in an SQLite table shared with the main client, through one named Qt
 * connection that Init registers and opens and UnInit removes. Every other method fetches that
 * connection by name, so it needs a successful Init first. Rows are found by path through a
 * condition that treats NULL and '' alike. Flag 0 marks a held row and 1 a released one:
 * ReleaseRecord turns 0 into 1, and DeleteReleasedRecords removes released rows up to a given id.
 * Each write bumps a process-wide counter, which ChangeMark pairs with SQLite's data version. Init
 * and GetRecord record whether a failure came from another connection's lock.
 */
#include "LogUploadRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QSysInfo>
#include <QVariant>
#include <QtDebug>

namespace Vesk {

// Init registers the connection under this name, and Connection() looks it up for every query.
const QString LogUploadRecord::CONNECTION_NAME = QStringLiteral("sqlite1");
const QString LogUploadRecord::TABLE_NAME = QStringLiteral("LogUploadRecord_v2");

namespace {

// Sixteen placeholders: the table name and fifteen columns, where only the id is an
// autoincrementing integer key.
const char* const CREATE_TABLE_SQL =
    "create table if not exists %1(%2 INTEGER PRIMARY KEY autoincrement,%3 varchar, %4 varchar, %5 "
    "varchar,%6 "
    "varchar, %7 varchar, %8 varchar, %9 varchar,%10 varchar, %11 varchar, %12 varchar, %13 varchar,%14 "
    "varchar, %15 varchar, %16 integer)";

// Passing true reopens the connection if it was closed; a name that was never added yields an
// invalid connection, on which every query fails.
QSqlDatabase Connection() {
    return QSqlDatabase::database(LogUploadRecord::CONNECTION_NAME, true);
}

// Each arg() fills the lowest placeholder still left, and %10 reads as one two-digit marker, so %1
// never eats the start of %10..%16.
QString CreateTableStatement() {
    // Each placeholder filled in turn: %1 the table, %2..%16 the columns in table order.
    return QString::fromLatin1(CREATE_TABLE_SQL)
        .arg(LogUploadRecord::TABLE_NAME)
        .arg(FIELD_ID)
        .arg(FIELD_LOG_TYPE)
        .arg(FIELD_CREATE_TIME)
        .arg(FIELD_PLATFORM)
        .arg(FIELD_KEY)
        .arg(FIELD_V1)
        .arg(FIELD_V2)
        .arg(FIELD_UID)
        .arg(FIELD_USER_NAME)
        .arg(FIELD_USER_PHONE_NUM)
        .arg(FIELD_SYSTEM)
        .arg(FIELD_VERSION)
        .arg(FIELD_MODEL)
        .arg(FIELD_FILEPATH)
        .arg(FIELD_FLAG);
}

// Creation time as QFileInfo::created() reports it, without the deprecated call: the birth
// time where the file system keeps one, otherwise the last status change.
QString FileCreateTime(const QString& filePath) {
    const QFileInfo info(filePath);
    QDateTime created = info.birthTime();
    if (!created.isValid()) created = info.metadataChangeTime();
    // Stored as seconds since the epoch, or "0" when neither time is known.
    return QString::number(created.isValid() ? created.toSecsSinceEpoch() : 0);
}

// Rows written by other programs may hold NULL or '' as path; an empty path stands for both,
// so that such rows can still be released and deleted.
QString PathCondition() {
    return QStringLiteral("coalesce(%1, '') = ?").arg(FIELD_FILEPATH);
}

// A null QString would be bound as SQL NULL, which equals nothing, not even the coalesced ''; an
// empty non-null string matches it.
QString PathValue(const QString& filePath) {
    return filePath.isEmpty() ? QStringLiteral("") : filePath;
}

// The queue holds names, phone numbers and user ids: only its owner may read it. A new file is
// created 0600 before SQLite opens it (SQLite gives its journals the database's mode); an
// existing one of ours is tightened, with journals left by an earlier run.
void RestrictToOwner(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL creates the file only if it is absent; when it exists, or the folder is missing, open
    // fails and the loop below runs.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const QByteArray file = native + suffix;
        struct stat st;
        // lstat does not follow a link, so only regular files owned by this effective user are
        // touched; a missing journal is skipped.
        if (::lstat(file.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // The mask keeps the setuid, setgid and sticky bits in the comparison, so any mode but
        // exactly 0600 is changed.
        if ((st.st_mode & 07777) != 0600 && ::chmod(file.constData(), 0600) != 0)
            qWarning() << "Cannot restrict the log upload database to its owner:" << QFile::decodeName(file);
    }
}

// SQLITE_BUSY and SQLITE_LOCKED, also in their extended forms.
bool IsBusy(const QSqlError& error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // Only the low byte is the primary code: an extended code such as 261 gives 261 & 0xFF = 5.
    return ok && ((code & 0xFF) == 5 || (code & 0xFF) == 6);
}

}  // namespace

QString LogUploadRecord::DatabasePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QDir::separator() + "log" +
           QDir::separator() + "upload_info";
}

bool LogUploadRecord::Init() {
    const QString path = DatabasePath();
    // Runs before addDatabase and open, so a new database file already has mode 0600 when SQLite
    // first writes to it.
    RestrictToOwner(path);
    QString failure;
    // Reset on every call, so an earlier busy failure does not stick to a failure of another kind.
    m_bLastInitBusy = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", CONNECTION_NAME);
        if (!db.isValid()) {
            qCritical() << "Cann't add log upload database" << db.lastError();
            // The handle is dropped before removeDatabase, which otherwise warns that the
            // connection is still in use.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(CONNECTION_NAME);
            return false;
        }
        db.setDatabaseName(path);
        // A negative value means SetBusyTimeoutMs was never called, and the driver keeps its own
        // default.
        if (m_nBusyTimeoutMs >= 0) db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_nBusyTimeoutMs));
        if (!db.open()) {
            m_bLastInitBusy = IsBusy(db.lastError());
            qCritical() << "Cann't open log upload database" << path << db.lastError();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(CONNECTION_NAME);
            return false;
        }
        QSqlQuery query(db);
        const bool created = query.exec(CreateTableStatement());
        m_bInitialized = true;
        if (created) return true;
        m_bLastInitBusy = IsBusy(query.lastError());
        failure = query.lastError().text();
        // The query and the connection are let go first, so that removeDatabase after the block
        // finds no user of the connection left.
        query = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(CONNECTION_NAME);
    qCritical() << "Create log upload table failed," << path << failure;
    return false;
}

void LogUploadRecord::UnInit() {
    // Without a connection from Init there is nothing to close or remove.
    if (!m_bInitialized) return;
    {
        QSqlDatabase db = QSqlDatabase::database(CONNECTION_NAME, false);
        if (db.isValid()) db.close();
    }
    QSqlDatabase::removeDatabase(CONNECTION_NAME);
    m_bInitialized = false;
}

void LogUploadRecord::SetEnv(const QString& env) {
    m_strEnv = env;
}

void LogUploadRecord::SetVersion(const QString& version) {
    m_strVersion = version;
}

void LogUploadRecord::SetKey(const QString& key) {
    m_strKey = key;
}

void LogUploadRecord::SetUserInfo(const UserInfo& info) {
    m_nUid = info.uid;
    m_strPhoneNum = info.phoneNum;
    m_strUserName = info.userName;
}

bool LogUploadRecord::AddLogFile(const QString& filePath, int logType, int flag) {
    // The fixed number is kept in m_strPhoneNum, so once it is set, later calls of any type pass
    // this check until SetUserInfo replaces it.
    if (m_strPhoneNum.isEmpty()) {
        // Logs of these two types are wanted even before a user has logged in.
        if (logType != 16 && logType != 11) return false;
        m_strPhoneNum = QStringLiteral("88888888");
    }
    UploadRecord record;
    record.logType = QString::number(logType);
    record.createTime = FileCreateTime(filePath);
    record.platform = QStringLiteral("MAC");
    record.key = m_strKey;
    record.v1 = m_strOrderId;
    record.v2 = m_strEnv;
    record.uid = QString::number(m_nUid);
    record.userName = m_strUserName;
    record.userPhoneNum = m_strPhoneNum;
    record.system = QSysInfo::prettyProductName();
    record.version = m_strVersion;
    record.model = QSysInfo::currentCpuArchitecture();
    record.filePath = filePath;
    record.flag = flag;
    AddRecord(record);
    return true;
}

bool LogUploadRecord::AddRecord(const UploadRecord& record) {
    // Counted before the statement runs, so a failed write still moves the mark; that can only
    // make ChangeMark report a change that did not happen.
    ++s_nWrites;
    QSqlQuery query(Connection());
    query.prepare(
        QStringLiteral("insert into %1 values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").arg(TABLE_NAME));
    // Position 0 (the id) stays unbound, so SQLite assigns it.
    const QString values[] = {record.logType,      record.createTime, record.platform, record.key,
                              record.v1,           record.v2,         record.uid,      record.userName,
                              record.userPhoneNum, record.system,     record.version,  record.model,
                              record.filePath};
    // Thirteen strings go to positions 1..13 and the flag to 14, filling all fifteen placeholders
    // but the id at 0.
    int position = 1;
    for (const QString& value : values) query.bindValue(position++, value);
    query.bindValue(position, record.flag);
    qInfo() << "Add one upload record: " << record.filePath;
    if (!query.exec()) {
        qCritical() << "Insert log record failed, reason:" << query.lastError().text();
        return false;
    }
    return true;
}

bool LogUploadRecord::DeleteRecord(const QString& filePath) {
    ++s_nWrites;
    QSqlQuery query(Connection());
    query.prepare(QStringLiteral("delete from %1 where %2").arg(TABLE_NAME, PathCondition()));
    query.addBindValue(PathValue(filePath));
    if (!query.exec()) {
        qCritical() << "Delete record failed, filePath: " << filePath
                    << ", error: " << query.lastError().text();
        return false;
    }
    qInfo() << "Delete record  succeed. " << filePath;
    return true;
}

bool LogUploadRecord::DeleteReleasedRecords(const QString& filePath, qint64 upToId) {
    ++s_nWrites;
    QSqlQuery query(Connection());
    // Example: rows of the path with ids 3 (flag 1), 7 (flag 1) and 9 (flag 0), with upToId 7,
    // lose ids 3 and 7 and keep 9.
    query.prepare(QStringLiteral("delete from %1 where %2 and %3 = 1 and %4 <= ?")
                      .arg(TABLE_NAME, PathCondition(), FIELD_FLAG, FIELD_ID));
    query.addBindValue(PathValue(filePath));
    query.addBindValue(upToId);
    if (!query.exec()) {
        qCritical() << "Delete record failed, filePath: " << filePath
                    << ", error: " << query.lastError().text();
        return false;
    }
    qInfo() << "Delete record  succeed. " << filePath;
    return true;
}

bool LogUploadRecord::GetRecord(QVector<UploadRecord>& records) {
    QSqlQuery query(Connection());
    query.setForwardOnly(true);
    // Rows appended by this call are cut back to this count on failure, so a caller's earlier
    // entries survive.
    const int before = records.size();
    auto failed = [&](const QSqlError& error) {
        m_bLastReadBusy = IsBusy(error);
        records.resize(before);
        qCritical() << "Read log records failed, error: " << error.text();
        return false;
    };
    if (!query.exec(QStringLiteral("select * from %1").arg(TABLE_NAME))) return failed(query.lastError());
    while (query.next()) {
        UploadRecord record;
        record.logType = query.value(FIELD_LOG_TYPE).toString();
        record.createTime = query.value(FIELD_CREATE_TIME).toString();
        record.platform = query.value(FIELD_PLATFORM).toString();
        record.key = query.value(FIELD_KEY).toString();
        record.v1 = query.value(FIELD_V1).toString();
        record.v2 = query.value(FIELD_V2).toString();
        record.uid = query.value(FIELD_UID).toString();
        record.userName = query.value(FIELD_USER_NAME).toString();
        record.userPhoneNum = query.value(FIELD_USER_PHONE_NUM).toString();
        record.system = query.value(FIELD_SYSTEM).toString();
        record.version = query.value(FIELD_VERSION).toString();
        record.model = query.value(FIELD_MODEL).toString();
        record.filePath = query.value(FIELD_FILEPATH).toString();
        // A NULL or non-numeric flag reads as 0, so such a row counts as held.
        record.flag = query.value(FIELD_FLAG).toInt();
        record.id = query.value(FIELD_ID).toLongLong();
        records.append(record);
    }
    // next() also ends on an error (a corrupt page of the table): that is no end of the rows.
    if (query.lastError().isValid()) return failed(query.lastError());
    return true;
}

bool LogUploadRecord::UpdateRecordFlag(const QString& filePath, int flag) {
    ++s_nWrites;
    QSqlQuery query(Connection());
    query.prepare(
        QStringLiteral("update %1 set %2 = ? where %3").arg(TABLE_NAME, FIELD_FLAG, PathCondition()));
    query.addBindValue(flag);
    query.addBindValue(PathValue(filePath));
    if (!query.exec()) {
        qCritical() << "UpdateRecordFlag failed, filePath: " << filePath
                    << ", error: " << query.lastError().text();
        return false;
    }
    qInfo() << "UpdateRecordFlag succeed. file_path:" << filePath << ",flag:" << flag;
    return true;
}

bool LogUploadRecord::UpdateRecordOrderId(const QString& filePath, const QString& orderId) {
    ++s_nWrites;
    QSqlQuery query(Connection());
    query.prepare(
        QStringLiteral("update %1 set %2 = ? where %3 = ?").arg(TABLE_NAME, FIELD_V1, FIELD_FILEPATH));
    query.addBindValue(orderId);
    query.addBindValue(filePath);
    if (!query.exec()) {
        qCritical() << "UpdateRecordOrderId failed, filePath: " << filePath
                    << ", error: " << query.lastError().text();
        return false;
    }
    qInfo() << "UpdateRecordOrderId succeed.file_path : " << filePath << ",order_id=" << orderId;
    return true;
}

bool LogUploadRecord::ReleaseRecord(const QString& filePath) {
    ++s_nWrites;
    QSqlQuery query(Connection());
    // Only held rows: a row of another flag for the same path is the main client's.
    query.prepare(QStringLiteral("update %1 set %2 = 1 where %3 and %2 = 0")
                      .arg(TABLE_NAME, FIELD_FLAG, PathCondition()));
    query.addBindValue(PathValue(filePath));
    if (!query.exec()) {
        qCritical() << "UpdateRecordFlag failed, filePath: " << filePath
                    << ", error: " << query.lastError().text();
        return false;
    }
    qInfo() << "UpdateRecordFlag succeed. file_path:" << filePath << ",flag:" << 1;
    return true;
}

// One counter for all instances, as they share the one named connection.
quint64 LogUploadRecord::s_nWrites = 0;

bool LogUploadRecord::ChangeMark(QPair<qint64, quint64>& mark) {
    QSqlQuery query(Connection());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("PRAGMA data_version")) || !query.next()) return false;
    mark = qMakePair(query.value(0).toLongLong(), s_nWrites);
    return true;
}

bool LogUploadRecord::CheckUploadRecord() {
    QVector<UploadRecord> records;
    if (!GetRecord(records)) return false;
    for (const UploadRecord& record : records) {
        // A failed release is not reported; the result only says whether the queue could be read.
        // A path with several held rows is released once per row, and the repeats match nothing.
        if (record.flag == 0) ReleaseRecord(record.filePath);
    }
    return true;
}

}  // namespace Vesk
