/*
 * Draws every launcher image into the output folder and writes a Qt resource file that lists them.
 * writeAll creates the folder, then runs each writer in a fixed order and stops at the first
 * failure, leaving a message in error. Each writer appends a (prefix, alias, file) entry to
 * m_entries for every image it writes. writeQrc runs last and turns that list into the .qrc, so it
 * must follow all the others. Files go through QSaveFile, so an interrupted write never replaces a
 * target with a partial file.
 */
#include "ArtCatalogue.h"

#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QSaveFile>

#include "BarArt.h"
#include "ButtonArt.h"
#include "IconArt.h"
#include "IntroArt.h"
#include "JpegWriter.h"
#include "SkinArt.h"
#include "launcher/core/SkinLayout.h"

ArtCatalogue::ArtCatalogue(const QString& outDir) : m_outDir(outDir) {}

// The name is just the number plus an extension: 42 becomes 42.png, or 42.jpg for the intro
// frames.
QString ArtCatalogue::fileName(int id, bool jpeg)
{
    return QString::number(id) + (jpeg ? QStringLiteral(".jpg") : QStringLiteral(".png"));
}

bool ArtCatalogue::writeAll(QString* error)
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(m_outDir)) {
        *error = QStringLiteral("cannot create %1").arg(m_outDir);
        return false;
    }
    using namespace SkinLayout;
    // The && chain stops at the first writer that fails, so the .qrc is written only when every
    // image was. Both bars are the same drawing under two numbers.
    return writeResource(kSkinId, SkinArt::draw(), error) &&
           writeResource(kUpperBarId, BarArt::draw(kBarSize), error) &&
           writeResource(kLowerBarId, BarArt::draw(kBarSize), error) && writeButtons(error) &&
           writeIntro(error) && writeIcon(error) && writeQrc(error);
}

bool ArtCatalogue::writeImage(const QString& file, const QImage& image, const char* format, int quality,
                              QString* error)
{
    // Written through a temporary file, so an interrupted run never leaves a truncated image.
    QSaveFile out(QDir(m_outDir).filePath(file));
    if (!out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString());
        return false;
    }
    // The writer encodes straight into the save file; nothing reaches the target name until
    // commit.
    QImageWriter writer(&out, format);
    // A negative quality leaves the format's default, which is how every PNG here is written.
    if (quality >= 0) {
        writer.setQuality(quality);
    }
    writer.setOptimizedWrite(true);
    // Encoding and commit must both succeed; commit moves the temporary file into place.
    if (!writer.write(image) || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(out.fileName(), writer.errorString());
        return false;
    }
    return true;
}

bool ArtCatalogue::writeResource(int id, const QImage& image, QString* error)
{
    const QString file = fileName(id, false);
    // The entry is recorded before the write. A failed write stops writeAll before writeQrc, so
    // the listed file is never used.
    m_entries.append({QStringLiteral("/PNG"), QString::number(id), file});
    return writeImage(file, image, "png", -1, error);
}

bool ArtCatalogue::writeButtons(QString* error)
{
    for (const SkinLayout::ButtonLayout& button : SkinLayout::kButtons) {
        // Each button yields four images, one per state, each under its own resource number from
        // the layout.
        const std::pair<int, ButtonState> states[] = {{button.normal, ButtonState::Normal},
                                                      {button.hover, ButtonState::Hover},
                                                      {button.pressed, ButtonState::Pressed},
                                                      {button.disabled, ButtonState::Disabled}};
        for (const auto& [id, state] : states) {
            if (!writeResource(id, ButtonArt::draw(button, state), error)) {
                return false;
            }
        }
    }
    return true;
}

bool ArtCatalogue::writeIntro(QString* error)
{
    const IntroArt intro;
    for (int n = 0; n < SkinLayout::kIntroFrames; ++n) {
        const int id = SkinLayout::kFirstIntroId + n;
        const QString file = fileName(id, true);
        m_entries.append({QStringLiteral("/PNG"), QString::number(id), file});
        // Intro frames go through JpegWriter instead of QImageWriter, after toBlueAlpha converts
        // each frame; an empty encoding counts as a failure.
        const QByteArray jpeg = JpegWriter::encode(IntroArt::toBlueAlpha(intro.frame(n)), kIntroQuality);
        QSaveFile out(QDir(m_outDir).filePath(file));
        // A short write also fails the frame, because write then returns fewer bytes than the
        // encoded size.
        if (jpeg.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(jpeg) != jpeg.size() ||
            !out.commit()) {
            *error = QStringLiteral("cannot write %1").arg(out.fileName());
            return false;
        }
    }
    return true;
}

bool ArtCatalogue::writeIcon(QString* error)
{
    QList<QImage> images;
    // Each size gets its own icon-<size>.png under /ICON/128 with the size as alias, and the image
    // is also kept for the .ico.
    for (int size : IconArt::sizes()) {
        const QImage image = IconArt::draw(size);
        images.append(image);
        const QString file = QStringLiteral("icon-%1.png").arg(size);
        m_entries.append({QStringLiteral("/ICON/128"), QString::number(size), file});
        if (!writeImage(file, image, "png", -1, error)) {
            return false;
        }
    }
    // The largest size also stands under the icon's own number.
    m_entries.append(
        {QStringLiteral("/PNG"), QString::number(SkinLayout::kIconId), QStringLiteral("icon-256.png")});
    // The .ico bundles every size drawn above into one file and gets no resource entry.
    QSaveFile ico(QDir(m_outDir).filePath(QStringLiteral("Orvanna.ico")));
    if (!ico.open(QIODevice::WriteOnly) || ico.write(IconArt::icoFile(images)) < 0 || !ico.commit()) {
        *error = QStringLiteral("cannot write %1").arg(ico.fileName());
        return false;
    }
    return true;
}

bool ArtCatalogue::writeQrc(QString* error)
{
    QString xml = QStringLiteral("<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n");
    QString prefix;
    // Blocks follow runs of equal prefix, so a prefix that comes back later opens a new qresource
    // block. The writers' order gives three blocks: /PNG, /ICON/128, then /PNG again for the
    // icon's own number.
    for (const Entry& e : m_entries) {
        if (e.prefix != prefix) {
            // Nothing needs closing before the first block, since prefix starts empty.
            if (!prefix.isEmpty()) {
                xml += QStringLiteral("</qresource>\n");
            }
            prefix = e.prefix;
            xml += QStringLiteral("<qresource prefix=\"%1\">\n").arg(prefix);
        }
        // Alias and file go in as they are, with no XML escaping; here they are numbers and plain
        // file names.
        xml += QStringLiteral("  <file alias=\"%1\">%2</file>\n").arg(e.alias, e.file);
    }
    // With no entries at all, no qresource block is written.
    if (!prefix.isEmpty()) {
        xml += QStringLiteral("</qresource>\n");
    }
    xml += QStringLiteral("</RCC>\n");
    QSaveFile qrc(QDir(m_outDir).filePath(QStringLiteral("launcher_art.qrc")));
    if (!qrc.open(QIODevice::WriteOnly) || qrc.write(xml.toUtf8()) < 0 || !qrc.commit()) {
        *error = QStringLiteral("cannot write %1").arg(qrc.fileName());
        return false;
    }
    return true;
}
