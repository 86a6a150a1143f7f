// compose: one composition of the whole main window on one core; the launcher's peak memory
// during the intro; the time from starting the launcher to its first intro frame on screen.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "TestSkin.h"
#include "launcher/core/SkinLayout.h"
#include "launcher/ui/LauncherButtons.h"
#include "launcher/ui/SkinImage.h"
#include "launcher/ui/WindowComposer.h"

#ifdef LAUNCHER_HAVE_RESOURCES
#include "launcher/res/LauncherResources.h"
#endif

namespace {

#ifndef LAUNCHER_HAVE_RESOURCES
// Stand-ins with the detail of real art, so JPEG sizes and decoding cost are realistic.
QImage Textured(QSize size, int seed, bool alpha)
{
    // Format_ARGB32 only when alpha is asked for, so the PNG skin carries transparency and the
    // JPEG frames stay opaque.
    QImage image(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // A fixed seed per image gives the same pixels on every run, so file sizes and decoding work
    // repeat between benchmark runs.
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> noise(-40, 40);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Red ramps with x, green with y and blue with a diagonal shifted by the seed, each
            // plus noise of up to ±40 clamped to 0..255; e.g. at x = 50 of a width of 100 the red
            // base is 127 before noise.
            const int r = std::clamp((x * 255) / size.width() + noise(random), 0, 255);
            const int g = std::clamp((y * 255) / size.height() + noise(random), 0, 255);
            const int b = std::clamp(((x + y + seed * 13) % 256) + noise(random), 0, 255);
            // With alpha, a 20-pixel border is fully transparent and the inside opaque.
            const bool inside = x > 20 && y > 20 && x < size.width() - 20 && y < size.height() - 20;
            row[x] = qRgba(r, g, b, alpha ? (inside ? 255 : 0) : 255);
        }
    }
    return image;
}

bool WriteImages(const QString& dir)
{
    // If the test skin cannot be written, no textured image is written either.
    if (!testskin::WriteAll(dir))
        return false;
    const auto file = [&](int id) { return dir + QLatin1Char('/') + QString::number(id); };
    // `ok` starts with the skin's PNG; each intro frame is then saved as JPEG at quality 90.
    bool ok = Textured(SkinLayout::kSkinSize, 1, true).save(file(SkinLayout::kSkinId), "PNG");
    // The save comes before `&& ok`, so a failed frame does not stop the later frames from being
    // written; the result is false if any save failed.
    for (int i = 0; i < SkinLayout::kIntroFrames; ++i)
        ok =
            Textured(SkinLayout::kIntroSize, i, false).save(file(SkinLayout::kFirstIntroId + i), "JPG", 90) &&
            ok;
    return ok;
}
#endif

