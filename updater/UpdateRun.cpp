/*
 * Drives one update of the installed bundle as a state machine; every change goes through Enter,
 * which emits sig_stateChanged and logs any change missing from Transitions. Check reads the
 * manifest and picks the first entry newer than the bundle; StartUpdate then offers it, or starts
 * the patch chain (forced) or the installer download (total). DownLoadPatchs works through entries
 * from m_nCurIndex, each file coming through one CHttpTransfer held in m_pCurTransfer, whose
 * success slot verifies, applies and calls back into the chain. Slots ignore signals from any
 * other transfer.
 */
#include "UpdateRun.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "AppChannel.h"
#include "DeltaPatch.h"
#include "FileUtility.h"
#include "HttpTransfer.h"
#include "Locale.h"
#include "Platform.h"
#include "ReleaseStep.h"
#include "SingleApplication.h"
#include "UpdateSignature.h"
#include "ZipUtility.h"

namespace Vesk {

namespace {

// What LocalVersion returns when the version file cannot be opened.
const QString DEFAULT_LOCAL_VERSION = QStringLiteral("1.0.0.3");
// How long a downloaded script may run before the chain goes on without it.
const int SCRIPT_TIMEOUT_MS = 30000;

// A manifest size as the transfer takes it (sizes past 2^62 are refused by the count anyway).
qint64 PublishedSize(quint64 size) {
    // Cast straight, a size of 2^63 or more would turn negative, which SetExpectedSize takes as no
    // published size, dropping the size check and leaving the default limit; clamping keeps it a
    // published size. Zero stays zero, meaning none.
    return static_cast<qint64>(qMin<quint64>(size, 1ULL << 62));
}

// Called by ExitProcess before the process ends, so a test sees the exit.
void (*g_exitHookForTest)() = nullptr;

// Why a manifest's text is not one: the JSON error and where it was found.
QString ManifestProblem(const QByteArray& data) {
    // Parsed again only to describe a failure ParseUpdateInfo already found; valid JSON with an
    // object root is still text ParseUpdateInfo did not accept.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("JSON error \"%1\" at offset %2").arg(error.errorString()).arg(error.offset);
    if (!document.isObject()) return QStringLiteral("the JSON root is not an object");
    return QStringLiteral("not an update manifest");
}

// An installer the manifest names as a file of its version's folder.
bool IsInstallerName(const QString& name) {
    // Besides refusing separators, dot names and blank names, the name is put behind a sample URL
    // so that CHttpTransfer's own rule decides whether it yields a file name; the installer
    // download later stores it under that same rule.
    return !name.trimmed().isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           name != QLatin1String(".") && name != QLatin1String("..") &&
           !CHttpTransfer::DownloadFileName(QStringLiteral("http://h/v/") + name).isEmpty();
}

// The localized text for this id.
QString Text(const char* id) {
    return Locale::GetInstance()->GetStringFromID(QString::fromLatin1(id));
}

using S = UpdateRun::State;

}  // namespace

// Built once; it documents and checks the flow but does not enforce it, since Enter takes a change
// that is missing from it anyway.
const QVector<UpdateRun::Transition>& UpdateRun::Transitions() {
    static const QVector<Transition> table = {
        {S::Idle, S::Checking, "first show"},
        {S::Idle, S::Closed, "close button"},
        {S::Checking, S::Failed, "interrupted update cannot be settled, or total update without installer"},
        {S::Checking, S::CheckFailed, "manifest unreadable or not newest first"},
        {S::Checking, S::ClientStarted, "nothing newer"},
        {S::Checking, S::Offered, "newer entry"},
        {S::Checking, S::Advancing, "forced update begins"},
        {S::Checking, S::FetchingInstaller, "total update begins"},
        {S::Checking, S::ClientRunning, "forced or total update, main client runs"},
        {S::CheckFailed, S::Checking, "re-check button"},
        {S::CheckFailed, S::Closed, "close button"},
        {S::Offered, S::Advancing, "update now"},
        {S::Offered, S::FetchingInstaller, "update now, installer already chosen in this process"},
        {S::Offered, S::ClientRunning, "update now, main client runs"},
        {S::Offered, S::ClientStarted, "not now"},
        {S::Offered, S::Closed, "close button"},
        {S::ClientRunning, S::ClientRunning, "update now, main client still runs"},
        {S::ClientRunning, S::Advancing, "update now, main client has quit"},
        {S::ClientRunning, S::FetchingInstaller, "update now, total update"},
        {S::ClientRunning, S::ClientStarted, "not now"},
        {S::ClientRunning, S::Closed, "close button"},
        {S::Advancing, S::Succeeded, "past the last entry"},
        {S::Advancing, S::Failed, "entry not newer than the bundle, or release not for it"},
        {S::Advancing, S::FetchingTree, "entry with a signed tree"},
        {S::Advancing, S::FetchingDelta, "delta patch for the bundle's version"},
        {S::Advancing, S::FetchingPatch, "full-file patch"},
        {S::Advancing, S::FetchingScript, "entry with a script only"},
        {S::Advancing, S::FetchingInstaller, "release not for this bundle, installer named"},
        {S::FetchingTree, S::Advancing, "tree verified and accepted"},
        {S::FetchingTree, S::Failed, "download or check failed, or release not for this bundle"},
        {S::FetchingTree, S::FetchingInstaller, "release not for this bundle, installer named"},
        {S::FetchingTree, S::Closed, "close button"},
        {S::FetchingDelta, S::Rebuilding, "delta verified"},
        {S::FetchingDelta, S::Advancing, "delta download or check failed: full-file patch"},
        {S::FetchingDelta, S::Failed, "entry not newer than the bundle"},
        {S::FetchingDelta, S::Closed, "close button"},
        {S::Rebuilding, S::Applying, "rebuilt"},
        {S::Rebuilding, S::Advancing, "delta does not fit: full-file patch"},
        {S::FetchingPatch, S::Applying, "patch verified"},
        {S::FetchingPatch, S::Failed, "download or check failed, or not newer"},
        {S::FetchingPatch, S::Closed, "close button"},
        {S::Applying, S::Advancing, "next entry"},
        {S::Applying, S::FetchingScript, "entry has a script"},
        {S::Applying, S::Failed, "copy failed (bundle restored)"},
        {S::Applying, S::FetchingInstaller, "bundle not the release (restored), installer named"},
        {S::FetchingScript, S::RunningScript, "script verified"},
        {S::FetchingScript, S::Failed, "download or check failed"},
        {S::FetchingScript, S::Closed, "close button"},
        {S::RunningScript, S::Advancing, "next entry (exit status ignored)"},
        {S::RunningScript, S::Failed, "script could not be handled"},
        {S::FetchingInstaller, S::InstallerOpened, "installer verified"},
        {S::FetchingInstaller, S::Failed, "download or check failed"},
        {S::FetchingInstaller, S::Closed, "close button"},
        {S::Succeeded, S::ClientStarted, "result button"},
        {S::Succeeded, S::Closed, "close button"},
        {S::Failed, S::Checking, "result button"},
        {S::Failed, S::Closed, "close button"},
    };
    return table;
}

// A linear search, run on every Enter.
bool UpdateRun::IsListed(State from, State to) {
    for (const Transition& t : Transitions()) {
        if (t.from == from && t.to == to) return true;
    }
    return false;
}

// The enumerator's name through Qt's meta-object, so State must be registered with Q_ENUM.
QString UpdateRun::StateName(State state) {
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(static_cast<int>(state)));
}

