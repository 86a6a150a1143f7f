// A launcher's start-up decision and nothing else, for tests that need a second process:
// "single_instance_probe FOLDER" prints "runs" (it then holds the instance, prints "asked to the
// front" for each request and ends when its standard input closes) or "ends".
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

#include <unistd.h>

#include "launcher/ui/SingleInstance.h"

namespace {

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    SingleInstance instance{std::filesystem::path(argv[1])};
    if (!instance.ClaimOrActivate()) {
        Say("ends");
        return 0;
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, [] { Say("asked to the front"); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    Say("runs");
    return app.exec();
}
