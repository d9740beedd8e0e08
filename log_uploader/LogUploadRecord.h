#pragma once

#include <QPair>
#include <QString>
#include <QVector>

namespace Vesk {

// Column names of the queue table shared with the main client; both programs must agree on them.
inline const QString FIELD_ID = QStringLiteral("id");
inline const QString FIELD_LOG_TYPE = QStringLiteral("logType");
inline const QString FIELD_CREATE_TIME = QStringLiteral("createTime");
inline const QString FIELD_PLATFORM = QStringLiteral("platform");
inline const QString FIELD_KEY = QStringLiteral("key");
inline const QString FIELD_V1 = QStringLiteral("v1");
inline const QString FIELD_V2 = QStringLiteral("v2");
inline const QString FIELD_UID = QStringLiteral("uid");
inline const QString FIELD_USER_NAME = QStringLiteral("userName");
inline const QString FIELD_USER_PHONE_NUM = QStringLiteral("userPhoneNum");
inline const QString FIELD_SYSTEM = QStringLiteral("system");
inline const QString FIELD_VERSION = QStringLiteral("version");
inline const QString FIELD_MODEL = QStringLiteral("model");
inline const QString FIELD_FILEPATH = QStringLiteral("filePath");
inline const QString FIELD_FLAG = QStringLiteral("flag");

// Access layer of the log upload queue. The main client writes rows (flag 0 held back,
// 1 released); the log uploader reads, releases and deletes them. All operations run on the
// thread that called Init.
class LogUploadRecord {
public:
    static const QString CONNECTION_NAME;
    static const QString TABLE_NAME;

    struct UploadRecord {
        QString logType;
        QString createTime;
        QString platform;
        QString key;
        QString v1;
        QString v2;
        QString uid;
        QString userName;
        QString userPhoneNum;
        QString system;
        QString version;
        QString model;
        QString filePath;
        qint32 flag = 0;
        // The row's id as SQLite assigned it, read by GetRecord (AddRecord leaves it to SQLite):
        // it tells a row offered for upload from one queued later for the same path.
        qint64 id = 0;
    };

    struct UserInfo {
        qint32 uid = 0;
        QString phoneNum;
        QString userName;
    };

    // <app data>/log/upload_info; the "log" folder is the main client's to create.
    static QString DatabasePath();

    bool Init();
    void UnInit();
    // True when the last failed Init met a lock held by another connection (worth another try
    // later), false when it met anything else.
    bool LastInitFailureIsTransient() const { return m_bLastInitBusy; }
    // How long an operation waits for another connection's lock before it fails as busy, for
    // the connections Init opens from now on; without a call, the driver's default (5000 ms).
    void SetBusyTimeoutMs(int ms) { m_nBusyTimeoutMs = ms; }

    void SetEnv(const QString& env);
    void SetVersion(const QString& version);
    void SetKey(const QString& key);
    void SetUserInfo(const UserInfo& info);

    bool AddLogFile(const QString& filePath, int logType, int flag);
    bool AddRecord(const UploadRecord& record);
    bool DeleteRecord(const QString& filePath);
    // Deletes the released rows (flag 1) of the path whose id is at most upToId: the rows an
    // upload was offered for, never a row queued later for the same path nor one of another flag.
    bool DeleteReleasedRecords(const QString& filePath, qint64 upToId);
    // Appends every row; false when the table cannot be read completely, and then nothing is
    // appended (a read cut short by an error is no end of the rows).
    bool GetRecord(QVector<UploadRecord>& records);
    // True when the last failed GetRecord met a lock held by another connection (worth another
    // try), false when it met anything else, such as a corrupt database.
    bool LastReadFailureIsTransient() const { return m_bLastReadBusy; }
    bool UpdateRecordFlag(const QString& filePath, int flag);
    bool UpdateRecordOrderId(const QString& filePath, const QString& orderId);
    // Releases the held rows (flag 0) of the path, and only those.
    bool ReleaseRecord(const QString& filePath);
    // Releases every held row; false when the queue cannot be read.
    bool CheckUploadRecord();
    // A mark that differs after any change of the queue since it was taken: SQLite's data version
    // of this connection (changes by other connections) with the count of this process's own
    // writes. False when the database cannot say.
    bool ChangeMark(QPair<qint64, quint64>& mark);

private:
    bool m_bInitialized = false;
    QString m_strEnv;
    QString m_strVersion;
    QString m_strKey;
    qint32 m_nUid = 0;
    QString m_strPhoneNum;
    QString m_strUserName;
    QString m_strOrderId;
    bool m_bLastReadBusy = false;
    bool m_bLastInitBusy = false;
    int m_nBusyTimeoutMs = -1;
    // Writes of this process through the shared connection, which its data version does not count.
    static quint64 s_nWrites;
};

}  // namespace Vesk
