// The window as the controller drives it: what it shows, where it stands, what reaches it from
// other threads. The controller's ticks are given by hand; its decisions are tested on their own.
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "TestSkin.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/core/ProcessMarkers.h"
#include "launcher/core/StatusModel.h"
#include "launcher/ui/CQuillonDlg.h"

namespace {

const QSize kIntroSize(320, 200); // small frames: the sanitizer builds decode them slowly
constexpr int kWaitMs = 20000;    // only an upper bound for work handed between threads

// Runs the event loop until `done` holds; false if it never does within `timeoutMs`.
template <typename Condition> bool SpinUntil(Condition done, int timeoutMs = kWaitMs)
{
    // The clock bounds the loop. Each processEvents call waits at most 10 ms, so work posted from
    // other threads gets delivered here.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Checks once more, so a condition met on the last pass still counts.
    return done();
}

void Press(QWidget& widget, int key)
{
    // sendEvent delivers at once, so the key has been handled when Press returns. Only a press is
    // sent, no release.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &press);
}

class CQuillonDlgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(testskin::WriteAll(dir.path(), {}, kIntroSize));
        // The services only record what they are asked, so tests can check call counts and page
        // placements without a real download or web page.
        services.pollDownloads = [this] { ++polls; };
        services.createWebPage = [this](const QRect& placement) { pages.push_back(placement); };
        services.moveWebPage = [this](const QRect& placement) { moves.push_back(placement); };
        // The services must be filled before the dialog is built from them. Content is created
        // from the skin folder before InitDialog.
        dialog = std::make_unique<CQuillonDlg>(services, status);
        dialog->CreateWindowContent(dir.path());
        dialog->InitDialog();
    }

    // The frame timer's ticks, without waiting for them.
    void Ticks(int n)
    {
        // Drives the controller's frame tick directly, so frames advance exactly n times whatever
        // the real timer does.
        for (int i = 0; i < n; ++i)
            dialog->Controller().OnTimer(LauncherTimer::Frame);
    }

    QTemporaryDir dir;
    ControllerServices services;
    StatusModel status;
    std::atomic<int> polls{0};
    std::vector<QRect> pages;
    std::vector<QRect> moves;
    std::unique_ptr<CQuillonDlg> dialog;
};

TEST_F(CQuillonDlgTest, ShowsIntroFrameZeroAtTheIntroSizeWithItsTimersRunning)
{
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(ProcessMarkers::kLauncherWindowTitle));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->ShownImage().size(), kIntroSize);
    EXPECT_EQ(dialog->size(), kIntroSize);
    EXPECT_EQ(dialog->ShownImage().pixelColor(160, 100).green(), 0) << "frame 0";
    // WorkerStart and Frame run from InitDialog on, while DownloadPoll waits until it is asked
    // for.
    EXPECT_TRUE(dialog->TimerRunning(LauncherTimer::WorkerStart));
    EXPECT_TRUE(dialog->TimerRunning(LauncherTimer::Frame));
    EXPECT_FALSE(dialog->TimerRunning(LauncherTimer::DownloadPoll));
    Ticks(6);
    // In the test skin a frame's green is 4 × its index, so frame 5 gives 20.
    EXPECT_EQ(dialog->ShownImage().pixelColor(160, 100).green(), 4 * 5) << "frame 5";
}

TEST_F(CQuillonDlgTest, EscapeSkipsTheIntroToTheOpaqueSkinAndNeverCloses)
{
    const QPoint introCorner = dialog->pos();
    Ticks(2);
    Press(*dialog, Qt::Key_Escape);
    Ticks(1);
    EXPECT_EQ(dialog->size(), QSize(1013, 708));
    // The same (128, 16) shift the full-size program test uses, though the intro here is only 320
    // x 200.
    EXPECT_EQ(dialog->pos(), introCorner + QPoint(128, 16));
    Ticks(1);
    // The shown image switches to the skin one tick after the window is resized.
    EXPECT_EQ(dialog->ShownImage().size(), QSize(1013, 708));
    // Skipped during the frames: the skin shows opaque at once.
    EXPECT_EQ(dialog->ShownImage().pixel(500, 300), testskin::kSkinColour.rgba());
    // After the intro, neither Escape nor Return hides the window.
    Press(*dialog, Qt::Key_Escape);
    Press(*dialog, Qt::Key_Return);
    Ticks(1);
    EXPECT_TRUE(dialog->isVisible()) << "a cancel would have hidden it";
}

TEST_F(CQuillonDlgTest, EnterGameIsEnabledFromTheWorkerThread)
{
    EXPECT_EQ(dialog->Buttons().At(SkinLayout::Button::EnterGame).State(), CImageButton::Disabled);
    std::thread worker([&] { dialog->EnableEnterGame(); });
    worker.join();
    // The state change only shows once the window's event loop runs, so the loop is spun after the
    // join.
    ASSERT_TRUE(SpinUntil(
        [&] { return dialog->Buttons().At(SkinLayout::Button::EnterGame).State() == CImageButton::Normal; }));
    // Only enter game is enabled; top-up stays Disabled.
    EXPECT_EQ(dialog->Buttons().At(SkinLayout::Button::TopUp).State(), CImageButton::Disabled);
}

TEST_F(CQuillonDlgTest, DownloadPollAskedForFromTheWorkerThreadStartsItsTimer)
{
    std::thread worker([&] { dialog->StartDownloadPoll(); });
    worker.join();
    ASSERT_TRUE(SpinUntil([&] { return dialog->TimerRunning(LauncherTimer::DownloadPoll); }));
}

