// The updater window without any server: form, style, progress bar painting,
// first-show check, dragging, and the check and decision on local manifests.
#include <gtest/gtest.h>

#include <QImage>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "../client_runtime/MessageLog.h"
#include "FileUtility.h"
#include "MyProgress.h"
#include "Platform.h"
#include "TestSupport.h"
#include "Updater.h"
#include "UpdaterTestSupport.h"

using Vesk::Updater;
using Vesk::UpdateRun;
using namespace updatertest;

namespace {

// ---- the generated form ------------------------------------------------------

struct WidgetRow {
    // One expected widget: its object name, its class name, its parent's object name and its
    // geometry in that parent.
    const char* name;
    const char* className;
    const char* parent;
    QRect geometry;
};

// Sets up the generated form on a plain QMainWindow, not an Updater, so the values checked are the
// form's own, before any style sheet or code changes them.
TEST(UpdaterForm, WidgetTreeMatchesLayout) {
    QMainWindow window;
    Ui_Updater ui;
    ui.setupUi(&window);

    EXPECT_EQ(window.objectName(), QStringLiteral("Updater"));
    EXPECT_EQ(window.size(), QSize(680, 397));
    EXPECT_EQ(window.centralWidget(), ui.centralWidget);

    const WidgetRow rows[] = {
        {"stackedWidget", "QStackedWidget", "centralWidget", {0, 50, 680, 331}},
        {"lbLogo", "QLabel", "stCheckUpdate", {276, 10, 128, 128}},
        {"lbName", "QLabel", "stCheckUpdate", {225, 160, 230, 20}},
        {"lbUpdateInfo", "QLabel", "stCheckUpdate", {145, 190, 390, 41}},
        {"btnNotUpdate", "QPushButton", "stCheckUpdate", {154, 260, 151, 51}},
        {"btnUpdate", "QPushButton", "stCheckUpdate", {370, 260, 151, 51}},
        {"btnReCheckUpdate", "QPushButton", "stCheckUpdate", {250, 260, 180, 48}},
        {"lbBigIcon", "QLabel", "stUpdating", {270, 10, 128, 128}},
        {"lbUpdatePercent", "QLabel", "stUpdating", {210, 150, 231, 31}},
        {"progressBar", "MyProgress", "stUpdating", {70, 190, 520, 8}},
        {"lb_update_text", "QLabel", "stUpdating", {140, 220, 381, 95}},
        {"lbResultIcon", "QLabel", "stUpdateResult", {130, 50, 106, 106}},
        {"lbUpdateResult", "QLabel", "stUpdateResult", {280, 70, 191, 41}},
        {"lbResultText", "QLabel", "stUpdateResult", {280, 130, 331, 21}},
        {"btnResult", "QPushButton", "stUpdateResult", {240, 252, 161, 51}},
        {"btnMin", "QPushButton", "centralWidget", {610, 10, 25, 25}},
        {"btnClose", "QPushButton", "centralWidget", {640, 10, 25, 25}},
    };
    // `className` is checked by exact string, so the progress bar must be the MyProgress class
    // itself.
    for (const WidgetRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto* w = window.findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), row.className);
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(row.parent));
        EXPECT_EQ(w->geometry(), row.geometry);
    }

    // Page 0 is the check page, and it is the one shown when the form is set up.
    ASSERT_EQ(ui.stackedWidget->count(), 3);
    EXPECT_EQ(ui.stackedWidget->widget(0), ui.stCheckUpdate);
    EXPECT_EQ(ui.stackedWidget->widget(1), ui.stUpdating);
    EXPECT_EQ(ui.stackedWidget->widget(2), ui.stUpdateResult);
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 0);

    EXPECT_EQ(window.windowTitle(), QStringLiteral("QuillorneUpdate"));
    EXPECT_EQ(ui.btnNotUpdate->text(), QStringLiteral("暂不更新"));
    EXPECT_EQ(ui.btnUpdate->text(), QStringLiteral("立即升级"));
    EXPECT_EQ(ui.btnReCheckUpdate->text(), QStringLiteral("重新检测"));
    EXPECT_EQ(ui.lbUpdatePercent->text(), QStringLiteral("正在更新：0%"));
    for (QLabel* label : {ui.lbLogo, ui.lbName, ui.lbUpdateInfo, ui.lbBigIcon, ui.lb_update_text,
                          ui.lbResultIcon, ui.lbUpdateResult, ui.lbResultText}) {
        EXPECT_TRUE(label->text().isEmpty()) << label->objectName().toStdString();
    }
    for (QPushButton* button : {ui.btnResult, ui.btnMin, ui.btnClose}) {
        EXPECT_TRUE(button->text().isEmpty()) << button->objectName().toStdString();
    }

    EXPECT_EQ(ui.lbName->alignment(), Qt::AlignCenter);
    EXPECT_EQ(ui.lbUpdateInfo->alignment(), Qt::AlignCenter);
    EXPECT_EQ(ui.lbUpdatePercent->alignment(), Qt::AlignCenter);
    EXPECT_EQ(ui.lb_update_text->textFormat(), Qt::AutoText);
    EXPECT_EQ(ui.lb_update_text->alignment(), Qt::AlignLeft | Qt::AlignTop);
    EXPECT_TRUE(ui.lb_update_text->wordWrap());
    // The form's value 24 is what the Updater resets to 0, as its own test shows.
    EXPECT_EQ(ui.progressBar->value(), 24);
    // Both carry an own, empty style sheet property.
    EXPECT_TRUE(ui.btnNotUpdate->styleSheet().isEmpty());
    EXPECT_TRUE(ui.btnClose->styleSheet().isEmpty());
}

