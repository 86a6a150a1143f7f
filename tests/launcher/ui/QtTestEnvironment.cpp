#include <QApplication>

#include <gtest/gtest.h>

#include "launcher/ui/StatusDisplay.h"

namespace {

// Fonts, painting and the controller's widget need an application; nothing reaches a screen.
class QtEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "launcher_ui_test";
        static char* argv[] = {name, nullptr};
        m_app = new QApplication(argc, argv);
        StatusDisplay::InstallFontSubstitutes();
    }
    void TearDown() override { delete m_app; }

private:
    QApplication* m_app = nullptr;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

// Qt is not built with the thread sanitizer: its own worker pools (image conversion, image
// saving) look racy from outside. Reports whose stacks run through Qt are left out; races in
// our code between our threads are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libQt6Gui.so\nrace:libQt6Core.so\nrace:libQt6Widgets.so\n";
}
