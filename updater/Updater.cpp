#include "Updater.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QShowEvent>
#include <QStandardPaths>
#include <QTimer>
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

const QString DEFAULT_LOCAL_VERSION = QStringLiteral("1.0.0.3");
const QString LOGO_ICON = QStringLiteral(":/Updater/Resources/Icon/logo.ico");
const QString RESULT_ICON_SUCC =
    QStringLiteral("QLabel#lbResultIcon{background-image: url(:/Updater/Resources/image/bg_succ.png);}");
const QString RESULT_ICON_FAILED =
    QStringLiteral("QLabel#lbResultIcon{background-image: url(:/Updater/Resources/image/bg_failed.png);}");
const int FIRST_CHECK_DELAY_MS = 500;
const int SCRIPT_TIMEOUT_MS = 30000;

// A manifest size as the transfer takes it (sizes past 2^62 are refused by the count anyway).
qint64 PublishedSize(quint64 size) {
    return static_cast<qint64>(qMin<quint64>(size, 1ULL << 62));
}

void (*g_exitHookForTest)() = nullptr;

// Why a manifest's text is not one: the JSON error and where it was found.
QString ManifestProblem(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("JSON error \"%1\" at offset %2").arg(error.errorString()).arg(error.offset);
    if (!document.isObject()) return QStringLiteral("the JSON root is not an object");
    return QStringLiteral("not an update manifest");
}

QString Text(const char* id) {
    return Locale::GetInstance()->GetStringFromID(QString::fromLatin1(id));
}

}  // namespace

Updater::Updater(const UpdaterInitData& init, QWidget* parent)
    : QMainWindow(parent),
      m_strInstallPath(init.strInstallPath),
      m_strUpdateInfoPath(init.strUpdateInfoPath) {
    m_pNetworkManager = new QNetworkAccessManager(this);
    m_strPublicKey = UPDATE_PUBLIC_KEY.trimmed();
    static bool s_bToldDigestOnly = false;
    if (m_strPublicKey.isEmpty() && !s_bToldDigestOnly) {
        s_bToldDigestOnly = true;
        qWarning() << "no update public key configured: downloaded files are checked by digest only";
    }
    if (m_strInstallPath.startsWith(QLatin1Char('"')) && m_strInstallPath.endsWith(QLatin1Char('"'))) {
        m_strInstallPath = m_strInstallPath.mid(1, m_strInstallPath.size() - 2);
    }
    // Paths are joined to it by plain concatenation: without the separator "../../" would
    // climb from the wrong place and a patch would land in Contents/Contents.
    if (!m_strInstallPath.isEmpty() && !m_strInstallPath.endsWith(QLatin1Char('/')))
        m_strInstallPath += QLatin1Char('/');
    qDebug() << "m_strInstallPath is :" << m_strInstallPath;

    m_strVersionFile = m_strInstallPath + QStringLiteral("../Resources/version");
    m_strBaseUrl = UPDATE_BASE_URL_MAC;
    m_strPatchDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                    QStringLiteral("/update/update_patch/");
    QDir patchDir(m_strPatchDir);
    if (!patchDir.exists()) patchDir.mkpath(QStringLiteral("."));
    // An update cut short by the process's death is undone before anything reads the bundle.
    RecoverBundle();

    InitUI();
}

Updater::~Updater() {
    // A download still running when the window goes has no one left to report to.
    delete m_pCurTransfer.data();
}

void Updater::InitUI() {
    ui.setupUi(this);
    setWindowTitle(Text("IDS_APP_NAME"));
    setWindowIcon(QIcon(LOGO_ICON));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);

    ui.stackedWidget->setCurrentWidget(ui.stCheckUpdate);
    ui.lbName->setText(Text("IDS_APP_NAME"));

    ui.progressBar->setFixedHeight(4);
    ui.progressBar->setRange(0, 100);
    ui.progressBar->setValue(0);

    connect(ui.btnMin, &QPushButton::clicked, this, &Updater::OnMinBtnClicked);
    connect(ui.btnClose, &QPushButton::clicked, this, &Updater::OnCloseBtnClicked);
    connect(ui.btnNotUpdate, &QPushButton::clicked, this, &Updater::OnNotUpdateBtnClicked);
    connect(ui.btnUpdate, &QPushButton::clicked, this, &Updater::OnUpdateBtnClicked);
    connect(ui.btnReCheckUpdate, &QPushButton::clicked, this, &Updater::OnReCheckBtnClicked);
    connect(ui.btnResult, &QPushButton::clicked, this, &Updater::OnUpdateReusultBtnClicked);

    initAppMsg();
    setAttribute(Qt::WA_DeleteOnClose);
    SetCheckUpdateState();
}