// ---- the progress bar ----------------------------------------------------------

QImage PaintBar(int value) {
    // Renders a 520x4 bar over white. White is neither bar colour, so any pixel the bar leaves
    // unpainted falls out of both counts.
    MyProgress bar;
    bar.resize(520, 4);
    bar.setRange(0, 100);
    bar.setValue(value);
    QImage image(bar.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    bar.render(&image);
    return image;
}

// Counts pixels in one row that match `colour` exactly; antialiased or blended edges do not count.
int CountColour(const QImage& image, int row, QRgb colour) {
    int n = 0;
    for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, row) == colour) ? 1 : 0;
    return n;
}

struct PaintCase {
    int value;
    int filled;
};

// Lets a failing parameter print as "value N" instead of raw bytes.
void PrintTo(const PaintCase& c, std::ostream* os) {
    *os << "value " << c.value;
}

// Fixture for one painted bar, parameterised by its value and the filled width expected for it.
class ProgressPaint : public ::testing::TestWithParam<PaintCase> {};

// In every row, the filled pixels must be fill colour and all others track colour, with the fill
// starting at the left edge.
TEST_P(ProgressPaint, FillsProportionalWidthOverDarkTrack) {
    PrepareApplication();
    const QImage image = PaintBar(GetParam().value);
    const QRgb fill = QColor(QStringLiteral("#1AA5FF")).rgb();
    const QRgb track = QColor(QStringLiteral("#152535")).rgb();
    for (int row = 0; row < image.height(); ++row) {
        EXPECT_EQ(CountColour(image, row, fill), GetParam().filled) << "row " << row;
        EXPECT_EQ(CountColour(image, row, track), 520 - GetParam().filled) << "row " << row;
    }
    if (GetParam().filled > 0) EXPECT_EQ(image.pixel(0, 1), fill);
    if (GetParam().filled < 520) EXPECT_EQ(image.pixel(519, 1), track);
}

// Filled widths are 520 times value over 100, rounded half up: 1 gives 5.2, so 5; 33 gives 171.6,
// so 172.
INSTANTIATE_TEST_SUITE_P(Values, ProgressPaint,
                         ::testing::Values(PaintCase{0, 0}, PaintCase{50, 260}, PaintCase{100, 520},
                                           PaintCase{1, 5}, PaintCase{33, 172}));

// Each expectation is the first argument times the second over the third, rounded half up: 520 *
// 24 / 100 = 124.8, so 125.
TEST(ProgressWidth, RoundsHalvesUpAndSurvivesEmptyRange) {
    EXPECT_EQ(MyProgress::FilledWidth(3, 1, 2), 2);   // 1.5 rounds up
    EXPECT_EQ(MyProgress::FilledWidth(5, 1, 10), 1);  // 0.5 rounds up
    EXPECT_EQ(MyProgress::FilledWidth(520, 24, 100), 125);
    // A zero third argument gives 0 instead of dividing by zero.
    EXPECT_EQ(MyProgress::FilledWidth(520, 50, 0), 0);
}

// ---- the window ------------------------------------------------------------------