TEST_F(CQuillonDlgTest, WebPageIsPlacedOnTheOpaqueSkinAndFollowsMoves)
{
    Press(*dialog, Qt::Key_Escape);
    Ticks(3);
    const QPoint corner = dialog->pos();
    ASSERT_EQ(pages.size(), 1u);
    // The page is created once, at the skin's (252, 240), 521 x 292.
    EXPECT_EQ(pages.front(), QRect(corner + QPoint(252, 240), QSize(521, 292)));
    dialog->move(corner + QPoint(30, -7));
    // Move events arrive through the event loop, so the test spins until a placement is recorded.
    ASSERT_TRUE(SpinUntil([&] { return !moves.empty(); }));
    // The page follows the window: (252, 240) + (30, -7) = (282, 233).
    EXPECT_EQ(moves.back(), QRect(corner + QPoint(282, 233), QSize(521, 292)));
}

TEST_F(CQuillonDlgTest, TheStatusModelShowsOnTheSkin)
{
    Press(*dialog, Qt::Key_Escape);
    status.fileProgress = 1.0f;
    Ticks(2);
    // The lower bar, all of it, at (313, 593) of the skin.
    EXPECT_EQ(dialog->ShownImage().pixel(313 + 348, 595), testskin::Bar().pixel(348, 2));
}

// A message box over the window, asked for from the window's thread or from a worker's, counts
// as a modal dialog while it shows (the web page refuses clicks then), and only then. Its one
// button is the "确定" the launcher's texts tell the player to click.
TEST_F(CQuillonDlgTest, AMessageBoxHasItsOneButtonAndMarksTheWindowModalWhileItShows)
{
    // The same check runs once from the window's thread and once from a worker.
    for (const bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "from a worker thread" : "from the window's thread");
        std::atomic<bool> flagInside{false};
        QString text;
        QStringList buttonTexts;
        // ShowMessage blocks until the box closes, so a repeating timer finds the modal box and
        // closes it. It is heap-made because it stops and deletes itself from its own timeout.
        auto* closer = new QTimer;
        closer->setInterval(10);
        QObject::connect(closer, &QTimer::timeout, [&, closer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            closer->stop();
            closer->deleteLater();
            flagInside = ModalDialogScope::IsActive();
            text = box->text();
            const auto buttons = box->buttons();
            buttonTexts.clear();
            for (const QAbstractButton* button : buttons)
                buttonTexts << button->text();
            box->close();
        });
        closer->start();
        std::atomic<bool> shown{false};
        if (fromWorker) {
            std::thread worker([&] {
                dialog->ShowMessage(QStringLiteral("重启以完成更新"));
                shown = true;
            });
            // The closer only fires from this thread's event loop, so the loop is spun while the
            // worker waits in ShowMessage, and the join comes after.
            ASSERT_TRUE(SpinUntil([&] { return shown.load(); }));
            worker.join();
        } else {
            dialog->ShowMessage(QStringLiteral("重启以完成更新"));
        }
        EXPECT_TRUE(flagInside);
        EXPECT_EQ(text, QStringLiteral("重启以完成更新"));
        EXPECT_EQ(buttonTexts, QStringList{QStringLiteral("确定")});
        EXPECT_FALSE(ModalDialogScope::IsActive());
    }
}

// The window's image with the message box drawn over its middle, as a player would see it.
void SaveScreen(const QImage& window, QWidget& box, const QString& name)
{
    // Converted so QPainter can paint on it. The box is centred, for example (1013 - 400) / 2 =
    // 306 for a 400-pixel-wide box.
    QImage screen = window.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QPixmap boxImage = box.grab();
    QPainter painter(&screen);
    painter.drawPixmap((screen.width() - boxImage.width()) / 2, (screen.height() - boxImage.height()) / 2,
                       boxImage);
    painter.end();
    // The artifacts folder is made before each save, since the test may be the first to write
    // there.
    QDir().mkpath(QStringLiteral(TEST_ARTIFACTS_DIR));
    screen.save(QStringLiteral(TEST_ARTIFACTS_DIR "/") + name);
}

TEST_F(CQuillonDlgTest, EnterGameThatCannotStartTheClientSaysWhyAndStaysOpen)
{
    const std::string why = "无法启动游戏客户端 Bin\\Bin\\Release\\Corvale.exe:\n文件不存在。";
    // A copy of the fixture's services with only startGame replaced by one that fails with `why`.
    ControllerServices failing = services;
    failing.startGame = [why] { return platform::Status(platform::Fail(why)); };
    // Replacing the fixture's dialog destroys the old one before the new one is set up in the same
    // order.
    dialog = std::make_unique<CQuillonDlg>(failing, status);
    dialog->CreateWindowContent(dir.path());
    dialog->InitDialog();
    Press(*dialog, Qt::Key_Escape);
    Ticks(3);
    dialog->EnableEnterGame();
    ASSERT_TRUE(SpinUntil(
        [&] { return dialog->Buttons().At(SkinLayout::Button::EnterGame).State() == CImageButton::Normal; }));

    QString shown;
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        closer.stop();
        shown = box->text();
        SaveScreen(dialog->ShownImage(), *box, QStringLiteral("enter-game-failed.png"));
        box->close();
    });
    closer.start();
    // OnCommand returns only after the closer has closed the box, so `shown` is set by the time it
    // is checked.
    dialog->Controller().OnCommand(SkinLayout::Button::EnterGame);
    EXPECT_EQ(shown, QString::fromStdString(why));
    EXPECT_TRUE(dialog->isVisible()) << "the launcher stays open";
}

} // namespace
