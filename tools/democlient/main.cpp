// Corvale, the demo game client: stands in for the real game so that a launcher run can be
// checked from outside. It writes what it was started with next to its own program file
// (Corvale.run, or the file named by CORVALE_REPORT) and shows a small window when a display
// exists.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/Paths.h"

namespace {

std::filesystem::path ReportPath()
{
    const char* configured = std::getenv("CORVALE_REPORT");
    if (configured && *configured)
        return configured;
    return platform::ProgramDirectory() / "Corvale.run";
}

// Written beside and renamed into place, so a reader never sees half a report.
bool WriteReport(const std::filesystem::path& path, int argc, char** argv, std::string& cwd)
{
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string();
    const std::filesystem::path partial = path.string() + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << "pid=" << ::getpid() << '\n' << "cwd=" << cwd << '\n' << "argc=" << argc << '\n';
        for (int i = 0; i < argc; ++i)
            out << "argv[" << i << "]=" << argv[i] << '\n';
        if (!out.flush())
            return false;
    }
    std::filesystem::rename(partial, path, ec);
    return !ec;
}

bool HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

int ShownSeconds()
{
    const char* value = std::getenv("CORVALE_SHOW_SECONDS");
    const int seconds = value ? std::atoi(value) : 4;
    return seconds < 0 ? 0 : (seconds > 60 ? 60 : seconds);
}

} // namespace

int main(int argc, char** argv)
{
    std::string cwd;
    const std::filesystem::path report = ReportPath();
    if (!WriteReport(report, argc, argv, cwd)) {
        std::fprintf(stderr, "Corvale: cannot write %s\n", report.c_str());
        return 1;
    }
    std::printf("Corvale: started in %s with %d argument(s)\n", cwd.c_str(), argc - 1);
    std::fflush(stdout);
    if (!HasDisplay())
        return 0;

    QApplication app(argc, argv);
    QString text = QStringLiteral("Corvale\n\nargument: %1\nworking directory: %2")
                       .arg(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("(none)"),
                            QString::fromLocal8Bit(cwd.c_str()));
    QLabel window(text);
    window.setWindowTitle(QStringLiteral("Corvale"));
    window.setMargin(24);
    window.setStyleSheet(QStringLiteral("QLabel { background: #20324a; color: #f0e6c8; font-size: 14px; }"));
    window.resize(520, 180);
    window.show();
    QTimer::singleShot(ShownSeconds() * 1000, &app, &QApplication::quit);
    return app.exec();
}