void Updater::initAppMsg() {
    SingleApplication* single = SingleApplication::GetSingleApp();
    if (!single) return;
    connect(single, &SingleApplication::messageAvailable, this, [this](const QString& message) {
        if (message != APP_SHOW_MSG) return;
        if (isMinimized()) {
            showNormal();
        } else {
            show();
            activateWindow();
        }
    });
}

// ---- window behaviour -------------------------------------------------------

void Updater::showEvent(QShowEvent* event) {
    if (m_bFirstShow) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(FIRST_CHECK_DELAY_MS);
        connect(timer, &QTimer::timeout, this, &Updater::CheckUpdate);
        timer->start();
        m_bFirstShow = false;
    }
    QMainWindow::showEvent(event);
}

void Updater::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_bDragging = true;
        m_dragOffset = event->globalPos() - pos();
    }
    QMainWindow::mousePressEvent(event);
}

void Updater::mouseMoveEvent(QMouseEvent* event) {
    if (m_bDragging) move(event->globalPos() - m_dragOffset);
    QMainWindow::mouseMoveEvent(event);
}

void Updater::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) m_bDragging = false;
    QMainWindow::mouseReleaseEvent(event);
}

// ---- check and decision -----------------------------------------------------

void Updater::SetCheckUpdateState() {
    ui.lbUpdateInfo->setText(Text("IDS_CHECKING_UPDATE"));
    ui.btnNotUpdate->hide();
    ui.btnUpdate->hide();
    ui.btnReCheckUpdate->hide();
}

void Updater::SetUpdateFailedState() {
    ui.lbUpdateInfo->setText(Text("IDS_CHECK_UPDATE_FAILED"));
    ui.btnReCheckUpdate->show();
}

bool Updater::RecoverBundle() {
    const QString bundle = m_strInstallPath + QStringLiteral("../../");
    m_bRecovered = FileUtility::RecoverUpdate(bundle, FileUtility::JournalPath(bundle));
    return m_bRecovered;
}

void Updater::CheckUpdate() {
    qDebug() << "check update";
    SetCheckUpdateState();
    // A bundle left half-updated is neither offered updates nor handed to the client: the
    // failure page says so, and its button tries the recovery again.
    if (!m_bRecovered && !RecoverBundle()) {
        qCritical()
            << "the bundle could not be restored after an interrupted update; not starting the client";
        UpdateResult(false);
        return;
    }

    UpdateInfo info;
    bool parsed = false;
    QFile file(m_strUpdateInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray data = file.readAll();
        file.close();
        parsed = UpdateUtility::ParseUpdateInfo(data, info);
        if (!parsed)
            qCritical() << "update manifest" << m_strUpdateInfoPath << "unusable:" << ManifestProblem(data);
    } else {
        // The page only says that the check failed; the log says which file and why.
        qCritical() << "update manifest" << m_strUpdateInfoPath << "cannot be read:" << file.errorString();
    }
    if (!parsed) {
        SetUpdateFailedState();
        return;
    }
    // Entries out of order would be applied as listed and could take the bundle back to
    // an older version: such a manifest is refused as a whole.
    QString why;
    if (!UpdateUtility::CheckVersionOrder(info, why)) {
        qCritical() << "manifest refused, its versions are not strictly newest first:" << why;
        SetUpdateFailedState();
        return;
    }
    StartUpdate(info);
}

QString Updater::GetLocalVersion() {
    QFile file(m_strVersionFile);
    if (!file.open(QIODevice::ReadOnly)) return DEFAULT_LOCAL_VERSION;
    QByteArray data = file.readAll();
    const int nul = data.indexOf('\0');
    if (nul >= 0) data.truncate(nul);
    return QString::fromUtf8(data);
}

