/*
 * Picks the deployment's service endpoints. The singleton reads a key=value file from the app-data
 * folder that either names a preset environment or gives every host directly, and it falls back to
 * the PD preset when the file is missing or incomplete. Getters build service URLs from the
 * course-service base; when that base is empty, the first entry of AvailableServerConfig's list is
 * used. Hosts come from BREVINDAL_<name> environment variables or built-in defaults, read once
 * when these globals are initialised. A separate INI file in the same folder stores integer
 * settings by key.
 */
#include "ServerConfig.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSettings>
#include <QStandardPaths>

#include "AvailableServerConfig.h"
#include "RuntimeDeployment.h"

namespace Vesk {

namespace {

// Each is resolved once during static initialisation; changing the environment variable later has
// no effect in this process.
const QString DEV_SERVER = BREVINDAL_RUNTIME_SETTING(DEV_SERVER_ADDRESS);
const QString RD_SERVER = BREVINDAL_RUNTIME_SETTING(RD_SERVER_HOST);
const QString PD_SERVER = BREVINDAL_RUNTIME_SETTING(PD_SERVER_HOST);
const QString ALIYUN_TEST_SERVER = BREVINDAL_RUNTIME_SETTING(ALIYUN_TEST_SERVER_HOST);

QString Url(const QString& scheme, const QString& host, const QString& rest) {
    return scheme + QStringLiteral("://") + host + rest;
}

QString DataFile(const QString& name) {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QDir::separator() + name;
}

}  // namespace

const QString HTTP_COURSE_SERVICE_HOST_DEV = Url("https", DEV_SERVER, ":13667/");
const QString HTTP_COURSE_SERVICE_HOST_TEST = Url("https", DEV_SERVER, ":9667/");
const QString HTTP_COURSE_SERVICE_HOST_RD = Url("https", RD_SERVER, ":9667/");
const QString HTTP_COURSE_SERVICE_HOST_ALIYUN_TEST = Url("https", ALIYUN_TEST_SERVER, ":9667/");
// The WS_ hosts are host and port only, with no scheme in front.
const QString WS_COURSE_SERVICE_HOST_DEV = DEV_SERVER + ":3669/";
const QString WS_COURSE_SERVICE_HOST_TEST = DEV_SERVER + ":9669/";
const QString WS_COURSE_SERVICE_HOST_RD = RD_SERVER + ":9669/";
const QString WS_COURSE_SERVICE_HOST_PD = PD_SERVER + ":9669/";
const QString WS_COURSE_SERVICE_HOST_ALIYUN_TEST = ALIYUN_TEST_SERVER + ":9670";
const QString HTTP_ROOM_SERVICE_HOST_DEV = Url("http", DEV_SERVER, ":5601/");
const QString HTTP_ROOM_SERVICE_HOST_TEST = Url("http", DEV_SERVER, ":8601/");
const QString HTTP_ROOM_SERVICE_HOST_RD = Url("http", RD_SERVER, ":8600/");
const QString HTTP_ROOM_SERVICE_HOST_PD = Url("http", PD_SERVER, ":8600/");
// The ALIYUN_TEST preset shares the RD room-service URL, and its upload environment below is "rd"
// as well.
const QString HTTP_ROOM_SERVICE_HOST_ALIYUN_TEST = HTTP_ROOM_SERVICE_HOST_RD;
const QString NETDISK_UPLOAD_ENV_TEST = QStringLiteral("test");
const QString NETDISK_UPLOAD_ENV_RD = QStringLiteral("rd");
const QString NETDISK_UPLOAD_ENV_PD = QStringLiteral("pd");
const QString NETDISK_UPLOAD_ENV_ALIYUN_TEST = QStringLiteral("rd");
const QString NETDISK_SERVICE_NAME_COMMON = QStringLiteral("dorvane_netdisk");
const QString NETDISK_SERVICE_NAME_DEV = QStringLiteral("dorvane_netdisk02");
const QString NETDISK_SERVICE_NAME_PD = QStringLiteral("quenti_netdisk_pd");
const QString NETDISK_SERVICE_NAME_ALIYUN_TEST = QStringLiteral("dorvane_netdisk_aliyun_test");
// The front URLs have neither port nor path; the exit and push URLs name ports 80 and 8180 and a
// path.
const QString HTTP_OSPRAY_FRONT_RD = Url("http", BREVINDAL_RUNTIME_SETTING(OSPRAY_HOST_RD), "");
const QString HTTP_OSPRAY_FRONT_PD = Url("http", BREVINDAL_RUNTIME_SETTING(OSPRAY_HOST_PD), "");
const QString HTTP_OSPRAY_TORV_RD =
    Url("http", BREVINDAL_RUNTIME_SETTING(OSPRAY_HOST_RD), ":80/ospRay/exitOsprayGame");
const QString HTTP_OSPRAY_TORV_PD =
    Url("http", BREVINDAL_RUNTIME_SETTING(OSPRAY_HOST_PD), ":80/ospRay/exitOsprayGame");
const QString HTTP_WSPUSH_RD =
    Url("http", BREVINDAL_RUNTIME_SETTING(WSPUSH_HOST_RD), ":8180/destroyRoomData");
const QString HTTP_WSPUSH_PD =
    Url("http", BREVINDAL_RUNTIME_SETTING(WSPUSH_HOST_PD), ":8180/destroyRoomData");
const QString HTTP_SENSITY_WORD_URL =
    Url("https", BREVINDAL_RUNTIME_SETTING(CDN_HOST), "/client/sensi_words.txt");
const QString VIP_URL_PD = Url("http", BREVINDAL_RUNTIME_SETTING(HOME_PAGE_HOST_PD), "/price-service");
const QString VIP_URL_RD = Url("http", BREVINDAL_RUNTIME_SETTING(HOME_PAGE_HOST_RD), "/price-service");
const QString drawGuessHostBasePD = Url("http", BREVINDAL_RUNTIME_SETTING(GAME_HOST_PD), "/index.html?");
const QString drawGuessHostBaseRD = Url("http", BREVINDAL_RUNTIME_SETTING(GAME_HOST_RD), "/index.html?");
const QString tugOfWarHostBasePD = Url("http", BREVINDAL_RUNTIME_SETTING(GAME_HOST_PD), "/");
const QString tugOfWarHostBaseRD = Url("http", BREVINDAL_RUNTIME_SETTING(GAME_HOST_RD), "/");

// m_eEnv is set to PD before LoadConfig, so a file that gives hosts directly leaves the
// environment reported as PD. A missing or incomplete file applies the PD preset.
ServerConfig::ServerConfig() {
    m_eEnv = PD;
    if (!LoadConfig()) SetEnv(PD);
}

ServerConfig* ServerConfig::GetInstance() {
    static ServerConfig server_config;
    return &server_config;
}

bool ServerConfig::LoadConfig() {
    // The file is "config" in the writable app-data location; its absence is not an error, only
    // the production fallback.
    QFile file(DataFile(QStringLiteral("config")));
    if (!file.open(QIODevice::ReadOnly)) return false;

    QHash<QString, QString> entries;
    for (;;) {
        // Decoding stops at a NUL byte, so a line starting with one ends the file too.
        const QString line = QString::fromUtf8(file.readLine().constData());
        // Otherwise the line is empty only at end of file, since even a blank line holds its line
        // feed.
        if (line.isEmpty()) break;
        // Lines starting with // are skipped; leading spaces before them are not, so an indented
        // comment line is parsed like any other.
        if (line.startsWith(QLatin1String("//"))) continue;
        const QStringList parts = line.split(QLatin1Char('='));
        // A line with no '=' or more than one is ignored, so a value cannot contain '='. trimmed()
        // drops the line feed: "ENV = rd\n" gives key ENV and value rd.
        if (parts.size() != 2) continue;
        // A repeated key keeps its last value.
        entries.insert(parts.at(0).trimmed(), parts.at(1).trimmed());
    }

    static const QHash<QString, ServerEnv> ENV_NAMES{{QStringLiteral("dev"), DEV},
                                                     {QStringLiteral("test"), TEST},
                                                     {QStringLiteral("rd"), RD},
                                                     {QStringLiteral("pd"), PD},
                                                     {QStringLiteral("aliyuntest"), ALIYUNTEST}};
    const auto env = ENV_NAMES.constFind(entries.value(QStringLiteral("ENV")));
    // An ENV naming a preset wins over any host keys; an unknown ENV falls through to them.
    if (entries.contains(QStringLiteral("ENV")) && env != ENV_NAMES.constEnd()) {
        SetEnv(env.value());
        return true;
    }

    const QStringList hostKeys{
        QStringLiteral("HTTP_COURSE_SERVICE_HOST"), QStringLiteral("WS_COURSE_SERVICE_HOST"),
        QStringLiteral("HTTP_ROOM_SERVICE_HOST"), QStringLiteral("NETDISK_SERVICE_NAME"),
        QStringLiteral("NETDISK_SERVICE_UPLOAD_ENV")};
    // All five keys must be present, or nothing is taken and the constructor applies PD. Values
    // may be empty; an empty HTTP_COURSE_SERVICE_HOST then means the availability list, as in PD.
    for (const QString& key : hostKeys) {
        if (!entries.contains(key)) return false;
    }
    m_strCourseServiceHost = entries.value(hostKeys.at(0));
    m_strWSCourseServiceHost = entries.value(hostKeys.at(1));
    m_strRoomServiceHost = entries.value(hostKeys.at(2));
    m_strNetdiskServiceName = entries.value(hostKeys.at(3));
    m_strNetdiskUploadEnv = entries.value(hostKeys.at(4));
    return true;
}

// Presets overwrite only the fields their case names, so other fields keep what they held: DEV,
// TEST and ALIYUNTEST leave the ospray and push URLs as they were.
void ServerConfig::SetEnv(ServerEnv env) {
    m_eEnv = env;
    ApplyPreset(env);
}

void ServerConfig::ApplyPreset(ServerEnv env) {
    switch (env) {
        case DEV:
            m_strCourseServiceHost = HTTP_COURSE_SERVICE_HOST_DEV;
            m_strWSCourseServiceHost = WS_COURSE_SERVICE_HOST_DEV;
            m_strRoomServiceHost = HTTP_ROOM_SERVICE_HOST_DEV;
            m_strNetdiskUploadEnv = NETDISK_UPLOAD_ENV_TEST;
            m_strNetdiskServiceName = NETDISK_SERVICE_NAME_DEV;
            break;
        case TEST:
            m_strCourseServiceHost = HTTP_COURSE_SERVICE_HOST_TEST;
            m_strWSCourseServiceHost = WS_COURSE_SERVICE_HOST_TEST;
            m_strRoomServiceHost = HTTP_ROOM_SERVICE_HOST_TEST;
            m_strNetdiskUploadEnv = NETDISK_UPLOAD_ENV_TEST;
            m_strNetdiskServiceName = NETDISK_SERVICE_NAME_COMMON;
            break;
        case RD:
            m_strCourseServiceHost = HTTP_COURSE_SERVICE_HOST_RD;
            m_strWSCourseServiceHost = WS_COURSE_SERVICE_HOST_RD;
            m_strRoomServiceHost = HTTP_ROOM_SERVICE_HOST_RD;
            m_strNetdiskUploadEnv = NETDISK_UPLOAD_ENV_RD;
            m_strNetdiskServiceName = NETDISK_SERVICE_NAME_COMMON;
            m_strOsprayFrontUrl = HTTP_OSPRAY_FRONT_RD;
            m_strOsprayExitGameUrl = HTTP_OSPRAY_TORV_RD;
            m_strWsPushRoomDataUrl = HTTP_WSPUSH_RD;
            break;
        case PD:
            // The course-service base stays as it is: empty means the availability list.
            m_strWSCourseServiceHost = WS_COURSE_SERVICE_HOST_PD;
            m_strRoomServiceHost = HTTP_ROOM_SERVICE_HOST_PD;
            m_strNetdiskUploadEnv = NETDISK_UPLOAD_ENV_PD;
            m_strNetdiskServiceName = NETDISK_SERVICE_NAME_PD;
            m_strOsprayFrontUrl = HTTP_OSPRAY_FRONT_PD;
            m_strOsprayExitGameUrl = HTTP_OSPRAY_TORV_PD;
            m_strWsPushRoomDataUrl = HTTP_WSPUSH_PD;
            break;
        case ALIYUNTEST:
            m_strCourseServiceHost = HTTP_COURSE_SERVICE_HOST_ALIYUN_TEST;
            m_strWSCourseServiceHost = WS_COURSE_SERVICE_HOST_ALIYUN_TEST;
            m_strRoomServiceHost = HTTP_ROOM_SERVICE_HOST_ALIYUN_TEST;
            m_strNetdiskUploadEnv = NETDISK_UPLOAD_ENV_ALIYUN_TEST;
            m_strNetdiskServiceName = NETDISK_SERVICE_NAME_ALIYUN_TEST;
            break;
        // CONFIG has no preset, so it changes nothing here.
        default:
            break;
    }
}

// Upper-case names, unlike the lower-case ones the config file's ENV accepts.
QString ServerConfig::GetEnvStr() const {
    switch (m_eEnv) {
        case CONFIG:
            return QStringLiteral("CONFIG");
        case DEV:
            return QStringLiteral("DEV");
        case TEST:
            return QStringLiteral("TEST");
        case RD:
            return QStringLiteral("RD");
        case PD:
            return QStringLiteral("PD");
        case ALIYUNTEST:
            return QStringLiteral("ALIYUNTEST");
    }
    return QStringLiteral("?");
}

// The getters below append their paths to this base, so it must end in '/', as every built-in
// course URL does. With PD and no course host, the base is the current availability entry, which
// moves when that host is reported unavailable.
QString ServerConfig::GetBackEndServiceHost() const {
    if (!m_strCourseServiceHost.isEmpty()) return m_strCourseServiceHost;
    return AvailableServerConfig::Get()->currentAvailableCourseService();
}

QString ServerConfig::GetCourseServiceInterface() const {
    return GetBackEndServiceHost() + "api/v1/course/";
}
QString ServerConfig::GetUserServiceInterface() const {
    return GetBackEndServiceHost() + "api/v1/user/";
}
QString ServerConfig::GetNetdiskServiceInterface() const {
    return GetBackEndServiceHost() + "api/v1/netdisk/";
}
QString ServerConfig::GetStatisticServiceInterface() const {
    return GetBackEndServiceHost() + "api/v1/statics/new_event";
}
QString ServerConfig::GetScoreServiceInterface() const {
    return GetBackEndServiceHost() + "api/v1/score/";
}

// Log uploads always go to production, whatever the deployment.
QString ServerConfig::GetLogUploadEnv() const {
    return QStringLiteral("pd");
}

QString ServerConfig::GetSensityWordUrl() const {
    return HTTP_SENSITY_WORD_URL;
}

// Only PD gets the PD page; every other environment, DEV and TEST included, gets the RD one.
QString ServerConfig::GetVipUrl() const {
    return m_eEnv == PD ? VIP_URL_PD : VIP_URL_RD;
}

// The reverse test from GetVipUrl: only RD gets the RD game host, all others the PD one.
QString ServerConfig::GetTugOfWarHostBase() const {
    return m_eEnv == RD ? tugOfWarHostBaseRD : tugOfWarHostBasePD;
}

QString ServerConfig::GetDrawGuessHostBase() const {
    return m_eEnv == RD ? drawGuessHostBaseRD : drawGuessHostBasePD;
}

// The whole list, current entry first, when `host` is one of its entries; otherwise an empty list,
// as for a host taken from the config file.
QStringList ServerConfig::GetUsableServiceHost(const QString& host) const {
    const QStringList all = AvailableServerConfig::Get()->allAvailableCourseService();
    return all.contains(host) ? all : QStringList();
}

// Writes to "configIni" in the app-data folder and syncs at once, so a later GetIniConfig, which
// opens its own QSettings, sees the value.
void ServerConfig::SaveIniConfig(const QString& key, const QString& value) {
    QSettings ini(DataFile(QStringLiteral("configIni")), QSettings::IniFormat);
    ini.setValue(key, value);
    ini.sync();
}

int ServerConfig::GetIniConfig(const QString& key) const {
    QSettings ini(DataFile(QStringLiteral("configIni")), QSettings::IniFormat);
    // A missing or non-numeric value gives 0, so a stored 0 cannot be told apart from an unset
    // key.
    return ini.value(key).toInt();
}

}  // namespace Vesk