UpdateRun::UpdateRun(const QString& installPath, const QString& updateInfoPath, QObject* parent)
    : QObject(parent), m_strInstallPath(installPath), m_strUpdateInfoPath(updateInfoPath) {
    // Owned by the run and handed to every transfer it starts.
    m_pNetworkManager = new QNetworkAccessManager(this);
    m_strPublicKey = UPDATE_PUBLIC_KEY.trimmed();
    // Static, so a process that builds several runs warns only once.
    static bool s_bToldDigestOnly = false;
    if (m_strPublicKey.isEmpty() && !s_bToldDigestOnly) {
        s_bToldDigestOnly = true;
        qWarning() << "no update public key configured: downloaded files are checked by digest only";
    }
    // A path given in quotes, such as "/a/b", is taken as /a/b.
    if (m_strInstallPath.startsWith(QLatin1Char('"')) && m_strInstallPath.endsWith(QLatin1Char('"'))) {
        m_strInstallPath = m_strInstallPath.mid(1, m_strInstallPath.size() - 2);
    }
    // Paths are joined to it by plain concatenation: without the separator "../../" would
    // climb from the wrong place and a patch would land in Contents/Contents.
    if (!m_strInstallPath.isEmpty() && !m_strInstallPath.endsWith(QLatin1Char('/')))
        m_strInstallPath += QLatin1Char('/');
    qDebug() << "m_strInstallPath is :" << m_strInstallPath;

    // Relative to the install folder: for /a/b/c/ it is /a/b/Resources/version.
    m_strVersionFile = m_strInstallPath + QStringLiteral("../Resources/version");
    m_strBaseUrl = UPDATE_BASE_URL_MAC;
    m_strPatchDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                    QStringLiteral("/update/update_patch/");
    QDir patchDir(m_strPatchDir);
    // Created up front; downloads land here and ContinueAfterPatch empties it after each applied
    // patch.
    if (!patchDir.exists()) patchDir.mkpath(QStringLiteral("."));
    // An update cut short by the process's death is undone before anything reads the bundle.
    RecoverBundle();
}

CHttpTransfer* UpdateRun::CurrentTransfer() const {
    return m_pCurTransfer.data();
}

UpdateRun::~UpdateRun() {
    // A download still running when the run goes has no one left to report to.
    delete m_pCurTransfer.data();
}

void UpdateRun::Enter(State to) {
    const State from = m_state;
    if (!IsListed(from, to))
        qCritical() << "update run: the change" << StateName(from) << "->" << StateName(to)
                    << "is not in the table of transitions";
    // The state is set before the signal, so a receiver that reads it sees the new one.
    m_state = to;
    emit sig_stateChanged(from, to);
}

// ---- check and decision -----------------------------------------------------

bool UpdateRun::RecoverBundle() {
    // Remembered so that Check retries the recovery only while it has not succeeded.
    m_bRecovered = FileUtility::RecoverUpdate(Bundle(), FileUtility::JournalPath(Bundle()));
    return m_bRecovered;
}

