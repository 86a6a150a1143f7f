/*
 * Converts between GBK bytes and QString, and falls back to Latin-1 in both directions when the
 * converter has no GBK. Parses integers as atoi does, but saturates instead of overflowing.
 */
#include "AnsiText.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <climits>

namespace platform {

namespace {
// Qt's converters are ICU-backed for names other than UTF-8/Latin-1.
constexpr const char* kAnsiCodePage = "GBK";
} // namespace

QString FromAnsi(std::string_view bytes)
{
    QStringDecoder decoder(kAnsiCodePage);
    if (!decoder.isValid())
        return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::string ToAnsi(const QString& text)
{
    QStringEncoder encoder(kAnsiCodePage);
    if (!encoder.isValid())
        return text.toLatin1().toStdString();
    const QByteArray bytes = encoder.encode(text);
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

int Atoi(std::string_view text)
{
    size_t i = 0;
    // The blanks are a space and \t through \r: tab, newline, vertical tab, form feed and carriage
    // return.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX+1 lets "-2147483648" give INT_MIN, while the same size with no sign
        // clamps to INT_MAX. Long digit strings can never overflow the long long.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

} // namespace platform
