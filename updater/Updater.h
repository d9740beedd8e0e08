#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QString>

#include "UpdateRun.h"
#include "ui_Updater.h"

namespace Vesk {

// The updater's window: a view of one update run. It shows the run's state (check page,
// progress page, result page) and forwards the user's choices to it; the run decides.
class Updater : public QMainWindow {
    Q_OBJECT

public:
    struct UpdaterInitData {
        QString strInstallPath;
        QString strUpdateInfoPath;
    };

    Updater(const UpdaterInitData& init, QWidget* parent);
    ~Updater() override;

    // The run this window shows.
    UpdateRun& Run() { return *m_pRun; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private slots:
    void OnRunStateChanged(Vesk::UpdateRun::State from, Vesk::UpdateRun::State to);
    void OnRunProgress(int percent);
    void OnMinBtnClicked();
    void OnCloseBtnClicked();
    void OnNotUpdateBtnClicked();
    void OnUpdateBtnClicked();
    void OnReCheckBtnClicked();
    void OnUpdateReusultBtnClicked();

private:
    void InitUI();
    void initAppMsg();
    void ShowResult(bool ok);

    Ui_Updater ui;
    UpdateRun* m_pRun = nullptr;
    bool m_bFirstShow = true;
    QPoint m_dragOffset;
    bool m_bDragging = false;
};

}  // namespace Vesk