void UpdateRun::Check() {
    // Only from the start or a failure page: a check in mid-run would reset the index and chain
    // under a running transfer.
    if (m_state != S::Idle && m_state != S::CheckFailed && m_state != S::Failed) {
        qWarning() << "update run: no check in state" << StateName(m_state);
        return;
    }
    qDebug() << "check update";
    // Reset at each check; StartUpdate sets it again only when the choice is offered.
    m_bChoiceOffered = false;
    Enter(S::Checking);
    // A bundle left half-updated is neither offered updates nor handed to the client: the
    // failure page says so, and its button tries the recovery again.
    if (!m_bRecovered && !RecoverBundle()) {
        qCritical()
            << "the bundle could not be restored after an interrupted update; not starting the client";
        Fail();
        return;
    }

    UpdateInfo info;
    bool parsed = false;
    QFile file(m_strUpdateInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray data = file.readAll();
        file.close();
        // A file that reads but does not parse is logged with ManifestProblem's reason.
        parsed = UpdateUtility::ParseUpdateInfo(data, info);
        if (!parsed)
            qCritical() << "update manifest" << m_strUpdateInfoPath << "unusable:" << ManifestProblem(data);
    } else {
        // The page only says that the check failed; the log says which file and why.
        qCritical() << "update manifest" << m_strUpdateInfoPath << "cannot be read:" << file.errorString();
    }
    if (!parsed) {
        Enter(S::CheckFailed);
        return;
    }
    // Entries out of order would be applied as listed and could take the bundle back to
    // an older version: such a manifest is refused as a whole.
    QString why;
    if (!UpdateUtility::CheckVersionOrder(info, why)) {
        qCritical() << "manifest refused, its versions are not strictly newest first:" << why;
        Enter(S::CheckFailed);
        return;
    }
    StartUpdate(info);
}

QString UpdateRun::LocalVersion() const {
    // Each call reads the file again, so after an entry has been applied the new version is seen.
    QFile file(m_strVersionFile);
    if (!file.open(QIODevice::ReadOnly)) return DEFAULT_LOCAL_VERSION;
    QByteArray data = file.readAll();
    // Cut at the first NUL: "2.0" followed by zero bytes reads as "2.0". Not trimmed here; callers
    // that compare strings trim it.
    const int nul = data.indexOf('\0');
    if (nul >= 0) data.truncate(nul);
    return QString::fromUtf8(data);
}

bool UpdateRun::IsHaveForceUpdate() const {
    // Looks only from the current entry to the end; with no current entry nothing counts as
    // forced.
    if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) return false;
    for (int i = m_nCurIndex; i < m_updateInfo.patches.size(); ++i) {
        if (m_updateInfo.patches.at(i).forceUpdate) return true;
    }
    return false;
}

bool UpdateRun::IsHaveTotalUpdate() const {
    // The same range as IsHaveForceUpdate, for total updates.
    if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) return false;
    for (int i = m_nCurIndex; i < m_updateInfo.patches.size(); ++i) {
        if (m_updateInfo.patches.at(i).totalUpdate) return true;
    }
    return false;
}

void UpdateRun::StartUpdate(const UpdateInfo& info) {
    const QString local = LocalVersion();
    // Per-run markers reset: m_nDeltaFailed and m_nTreeIndex name the entry whose delta failed or
    // whose tree was accepted, -1 for none.
    m_nCurIndex = -1;
    m_nDeltaFailed = -1;
    m_nTreeIndex = -1;
    m_bDeltaTransfer = false;
    m_updateInfo = info;

    for (int i = 0; i < m_updateInfo.patches.size(); ++i) {
        // The first listed entry that CompareVersion finds newer than the bundle starts the chain;
        // the manifest's order was checked before this.
        if (UpdateUtility::CompareVersion(m_updateInfo.patches.at(i).version, local) == 1) {
            m_nCurIndex = i;
            break;
        }
    }

    // Nothing newer: the client is started and the process ends here.
    if (m_nCurIndex < 0) {
        qDebug() << "no update";
        StartMainProcAndExit();
        return;
    }

    qDebug() << "find new version";
    // The installer is always taken from the last entry, so that entry must name one.
    if (IsHaveTotalUpdate() && !IsInstallerName(m_updateInfo.patches.last().installer)) {
        // Refused before anything is fetched: the request would name the version's folder.
        qCritical() << "total update without an installer file name, nothing fetched";
        Fail();
        return;
    }
    // Total comes before forced; both skip the offer and call Accept while still in Checking.
    if (IsHaveTotalUpdate()) {
        m_bTotalUpdate = true;
        Accept();
    } else if (IsHaveForceUpdate()) {
        Accept();
    } else {
        m_bChoiceOffered = true;
        Enter(S::Offered);
    }
}

// ---- the user's choices -----------------------------------------------------

