#include "launcher/app/LauncherComposition.h"

int main(int argc, char* argv[])
{
    return LauncherComposition::Run(argc, argv);
}