// Records the events of some types a widget receives, in order, as text ("Show", "Move 10,20").
class EventLog : public QObject {
public:
    // Filters events of `widget` without owning it. The log must not outlive the widget.
    EventLog(QWidget* widget, std::vector<QEvent::Type> types) : m_widget(widget), m_types(std::move(types)) {
        widget->installEventFilter(this);
    }
    const std::vector<std::string>& events() const { return m_events; }
    int count(const std::string& name) const {
        return static_cast<int>(std::count(m_events.begin(), m_events.end(), name));
    }
    static std::string MoveTo(const QPoint& p) {
        return "Move " + std::to_string(p.x()) + "," + std::to_string(p.y());
    }

protected:
    // Always returns false: the log only watches and never stops an event from reaching the
    // widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_widget || std::find(m_types.begin(), m_types.end(), event->type()) == m_types.end())
            return false;
        switch (event->type()) {
            case QEvent::Move:
                m_events.push_back(MoveTo(static_cast<QMoveEvent*>(event)->pos()));
                break;
            case QEvent::Show:
                m_events.push_back("Show");
                break;
            case QEvent::Hide:
                m_events.push_back("Hide");
                break;
            // Types without a name here are recorded by their number.
            default:
                m_events.push_back(std::to_string(event->type()));
        }
        return false;
    }

private:
    QWidget* m_widget;
    std::vector<QEvent::Type> m_types;
    std::vector<std::string> m_events;
};

// Longer than the delay of the window's first check, which a show event starts on a timer.
constexpr int LONGER_THAN_FIRST_CHECK_DELAY_MS = 2000;

class UpdaterWindow : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareApplication();
        bundle = Bundle::Create(QString::fromStdString(tmp.path()), "1.0.0.0");
        manifest = QString::fromStdString(tmp.file("update_info.json"));
    }
    // `window` is a QPointer, so it is null once WA_DeleteOnClose has deleted the window, and
    // deleting null does nothing.
    void TearDown() override { delete window.data(); }

    // Unless another app folder is given, the window works on the fixture's bundle and manifest.
    Updater& Open(const QString& appDir = QString()) {
        window = new Updater({appDir.isEmpty() ? bundle.appDir : appDir, manifest}, nullptr);
        return *window;
    }
    Form ui() { return FormOf(*window); }
    bool OnPage(QWidget* page) { return ui().stackedWidget->currentWidget() == page; }

    testsupport::TempDir tmp;
    Bundle bundle;
    QString manifest;
    QPointer<Updater> window;
};