void UpdateRun::Accept() {
    if (m_state != S::Checking && m_state != S::Offered && m_state != S::ClientRunning) {
        qWarning() << "update run: no update in state" << StateName(m_state);
        return;
    }
    qDebug() << "update now.";
    // While the main client runs nothing is fetched; the ClientRunning page lets the user call
    // Accept again once it has quit.
    if (AppChannel::IsAppRunning(MAIN_APP_IDENTIFIER)) {
        Enter(S::ClientRunning);
        return;
    }
    // The uploader is only told to exit; nothing waits for it.
    if (AppChannel::IsAppRunning(UPLOADER_IDENTTIFIER))
        AppChannel::SendAppMsg(UPLOADER_IDENTTIFIER, APP_EXIT_MSG);

    // m_bTotalUpdate comes from StartUpdate, or from ReleaseNotForThisBundle earlier in this
    // process.
    if (m_bTotalUpdate) {
        DownLoadInstaller();
    } else {
        DownLoadPatchs();
    }
}

void UpdateRun::Decline() {
    if (m_state != S::Offered && m_state != S::ClientRunning) {
        qWarning() << "update run: no 'not now' in state" << StateName(m_state);
        return;
    }
    qDebug() << "not update know.";
    StartMainProcAndExit();
}

void UpdateRun::ConfirmResult() {
    // Succeeded starts the client, Failed checks again, and any other state ignores the button.
    if (m_state == S::Succeeded) {
        StartMainProcAndExit();
    } else if (m_state == S::Failed) {
        Check();
    }
}

void UpdateRun::Close() {
    // States in which the run is already over ignore a close.
    if (m_state == S::InstallerOpened || m_state == S::ClientStarted || m_state == S::Closed) return;
    qDebug() << "update run closed in state" << StateName(m_state);
    // The transfer goes first, so none of its later signals count.
    ReleaseCurrentTransfer();
    Enter(S::Closed);
}

void UpdateRun::StartMainProcAndExit() {
    // Entered before the process ends so the window sees ClientStarted; ExitProcess then ends the
    // process.
    Enter(S::ClientStarted);
    UpdateUtility::StartMainProc(m_strInstallPath);
    ExitProcess();
}

void UpdateRun::SetExitHookForTest(void (*hook)()) {
    g_exitHookForTest = hook;
}

void UpdateRun::ExitProcess() {
    if (g_exitHookForTest) g_exitHookForTest();
    SingleApplication::DestroySingleApp();
    // End at once, without returning to the event loop or running the window's
    // destructors: the flow is done and the main client has been handed control.
    std::fflush(nullptr);
    // std::_Exit runs no destructors or atexit handlers and does not flush stdio, hence the flush
    // before it.
    std::_Exit(0);
}

// ---- downloads --------------------------------------------------------------

bool UpdateRun::IsCurrentTransfer(QObject* sender) const {
    // A signal queued by a transfer that has been deleted since arrives with no sender;
    // after a result page there is no current transfer at all.
    return sender != nullptr && sender == m_pCurTransfer.data();
}

void UpdateRun::ReleaseCurrentTransfer() {
    // deleteLater, not delete: this may run inside a slot of the transfer's own signal. The
    // pointer is cleared at once, so IsCurrentTransfer turns false for anything it still emits.
    if (m_pCurTransfer) m_pCurTransfer->deleteLater();
    m_pCurTransfer = nullptr;
}

QString UpdateRun::EntryUrl(const UpdateEntry& entry, const QString& file) const {
    // Plain concatenation: base B, version 2.0 and file p.zip give B2.0/p.zip.
    return m_strBaseUrl + entry.version + QStringLiteral("/") + file;
}

bool UpdateRun::StartTransfer(State fetching, const QString& url, void (UpdateRun::*onSuccess)(QString),
                              qint64 publishedSize, bool failRunIfNotStarted, qint64 limitWithoutSize) {
    // Entered before the request, so a start that fails still leaves the fetching state, from
    // which the change to Failed is listed.
    Enter(fetching);
    // No parent: the run holds it through m_pCurTransfer and ends it with ReleaseCurrentTransfer
    // or its destructor.
    auto* transfer = new CHttpTransfer(m_pNetworkManager, nullptr);
    transfer->SetExpectedSize(publishedSize);
    // The published size also serves as the transfer's limit; limitWithoutSize only bounds a
    // download whose entry gives none.
    transfer->SetSizeLimit(limitWithoutSize);
    // Queued, so the success slot runs after the transfer has finished emitting and may release
    // it; progress and failure arrive directly.
    connect(transfer, &CHttpTransfer::sig_downloadSucc, this, onSuccess, Qt::QueuedConnection);
    connect(transfer, &CHttpTransfer::sig_downloadPro, this, &UpdateRun::OnDownloadProgress);
    connect(transfer, &CHttpTransfer::sig_downloadFailed, this, &UpdateRun::OnDownloadFailed);
    m_pCurTransfer = transfer;
    // True once the request is out; the outcome arrives later through the slots.
    if (transfer->httpDownload(url, m_strPatchDir)) return true;

    // No request was made and no signal will come: end the run instead of waiting.
    qCritical() << "download cannot start, url:" << url;
    m_pCurTransfer = nullptr;
    transfer->deleteLater();
    if (failRunIfNotStarted) Fail();
    return false;
}

