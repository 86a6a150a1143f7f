/*
 * Entry point: calls platform::KeepLargeBlocksForReuse first, then returns
 * LauncherComposition::Run's exit code.
 */
#include "launcher/app/LauncherComposition.h"
#include "platform/Memory.h"

int main(int argc, char* argv[])
{
    platform::KeepLargeBlocksForReuse();
    return LauncherComposition::Run(argc, argv);
}