// CPU time of this thread: what one composition costs a core, whatever else the machine runs.
double ThreadCpuMs()
{
    // CLOCK_THREAD_CPUTIME_ID counts only this thread's processor time.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU time of all threads of process `pid` so far.
double ProcessCpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The process name in parentheses may contain spaces, so the split starts two characters after
    // the last ')', at the state field (field 3 in proc(5)); fields[11] and fields[12] are then
    // fields 14 and 15, utime and stime.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fewer than 13 fields means the line could not be parsed; -1 as for an unreadable file.
    if (fields.size() < 13)
        return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble(); // utime, stime
    // Clock ticks become milliseconds through the tick rate; e.g. 250 ticks at 100 per second give
    // 2500 ms.
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ComposeMsPerFrame(const QString& root)
{
    QImage skinImage;
    skin::LoadSkinImage(SkinLayout::kSkinId, skinImage, root);
    QImage upper;
    QImage lower;
    skin::LoadSkinImage(SkinLayout::kUpperBarId, upper, root);
    skin::LoadSkinImage(SkinLayout::kLowerBarId, lower, root);
    LauncherButtons buttons;
    buttons.SetUp(skinImage.size(), {}, root);
    StatusDisplay display;
    display.SetBars(upper, lower);

    // One scene is built once and reused for every composition; only the progress and fade fields
    // change below.
    WindowScene scene;
    scene.size = skinImage.size();
    scene.skin = &skinImage;
    scene.fade.drawOpaque = true;
    scene.buttons = &buttons.Registry();
    scene.statusDisplay = &display;
    // Non-Latin status text and a long path, so the timing includes drawing such text.
    scene.status.texts = {QStringLiteral("正在下载 Data/Texture/Terrain/grass_01.dds"),
                          QStringLiteral("12/345"), QStringLiteral("42%")};
    scene.status.overallProgress = 0.5f;
    scene.status.fileProgress = 0.42f;
    scene.status.version = QStringLiteral("1.0.0");

    // Thirty untimed compositions first, so the cost of the first compositions falls outside the
    // measurement.
    for (int i = 0; i < 30; ++i)
        ComposeWindowImage(scene);
    // Thread CPU time and wall clock are taken over the same runs; the CPU figures are the ones
    // returned.
    constexpr int kRuns = 600;
    QElapsedTimer clock;
    clock.start();
    double cpu = ThreadCpuMs();
    for (int i = 0; i < kRuns; ++i) {
        // The file progress steps through 0.00 to 0.99, so successive frames differ as they would
        // during a download.
        scene.status.fileProgress = static_cast<float>(i % 100) / 100.0f;
        const QImage image = ComposeWindowImage(scene);
        // A null image aborts the measurement with -1.
        if (image.isNull())
            return -1;
    }
    // Per-frame figures: the total over 600 runs divided by 600.
    const double opaque = (ThreadCpuMs() - cpu) / kRuns;
    const double opaqueWall = static_cast<double>(clock.nsecsElapsed()) / 1e6 / kRuns;

    // The second pass times the scene with its fade settings replaced, using a quarter as many
    // runs, 150.
    scene.fade = {true, 0.5f, false, false};
    clock.restart();
    cpu = ThreadCpuMs();
    for (int i = 0; i < kRuns / 4; ++i)
        ComposeWindowImage(scene);
    const double fading = (ThreadCpuMs() - cpu) / (kRuns / 4);
    const double fadingWall = static_cast<double>(clock.nsecsElapsed()) / 1e6 / (kRuns / 4);
    std::printf("composition, CPU time: %.3f ms opaque skin, %.3f ms while fading in "
                "(wall clock %.3f and %.3f ms)\n",
                opaque, fading, opaqueWall, fadingWall);
    // The larger of the two per-frame CPU costs is the figure main reports.
    return std::max(opaque, fading);
}

long PeakRssKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // VmHWM is the process's peak resident set size in kB; e.g. "VmHWM:   81234 kB" yields 81234
    // after the six-character key is dropped and the first word taken.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    // -1 when the file cannot be opened or has no such line.
    return -1;
}

// Each figure stays -1 until Launch observes it; main treats a missing required figure as failure.
struct LaunchFigures
{
    double firstFrameMs = -1;
    double firstFrameCpuMs = -1; // all threads of the launcher
    double peakMb = -1;
    double pageShownMs = -1; // with a page: its window created
    double pagePeakMb = -1;  // with a page: peak RSS once the page has had time to draw
};

// The install directory's settings: with a local page for the web page window, or none.
void WriteSettings(const QString& install, bool withPage)
{
    // The page is written in every case; only the settings decide whether it is used.
    const QString page = install + QStringLiteral("/page.html");
    QFile html(page);
    if (html.open(QIODevice::WriteOnly))
        html.write("<html><body style='background:#203040;color:#e0e0e0;font:16px sans-serif'>"
                   "<h2>News</h2><p>A local page for the start-up benchmark.</p></body></html>");
    QFile ini(install + QStringLiteral("/Launcher.ini"));
    if (ini.open(QIODevice::WriteOnly))
        ini.write(withPage ? QStringLiteral("[Patcher]\r\nAdUrl=file://%1\r\n").arg(page).toUtf8()
                           : QByteArray("[Patcher]\r\nAdUrl=\r\n"));
}