bool UpdateRun::VerifyDownload(const QString& filePath, const QString& md5, const QString& sig,
                               const char* role, const QString& version) {
    // One read gives the digest the manifest publishes and the SHA-256 the signature covers.
    UpdateSignature::FileDigests digests;
    bool ok = false;
    // An entry without a published digest is refused even when a key would check the signature.
    if (md5.isEmpty()) {
        qCritical() << "no published digest for the" << role << ", file not used:" << filePath;
    } else if (!UpdateSignature::DigestFile(filePath, digests)) {
        qCritical() << "cannot read the downloaded" << role << ", file not used:" << filePath;
    } else if (digests.md5Hex != md5) {
        qCritical() << "digest mismatch for the" << role << ", file not used:" << filePath;
    } else if (m_strPublicKey.isEmpty()) {
        ok = true;
    } else {
        // The digest only proves the file is the one the manifest names; the signature
        // proves the publisher made it for this role, this version and this name, whoever
        // controls the update host. The name is the one the file was stored under, since
        // that name decides how a script is run.
        const QByteArray statement = UpdateSignature::Statement(
            QString::fromLatin1(role), version, QFileInfo(filePath).fileName(), digests.size, digests.sha256);
        QString why;
        ok = UpdateSignature::Verify(statement, m_strPublicKey, sig, why);
        if (!ok)
            qCritical() << "signature check failed for the" << role << ":" << why
                        << ", file not used:" << filePath;
    }
    // An accepted file loses its resume record; a refused one is deleted with it, so the next run
    // downloads afresh instead of resuming bytes that failed.
    if (ok) {
        CHttpTransfer::AcceptDownload(filePath);
    } else {
        CHttpTransfer::DiscardDownload(filePath);
    }
    return ok;
}

bool UpdateRun::IsNewerThanBundle(const UpdateEntry& entry) const {
    // Checked again before every entry: a mis-ordered or replayed chain would otherwise
    // take the bundle back to an older version and offer the update again at every start.
    const QString local = LocalVersion();
    // CompareVersion must give 1, so an entry equal to the bundle's version is refused too: entry
    // 2.0 on bundle 2.0 fails.
    if (UpdateUtility::CompareVersion(entry.version, local) == 1) return true;
    qCritical() << "entry" << entry.version << "is not newer than the bundle's version" << local
                << ", not applied";
    return false;
}

// ---- the chain --------------------------------------------------------------

void UpdateRun::DownLoadPatchs() {
    Enter(S::Advancing);
    // Loops only past entries with nothing to fetch; every other branch starts one transfer or
    // ends the run, then returns.
    for (;;) {
        qDebug() << "QuillorneUpdate::downLoadPatchs";
        if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
            // Logged words that scripts and tests wait for.
            qDebug() << "QuillorneUpdate::updateResult succ.";
            m_strResultDetail.clear();
            Enter(S::Succeeded);
            return;
        }
        const UpdateEntry& entry = m_updateInfo.patches.at(m_nCurIndex);
        // No full-file patch: a script alone, or nothing at all; a script-only entry must still be
        // newer than the bundle.
        if (entry.diffPatchSize == 0 || entry.diffPatch.isEmpty()) {
            if (entry.configUrl.isEmpty()) {
                ++m_nCurIndex;  // nothing to fetch for this entry
                continue;
            }
            if (!IsNewerThanBundle(entry)) {
                Fail();
                return;
            }
            DownLoadConfig(EntryUrl(entry, entry.configUrl));
            return;
        }
        if (!IsNewerThanBundle(entry)) {
            Fail();
            return;
        }
        m_strUpdateLog = entry.updateLog;
        // With a key, an entry missing its tree or base goes the way of a release not for this
        // bundle: the installer when one is named, otherwise failure.
        if (!m_strPublicKey.isEmpty() && (entry.bundleTree.isEmpty() || entry.patchBase.isEmpty())) {
            // The manifest is not signed: a host that drops an entry's tree and base would
            // otherwise take the bundle down the unchecked path. Withheld like an unsigned file.
            qCritical() << "entry" << entry.version << "has no signed tree or patch base, not applied";
            ReleaseNotForThisBundle({QString(), QStringLiteral("the release has no signed tree")});
            return;
        }
        // OnGetTreeSucc records the accepted tree's entry in m_nTreeIndex and then calls this loop
        // again for the patch.
        if (!entry.bundleTree.isEmpty() && !HaveTree()) {
            // The release's signed tree comes first: nothing is fetched for a bundle the patch
            // was not made from.
            ApplyFailure failure;
            if (!ReleaseStep::CheckBaseVersion(entry, LocalVersion(), failure)) {
                ReleaseNotForThisBundle(failure);
                return;
            }
            StartTransfer(S::FetchingTree, EntryUrl(entry, entry.bundleTree), &UpdateRun::OnGetTreeSucc,
                          PublishedSize(entry.bundleTreeSize));
            return;
        }
        // UseDelta declines when the delta is absent, has already failed for this entry, or was
        // made from another version.
        if (UseDelta(entry)) {
            qDebug() << "fetching the delta patch of" << entry.version;
            // Makes a failure of this download fall back to the full-file patch in
            // OnDownloadFailed instead of ending the run.
            m_bDeltaTransfer = true;
            // A delta that cannot even start still leaves the full-file patch.
            if (!StartTransfer(S::FetchingDelta, EntryUrl(entry, entry.deltaPatch), &UpdateRun::OnGetDeltaSucc,
                               PublishedSize(entry.deltaPatchSize), false))
                FallBackToFullPatch(QStringLiteral("the download cannot start"));
            return;
        }
        m_bDeltaTransfer = false;
        // The full-file path, reached directly or after FallBackToFullPatch has marked the delta
        // as failed.
        StartTransfer(S::FetchingPatch, EntryUrl(entry, entry.diffPatch), &UpdateRun::OnGetpatchSucc,
                      PublishedSize(entry.diffPatchSize));
        return;
    }
}