bool Updater::IsHaveForceUpdate() {
    if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) return false;
    for (int i = m_nCurIndex; i < m_updateInfo.patches.size(); ++i) {
        if (m_updateInfo.patches.at(i).forceUpdate) return true;
    }
    return false;
}

bool Updater::IsHaveTotalUpdate() {
    if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) return false;
    for (int i = m_nCurIndex; i < m_updateInfo.patches.size(); ++i) {
        if (m_updateInfo.patches.at(i).totalUpdate) return true;
    }
    return false;
}

void Updater::StartUpdate(const UpdateInfo& info) {
    const QString local = GetLocalVersion();
    m_nCurIndex = -1;
    m_nDeltaFailed = -1;
    m_nTreeIndex = -1;
    m_bDeltaTransfer = false;
    m_updateInfo = info;

    for (int i = 0; i < m_updateInfo.patches.size(); ++i) {
        if (UpdateUtility::CompareVersion(m_updateInfo.patches.at(i).version, local) == 1) {
            m_nCurIndex = i;
            break;
        }
    }

    if (m_nCurIndex < 0) {
        qDebug() << "no update";
        ui.lbUpdateInfo->setText(Text("IDS_NO_UPDATE"));
        UpdateUtility::StartMainProc(m_strInstallPath);
        ExitProcess();
        return;
    }

    qDebug() << "find new version";
    ui.lbUpdateInfo->setText(Text("IDS_FIND_UPDATE"));
    if (IsHaveTotalUpdate()) {
        m_bTotalUpdate = true;
        OnUpdateBtnClicked();
    } else if (IsHaveForceUpdate()) {
        OnUpdateBtnClicked();
    } else {
        ui.btnNotUpdate->show();
        ui.btnUpdate->show();
    }
}

// ---- buttons ----------------------------------------------------------------

void Updater::OnMinBtnClicked() {
    showMinimized();
}

void Updater::OnCloseBtnClicked() {
    qDebug() << "Updater::btnCloseClicked";
    close();
}

void Updater::OnNotUpdateBtnClicked() {
    qDebug() << "not update know.";
    StartMainProcAndExit();
}

void Updater::OnUpdateBtnClicked() {
    qDebug() << "update now.";
    if (AppChannel::IsAppRunning(MAIN_APP_IDENTIFIER)) {
        ui.lbUpdateInfo->setText(Text("IDS_APP_NAME") + Text("IDS_APP_RUNNING"));
        return;
    }
    if (AppChannel::IsAppRunning(UPLOADER_IDENTTIFIER))
        AppChannel::SendAppMsg(UPLOADER_IDENTTIFIER, APP_EXIT_MSG);

    ui.stackedWidget->setCurrentWidget(ui.stUpdating);
    if (m_bTotalUpdate) {
        DownLoadInstaller();
    } else {
        DownLoadPatchs();
    }
}

void Updater::OnReCheckBtnClicked() {
    qDebug() << "btnReCheckUpdate.";
    CheckUpdate();
}

void Updater::OnUpdateReusultBtnClicked() {
    if (m_bUpdateSucceeded) {
        StartMainProcAndExit();
        return;
    }
    ui.stackedWidget->setCurrentWidget(ui.stCheckUpdate);
    CheckUpdate();
}

void Updater::StartMainProcAndExit() {
    UpdateUtility::StartMainProc(m_strInstallPath);
    ExitProcess();
}

void Updater::SetExitHookForTest(void (*hook)()) {
    g_exitHookForTest = hook;
}

void Updater::ExitProcess() {
    if (g_exitHookForTest) g_exitHookForTest();
    SingleApplication::DestroySingleApp();
    // End at once, without returning to the event loop or running the window's
    // destructors: the flow is done and the main client has been handed control.
    std::fflush(nullptr);
    std::_Exit(0);
}

// ---- the update run ---------------------------------------------------------

bool Updater::IsCurrentTransfer(QObject* sender) const {
    // A signal queued by a transfer that has been deleted since arrives with no sender;
    // after a result page there is no current transfer at all.
    return sender != nullptr && sender == m_pCurTransfer.data();
}

