#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "UpdateUtility.h"

class QNetworkAccessManager;

namespace Vesk {

class CHttpTransfer;

// One update run, without any window: checks the local manifest against the bundle's
// version, offers or forces the update, applies the patch chain (each entry's signed tree
// first, its delta patch where one fits, the full-file patch when it does not), runs the
// entries' scripts or hands over to the full installer, and starts the main client. A view
// shows its state and forwards the user's choices; every change of state goes through the
// table of transitions, which the README's diagram is checked against.
class UpdateRun : public QObject {
    Q_OBJECT

public:
    enum class State {
        Idle,               // made; an interrupted update has been settled if it could be
        Checking,           // recovery, manifest, the bundle's version (passes at once)
        CheckFailed,        // the manifest cannot be used
        Offered,            // newer entries; the user decides
        ClientRunning,      // the update was refused while the main client runs
        Advancing,          // picks the chain's next step (passes at once)
        FetchingTree,       // the release's signed tree
        FetchingDelta,      // the delta patch
        Rebuilding,         // the delta's results beside the download (passes at once)
        FetchingPatch,      // the full-file patch
        Applying,           // verified files over the bundle, journaled (passes at once)
        FetchingScript,     // the entry's script
        RunningScript,      // the script, waited for with a bound
        FetchingInstaller,  // the full installer
        Succeeded,          // result page, success
        Failed,             // result page, failure
        InstallerOpened,    // the end: the installer has been opened
        ClientStarted,      // the end: the main client has been started, the process ends
        Closed,             // the end: the user closed the window
    };
    Q_ENUM(State)

    struct Transition {
        State from;
        State to;
        const char* why;
    };
    // Every change of state the run makes; any other is logged as a fault.
    static const QVector<Transition>& Transitions();
    static bool IsListed(State from, State to);
    static QString StateName(State state);

    // `installPath` is the bundle's Contents/MacOS folder (quotes and a missing trailing
    // separator are tolerated); `updateInfoPath` the local manifest.
    UpdateRun(const QString& installPath, const QString& updateInfoPath, QObject* parent = nullptr);
    ~UpdateRun() override;

    // ---- events: the first show and the user's choices ------------------------------
    // The check (first show, re-check); from Idle and CheckFailed.
    void Check();
    // "Update now".
    void Accept();
    // "Not now": starts the main client and ends the process.
    void Decline();
    // The result page's button: success starts the client, failure checks again.
    void ConfirmResult();
    // The window is closed: nothing more is fetched or applied.
    void Close();

    // ---- what the view shows -----------------------------------------------------------
    State GetState() const { return m_state; }
    // The user was offered the choice in this check (a forced or total update was not).
    bool IsChoiceOffered() const { return m_bChoiceOffered; }
    // The update log of the entry being fetched.
    const QString& UpdateLog() const { return m_strUpdateLog; }
    // On the failure page: the bundle path that stopped the run, or the failed download's
    // file and reason; empty when there is nothing to add.
    const QString& ResultDetail() const { return m_strResultDetail; }

    // ---- the run's own facts -------------------------------------------------------------
    int CurrentIndex() const { return m_nCurIndex; }
    bool IsTotalUpdate() const { return m_bTotalUpdate; }
    const UpdateInfo& Info() const { return m_updateInfo; }
    QString LocalVersion() const;
    const QString& InstallPath() const { return m_strInstallPath; }
    const QString& VersionFile() const { return m_strVersionFile; }
    const QString& PatchDir() const { return m_strPatchDir; }
    // The download the run waits for; null when it waits for none.
    CHttpTransfer* CurrentTransfer() const;

    // Test seams: the update server and the publisher's key (Base64; empty: digest only).
    void SetBaseUrl(const QString& url) { m_strBaseUrl = url; }
    const QString& BaseUrl() const { return m_strBaseUrl; }
    void SetPublicKey(const QString& key) { m_strPublicKey = key; }

    // Test seam: called just before the process ends at the end of the flow (the hook may
    // end it itself, with another status).
    static void SetExitHookForTest(void (*hook)());

signals:
    void sig_stateChanged(Vesk::UpdateRun::State from, Vesk::UpdateRun::State to);
    // Progress of the download the run waits for.
    void sig_progress(int percent);

private slots:
    void OnGetpatchSucc(QString filePath);
    void OnGetDeltaSucc(QString filePath);
    void OnGetTreeSucc(QString filePath);
    void OnGetconfigSucc(QString filePath);
    void OnGetInstallerSucc(QString filePath);
    void OnDownloadFailed(int code, QString errMsg);
    void OnDownloadProgress(int percent);

private:
    void Enter(State to);
    // Settles an interrupted update of the bundle; false while it cannot be settled.
    bool RecoverBundle();
    void StartUpdate(const UpdateInfo& info);
    bool IsHaveForceUpdate() const;
    bool IsHaveTotalUpdate() const;
    void StartMainProcAndExit();
    void ExitProcess();