void UpdateRun::OnGetpatchSucc(QString filePath) {
    qDebug() << "slt_GetpatchSucc filePath : " << filePath;
    QObject* transfer = sender();
    // A report from a released transfer, or one arriving after the index has left the entries,
    // does nothing.
    if (!IsCurrentTransfer(transfer) || m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
        qDebug() << "patch of a finished run ignored:" << filePath;
        return;
    }
    ReleaseCurrentTransfer();

    const UpdateEntry entry = m_updateInfo.patches.at(m_nCurIndex);
    // Checked again after the download: a refused file is deleted, and a bundle that is not older
    // than the entry ends the run.
    if (!VerifyDownload(filePath, entry.diffPatchMd5, entry.diffPatchSig, UpdateSignature::ROLE_PATCH,
                        entry.version) ||
        !IsNewerThanBundle(entry)) {
        Fail();
        return;
    }

    Enter(S::Applying);
    QString unpackDir;
    ApplyFailure failure;
    // With a tree, the patch must name the tree's base and version and the copy must end on the
    // tree; without one, the statement is required only when a key is configured, and UpdateFile
    // copies without a tree.
    const QString bundle = Bundle();
    // The patch's own statement of its base and version is checked whether a tree came or not.
    const bool ok = HaveTree() ? ReleaseStep::CheckPatchBase(filePath, m_tree, failure) &&
                                     ZipUtility::ZipUncompress(filePath, unpackDir, &m_tree) &&
                                     ReleaseStep::Apply(unpackDir, bundle, m_tree, failure)
                               : ReleaseStep::CheckPatchBase(filePath, LocalVersion().trimmed(), entry.version,
                                                             !m_strPublicKey.isEmpty(), failure) &&
                                     ZipUtility::ZipUncompress(filePath, unpackDir) &&
                                     FileUtility::UpdateFile(unpackDir, bundle);
    // Nothing unpacked outlives this patch: a later run copies only what it verified.
    if (!unpackDir.isEmpty()) QDir(unpackDir).removeRecursively();
    // A failed check or copy with notTheRelease set may still end in the installer; any other
    // failure ends the run.
    if (!ok) {
        qCritical() << "zipUncompress or updateFile failed.";
        if (failure.notTheRelease) {
            ReleaseNotForThisBundle(failure);
            return;
        }
        UpdateFailed(failure);
        return;
    }
    qDebug() << "zipUncompress and updateFile succ.";
    ContinueAfterPatch(entry);
}

void UpdateRun::ContinueAfterPatch(const UpdateEntry& entry) {
    // Emptying the patch folder drops the applied patch and any partial downloads along with their
    // resume records.
    FileUtility::DeleteDir(m_strPatchDir);
    // A script of this entry runs before the index moves on; OnGetconfigSucc advances it.
    if (entry.configUrl.isEmpty()) {
        ++m_nCurIndex;
        DownLoadPatchs();
    } else {
        DownLoadConfig(EntryUrl(entry, entry.configUrl));
    }
}

bool UpdateRun::UseDelta(const UpdateEntry& entry) const {
    // A delta that failed once for this entry is not tried again; the full-file patch is.
    if (entry.deltaPatch.isEmpty() || entry.deltaPatchSize == 0 || m_nDeltaFailed == m_nCurIndex)
        return false;
    const QString local = LocalVersion().trimmed();
    // Exact string comparison with the trimmed version: a delta made from 2.0 is not used on a
    // bundle that reads 2.0.0.
    if (entry.deltaPatchBase != local) {
        qDebug() << "the delta patch of" << entry.version << "is for" << entry.deltaPatchBase
                 << ", the bundle is" << local << ": fetching the full-file patch";
        return false;
    }
    return true;
}

void UpdateRun::FallBackToFullPatch(const QString& why) {
    // Nothing happens once the index has left the entries.
    if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) return;
    qWarning() << "delta patch of" << m_updateInfo.patches.at(m_nCurIndex).version << "not used (" << why
               << "): fetching the full-file patch";
    m_bDeltaTransfer = false;
    // Marks this entry so that UseDelta declines it on the pass that follows.
    m_nDeltaFailed = m_nCurIndex;
    DownLoadPatchs();
}