void Updater::ReleaseCurrentTransfer() {
    if (m_pCurTransfer) m_pCurTransfer->deleteLater();
    m_pCurTransfer = nullptr;
}

bool Updater::StartTransfer(const QString& url, void (Updater::*onSuccess)(QString), qint64 publishedSize,
                            bool failRunIfNotStarted, qint64 limitWithoutSize) {
    auto* transfer = new CHttpTransfer(m_pNetworkManager, nullptr);
    transfer->SetExpectedSize(publishedSize);
    transfer->SetSizeLimit(limitWithoutSize);
    connect(transfer, &CHttpTransfer::sig_downloadSucc, this, onSuccess, Qt::QueuedConnection);
    connect(transfer, &CHttpTransfer::sig_downloadPro, this, &Updater::OnDownloadProgress);
    connect(transfer, &CHttpTransfer::sig_downloadFailed, this, &Updater::OnDownloadFailed);
    m_pCurTransfer = transfer;
    if (transfer->httpDownload(url, m_strPatchDir)) return true;

    // No request was made and no signal will come: end the run instead of waiting.
    qCritical() << "download cannot start, url:" << url;
    m_pCurTransfer = nullptr;
    transfer->deleteLater();
    if (failRunIfNotStarted) UpdateResult(false);
    return false;
}

bool Updater::VerifyDownload(const QString& filePath, const QString& md5, const QString& sig,
                             const char* role, const QString& version) {
    // One read gives the digest the manifest publishes and the SHA-256 the signature covers.
    UpdateSignature::FileDigests digests;
    bool ok = false;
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
    if (ok) {
        CHttpTransfer::AcceptDownload(filePath);
    } else {
        CHttpTransfer::DiscardDownload(filePath);
    }
    return ok;
}

bool Updater::IsNewerThanBundle(const UpdateEntry& entry) {
    // Checked again before every entry: a mis-ordered or replayed chain would otherwise
    // take the bundle back to an older version and offer the update again at every start.
    const QString local = GetLocalVersion();
    if (UpdateUtility::CompareVersion(entry.version, local) == 1) return true;
    qCritical() << "entry" << entry.version << "is not newer than the bundle's version" << local
                << ", not applied";
    return false;
}

void Updater::DownLoadPatchs() {
    for (;;) {
        qDebug() << "QuillorneUpdate::downLoadPatchs";
        if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
            UpdateResult(true);
            return;
        }
        const UpdateEntry& entry = m_updateInfo.patches.at(m_nCurIndex);
        if (entry.diffPatchSize == 0 || entry.diffPatch.isEmpty()) {
            if (entry.configUrl.isEmpty()) {
                ++m_nCurIndex;  // nothing to fetch for this entry
                continue;
            }
            if (!IsNewerThanBundle(entry)) {
                UpdateResult(false);
                return;
            }
            DownLoadConfig(m_strBaseUrl + entry.version + QStringLiteral("/") + entry.configUrl);
            return;
        }
        if (!IsNewerThanBundle(entry)) {
            UpdateResult(false);
            return;
        }
        ui.lb_update_text->setText(entry.updateLog);
        if (!entry.bundleTree.isEmpty() && !HaveTree()) {
            // The release's signed tree comes first: nothing is fetched for a bundle the patch
            // was not made from.
            ApplyFailure failure;
            if (!ReleaseStep::CheckBaseVersion(entry, GetLocalVersion(), failure)) {
                ReleaseNotForThisBundle(failure);
                return;
            }
            StartTransfer(m_strBaseUrl + entry.version + QStringLiteral("/") + entry.bundleTree,
                          &Updater::OnGetTreeSucc, static_cast<qint64>(qMin<quint64>(entry.bundleTreeSize, 1ULL << 62)));
            return;
        }
        if (UseDelta(entry)) {
            qDebug() << "fetching the delta patch of" << entry.version;
            m_bDeltaTransfer = true;
            // A delta that cannot even start still leaves the full-file patch.
            if (!StartTransfer(m_strBaseUrl + entry.version + QStringLiteral("/") + entry.deltaPatch,
                               &Updater::OnGetDeltaSucc,
                               static_cast<qint64>(qMin<quint64>(entry.deltaPatchSize, 1ULL << 62)), false))
                FallBackToFullPatch(QStringLiteral("the download cannot start"));
            return;
        }
        m_bDeltaTransfer = false;
        StartTransfer(m_strBaseUrl + entry.version + QStringLiteral("/") + entry.diffPatch,
                      &Updater::OnGetpatchSucc,
                      static_cast<qint64>(qMin<quint64>(entry.diffPatchSize, 1ULL << 62)));
        return;
    }
}

