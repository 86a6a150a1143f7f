// The web page window on a virtual X display: the plugin loads, the page shows, the window
// follows the main window and refuses clicks while a modal dialog runs.
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "InstallDirectory.h"
#include "ProcessLifeline.h"
#include "VirtualDisplay.h"
#include "launcher/game/WebPageLoader.h"

namespace {

constexpr int kScreenW = 1280;
constexpr int kScreenH = 900;
const QColor kPageColour(0x12, 0xab, 0x34);

template <typename Predicate> bool WaitFor(Predicate done, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

QImage ScreenArea(const QRect& rect)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
        .toImage();
}

bool RealClick(const QString& display, QPoint at)
{
    QProcess xdotool;
    EndWithTest(xdotool);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                   QStringLiteral("click"), QStringLiteral("1")});
    return xdotool.waitForFinished(5000) && xdotool.exitCode() == 0;
}

QString Title(QWebEngineView* view)
{
    return view->page()->title();
}

class WebPageTest : public InstallDirectory
{
protected:
    static void SetUpTestSuite()
    {
        s_display = new VirtualDisplay;
        ASSERT_TRUE(s_display->Start(kScreenW, kScreenH)) << "Xvfb did not start";
        qputenv("DISPLAY", s_display->Name().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "launcher_webpage_test";
        static char* argv[] = {name, nullptr};
        s_app = new QApplication(argc, argv);
    }
    // The application stays for the process: Qt WebEngine cannot start twice.

    void SetUp() override
    {
        InstallDirectory::SetUp();
        // A click on the page shows in its title; the colour shows that it was drawn.
        Put(m_dir / "page.html", "<html><head><title>ready</title></head>"
                                 "<body style='margin:0;background:#12ab34' "
                                 "onmousedown=\"document.title='clicked'\"></body></html>");
        m_main.setWindowFlags(Qt::FramelessWindowHint);
        m_main.setGeometry(100, 80, 900, 600);
        m_main.show();
        ASSERT_TRUE(WaitFor([&] { return m_main.isVisible(); }));
    }

    void PutAdUrl(const std::string& value) const { Put(LauncherIni(), "[Patcher]\nAdUrl=" + value + "\n"); }
    std::string PageUrl() const { return "file://" + (m_dir / "page.html").string(); }

    static inline VirtualDisplay* s_display = nullptr;
    static inline QApplication* s_app = nullptr;
    QWidget m_main;
};

TEST_F(WebPageTest, PageLoadsShowsAndFollowsTheMainWindow)
{
    PutAdUrl(PageUrl());
    bool modal = false;
    WebPageLoader loader(QStringLiteral(WEBPAGE_PLUGIN));
    QString error;
    ASSERT_TRUE(loader.Create(
        &m_main, [&] { return modal; }, &error))
        << error.toStdString();
    QWidget* window = loader.Window();
    ASSERT_NE(window, nullptr);
    auto* view = window->findChild<QWebEngineView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->geometry(), QRect(100 + 252, 80 + 240, 521, 292));
    EXPECT_EQ(view->geometry(), QRect(-2, -2, 525, 296));
    EXPECT_EQ(window->parentWidget(), &m_main);

    // The page drawn on the screen where the main window wants it.
    const QRect area(100 + 252, 80 + 240, 521, 292);
    ASSERT_TRUE(WaitFor([&] { return ScreenArea(area).pixelColor(260, 146) == kPageColour; }))
        << "page not drawn; title " << Title(view).toStdString();
    const QImage shot = ScreenArea(QRect(0, 0, kScreenW, kScreenH));
    shot.save(QString::fromStdString((m_previous / "screenshots").string()) + QStringLiteral("/webpage.png"));
    EXPECT_EQ(shot.pixelColor(area.left() + 1, area.top() + 1), kPageColour);
    EXPECT_EQ(shot.pixelColor(area.right() - 1, area.bottom() - 1), kPageColour);
    EXPECT_NE(shot.pixelColor(area.left() - 2, area.top() + 20), kPageColour);

    // Dragging the main window: the page keeps its offset.
    m_main.move(300, 200);
    loader.Place(QPoint(300, 200));
    EXPECT_EQ(window->geometry(), QRect(300 + 252, 200 + 240, 521, 292));
    const QRect moved(300 + 252, 200 + 240, 521, 292);
    EXPECT_TRUE(WaitFor([&] { return ScreenArea(moved).pixelColor(260, 146) == kPageColour; }));

    // Enter and Escape leave it open.
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(window, &press);
        QApplication::processEvents();
        EXPECT_TRUE(window->isVisible()) << key;
    }

    // While a modal dialog runs a real click does not reach the page; afterwards it does.
    const QPoint centre = moved.center();
    modal = true;
    ASSERT_TRUE(RealClick(s_display->Name(), centre));
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(Title(view), QStringLiteral("ready"));
    modal = false;
    ASSERT_TRUE(RealClick(s_display->Name(), centre + QPoint(5, 5)));
    EXPECT_TRUE(WaitFor([&] { return Title(view) == QStringLiteral("clicked"); }, 10000));

    // Created once: a second request keeps the same window and page.
    EXPECT_TRUE(loader.Create(&m_main, [] { return false; }));
    EXPECT_EQ(loader.Window(), window);

    // Owned by the main window: gone with it.
    m_main.close();
    m_main.setParent(nullptr);
    delete window;
    EXPECT_EQ(loader.Window(), nullptr);
    loader.Place(QPoint(0, 0)); // a move after that is harmless
}

TEST_F(WebPageTest, EmptyAddressLoadsNothing)
{
    PutAdUrl("");
    WebPageLoader loader(QStringLiteral(WEBPAGE_PLUGIN));
    ASSERT_TRUE(loader.Create(&m_main, [] { return false; }));
    auto* view = loader.Window()->findChild<QWebEngineView*>();
    ASSERT_NE(view, nullptr);
    WaitFor([] { return false; }, 1000);
    EXPECT_TRUE(view->url().isEmpty());
    delete loader.Window();
}

TEST_F(WebPageTest, MissingPluginIsReported)
{
    WebPageLoader loader(QString::fromStdString((m_dir / "no-such-plugin.so").string()));
    QString error;
    EXPECT_FALSE(loader.Create(
        &m_main, [] { return false; }, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(loader.Window(), nullptr);
}

} // namespace
