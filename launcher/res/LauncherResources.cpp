#include "launcher/res/LauncherResources.h"

#include <QtCore/qglobal.h>

void InitLauncherResources()
{
    // Registering twice would list every image twice; once is enough for the whole run.
    static const bool registered = [] {
        Q_INIT_RESOURCE(launcher_art);
        return true;
    }();
    (void)registered;
}