// The launcher takes its own folder as the install directory: it runs from a copy there, with
// the web page plugin beside it. Returns the copy.
QString InstallLauncher(const QString& install)
{
    const QString program = QStringLiteral(LAUNCHER_PROGRAM);
    const QString copy = install + QStringLiteral("/Launcher");
    const QString plugin = QStringLiteral("/launcher_webpage.so");
    QDir().mkpath(install);
    // QFile::copy does not overwrite an existing file, so leftovers from an earlier call are
    // removed first.
    QFile::remove(copy);
    QFile::remove(install + plugin);
    // An empty string signals that either copy failed; main then exits with status 1.
    if (!QFile::copy(program, copy) ||
        !QFile::copy(QFileInfo(program).absolutePath() + plugin, install + plugin))
        return {};
    return copy;
}

LaunchFigures Launch(const QString& root, const QString& temp, bool withPage)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // main sets QT_QPA_PLATFORM to offscreen for itself; dropping it from the child's environment
    // keeps the launcher off that platform.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // An empty root also removes any inherited LAUNCHER_IMAGE_ROOT, so the launcher uses its own
    // images.
    if (!root.isEmpty())
        env.insert(QStringLiteral("LAUNCHER_IMAGE_ROOT"), root);
    else
        env.remove(QStringLiteral("LAUNCHER_IMAGE_ROOT"));
    env.insert(QStringLiteral("LAUNCHER_TRACE_FRAMES"), QStringLiteral("1"));
    // TMPDIR points into the benchmark's temporary directory, so the launcher's temporary files
    // stay inside it.
    env.insert(QStringLiteral("TMPDIR"), temp);
    WriteSettings(temp + QStringLiteral("/install"), withPage);

    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(temp + QStringLiteral("/install"));
    QElapsedTimer clock;
    clock.start();
    // The clock starts before start(), so the first-frame time includes process creation.
    launcher.start(temp + QStringLiteral("/install/Launcher"), {});
    LaunchFigures figures;
    QByteArray err;
    // Polls stderr every 5 ms for at most 15 s; `err` accumulates everything, so a marker split
    // across two reads is still found.
    while (clock.elapsed() < 15000 && launcher.state() != QProcess::NotRunning) {
        launcher.waitForReadyRead(5);
        err += launcher.readAllStandardError();
        // Each marker is recorded once, the first time it appears.
        if (figures.firstFrameMs < 0 && err.contains("launcher: first intro frame shown")) {
            figures.firstFrameMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            // The launcher's CPU time over all its threads is sampled the moment its first frame
            // is seen.
            figures.firstFrameCpuMs = ProcessCpuMs(launcher.processId());
        }
        // Peak memory is sampled when the intro ends; without a page the run is complete then.
        if (figures.peakMb < 0 && err.contains("launcher: intro finished")) {
            figures.peakMb = static_cast<double>(PeakRssKb(launcher.processId())) / 1024.0;
            if (!withPage)
                break;
        }
        if (figures.pageShownMs < 0 && err.contains("launcher: web page window created"))
            figures.pageShownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        // With a page, the page window gets 3000 ms to draw before the peak is taken again and the
        // loop ends.
        if (figures.pageShownMs >= 0 && clock.nsecsElapsed() / 1e6 > figures.pageShownMs + 3000) {
            figures.pagePeakMb = static_cast<double>(PeakRssKb(launcher.processId())) / 1024.0;
            break;
        }
    }
    // Terminate first, then kill if the launcher has not exited within 3 s.
    launcher.terminate();
    if (!launcher.waitForFinished(3000))
        launcher.kill();
    // The whole stderr is printed when an expected marker never came, to show how far the launcher
    // got.
    if (figures.peakMb < 0)
        std::fprintf(stderr, "launcher did not finish its intro:\n%s\n", err.constData());
    else if (withPage && figures.pagePeakMb < 0)
        std::fprintf(stderr, "launcher did not create its web page window:\n%s\n", err.constData());
    return figures;
}

} // namespace

