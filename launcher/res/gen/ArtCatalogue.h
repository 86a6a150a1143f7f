#pragma once

#include <QImage>
#include <QList>
#include <QString>

// Draws every image of the launcher, writes each under its resource number into one folder and
// lists them in a Qt resource file: ":/PNG/<number>" for the window's images and
// ":/ICON/128/<size>" for the application icon's sizes.
class ArtCatalogue
{
public:
    explicit ArtCatalogue(const QString& outDir);
    bool writeAll(QString* error);

    static QString fileName(int id, bool jpeg);
    static constexpr int kIntroQuality = 85;

private:
    struct Entry
    {
        QString prefix;
        QString alias;
        QString file;
    };

    bool writeImage(const QString& file, const QImage& image, const char* format, int quality,
                    QString* error);
    bool writeResource(int id, const QImage& image, QString* error);
    bool writeButtons(QString* error);
    bool writeIntro(QString* error);
    bool writeIcon(QString* error);
    bool writeQrc(QString* error);

    QString m_outDir;
    QList<Entry> m_entries;
};
