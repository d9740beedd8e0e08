#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QString>

#include "ApplyJournal.h"
#include "BundleTree.h"
#include "UpdateUtility.h"
#include "ui_Updater.h"

class QNetworkAccessManager;

namespace Vesk {

class CHttpTransfer;

// The updater's window and the controller of one update run: check the local
// manifest against the installed version, offer or force the update, apply the
// patch chain (or hand over to the full installer) and restart the main client.
class Updater : public QMainWindow {
    Q_OBJECT

public:
    struct UpdaterInitData {
        QString strInstallPath;
        QString strUpdateInfoPath;
    };

    Updater(const UpdaterInitData& init, QWidget* parent);
    ~Updater() override;

    // Test seam: called just before the process ends at the end of the flow (the hook may
    // end it itself, with another status).
    static void SetExitHookForTest(void (*hook)());

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private slots:
    void OnGetpatchSucc(QString filePath);
    void OnGetDeltaSucc(QString filePath);
    void OnGetTreeSucc(QString filePath);
    void OnGetconfigSucc(QString filePath);
    void OnDownloadFailed(int code, QString errMsg);
    void OnGetInstallerSucc(QString filePath);
    void OnDownloadProgress(int percent);
    void OnMinBtnClicked();
    void OnCloseBtnClicked();
    void OnNotUpdateBtnClicked();
    void OnUpdateBtnClicked();
    void OnReCheckBtnClicked();
    void OnUpdateReusultBtnClicked();

private:
    friend class UpdaterTestAccess;

    void InitUI();
    void initAppMsg();
    void CheckUpdate();
    // Settles an interrupted update of the bundle; false while it cannot be settled.
    bool RecoverBundle();
    void StartUpdate(const Vesk::UpdateInfo& info);
    bool IsHaveForceUpdate();
    bool IsHaveTotalUpdate();
    QString GetLocalVersion();
    void SetCheckUpdateState();
    void SetUpdateFailedState();
    void StartMainProcAndExit();
    void ExitProcess();

    void DownLoadPatchs();
    // True when the current entry's delta patch is worth fetching: one is published, it
    // has not failed in this run and it is for the bundle's version.
    bool UseDelta(const UpdateEntry& entry);
    // The delta patch of the current entry is not used: logged, and the full-file patch is
    // fetched instead, without a failure page.
    void FallBackToFullPatch(const QString& why);
    // After an entry's patch went over the bundle: its script, or the next entry.
    void ContinueAfterPatch(const UpdateEntry& entry);
    void DownLoadConfig(QString url);
    void DownLoadInstaller();
    void OpenInstaller(const QString& path);
    void UpdateResult(bool ok);
    // The failure page, naming the bundle path that stopped the run.
    void UpdateFailed(const ApplyFailure& failure);
    // The entry's release cannot go onto this bundle: the full installer when the manifest
    // names one, else the failure page naming the path.
    void ReleaseNotForThisBundle(const ApplyFailure& failure);
    // The current entry's signed tree has been fetched and accepted.
    bool HaveTree() const { return m_nTreeIndex >= 0 && m_nTreeIndex == m_nCurIndex; }

    // Starts one download whose success goes to `onSuccess`; false (and, unless told
    // otherwise, the run ends on the failure page) when the download cannot start.
    // `publishedSize` (0: none) is the size the manifest gives for the file; without it
    // the download is bounded by `limitWithoutSize` (0: the transfer's default).
    bool StartTransfer(const QString& url, void (Updater::*onSuccess)(QString), qint64 publishedSize = 0,
                       bool failRunIfNotStarted = true, qint64 limitWithoutSize = 0);
    // True when `filePath` matches the published digest `md5` and, with a public key
    // configured, the published signature `sig` of its statement (its resume record then goes);
    // otherwise the file and its resume record are removed and the file must not be used.
    // The signature covers the file together with its role, its entry's version and its name.
    bool VerifyDownload(const QString& filePath, const QString& md5, const QString& sig, const char* role,
                        const QString& version);
    // True when `entry` is newer than the bundle's version now; otherwise logged, false.
    bool IsNewerThanBundle(const UpdateEntry& entry);
    // The transfer that sent the current signal, when it is the one the run waits for.
    bool IsCurrentTransfer(QObject* sender) const;
    // Schedules the current transfer's deletion; the run waits for none afterwards.
    void ReleaseCurrentTransfer();

    Ui_Updater ui;
    bool m_bFirstShow = true;
    bool m_bTotalUpdate = false;
    QString m_strBaseUrl;
    QString m_strInstallPath;
    QString m_strUpdateInfoPath;
    QNetworkAccessManager* m_pNetworkManager = nullptr;
    QPoint m_dragOffset;
    bool m_bDragging = false;
    bool m_bUpdateSucceeded = false;
    QString m_strPatchDir;
    QString m_strVersionFile;
    Vesk::UpdateInfo m_updateInfo;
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
    // The failed download's file and reason, shown on the next failure page.
    QString m_strFailureDetail;
};

}  // namespace Vesk