void UpdateRun::OnGetDeltaSucc(QString filePath) {
    qDebug() << "delta patch downloaded:" << filePath;
    QObject* transfer = sender();
    if (!IsCurrentTransfer(transfer) || m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
        qDebug() << "delta patch of a finished run ignored:" << filePath;
        return;
    }
    ReleaseCurrentTransfer();
    m_bDeltaTransfer = false;

    const UpdateEntry entry = m_updateInfo.patches.at(m_nCurIndex);
    // A delta that fails its checks is not fatal: the full-file patch remains.
    if (!VerifyDownload(filePath, entry.deltaPatchMd5, entry.deltaPatchSig, UpdateSignature::ROLE_DELTA,
                        entry.version)) {
        FallBackToFullPatch(QStringLiteral("the download failed its checks"));
        return;
    }
    // Not newer, by contrast, ends the run, since the full-file patch would be refused the same
    // way.
    if (!IsNewerThanBundle(entry)) {
        Fail();
        return;
    }
    // The results are rebuilt beside the download, checked one by one, and only then go over
    // the bundle through the same journaled copy as a full-file patch.
    Enter(S::Rebuilding);
    const QString bundle = Bundle();
    // Beside the download: x.delta is rebuilt into x.rebuilt in the same folder.
    const QString unpackDir = QFileInfo(filePath).absolutePath() + QStringLiteral("/") +
                              QFileInfo(filePath).completeBaseName() + QStringLiteral(".rebuilt");
    QString why;
    const bool rebuilt =
        DeltaPatch::Rebuild(filePath, bundle, LocalVersion().trimmed(), entry.version, unpackDir, why,
                            HaveTree() ? &m_tree : nullptr);
    // The delta is removed once the rebuild has run, whether or not it worked.
    QFile::remove(filePath);
    if (!rebuilt) {
        QDir(unpackDir).removeRecursively();
        FallBackToFullPatch(why);
        return;
    }
    Enter(S::Applying);
    ApplyFailure failure;
    // With a tree the copy must end on it, as for a full-file patch.
    const bool ok = HaveTree() ? ReleaseStep::Apply(unpackDir, bundle, m_tree, failure)
                               : FileUtility::UpdateFile(unpackDir, bundle);
    // The rebuilt folder goes in every case.
    QDir(unpackDir).removeRecursively();
    if (!ok) {
        qCritical() << "the rebuilt files of the delta patch could not be copied over the bundle";
        if (failure.notTheRelease) {
            ReleaseNotForThisBundle(failure);
            return;
        }
        UpdateFailed(failure);
        return;
    }
    qDebug() << "delta patch of" << entry.version << "applied";
    ContinueAfterPatch(entry);
}

void UpdateRun::OnGetTreeSucc(QString filePath) {
    qDebug() << "bundle tree downloaded:" << filePath;
    QObject* transfer = sender();
    if (!IsCurrentTransfer(transfer) || m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
        qDebug() << "bundle tree of a finished run ignored:" << filePath;
        return;
    }
    ReleaseCurrentTransfer();
    const UpdateEntry entry = m_updateInfo.patches.at(m_nCurIndex);
    // A tree that fails its checks has no fallback: the run ends.
    if (!VerifyDownload(filePath, entry.bundleTreeMd5, entry.bundleTreeSig, BundleTree::ROLE, entry.version)) {
        Fail();
        return;
    }
    ApplyFailure failure;
    const bool accepted = ReleaseStep::AcceptTree(filePath, entry, Bundle(), LocalVersion(), m_tree, failure);
    // Removed once read; the parsed tree stays in m_tree for the patch check, the delta rebuild
    // and the copy.
    QFile::remove(filePath);
    if (!accepted) {
        ReleaseNotForThisBundle(failure);
        return;
    }
    // Marks the accepted tree as this entry's and re-enters the chain, which goes on to the patch.
    m_nTreeIndex = m_nCurIndex;
    DownLoadPatchs();
}

void UpdateRun::ReleaseNotForThisBundle(const ApplyFailure& failure) {
    // The installer always comes from the last entry, as it does for a total update.
    if (!m_updateInfo.patches.isEmpty() && IsInstallerName(m_updateInfo.patches.last().installer)) {
        qWarning() << "the patches do not fit this bundle (" << failure.path << failure.why
                   << "): fetching the full installer";
        // From here on Accept would also take the installer path.
        m_bTotalUpdate = true;
        DownLoadInstaller();
        return;
    }
    UpdateFailed(failure);
}

void UpdateRun::Fail(const QString& detail) {
    // Nothing runs behind a result page: the transfer (if any) is done with.
    ReleaseCurrentTransfer();
    qCritical() << "QuillorneUpdate::updateResult failed.";
    // Shown on the failure page; empty when there is nothing to say.
    m_strResultDetail = detail;
    Enter(S::Failed);
}

void UpdateRun::UpdateFailed(const ApplyFailure& failure) {
    // Only a path that differs from the release gets the localized explanation, filled with the
    // path, the bundle's version and the app's name; anything else shows the path alone, which may
    // be empty.
    if (failure.notTheRelease && !failure.path.isEmpty()) {
        // Words a student can act on: which file, that it is not as the installed release
        // has it, and that a fresh install mends it.
        Fail(Text("IDS_BUNDLE_FILE_DIFFERS").arg(failure.path, LocalVersion().trimmed(), Text("IDS_APP_NAME")));
        return;
    }
    Fail(failure.path);
}

void UpdateRun::DownLoadConfig(const QString& url) {
    qDebug() << "QuillorneUpdate::downLoadConfig configUrl = " << url;
    // The script's published size, or 0 (none) when no entry is current.
    const quint64 size = m_nCurIndex >= 0 && m_nCurIndex < m_updateInfo.patches.size()
                             ? m_updateInfo.patches.at(m_nCurIndex).configSize
                             : 0;
    // A script with no published size is capped at UNPUBLISHED_SCRIPT_MAX_BYTES instead of the
    // transfer's default.
    StartTransfer(S::FetchingScript, url, &UpdateRun::OnGetconfigSucc, PublishedSize(size), true,
                  CHttpTransfer::UNPUBLISHED_SCRIPT_MAX_BYTES);
}