void Updater::OnGetpatchSucc(QString filePath) {
    qDebug() << "slt_GetpatchSucc filePath : " << filePath;
    QObject* transfer = sender();
    if (!IsCurrentTransfer(transfer) || m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
        qDebug() << "patch of a finished run ignored:" << filePath;
        return;
    }
    ReleaseCurrentTransfer();

    const UpdateEntry entry = m_updateInfo.patches.at(m_nCurIndex);
    if (!VerifyDownload(filePath, entry.diffPatchMd5, entry.diffPatchSig, UpdateSignature::ROLE_PATCH,
                        entry.version) ||
        !IsNewerThanBundle(entry)) {
        UpdateResult(false);
        return;
    }

    QString unpackDir;
    ApplyFailure failure;
    const QString bundle = m_strInstallPath + QStringLiteral("../../");
    const bool ok = HaveTree() ? ReleaseStep::CheckPatchBase(filePath, m_tree, failure) &&
                                     ZipUtility::ZipUncompress(filePath, unpackDir) &&
                                     ReleaseStep::Apply(unpackDir, bundle, m_tree, failure)
                               : ZipUtility::ZipUncompress(filePath, unpackDir) &&
                                     FileUtility::UpdateFile(unpackDir, bundle);
    // Nothing unpacked outlives this patch: a later run copies only what it verified.
    if (!unpackDir.isEmpty()) QDir(unpackDir).removeRecursively();
    if (!ok) {
        qCritical() << "zipUncompress or updateFile failed.";
        UpdateFailed(failure);
        return;
    }
    qDebug() << "zipUncompress and updateFile succ.";
    ContinueAfterPatch(entry);
}

void Updater::ContinueAfterPatch(const UpdateEntry& entry) {
    FileUtility::DeleteDir(m_strPatchDir);
    if (entry.configUrl.isEmpty()) {
        ++m_nCurIndex;
        DownLoadPatchs();
    } else {
        DownLoadConfig(m_strBaseUrl + entry.version + QStringLiteral("/") + entry.configUrl);
    }
}

bool Updater::UseDelta(const UpdateEntry& entry) {
    if (entry.deltaPatch.isEmpty() || entry.deltaPatchSize == 0 || m_nDeltaFailed == m_nCurIndex)
        return false;
    const QString local = GetLocalVersion().trimmed();
    if (entry.deltaPatchBase != local) {
        qDebug() << "the delta patch of" << entry.version << "is for" << entry.deltaPatchBase
                 << ", the bundle is" << local << ": fetching the full-file patch";
        return false;
    }
    return true;
}

void Updater::FallBackToFullPatch(const QString& why) {
    if (m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) return;
    qWarning() << "delta patch of" << m_updateInfo.patches.at(m_nCurIndex).version << "not used (" << why
               << "): fetching the full-file patch";
    m_bDeltaTransfer = false;
    m_nDeltaFailed = m_nCurIndex;
    DownLoadPatchs();
}

