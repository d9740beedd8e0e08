/*
 * Reads the update and hotfix manifests from JSON into plain structs, compares dotted version
 * strings, and starts or raises the main client. ParseUpdateInfo turns each patch object into an
 * UpdateEntry through ReadEntry and the lenient converters. A field of the wrong JSON type
 * therefore becomes empty, zero or false instead of failing the parse. Entries are stored oldest
 * first, and CheckVersionOrder expects them strictly ascending under CompareVersion. The four
 * security settings are namespace-scope constants, fixed at static initialisation from the build
 * or, in override builds, from the environment.
 */
#include "UpdateUtility.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>
#include <cmath>

#include "AppChannel.h"
#include "ArgumentParser.h"
#include "Platform.h"

namespace Vesk {

namespace {

// The update host and the key that vouches for its files decide what code the updater
// runs, so only development and test builds (BREVINDAL_RUNTIME_OVERRIDES) let the
// environment replace the values built in.
QString SecuritySetting(const char* envName, const char* builtIn) {
#ifdef BREVINDAL_RUNTIME_OVERRIDES
    // qEnvironmentVariable gives an empty string when the variable is unset, so an unset or empty
    // variable keeps the built-in value.
    const QString fromEnv = qEnvironmentVariable(envName);
    if (!fromEnv.isEmpty()) return fromEnv;
#else
    // In other builds the environment is never read, and this silences the unused-parameter
    // warning.
    Q_UNUSED(envName);
#endif
    return QString::fromUtf8(builtIn);
}

// Manifest texts: strings unchanged, numbers and booleans in their text form.
QString LenientText(const QJsonValue& value) {
    // For example 3 gives "3", 1.5 gives "1.5", and true gives "true"; null, arrays, objects and
    // missing keys give an empty string.
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Double:
        case QJsonValue::Bool:
            return value.toVariant().toString();
        default:
            return QString();
    }
}

// 0 stands for any unusable value. 10.9 truncates to 10; negatives, NaN (every comparison false)
// and values of 2^64 or more give 0. Strings must be plain decimal, so "-1" or "12MB" also give 0.
quint64 LenientSize(const QJsonValue& value) {
    if (value.isDouble()) {
        const double number = value.toDouble();
        // 2^64 itself does not fit.
        if (number >= 0 && number < 18446744073709551616.0) return static_cast<quint64>(number);
        return 0;
    }
    if (value.isString()) {
        bool ok = false;
        const quint64 number = value.toString().toULongLong(&ok, 10);
        return ok ? number : 0;
    }
    return 0;
}

bool LenientBool(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double:
            // Any nonzero number counts as true.
            return value.toDouble() != 0;
        case QJsonValue::String:
            // QVariant converts a string to false only when it is empty, "0" or "false" (any
            // case), so "no" reads as true.
            return value.toVariant().toBool();
        default:
            return false;
    }
}

// A missing key is Undefined and falls to each converter's default. A non-object array element
// arrives as an empty object and gives an entry of all defaults.
UpdateEntry ReadEntry(const QJsonObject& object) {
    UpdateEntry entry;
    entry.version = LenientText(object.value(VERSION_SECTION));
    entry.date = LenientText(object.value(DATE_SECTION));
    entry.installer = LenientText(object.value(INSTALLER_SECTION));
    entry.diffPatch = LenientText(object.value(DIFF_PATCH_SECTION));
    entry.diffPatchSize = LenientSize(object.value(DIFF_PATCH_SIZE_SECTION));
    entry.totalPatch = LenientText(object.value(TOTAL_PATCH_SECTION));
    entry.totalPatchSize = LenientSize(object.value(TOTAL_PATCH_SIZE_SECTION));
    entry.md5File = LenientText(object.value(MD5_SECTION));
    entry.configUrl = LenientText(object.value(CONFIG_SECTION));
    entry.updateLog = LenientText(object.value(LOG_SECTION));
    entry.forceUpdate = LenientBool(object.value(FORCE_UPDATE_SECTION));
    entry.totalUpdate = LenientBool(object.value(TOTAL_UPDATE_SECTION));
    entry.diffPatchMd5 = LenientText(object.value(DIFF_PATCH_MD5_SECTION));
    entry.configMd5 = LenientText(object.value(CONFIG_MD5_SECTION));
    entry.installerMd5 = LenientText(object.value(INSTALLER_MD5_SECTION));
    entry.diffPatchSig = LenientText(object.value(DIFF_PATCH_SIG_SECTION));
    entry.configSig = LenientText(object.value(CONFIG_SIG_SECTION));
    entry.installerSig = LenientText(object.value(INSTALLER_SIG_SECTION));
    entry.deltaPatch = LenientText(object.value(DELTA_PATCH_SECTION));
    entry.deltaPatchSize = LenientSize(object.value(DELTA_PATCH_SIZE_SECTION));
    entry.deltaPatchMd5 = LenientText(object.value(DELTA_PATCH_MD5_SECTION));
    entry.deltaPatchSig = LenientText(object.value(DELTA_PATCH_SIG_SECTION));
    entry.deltaPatchBase = LenientText(object.value(DELTA_PATCH_BASE_SECTION));
    entry.configSize = LenientSize(object.value(CONFIG_SIZE_SECTION));
    entry.installerSize = LenientSize(object.value(INSTALLER_SIZE_SECTION));
    entry.bundleTree = LenientText(object.value(BUNDLE_TREE_SECTION));
    entry.bundleTreeSize = LenientSize(object.value(BUNDLE_TREE_SIZE_SECTION));
    entry.bundleTreeMd5 = LenientText(object.value(BUNDLE_TREE_MD5_SECTION));
    entry.bundleTreeSig = LenientText(object.value(BUNDLE_TREE_SIG_SECTION));
    entry.patchBase = LenientText(object.value(PATCH_BASE_SECTION));
    return entry;
}

