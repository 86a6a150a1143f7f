#include <QApplication>

#include "launcher/ui/CQuillonApp.h"
#include "launcher/ui/CQuillonDlg.h"

#ifdef LAUNCHER_HAVE_RESOURCES
#include "launcher/res/LauncherResources.h"
#endif

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
#ifdef LAUNCHER_HAVE_RESOURCES
    InitLauncherResources();
#endif

    ControllerServices services;
    CQuillonApp launcher(std::move(services));
    return launcher.InitInstance();
}