void Updater::OnGetDeltaSucc(QString filePath) {
    qDebug() << "delta patch downloaded:" << filePath;
    QObject* transfer = sender();
    if (!IsCurrentTransfer(transfer) || m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
        qDebug() << "delta patch of a finished run ignored:" << filePath;
        return;
    }
    ReleaseCurrentTransfer();
    m_bDeltaTransfer = false;

    const UpdateEntry entry = m_updateInfo.patches.at(m_nCurIndex);
    if (!VerifyDownload(filePath, entry.deltaPatchMd5, entry.deltaPatchSig, UpdateSignature::ROLE_DELTA,
                        entry.version)) {
        FallBackToFullPatch(QStringLiteral("the download failed its checks"));
        return;
    }
    if (!IsNewerThanBundle(entry)) {
        UpdateResult(false);
        return;
    }
    // The results are rebuilt beside the download, checked one by one, and only then go over
    // the bundle through the same journaled copy as a full-file patch.
    const QString bundle = m_strInstallPath + QStringLiteral("../../");
    const QString unpackDir = QFileInfo(filePath).absolutePath() + QStringLiteral("/") +
                              QFileInfo(filePath).completeBaseName() + QStringLiteral(".rebuilt");
    QString why;
    const bool rebuilt =
        DeltaPatch::Rebuild(filePath, bundle, GetLocalVersion().trimmed(), entry.version, unpackDir, why);
    QFile::remove(filePath);
    if (!rebuilt) {
        QDir(unpackDir).removeRecursively();
        FallBackToFullPatch(why);
        return;
    }
    ApplyFailure failure;
    const bool ok = HaveTree() ? ReleaseStep::Apply(unpackDir, bundle, m_tree, failure)
                               : FileUtility::UpdateFile(unpackDir, bundle);
    QDir(unpackDir).removeRecursively();
    if (!ok) {
        qCritical() << "the rebuilt files of the delta patch could not be copied over the bundle";
        UpdateFailed(failure);
        return;
    }
    qDebug() << "delta patch of" << entry.version << "applied";
    ContinueAfterPatch(entry);
}

void Updater::OnGetTreeSucc(QString filePath) {
    qDebug() << "bundle tree downloaded:" << filePath;
    QObject* transfer = sender();
    if (!IsCurrentTransfer(transfer) || m_nCurIndex < 0 || m_nCurIndex >= m_updateInfo.patches.size()) {
        qDebug() << "bundle tree of a finished run ignored:" << filePath;
        return;
    }
    ReleaseCurrentTransfer();
    const UpdateEntry entry = m_updateInfo.patches.at(m_nCurIndex);
    if (!VerifyDownload(filePath, entry.bundleTreeMd5, entry.bundleTreeSig, BundleTree::ROLE, entry.version)) {
        UpdateResult(false);
        return;
    }
    ApplyFailure failure;
    const bool accepted = ReleaseStep::AcceptTree(filePath, entry, m_strInstallPath + QStringLiteral("../../"),
                                                  GetLocalVersion(), m_tree, failure);
    QFile::remove(filePath);
    if (!accepted) {
        ReleaseNotForThisBundle(failure);
        return;
    }
    m_nTreeIndex = m_nCurIndex;
    DownLoadPatchs();
}

void Updater::ReleaseNotForThisBundle(const ApplyFailure& failure) {
    if (!m_updateInfo.patches.isEmpty() && !m_updateInfo.patches.last().installer.isEmpty()) {
        qWarning() << "the patches do not fit this bundle (" << failure.path << failure.why
                   << "): fetching the full installer";
        m_bTotalUpdate = true;
        DownLoadInstaller();
        return;
    }
    UpdateFailed(failure);
}

void Updater::UpdateFailed(const ApplyFailure& failure) {
    UpdateResult(false);
    if (!failure.path.isEmpty())
        ui.lbResultText->setText(Text("IDS_RE_UPDATE") + QStringLiteral("\n") + failure.path);
}

void Updater::DownLoadConfig(QString url) {
    qDebug() << "QuillorneUpdate::downLoadConfig configUrl = " << url;
    if (url.isEmpty()) return;
    const quint64 size = m_nCurIndex >= 0 && m_nCurIndex < m_updateInfo.patches.size()
                             ? m_updateInfo.patches.at(m_nCurIndex).configSize
                             : 0;
    StartTransfer(url, &Updater::OnGetconfigSucc, PublishedSize(size), true,
                  CHttpTransfer::UNPUBLISHED_SCRIPT_MAX_BYTES);
}

void Updater::OnGetconfigSucc(QString filePath) {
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
        UpdateResult(false);
        return;
    }

    try {
        QString program;
        QStringList args;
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
        ++m_nCurIndex;
        DownLoadPatchs();
    } catch (const std::exception& e) {
        qCritical() << "slt_GetconfigSucc run confProcess exception." << e.what();
        UpdateResult(false);
    } catch (...) {
        qCritical() << "slt_GetconfigSucc run confProcess exception.";
        UpdateResult(false);
    }
}

