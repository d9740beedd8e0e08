#pragma once

#include <QString>
#include <QStringList>

namespace Vesk {

// Service addresses of the deployments (hosts from the deployment settings).
extern const QString HTTP_COURSE_SERVICE_HOST_DEV;
extern const QString HTTP_COURSE_SERVICE_HOST_TEST;
extern const QString HTTP_COURSE_SERVICE_HOST_RD;
extern const QString HTTP_COURSE_SERVICE_HOST_ALIYUN_TEST;
extern const QString WS_COURSE_SERVICE_HOST_DEV;
extern const QString WS_COURSE_SERVICE_HOST_TEST;
extern const QString WS_COURSE_SERVICE_HOST_RD;
extern const QString WS_COURSE_SERVICE_HOST_PD;
extern const QString WS_COURSE_SERVICE_HOST_ALIYUN_TEST;
extern const QString HTTP_ROOM_SERVICE_HOST_DEV;
extern const QString HTTP_ROOM_SERVICE_HOST_TEST;
extern const QString HTTP_ROOM_SERVICE_HOST_RD;
extern const QString HTTP_ROOM_SERVICE_HOST_PD;
extern const QString HTTP_ROOM_SERVICE_HOST_ALIYUN_TEST;
extern const QString NETDISK_UPLOAD_ENV_TEST;
extern const QString NETDISK_UPLOAD_ENV_RD;
extern const QString NETDISK_UPLOAD_ENV_PD;
extern const QString NETDISK_UPLOAD_ENV_ALIYUN_TEST;
extern const QString NETDISK_SERVICE_NAME_COMMON;
extern const QString NETDISK_SERVICE_NAME_DEV;
extern const QString NETDISK_SERVICE_NAME_PD;
extern const QString NETDISK_SERVICE_NAME_ALIYUN_TEST;
extern const QString HTTP_OSPRAY_FRONT_RD;
extern const QString HTTP_OSPRAY_FRONT_PD;
extern const QString HTTP_OSPRAY_TORV_RD;
extern const QString HTTP_OSPRAY_TORV_PD;
extern const QString HTTP_WSPUSH_RD;
extern const QString HTTP_WSPUSH_PD;
extern const QString HTTP_SENSITY_WORD_URL;
extern const QString VIP_URL_PD;
extern const QString VIP_URL_RD;
extern const QString drawGuessHostBasePD;
extern const QString drawGuessHostBaseRD;
extern const QString tugOfWarHostBasePD;
extern const QString tugOfWarHostBaseRD;

// The server deployment this process works against, chosen once from the optional
// "config" file in the application data directory (production without it), and the
// addresses and names that belong to it. Also a small INI store, "configIni".
class ServerConfig {
public:
    enum ServerEnv : int { CONFIG = 1, DEV = 2, TEST = 3, RD = 4, PD = 5, ALIYUNTEST = 6 };

    // Reads the configuration file; the process uses the instance from GetInstance().
    ServerConfig();

    static ServerConfig* GetInstance();

    bool LoadConfig();
    // Stores `env` and applies its preset; members the preset does not set are kept.
    void SetEnv(ServerEnv env);
    ServerEnv GetEnv() const { return m_eEnv; }
    QString GetEnvStr() const;

    // The configured course-service base, or the current entry of the availability list.
    QString GetBackEndServiceHost() const;
    QString GetCourseServiceInterface() const;
    QString GetUserServiceInterface() const;
    QString GetNetdiskServiceInterface() const;
    QString GetStatisticServiceInterface() const;
    QString GetScoreServiceInterface() const;
    QString GetRoomServiceHost() const { return m_strRoomServiceHost; }
    QString GetWSCourseServiceHost() const { return m_strWSCourseServiceHost; }
    QString GetNetDiskUploadEnv() const { return m_strNetdiskUploadEnv; }
    QString GetNetDiskServiceName() const { return m_strNetdiskServiceName; }
    QString GetLogUploadEnv() const;
    QString GetSensityWordUrl() const;
    QString GetVipUrl() const;
    QString GetTugOfWarHostBase() const;
    QString GetDrawGuessHostBase() const;
    // The whole availability list when `host` is one of its entries, else empty.
    QStringList GetUsableServiceHost(const QString& host) const;

    void SaveIniConfig(const QString& key, const QString& value);
    // The value under `key` as an integer; 0 when missing or not a number.
    int GetIniConfig(const QString& key) const;

private:
    void ApplyPreset(ServerEnv env);

    ServerEnv m_eEnv = PD;
    QString m_strCourseServiceHost;
    QString m_strWSCourseServiceHost;
    QString m_strRoomServiceHost;
    QString m_strNetdiskServiceName;
    QString m_strNetdiskUploadEnv;
    QString m_strOsprayFrontUrl;
    QString m_strOsprayExitGameUrl;
    QString m_strWsPushRoomDataUrl;
};

}  // namespace Vesk
