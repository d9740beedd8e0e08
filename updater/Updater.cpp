/*
 * The updater's frameless window, showing an UpdateRun's progress on three stacked pages:
 * checking, updating and result. The constructor creates the run with the install and manifest
 * paths and connects its state and progress signals before InitUI builds the widgets. The first
 * show starts the check after a short delay. Buttons only forward to the run, which answers
 * through OnRunStateChanged by switching pages, texts and buttons. The window closes itself only
 * on InstallerOpened or Closed, and left-button drags move it because it has no title bar.
 */
#include "Updater.h"

#include <QDebug>
#include <QIcon>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTimer>

#include "AppConstants.h"
#include "Locale.h"
#include "SingleApplication.h"

namespace Vesk {

namespace {

const QString LOGO_ICON = QStringLiteral(":/Updater/Resources/Icon/logo.ico");
const QString RESULT_ICON_SUCC =
    QStringLiteral("QLabel#lbResultIcon{background-image: url(:/Updater/Resources/image/bg_succ.png);}");
const QString RESULT_ICON_FAILED =
    QStringLiteral("QLabel#lbResultIcon{background-image: url(:/Updater/Resources/image/bg_failed.png);}");
// The check starts this long after the first show, so the window appears before the run begins
// working.
const int FIRST_CHECK_DELAY_MS = 500;

// Looks up a localised string by its id.
QString Text(const char* id) {
    return Locale::GetInstance()->GetStringFromID(QString::fromLatin1(id));
}

using S = UpdateRun::State;

}  // namespace

Updater::Updater(const UpdaterInitData& init, QWidget* parent) : QMainWindow(parent) {
    // Parented to the window, so the run is destroyed with it.
    m_pRun = new UpdateRun(init.strInstallPath, init.strUpdateInfoPath, this);
    connect(m_pRun, &UpdateRun::sig_stateChanged, this, &Updater::OnRunStateChanged);
    connect(m_pRun, &UpdateRun::sig_progress, this, &Updater::OnRunProgress);
    InitUI();
}

Updater::~Updater() = default;

void Updater::InitUI() {
    ui.setupUi(this);
    setWindowTitle(Text("IDS_APP_NAME"));
    setWindowIcon(QIcon(LOGO_ICON));
    // Frameless, which is why the window supplies its own dragging and its own minimise and close
    // buttons.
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
    // With this attribute, the close() on InstallerOpened or Closed deletes the window and its
    // run.
    setAttribute(Qt::WA_DeleteOnClose);
    ui.lbUpdateInfo->setText(Text("IDS_CHECKING_UPDATE"));
    // These buttons stay hidden until CheckFailed or Offered shows them.
    ui.btnNotUpdate->hide();
    ui.btnUpdate->hide();
    ui.btnReCheckUpdate->hide();
}

void Updater::initAppMsg() {
    SingleApplication* single = SingleApplication::GetSingleApp();
    // Without a single-application object, the window does not listen for show requests.
    if (!single) return;
    connect(single, &SingleApplication::messageAvailable, this, [this](const QString& message) {
        // Any other message is ignored. A minimised window is restored, and a visible one is
        // raised and focused.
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
    // showEvent fires on every show, including a restore from minimised, so the flag limits
    // scheduling to one check. The timer is parented to the window and freed with it.
    if (m_bFirstShow) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(FIRST_CHECK_DELAY_MS);
        connect(timer, &QTimer::timeout, m_pRun, &UpdateRun::Check);
        timer->start();
        m_bFirstShow = false;
    }
    QMainWindow::showEvent(event);
}

void Updater::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_bDragging = true;
        // Keeps the cursor's offset from the window's corner, so the window does not jump to the
        // cursor while moving.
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

// ---- what the run tells -----------------------------------------------------

void Updater::OnRunStateChanged(S from, S to) {
    // `from` matters only for ClientStarted. Checking resets the page and hides all three buttons,
    // which covers a re-check after CheckFailed.
    switch (to) {
        case S::Checking:
            ui.stackedWidget->setCurrentWidget(ui.stCheckUpdate);
            ui.lbUpdateInfo->setText(Text("IDS_CHECKING_UPDATE"));
            ui.btnNotUpdate->hide();
            ui.btnUpdate->hide();
            ui.btnReCheckUpdate->hide();
            break;
        case S::CheckFailed:
            ui.lbUpdateInfo->setText(Text("IDS_CHECK_UPDATE_FAILED"));
            ui.btnReCheckUpdate->show();
            break;
        case S::Offered:
            ui.lbUpdateInfo->setText(Text("IDS_FIND_UPDATE"));
            ui.btnNotUpdate->show();
            ui.btnUpdate->show();
            break;
        case S::ClientRunning:
            // The offer (if there was one) stays so that the user can try again.
            ui.lbUpdateInfo->setText(Text("IDS_APP_NAME") + Text("IDS_APP_RUNNING"));
            break;
        case S::FetchingTree:
        case S::FetchingDelta:
        case S::FetchingPatch:
        case S::FetchingScript:
        case S::FetchingInstaller:
            // Every fetch stage shows the updating page with the entry's log, so whichever stage
            // comes first switches pages.
            ui.stackedWidget->setCurrentWidget(ui.stUpdating);
            ui.lb_update_text->setText(m_pRun->UpdateLog());
            break;
        case S::Succeeded:
            ShowResult(true);
            break;
        case S::Failed:
            ShowResult(false);
            break;
        case S::ClientStarted:
            // ClientStarted straight from Checking means no update was found; after other states
            // the text is left as it was.
            if (from == S::Checking) ui.lbUpdateInfo->setText(Text("IDS_NO_UPDATE"));
            break;
        case S::InstallerOpened:
        case S::Closed:
            close();
            break;
        // These states change nothing on screen; they are listed so that every State has a case.
        case S::Idle:
        case S::Advancing:
        case S::Rebuilding:
        case S::Applying:
        case S::RunningScript:
            break;
    }
}

void Updater::OnRunProgress(int percent) {
    ui.progressBar->setValue(percent);
    // The label always shows the same text; the number appears only in the bar.
    ui.lbUpdatePercent->setText(Text("IDS_APP_UPDATING"));
}

void Updater::ShowResult(bool ok) {
    ui.stackedWidget->setCurrentWidget(ui.stUpdateResult);
    if (ok) {
        ui.lbUpdateResult->setText(Text("IDS_UPDATE_SUCCEED"));
        ui.lbResultText->setText(Text("IDS_UPDATE_COMPLETE").arg(Text("IDS_APP_NAME")));
        ui.btnResult->setText(Text("IDS_EXPERIENCE_IMMEDIATELY"));
        ui.lbResultIcon->setStyleSheet(RESULT_ICON_SUCC);
    } else {
        ui.lbUpdateResult->setText(Text("IDS_UPDATE_FAILED"));
        const QString detail = m_pRun->ResultDetail();
        // Any detail from the run goes on its own line below the retry text.
        ui.lbResultText->setText(detail.isEmpty() ? Text("IDS_RE_UPDATE")
                                                  : Text("IDS_RE_UPDATE") + QLatin1Char('\n') + detail);
        ui.btnResult->setText(Text("IDS_CONFIRM"));
        ui.lbResultIcon->setStyleSheet(RESULT_ICON_FAILED);
    }
}

// ---- the user's choices -----------------------------------------------------

void Updater::OnMinBtnClicked() {
    showMinimized();
}

void Updater::OnCloseBtnClicked() {
    qDebug() << "Updater::btnCloseClicked";
    // The run decides what closing means, and the window closes only when the run reports Closed.
    m_pRun->Close();
}

void Updater::OnNotUpdateBtnClicked() {
    m_pRun->Decline();
}

void Updater::OnUpdateBtnClicked() {
    // Starts the update; the run reports its progress back through OnRunStateChanged and
    // OnRunProgress.
    m_pRun->Accept();
}

void Updater::OnReCheckBtnClicked() {
    qDebug() << "btnReCheckUpdate.";
    // The run reports Checking again, which resets the page and hides the buttons.
    m_pRun->Check();
}

void Updater::OnUpdateReusultBtnClicked() {
    // The run decides what follows, such as starting the client or closing, and reports it as a
    // state.
    m_pRun->ConfirmResult();
}

}  // namespace Vesk