void Updater::DownLoadInstaller() {
    qDebug() << "update::downloadInstaller";
    if (m_updateInfo.patches.isEmpty()) {
        UpdateResult(false);
        return;
    }
    const UpdateEntry& entry = m_updateInfo.patches.last();
    ui.lb_update_text->setText(entry.updateLog);
    StartTransfer(m_strBaseUrl + entry.version + QStringLiteral("/") + entry.installer,
                  &Updater::OnGetInstallerSucc, PublishedSize(entry.installerSize));
}

void Updater::OnGetInstallerSucc(QString filePath) {
    qDebug() << "OnGetInstallerSucc filePath : " << filePath;
    QObject* transfer = sender();
    if (!IsCurrentTransfer(transfer) || m_updateInfo.patches.isEmpty()) {
        qDebug() << "installer of a finished run ignored:" << filePath;
        return;
    }

    const UpdateEntry& entry = m_updateInfo.patches.last();
    if (!VerifyDownload(filePath, entry.installerMd5, entry.installerSig, UpdateSignature::ROLE_INSTALLER,
                        entry.version)) {
        UpdateResult(false);  // releases the transfer
        return;
    }
    // Done with: the installer is a finished file now.
    ReleaseCurrentTransfer();
    OpenInstaller(filePath);
    close();
}

void Updater::OpenInstaller(const QString& path) {
    qDebug() << "open installer" << path;
    Platform::Get()->OpenWithSystem(path);
}

void Updater::OnDownloadProgress(int percent) {
    if (!IsCurrentTransfer(sender())) return;
    ui.progressBar->setValue(percent);
    ui.lbUpdatePercent->setText(Text("IDS_APP_UPDATING"));
}

void Updater::OnDownloadFailed(int code, QString errMsg) {
    Q_UNUSED(code);
    qCritical() << "slt_DownloadFailed failed errMsg:" << errMsg;
    // A repeated report, or one from a transfer the run no longer waits for, changes nothing.
    if (!IsCurrentTransfer(sender())) return;
    if (m_bDeltaTransfer) {
        ReleaseCurrentTransfer();
        FallBackToFullPatch("the download failed: " + errMsg);
        return;
    }
    const QString reason = m_pCurTransfer->FailureReason();
    m_strFailureDetail =
        Text("IDS_DOWNLOAD_FAILED").arg(m_pCurTransfer->FailedFileName(), reason.isEmpty() ? errMsg : reason);
    UpdateResult(false);
}

void Updater::UpdateResult(bool ok) {
    // Nothing runs behind a result page: the transfer (if any) is done with.
    ReleaseCurrentTransfer();
    ui.stackedWidget->setCurrentWidget(ui.stUpdateResult);
    m_bUpdateSucceeded = ok;
    const QString failureDetail = m_strFailureDetail;
    m_strFailureDetail.clear();
    if (ok) {
        qDebug() << "QuillorneUpdate::updateResult succ.";
        ui.lbUpdateResult->setText(Text("IDS_UPDATE_SUCCEED"));
        ui.lbResultText->setText(Text("IDS_UPDATE_COMPLETE").arg(Text("IDS_APP_NAME")));
        ui.btnResult->setText(Text("IDS_EXPERIENCE_IMMEDIATELY"));
        ui.lbResultIcon->setStyleSheet(RESULT_ICON_SUCC);
    } else {
        qCritical() << "QuillorneUpdate::updateResult failed.";
        ui.lbUpdateResult->setText(Text("IDS_UPDATE_FAILED"));
        // A failed download names its file and why, so a full disk or a slow line is told apart.
        ui.lbResultText->setText(failureDetail.isEmpty()
                                     ? Text("IDS_RE_UPDATE")
                                     : Text("IDS_RE_UPDATE") + QLatin1Char('\n') + failureDetail);
        ui.btnResult->setText(Text("IDS_CONFIRM"));
        ui.lbResultIcon->setStyleSheet(RESULT_ICON_FAILED);
    }
}

}  // namespace Vesk
