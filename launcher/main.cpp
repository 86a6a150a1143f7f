#include <QApplication>

#include "launcher/ui/CQuillonApp.h"

#ifdef LAUNCHER_HAVE_RESOURCES
#include "launcher/res/LauncherResources.h"
#endif

int main(int argc, char* argv[])
{
#ifdef LAUNCHER_HAVE_RESOURCES
    InitLauncherResources();
#endif
    ControllerServices services;
    CQuillonApp launcher(std::move(services));
    launcher.StartIntro();
    QApplication app(argc, argv);
    return launcher.InitInstance();
}