void UpdateRun::OnGetconfigSucc(QString filePath) {
    qDebug() << "Updater::slt_GetconfigSucc filePath = " << filePath;
    QObject* transfer = sender();
    if (!IsCurrentTransfer(transfer) || m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
        qDebug() << "script of a finished run ignored:" << filePath;
        return;
    }
    ReleaseCurrentTransfer();

    const UpdateEntry& entry = m_updateInfo.patches.at(m_nCurIndex);
    if (!VerifyDownload(filePath, entry.configMd5, entry.configSig, UpdateSignature::ROLE_SCRIPT,
                        entry.version)) {
        Fail();
        return;
    }

    Enter(S::RunningScript);
    try {
        QString program;
        QStringList args;
        // The stored file's extension picks how it runs, and the signature covers that name. Any
        // other extension runs nothing and the chain goes on.
        if (filePath.endsWith(QLatin1String(".exe"))) {
            program = filePath;
            args << m_strInstallPath;
        } else if (filePath.endsWith(QLatin1String(".bat")) || filePath.endsWith(QLatin1String(".vbs"))) {
            program = QStringLiteral("cmd");
            args << QStringLiteral("/c") << filePath << m_strInstallPath;
        } else if (filePath.endsWith(QLatin1String(".sh"))) {
            program = QStringLiteral("/bin/sh");
            args << filePath;
        }
        if (!program.isEmpty()) {
            QProcess confProcess;
            confProcess.start(program, args, QIODevice::ReadWrite);
            // Exit code and start failures do not stop the chain; a script still
            // running after the wait is killed with the process object.
            confProcess.waitForFinished(SCRIPT_TIMEOUT_MS);
        }
    } catch (const std::exception& e) {
        // Only an exception thrown while starting or waiting ends the run.
        qCritical() << "slt_GetconfigSucc run confProcess exception." << e.what();
        Fail();
        return;
    } catch (...) {
        qCritical() << "slt_GetconfigSucc run confProcess exception.";
        Fail();
        return;
    }
    // The index moves only after the script is done, so each script belongs to the entry it was
    // fetched for.
    ++m_nCurIndex;
    DownLoadPatchs();
}

void UpdateRun::DownLoadInstaller() {
    qDebug() << "update::downloadInstaller";
    // An empty manifest has nothing to install.
    if (m_updateInfo.patches.isEmpty()) {
        Fail();
        return;
    }
    const UpdateEntry& entry = m_updateInfo.patches.last();
    // Checked again here, since ReleaseNotForThisBundle and Accept both lead here.
    if (!IsInstallerName(entry.installer)) {
        qCritical() << "the manifest names no installer file for" << entry.version << ", nothing fetched";
        Fail();
        return;
    }
    m_strUpdateLog = entry.updateLog;
    StartTransfer(S::FetchingInstaller, EntryUrl(entry, entry.installer), &UpdateRun::OnGetInstallerSucc,
                  PublishedSize(entry.installerSize));
}

void UpdateRun::OnGetInstallerSucc(QString filePath) {
    qDebug() << "OnGetInstallerSucc filePath : " << filePath;
    QObject* transfer = sender();
    // No index check: the installer comes from the last entry, not the current one.
    if (!IsCurrentTransfer(transfer) || m_updateInfo.patches.isEmpty()) {
        qDebug() << "installer of a finished run ignored:" << filePath;
        return;
    }

    const UpdateEntry& entry = m_updateInfo.patches.last();
    if (!VerifyDownload(filePath, entry.installerMd5, entry.installerSig, UpdateSignature::ROLE_INSTALLER,
                        entry.version)) {
        Fail();  // releases the transfer
        return;
    }
    // Done with: the installer is a finished file now.
    ReleaseCurrentTransfer();
    qDebug() << "open installer" << filePath;
    // OpenWithSystem waits until the open command returns; the run then stops at InstallerOpened,
    // which Close ignores.
    Platform::Get()->OpenWithSystem(filePath);
    Enter(S::InstallerOpened);
}

void UpdateRun::OnDownloadProgress(int percent) {
    // Progress from a released transfer is dropped.
    if (!IsCurrentTransfer(sender())) return;
    emit sig_progress(percent);
}

void UpdateRun::OnDownloadFailed(int code, QString errMsg) {
    Q_UNUSED(code);
    // Logged before the sender check, so every report reaches the log.
    qCritical() << "slt_DownloadFailed failed errMsg:" << errMsg;
    // A repeated report, or one from a transfer the run no longer waits for, changes nothing.
    if (!IsCurrentTransfer(sender())) return;
    // A failed delta download is not fatal: the transfer goes and the full-file patch is fetched.
    if (m_bDeltaTransfer) {
        ReleaseCurrentTransfer();
        FallBackToFullPatch("the download failed: " + errMsg);
        return;
    }
    // A failed download names its file and why, so a full disk or a slow line is told apart.
    const QString reason = m_pCurTransfer->FailureReason();
    Fail(Text("IDS_DOWNLOAD_FAILED").arg(m_pCurTransfer->FailedFileName(), reason.isEmpty() ? errMsg : reason));
}

}  // namespace Vesk