TEST_F(UpdaterWindow, InitialStateAndSettings) {
    Updater& w = Open();
    EXPECT_EQ(w.windowTitle(), Text("IDS_APP_NAME"));
    EXPECT_FALSE(w.windowTitle().isEmpty());
    EXPECT_EQ(int(w.windowFlags()), 0xC803);
    EXPECT_TRUE(w.testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_TRUE(OnPage(ui().stCheckUpdate));
    EXPECT_EQ(ui().lbName->text(), Text("IDS_APP_NAME"));
    EXPECT_EQ(ui().lbUpdateInfo->text(), Text("IDS_CHECKING_UPDATE"));
    EXPECT_EQ(ui().progressBar->minimum(), 0);
    EXPECT_EQ(ui().progressBar->maximum(), 100);
    EXPECT_EQ(ui().progressBar->value(), 0);
    EXPECT_EQ(ui().progressBar->height(), 4);
    // The version file is found relative to the app folder, and constructing the window already
    // creates the patch folder.
    EXPECT_EQ(w.Run().VersionFile(), bundle.appDir + "../Resources/version");
    EXPECT_TRUE(w.Run().PatchDir().endsWith("/update/update_patch/"));
    EXPECT_TRUE(QDir(w.Run().PatchDir()).exists());

    // Before a check has ended, none of the three decision buttons is shown.
    w.show();
    // The style sheet's fixed sizes win over the form's: 180 x 48 at the form's corner.
    ui().btnUpdate->ensurePolished();
    // The x and y come from the form; only the size changes.
    EXPECT_EQ(ui().btnUpdate->geometry(), QRect(370, 260, 180, 48));
    EXPECT_EQ(ui().btnNotUpdate->geometry(), QRect(154, 260, 180, 48));
    EXPECT_TRUE(ui().btnMin->isVisible());
    EXPECT_TRUE(ui().btnClose->isVisible());
    EXPECT_FALSE(ui().btnUpdate->isVisible());
    EXPECT_FALSE(ui().btnNotUpdate->isVisible());
    EXPECT_FALSE(ui().btnReCheckUpdate->isVisible());
}

// No manifest exists yet, so the check that the first show starts on a timer fails.
TEST_F(UpdaterWindow, FirstShowChecksOnceAndReCheckButtonChecksAgain) {
    Updater& w = Open();  // no manifest file yet
    w.show();
    ASSERT_TRUE(WaitFor([&] { return ui().btnReCheckUpdate->isVisible(); }));
    EXPECT_EQ(ui().lbUpdateInfo->text(), Text("IDS_CHECK_UPDATE_FAILED"));
    EXPECT_EQ(w.Run().GetState(), UpdateRun::State::CheckFailed);

    // A manifest appears; minimising and restoring must not start another check.
    ASSERT_TRUE(WriteManifest(manifest, {{"2.0.0.0"}}));
    // Watches Show and Hide only from here on, after the manifest became readable.
    EventLog log(&w, {QEvent::Show, QEvent::Hide});
    w.showMinimized();
    w.showNormal();
    ASSERT_TRUE(WaitFor([&] { return log.count("Show") > 0 && !w.isMinimized(); }));
    // A check that show started would run on a timer started then; a longer one started now
    // runs after it.
    bool later = false;
    // Since its delay is longer than the first-check delay, this timer fires after any check the
    // restore's show could have scheduled. The unchanged failure text then proves no second check
    // ran.
    QTimer::singleShot(LONGER_THAN_FIRST_CHECK_DELAY_MS, [&later] { later = true; });
    ASSERT_TRUE(WaitFor([&] { return later; }));
    EXPECT_EQ(ui().lbUpdateInfo->text(), Text("IDS_CHECK_UPDATE_FAILED"));

    QTest::mouseClick(ui().btnReCheckUpdate, Qt::LeftButton);
    EXPECT_EQ(ui().lbUpdateInfo->text(), Text("IDS_FIND_UPDATE"));
    EXPECT_TRUE(ui().btnUpdate->isVisible());
    EXPECT_TRUE(ui().btnNotUpdate->isVisible());
    EXPECT_FALSE(ui().btnReCheckUpdate->isVisible());
}

// A JSON array is refused as a manifest.
TEST_F(UpdaterWindow, NotAManifestIsACheckFailure) {
    QFile f(manifest);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[1, 2, 3]");
    f.close();
    Updater& w = Open();
    // The window is never shown, so the check is run directly and isHidden, not isVisible, tells
    // whether the button was made visible.
    w.Run().Check();
    EXPECT_EQ(ui().lbUpdateInfo->text(), Text("IDS_CHECK_UPDATE_FAILED"));
    EXPECT_FALSE(ui().btnReCheckUpdate->isHidden());
}

// The form's own percent text holds until the first progress report.
TEST_F(UpdaterWindow, ProgressReportReplacesPercentText) {
    Updater& w = Open();
    EXPECT_EQ(ui().lbUpdatePercent->text(), QStringLiteral("正在更新：0%"));
    emit w.Run().sig_progress(50);
    EXPECT_EQ(ui().progressBar->value(), 50);
    // The label becomes the text itself, with no number appended; the number shows only in the
    // bar.
    EXPECT_EQ(ui().lbUpdatePercent->text(), Text("IDS_APP_UPDATING"));
}

// Sends a mouse event to `target` the way the window system would: unaccepted
// presses and moves travel up to the window.
void SendMouse(QWidget* target, QEvent::Type type, const QPoint& global) {
    // The event carries three positions: local to the target, relative to its window, and global.
    const QPoint local = target->mapFromGlobal(global);
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    // A move has no changed button but still holds the left one; a release holds none.
    QMouseEvent event(type, local, target->window()->mapFromGlobal(global), global, button, buttons,
                      Qt::NoModifier);
    // sendEvent delivers at once, so each call returns only after the widgets have handled the
    // event.
    QApplication::sendEvent(target, &event);
}

TEST_F(UpdaterWindow, DraggingFromLabelMovesWindowButNotFromButton) {
    Updater& w = Open();
    w.move(100, 100);
    w.show();
    // The window system may place the window later than move() asks, so the drag starts only from
    // a known position.
    ASSERT_TRUE(WaitFor([&] { return w.isVisible() && w.pos() == QPoint(100, 100); }));

    QLabel* label = ui().lbUpdateInfo;
    const QPoint start = label->mapToGlobal(QPoint(10, 10));
    SendMouse(label, QEvent::MouseButtonPress, start);
    SendMouse(label, QEvent::MouseMove, start + QPoint(40, 25));
    SendMouse(label, QEvent::MouseButtonRelease, start + QPoint(40, 25));
    // The drag was (40, 25) from (100, 100), so the window must reach (140, 125).
    EXPECT_TRUE(WaitFor([&] { return w.pos() == QPoint(140, 125); }, 5000))
        << w.pos().x() << "," << w.pos().y();

    // A press taken by a button starts no drag.
    const QPoint before = w.pos();
    // From here on every move of the window is logged, so a drag started by the button press would
    // appear.
    EventLog moves(&w, {QEvent::Move});
    const QPoint onButton = ui().btnMin->mapToGlobal(QPoint(5, 5));
    SendMouse(ui().btnMin, QEvent::MouseButtonPress, onButton);
    SendMouse(label, QEvent::MouseMove, onButton + QPoint(60, 60));
    // Moves reach the window in the order they were asked for: once a move of the test's own
    // has arrived, one the press had started would have arrived before it.
    const QPoint own = before + QPoint(1, 1);
    // The test's own move acts as a marker.
    w.move(own);
    ASSERT_TRUE(WaitFor([&] { return w.pos() == own; }, 5000));
    // Only the marker move may appear; any move from the press would have been logged before it.
    EXPECT_EQ(moves.events(), std::vector<std::string>{EventLog::MoveTo(own)});
}

// Closing deletes the window because of WA_DeleteOnClose, which turns the QPointer null.
TEST_F(UpdaterWindow, CloseButtonDestroysWindow) {
    Updater& w = Open();
    w.show();
    QTest::mouseClick(ui().btnClose, Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return window.isNull(); }, 5000));
}