    void DownLoadPatchs();
    // True when the current entry's delta patch is worth fetching: one is published, it
    // has not failed in this run and it is for the bundle's version.
    bool UseDelta(const UpdateEntry& entry) const;
    // The delta patch of the current entry is not used: logged, and the full-file patch is
    // fetched instead, without a failure page.
    void FallBackToFullPatch(const QString& why);
    // After an entry's patch went over the bundle: its script, or the next entry.
    void ContinueAfterPatch(const UpdateEntry& entry);
    void DownLoadConfig(const QString& url);
    void DownLoadInstaller();
    // The failure page; `detail` (may be empty) is its second line.
    void Fail(const QString& detail = QString());
    // The failure page, naming the bundle path that stopped the run.
    void UpdateFailed(const ApplyFailure& failure);
    // The entry's release cannot go onto this bundle: the full installer when the manifest
    // names one, else the failure page naming the path.
    void ReleaseNotForThisBundle(const ApplyFailure& failure);
    // The current entry's signed tree has been fetched and accepted.
    bool HaveTree() const { return m_nTreeIndex >= 0 && m_nTreeIndex == m_nCurIndex; }
    QString Bundle() const { return m_strInstallPath + QStringLiteral("../../"); }
    QString EntryUrl(const UpdateEntry& entry, const QString& file) const;

    // Enters `fetching` and starts one download whose success goes to `onSuccess`; false
    // (and, unless told otherwise, the run ends on the failure page) when the download
    // cannot start. `publishedSize` (0: none) is the size the manifest gives for the file;
    // without it the download is bounded by `limitWithoutSize` (0: the transfer's default).
    bool StartTransfer(State fetching, const QString& url, void (UpdateRun::*onSuccess)(QString),
                       qint64 publishedSize = 0, bool failRunIfNotStarted = true, qint64 limitWithoutSize = 0);
    // True when `filePath` matches the published digest `md5` and, with a public key
    // configured, the published signature `sig` of its statement (its resume record then goes);
    // otherwise the file and its resume record are removed and the file must not be used.
    // The signature covers the file together with its role, its entry's version and its name.
    bool VerifyDownload(const QString& filePath, const QString& md5, const QString& sig, const char* role,
                        const QString& version);
    // True when `entry` is newer than the bundle's version now; otherwise logged, false.
    bool IsNewerThanBundle(const UpdateEntry& entry) const;
    // The transfer that sent the current signal, when it is the one the run waits for.
    bool IsCurrentTransfer(QObject* sender) const;
    // Schedules the current transfer's deletion; the run waits for none afterwards.
    void ReleaseCurrentTransfer();

    State m_state = State::Idle;
    bool m_bChoiceOffered = false;
    bool m_bTotalUpdate = false;
    QString m_strBaseUrl;
    QString m_strInstallPath;
    QString m_strUpdateInfoPath;
    QNetworkAccessManager* m_pNetworkManager = nullptr;
    QString m_strPatchDir;
    QString m_strVersionFile;
    UpdateInfo m_updateInfo;
    int m_nCurIndex = -1;
    // The download the run is waiting for; results of any other transfer (one that
    // already failed) are ignored so that nothing is applied after the failure page.
    QPointer<CHttpTransfer> m_pCurTransfer;
    // The current transfer fetches a delta patch (its failure falls back to the full one).
    bool m_bDeltaTransfer = false;
    // Index of the entry whose delta patch failed in this run (-1: none).
    int m_nDeltaFailed = -1;
    // The signed tree of the entry at m_nTreeIndex (-1: none fetched).
    BundleTree m_tree;
    int m_nTreeIndex = -1;
    // No interrupted update of the bundle is pending.
    bool m_bRecovered = false;
    // The publisher's public key (Base64); empty: downloads are checked by digest only.
    QString m_strPublicKey;
    QString m_strUpdateLog;
    QString m_strResultDetail;
};

}  // namespace Vesk
