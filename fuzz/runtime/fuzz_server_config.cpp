// The server environment file "config" in the application data folder: the input is
// written there and read by a fresh ServerConfig; whatever it holds, the result is one
// of the known environments with its addresses set.

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <cstdlib>

#include "FuzzQtApp.h"
#include "ServerConfig.h"

using Vesk::ServerConfig;

namespace {
QString g_path;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzQt::StartApp(argc, argv, "fuzz_server_config");
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!dir.startsWith(FuzzQt::Home()) || !QDir().mkpath(dir)) abort();
    g_path = dir + QStringLiteral("/config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size)) {
            abort();
        }
    }
    ServerConfig config;
    if (config.GetEnv() < ServerConfig::CONFIG || config.GetEnv() > ServerConfig::ALIYUNTEST) abort();
    if (config.GetEnvStr() == QLatin1String("?")) abort();
    config.GetRoomServiceHost();
    config.GetWSCourseServiceHost();
    config.GetNetDiskServiceName();
    config.GetNetDiskUploadEnv();
    config.GetLogUploadEnv();
    config.GetVipUrl();
    config.GetTugOfWarHostBase();
    config.GetDrawGuessHostBase();
    return 0;
}
