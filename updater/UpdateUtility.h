#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

namespace Vesk {

// Update-server addresses; deployment settings (environment BREVINDAL_<NAME> first).
extern const QString UPDATE_BASE_URL_WINDOWS;
extern const QString UPDATE_BASE_URL_MAC;
extern const QString HOTFIX_UPDATE_BASE_URL_WINDOWS_TEST;
// Base64 Ed25519 public key of the update publisher; empty: files are checked by digest only.
extern const QString UPDATE_PUBLIC_KEY;

const QString UPDATE_INFO_NAME = QStringLiteral("update_info");
const QString UPDATE_INFO_TEST = QStringLiteral("update_info_qa");
const QString HOTFIX_INFO_NAME = QStringLiteral("hotfix_info");

// Keys of the update manifest.
const QString LATEST_VERSION_SECTION = QStringLiteral("latestVer");
const QString INSTALLER_SECTION = QStringLiteral("installer");
const QString PATCHES_SECTION = QStringLiteral("patches");
const QString VERSION_SECTION = QStringLiteral("version");
const QString DATE_SECTION = QStringLiteral("date");
const QString DIFF_PATCH_SECTION = QStringLiteral("diffPatch");
const QString DIFF_PATCH_SIZE_SECTION = QStringLiteral("diffPatchSize");
const QString TOTAL_PATCH_SECTION = QStringLiteral("totalPatch");
const QString TOTAL_PATCH_SIZE_SECTION = QStringLiteral("totalPatchSize");
const QString MD5_SECTION = QStringLiteral("md5File");
const QString CONFIG_SECTION = QStringLiteral("configUrl");
const QString LOG_SECTION = QStringLiteral("updateLog");
const QString FORCE_UPDATE_SECTION = QStringLiteral("forceUpdate");
const QString TOTAL_UPDATE_SECTION = QStringLiteral("totalUpdate");
// Published digests (32 lower-case hex digits) of the patch, the script and the installer.
const QString DIFF_PATCH_MD5_SECTION = QStringLiteral("diffPatchMd5");
const QString CONFIG_MD5_SECTION = QStringLiteral("configMd5");
const QString INSTALLER_MD5_SECTION = QStringLiteral("installerMd5");
// Published Ed25519 signatures (Base64) of the same three files.
const QString DIFF_PATCH_SIG_SECTION = QStringLiteral("diffPatchSig");
const QString CONFIG_SIG_SECTION = QStringLiteral("configSig");
const QString INSTALLER_SIG_SECTION = QStringLiteral("installerSig");
// Published sizes of the script and the installer (the patch's is diffPatchSize); without
// one a download is bounded by a fixed limit instead.
const QString CONFIG_SIZE_SECTION = QStringLiteral("configSize");
const QString INSTALLER_SIZE_SECTION = QStringLiteral("installerSize");
// The delta patch (DeltaPatch): its file, size, digest, signature and the version it applies
// to. Updaters that do not know these keys go on with the full-file patch.
const QString DELTA_PATCH_SECTION = QStringLiteral("deltaPatch");
const QString DELTA_PATCH_SIZE_SECTION = QStringLiteral("deltaPatchSize");
const QString DELTA_PATCH_MD5_SECTION = QStringLiteral("deltaPatchMd5");
const QString DELTA_PATCH_SIG_SECTION = QStringLiteral("deltaPatchSig");
const QString DELTA_PATCH_BASE_SECTION = QStringLiteral("deltaPatchBase");
// The signed tree of the whole new bundle (BundleTree): its file, size, digest, signature,
// and the version the entry's patches were made from. Updaters that do not know these keys
// apply the patch as before.
const QString BUNDLE_TREE_SECTION = QStringLiteral("bundleTree");
const QString BUNDLE_TREE_SIZE_SECTION = QStringLiteral("bundleTreeSize");
const QString BUNDLE_TREE_MD5_SECTION = QStringLiteral("bundleTreeMd5");
const QString BUNDLE_TREE_SIG_SECTION = QStringLiteral("bundleTreeSig");
const QString PATCH_BASE_SECTION = QStringLiteral("patchBase");

struct UpdateEntry {
    QString version;
    QString date;
    QString installer;
    QString diffPatch;
    quint64 diffPatchSize = 0;
    QString totalPatch;
    quint64 totalPatchSize = 0;
    QString md5File;
    QString configUrl;
    QString updateLog;
    bool forceUpdate = false;
    bool totalUpdate = false;
    QString diffPatchMd5;
    QString configMd5;
    QString installerMd5;
    QString diffPatchSig;
    QString configSig;
    QString installerSig;
    QString deltaPatch;
    quint64 deltaPatchSize = 0;
    QString deltaPatchMd5;
    QString deltaPatchSig;
    QString deltaPatchBase;
    quint64 configSize = 0;
    quint64 installerSize = 0;
    QString bundleTree;
    quint64 bundleTreeSize = 0;
    QString bundleTreeMd5;
    QString bundleTreeSig;
    QString patchBase;
};

struct UpdateInfo {
    QString latestVer;
    QString installer;
    // Reverse document order: the manifest lists newest first, this list oldest first.
    QList<UpdateEntry> patches;
};

struct HotfixFileInfo {
    QString fileName;
    QString fileMd5;
};

struct HotfixInfo {
    QString targetVersion;
    QString packageUrl;
    QString packageMd5;
    QVector<HotfixFileInfo> fileInfo;
};

class UpdateUtility {
public:
    UpdateUtility() = delete;

    // False (and `info` untouched) when `data` is not JSON with an object root.
    static bool ParseUpdateInfo(const QByteArray& data, UpdateInfo& info);
    // 1 when lhs is newer, -1 when rhs is, 0 when equal; more parts always wins.
    static int CompareVersion(const QString& lhs, const QString& rhs);
    // True for a release version: four parts, each plain decimal digits that fit 31 bits
    // (anything else would compare as 0 or by its number of parts).
    static bool IsReleaseVersion(const QString& version);
    // True when the entries (oldest first, as read) are strictly ascending, that is the
    // manifest lists them strictly newest first; otherwise false, `why` naming the pair.
    static bool CheckVersionOrder(const UpdateInfo& info, QString& why);
    // False when `data` is not JSON or "file_info" is missing, not an array or empty.
    static bool ParseHotfixInfo(const QByteArray& data, HotfixInfo& info);
    // Raises the running main client, or starts appDir + "brevindal" detached.
    static void StartMainProc(const QString& appDir);
};

}  // namespace Vesk
