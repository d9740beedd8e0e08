#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace Vesk {

// Command-line keys of the updater (key=value arguments).
const QString CMD_LINE_ARG_APP_DIR = QStringLiteral("appDir");
const QString CMD_LINE_ARG_UPDATE_INFO_PATH = QStringLiteral("updateInfoPath");
// Passed with the value 1 to the main client the updater starts.
const QString CMD_LINE_ARG_NO_CHECK_UPDATE = QStringLiteral("noCheckUpdate");
// Accepted and ignored.
const QString CMD_LINE_ARG_ENV = QStringLiteral("env");
const QString CMD_LINE_ARG_HOTFIX_INFO_PATH = QStringLiteral("hotfixInfoPath");
const QString CMD_LINE_ARG_UPDATE_TYPE = QStringLiteral("ut");

}  // namespace Vesk

class CArgumentParser {
public:
    CArgumentParser() = delete;

    // key=value arguments, several joinable with "&&"; a bare argument becomes a key
    // with the empty value; a later key replaces an earlier one.
    static void ParseArguments(const QStringList& args, QMap<QString, QString>& out);
    // Raw-vector variant: only plain key=value arguments, no "&&", no bare keys.
    static void ParseArguments(int argc, char** argv, QMap<QString, QString>& out);
};
