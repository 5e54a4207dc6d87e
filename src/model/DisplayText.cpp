#include "model/DisplayText.h"

namespace {

bool isDirectionalFormatting(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isRightToLeft(char32_t c)
{
    switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
        return true;
    default:
        return false;
    }
}

} // namespace

QString displayText(const QString &text, qsizetype maxLength, bool multiline)
{
    QString shown;
    shown.reserve(maxLength > 0 ? qMin(text.size(), maxLength + 1) : text.size());
    qsizetype characters = 0;
    bool rightToLeft = false;
    bool cut = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        if (isDirectionalFormatting(c))
            continue;
        if (maxLength > 0 && characters == maxLength) {
            cut = true;
            break;
        }
        ++characters;
        if (c == U'\n' && multiline) {
            shown.append(QLatin1Char('\n'));
        } else if (QChar::category(c) == QChar::Other_Control) {
            shown.append(QLatin1Char(' '));
        } else {
            rightToLeft = rightToLeft || isRightToLeft(c);
            shown.append(QString::fromUcs4(&c, 1));
        }
    }
    if (cut)
        shown.append(QChar(0x2026));
    if (rightToLeft)
        return QChar(0x2068) + shown + QChar(0x2069);
    return shown;
}
