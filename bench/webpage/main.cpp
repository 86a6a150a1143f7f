// What the web page plugin costs (the bench itself does not link Qt WebEngine) when it is loaded: time and
// resident memory of loading the plugin (Qt WebEngine with it) and of showing a local page. Run on an X
// display:
//   xvfb-run -a -s "-screen 0 1280x900x24" build/bin/bench_webpage
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QPluginLoader>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "launcher/game/WebPageLoader.h"

namespace {

long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    QFile page(dir.filePath(QStringLiteral("page.html")));
    page.open(QIODevice::WriteOnly);
    page.write("<html><body style='margin:0;background:#12ab34'></body></html>");
    page.close();
    QFile ini(dir.filePath(QStringLiteral("Launcher.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[Patcher]\nAdUrl=file://" + page.fileName().toLocal8Bit() + "\n");
    ini.close();
    QDir::setCurrent(dir.path());

    QWidget main;
    main.setGeometry(50, 50, 900, 600);
    main.show();
    QApplication::processEvents();
    const long before = ResidentKb();

    QElapsedTimer clock;
    clock.start();
    QPluginLoader plugin(QStringLiteral(WEBPAGE_PLUGIN));
    if (!plugin.load()) {
        std::fprintf(stderr, "plugin: %s\n", qPrintable(plugin.errorString()));
        return 1;
    }
    const qint64 loadMs = clock.elapsed();
    const long afterLoad = ResidentKb();

    WebPageLoader loader(QStringLiteral(WEBPAGE_PLUGIN));
    clock.restart();
    loader.Create(&main, [] { return false; });
    // Drawn when the page's colour is on the screen where the page window sits.
    const QRect area = loader.Window()->geometry();
    bool loaded = false;
    while (!loaded && clock.elapsed() < 30000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        const QImage shot = QGuiApplication::primaryScreen()
                                ->grabWindow(0, area.center().x() - 20, area.center().y() - 20, 40, 40)
                                .toImage();
        loaded = shot.pixelColor(20, 20) == QColor(0x12, 0xab, 0x34);
    }
    const qint64 pageMs = clock.elapsed();
    const long afterPage = ResidentKb();

    std::printf("resident before plugin:        %ld KiB\n", before);
    std::printf("plugin load (WebEngine linked): %lld ms, +%ld KiB\n", static_cast<long long>(loadMs),
                afterLoad - before);
    std::printf("window created, page drawn:     %lld ms, +%ld KiB (%s)\n", static_cast<long long>(pageMs),
                afterPage - afterLoad, loaded ? "drawn" : "not drawn");
    return loaded ? 0 : 1;
}
