#pragma once

// Reaches into the updater window for tests: its form, its state and the steps of
// the flow that the buttons and timers normally drive.
#include <QString>

#include "HttpTransfer.h"
#include "Updater.h"

namespace Vesk {

class UpdaterTestAccess {
public:
    static Ui_Updater& Ui(Updater& w) { return w.ui; }
    static void SetBaseUrl(Updater& w, const QString& url) { w.m_strBaseUrl = url; }
    static const QString& BaseUrl(Updater& w) { return w.m_strBaseUrl; }
    static const QString& InstallPath(Updater& w) { return w.m_strInstallPath; }
    static const QString& VersionFile(Updater& w) { return w.m_strVersionFile; }
    static const QString& PatchDir(Updater& w) { return w.m_strPatchDir; }
    static int CurIndex(Updater& w) { return w.m_nCurIndex; }
    static bool TotalUpdate(Updater& w) { return w.m_bTotalUpdate; }
    static bool FirstShow(Updater& w) { return w.m_bFirstShow; }
    static bool Succeeded(Updater& w) { return w.m_bUpdateSucceeded; }
    static const UpdateInfo& Info(Updater& w) { return w.m_updateInfo; }
    static QString LocalVersion(Updater& w) { return w.GetLocalVersion(); }
    static void CheckUpdate(Updater& w) { w.CheckUpdate(); }
    // A progress report as the run's current transfer sends it (reports of any other
    // sender are ignored).
    static void Progress(Updater& w, int percent) {
        CHttpTransfer transfer;
        QObject::connect(&transfer, &CHttpTransfer::sig_downloadPro, &w, &Updater::OnDownloadProgress);
        w.m_pCurTransfer = &transfer;
        emit transfer.sig_downloadPro(percent);
        w.m_pCurTransfer = nullptr;
    }
    static CHttpTransfer* CurrentTransfer(Updater& w) { return w.m_pCurTransfer.data(); }
    static void SetPublicKey(Updater& w, const QString& key) { w.m_strPublicKey = key; }
};

}  // namespace Vesk