int VersionPart(const QString& part) {
    bool ok = false;
    // Surrounding spaces are ignored, and a non-numeric part or one beyond int range counts as 0:
    // " 7 " is 7, while "b" and "9999999999" are 0.
    const int value = part.trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

}  // namespace

const QString UPDATE_BASE_URL_WINDOWS =
    SecuritySetting("BREVINDAL_UPDATE_BASE_URL_WINDOWS", BREVINDAL_DEFAULT_UPDATE_BASE_URL_WINDOWS);
const QString UPDATE_BASE_URL_MAC =
    SecuritySetting("BREVINDAL_UPDATE_BASE_URL_MAC", BREVINDAL_DEFAULT_UPDATE_BASE_URL_MAC);
const QString HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST = SecuritySetting(
    "BREVINDAL_HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST", BREVINDAL_DEFAULT_HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST);
const QString UPDATE_PUBLIC_KEY =
    SecuritySetting("BREVINDAL_UPDATE_PUBLIC_KEY", BREVINDAL_DEFAULT_UPDATE_PUBLIC_KEY);

bool UpdateUtility::ParseUpdateInfo(const QByteArray& data, UpdateInfo& info) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Returns before `info` is touched, so a bad download leaves the caller's data unchanged.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;

    const QJsonObject root = document.object();
    info.latestVer = LenientText(root.value(LATEST_VERSION_SECTION));
    info.installer = LenientText(root.value(INSTALLER_SECTION));
    const QJsonArray patches = root.value(PATCHES_SECTION).toArray();
    // prepend reverses the order: a manifest listing 3, 2, 1 yields patches 1, 2, 3.
    for (const QJsonValue& element : patches) info.patches.prepend(ReadEntry(element.toObject()));
    return true;
}

int UpdateUtility::CompareVersion(const QString& lhs, const QString& rhs) {
    const QStringList left = lhs.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList right = rhs.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (left.size() != right.size()) return left.size() > right.size() ? 1 : -1;
    for (int i = 0; i < left.size(); ++i) {
        const int l = VersionPart(left.at(i));
        const int r = VersionPart(right.at(i));
        if (l != r) return l > r ? 1 : -1;
    }
    return 0;
}

bool UpdateUtility::IsReleaseVersion(const QString& version) {
    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 9) return false;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        }
    }
    return true;
}

// Each adjacent pair must compare as exactly 1, so equal versions fail as well. An empty or
// one-entry list passes. A manifest listing 2 then 3 becomes [3, 2] and gives "entry 2 is listed
// above 3".
bool UpdateUtility::CheckVersionOrder(const UpdateInfo& info, QString& why) {
    for (int i = 1; i < info.patches.size(); ++i) {
        const QString& older = info.patches.at(i - 1).version;
        const QString& newer = info.patches.at(i).version;
        if (CompareVersion(newer, older) != 1) {
            why = QStringLiteral("entry %1 is listed above %2 but is not newer").arg(newer, older);
            return false;
        }
    }
    return true;
}

// Unlike ParseUpdateInfo, a non-object root is not rejected; it reads as an empty object and then
// fails the file_info check. The three top-level strings are already written when file_info is
// rejected. Non-string values become empty strings.
bool UpdateUtility::ParseHotfixInfo(const QByteArray& data, HotfixInfo& info) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) return false;

    const QJsonObject root = document.object();
    info.targetVersion = root.value(QStringLiteral("target_version")).toString();
    info.packageUrl = root.value(QStringLiteral("package_url")).toString();
    info.packageMd5 = root.value(QStringLiteral("package_md5")).toString();
    const QJsonValue files = root.value(QStringLiteral("file_info"));
    if (!files.isArray() || files.toArray().isEmpty()) return false;
    for (const QJsonValue& element : files.toArray()) {
        const QJsonObject object = element.toObject();
        info.fileInfo.append(HotfixFileInfo{object.value(QStringLiteral("file_name")).toString(),
                                            object.value(QStringLiteral("file_md5")).toString()});
    }
    return true;
}

void UpdateUtility::StartMainProc(const QString& appDir) {
    // A running client is sent APP_SHOW_MSG instead of a second copy being started.
    if (AppChannel::IsAppRunning(MAIN_APP_IDENTIFIER)) {
        AppChannel::SendAppMsg(MAIN_APP_IDENTIFIER, APP_SHOW_MSG);
        return;
    }
    // The no-check-update flag keeps the freshly started client from checking for updates again.
    // The working directory is appDir.
    Platform::Get()->StartDetached(appDir + MAIN_RPOC_EXE,
                                   QStringList{CMD_LINE_ARG_NO_CHECK_UPDATE + QStringLiteral("=1")}, appDir);
}

}  // namespace Vesk
