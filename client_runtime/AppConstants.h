#pragma once

// Identifiers and commands shared by every program of the family: an identifier is
// both a single-instance key and a local server name (see AppChannel::InstanceKey).

#include <QString>

namespace Vesk {

inline const QString MAIN_APP_IDENTIFIER = QStringLiteral("brevindal");
inline const QString UPLOADER_IDENTTIFIER = QStringLiteral("brevindal_uploader");
inline const QString UPDATER_IDENTIFIER = QStringLiteral("brevindal_updater");
inline const QString LOG_UPLOADER_EXE = QStringLiteral("brevindal_loguploader");
inline const QString MAIN_RPOC_EXE = QStringLiteral("brevindal");
inline const QString APP_SHOW_MSG = QStringLiteral("app_show");
inline const QString APP_EXIT_MSG = QStringLiteral("app_exit");

}  // namespace Vesk