// An interrupted update that cannot be settled stops everything: no offer, no client, the
// failure page; the log names the file. Its button tries again once the obstacle is gone.
TEST_F(UpdaterWindow, BundleThatCannotBeRestoredEndsOnTheFailurePage) {
    // Captures every launch so the test can prove the client was never started. The other Platform
    // calls keep their base behaviour.
    struct Recorder : Vesk::Platform {
        bool StartDetached(const QString& program, const QStringList&, const QString&) override {
            started << program;
            return true;
        }
        QStringList started;
    } platform;
    Vesk::Platform::SetInstance(&platform);
    ASSERT_TRUE(bundle.WriteFile("Contents/Resources/a.txt", "old a"));
    const QString patch = QString::fromStdString(tmp.path()) + "/patch";
    QDir().mkpath(patch + "/Contents/Resources");
    QFile f(patch + "/Contents/Resources/a.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("new a") > 0);
    f.close();
    // Killed once a.txt went to its backup, before the new one took its place; then a
    // folder takes it.
    Vesk::FileUtility::SetStopAfterChangesForTest(2);
    // The hook stops UpdateFile after two changes, leaving a.txt moved to its backup with no new
    // file in place.
    EXPECT_FALSE(Vesk::FileUtility::UpdateFile(patch, bundle.root));
    // -1 turns the stop off again for the rest of the process.
    Vesk::FileUtility::SetStopAfterChangesForTest(-1);
    const QString target = bundle.root + "/Contents/Resources/a.txt";
    ASSERT_FALSE(QFileInfo::exists(target));
    // A folder at the file's path blocks putting the backup back.
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(WriteManifest(manifest, {{"2.0.0.0"}}));

    // Collects the messages logged while `log` exists.
    MessageLog log;
    Updater& w = Open();
    // The check meets the unsettled bundle before it reads any offer, and stops there as Failed.
    w.Run().Check();
    EXPECT_TRUE(OnPage(ui().stUpdateResult));
    EXPECT_EQ(ui().lbUpdateResult->text(), Text("IDS_UPDATE_FAILED"));
    EXPECT_EQ(w.Run().GetState(), UpdateRun::State::Failed);
    EXPECT_FALSE(ui().btnUpdate->isVisible()) << "an update offered on a broken bundle";
    EXPECT_TRUE(platform.started.isEmpty());
    // The journal stays on disk, so a later run can still restore the bundle.
    EXPECT_TRUE(QFileInfo::exists(Vesk::FileUtility::JournalPath(bundle.root)));
    bool named = false;
    // At least one critical message must name the blocked path.
    for (const LoggedMessage& m : log.messages())
        named = named || (m.type == QtCriticalMsg && m.text.contains(target));
    EXPECT_TRUE(named) << log.texts().join('\n').toStdString();

    // The folder is gone: the button's check settles the bundle and goes on to the offer.
    ASSERT_TRUE(QDir(target).removeRecursively());
    // The result button runs a check again. This time the restore puts "old a" back and removes
    // the journal before the offer is shown.
    QTest::mouseClick(ui().btnResult, Qt::LeftButton);
    EXPECT_EQ(ui().lbUpdateInfo->text(), Text("IDS_FIND_UPDATE"));
    EXPECT_EQ(bundle.ReadFile("Contents/Resources/a.txt"), QByteArray("old a"));
    EXPECT_FALSE(QFileInfo::exists(Vesk::FileUtility::JournalPath(bundle.root)));
    Vesk::Platform::SetInstance(nullptr);
}

// The result pages show what the run tells: a forced run with nothing to fetch succeeds; a
// run whose download is refused fails, and the page adds the run's detail (file and why).
TEST_F(UpdaterWindow, SuccessPageOfARunThatSucceeded) {
    // A forced entry with no files has nothing to download, so the run ends at once as Succeeded.
    Entry forced{"2.0.0.0"};
    forced.forceUpdate = true;
    ASSERT_TRUE(WriteManifest(manifest, {forced}));
    Updater& w = Open();
    w.Run().Check();
    EXPECT_EQ(w.Run().GetState(), UpdateRun::State::Succeeded);
    EXPECT_TRUE(OnPage(ui().stUpdateResult));
    EXPECT_EQ(ui().lbUpdateResult->text(), Text("IDS_UPDATE_SUCCEED"));
    // The app name fills the first placeholder of the completion text.
    EXPECT_EQ(ui().lbResultText->text(), Text("IDS_UPDATE_COMPLETE").arg(Text("IDS_APP_NAME")));
    EXPECT_EQ(ui().btnResult->text(), Text("IDS_EXPERIENCE_IMMEDIATELY"));
    EXPECT_TRUE(ui().lbResultIcon->styleSheet().contains("bg_succ.png"));
}

TEST_F(UpdaterWindow, FailurePageAddsTheRunsDetail) {
    Entry entry{"2.0.0.0"};
    entry.diffPatch = "patch_2.0.0.0.zip";
    entry.diffPatchSize = 100;
    entry.diffPatchMd5 = "0123456789abcdef0123456789abcdef";
    entry.updateLog = "notes of 2.0";
    ASSERT_TRUE(WriteManifest(manifest, {entry}));
    Updater& w = Open();
    // Port 9 is used for the base address.
    w.Run().SetBaseUrl("http://127.0.0.1:9/");  // nothing listens there: the download is refused
    w.Run().Check();
    ASSERT_FALSE(ui().btnUpdate->isHidden());
    // Clicking Update switches to the updating page and shows the entry's update log there.
    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    EXPECT_TRUE(OnPage(ui().stUpdating));
    EXPECT_EQ(ui().lb_update_text->text(), QStringLiteral("notes of 2.0"));
    // The download fails asynchronously, so the test waits for the state.
    ASSERT_TRUE(WaitFor([&] { return w.Run().GetState() == UpdateRun::State::Failed; }));
    EXPECT_TRUE(OnPage(ui().stUpdateResult));
    EXPECT_TRUE(w.Run().ResultDetail().contains("patch_2.0.0.0.zip")) << w.Run().ResultDetail().toStdString();
    // The result text is the retry text, a newline, then the run's detail, which names the file.
    EXPECT_EQ(ui().lbResultText->text(), Text("IDS_RE_UPDATE") + "\n" + w.Run().ResultDetail());
    EXPECT_EQ(ui().lbUpdateResult->text(), Text("IDS_UPDATE_FAILED"));
    EXPECT_EQ(ui().btnResult->text(), Text("IDS_CONFIRM"));
    EXPECT_TRUE(ui().lbResultIcon->styleSheet().contains("bg_failed.png"));
}

// A run that ends without a page (the installer opened) closes the window.
TEST_F(UpdaterWindow, InstallerOpenedClosesTheWindow) {
    // The window is shown so its closing can be observed.
    Updater& w = Open();
    w.show();
    // Only the state change is emitted; no installer is fetched or opened.
    emit w.Run().sig_stateChanged(UpdateRun::State::FetchingInstaller, UpdateRun::State::InstallerOpened);
    EXPECT_TRUE(WaitFor([&] { return window.isNull(); }, 5000));
}

}  // namespace
