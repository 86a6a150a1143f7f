// Draws the launcher's images into a folder, with a Qt resource file listing them and a contact
// sheet of the whole set. Usage: launcher_art_gen <output folder>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdio>

#include "ArtCatalogue.h"
#include "ContactSheet.h"
#include "Lettering.h"

int main(int argc, char** argv)
{
    // Fonts need a GUI application, but never a display. Build machines often have no runtime
    // folder, which Qt would warn about on every build: lend it a private temporary one.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir runtimeDir;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtimeDir.isValid()) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    }
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: launcher_art_gen <output folder>\n");
        return 2;
    }
    QString missing;
    if (!Lettering::checkFonts(&missing)) {
        std::fprintf(stderr, "launcher_art_gen: font family \"%s\" is not installed (run tools/setup)\n",
                     qPrintable(missing));
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    const QString outDir = args.at(1);
    QString error;
    ArtCatalogue catalogue(outDir);
    if (!catalogue.writeAll(&error)) {
        std::fprintf(stderr, "launcher_art_gen: %s\n", qPrintable(error));
        return 1;
    }
    const qint64 drawn = timer.elapsed();
    ContactSheet sheet(outDir);
    if (!sheet.write(QDir(outDir).filePath(QStringLiteral("contact-sheet.png")), &error)) {
        std::fprintf(stderr, "launcher_art_gen: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("launcher_art_gen: images in %lld ms, contact sheet in %lld ms\n",
                static_cast<long long>(drawn), static_cast<long long>(timer.elapsed() - drawn));
    return 0;
}