int main(int argc, char* argv[])
{
    // Must be set before QGuiApplication is constructed, as the platform is chosen then.
    qputenv("QT_QPA_PLATFORM", "offscreen"); // the benchmark itself shows nothing
    QGuiApplication app(argc, argv);
    StatusDisplay::InstallFontSubstitutes();

    QTemporaryDir temp;
#ifdef LAUNCHER_HAVE_RESOURCES
    // The program's own images, as it ships them.
    InitLauncherResources();
    const QString root = QStringLiteral(":/PNG");
    // Empty, so Launch removes LAUNCHER_IMAGE_ROOT from the launcher's environment.
    const QString launchRoot; // the launcher uses its own
    std::printf("images: the program's own\n");
#else
    const QString root = temp.filePath(QStringLiteral("images"));
    const QString launchRoot = root;
    // Without a usable temporary directory or the written images neither measurement can run.
    if (!temp.isValid() || !WriteImages(root)) {
        std::fprintf(stderr, "cannot write the benchmark images\n");
        return 1;
    }
    std::printf("images: generated stand-ins\n");
#endif

    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof(one), &one); // one core, also for Qt's own helper threads
    const double compose = ComposeMsPerFrame(root);
    CPU_ZERO(&one);
    // All CPUs are allowed again before any launch; a child inherits its parent's affinity, so the
    // launches would otherwise be confined to CPU 0.
    for (int c = 0; c < CPU_SETSIZE; ++c)
        CPU_SET(c, &one);
    sched_setaffinity(0, sizeof(one), &one);

    // The composition ran offscreen, but the launcher itself needs a display.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no DISPLAY: run it through tools/bench, which provides one\n");
        return 1;
    }
    if (InstallLauncher(temp.filePath(QStringLiteral("install"))).isEmpty()) {
        std::fprintf(stderr, "cannot copy the launcher into the benchmark's install directory\n");
        return 1;
    }
    // Runs without and with a page configured: the page's engine is loaded only after the intro,
    // so the start and the intro must not pay for it.
    std::vector<double> first, firstWithPage, pageShown;
    double peak = 0, peakWithPage = 0, pagePeak = 0;
    // Ten runs alternate: even runs without a page, odd runs with one; run / 2 + 1 numbers the
    // five pairs 1 to 5.
    for (int run = 0; run < 10; ++run) {
        const bool withPage = run % 2 == 1;
        const LaunchFigures figures = Launch(launchRoot, temp.path(), withPage);
        // Any missing figure ends the benchmark with status 1; Launch has already printed the
        // launcher's stderr.
        if (figures.firstFrameMs < 0 || figures.peakMb < 0 || (withPage && figures.pagePeakMb < 0))
            return 1;
        std::printf(
            "run %d%s: first frame %.1f ms (launcher CPU time by then %.0f ms), intro peak RSS %.1f MB",
            run / 2 + 1, withPage ? " with the page" : "", figures.firstFrameMs, figures.firstFrameCpuMs,
            figures.peakMb);
        if (withPage) {
            std::printf("; page window at %.0f ms, peak RSS %.1f MB once drawn", figures.pageShownMs,
                        figures.pagePeakMb);
            firstWithPage.push_back(figures.firstFrameMs);
            pageShown.push_back(figures.pageShownMs);
            // Peaks are maxima over the runs; first-frame and page times keep every value for the
            // median.
            peakWithPage = std::max(peakWithPage, figures.peakMb);
            pagePeak = std::max(pagePeak, figures.pagePeakMb);
        } else {
            first.push_back(figures.firstFrameMs);
            peak = std::max(peak, figures.peakMb);
        }
        std::printf("\n");
    }
    // Takes its own copy, sorts it and returns the middle element; with five values that is the
    // third smallest.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("with the page: first frame %.0f ms; intro peak RSS %.0f MB; page window at %.0f ms; "
                "peak RSS %.0f MB once drawn\n",
                median(firstWithPage), peakWithPage, median(pageShown), pagePeak);
    // Composition as CPU time of one core; first frame as wall-clock median (see the runs
    // above for the machine's load).
    std::printf("compose: %.2f ms per frame; intro peak RSS %.0f MB; first frame %.0f ms\n", compose, peak,
                median(first));
    return 0;
}
