#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "TestSkin.h"
#include "launcher/core/ModalDialogScope.h"
#include "launcher/ui/CQuillonDlg.h"

namespace {

const QSize kIntroSize(320, 200); // small frames: the sanitizer builds decode them every tick
constexpr int kWaitMs = 20000;    // generous: sanitizer builds run the event loop slowly

// Runs the event loop until `done` holds or `timeoutMs` passed.
template <typename Condition> bool SpinUntil(Condition done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

void Spin(int ms)
{
    SpinUntil([] { return false; }, ms);
}

void Press(QWidget& widget, int key)
{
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
        services.startPatchWorker = [this] { ++workerStarts; };
        services.pollDownloads = [this] { ++polls; };
        dialog = std::make_unique<CQuillonDlg>(services);
        dialog->CreateWindowContent(dir.path());
        dialog->InitDialog();
    }

    QTemporaryDir dir;
    ControllerServices services;
    std::atomic<int> workerStarts{0};
    std::atomic<int> polls{0};
    std::unique_ptr<CQuillonDlg> dialog;
};

TEST_F(CQuillonDlgTest, IntroFrameZeroAtTheIntroSizeThenTheWorkerStartsOnce)
{
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("kmzblauncher"));
    EXPECT_EQ(dialog->ShownImage().size(), kIntroSize);
    EXPECT_EQ(dialog->size(), kIntroSize);
    EXPECT_EQ(workerStarts, 0);
    ASSERT_TRUE(SpinUntil([&] { return workerStarts > 0; }, kWaitMs));
    Press(*dialog, Qt::Key_Escape);
    Spin(400);
    EXPECT_EQ(workerStarts, 1);
}

TEST_F(CQuillonDlgTest, EscapeSkipsTheIntroAndNeverCloses)
{
    Spin(100);
    Press(*dialog, Qt::Key_Escape);
    ASSERT_TRUE(SpinUntil([&] { return dialog->IntroTick() > 65; }, kWaitMs));
    EXPECT_EQ(dialog->ShownImage().size(), QSize(1013, 708));
    EXPECT_EQ(dialog->size(), QSize(1013, 708));
    // Skipped during the frames: the skin shows opaque at once.
    EXPECT_EQ(dialog->ShownImage().pixel(500, 300), testskin::kSkinColour.rgba());
    Press(*dialog, Qt::Key_Escape);
    Press(*dialog, Qt::Key_Return);
    Spin(100);
    EXPECT_TRUE(dialog->isVisible()) << "a cancel would have hidden it";
}

TEST_F(CQuillonDlgTest, TheWindowMovesBy128And16AtTheResize)
{
    const QPoint introCorner = dialog->pos();
    Press(*dialog, Qt::Key_Escape);
    ASSERT_TRUE(SpinUntil([&] { return dialog->IntroTick() > 64; }, kWaitMs));
    EXPECT_EQ(dialog->pos(), introCorner + QPoint(128, 16));
}

TEST_F(CQuillonDlgTest, EnterGameIsEnabledFromTheWorkerThread)
{
    EXPECT_EQ(dialog->Buttons().enterGame.State(), CImageButton::Disabled);
    std::thread worker([&] { dialog->EnableEnterGame(); });
    worker.join();
    ASSERT_TRUE(
        SpinUntil([&] { return dialog->Buttons().enterGame.State() == CImageButton::Normal; }, kWaitMs));
    EXPECT_EQ(dialog->Buttons().topUp.State(), CImageButton::Disabled);
}

TEST_F(CQuillonDlgTest, DownloadPollStartsOnRequestAndWaitsForTheIntro)
{
    std::thread worker([&] { dialog->StartDownloadPoll(); });
    worker.join();
    Spin(400);
    EXPECT_EQ(polls, 0) << "no poll while the intro runs";
    Press(*dialog, Qt::Key_Escape);
    ASSERT_TRUE(SpinUntil([&] { return polls >= 3; }, kWaitMs));
}

TEST_F(CQuillonDlgTest, WebPageIsDueOnceWhenTheSkinIsOpaqueAndFollowsMoves)
{
    QSignalSpy due(dialog.get(), &CQuillonDlg::webPageDue);
    Press(*dialog, Qt::Key_Escape);
    ASSERT_TRUE(SpinUntil([&] { return due.count() > 0; }, kWaitMs));
    Spin(200);
    EXPECT_EQ(due.count(), 1);
    const QPoint corner = dialog->pos();
    EXPECT_EQ(due.front().front().toRect(), QRect(corner + QPoint(252, 240), QSize(521, 292)));
    dialog->move(corner + QPoint(30, -7));
    ASSERT_TRUE(SpinUntil([&] { return dialog->pos() == corner + QPoint(30, -7); }, 1000));
    EXPECT_EQ(dialog->WebPageRect(), QRect(corner + QPoint(282, 233), QSize(521, 292)));
}

// A message box over the window, asked for from the window's thread or from a worker's, counts
// as a modal dialog while it shows (the web page refuses clicks then), and only then. Its one
// button is the "确定" the launcher's texts tell the player to click.
TEST_F(CQuillonDlgTest, AMessageBoxHasItsOneButtonAndMarksTheWindowModalWhileItShows)
{
    for (const bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "from a worker thread" : "from the window's thread");
        std::atomic<bool> flagInside{false};
        QString text;
        QStringList buttonTexts;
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
            ASSERT_TRUE(SpinUntil([&] { return shown.load(); }, kWaitMs));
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

} // namespace
